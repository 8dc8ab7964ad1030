// Self-calibration foundations: one inverse distortion fit, and one sub-pixel correlator call
// per match on a rendered VGA pair shifted by (0.25, -0.5) pixels, with its mean error.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "InverseDistortionEstimator.h"
#include "SplitCout.h"
#include "SubpixelCorrelator.h"
#include "fixtures/rig_scene.h"

namespace {

// The driver traces at level 5; the benchmarks measure the computation only.
void silence() { getCalibLogFile().setLevel(0); }

// Times one inverse fit of a radial model whose only non-zero coefficient is k1, given in
// hundredths by the argument: Arg(-20) gives k1 = -0.2, Arg(10) gives 0.1.
void BM_InverseDistortionFit(benchmark::State& state)
{
    silence();
    // Fixed seed, so any use of std::rand inside the fit sees the same sequence on every run.
    std::srand(1);
    MParamsIntrinseques camera;
    camera.SetAll(600, 600, 320, 240, 0, 0, 0, 0, 0, 0, 0, 0, 320, 240);
    camera.imageWidth = 640;
    camera.imageHeight = 480;
    const double k1 = state.range(0) / 100.0;
    for (auto _ : state) {
        // Rebuilt on each iteration, so every fit starts from the same direct model.
        double direct[5] = {k1, 0, 0, 0, 0};
        double inverse[5];
        benchmark::DoNotOptimize(invertDistorsionModel(&camera, direct, inverse, 2));
        benchmark::DoNotOptimize(inverse);
    }
}
BENCHMARK(BM_InverseDistortionFit)->Arg(-20)->Arg(-5)->Arg(10)->Unit(benchmark::kMicrosecond);

struct ShiftedPair {
    ShiftedPair()
    {
        kq::fixtures::Rig rig;
        rig.size = {640, 480};
        rig.left = {600, 600, 320, 240, 0};
        rig.right = rig.left;
        // The shift in pixels is focal × translation / depth; with the surface at depth 2 and
        // focal 600, 600 × (0.25 × 2 / 600) / 2 = 0.25 horizontally and likewise -0.5 vertically.
        rig.T = {0.25 * 2.0 / 600, -0.5 * 2.0 / 600, 0};
        kq::fixtures::RigScene scene;
        // A single plane facing the cameras at depth 2, so every pixel carries the same shift.
        scene.surfaces.push_back({{0, 0, 2.0}, {1, 0, 0}, {0, 1, 0}, 0, 0});
        scene.supersampling = 4;
        scene.minRectangle = 2;
        scene.maxRectangle = 10;
        scene.left.blurSigma = scene.right.blurSigma = 1.0;
        pair = kq::fixtures::renderRigPair(rig, scene);
        // A grid every 16 pixels with a 16-pixel margin: 38 columns × 28 rows = 1064 points.
        for (int y = 16; y < 464; y += 16)
            for (int x = 16; x < 624; x += 16) points.push_back({x, y});
    }
    kq::fixtures::RigPair pair;
    std::vector<cv::Point> points;
};

void BM_SubpixelCorrelatorMatch(benchmark::State& state)
{
    silence();
    // Static, so the pair is rendered once for all runs of this benchmark.
    static const ShiftedPair data;
    SubpixelCorrelator correlator;
    correlator.image1 = data.pair.leftGray.ptr<unsigned char>();
    correlator.image2 = data.pair.rightGray.ptr<unsigned char>();
    correlator.width = data.pair.leftGray.cols;
    correlator.height = data.pair.leftGray.rows;
    std::size_t k = 0;
    double error = 0;
    for (auto _ : state) {
        // The modulo cycles through the grid, so runs longer than 1064 iterations reuse points.
        const cv::Point& p = data.points[k++ % data.points.size()];
        double u = p.x, v = p.y;
        correlator.estim(p.x, p.y, u, v);
        // The expected match is the point shifted by (0.25, -0.5); the error is the Euclidean
        // distance to it.
        error += std::hypot(u - (p.x + 0.25), v - (p.y - 0.5));
        benchmark::DoNotOptimize(u);
    }
    // Averaged over iterations, so a point that is repeated counts each time it is used.
    state.counters["mean_error_px"] = error / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SubpixelCorrelatorMatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
