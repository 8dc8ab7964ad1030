// The regression pipeline: refused descriptors, the score output, its frame on a small rendered
// pair, and its frame against its sequence of stages.
#include <gtest/gtest.h>

#include <iterator>

#include "Modules/Aggregation/aggregation.h"
#include "Modules/Correlation/correlation.h"
#include "Modules/Filter/domainTransform.h"
#include "Modules/Filter/smallFilters.h"
#include "Modules/Occlusion/occlusion.h"
#include "Modules/Utils/pyramid.h"
#include "Modules/Wta/wta.h"
#include "pipeline_test_support.h"

namespace {

class Regression : public ::testing::Test {
protected:
    CurrentContext cuda;
    DepthContext depth{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
    StereoDispGpu& ctx() { return *static_cast<StereoDispGpu*>(depth.handle()); }
    void SetUp() override { ASSERT_EQ(depth.status(), 0u); }
};

TEST_F(Regression, DescriptorsOutsideTheContextAreRefusedBeforeAnythingRuns)
{
    ComputeParam q = flashParam();
    const float sentinel = 4.25f;
    for (const auto& bad : badFrames(ctx())) {
        FrameOutput frame = bad.frame;
        upload(HostImage<float>(kDragonWidth, kDragonHeight, sentinel),
               workPlane(ctx(), kFirstEntryPlane), ctx()._widthPitchFloatBytes);
        EXPECT_EQ(computeRegressionDisparity(&ctx(), &q, &frame), int(cudaErrorInvalidValue))
            << bad.name;
        for (float v : downloadPlane<float>(workPlane(ctx(), kFirstEntryPlane),
                                            ctx()._widthPitchFloatBytes, 1)
                           .data)
            ASSERT_EQ(v, sentinel) << bad.name;
    }
    FrameOutput frame = hostFrame(ctx());
    EXPECT_EQ(computeRegressionDisparity(nullptr, &q, &frame), int(cudaErrorInvalidValue));
    EXPECT_EQ(computeRegressionDisparity(&ctx(), nullptr, &frame), int(cudaErrorInvalidValue));
    EXPECT_EQ(computeRegressionDisparity(&ctx(), &q, nullptr), int(cudaErrorInvalidValue));
}

// With the score asked for the score plane is all zeros; without it the plane is not touched and
// the disparity is the same.
TEST_F(Regression, ScoreIsClearedOrUntouched)
{
    const float sentinel = -31.5f;
    const FlashResult on =
        runRegression(ctx(), flashParam(true, true), pairA().leftBgra, pairA().rightBgra, sentinel);
    ASSERT_EQ(on.status, 0);
    EXPECT_EQ(cv::countNonZero(on.score != 0.0f), 0);
    const FlashResult off = unchecked([&] {
        return runRegression(ctx(), flashParam(true, false), pairA().leftBgra, pairA().rightBgra,
                             sentinel);
    });
    ASSERT_EQ(off.status, 0);
    EXPECT_EQ(cv::countNonZero(off.score != sentinel), 0);
    EXPECT_TRUE(sameBits(on.disparity, off.disparity));
    // A disparity on most pixels, the others marked (+50000).
    const cv::Mat estimated = (on.disparity < 25000.0f) & (on.disparity > float(kDragonMin - 2));
    EXPECT_GT(cv::countNonZero(estimated), int(kDragonWidth * kDragonHeight) / 2);
}

// A regression frame into output planes of the caller's, with the pipeline planes from
// D(21 + scratch); the disparity output starts filled with a sentinel.
FlashResult regressInto(StereoDispGpu& c, uint32_t scratch)
{
    DevicePlane<float> disparity(c._width, c._height), score(c._width, c._height);
    disparity.upload(HostImage<float>(c._width, c._height, -12345.0f));
    FrameOutput f{};
    f._width = c._width;
    f._height = c._height;
    f.d_pOutputDisparity = disparity.get();
    f._outputDisparityPitchBytes = disparity.pitchBytes();
    f.d_pScore = score.get();
    f._scorePitchBytes = score.pitchBytes();
    f._leftReference = true;
    f._scratchIndex = scratch;
    ComputeParam q = flashParam();
    FlashResult r;
    r.status = computeRegressionDisparity(&c, &q, &f);
    r.disparity = toMat(disparity.download());
    return r;
}

// The regression reads nothing that an earlier frame of the context left: after a Flash or a
// Dragon frame of the same pair (the pair then loaded again) it gives the bits it gives alone on
// a context that has only just loaded the pair, whichever work planes it uses.
TEST(RegressionState, AfterAnotherPipelineEqualsAlone)
{
    CurrentContext cuda;
    const UncheckedScope unchecked;
    const struct {
        bool dragonBefore;
        uint32_t seed;
        int32_t lo, hi;
        uint32_t scratch;
    } cases[] = {{false, 6, 0, 16, kScratchIndexHost},  {false, 6, -8, 8, kScratchIndexDevice},
                 {false, 11, -8, 8, kScratchIndexHost}, {false, 11, 0, 16, kScratchIndexDevice},
                 {true, 6, -8, 8, kScratchIndexHost},   {true, 11, 0, 16, kScratchIndexDevice}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << (k.dragonBefore ? "after Dragon" : "after Flash")
                                        << ", seed " << k.seed << ", range " << k.lo << " .. "
                                        << k.hi << ", planes from D(" << 21 + k.scratch << ")");
        const kq::fixtures::StereoPair pair = shiftedTexture(96, 64, 4, k.seed);
        DepthContext fresh{96, 64, k.lo, k.hi};
        ASSERT_EQ(fresh.status(), 0u);
        auto& freshCtx = *static_cast<StereoDispGpu*>(fresh.handle());
        loadPair(freshCtx, pair.leftBgra, pair.rightBgra);
        const FlashResult alone = regressInto(freshCtx, k.scratch);
        ASSERT_EQ(alone.status, 0);

        DepthContext used{96, 64, k.lo, k.hi};
        ASSERT_EQ(used.status(), 0u);
        auto& usedCtx = *static_cast<StereoDispGpu*>(used.handle());
        const FlashResult before =
            k.dragonBefore ? runFromHost(processDragonFromHost, usedCtx, dragonParam(true),
                                         pair.leftBgra, pair.rightBgra)
                           : runFlashFromHost(usedCtx, flashParam(), pair.leftBgra, pair.rightBgra);
        ASSERT_EQ(before.status, 0);
        loadPair(usedCtx, pair.leftBgra, pair.rightBgra);
        const FlashResult after = regressInto(usedCtx, k.scratch);
        ASSERT_EQ(after.status, 0);
        EXPECT_TRUE(sameBits(alone.disparity, after.disparity))
            << cv::countNonZero(alone.disparity != after.disparity) << " pixels differ";
    }
}

// ---- The sequence of stages ---------------------------------------------------------------

enum class Fault {
    kNone,
    kNoSweep,           // the level-3 cell sweep left out
    kCrossCheck,        // 1.0 -> 3.0
    kNoSecondMedian,    // the level-0 median run once
    kWarpingThreshold,  // 2.0 -> 1.9
    kSpeckleDistance,   // 5 -> 3
};

// Pipeline planes of a frame from host memory: D(24) on.
float* p(const StereoDispGpu& c, uint32_t k) { return workPlane(c, 24 + k); }

// The regression sequence written out from the pipeline's definition on the grey level 0 the
// frame left in the context, optionally with one fault: level 3 with the cell sweep, levels 2 and
// 1 as in the Flash pipeline, the correlation regression at level 0 (on the right image as
// reference when `leftReference` is false). Returns the disparity plus the occlusion map.
HostImage<float> regressionSequence(const StereoDispGpu& c, const ComputeParam& q, Fault fault,
                                    bool leftReference = true)
{
    const uint32_t P = c._widthPitchFloatBytes, F = P / 4;
    float* dsi = c.d_pTemporalDsi;
    const uint32_t gp = c.leftImageLvlPitch[0];  // one pitch for the whole pyramid
    const auto w = [&](int L) { return c.widthLvl[L]; };
    const auto h = [&](int L) { return c.heightLvl[L]; };
    const auto lo = [&](int L) { return c._minDisparity >> L; };
    const auto hi = [&](int L) { return c._maxDisparity >> L; };
    const auto arms = [&](int L) {
        buildDtArmsGray(c, c.leftImageLvlPtr[L], c.rightImageLvlPtr[L], w(L), h(L), gp, gp,
                        q._alphaTvFilter, q._betaTvFilter);
    };
    const auto score = [&](int L) {
        computeFlashScore(c, c.leftImageLvlPtr[L], c.rightImageLvlPtr[L], p(c, 0), p(c, 1), dsi,
                          w(L), h(L), gp, gp, P, P, P, P * h(L), lo(L), hi(L));
    };
    const auto fillRows = [&](int L) {
        fillOcclusionsRows(p(c, 2), p(c, 3), p(c, 2), w(L), h(L), F, F, F);
    };
    const auto smoothness = [&](int L) {
        computeSmoothnessWeight(p(c, 2), p(c, 9), w(L), h(L), F, F, 1.0f);
    };
    const auto hypotheses = [&](int L, uint32_t l, uint32_t r, uint32_t t, uint32_t b) {
        computeDirectionalHypotheses(c, p(c, 2), p(c, 9), p(c, l), p(c, r), p(c, t), p(c, b), w(L),
                                     h(L), F, F, F);
    };
    const auto up = [&](int L, uint32_t from, uint32_t to) {
        upsampleDisparity(p(c, from), p(c, to), w(L), h(L), w(L - 1), h(L - 1), P, P, true);
    };
    const auto select4 = [&](int L, uint32_t l, uint32_t r, uint32_t t, uint32_t b) {
        selectDisparity4HypothesisOcclusion(dsi, p(c, l), p(c, r), p(c, t), p(c, b), p(c, 2),
                                            p(c, 3), w(L), h(L), F, F, F, F,
                                            q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                                            q._offsetDisparityRefinement, hi(L), lo(L));
    };

    buildImagePyramid(c);
    // Level 3.
    score(3);
    if (fault != Fault::kNoSweep) sweepDsiCells(dsi, w(3), h(3), P, P * h(3), lo(3), hi(3));
    selectDisparityWtaSigma(dsi, p(c, 2), p(c, 4), p(c, 9), w(3), h(3), F, F, F, F, hi(3), lo(3),
                            0.4f, q._ecartTypeFindMin);
    crossCheckDisparity(p(c, 2), p(c, 4), p(c, 3), p(c, 5), w(3), h(3), F, F, F, F,
                        fault == Fault::kCrossCheck ? 3.0f : 1.0f);
    fillRows(3);
    smoothness(3);
    arms(3);
    hypotheses(3, 5, 6, 7, 8);
    up(3, 5, 4), up(3, 6, 5), up(3, 7, 6), up(3, 8, 7);
    // Level 2.
    arms(2);
    score(2);
    select4(2, 4, 5, 6, 7);
    fillRows(2);
    smoothness(2);
    hypotheses(2, 4, 5, 6, 7);
    up(2, 4, 8), up(2, 5, 4), up(2, 6, 5), up(2, 7, 6);
    // Level 1.
    score(1);
    select4(1, 8, 4, 5, 6);
    fillRows(1);
    smoothness(1);
    arms(1);
    hypotheses(1, 8, 4, 5, 6);
    up(1, 8, 7), up(1, 4, 8), up(1, 5, 4), up(1, 6, 5);
    // Level 0.
    const uint32_t W = w(0), H = h(0);
    const uint8_t* ref = leftReference ? c.leftImageLvlPtr[0] : c.rightImageLvlPtr[0];
    const uint8_t* other = leftReference ? c.rightImageLvlPtr[0] : c.leftImageLvlPtr[0];
    regressDisparityCorrelation(c, ref, other, p(c, 0), p(c, 1), p(c, 7), p(c, 8), p(c, 4), p(c, 5),
                                p(c, 2), W, H, gp, gp, P, P, P, P, c._minDisparity,
                                c._maxDisparity);
    medianFilter(p(c, 2), p(c, 5), W, H, F);
    if (fault != Fault::kNoSecondMedian) medianFilter(p(c, 5), p(c, 2), W, H, F);
    applyWarpingConstraint(c, p(c, 2), p(c, 3), W, H, F, F,
                           fault == Fault::kWarpingThreshold ? 1.9f : 2.0f, true);
    filterSpeckles(c, p(c, 2), p(c, 3), W, H, F, F, fault == Fault::kSpeckleDistance ? 3.0f : 5.0f);
    HostImage<float> out = ::download<float>(p(c, 2), P, W, H);
    const HostImage<float> occlusion = ::download<float>(p(c, 3), P, W, H);
    for (size_t i = 0; i < out.data.size(); ++i) out.data[i] += occlusion.data[i];
    return out;
}

// Each frame equals the sequence bit for bit, and each fault of the list, replayed in the
// sequence, changes the result of one of the frames, so that the frames are known to reach it.
// (The sigma of the level-3 selection only shapes its ambiguity, which the smoothness weight
// replaces before anything reads it.)
TEST(RegressionSequence, FrameEqualsTheSequenceAndReachesItsConstants)
{
    CurrentContext cuda;
    constexpr uint32_t kW = 64, kH = 48;
    const struct {
        kq::fixtures::StereoPair pair;
        int32_t minDisparity, maxDisparity;
    } frames[] = {
        {kq::fixtures::renderStereoPair(
             kq::fixtures::layeredBoxesScene(cv::Size(kW, kH), 5.0, -12.0, 5)),
         -15, 8},
        {unrelatedBlocksPair(kW, kH), 0, 31},
    };
    const struct {
        Fault fault;
        const char* name;
    } faults[] = {
        {Fault::kNoSweep, "no level-3 cell sweep"},
        {Fault::kCrossCheck, "level-3 cross-check threshold 3.0"},
        {Fault::kNoSecondMedian, "one level-0 median"},
        {Fault::kWarpingThreshold, "warping threshold 1.9"},
        {Fault::kSpeckleDistance, "speckle distance 3"},
    };
    bool reached[std::size(faults)] = {};
    const ComputeParam q = flashParam();
    ASSERT_TRUE(q._activOcclusionDetection);
    for (const auto& f : frames) {
        DepthContext depth{kW, kH, f.minDisparity, f.maxDisparity};
        ASSERT_EQ(depth.status(), 0u);
        auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
        const FlashResult frame = runRegression(ctx, q, f.pair.leftBgra, f.pair.rightBgra);
        ASSERT_EQ(frame.status, 0);
        const UncheckedScope unchecked;
        EXPECT_TRUE(sameBits(regressionSequence(ctx, q, Fault::kNone), frame.disparity))
            << f.minDisparity << " .. " << f.maxDisparity;
        for (size_t i = 0; i < std::size(faults); ++i)
            reached[i] = reached[i] ||
                         !sameBits(regressionSequence(ctx, q, faults[i].fault), frame.disparity);
    }
    for (size_t i = 0; i < std::size(faults); ++i)
        EXPECT_TRUE(reached[i]) << "the test frames do not reach: " << faults[i].name;
}

// With the right view as reference only the level-0 regression trades the grey images: the
// frame equals the sequence with the right image as reference, and differs from the left one's.
TEST(RegressionSequence, RightReferenceRegressesOnTheRightImage)
{
    CurrentContext cuda;
    DepthContext depth{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
    ASSERT_EQ(depth.status(), 0u);
    auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
    const ComputeParam q = flashParam();
    const UncheckedScope unchecked;
    HostImage<float> expected[2];
    for (const bool leftReference : {true, false}) {
        const FlashResult frame =
            runRegression(ctx, q, pairA().leftBgra, pairA().rightBgra, 0.0f, leftReference);
        ASSERT_EQ(frame.status, 0);
        expected[leftReference ? 0 : 1] = regressionSequence(ctx, q, Fault::kNone, leftReference);
        EXPECT_TRUE(sameBits(expected[leftReference ? 0 : 1], frame.disparity))
            << (leftReference ? "left" : "right") << " reference";
    }
    EXPECT_NE(expected[0].data, expected[1].data);
}

}  // namespace
