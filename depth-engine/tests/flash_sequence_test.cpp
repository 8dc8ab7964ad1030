// The Flash frame against its sequence of stages, written out step by step with every constant
// and plane of the pipeline's definition: the frame must give the same bits. Each entry of the
// acceptance list (a wrong threshold, rate, scale, plane or a missing step) is replayed in that
// sequence and must change the result on the test frame, so that the frame is known to reach it.
// The score output is also compared with the entropy of the level-0 selection formed on the host.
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

namespace {

constexpr uint32_t kW = 64, kH = 48;
constexpr int32_t kMin = -15, kMax = 8;

enum class Fault {
    kNone,
    kCrossCheckLevel0,    // 2.0 -> 1.0
    kCrossCheckLevel3,    // 1.0 -> 3.0
    kSpeckleDistance,     // 5 -> 3
    kInverseSpeckle,      // 0.015 -> 0.03
    kBinRate,             // 0.25 -> 0.5
    kRgbaArmScale,        // 60 -> 30
    kBinWeightPlane,      // the weight taken from p9 instead of p5
    kNoLevel2RowFill,     // the row fill of level 2 left out
    kSigmaWithoutOffset,  // the level-0 sigma without its offset term
    kScorePlane,          // the score copied from p5 instead of p9
};

struct Outputs {
    HostImage<float> disparity, score;
};

// The planes of a frame from host memory: pipeline planes from D(24).
float* p(const StereoDispGpu& c, uint32_t k) { return workPlane(c, 24 + k); }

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
    const auto score = [&](int L) {
        auto [w, h, lo, hi] = level(L);
        computeFlashScore(c, c.leftImageLvlPtr[L], c.rightImageLvlPtr[L], p(c, 0), p(c, 1), dsi, w,
                          h, c.leftImageLvlPitch[L], c.rightImageLvlPitch[L], P, P, P, P * h, lo,
                          hi);
    };
    const auto up = [&](int L, uint32_t from, uint32_t to) {
        upsampleDisparity(p(c, from), p(c, to), c.widthLvl[L], c.heightLvl[L], c.widthLvl[L - 1],
                          c.heightLvl[L - 1], P, P, true);
    };
    const auto select4 = [&](int L, uint32_t l, uint32_t r, uint32_t t, uint32_t b) {
        auto [w, h, lo, hi] = level(L);
        selectDisparity4HypothesisOcclusion(dsi, p(c, l), p(c, r), p(c, t), p(c, b), p(c, 2),
                                            p(c, 3), w, h, F, F, F, F, theta, lambda, offset, hi,
                                            lo);
    };
    const auto tail = [&](int L, uint32_t l, uint32_t r, uint32_t t, uint32_t b) {
        auto [w, h, lo, hi] = level(L);
        (void)lo, (void)hi;
        computeSmoothnessWeight(p(c, 2), p(c, 9), w, h, F, F, 1.0f);
        if (L == 1) arms(1);
        computeDirectionalHypotheses(c, p(c, 2), p(c, 9), p(c, l), p(c, r), p(c, t), p(c, b), w, h,
                                     F, F, F);
    };

