// The Flash frame against its sequence of stages, written out step by step with the planes and
// constants of the pipeline's definition (kq_flash.h): the frame must give the same bits. Each
// entry of the acceptance list (a wrong threshold, rate, scale, plane or a missing step) is
// replayed in that sequence and must change the result on the test frame, so that the frame is
// known to reach it. The score output is also compared with the entropy of the level-0 selection
// formed on the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <tuple>

#include "Modules/Aggregation/aggregation.h"
#include "Modules/Correlation/correlation.h"
#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/domainTransform.h"
#include "Modules/Filter/smallFilters.h"
#include "Modules/Occlusion/occlusion.h"
#include "Modules/Utils/pyramid.h"
#include "Modules/Wta/wta.h"
#include "arm_test_support.h"
#include "flash_test_support.h"
#include "gpu/cpu_device_control.h"
#include "kq_depthcommon.h"
#include "kq_flash.h"
#include "pipeline_test_support.h"

namespace {

constexpr uint32_t kW = 64, kH = 48;
constexpr int32_t kMin = -15, kMax = 8;

using namespace flash;

enum class Fault {
    kNone,
    kCrossCheckLevel0,    // halved
    kCrossCheckLevel3,    // tripled
    kSpeckleDistance,     // 5 -> 3
    kInverseSpeckle,      // doubled
    kBinRate,             // doubled
    kRgbaArmScale,        // halved
    kBinWeightPlane,      // the weight taken from the score plane instead of its own
    kNoLevel2RowFill,     // the row fill of level 2 left out
    kSigmaWithoutOffset,  // the level-0 sigma without its offset term
    kScorePlane,          // the score copied from the bin weight's plane instead of its own
};

struct Outputs {
    HostImage<float> disparity, score;
};

// The pipeline plane p_k of a frame from host memory, by its role.
float* p(const StereoDispGpu& c, uint32_t k) { return hostPlane(c, k); }

double sigmaOf(const ComputeParam& q, bool withOffset)
{
    const int o = withOffset ? q._offsetDisparityRefinement : 0;
    const float bracket =
        (q._lambdaDataAdCensus + float(4 * o * o) / (2.0f * q._tetaCouplingAdCensus)) * 81.0f /
        6.0f;
    return double(float(double(1.4142f) * std::sqrt(double(bracket))));
}

// The Flash sequence on the context's grey level 0 and colour images, optionally with one fault;
// `volume0` receives the hypothesis-aware level-0 cost volume.
Outputs flashSequence(const StereoDispGpu& c, const ComputeParam& q, Fault fault,
                      HostVolume* volume0 = nullptr)
{
    const uint32_t P = c._widthPitchFloatBytes, F = P / 4;
    float* dsi = c.d_pTemporalDsi;
    const float alpha = q._alphaTvFilter, beta = q._betaTvFilter;
    const float theta = q._tetaCouplingAdCensus, lambda = q._lambdaDataAdCensus;
    const int32_t offset = q._offsetDisparityRefinement;
    const auto level = [&](int L) {
        return std::make_tuple(c.widthLvl[L], c.heightLvl[L], c._minDisparity >> L,
                               c._maxDisparity >> L);
    };
    const auto arms = [&](int L) {
        buildDtArmsGray(c, c.leftImageLvlPtr[L], c.rightImageLvlPtr[L], c.widthLvl[L],
                        c.heightLvl[L], c.leftImageLvlPitch[L], c.rightImageLvlPitch[L], alpha,
                        beta);
    };
    const auto cost = [&](int L) {
        auto [w, h, lo, hi] = level(L);
        computeFlashScore(c, c.leftImageLvlPtr[L], c.rightImageLvlPtr[L], p(c, kGradientNormLeft),
                          p(c, kGradientNormRight), dsi, w, h, c.leftImageLvlPitch[L],
                          c.rightImageLvlPitch[L], P, P, P, P * h, lo, hi);
    };
    const auto up = [&](int L, const HypothesisPlanes& from, const HypothesisPlanes& to) {
        const uint32_t pairs[4][2] = {{from.left, to.left},
                                      {from.right, to.right},
                                      {from.top, to.top},
                                      {from.bottom, to.bottom}};
        for (const auto& pair : pairs)
            upsampleDisparity(p(c, pair[0]), p(c, pair[1]), c.widthLvl[L], c.heightLvl[L],
                              c.widthLvl[L - 1], c.heightLvl[L - 1], P, P, true);
    };
    float* const disparity = p(c, kDisparity);
    float* const occlusion = p(c, kOcclusion);
    float* const score = p(c, kScore);
    // The cross checks' right-left occlusion map, which nothing reads: the pipeline forms none.
    float* const unread = p(c, kBinWeight);
    const auto select4 = [&](int L, const HypothesisPlanes& from) {
        auto [w, h, lo, hi] = level(L);
        selectDisparity4HypothesisOcclusion(dsi, p(c, from.left), p(c, from.right), p(c, from.top),
                                            p(c, from.bottom), disparity, occlusion, w, h, F, F, F,
                                            F, theta, lambda, offset, hi, lo);
    };
    const auto rowFill = [&](int L) {
        fillOcclusionsRows(disparity, occlusion, disparity, c.widthLvl[L], c.heightLvl[L], F, F, F);
    };
    const auto tail = [&](int L, const HypothesisPlanes& into) {
        const uint32_t w = c.widthLvl[L], h = c.heightLvl[L];
        computeSmoothnessWeight(disparity, score, w, h, F, F, kSmoothnessDistance);
        if (L == 1) arms(1);
        computeDirectionalHypotheses(c, disparity, score, p(c, into.left), p(c, into.right),
                                     p(c, into.top), p(c, into.bottom), w, h, F, F, F);
    };

    buildImagePyramidPair(c);
    {  // Level 3.
        auto [w, h, lo, hi] = level(3);
        arms(3);
        cost(3);
        aggregateDsiCrossArms(c, dsi, w, h, P, P * h, lo, hi);
        selectDisparityWtaSigma(dsi, disparity, p(c, kRightLeftCoarse), score, w, h, F, F, F, F, hi,
                                lo, kLevel3Sigma, q._ecartTypeFindMin);
        crossCheckDisparity(
            disparity, p(c, kRightLeftCoarse), occlusion, unread, w, h, F, F, F, F,
            fault == Fault::kCrossCheckLevel3 ? 3 * kCoarseCrossCheck : kCoarseCrossCheck);
        rowFill(3);
        tail(3, kLevel3Hypotheses);
        up(3, kLevel3Hypotheses, kLevel2Hypotheses);
    }
    // Level 2.
    arms(2);
    cost(2);
    select4(2, kLevel2Hypotheses);
    if (fault != Fault::kNoLevel2RowFill) rowFill(2);
    tail(2, kLevel2Hypotheses);
    up(2, kLevel2Hypotheses, kLevel1Hypotheses);
    // Level 1.
    cost(1);
    select4(1, kLevel1Hypotheses);
    rowFill(1);
    tail(1, kLevel1Hypotheses);
    up(1, kLevel1Hypotheses, kLevel0Hypotheses);
    // Level 0.
    const uint32_t w = kW, h = kH;
    const int32_t lo = c._minDisparity, hi = c._maxDisparity;
    const HypothesisPlanes& hyp = kLevel0Hypotheses;
    computeFlashScore(c, c.leftImageLvlPtr[0], c.rightImageLvlPtr[0], p(c, kGradientNormLeft),
                      p(c, kGradientNormRight), dsi, w, h, c.leftImageLvlPitch[0],
                      c.rightImageLvlPitch[0], P, P, P, P * h, lo, hi);
    computeMultiHypothesisScore(dsi, p(c, hyp.left), p(c, hyp.right), p(c, hyp.top),
                                p(c, hyp.bottom), w, h, F, F * h, F, hi, lo, theta, lambda,
                                uint32_t(offset));
    if (volume0) {
        DevicePlane<float> copy(w, h * uint32_t(hi - lo + 1));
        cudaMemcpy2D(copy.get(), copy.pitchBytes(), dsi, P, w * 4, h * uint32_t(hi - lo + 1),
                     cudaMemcpyDeviceToDevice);
        volume0->planes = copy.download();
    }
    const float sigma = float(sigmaOf(q, fault != Fault::kSigmaWithoutOffset));
    float* const rightLeft = p(c, kRightLeftFine);
    float* const spare = p(c, kMedianSpare);
    selectDisparityWtaSigma(dsi, disparity, rightLeft, score, w, h, F, F, F, F, hi, lo, sigma,
                            q._ecartTypeFindMin);
    medianFilter(disparity, spare, w, h, F);
    medianFilter(spare, disparity, w, h, F);
    medianFilter(rightLeft, spare, w, h, F);
    medianFilter(spare, rightLeft, w, h, F);
    crossCheckDisparity(disparity, rightLeft, occlusion, unread, w, h, F, F, F, F,
                        fault == Fault::kCrossCheckLevel0 ? kFineCrossCheck / 2 : kFineCrossCheck);
    filterSpeckles(c, disparity, occlusion, w, h, F, F,
                   fault == Fault::kSpeckleDistance ? 3.0f : kSpeckleDistance);
    const auto* left = reinterpret_cast<const uchar4*>(c.d_pImageLeftRgba);
    const auto* right = reinterpret_cast<const uchar4*>(c.d_pImageRightRgba);
    buildDtArmsRgba(c, left, right, w, h, c._widthRgbaPitchBytes, c._widthRgbaPitchBytes,
                    fault == Fault::kRgbaArmScale ? kRgbaArmRangeScale / 2 : kRgbaArmRangeScale,
                    kRgbaArmSpaceScale);
    fillOcclusions(c, disparity, occlusion, w, h, F, F);
    computeSmoothnessWeight(disparity, p(c, kBinWeight), w, h, F, F, kSmoothnessDistance);
    mFilterDisparity(c, disparity, occlusion,
                     fault == Fault::kBinWeightPlane ? score : p(c, kBinWeight), disparity, w, h, F,
                     F, F, F, lo, hi,
                     fault == Fault::kBinRate ? 2 * kBinSamplingRate : kBinSamplingRate);
    applyWarpingConstraint(c, disparity, occlusion, w, h, F, F, kWarpingThreshold, true);
    float* const inverse = p(c, kInverseDisparity);
    medianFilter(occlusion, inverse, w, h, F);
    medianFilter(inverse, occlusion, w, h, F);
    computeNdMap(disparity, inverse, w, h, F, F);
    filterSpeckles(
        c, inverse, occlusion, w, h, F, F,
        fault == Fault::kInverseSpeckle ? 2 * kInverseSpeckleDistance : kInverseSpeckleDistance);

    Outputs out{::download<float>(disparity, P, w, h), ::download<float>(occlusion, P, w, h)};
    for (size_t i = 0; i < out.disparity.data.size(); ++i)
        out.disparity.data[i] += out.score.data[i];
    out.score = ::download<float>(fault == Fault::kScorePlane ? p(c, kBinWeight) : score, P, w, h);
    return out;
}

// The scene of the test frame: mixed-sign disparities (so that the inverse-disparity map has
// speckles) with occlusion bands and textureless patches.
kq::fixtures::StereoPair scenePair()
{
    return kq::fixtures::renderStereoPair(
        kq::fixtures::layeredBoxesScene(cv::Size(kW, kH), 5.0, -12.0, 5));
}

struct Frame {
    kq::fixtures::StereoPair pair;
    int32_t minDisparity, maxDisparity;
};

// The sequence passes the stages' fixed values by the pipeline's own names, so a value changed in
// kq_flash.h changes the pipeline and the sequence alike. The values are held here.
TEST(FlashSequence, StageConstantsHoldTheirValues)
{
    EXPECT_EQ(kLevel3Sigma, 0.4f);
    EXPECT_EQ(kCoarseCrossCheck, 1.0f);
    EXPECT_EQ(kFineCrossCheck, 2.0f);
    EXPECT_EQ(kSmoothnessDistance, 1.0f);
    EXPECT_EQ(kSpeckleDistance, 5.0f);
    EXPECT_EQ(kInverseSpeckleDistance, 0.015f);
    EXPECT_EQ(kRgbaArmRangeScale, 60.0f);
    EXPECT_EQ(kRgbaArmSpaceScale, 5.0f);
    EXPECT_EQ(kBinSamplingRate, 0.25f);
    EXPECT_EQ(kWarpingThreshold, 1.9f);
}

TEST(FlashSequence, FrameEqualsTheSequenceAndItsScoreTheLevel0Entropy)
{
    CurrentContext cuda;
    DepthContext depth{kW, kH, kMin, kMax};
    ASSERT_EQ(depth.status(), 0u);
    auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
    const kq::fixtures::StereoPair pair = scenePair();
    const ComputeParam q = flashParam();
    const FlashResult frame = runFlashFromHost(ctx, q, pair.leftBgra, pair.rightBgra);
    ASSERT_EQ(frame.status, 0);
    // The sequence starts from the grey level 0 and colour images the frame left in the context.
    HostVolume volume(kW, kH, uint32_t(kMax - kMin + 1));
    const Outputs expected = [&] {
        const UncheckedScope unchecked;
        return flashSequence(ctx, q, Fault::kNone, &volume);
    }();
    EXPECT_TRUE(sameBits(expected.disparity, frame.disparity)) << "disparity";
    EXPECT_TRUE(sameBits(expected.score, frame.score)) << "score";

    // The score is the entropy (nats) of exp(-C^2 / sigma^2) over the level-0 volume.
    const double sigma = sigmaOf(q, true);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            double S = 0, T = 0;
            for (uint32_t k = 0; k < volume.nb; ++k) {
                const double C = volume.at(x, y, k);
                const double e = std::exp(-C * C / (sigma * sigma));
                S += e;
                T += e > 0 ? e * std::log(e) : 0.0;
            }
            ASSERT_NEAR(frame.score.at<float>(int(y), int(x)), std::log(S) - T / S, 2e-4)
                << x << "," << y;
        }
}

