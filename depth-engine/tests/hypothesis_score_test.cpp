// Multi-hypothesis score stages and the temporal hypothesis blend against naive oracles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Modules/Correlation/correlation.h"
#include "depth_test_support.h"
#include "stage_test_support.h"

namespace {

// Squared distance from hypothesis h to candidate d, truncated at offset: h = 7, d = 2, offset 3
// gives min(5, 3)² = 9.
float penalty(float h, float d, float offset)
{
    const float t = std::min(std::fabs(h - d), offset);
    return t * t;
}

class HypothesisScore : public ::testing::Test {
protected:
    static constexpr uint32_t kW = 37, kH = 10;
    static constexpr int kMin = -3, kMax = 6;
    // Disparities -3 to 6 inclusive give 10 planes, plane k holding disparity kMin + k.
    static constexpr uint32_t kPlanes = kMax - kMin + 1;
    CurrentContext context_;
    // The volume as planes of kH rows stacked in one plane, and the five hypothesis maps.
    DevicePlane<float> volume_{kW, kH* kPlanes};
    // The previous map has its own pitch, so the temporal stage's separate pitch argument is
    // exercised.
    DevicePlane<float> left_{kW, kH}, right_{kW, kH}, top_{kW, kH}, bottom_{kW, kH},
        previous_{kW, kH, kOtherPitch};

    uint32_t dsiPitch() const { return elementPitch(volume_); }
    // Element stride from one disparity plane to the next: kH rows of dsiPitch elements.
    uint32_t offsetDsi() const { return dsiPitch() * kH; }
    float cell(const Map& v, uint32_t k, uint32_t x, uint32_t y) const
    {
        return v.at(x, k * kH + y);
    }

    void uploadHypotheses(const Map& l, const Map& r, const Map& t, const Map& b)
    {
        left_.upload(l), right_.upload(r), top_.upload(t), bottom_.upload(b);
    }

    // The stage scores the volume in place, so the result is read back from the same plane.
    Map run(const Map& costs, float coupling, float lambda, uint32_t offset)
    {
        volume_.upload(costs);
        computeMultiHypothesisScore(volume_.get(), left_.get(), right_.get(), top_.get(),
                                    bottom_.get(), kW, kH, dsiPitch(), offsetDsi(),
                                    elementPitch(left_), kMax, kMin, coupling, lambda, offset);
        return volume_.download();
    }
};

// At a distance of 997 or more every penalty saturates at offset², and with zero costs each cell
// is the same 4·offset²/(2·coupling) for the preset's values.
TEST_F(HypothesisScore, FarHypothesesWithTheFlashPresetGiveTheBound)
{
    ComputeParam p{};
    setComputeParamDefaultsFlash(&p, false);
    const Map far(kW, kH, 1000.0f);
    uploadHypotheses(far, far, far, far);
    const Map out = run(Map(kW, kH * kPlanes, 0.0f), p._tetaCouplingAdCensus, p._lambdaDataAdCensus,
                        uint32_t(p._offsetDisparityRefinement));
    for (const float v : out.data) ASSERT_NEAR(v, 65.29323f, 1e-4f);
}

TEST_F(HypothesisScore, HypothesesOnTheDisparityLeaveTheScaledCost)
{
    // All four hypotheses sit on disparity 2, plane 2 − kMin = 5, where every penalty is zero and
    // only lambda·cost remains, exactly.
    const Map costs = randomImage<float>(kW, kH * kPlanes, 61, 0.0f, 1.0f);
    const Map at2(kW, kH, 2.0f);
    uploadHypotheses(at2, at2, at2, at2);
    const Map out = run(costs, 0.5f, 3.0f, 4);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            EXPECT_EQ(cell(out, 2 - kMin, x, y), 3.0f * cell(costs, 2 - kMin, x, y));
}

TEST_F(HypothesisScore, MatchesTheOracle)
{
    const Map costs = randomImage<float>(kW, kH * kPlanes, 62, 0.0f, 1.0f);
    const Map l = randomImage<float>(kW, kH, 63, -5.0f, 8.0f);
    const Map r = randomImage<float>(kW, kH, 64, -5.0f, 8.0f);
    const Map t = randomImage<float>(kW, kH, 65, -5.0f, 8.0f);
    const Map b = randomImage<float>(kW, kH, 66, -5.0f, 8.0f);
    const Map prev = randomImage<float>(kW, kH, 67, -5.0f, 8.0f);
    uploadHypotheses(l, r, t, b);
    previous_.upload(prev);
    const float coupling = 2.7883577f, lambda = 31.412436f;
    const uint32_t offset = 3;
    // Weight of the summed penalties in the oracle: score = lambda·cost + pre·sum.
    const float pre = float(1.0 / (2.0 * coupling));
    const Map out = run(costs, coupling, lambda, offset);

    // Restores the raw costs, which run() overwrote.
    volume_.upload(costs);
    computeMultiHypothesisScoreTemporal(volume_.get(), left_.get(), right_.get(), top_.get(),
                                        bottom_.get(), previous_.get(), kW, kH, dsiPitch(),
                                        offsetDsi(), elementPitch(left_), elementPitch(previous_),
                                        kMax, kMin, coupling, lambda, offset);
    const Map temporal = volume_.download();
    for (uint32_t k = 0; k < kPlanes; ++k)
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const float d = float(kMin + int(k)), o = float(offset);
                const float sum = penalty(l.at(x, y), d, o) + penalty(r.at(x, y), d, o) +
                                  penalty(t.at(x, y), d, o) + penalty(b.at(x, y), d, o);
                const float c = cell(costs, k, x, y);
                ASSERT_NEAR(cell(out, k, x, y), lambda * c + pre * sum, 1e-4f);
                // The temporal form adds a fifth penalty from the previous map with the same
                // weight.
                ASSERT_NEAR(cell(temporal, k, x, y),
                            lambda * c + pre * (sum + penalty(prev.at(x, y), d, o)), 1e-4f);
            }
}

