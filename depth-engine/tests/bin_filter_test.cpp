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

// The scan, sub-pixel step and occlusion rule of the selection over per-bin cost maps.
BinResult selectOracle(const std::vector<Map>& costs, const BinLayout& bins)
{
    const int w = costs[0].width, h = costs[0].height;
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
    return selectOracle(costs, bins);
}

void expectResult(const BinResult& actual, const BinResult& expected)
{
    for (uint32_t y = 0; y < expected.disparity.height; ++y)
        for (uint32_t x = 0; x < expected.disparity.width; ++x) {
            ASSERT_NEAR(actual.disparity.at(x, y), expected.disparity.at(x, y), 1e-3f)
                << x << "," << y;
            ASSERT_EQ(actual.occlusion.at(x, y), expected.occlusion.at(x, y)) << x << "," << y;
        }
}

class BinFilter : public ::testing::Test {
protected:
    explicit BinFilter(uint32_t width = kWidth, uint32_t height = kHeight)
        : width_(width), height_(height), depth_{width, height, 0, kContextMax}
    {
    }

    const uint32_t width_, height_;
    CurrentContext context_;
    DepthContext depth_;
    const StereoDispGpu& c() const { return depth_.ctx(); }
    uint32_t P() const { return c()._widthPitchFloatBytes; }
    float* disparity() const { return workPlane(c(), 25); }
    float* occlusion() const { return workPlane(c(), 24); }
    float* weight() const { return workPlane(c(), 29); }

    // The filter in place on the disparity plane, as the pipelines run it.
    BinResult run(const BinInputs& in, int32_t minimum, int32_t maximum, float rate,
                  bool rewriteOcclusion = true, bool fillOutsideRange = false) const
    {
        upload(in.rowArms, c().d_pImageCbaArmRow16, c()._widthCbaArmRow16PitchBytes);
        upload(in.columnArms, c().d_pImageCbaArmCol16, c()._widthCbaArmCol16PitchBytes);
        upload(in.disparity, disparity(), P());
        upload(in.occlusion, occlusion(), P());
        upload(in.weight, weight(), P());
        mFilterDisparity(c(), disparity(), occlusion(), weight(), disparity(), width_, height_,
                         P() / 4, P() / 4, P() / 4, P() / 4, minimum, maximum, rate,
                         rewriteOcclusion, fillOutsideRange);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        return {download<float>(disparity(), P(), width_, height_),
                download<float>(occlusion(), P(), width_, height_)};
    }

    // Random disparities, weights, marks and arms (some reaching past the lines) against the
    // naive filter, and, when `withoutOcclusion`, the same without the occlusion output.
    void expectNaiveSelection(uint32_t seed, bool withoutOcclusion = true) const
    {
        const uint32_t w = width_, h = height_;
        BinInputs in{randomImage<float>(w, h, seed, 0.0f, 45.0f), Map(w, h, 0.0f),
                     randomImage<float>(w, h, seed + 1, 0.0f, 1.0f),
                     randomPackedArms(w, h, seed + 2, 30), randomPackedArms(h, w, seed + 5, 9)};
        const HostImage<int> marks = randomImage<int>(w, h, seed + 8, 0, 4);
        for (size_t i = 0; i < in.disparity.data.size(); ++i) {
            // Whole disparities and quarter weights keep the sums exact in any order.
            in.disparity.data[i] = std::round(in.disparity.data[i]);
            in.weight.data[i] = std::round(in.weight.data[i] * 4) / 4;
            if (marks.data[i] == 0) in.occlusion.data[i] = kOccludedValue;
        }
        const BinLayout bins = mFilterBinLayout(c(), 0, 45, 0.1f);
        const BinResult expected = binFilterOracle(in, bins);
        expectResult(run(in, 0, 45, 0.1f), expected);
        if (!withoutOcclusion) return;
        // Without the occlusion output the disparity is the same and the map is only read.
        const BinResult alone = run(in, 0, 45, 0.1f, false);
        EXPECT_EQ(alone.disparity.data, run(in, 0, 45, 0.1f).disparity.data);
        EXPECT_EQ(alone.occlusion.data, in.occlusion.data);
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
                      LayoutCase{0, 64, -1.0f, 4, 64.0f},
                      LayoutCase{0, 64, std::numeric_limits<float>::quiet_NaN(), 4, 64.0f},
                      // Never more than the 65 planes of the context's volume.
                      LayoutCase{0, 64, 10.0f, 65, 64.0f / 62.0f},
                      // One bin on a range of one disparity, the outer ones beyond the truncation.
                      LayoutCase{5, 5, 0.25f, 3, 40.0f}, LayoutCase{-3, -3, 10.0f, 3, 40.0f}));