    buildImagePyramidPair(c);
    {  // Level 3.
        auto [w, h, lo, hi] = level(3);
        arms(3);
        score(3);
        aggregateDsiCrossArms(c, dsi, w, h, P, P * h, lo, hi);
        selectDisparityWtaSigma(dsi, p(c, 2), p(c, 4), p(c, 9), w, h, F, F, F, F, hi, lo, 0.4f,
                                q._ecartTypeFindMin);
        crossCheckDisparity(p(c, 2), p(c, 4), p(c, 3), p(c, 5), w, h, F, F, F, F,
                            fault == Fault::kCrossCheckLevel3 ? 3.0f : 1.0f);
        fillOcclusionsRows(p(c, 2), p(c, 3), p(c, 2), w, h, F, F, F);
        tail(3, 5, 6, 7, 8);
        up(3, 5, 4), up(3, 6, 5), up(3, 7, 6), up(3, 8, 7);
    }
    {  // Level 2.
        auto [w, h, lo, hi] = level(2);
        (void)lo, (void)hi;
        arms(2);
        score(2);
        select4(2, 4, 5, 6, 7);
        if (fault != Fault::kNoLevel2RowFill)
            fillOcclusionsRows(p(c, 2), p(c, 3), p(c, 2), w, h, F, F, F);
        tail(2, 4, 5, 6, 7);
        up(2, 4, 8), up(2, 5, 4), up(2, 6, 5), up(2, 7, 6);
    }
    {  // Level 1.
        auto [w, h, lo, hi] = level(1);
        (void)lo, (void)hi;
        score(1);
        select4(1, 8, 4, 5, 6);
        fillOcclusionsRows(p(c, 2), p(c, 3), p(c, 2), w, h, F, F, F);
        tail(1, 8, 4, 5, 6);
        up(1, 8, 7), up(1, 4, 8), up(1, 5, 4), up(1, 6, 5);
    }
    // Level 0.
    const uint32_t w = kW, h = kH;
    const int32_t lo = c._minDisparity, hi = c._maxDisparity;
    computeFlashScore(c, c.leftImageLvlPtr[0], c.rightImageLvlPtr[0], p(c, 0), p(c, 1), dsi, w, h,
                      c.leftImageLvlPitch[0], c.rightImageLvlPitch[0], P, P, P, P * h, lo, hi);
    computeMultiHypothesisScore(dsi, p(c, 7), p(c, 8), p(c, 4), p(c, 5), w, h, F, F * h, F, hi, lo,
                                theta, lambda, uint32_t(offset));
    if (volume0) {
        DevicePlane<float> copy(w, h * uint32_t(hi - lo + 1));
        cudaMemcpy2D(copy.get(), copy.pitchBytes(), dsi, P, w * 4, h * uint32_t(hi - lo + 1),
                     cudaMemcpyDeviceToDevice);
        volume0->planes = copy.download();
    }
    const float sigma = float(sigmaOf(q, fault != Fault::kSigmaWithoutOffset));
    selectDisparityWtaSigma(dsi, p(c, 2), p(c, 6), p(c, 9), w, h, F, F, F, F, hi, lo, sigma,
                            q._ecartTypeFindMin);
    medianFilter(p(c, 2), p(c, 8), w, h, F);
    medianFilter(p(c, 8), p(c, 2), w, h, F);
    medianFilter(p(c, 6), p(c, 8), w, h, F);
    medianFilter(p(c, 8), p(c, 6), w, h, F);
    crossCheckDisparity(p(c, 2), p(c, 6), p(c, 3), p(c, 5), w, h, F, F, F, F,
                        fault == Fault::kCrossCheckLevel0 ? 1.0f : 2.0f);
    filterSpeckles(c, p(c, 2), p(c, 3), w, h, F, F, fault == Fault::kSpeckleDistance ? 3.0f : 5.0f);
    const auto* left = reinterpret_cast<const uchar4*>(c.d_pImageLeftRgba);
    const auto* right = reinterpret_cast<const uchar4*>(c.d_pImageRightRgba);
    buildDtArmsRgba(c, left, right, w, h, c._widthRgbaPitchBytes, c._widthRgbaPitchBytes,
                    fault == Fault::kRgbaArmScale ? 30.0f : 60.0f, 5.0f);
    fillOcclusions(c, p(c, 2), p(c, 3), w, h, F, F);
    computeSmoothnessWeight(p(c, 2), p(c, 5), w, h, F, F, 1.0f);
    mFilterDisparity(c, p(c, 2), p(c, 3), p(c, fault == Fault::kBinWeightPlane ? 9 : 5), p(c, 2), w,
                     h, F, F, F, F, lo, hi, fault == Fault::kBinRate ? 0.5f : 0.25f);
    applyWarpingConstraint(c, p(c, 2), p(c, 3), w, h, F, F, 1.9f, true);
    medianFilter(p(c, 3), p(c, 6), w, h, F);
    medianFilter(p(c, 6), p(c, 3), w, h, F);
    computeNdMap(p(c, 2), p(c, 6), w, h, F, F);
    filterSpeckles(c, p(c, 6), p(c, 3), w, h, F, F,
                   fault == Fault::kInverseSpeckle ? 0.03f : 0.015f);

    Outputs out{::download<float>(p(c, 2), P, w, h), ::download<float>(p(c, 3), P, w, h)};
    for (size_t i = 0; i < out.disparity.data.size(); ++i)
        out.disparity.data[i] += out.score.data[i];
    out.score = ::download<float>(p(c, fault == Fault::kScorePlane ? 5 : 9), P, w, h);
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
        {Fault::kCrossCheckLevel0, "level-0 cross-check threshold 1.0", false},
        {Fault::kCrossCheckLevel3, "level-3 cross-check threshold 3.0", false},
        {Fault::kSpeckleDistance, "speckle distance 3", false},
        {Fault::kInverseSpeckle, "inverse-disparity speckle distance 0.03", false},
        {Fault::kBinRate, "bin sampling rate 0.5", false},
        {Fault::kRgbaArmScale, "colour arm range scale 30", false},
        {Fault::kBinWeightPlane, "bin weight from p9", false},
        {Fault::kNoLevel2RowFill, "no level-2 row fill", true},
        {Fault::kSigmaWithoutOffset, "level-0 sigma without the offset term", false},
        {Fault::kScorePlane, "score from p5", false},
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
