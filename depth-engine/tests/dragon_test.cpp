// The Dragon pipeline: its level ranges and offsets, its frames against its sequence of stages
// (first and second frame, with the temporal filter's input), the previous-frame state, the entry
// points, refused descriptors, and concurrent frames of two contexts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "Modules/Aggregation/aggregation.h"
#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/domainTransform.h"
#include "Modules/Filter/smallFilters.h"
#include "Modules/Occlusion/occlusion.h"
#include "Modules/Utils/pyramid.h"
#include "Modules/Wta/wta.h"
#include "dragonScore.h"
#include "gpu/npp.h"
#include "kq_depthcommon.h"
#include "kq_dragon.h"
#include "pipeline_test_support.h"

namespace {

using kq::fixtures::StereoPair;

TEST(DragonLevels, RangesAndRefinementOffsets)
{
    StereoDispGpu ctx{};
    ctx._minDisparity = -20;
    ctx._maxDisparity = 70;
    const struct {
        int level;
        int32_t minimum, maximum;
    } ranges[] = {{3, -3, 8}, {2, -6, 16}, {1, -12, 32}, {0, -20, 70}};
    for (const auto& r : ranges) {
        const DisparityRange got = dragonLevelRange(ctx, r.level);
        EXPECT_EQ(got.minimum, r.minimum) << "level " << r.level;
        EXPECT_EQ(got.maximum, r.maximum) << "level " << r.level;
    }
    // Bounds that are multiples of 8 give the plain shifts.
    ctx._minDisparity = -16;
    ctx._maxDisparity = 64;
    EXPECT_EQ(dragonLevelRange(ctx, 2).minimum, -16 >> 2);
    EXPECT_EQ(dragonLevelRange(ctx, 1).maximum, 64 >> 1);

    const struct {
        int32_t offset;
        int32_t level2, level1;
    } offsets[] = {{39, 9, 19}, {-5, -1, -2}, {5, 1, 2}, {0, 0, 0}};
    for (const auto& o : offsets) {
        EXPECT_EQ(dragonRefinementOffset(o.offset, 2), o.level2) << o.offset;
        EXPECT_EQ(dragonRefinementOffset(o.offset, 1), o.level1) << o.offset;
    }
}

// The sequence below passes the stages' fixed values by the pipeline's own names, so a value
// changed in kq_dragon.h changes the pipeline and the sequence alike. The values are held here.
TEST(DragonSequence, StageConstantsHoldTheirValues)
{
    using namespace dragon;
    EXPECT_EQ(kLevel3BlockWidth, 32u);
    EXPECT_EQ(kLevel3BlockHeight, 8u);
    EXPECT_EQ(kCoarseCrossCheck, 0.5f);
    EXPECT_EQ(kSpeckleDistance, 5.0f);
    EXPECT_EQ(kDtFilterIterations, 5);
    EXPECT_EQ(kRgbaArmRangeScale, 28.0f);
    EXPECT_EQ(kRgbaArmSpaceScale, 32.0f);
    EXPECT_EQ(kBinSamplingRate, 0.1f);
    EXPECT_EQ(kSmoothnessDistance, 1.0f);
    EXPECT_EQ(kCbaFilterIterations, 5);
    EXPECT_EQ(kGuidedRadius, 2u);
    EXPECT_EQ(kGuidedEpsilon, 50.0f);
    EXPECT_EQ(kSubPixelMargin, 1.0f);
}

// ---- The sequence of stages ---------------------------------------------------------------

struct Outputs {
    HostImage<float> disparity, score, occlusion;
};

// The pipeline plane p_k of a frame from host memory, by its role.
float* p(const StereoDispGpu& c, uint32_t k) { return hostPlane(c, k); }

// The Dragon sequence written out from the pipeline's definition, with its planes and constants
// (kq_dragon.h), on the grey level 0 and colour images a frame from host memory left in the
// context. `first`: the context had no previous frame, so the frame is its own. `leftReference`
// false: at level 0 the right grey and colour images take the left ones' places (the previous
// image stays the left one).
Outputs dragonSequence(StereoDispGpu& c, const ComputeParam& q, bool first,
                       bool leftReference = true)
{
    using namespace dragon;
    const uint32_t P = c._widthPitchFloatBytes, F = P / 4, G = c._widthPitchBytes;
    float* dsi = c.d_pTemporalDsi;
    const int32_t min3 = c._minDisparity >> 3, max3 = c._maxDisparity >> 3;
    const auto w = [&](int L) { return c.widthLvl[L]; };
    const auto h = [&](int L) { return c.heightLvl[L]; };
    const auto grey = [&](int L, bool first) {
        const bool left = L > 0 || leftReference ? first : !first;
        return left ? c.leftImageLvlPtr[L] : c.rightImageLvlPtr[L];
    };
    const uint32_t gp = c.leftImageLvlPitch[0];  // one pitch for the whole pyramid
    const auto volume = [&](int L, bool aggregate, int32_t lo, int32_t hi) {
        (aggregate ? generateDragonDsi : computeDragonScore)(
            c, grey(L, true), grey(L, false), p(c, kGradientNormFirst), p(c, kGradientNormSecond),
            c.d_pxGradientLeftImage, c.d_pyGradientLeftImage, c.d_pxGradientRightImage,
            c.d_pyGradientRightImage, dsi, w(L), h(L), gp, gp, G, P, P, P * h(L), hi, lo, &q);
    };
    const auto arms = [&](int L, float range, float space) {
        buildDtArmsGray(c, grey(L, true), grey(L, false), w(L), h(L), gp, gp, range, space);
    };
    const auto up = [&](int L) {
        upsampleDisparity(p(c, kDisparity), p(c, kReference), w(L), h(L), w(L - 1), h(L - 1), P, P,
                          true);
    };
    float* const disparity = p(c, kDisparity);
    float* const occlusion = p(c, kOcclusion);
    float* const score = p(c, kScore);

    buildImagePyramid(c);
    // Level 3.
    arms(3, float(q._colorThreshold), float(q._horizontalSpaceThresholdCbaFilter >> 3));
    volume(3, true, min3, max3);
    const dim3 block(kLevel3BlockWidth, kLevel3BlockHeight, 1);
    const dim3 grid(uint32_t(std::ceil(w(3) / double(block.x))),
                    uint32_t(std::ceil(h(3) / double(block.y))), 1);
    selectLeftRightDisparity(dsi, disparity, score, w(3), h(3), F, F * h(3), F, F, min3, max3, grid,
                             block);
    selectRightLeftDisparity(dsi, p(c, kRightLeft), p(c, kRightLeftScore), w(3), h(3), F, F * h(3),
                             F, F, min3, max3, grid, block);
    crossCheckDisparity(disparity, p(c, kRightLeft), occlusion, p(c, kRightLeftOcclusion), w(3),
                        h(3), F, F, F, F, kCoarseCrossCheck);
    filterSpeckles(c, disparity, occlusion, w(3), h(3), F, F, kSpeckleDistance);
    nppiSet_32f_C1R(0.0f, p(c, kRightLeftOcclusion), int(P), NppiSize{int(w(3)), int(h(3))});
    fillOcclusions(c, disparity, occlusion, w(3), h(3), F, F);
    dtFilterDisparity(c, disparity, w(3), h(3), F, kDtFilterIterations, true);
    up(3);
    // Levels 2 and 1: the level-3 range scaled up, the offset divided by 4 and by 2.
    for (int L = 2; L >= 1; --L) {
        const int32_t scale = L == 2 ? 2 : 4;
        volume(L, false, min3 * scale, max3 * scale);
        refineDisparityCoupled(dsi, p(c, kReference), disparity, w(L), h(L), F, F, F,
                               q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                               q._offsetDisparityRefinement / (L == 2 ? 4 : 2), max3 * scale,
                               min3 * scale, q._ecartTypeFindMin);
        arms(L, q._alphaTv, q._betaTv);
        dtFilterDisparity(c, disparity, w(L), h(L), F, kDtFilterIterations, true);
        up(L);
    }
    // Level 0.
    const uint32_t W = w(0), H = h(0);
    const int32_t lo = c._minDisparity, hi = c._maxDisparity;
    arms(0, q._uScaleTvFilter, q._vScaleTvFilter);
    volume(0, true, lo, hi);
    mergeDisparityBayes(dsi, p(c, kReference), disparity, score, W, H, F, F, F, F, hi, lo,
                        q._tetaCouplingTvFilter, q._lambdaDataTvFilter);
    applyWarpingConstraint(c, disparity, occlusion, W, H, F, F, q._occlusionThreshold, true);
    filterSpeckles(c, disparity, occlusion, W, H, F, F, q._alphaTvFilter);
    filterSpeckles(c, disparity, occlusion, W, H, F, F, q._alphaTvFilter);
    Outputs out;
    out.score = ::download<float>(score, P, W, H);
    const uint32_t rgbaPitch = c._widthRgbaPitchBytes;
    uint8_t* refColour = leftReference ? c.d_pImageLeftRgba : c.d_pImageRightRgba;
    uint8_t* otherColour = leftReference ? c.d_pImageRightRgba : c.d_pImageLeftRgba;
    buildDtArmsRgba(c, reinterpret_cast<const uchar4*>(refColour),
                    reinterpret_cast<const uchar4*>(otherColour), W, H, rgbaPitch, rgbaPitch,
                    kRgbaArmRangeScale, kRgbaArmSpaceScale);
    float* const filled = p(c, kFilled);
    fillOcclusionsWeighted(disparity, filled, score, score, occlusion, W, H, F, F, F, F, F);
    mFilterDisparity(c, filled, occlusion, score, filled, W, H, F, F, F, F, lo, hi,
                     kBinSamplingRate);
    computeSmoothnessWeight(filled, score, W, H, F, F, kSmoothnessDistance);
    fillOcclusionsWeighted(filled, disparity, score, score, occlusion, W, H, F, F, F, F, F);
    buildCbaArms(c, refColour, score, W, H, rgbaPitch, P, q._colorThresholdCbaFilter,
                 q._verticalSpaceThresholdCbaFilter, q._verticalSpaceThresholdCbaFilter, 0, 0,
                 false);
    if (first) {
        cudaMemcpy2D(c.d_pfPrevImageDisprity_0, P, disparity, P, W * 4, H,
                     cudaMemcpyDeviceToDevice);
        cudaMemcpy2D(c.d_pImageLeftPrevRgba, rgbaPitch, c.d_pImageLeftRgba, rgbaPitch, W * 4, H,
                     cudaMemcpyDeviceToDevice);
    }
    cbaFilterDisparity(c, disparity, disparity, c.d_pfPrevImageDisprity_0, c.d_pImageLeftPrevRgba,
                       refColour, score, occlusion, W, H, P, P, P, rgbaPitch / 4, rgbaPitch / 4, F,
                       F, float(lo), float(hi), kCbaFilterIterations, q._activtemporalFiltering);
    guidedFilterDisparity(c, refColour, disparity, disparity, W, H, kGuidedRadius, kGuidedEpsilon,
                          rgbaPitch, P, P);
    // The result held within the range widened by the sub-pixel margin.
    out.disparity = ::download<float>(disparity, P, W, H);
    for (float& d : out.disparity.data)
        d = std::clamp(d, float(lo) - kSubPixelMargin, float(hi) + kSubPixelMargin);
    out.occlusion = ::download<float>(occlusion, P, W, H);
    return out;
}

class DragonFrames : public ::testing::Test {
protected:
    CurrentContext cuda;
};

// The first frame equals the sequence with the frame as its own previous frame; the second frame
// equals it with the first frame's final disparity and left colour image as the temporal input,
// which is what the context holds after the first frame. The score is the merge's entropy before
// any filtering.
TEST_F(DragonFrames, FirstAndSecondFrameEqualTheSequence)
{
    DepthContext depth{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
    ASSERT_EQ(depth.status(), 0u);
    auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
    const ComputeParam q = dragonParam();
    ASSERT_FALSE(q._activOcclusionDetection);  // the output is the final disparity itself

    const FlashResult first =
        runFromHost(processDragonFromHost, ctx, q, pairA().leftBgra, pairA().rightBgra);
    ASSERT_EQ(first.status, 0);
    EXPECT_TRUE(ctx.init);
    // The previous frame the context keeps: the final disparity and the left colour image.
    const HostImage<float> previous =
        downloadPlane<float>(ctx.d_pfPrevImageDisprity_0, ctx._widthPitchFloatBytes, 1);
    const HostImage<uint8_t> previousImage =
        downloadPlane<uint8_t>(ctx.d_pImageLeftPrevRgba, ctx._widthRgbaPitchBytes, 4);
    EXPECT_TRUE(sameBits(previous, first.disparity));
    EXPECT_EQ(std::memcmp(previousImage.data.data(), packedBytes(pairA().leftBgra).data.data(),
                          previousImage.data.size()),
              0);

    const Outputs firstExpected = unchecked([&] { return dragonSequence(ctx, q, true); });
    EXPECT_TRUE(sameBits(firstExpected.disparity, first.disparity)) << "first frame";
    EXPECT_TRUE(sameBits(firstExpected.score, first.score)) << "first score";
    // The sequence wrote the previous-frame buffers: back to what the first frame left.
    const auto restorePrevious = [&] {
        upload(previous, ctx.d_pfPrevImageDisprity_0, ctx._widthPitchFloatBytes);
        upload(previousImage, ctx.d_pImageLeftPrevRgba, ctx._widthRgbaPitchBytes);
    };
    restorePrevious();
    const FlashResult second =
        runFromHost(processDragonFromHost, ctx, q, pairB().leftBgra, pairB().rightBgra);
    ASSERT_EQ(second.status, 0);
    // The sequence of the second frame from the previous frame the first one left.
    restorePrevious();
    const Outputs secondExpected = unchecked([&] { return dragonSequence(ctx, q, false); });
    EXPECT_TRUE(sameBits(secondExpected.disparity, second.disparity)) << "second frame";
    EXPECT_TRUE(sameBits(secondExpected.score, second.score)) << "second score";
    // The temporal input matters: the same pair as a first frame gives another disparity.
    DepthContext fresh{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
    const FlashResult alone = unchecked([&] {
        return runFromHost(processDragonFromHost, *static_cast<StereoDispGpu*>(fresh.handle()), q,
                           pairB().leftBgra, pairB().rightBgra);
    });
    EXPECT_FALSE(sameBits(alone.disparity, second.disparity));
}

// With occlusion detection the output is the final disparity plus the occlusion map of the
// warping constraint at level 0, and with the right view as reference the level-0 grey images and
// the colour image of the colour-guided filters are the right ones (the previous image stays the
// left one): each first frame equals its sequence, score included.
TEST_F(DragonFrames, OcclusionSumAndReferenceViewFollowTheSequence)
{
    const ComputeParam q = dragonParam(true);
    // Checked mode off: the first test above runs the same kernels checked.
    const UncheckedScope uncheckedFrames;
    FlashResult frames[2];
    for (const bool leftReference : {true, false}) {
        SCOPED_TRACE(leftReference ? "left reference" : "right reference");
        DepthContext depth{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
        ASSERT_EQ(depth.status(), 0u);
        auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
        loadPair(ctx, pairA().leftBgra, pairA().rightBgra, true);
        const FlashResult frame = runLoadedFrame(ctx, computeDragonDisparity, q, leftReference);
        ASSERT_EQ(frame.status, 0);
        const Outputs expected = dragonSequence(ctx, q, true, leftReference);
        HostImage<float> sum = expected.disparity;
        int occluded = 0;
        for (size_t i = 0; i < sum.data.size(); ++i) {
            const float o = expected.occlusion.data[i];
            ASSERT_TRUE(o == 0.0f || o == 50000.0f) << i;
            occluded += o != 0.0f;
            sum.data[i] += o;
        }
        EXPECT_GT(occluded, 0) << "the pair has no occluded pixel to show";
        EXPECT_TRUE(sameBits(sum, frame.disparity));
        EXPECT_TRUE(sameBits(expected.score, frame.score));
        frames[leftReference ? 0 : 1] = frame;
    }
    EXPECT_FALSE(sameBits(frames[0].disparity, frames[1].disparity));
}

// Whatever the allocations held (two different fills of every device buffer of the context),
// the first frame gives the same bits.
TEST_F(DragonFrames, FirstFrameIgnoresWhatTheBuffersHeld)
{
    const ComputeParam q = dragonParam();
    // Zeros; mid-grey colours, close to the pair's, so that the temporal blend would weigh a
    // previous image left unwritten differently; NaN in every float.
    const int fills[] = {0x00, 0x80, 0xff};
    FlashResult results[3];
    for (int i = 0; i < 3; ++i) {
        DepthContext depth{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
        ASSERT_EQ(depth.status(), 0u);
        auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
        fillDeviceBuffers(ctx, fills[i]);
        results[i] = unchecked([&] {
            return runFromHost(processDragonFromHost, ctx, q, pairA().leftBgra, pairA().rightBgra);
        });
        ASSERT_EQ(results[i].status, 0);
    }
    for (int i = 1; i < 3; ++i) {
        EXPECT_TRUE(sameBits(results[0].disparity, results[i].disparity)) << "fill " << fills[i];
        EXPECT_TRUE(sameBits(results[0].score, results[i].score)) << "fill " << fills[i];
    }
}

// Without the temporal blend a frame does not depend on the previous one: the same pair twice
// gives the same bits. Release and a new initialisation forget the previous frame: the next
// frame is a first frame again.
TEST_F(DragonFrames, StateAcrossFramesAndReinitialisation)
{
    DepthContext depth{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
    ASSERT_EQ(depth.status(), 0u);
    auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
    ComputeParam still = dragonParam();
    still._activtemporalFiltering = false;
    unchecked([&] {
        const FlashResult a =
            runFromHost(processDragonFromHost, ctx, still, pairA().leftBgra, pairA().rightBgra);
        const FlashResult b =
            runFromHost(processDragonFromHost, ctx, still, pairA().leftBgra, pairA().rightBgra);
        EXPECT_TRUE(sameBits(a.disparity, b.disparity));
        return 0;
    });

    const ComputeParam q = dragonParam();
    const FlashResult fresh = unchecked([&] {
        DepthContext other{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
        return runFromHost(processDragonFromHost, *static_cast<StereoDispGpu*>(other.handle()), q,
                           pairB().leftBgra, pairB().rightBgra);
    });
    ASSERT_EQ(releaseDepthContext(depth.handle()), 0u);
    const InitParam init{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax, 0};
    ASSERT_EQ(initDepthContext(depth.handle(), &init), 0u);
    EXPECT_FALSE(ctx.init);
    const FlashResult again = unchecked([&] {
        return runFromHost(processDragonFromHost, ctx, q, pairB().leftBgra, pairB().rightBgra);
    });
    EXPECT_TRUE(sameBits(again.disparity, fresh.disparity));
}

// With the right view as reference the frame runs, sets _nbIterCbaFilter to its iterations, and the
// previous-image buffer still receives the left colour image.
TEST_F(DragonFrames, RightReferenceKeepsTheLeftImageAsPreviousAndSetsTheIterations)
{
    DepthContext depth{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
    ASSERT_EQ(depth.status(), 0u);
    auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
    ComputeParam q = dragonParam();
    // Load the pair (grey level 0 and colour images) with a first frame.
    ASSERT_EQ(unchecked([&] {
                  return runFromHost(processDragonFromHost, ctx, q, pairA().leftBgra,
                                     pairA().rightBgra);
              }).status,
              0);
    FrameOutput frame = hostFrame(ctx);
    frame._leftReference = false;
    q._nbIterCbaFilter = 17;
    ASSERT_EQ(unchecked([&] { return computeDragonDisparity(&ctx, &q, &frame); }), 0);
    EXPECT_EQ(q._nbIterCbaFilter, dragon::kCbaFilterIterations);
    const HostImage<uint8_t> previousImage =
        downloadPlane<uint8_t>(ctx.d_pImageLeftPrevRgba, ctx._widthRgbaPitchBytes, 4);
    EXPECT_EQ(std::memcmp(previousImage.data.data(), packedBytes(pairA().leftBgra).data.data(),
                          previousImage.data.size()),
              0);
}

TEST_F(DragonFrames, DescriptorsOutsideTheContextAreRefusedBeforeAnythingRuns)
{
    DepthContext depth{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
    ASSERT_EQ(depth.status(), 0u);
    auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
    ComputeParam q = dragonParam();
    q._nbIterCbaFilter = 17;
    for (const auto& bad : badFrames(ctx)) {
        FrameOutput frame = bad.frame;
        EXPECT_EQ(computeDragonDisparity(&ctx, &q, &frame), int(cudaErrorInvalidValue)) << bad.name;
    }
    EXPECT_EQ(q._nbIterCbaFilter, 17);
    EXPECT_FALSE(ctx.init);
    FrameOutput frame = hostFrame(ctx);
    EXPECT_EQ(computeDragonDisparity(nullptr, &q, &frame), int(cudaErrorInvalidValue));
    EXPECT_EQ(computeDragonDisparity(&ctx, &q, nullptr), int(cudaErrorInvalidValue));
    EXPECT_EQ(processDragonFromHost(&ctx, nullptr), int(cudaErrorInvalidValue));
}

// The device path and the guarded call give the host path's maps; the guard refuses other
// threads and disabled handles.
TEST_F(DragonFrames, DeviceEntryPointsAndTheGuard)
{
    DepthContext host{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
    DepthContext device{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
    ASSERT_EQ(device.status(), 0u);
    const ComputeParam q = dragonParam();
    const FlashResult a = unchecked([&] {
        return runFromHost(processDragonFromHost, *static_cast<StereoDispGpu*>(host.handle()), q,
                           pairA().leftBgra, pairA().rightBgra);
    });
    const FlashResult b = unchecked([&] {
        return runOnDevice(processDragonOnDevice, runDragonPipeline,
                           *static_cast<StereoDispGpu*>(device.handle()), q, pairA().leftBgra,
                           pairA().rightBgra);
    });
    ASSERT_EQ(b.status, 0);
    EXPECT_TRUE(sameBits(a.disparity, b.disparity));
    EXPECT_TRUE(sameBits(a.score, b.score));

    ComputeParam p = q;
    uint32_t otherContext = 0;
    std::thread([&] {
        CurrentContext other;
        otherContext = runDragonPipeline(device.handle(), &p);
    }).join();
    EXPECT_EQ(otherContext, 8u);
    EXPECT_EQ(runDragonPipeline(nullptr, &p), 8u);
    ASSERT_EQ(releaseDepthContext(device.handle()), 0u);
    EXPECT_EQ(runDragonPipeline(device.handle(), &p), 8u);
}

// Two contexts running Dragon frames at the same time from two threads, with different Gabor
// filters, give the results of the same frames run one after the other.
TEST_F(DragonFrames, ConcurrentContextsGiveTheSequentialResults)
{
    ComputeParam q[2] = {dragonParam(), dragonParam()};
    q[1]._scaleLevel0 = 7.5f;   // wavelength
    q[1]._scaleLevel1 = 0.3f;   // phase
    q[1]._scaleLevel2 = 2.5f;   // deviation
    q[1]._scaleLevel3 = 0.75f;  // aspect ratio
    const StereoPair* pairs[2] = {&pairA(), &pairA()};
    const UncheckedScope unchecked;
    const auto frame = [&](int i) {
        DepthContext depth{kDragonWidth, kDragonHeight, kDragonMin, kDragonMax};
        return runFromHost(processDragonFromHost, *static_cast<StereoDispGpu*>(depth.handle()),
                           q[i], pairs[i]->leftBgra, pairs[i]->rightBgra);
    };
    FlashResult sequential[2] = {frame(0), frame(1)};
    ASSERT_FALSE(sameBits(sequential[0].disparity, sequential[1].disparity));
    for (int round = 0; round < 2; ++round) {
        FlashResult concurrent[2];
        std::thread threads[2];
        for (int i = 0; i < 2; ++i)
            threads[i] = std::thread([&, i] {
                CurrentContext own;
                concurrent[i] = frame(i);
            });
        for (auto& t : threads) t.join();
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(concurrent[i].status, 0);
            EXPECT_TRUE(sameBits(concurrent[i].disparity, sequential[i].disparity))
                << "context " << i << ", round " << round;
        }
    }
}

}  // namespace
