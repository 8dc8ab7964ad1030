// Bin filter: its bins, its fixed points and a naive re-selection over the arms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/kq_binFilter.h"
#include "depth_test_support.h"
#include "kq_depthcommon.h"

namespace {

constexpr uint32_t kWidth = 26, kHeight = 13;
constexpr int32_t kContextMax = 64;
constexpr float kOccludedValue = 50000.0f;

using Map = HostImage<float>;

// Packed arm words: the first image's (left << 16 | right) in the high word with arms of
// 0 .. maxArm (some reaching past the line), noise in the low word.
HostImage<uint64_t> randomPackedArms(uint32_t w, uint32_t h, uint32_t seed, int maxArm)
{
    const HostImage<int> l = randomImage<int>(w, h, seed, 0, maxArm);
    const HostImage<int> r = randomImage<int>(w, h, seed + 1, 0, maxArm);
    const HostImage<int> noise = randomImage<int>(w, h, seed + 2, 0, 1 << 30);
    HostImage<uint64_t> arms(w, h);
    for (size_t i = 0; i < arms.data.size(); ++i)
        arms.data[i] = (uint64_t((uint32_t(l.data[i]) << 16) | uint32_t(r.data[i])) << 32) |
                       uint32_t(noise.data[i]);
    return arms;
}

struct Span {
    int low, high;
};

Span spanOf(uint64_t packed, int i, int length)
{
    const uint32_t word = uint32_t(packed >> 32);
    const int left = int16_t(word >> 16), right = int16_t(word & 0xffff);
    return {std::max(0, i - left), std::min(length - 1, i + right)};
}

struct BinInputs {
    Map disparity, occlusion, weight;
    HostImage<uint64_t> rowArms, columnArms;  // [y][x], [x][y]
};

struct BinResult {
    Map disparity, occlusion;
};

// The filter as its description reads, with the lowest bin keeping its centre.
BinResult binFilterOracle(const BinInputs& in, const BinLayout& bins)
{
    const int w = in.disparity.width, h = in.disparity.height;
    Map q(w, h);
    for (size_t i = 0; i < q.data.size(); ++i)
        q.data[i] =
            std::max(in.occlusion.data[i] < kOccludedValue ? in.weight.data[i] : 0.0f, 0.01f);
    std::vector<Map> costs(bins.count, Map(w, h));
    for (int b = 0; b < bins.count; ++b) {
        const float centre = bins.start + float(b) * bins.step;
        Map rows(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Span s = spanOf(in.rowArms.at(x, y), x, w);
                double sum = 0.0;
                for (int i = s.low; i <= s.high; ++i)
                    sum += q.at(i, y) * std::min(std::fabs(centre - in.disparity.at(i, y)), 20.0f);
                rows.at(x, y) = float(sum);
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Span s = spanOf(in.columnArms.at(y, x), y, h);
                double sum = 0.0;
                for (int j = s.low; j <= s.high; ++j) sum += rows.at(x, j);
                costs[b].at(x, y) = float(sum);
            }
    }
    BinResult r{Map(w, h), Map(w, h)};
    const float k = 141.42271f, margin = 1.64f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto c = [&](int b) { return costs[b].at(x, y); };
            int best = 0;
            for (int b = 1; b < bins.count; ++b)
                if (c(b) <= c(best) && (c(best) - c(b)) * k >= margin) best = b;
            const float centre = bins.start + float(best) * bins.step;
            if (best == 0) {
                r.disparity.at(x, y) = centre;
                r.occlusion.at(x, y) = std::fabs(c(1) - c(0)) * k < margin ? kOccludedValue : 0.0f;
                continue;
            }
            const float a = c(best - 1) - c(best);
            const float bb = best + 1 < bins.count ? c(best + 1) - c(best) : a;
            const float m = std::max(a, bb);
            r.disparity.at(x, y) = m > 0 ? centre + bins.step * (a - bb) / (2 * m) : centre;
            r.occlusion.at(x, y) = 0.0f;
        }
    return r;
}

class BinFilter : public ::testing::Test {
protected:
    CurrentContext context_;
    DepthContext depth_{kWidth, kHeight, 0, kContextMax};
    const StereoDispGpu& c() const { return depth_.ctx(); }
    uint32_t P() const { return c()._widthPitchFloatBytes; }
    float* disparity() const { return workPlane(c(), 25); }
    float* occlusion() const { return workPlane(c(), 24); }
    float* weight() const { return workPlane(c(), 29); }

    // The filter in place on the disparity plane, as the pipelines run it.
    BinResult run(const BinInputs& in, int32_t minimum, int32_t maximum, float rate) const
    {
        upload(in.rowArms, c().d_pImageCbaArmRow16, c()._widthCbaArmRow16PitchBytes);
        upload(in.columnArms, c().d_pImageCbaArmCol16, c()._widthCbaArmCol16PitchBytes);
        upload(in.disparity, disparity(), P());
        upload(in.occlusion, occlusion(), P());
        upload(in.weight, weight(), P());
        mFilterDisparity(c(), disparity(), occlusion(), weight(), disparity(), kWidth, kHeight,
                         P() / 4, P() / 4, P() / 4, P() / 4, minimum, maximum, rate);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        return {download<float>(disparity(), P(), kWidth, kHeight),
                download<float>(occlusion(), P(), kWidth, kHeight)};
    }