// Three bands of rows on an inner bin, the highest bin and the lowest one (which keeps its
// centre, or becomes the fill value when asked, as the highest bin does). No column arm leaves its
// band, so each band is a map on one bin centre of its own.
TEST_F(BinFilter, MapOnABinCentreComesBackValid)
{
    ASSERT_EQ(depth_.status(), 0u);
    const BinLayout bins = mFilterBinLayout(c(), 0, 45, 0.1f);
    ASSERT_EQ(bins.count, 7);
    const int bandBin[3] = {3, 6, 0};
    const int bandStart[4] = {0, 4, 9, int(kHeight)};
    auto bandOf = [&](int y) { return y < bandStart[1] ? 0 : (y < bandStart[2] ? 1 : 2); };
    auto centreOf = [&](int y) { return bins.start + float(bandBin[bandOf(y)]) * bins.step; };
    BinInputs in = constantInputs(0.0f, 3);
    for (int y = 0; y < int(kHeight); ++y)
        for (int x = 0; x < int(kWidth); ++x) {
            in.disparity.at(x, y) = centreOf(y);
            uint64_t& arms = in.columnArms.at(y, x);
            const uint32_t word = uint32_t(arms >> 32);
            const int band = bandOf(y);
            const int up = std::min<int>(int16_t(word >> 16), y - bandStart[band]);
            const int down = std::min<int>(int16_t(word & 0xffff), bandStart[band + 1] - 1 - y);
            arms = (uint64_t((uint32_t(up) << 16) | uint32_t(down)) << 32) | uint32_t(arms);
        }
    for (const bool fill : {false, true}) {
        const BinResult r = run(in, 0, 45, 0.1f, true, fill);
        for (int y = 0; y < int(kHeight); ++y)
            for (int x = 0; x < int(kWidth); ++x) {
                const bool outside = bandBin[bandOf(y)] != 3;
                if (fill && outside)
                    ASSERT_EQ(r.disparity.at(x, y), -9999.0f) << x << "," << y;
                else
                    ASSERT_NEAR(r.disparity.at(x, y), centreOf(y), 1e-4f) << x << "," << y;
                ASSERT_EQ(r.occlusion.at(x, y), 0.0f) << x << "," << y;
            }
    }
}

TEST_F(BinFilter, UniformCostsGiveTheLowestBinOccluded)
{
    ASSERT_EQ(depth_.status(), 0u);
    // Every disparity farther than the truncation from every bin: all bins cost the same.
    const BinResult r = run(constantInputs(1000.0f, 9), 0, 45, 0.1f);
    const BinLayout bins = mFilterBinLayout(c(), 0, 45, 0.1f);
    for (size_t i = 0; i < r.disparity.data.size(); ++i) {
        ASSERT_EQ(r.disparity.data[i], bins.start);
        ASSERT_EQ(r.occlusion.data[i], kOccludedValue);
    }
}

