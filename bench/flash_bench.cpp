// The Flash pipeline on the CPU device against OpenCV's StereoSGBM (3-way) and StereoBM on the
// same inputs and cores: frame times (Google Benchmark), then bad-1, bad-2 over all ground-truth
// pixels and density, and the disparity maps as PNG pictures.
//
// Run it once with KQ_GPU_WORKERS=1 and once without (all workers); OpenCV gets as many threads
// as the CPU device has workers. Flash runs with the score download on and off (the level-0
// ambiguity, which only the score needs, is formed only when it is downloaded). After the
// benchmarks, the ratios of each Flash frame to StereoSGBM's (3-way) and StereoBM's times of the
// same run are printed. --out=DIR sets the directory of the pictures (default
// "flash_bench_out").
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "depth_inputs.h"
#include "fennick.h"
#include "fixtures/aloe_pair.h"
#include "fixtures/disparity_metrics.h"
#include "fixtures/reference_matchers.h"
#include "fixtures/stereo_scene.h"
#include "gpu/cpu_device_control.h"
#include "gpu/runtime.h"

namespace {

namespace fx = kq::fixtures;

// The fixtures' default block sizes of the reference matchers.
constexpr int kSgbmBlock = 3;
constexpr int kBmBlock = 9;

using Input = DepthBenchInput;

std::vector<Input>& inputs() { return depthBenchInputs(); }

// A CUDA context and a depth context for one input, with the Flash preset (score download as
// given).
class FlashRunner {
public:
    explicit FlashRunner(const Input& in, bool scoreDownload = true) : in_(in)
    {
        cuInit(0);
        kqgpu::createContext(&cuda_, 0);
        createDepthHandle(&handle_);
        const InitParam init{uint32_t(in.pair.leftBgra.cols), uint32_t(in.pair.leftBgra.rows),
                             in.minDisparity, in.maxDisparity, 0};
        status_ = initDepthContext(handle_, &init);
        setComputeParamDefaultsFlash(&param_, false);
        param_._activScoreDownload = scoreDownload;
        output_.create(in.pair.leftBgra.size(), CV_32F);
        score_.create(in.pair.leftBgra.size(), CV_32F);
        param_.h_pLeftImage = in.pair.leftBgra.data;
        param_._leftImagePitchBytes = uint32_t(in.pair.leftBgra.step);
        param_.h_pRightImage = in.pair.rightBgra.data;
        param_._rightImagePitchBytes = uint32_t(in.pair.rightBgra.step);
        param_.h_pOutputDisparity = output_.ptr<float>();
        param_._outputDisparityPitchBytes = uint32_t(output_.step);
        param_.h_pScore = score_.ptr<float>();
        param_._scorePitchBytes = uint32_t(score_.step);
    }
    ~FlashRunner()
    {
        if (status_ == 0) releaseDepthContext(handle_);
        std::free(handle_);
        cuCtxDestroy(cuda_);
    }
    FlashRunner(const FlashRunner&) = delete;
    FlashRunner& operator=(const FlashRunner&) = delete;