// Each fault of the list, replayed in the sequence, changes the frame's disparity or score: a
// pipeline with that fault would fail the comparison above.
TEST(FlashSequence, EveryListedFaultChangesTheFrame)
{
    const struct {
        Fault fault;
        const char* name;
        bool unrelatedBlocks;  // the frame that reaches it
    } faults[] = {
        {Fault::kCrossCheckLevel0, "level-0 cross-check threshold halved", false},
        {Fault::kCrossCheckLevel3, "level-3 cross-check threshold tripled", false},
        {Fault::kSpeckleDistance, "speckle distance 3", false},
        {Fault::kInverseSpeckle, "inverse-disparity speckle distance doubled", false},
        {Fault::kBinRate, "bin sampling rate doubled", false},
        {Fault::kRgbaArmScale, "colour arm range scale halved", false},
        {Fault::kBinWeightPlane, "bin weight from the score plane", false},
        {Fault::kNoLevel2RowFill, "no level-2 row fill", true},
        {Fault::kSigmaWithoutOffset, "level-0 sigma without the offset term", false},
        {Fault::kScorePlane, "score from the bin weight's plane", false},
    };
    CurrentContext cuda;
    // On the unrelated blocks some pixels of level 2 get no weighted hypothesis at all, which
    // only the level-2 row fill repairs.
    const Frame frames[] = {{scenePair(), kMin, kMax}, {unrelatedBlocksPair(kW, kH), 0, 31}};
    for (const Frame& frame : frames) {
        DepthContext depth{kW, kH, frame.minDisparity, frame.maxDisparity};
        ASSERT_EQ(depth.status(), 0u);
        auto& ctx = *static_cast<StereoDispGpu*>(depth.handle());
        const ComputeParam q = flashParam();
        const UncheckedScope unchecked;
        const FlashResult result =
            runFlashFromHost(ctx, q, frame.pair.leftBgra, frame.pair.rightBgra);
        ASSERT_EQ(result.status, 0);
        const bool blocks = &frame != &frames[0];
        ASSERT_TRUE(sameBits(flashSequence(ctx, q, Fault::kNone).disparity, result.disparity));
        for (const auto& f : faults) {
            if (f.unrelatedBlocks != blocks) continue;
            const Outputs faulty = flashSequence(ctx, q, f.fault);
            EXPECT_FALSE(sameBits(faulty.disparity, result.disparity) &&
                         sameBits(faulty.score, result.score))
                << "the test frame does not reach: " << f.name;
        }
    }
}

}  // namespace
