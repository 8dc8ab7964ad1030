// The fused passes of the Flash pipeline against the stages they stand for, run in turn: the
// level-0 pass against the census score, the multi-hypothesis rescoring and the selection (the
// same volume and maps), the coarse-level pass against the census score and the 4-hypothesis
// selection (the same maps), bit for bit, on rows wider than a block, at the clamped ends of the
// range, with the ambiguity wanted or not, with a zero coupling and with missing hypotheses. Each
// pass in both of its forms: the lanes of the CPU device and one pixel a thread (the CUDA
// build's).
#include <gtest/gtest.h>

#include <cstring>

#include "Modules/Correlation/correlation.h"
#include "Modules/Wta/wta.h"
#include "arm_test_support.h"
#include "flash_test_support.h"
#include "kq_depthcommon.h"

namespace {

bool sameBits(const HostImage<float>& a, const HostImage<float>& b)
{
    return a.data.size() == b.data.size() &&
           std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

struct Case {
    uint32_t w, h;
    int32_t min, max;
    bool zeroCoupling, ambiguity;
    float hypothesesFrom, hypothesesTo;  // the hypotheses' spread, from min, to max
};

const Case kCases[] = {
    // a row of many blocks of lanes, the last one partial; hypotheses across the range
    {301, 9, -20, 7, false, true, -5, 5},
    {301, 9, -20, 7, false, false, -5, 5},  // the ambiguity not wanted
    // more than one pass of the block's threads over a row; hypotheses near the minimum, so that
    // most chunks of disparities are far from all of them
    {1030, 8, -40, 3, false, true, 0, -41},
    {43, 8, -3, 50, false, true, -5, 5},  // most candidate columns clamped to the last one
    {43, 8, -3, 50, true, true, -5, 5},   // zero coupling: any distance prohibitive
};

// The two forms of each pass, with the same parameters.
using Level0Pass = decltype(&selectFlashLevel0);
using HypothesisLevelPass = decltype(&selectFlashHypothesisLevel);
struct Form {
    const char* name;
    Level0Pass level0;
    HypothesisLevelPass hypothesisLevel;
};
const Form kForms[] = {
    {"lanes", &selectFlashLevel0, &selectFlashHypothesisLevel},
    {"pixels", &selectFlashLevel0Pixels, &selectFlashHypothesisLevelPixels},
};

// A context of the case's size and range with a frame's grey images, the case's hypotheses in
// D(24) .. D(27) (some missing: the row fill's mark, on every 11th pixel all four) and its preset.
struct CaseSetup {
    DepthContext depth;
    ComputeParam q = flashParam();
    float* hyp[4] = {};
    explicit CaseSetup(const Case& t) : depth{t.w, t.h, t.min, t.max}
    {
        if (depth.status() != 0) return;
        const StereoDispGpu& c = depth.ctx();
        if (t.zeroCoupling) q._tetaCouplingAdCensus = 0.0f;
        const kq::fixtures::StereoPair pair = unrelatedBlocksPair(t.w, t.h);
        EXPECT_EQ(unchecked([&] {
                      return runFlashFromHost(const_cast<StereoDispGpu&>(c), q, pair.leftBgra,
                                              pair.rightBgra);
                  }).status,
                  0);
        for (uint32_t i = 0; i < 4; ++i) {
            hyp[i] = workPlane(c, 24 + i);
            HostImage<float> h = randomImage<float>(
                t.w, t.h, 3 + i, float(t.min) + t.hypothesesFrom, float(t.max) + t.hypothesesTo);
            for (size_t j = i; j < h.data.size(); j += 7) h.data[j] = 30000.0f;
            for (size_t j = 5; j < h.data.size(); j += 11) h.data[j] = 30000.0f;
            upload(h, hyp[i], c._widthPitchFloatBytes);
        }
    }
};

TEST(FlashLevel0, EqualsTheScoreTheRescoringAndTheSelectionInTurn)
{
    CurrentContext cuda;
    for (const Case& t : kCases) {
        SCOPED_TRACE(testing::Message() << t.w << "x" << t.h << " " << t.min << ".." << t.max);
        const CaseSetup setup(t);
        ASSERT_EQ(setup.depth.status(), 0u);
        const StereoDispGpu& c = setup.depth.ctx();
        const ComputeParam& q = setup.q;
        float* const* hyp = setup.hyp;
        const uint32_t P = c._widthPitchFloatBytes, F = P / 4;
        const uint32_t nb = uint32_t(t.max - t.min + 1);
        const uint8_t *left = c.leftImageLvlPtr[0], *right = c.rightImageLvlPtr[0];
        float* dsi = c.d_pTemporalDsi;
        const auto volume = [&] { return download<float>(dsi, P, t.w, t.h * nb); };
        const auto map = [&](uint32_t k) { return download<float>(workPlane(c, k), P, t.w, t.h); };
        const float sigma = 1.7f;

        computeFlashScore(c, left, right, nullptr, nullptr, dsi, t.w, t.h, c.leftImageLvlPitch[0],
                          c.rightImageLvlPitch[0], P, P, P, P * t.h, t.min, t.max);
        computeMultiHypothesisScore(dsi, hyp[0], hyp[1], hyp[2], hyp[3], t.w, t.h, F, F * t.h, F,
                                    t.max, t.min, q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                                    uint32_t(q._offsetDisparityRefinement));
        const HostImage<float> expectedVolume = volume();
        selectDisparityWtaSigma(dsi, workPlane(c, 28), workPlane(c, 29),
                                t.ambiguity ? workPlane(c, 30) : nullptr, t.w, t.h, F, F, F, F,
                                t.max, t.min, sigma, q._ecartTypeFindMin);

        for (const Form& form : kForms) {
            SCOPED_TRACE(form.name);
            cudaMemset2D(dsi, P, 0, t.w * 4, t.h * nb);
            for (uint32_t k = 31; k <= 33; ++k) cudaMemset2D(workPlane(c, k), P, 0, t.w * 4, t.h);
            form.level0(c, left, right, c.leftImageLvlPitch[0], c.rightImageLvlPitch[0], dsi,
                        hyp[0], hyp[1], hyp[2], hyp[3], workPlane(c, 31), workPlane(c, 32),
                        t.ambiguity ? workPlane(c, 33) : nullptr, t.w, t.h, F, t.max, t.min,
                        q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                        uint32_t(q._offsetDisparityRefinement), sigma, q._ecartTypeFindMin);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_TRUE(sameBits(expectedVolume, volume())) << "volume";
            EXPECT_TRUE(sameBits(map(28), map(31))) << "left-right map";
            EXPECT_TRUE(sameBits(map(29), map(32))) << "right-left map";
            if (t.ambiguity) {
                EXPECT_TRUE(sameBits(map(30), map(33))) << "ambiguity";
            }
        }
    }
}

TEST(FlashHypothesisLevel, EqualsTheScoreAndTheFourHypothesisSelectionInTurn)
{
    CurrentContext cuda;
    for (const Case& t : kCases) {
        if (!t.ambiguity) continue;  // the same case for this pass
        SCOPED_TRACE(testing::Message() << t.w << "x" << t.h << " " << t.min << ".." << t.max);
        const CaseSetup setup(t);
        ASSERT_EQ(setup.depth.status(), 0u);
        const StereoDispGpu& c = setup.depth.ctx();
        const ComputeParam& q = setup.q;
        float* const* hyp = setup.hyp;
        const uint32_t P = c._widthPitchFloatBytes, F = P / 4;
        const auto map = [&](uint32_t k) { return download<float>(workPlane(c, k), P, t.w, t.h); };
        const uint8_t *left = c.leftImageLvlPtr[0], *right = c.rightImageLvlPtr[0];
        const uint32_t leftPitch = c.leftImageLvlPitch[0], rightPitch = c.rightImageLvlPitch[0];

        computeFlashScore(c, left, right, nullptr, nullptr, c.d_pTemporalDsi, t.w, t.h, leftPitch,
                          rightPitch, P, P, P, P * t.h, t.min, t.max);
        selectDisparity4HypothesisOcclusion(c.d_pTemporalDsi, hyp[0], hyp[1], hyp[2], hyp[3],
                                            workPlane(c, 28), workPlane(c, 29), t.w, t.h, F, F, F,
                                            F, q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                                            q._offsetDisparityRefinement, t.max, t.min);
        for (const Form& form : kForms) {
            SCOPED_TRACE(form.name);
            for (uint32_t k = 31; k <= 32; ++k) cudaMemset2D(workPlane(c, k), P, 0, t.w * 4, t.h);
            form.hypothesisLevel(c, left, right, leftPitch, rightPitch, hyp[0], hyp[1], hyp[2],
                                 hyp[3], workPlane(c, 31), workPlane(c, 32), t.w, t.h, F, t.max,
                                 t.min, q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                                 q._offsetDisparityRefinement);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_TRUE(sameBits(map(28), map(31))) << "disparity";
            EXPECT_TRUE(sameBits(map(29), map(32))) << "occlusion";
        }
    }
}

// A size beyond the context's level 0 writes nothing.
TEST(FlashLevel0, RefusesASizeBeyondLevel0)
{
    CurrentContext cuda;
    DepthContext depth{32, 8, 0, 7};
    ASSERT_EQ(depth.status(), 0u);
    const StereoDispGpu& c = depth.ctx();
    const uint32_t P = c._widthPitchFloatBytes, F = P / 4;
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        upload(HostImage<float>(32, 8, -1.0f), workPlane(c, 31), P);
        form.level0(c, c.leftImageLvlPtr[0], c.rightImageLvlPtr[0], c.leftImageLvlPitch[0],
                    c.rightImageLvlPitch[0], c.d_pTemporalDsi, workPlane(c, 24), workPlane(c, 25),
                    workPlane(c, 26), workPlane(c, 27), workPlane(c, 31), workPlane(c, 32), nullptr,
                    32, 4096, F, 7, 0, 1.0f, 1.0f, 2, 1.0f, 1.0f);
        for (float v : download<float>(workPlane(c, 31), P, 32, 8).data) ASSERT_EQ(v, -1.0f);
    }
}

}  // namespace