    BinInputs constantInputs(float value, uint32_t seed) const
    {
        return {Map(kWidth, kHeight, value), Map(kWidth, kHeight, 0.0f),
                randomImage<float>(kWidth, kHeight, seed, 0.2f, 1.0f),
                randomPackedArms(kWidth, kHeight, seed + 1, 5),
                randomPackedArms(kHeight, kWidth, seed + 4, 5)};
    }
};

struct LayoutCase {
    int32_t minimum, maximum;
    float rate;
    int count;
    float step;
};

class BinLayouts : public BinFilter, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(BinLayouts, SpreadTheBinsOverTheRangeWithOneMoreOnEachSide)
{
    ASSERT_EQ(depth_.status(), 0u);
    const LayoutCase k = GetParam();
    const BinLayout bins = mFilterBinLayout(c(), k.minimum, k.maximum, k.rate);
    EXPECT_EQ(bins.count, k.count);
    EXPECT_FLOAT_EQ(bins.step, k.step);
    EXPECT_FLOAT_EQ(bins.start, float(k.minimum) - k.step);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BinLayouts,
    ::testing::Values(LayoutCase{0, 64, 0.25f, 18, 4.2666669f}, LayoutCase{0, 45, 0.1f, 7, 11.25f},
                      LayoutCase{-8, 8, 0.25f, 6, 16.0f / 3.0f},
                      // At least two bins over the range, however few the rate gives.
                      LayoutCase{5, 5, 0.25f, 4, 0.0f}, LayoutCase{0, 64, -1.0f, 4, 64.0f},
                      LayoutCase{0, 64, std::numeric_limits<float>::quiet_NaN(), 4, 64.0f},
                      // Never more than the 65 planes of the context's volume.
                      LayoutCase{0, 64, 10.0f, 65, 64.0f / 62.0f}));

TEST_F(BinFilter, MapOnABinCentreComesBackValid)
{
    ASSERT_EQ(depth_.status(), 0u);
    const BinLayout bins = mFilterBinLayout(c(), 0, 64, 0.25f);
    ASSERT_EQ(bins.count, 18);
    // An inner bin, the highest bin and the lowest one (which keeps its centre).
    for (int b : {6, 17, 0}) {
        const float centre = bins.start + float(b) * bins.step;
        const BinResult r = run(constantInputs(centre, 3 + b), 0, 64, 0.25f);
        for (size_t i = 0; i < r.disparity.data.size(); ++i) {
            ASSERT_NEAR(r.disparity.data[i], centre, 1e-4f) << b;
            ASSERT_EQ(r.occlusion.data[i], 0.0f) << b;
        }
    }
}

TEST_F(BinFilter, UniformCostsGiveTheLowestBinOccluded)
{
    ASSERT_EQ(depth_.status(), 0u);
    // Every disparity farther than the truncation from every bin: all bins cost the same.
    const BinResult r = run(constantInputs(1000.0f, 9), 0, 64, 0.25f);
    const BinLayout bins = mFilterBinLayout(c(), 0, 64, 0.25f);
    for (size_t i = 0; i < r.disparity.data.size(); ++i) {
        ASSERT_EQ(r.disparity.data[i], bins.start);
        ASSERT_EQ(r.occlusion.data[i], kOccludedValue);
    }
}

TEST_F(BinFilter, MatchesANaiveSelection)
{
    ASSERT_EQ(depth_.status(), 0u);
    BinInputs in{randomImage<float>(kWidth, kHeight, 11, 0.0f, 45.0f), Map(kWidth, kHeight, 0.0f),
                 randomImage<float>(kWidth, kHeight, 12, 0.0f, 1.0f),
                 randomPackedArms(kWidth, kHeight, 13, 30),
                 randomPackedArms(kHeight, kWidth, 16, 9)};
    const HostImage<int> marks = randomImage<int>(kWidth, kHeight, 19, 0, 4);
    for (size_t i = 0; i < in.disparity.data.size(); ++i) {
        // Whole disparities and quarter weights keep the sums exact in any order.
        in.disparity.data[i] = std::round(in.disparity.data[i]);
        in.weight.data[i] = std::round(in.weight.data[i] * 4) / 4;
        if (marks.data[i] == 0) in.occlusion.data[i] = kOccludedValue;
    }
    const BinLayout bins = mFilterBinLayout(c(), 0, 45, 0.1f);
    const BinResult expected = binFilterOracle(in, bins);
    const BinResult actual = run(in, 0, 45, 0.1f);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            ASSERT_NEAR(actual.disparity.at(x, y), expected.disparity.at(x, y), 1e-3f)
                << x << "," << y;
            ASSERT_EQ(actual.occlusion.at(x, y), expected.occlusion.at(x, y)) << x << "," << y;
        }
}

TEST_F(BinFilter, RangesTheContextCannotServeChangeNothing)
{
    ASSERT_EQ(depth_.status(), 0u);
    const BinInputs in = constantInputs(3.0f, 21);
    for (auto [minimum, maximum] : {std::pair{10, 2}, std::pair{0, 64}}) {
        const uint32_t width = minimum > maximum ? kWidth : kWidth + 1;
        upload(in.disparity, disparity(), P());
        upload(in.occlusion, occlusion(), P());
        mFilterDisparity(c(), disparity(), occlusion(), weight(), disparity(), width, kHeight,
                         P() / 4, P() / 4, P() / 4, P() / 4, minimum, maximum, 0.25f);
        EXPECT_EQ(download<float>(disparity(), P(), kWidth, kHeight).data, in.disparity.data);
        EXPECT_EQ(download<float>(occlusion(), P(), kWidth, kHeight).data, in.occlusion.data);
    }
}

}  // namespace