// A zero coupling makes every distance prohibitive without turning exact hypotheses into NaN.
TEST_F(HypothesisScore, ZeroCouplingIsDefined)
{
    const Map at2(kW, kH, 2.0f);
    uploadHypotheses(at2, at2, at2, at2);
    // With coupling 0 the weight 1/(2·coupling) is infinite; at disparity 2 all penalties are
    // zero, and infinity times zero would be NaN, so that plane must keep just lambda·0.5.
    const Map out = run(Map(kW, kH * kPlanes, 0.5f), 0.0f, 1.0f, 5);
    for (uint32_t k = 0; k < kPlanes; ++k) {
        const float v = cell(out, k, 3, 3);
        EXPECT_FALSE(std::isnan(v));
        if (kMin + int(k) == 2)
            EXPECT_EQ(v, 0.5f);
        else
            EXPECT_GE(v, 1e30f);
    }
}

TEST(HypothesisBlend, BlendsKeepsOrFallsBackToThePrevious)
{
    CurrentContext context;
    const uint32_t w = 5, h = 1;
    Map current(w, h), previous(w, h);
    // Each column is one case: a difference of 1.5 blends as (5·previous + current)/6, a
    // difference of 2 keeps current, and a current of 25000 or more falls back to previous while
    // 24999 is kept.
    const float cases[][3] = {
        // current, previous, result
        {3.0f, 4.5f, (5.0f * 4.5f + 3.0f) / 6.0f},
        {3.0f, 5.0f, 3.0f},
        {50003.0f, 5.0f, 5.0f},
        {25000.0f, 7.0f, 7.0f},
        {24999.0f, 7.0f, 24999.0f},
    };
    for (uint32_t i = 0; i < w; ++i)
        current.at(i, 0) = cases[i][0], previous.at(i, 0) = cases[i][1];
    DevicePlane<float> c(w, h), p(w, h);
    c.upload(current);
    p.upload(previous);
    // The result overwrites the current plane.
    copyPreviousHypothesis(c.get(), p.get(), w, h, elementPitch(c), elementPitch(p));
    const Map out = c.download();
    for (uint32_t i = 0; i < w; ++i) EXPECT_FLOAT_EQ(out.at(i, 0), cases[i][2]) << i;
}

}  // namespace
