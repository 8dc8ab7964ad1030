// Corner detection, upright descriptors and descriptor matching on a rendered VGA stereo pair.
#include <benchmark/benchmark.h>

#include "DetecteurFastHarris.h"
#include "FastSurf.h"
#include "MUtils.h"
#include "Matcher.h"
#include "fixtures/stereo_scene.h"

namespace {

const kq::fixtures::StereoPair& vgaPair()
{
    // Rendered once, on first use, and shared by every benchmark below.
    static const kq::fixtures::StereoPair pair = kq::fixtures::renderStereoPair(
        kq::fixtures::layeredBoxesScene({640, 480}, -10.0, -40.0, 5));
    return pair;
}

struct Detection {
    // The image is cloned because the detector keeps only the pixel pointer, which must stay valid
    // for as long as the Detection exists.
    explicit Detection(const cv::Mat& grey)
        : pixels(grey.clone()), det(grey.cols, grey.rows, 1000, nullptr)
    {
        MSetWithMmxSseUse(0);
        det.setAlgoDescripteur(new FastSurf);
        // By the time the body runs, the member points has been constructed, even though it is
        // declared after det, so its address is valid here.
        det.setListePointsInteret(&points);
        det.setImage(pixels.data, pixels.cols, pixels.rows);
        det.nbPointsMax = 4000;
        det.buckets = true;
    }
    // Sets the mode, then runs update on the same image and list, so each call redoes the work for
    // that mode.
    int run(int mode)
    {
        det.setMode(mode);
        return det.update();
    }
    cv::Mat pixels;
    DetecteurFastHarris det;
    ListePointsInteret points{true};
};

void BM_HarrisDetection(benchmark::State& state)
{
    Detection d(vgaPair().leftGray);
    for (auto _ : state) benchmark::DoNotOptimize(d.run(1));
    state.counters["points"] = static_cast<double>(d.points.lstXYDesc.size());
}
BENCHMARK(BM_HarrisDetection)->Unit(benchmark::kMillisecond);

void BM_UprightDescriptors(benchmark::State& state)
{
    Detection d(vgaPair().leftGray);
    // Detection is run once first, so that the timed description has points to describe; items are
    // counted as iterations × points.
    d.run(1);
    for (auto _ : state) benchmark::DoNotOptimize(d.run(2));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.points.lstXYDesc.size()));
}
BENCHMARK(BM_UprightDescriptors)->Unit(benchmark::kMillisecond);

void BM_MatchAndFilter(benchmark::State& state)
{
    Detection left(vgaPair().leftGray), right(vgaPair().rightGray);
    // Both lists are filled before matching, and only matching and filtering are timed.
    left.run(3);
    right.run(3);
    ListeCouplesPoints couples;
    Matcher m;
    m.setParameters(64, 4, 1.4f, 4, true, true);
    m.setListesPoints(&left.points, &right.points);
    m.setCouplePointsInteret(&couples);
    m.setLevel(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.apparier());
        m.filterMatchsMedian(640, 480);
    }
    // Read after the loop, so the counter reports the couples left by the last iteration.
    state.counters["couples"] = couples.getNbCouples();
}
BENCHMARK(BM_MatchAndFilter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
