// The odometry matcher on a rendered VGA texture translated by (3.5, -2.25) pixels between two
// frames: the time of one frame (conversion, detection, tracking and both filters), with the
// tracks found, the couples kept and their median error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "OdometryMatcher.h"
#include "fixtures/rig_scene.h"

namespace {

constexpr double kShiftX = 3.5, kShiftY = -2.25;

// A wall at 2 m seen from two camera positions parallel to it: the second view is the first
// translated by (kShiftX, kShiftY) pixels.
struct TranslatedFrames {
    TranslatedFrames()
    {
        kq::fixtures::Rig rig;
        rig.size = {640, 480};
        rig.left = {600, 600, 320, 240, 0};
        rig.right = rig.left;
        rig.T = {kShiftX * 2.0 / 600, kShiftY * 2.0 / 600, 0};
        kq::fixtures::RigScene scene;
        scene.surfaces.push_back({{0, 0, 2.0}, {1, 0, 0}, {0, 1, 0}, 0, 0});
        scene.supersampling = 4;
        scene.left.blurSigma = scene.right.blurSigma = 0.7;
        scene.left.noiseSigma = scene.right.noiseSigma = 1.0;
        pair = kq::fixtures::renderRigPair(rig, scene);
    }
    kq::fixtures::RigPair pair;
};

void BM_OdometryFrame(benchmark::State& state)
{
    static const TranslatedFrames frames;
    OdometryMatcher m(640, 480);
    m.setBytesPerPixel(4);
    const int maxPoints = static_cast<int>(state.range(0));
    std::vector<double> errors;
    double tracks = 0, kept = 0;
    int k = 0;
    m.addImage(frames.pair.leftBgra.data, maxPoints);
    for (auto _ : state) {
        // Alternate the two views so that every frame tracks the same shift, in either sense.
        const bool forward = k++ % 2 == 0;
        m.addImage(forward ? frames.pair.rightBgra.data : frames.pair.leftBgra.data, maxPoints);
        m.Tracker(nullptr);
        unsigned n = 0;
        const CalibCouple* c = m.getMatchedPoints(n);
        tracks += m.getCouples().size();
        kept += n;
        const double sign = forward ? 1.0 : -1.0;
        for (unsigned i = 0; i < n; ++i)
            errors.push_back(
                std::hypot(c[i].xR - c[i].xL - sign * kShiftX, c[i].yR - c[i].yL - sign * kShiftY));
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["tracks"] = tracks / iterations;
    state.counters["kept"] = kept / iterations;
    if (!errors.empty()) {
        std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
        state.counters["median_error_px"] = errors[errors.size() / 2];
    }
}
BENCHMARK(BM_OdometryFrame)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
