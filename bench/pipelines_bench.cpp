// The three depth pipelines (Flash, Dragon, regression) on the CPU device next to OpenCV's
// StereoSGBM (3-way) on the same inputs and cores: frame times (Google Benchmark), then bad-1,
// bad-2 over all ground-truth pixels (holes count as errors) and density of each.
//
// Run it once with KQ_GPU_WORKERS=1 and once without (all workers); OpenCV gets as many threads
// as the CPU device has workers. Occlusion marks are off (Flash's preset has them on): every
// method is measured on the map it delivers, holes being its unmatched pixels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <string>
#include <vector>

#include "Modules/Utils/colorConversion.h"
#include "depth_inputs.h"
#include "fennick.h"
#include "fixtures/aloe_pair.h"
#include "fixtures/disparity_metrics.h"
#include "fixtures/reference_matchers.h"
#include "fixtures/stereo_scene.h"
#include "gpu/cpu_device_control.h"
#include "gpu/runtime.h"
#include "kq_pipeline.h"

namespace {

namespace fx = kq::fixtures;

constexpr int kSgbmBlock = 3;

using Input = DepthBenchInput;

std::vector<Input>& inputs() { return depthBenchInputs(); }

enum class Pipeline { kFlash, kDragon, kRegression };

const char* nameOf(Pipeline p)
{
    return p == Pipeline::kFlash ? "Flash" : p == Pipeline::kDragon ? "Dragon" : "Regression";
}

// A CUDA context and a depth context for one input; frames of one pipeline from host memory.
// The regression pipeline has no entry point: its frame loads and converts the pair itself and
// runs on a descriptor of the context's work planes, as a host-memory entry point would.
class PipelineRunner {
public:
    PipelineRunner(const Input& in, Pipeline pipeline) : pipeline_(pipeline)
    {
        cuInit(0);
        kqgpu::createContext(&cuda_, 0);
        createDepthHandle(&handle_);
        const cv::Mat& left = in.pair.leftBgra;
        const InitParam init{uint32_t(left.cols), uint32_t(left.rows), in.minDisparity,
                             in.maxDisparity, 0};
        status_ = initDepthContext(handle_, &init);
        if (pipeline == Pipeline::kDragon)
            setComputeParamDefaultsDragon(&param_, false);
        else
            setComputeParamDefaultsFlash(&param_, false);
        param_._activOcclusionDetection = false;
        param_._activScoreDownload = false;
        output_.create(left.size(), CV_32F);
        param_.h_pLeftImage = left.data;
        param_._leftImagePitchBytes = uint32_t(left.step);
        param_.h_pRightImage = in.pair.rightBgra.data;
        param_._rightImagePitchBytes = uint32_t(in.pair.rightBgra.step);
        param_.h_pOutputDisparity = output_.ptr<float>();
        param_._outputDisparityPitchBytes = uint32_t(output_.step);
    }
    ~PipelineRunner()
    {
        if (status_ == 0) releaseDepthContext(handle_);
        std::free(handle_);
        cuCtxDestroy(cuda_);
    }
    PipelineRunner(const PipelineRunner&) = delete;
    PipelineRunner& operator=(const PipelineRunner&) = delete;

