// The calibration interface on rendered unrectified rig pairs (640 x 480 and 1280 x 720): one
// single rectification (features, matching, pose and focal estimation, tables, gains) and one
// rectified frame, from host or device memory, on the CPU device.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "EngineTestSupport.h"
#include "KQCalibration.h"
#include "gpu/npp.h"
#include "gpu/runtime.h"

namespace {

struct Input {
    kq::fixtures::RigPair pair;
    kq::calib::StereoParameters factory{};
};

// The rig of the tests (fx = fy = 500 at 640 columns, scaled with the width; k1 = -0.05;
// rotation Rx(0.5 deg) Rz(0.3 deg)), and its factory calibration without the rotation.
const Input& input(int width, int height)
{
    static std::map<int, std::unique_ptr<Input>> cache;
    std::unique_ptr<Input>& in = cache[width];
    if (!in) {
        in = std::make_unique<Input>();
        kqtest::RigOptions o;
        o.size = {width, height};
        o.focal = 500.0 * width / 640.0;
        o.k1 = -0.05;
        in->pair = kqtest::renderRig(o);
        const kq::fixtures::Rig& rig = in->pair.rig;
        in->factory.baseline = float(-rig.T[0]);
        for (auto [c, out] :
             {std::pair{&rig.left, &in->factory.left}, std::pair{&rig.right, &in->factory.right}}) {
            out->fx = float(c->fx);
            out->fy = float(c->fy);
            out->cx = float(c->cx);
            out->cy = float(c->cy);
            out->distortion[0] = c->k1;
        }
    }
    return *in;
}

void BM_CalculSingleRectification(benchmark::State& state)
{
    const Input& in = input(int(state.range(0)), int(state.range(1)));
    kq::calib::KQCalibration calibration(in.pair.leftBgra.cols, in.pair.leftBgra.rows, 4,
                                         in.factory, 0);
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        // The calculation balances the right image in place: every run starts from the pair.
        cv::Mat left = in.pair.leftBgra.clone(), right = in.pair.rightBgra.clone();
        calibration.setStereoParameter(in.factory);
        state.ResumeTiming();
        ok = calibration.CalculSingleRectification(left, right, true) && ok;
    }
    state.counters["epipolar_px"] = calibration.epipolarError();
    state.counters["succeeded"] = ok ? 1 : 0;
}
BENCHMARK(BM_CalculSingleRectification)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond);

void BM_ProcessImagesCPUInOut(benchmark::State& state)
{
    const Input& in = input(int(state.range(0)), int(state.range(1)));
    kq::calib::KQCalibration calibration(in.pair.leftBgra.cols, in.pair.leftBgra.rows, 4,
                                         in.factory, 0);
    calibration.CalculSingleRectification(in.pair.leftBgra.clone(), in.pair.rightBgra.clone(),
                                          true);
    cv::Mat left = in.pair.leftBgra.clone(), right = in.pair.rightBgra.clone();
    int error = 0;
    for (auto _ : state) {
        error |= calibration.ProcessImages_CPUInOut(left.data, right.data);
        benchmark::ClobberMemory();
    }
    state.counters["error"] = error;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessImagesCPUInOut)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond);

// The frame on device images, with and without the gain update (two image means).
void BM_ProcessImagesGPUInOut(benchmark::State& state)
{
    const Input& in = input(int(state.range(0)), int(state.range(1)));
    const bool updateGains = state.range(2) != 0;
    kq::calib::KQCalibration calibration(in.pair.leftBgra.cols, in.pair.leftBgra.rows, 4,
                                         in.factory, 0);
    const int w = in.pair.leftBgra.cols, h = in.pair.leftBgra.rows;
    int leftPitch = 0, rightPitch = 0;
    Npp8u* left = nppiMalloc_8u_C4(w, h, &leftPitch);
    Npp8u* right = nppiMalloc_8u_C4(w, h, &rightPitch);
    cudaMemcpy2D(left, leftPitch, in.pair.leftBgra.data, in.pair.leftBgra.step, w * 4, h,
                 cudaMemcpyHostToDevice);
    cudaMemcpy2D(right, rightPitch, in.pair.rightBgra.data, in.pair.rightBgra.step, w * 4, h,
                 cudaMemcpyHostToDevice);
    int error = 0;
    for (auto _ : state)
        error |= calibration.ProcessImages_GPUInOut(left, right, updateGains, false);
    state.counters["error"] = error;
    nppiFree(left);
    nppiFree(right);
}
BENCHMARK(BM_ProcessImagesGPUInOut)
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