    bool ready() const { return status_ == 0; }
    int frame() { return processFlashFromHost(static_cast<StereoDispGpu*>(handle_), &param_); }
    const cv::Mat& output() const { return output_; }

private:
    const Input& in_;
    CUcontext cuda_ = nullptr;
    void* handle_ = nullptr;
    uint32_t status_ = 1;
    ComputeParam param_{};
    cv::Mat output_, score_;
};

void flashFrame(benchmark::State& state, const Input* in, bool scoreDownload)
{
    FlashRunner runner(*in, scoreDownload);
    if (!runner.ready()) {
        state.SkipWithError("initDepthContext failed");
        return;
    }
    for (auto _ : state)
        if (runner.frame() != 0) state.SkipWithError("frame failed");
}

using ReferenceMatcher = fx::ReferenceRun (*)(const cv::Mat&, const cv::Mat&, int, int, int);

// The reference matchers time their compute call alone (without the conversion of the result).
void referenceFrame(benchmark::State& state, const Input* in, ReferenceMatcher matcher,
                    int blockSize)
{
    for (auto _ : state)
        state.SetIterationTime(matcher(in->pair.leftBgra, in->pair.rightBgra, in->minDisparity,
                                       in->maxDisparity, blockSize)
                                   .milliseconds /
                               1000.0);
}

// |d| over the input's range in grey levels, unknown pixels black.
void writePicture(const std::filesystem::path& file, const cv::Mat& disparity, const Input& in)
{
    const double span = std::max(std::abs(in.minDisparity), std::abs(in.maxDisparity));
    cv::Mat picture(disparity.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < disparity.rows; ++y)
        for (int x = 0; x < disparity.cols; ++x) {
            const float d = disparity.at<float>(y, x);
            if (std::isfinite(d))
                picture.at<uchar>(y, x) = cv::saturate_cast<uchar>(32 + 223 * std::abs(d) / span);
        }
    cv::imwrite(file.string(), picture);
}

void printRow(const char* method, const fx::DisparityMetrics& m)
{
    std::printf("  %-14s bad-1 %6.2f %%  bad-2 %6.2f %%  density %6.2f %%  MAE %.2f\n", method,
                100 * m.bad1All, 100 * m.bad2All, 100 * m.density, m.meanAbsError);
}

// bad-1, bad-2 over all ground-truth pixels (holes count as errors) and density of each method;
// the Flash map with its occlusion marks removed (marked pixels count as holes) and as it is.
void reportAccuracy(const std::filesystem::path& outDir)
{
    std::filesystem::create_directories(outDir);
    for (const Input& in : inputs()) {
        FlashRunner runner(in);
        if (!runner.ready() || runner.frame() != 0) {
            std::printf("%s: the Flash frame failed\n", in.name.c_str());
            continue;
        }
        const fx::EngineDisparity flash = fx::decodeEngineDisparity(runner.output());
        cv::Mat marksRemoved = flash.disparity.clone();
        marksRemoved.setTo(std::nanf(""), flash.estimated == 0);
        const fx::ReferenceRun sgbm = fx::runStereoSgbm(
            in.pair.leftBgra, in.pair.rightBgra, in.minDisparity, in.maxDisparity, kSgbmBlock);
        const fx::ReferenceRun bm = fx::runStereoBm(in.pair.leftBgra, in.pair.rightBgra,
                                                    in.minDisparity, in.maxDisparity, kBmBlock);
        const cv::Mat& truth = in.pair.disparityLeft;
        std::printf("%s (%dx%d, range %d..%d):\n", in.name.c_str(), truth.cols, truth.rows,
                    in.minDisparity, in.maxDisparity);
        printRow("Flash", fx::compareDisparity(marksRemoved, truth));
        printRow("Flash, filled", fx::compareDisparity(flash.disparity, truth));
        printRow("StereoSGBM", fx::compareDisparity(sgbm.disparity, truth));
        printRow("StereoBM", fx::compareDisparity(bm.disparity, truth));
        writePicture(outDir / (in.name + "_flash.png"), marksRemoved, in);
        writePicture(outDir / (in.name + "_sgbm.png"), sgbm.disparity, in);
        writePicture(outDir / (in.name + "_bm.png"), bm.disparity, in);
        writePicture(outDir / (in.name + "_truth.png"), truth, in);
    }
}

// The console report, keeping each run's time per iteration (ms) by method and input.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // "Method/input[/variant]/..._time": the method, the input and the variant.
            std::string name = run.benchmark_name();
            const size_t timing = name.rfind("/real_time") != std::string::npos
                                      ? name.rfind("/real_time")
                                      : name.rfind("/manual_time");
            if (timing != std::string::npos) name.resize(timing);
            millis_[name] = run.GetAdjustedRealTime();
        }
    }

    // Each Flash frame's time over StereoSGBM's and StereoBM's on the same input.
    void printRatios() const
    {
        std::printf("\nFlash time / reference time (same run):\n");
        for (const auto& [name, ms] : millis_) {
            if (name.rfind("Flash/", 0) != 0) continue;
            const std::string rest = name.substr(6);
            const std::string input = rest.substr(0, rest.find('/'));
            const auto sgbm = millis_.find("StereoSGBM/" + input);
            const auto bm = millis_.find("StereoBM/" + input);
            if (sgbm == millis_.end() || bm == millis_.end()) continue;
            std::printf("  %-32s %7.1f ms  %6.2f x StereoSGBM  %6.2f x StereoBM\n", rest.c_str(),
                        ms, ms / sgbm->second, ms / bm->second);
        }
    }

private:
    std::map<std::string, double> millis_;
};

}  // namespace

int main(int argc, char** argv)
{
    std::filesystem::path outDir = "flash_bench_out";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--out=", 6) == 0)
            outDir = argv[i] + 6;
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    const int workers = kqgpu::control::workerCount();
    cv::setNumThreads(workers);
    std::printf("CPU device workers: %d, OpenCV threads: %d\n", workers, cv::getNumThreads());
    for (const Input& in : inputs()) {
        for (bool score : {true, false})
            benchmark::RegisterBenchmark(
                ("Flash/" + in.name + (score ? "/score_on" : "/score_off")).c_str(), flashFrame,
                &in, score)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark(("StereoSGBM/" + in.name).c_str(), referenceFrame, &in,
                                     &fx::runStereoSgbm, kSgbmBlock)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("StereoBM/" + in.name).c_str(), referenceFrame, &in,
                                     &fx::runStereoBm, kBmBlock)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    reportAccuracy(outDir);
    return 0;
}