    bool ready() const { return status_ == 0; }
    int frame()
    {
        auto* ctx = static_cast<StereoDispGpu*>(handle_);
        switch (pipeline_) {
            case Pipeline::kFlash:
                return processFlashFromHost(ctx, &param_);
            case Pipeline::kDragon:
                return processDragonFromHost(ctx, &param_);
            case Pipeline::kRegression:
                break;
        }
        return regressionFrame(ctx);
    }
    const cv::Mat& output() const { return output_; }

private:
    // The pair into the context's colour images and grey level 0 (as the entry points convert
    // it), the regression on the descriptor of the host-memory entry points, the disparity back
    // to the host.
    int regressionFrame(StereoDispGpu* ctx)
    {
        const uint32_t w = ctx->_width, h = ctx->_height, P = ctx->_widthPitchFloatBytes;
        cudaMemcpy2D(ctx->d_pImageLeftRgba, ctx->_widthRgbaPitchBytes, param_.h_pLeftImage,
                     param_._leftImagePitchBytes, size_t(w) * 4, h, cudaMemcpyHostToDevice);
        cudaMemcpy2D(ctx->d_pImageRightRgba, ctx->_widthRgbaPitchBytes, param_.h_pRightImage,
                     param_._rightImagePitchBytes, size_t(w) * 4, h, cudaMemcpyHostToDevice);
        convertColorToGray(*ctx, 0, 0);
        FrameOutput f = hostFrameOutput(*ctx);
        if (const int e = computeRegressionDisparity(ctx, &param_, &f)) return e;
        return cudaMemcpy2D(output_.data, output_.step, f.d_pOutputDisparity, P,
                            size_t(w) * sizeof(float), h, cudaMemcpyDeviceToHost);
    }

    Pipeline pipeline_;
    CUcontext cuda_ = nullptr;
    void* handle_ = nullptr;
    uint32_t status_ = 1;
    ComputeParam param_{};
    cv::Mat output_;
};

void pipelineFrame(benchmark::State& state, const Input* in, Pipeline pipeline)
{
    PipelineRunner runner(*in, pipeline);
    if (!runner.ready()) {
        state.SkipWithError("initDepthContext failed");
        return;
    }
    for (auto _ : state)
        if (runner.frame() != 0) state.SkipWithError("frame failed");
}

// The matcher's compute call alone, without the conversion of its result.
void sgbmFrame(benchmark::State& state, const Input* in)
{
    for (auto _ : state)
        state.SetIterationTime(fx::runStereoSgbm(in->pair.leftBgra, in->pair.rightBgra,
                                                 in->minDisparity, in->maxDisparity, kSgbmBlock)
                                   .milliseconds /
                               1000.0);
}

void printRow(const char* method, const fx::DisparityMetrics& m)
{
    std::printf("  %-12s bad-1 %6.2f %%  bad-2 %6.2f %%  density %6.2f %%  MAE %.2f\n", method,
                100 * m.bad1All, 100 * m.bad2All, 100 * m.density, m.meanAbsError);
}

void reportAccuracy()
{
    for (const Input& in : inputs()) {
        const cv::Mat& truth = in.pair.disparityLeft;
        std::printf("%s (%dx%d, range %d..%d):\n", in.name.c_str(), truth.cols, truth.rows,
                    in.minDisparity, in.maxDisparity);
        for (Pipeline p : {Pipeline::kFlash, Pipeline::kDragon, Pipeline::kRegression}) {
            PipelineRunner runner(in, p);
            if (!runner.ready() || runner.frame() != 0) {
                std::printf("  %-12s the frame failed\n", nameOf(p));
                continue;
            }
            const fx::EngineDisparity out = fx::decodeEngineDisparity(runner.output());
            cv::Mat holes = out.disparity.clone();
            holes.setTo(std::nanf(""), out.estimated == 0);
            printRow(nameOf(p), fx::compareDisparity(holes, truth));
        }
        const fx::ReferenceRun sgbm = fx::runStereoSgbm(
            in.pair.leftBgra, in.pair.rightBgra, in.minDisparity, in.maxDisparity, kSgbmBlock);
        printRow("StereoSGBM", fx::compareDisparity(sgbm.disparity, truth));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int workers = kqgpu::control::workerCount();
    cv::setNumThreads(workers);
    std::printf("CPU device workers: %d, OpenCV threads: %d\n", workers, cv::getNumThreads());
    for (const Input& in : inputs()) {
        for (Pipeline p : {Pipeline::kFlash, Pipeline::kDragon, Pipeline::kRegression})
            benchmark::RegisterBenchmark((std::string(nameOf(p)) + "/" + in.name).c_str(),
                                         pipelineFrame, &in, p)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark(("StereoSGBM/" + in.name).c_str(), sgbmFrame, &in)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    reportAccuracy();
    return 0;
}