// A map of fill values only (the occlusion fill found nothing): the lowest bin wins, occluded,
// and with fillOutsideRange the pixel keeps the fill value.
// The same over a range of one disparity.
TEST_F(BinFilter, FillValuesAloneStayFillValuesWhenAsked)
{
    ASSERT_EQ(depth_.status(), 0u);
    for (const int32_t minimum : {200, 5}) {
        const int32_t maximum = minimum == 5 ? 5 : 216;
        const BinResult r = run(constantInputs(-9999.0f, 9), minimum, maximum, 0.25f, true, true);
        for (size_t i = 0; i < r.disparity.data.size(); ++i) {
            ASSERT_EQ(r.disparity.data[i], -9999.0f) << minimum << " .. " << maximum;
            ASSERT_EQ(r.occlusion.data[i], kOccludedValue) << minimum << " .. " << maximum;
        }
    }
}

// A range of one disparity: every pixel whose arms hold disparities near it gets it exactly,
// unoccluded, with or without the fill of the outer bins (here disparities around 5, some of them
// occluded).
TEST_F(BinFilter, ARangeOfOneDisparityGivesItToEveryPixel)
{
    ASSERT_EQ(depth_.status(), 0u);
    BinInputs in = constantInputs(5.0f, 13);
    const Map offsets = randomImage<float>(kWidth, kHeight, 17, -1.5f, 1.5f);
    for (size_t i = 0; i < in.disparity.data.size(); ++i) {
        if (i % 3 == 0) in.disparity.data[i] += offsets.data[i];
        if (i % 7 == 0) in.occlusion.data[i] = kOccludedValue;
    }
    for (const bool fill : {false, true}) {
        const BinResult r = run(in, 5, 5, 0.25f, true, fill);
        for (size_t i = 0; i < r.disparity.data.size(); ++i) {
            ASSERT_EQ(r.disparity.data[i], 5.0f) << i << (fill ? ", fill" : "");
            ASSERT_EQ(r.occlusion.data[i], 0.0f) << i << (fill ? ", fill" : "");
        }
    }
}

TEST_F(BinFilter, MatchesANaiveSelection)
{
    ASSERT_EQ(depth_.status(), 0u);
    expectNaiveSelection(11);
}

// Rows longer than the 128 threads of a row block and columns longer than the 64 of a column
// block, so that the line scans read values other threads staged; and 70 rows, so that the
// selection over the transposed volume also runs blocks whose 32 rows are all inside the image,
// next to a partial one. (The output without the occlusion map is the small image's case.)
class BinFilterLargeImage : public BinFilter {
protected:
    BinFilterLargeImage() : BinFilter(140, 70) {}
};

