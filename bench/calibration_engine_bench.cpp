// The calibration engine on rendered rig pairs (wall and boxes, blur 0.7, noise 1, true rotation
// Rx(0.5 deg) Rz(0.3 deg), the engine starting from the identity), with the calibration
// interface's settings: the stages of addImage, the full estimation, and OpenCV's essential
// matrix on the same couples. Arguments: image width (640 or 1280).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <opencv2/calib3d.hpp>

#include "CalibrationEngine.h"
#include "DetecteurFastHarris.h"
#include "EngineTestSupport.h"
#include "FastSurf.h"
#include "Matcher.h"
#include "fixtures/geometry_metrics.h"

namespace {

kqtest::RigOptions optionsFor(int width, double focalRatio)
{
    kqtest::RigOptions o;
    o.size = width == 1280 ? cv::Size(1280, 720) : cv::Size(640, 480);
    o.focal = width == 1280 ? 1000.0 : 500.0;
    o.focalRatio = focalRatio;
    return o;
}

// One rendered pair per size and focal ratio, kept for the whole run.
const kq::fixtures::RigPair& pairFor(int width, double focalRatio = 1.0)
{
    static std::map<std::pair<int, double>, std::unique_ptr<kq::fixtures::RigPair>> pairs;
    auto& p = pairs[{width, focalRatio}];
    if (!p)
        p = std::make_unique<kq::fixtures::RigPair>(
            kqtest::renderRig(optionsFor(width, focalRatio)));
    return *p;
}

// An engine with the interface's settings, believing both focal lengths equal to the left one.
std::unique_ptr<CalibrationEngine> engineFor(const kq::fixtures::RigPair& pair, bool subpixel)
{
    auto e = kqtest::interfaceEngine(pair.rig.size);
    kq::fixtures::Rig believed = pair.rig;
    believed.right.fx = believed.left.fx;
    believed.right.fy = believed.left.fy;
    kqtest::giveCalibration(*e, believed, cv::Matx33d::eye());
    e->setSubpixelRefinement(subpixel);
    return e;
}

void BM_GreyAndPyramid(benchmark::State& state)
{
    const auto& pair = pairFor(static_cast<int>(state.range(0)));
    auto e = engineFor(pair, false);
    for (auto _ : state) e->prepareImages(pair.leftBgra.data, pair.rightBgra.data);
}

// Detection (Harris, mode 1) and upright descriptors (mode 2) of both images on every level,
// as the engine runs them, timed apart.
void BM_DetectionOrDescription(benchmark::State& state)
{
    const auto& pair = pairFor(static_cast<int>(state.range(0)));
    const int mode = static_cast<int>(state.range(1));
    auto e = engineFor(pair, false);
    e->prepareImages(pair.leftBgra.data, pair.rightBgra.data);
    const int w0 = e->getLevelWidth(0), h0 = e->getLevelHeight(0);
    std::vector<std::unique_ptr<DetecteurFastHarris>> detectors;
    std::vector<ListePointsInteret> lists(2 * e->getPyramidLevels());
    for (int k = 0; k < e->getPyramidLevels(); ++k) {
        uchar *l, *r;
        int w, h;
        e->getConvertedImages(l, r, w, h, k);
        for (int side = 0; side < 2; ++side) {
            auto d = std::make_unique<DetecteurFastHarris>(w0, h0, 10, nullptr);
            d->setAlgoDescripteur(new FastSurf);
            d->nbPointsMax = 4000;
            d->buckets = false;
            d->setListePointsInteret(&lists[2 * k + side]);
            d->setImage(side ? r : l, w, h);
            d->setMode(1);
            d->update();
            detectors.push_back(std::move(d));
        }
    }
    MSetWithMmxSseUse(0);
    for (auto _ : state)
        for (auto& d : detectors) {
            d->setMode(mode);
            benchmark::DoNotOptimize(d->update());
        }
    std::size_t points = 0;
    for (const auto& l : lists) points += l.lstXYDesc.size();
    state.counters["points"] = static_cast<double>(points);
}

// The main matcher with the engine's parameters on every level's lists.
void BM_Matching(benchmark::State& state)
{
    const auto& pair = pairFor(static_cast<int>(state.range(0)));
    auto e = engineFor(pair, false);
    e->addImage(pair.leftBgra.data, pair.rightBgra.data, 4000, 500.0);
    std::vector<ListeCouplesPoints> couples(e->getPyramidLevels());
    Matcher m;
    int found = 0;
    for (auto _ : state) {
        found = 0;
        for (int k = 0; k < e->getPyramidLevels(); ++k) {
            m.setParameters(static_cast<int>(e->getMatcherSearchRange() / std::pow(2.0, k)), 500,
                            e->getMatcherThreshold(), 4, true, true);
            m.setListesPoints(e->getLeftPointList(k), e->getRightPointList(k));
            m.setCouplePointsInteret(&couples[k]);
            m.apparier();
            m.filterMatchsMedian(e->getLevelWidth(k), e->getLevelHeight(k));
            found += couples[k].getNbCouples();
        }
    }
    state.counters["couples"] = found;
}

// The whole of addImage, with and without sub-pixel refinement (second argument).
void BM_AddImage(benchmark::State& state)
{
    const auto& pair = pairFor(static_cast<int>(state.range(0)));
    auto e = engineFor(pair, state.range(1) != 0);
    for (auto _ : state) e->addImage(pair.leftBgra.data, pair.rightBgra.data, 4000, 500.0);
    int level0 = 0;
    for (const CalibCouple& c : e->getCouples()) level0 += c.level == 0;
    state.counters["couples"] = static_cast<double>(e->getCouples().size());
    state.counters["level0"] = level0;
    state.counters["epipolarPx"] = kqtest::meanTrueEpipolarDistance(e->getCouples(), pair.rig);
}

// addImage, estimateStereoPose and estimateFocalRatio; the true focal ratio is the second
// argument in thousandths.
void BM_FullEstimation(benchmark::State& state)
{
    const double trueRatio = state.range(1) / 1000.0;
    const auto& pair = pairFor(static_cast<int>(state.range(0)), trueRatio);
    double R[9], T[3], angles[3], ratio = 0.0;
    for (auto _ : state) {
        auto e = engineFor(pair, false);
        e->addImage(pair.leftBgra.data, pair.rightBgra.data, 4000, 500.0);
        e->estimateStereoPose(R, T, angles);
        ratio = e->estimateFocalRatio(1.0);
    }
    state.counters["rotationErrDeg"] =
        kq::fixtures::rotationError(cv::Matx33d(R), pair.rig.R).angle;
    state.counters["ratioErr"] = ratio - trueRatio;
}

// OpenCV's five-point essential matrix (RANSAC, 1 pixel, 0.999) and recoverPose on the selected
// couples of the same addImage; only those two calls are timed.
void BM_OpenCvEssentialMatrix(benchmark::State& state)
{
    const auto& pair = pairFor(static_cast<int>(state.range(0)));
    auto e = engineFor(pair, false);
    e->addImage(pair.leftBgra.data, pair.rightBgra.data, 4000, 500.0);
    std::vector<cv::Point2d> left, right;
    for (const CalibCouple& c : e->getCouples())
        if (c.selected) {
            left.emplace_back(c.xLu, c.yLu);
            right.emplace_back(c.xRu, c.yRu);
        }
    const cv::Mat K(pair.rig.left.matrix());
    cv::Mat R, t;
    for (auto _ : state) {
        cv::Mat mask;
        const cv::Mat E = cv::findEssentialMat(left, right, K, cv::RANSAC, 0.999, 1.0, mask);
        cv::recoverPose(E, left, right, K, R, t, mask);
    }
    state.counters["rotationErrDeg"] =
        kq::fixtures::rotationError(cv::Matx33d(R), pair.rig.R).angle;
    state.counters["couples"] = static_cast<double>(left.size());
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_GreyAndPyramid)->Apply(sizes);
BENCHMARK(BM_DetectionOrDescription)
    ->ArgsProduct({{640, 1280}, {1, 2}})
    ->ArgNames({"width", "mode"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Matching)->Apply(sizes);
BENCHMARK(BM_AddImage)
    ->ArgsProduct({{640, 1280}, {0, 1}})
    ->ArgNames({"width", "subpixel"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullEstimation)
    ->ArgsProduct({{640, 1280}, {1000, 1010}})
    ->ArgNames({"width", "ratio"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvEssentialMatrix)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