TEST_F(BinFilterLargeImage, MatchesANaiveSelection)
{
    ASSERT_EQ(depth_.status(), 0u);
    expectNaiveSelection(31, false);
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

HostImage<uchar4> dimImage(uint32_t seed)
{
    const HostImage<int> v = randomImage<int>(kWidth, kHeight * 3, seed, 0, 40);
    HostImage<uchar4> img(kWidth, kHeight);
    for (size_t i = 0; i < img.data.size(); ++i)
        img.data[i] = uchar4{uint8_t(v.data[3 * i]), uint8_t(v.data[3 * i + 1]),
                             uint8_t(v.data[3 * i + 2]), 0};
    return img;
}

class BinFilterColor : public BinFilter {
protected:
    BinResult runColor(const BinInputs& in, const HostImage<uchar4>& left,
                       const HostImage<uchar4>& right, int32_t minimum, int32_t maximum) const
    {
        const uint32_t rgba = c()._widthRgbaPitchBytes;
        upload(left, c().d_pImageLeftRgba, rgba);
        upload(right, c().d_pImageRightRgba, rgba);
        upload(in.rowArms, c().d_pImageCbaArmRow16, c()._widthCbaArmRow16PitchBytes);
        upload(in.columnArms, c().d_pImageCbaArmCol16, c()._widthCbaArmCol16PitchBytes);
        upload(in.disparity, disparity(), P());
        upload(in.occlusion, occlusion(), P());
        upload(in.weight, weight(), P());
        mFilterDisparityColor(c(), disparity(), occlusion(), weight(), disparity(),
                              c().d_pImageLeftRgba, c().d_pImageRightRgba, kWidth, kHeight, P() / 4,
                              P() / 4, P() / 4, P() / 4, rgba / 4, rgba / 4, minimum, maximum);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        return {download<float>(disparity(), P(), kWidth, kHeight),
                download<float>(occlusion(), P(), kWidth, kHeight)};
    }
};

// Without arms the aggregation doubles each cost (a one-pixel row mean plus a one-pixel column
// mean), so the selection runs on the raw costs.
TEST_F(BinFilterColor, WithoutArmsSelectsOnTheRawCosts)
{
    ASSERT_EQ(depth_.status(), 0u);
    const int32_t minimum = -3, maximum = 8;
    BinInputs in{randomImage<float>(kWidth, kHeight, 31, -3.0f, 8.0f), Map(kWidth, kHeight, 0.0f),
                 randomImage<float>(kWidth, kHeight, 32, 0.0f, 1.0f),
                 HostImage<uint64_t>(kWidth, kHeight, 0), HostImage<uint64_t>(kHeight, kWidth, 0)};
    const HostImage<int> marks = randomImage<int>(kWidth, kHeight, 33, 0, 4);
    for (size_t i = 0; i < marks.data.size(); ++i)
        if (marks.data[i] == 0) in.occlusion.data[i] = kOccludedValue;
    const HostImage<uchar4> left = dimImage(34), right = dimImage(35);

    const BinLayout bins{maximum - minimum + 1, float(minimum), 1.0f};
    std::vector<Map> costs(bins.count, Map(kWidth, kHeight));
    for (int b = 0; b < bins.count; ++b)
        for (int y = 0; y < int(kHeight); ++y)
            for (int x = 0; x < int(kWidth); ++x) {
                const int d = minimum + b, xr = x + d;
                const float q = std::max(
                    in.occlusion.at(x, y) < kOccludedValue ? in.weight.at(x, y) : 0.0f, 0.01f);
                float colour = 10.0f;
                if (xr >= 0 && xr < int(kWidth)) {
                    const uchar4 l = left.at(x, y), r = right.at(xr, y);
                    colour = std::min(
                        float(std::abs(l.x - r.x) + std::abs(l.y - r.y) + std::abs(l.z - r.z)) /
                            3.0f,
                        10.0f);
                }
                costs[b].at(x, y) =
                    2.0f *
                    (q * std::min(std::fabs(float(d) - in.disparity.at(x, y)), 20.0f) + colour);
            }
    const BinResult expected = selectOracle(costs, bins);
    expectResult(runColor(in, left, right, minimum, maximum), expected);
}

TEST_F(BinFilterColor, ConstantMapOnUniformImagesComesBack)
{
    ASSERT_EQ(depth_.status(), 0u);
    const HostImage<uchar4> flat(kWidth, kHeight, uchar4{30, 60, 90, 0});
    // One weight everywhere: every segment mean of the distance term is the term itself.
    BinInputs in = constantInputs(5.0f, 41);
    std::fill(in.weight.data.begin(), in.weight.data.end(), 0.5f);
    const BinResult r = runColor(in, flat, flat, 0, 8);
    // Pixels whose segments reach no match past the right edge (where the colour term differs
    // between disparities).
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x + 8 + 5 < kWidth; ++x) {
            ASSERT_NEAR(r.disparity.at(x, y), 5.0f, 1e-4f) << x << "," << y;
            ASSERT_EQ(r.occlusion.at(x, y), 0.0f);
        }
}

TEST_F(BinFilterColor, RangeBeyondTheVolumeChangesNothing)
{
    ASSERT_EQ(depth_.status(), 0u);
    const BinInputs in = constantInputs(5.0f, 43);
    const HostImage<uchar4> flat(kWidth, kHeight, uchar4{30, 60, 90, 0});
    // 66 disparities against the 65 planes of the context.
    const BinResult r = runColor(in, flat, flat, 0, 65);
    EXPECT_EQ(r.disparity.data, in.disparity.data);
    EXPECT_EQ(r.occlusion.data, in.occlusion.data);
}

}  // namespace
