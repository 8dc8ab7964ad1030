// Speckle filter, smoothness weight, median and ND map against naive oracles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "Modules/Filter/smallFilters.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "depth_test_support.h"
#include "kq_depthcommon.h"
#include "stage_test_support.h"

namespace {

// Index i reflected about the edge pixels 0 and n - 1 until it lies inside 0 .. n - 1.
int mirror(int i, int n)
{
    if (n == 1) return 0;
    while (i < 0 || i >= n) {
        if (i < 0) i = -i;
        if (i >= n) i = 2 * (n - 1) - i;
    }
    return i;
}

float mirroredAt(const Map& m, int x, int y)
{
    return m.at(mirror(x, m.width), mirror(y, m.height));
}

template <class Counts>
int windowCount(const Map& m, int x, int y, Counts counts)
{
    int n = 0;
    for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx) n += counts(mirroredAt(m, x + dx, y + dy)) ? 1 : 0;
    return n;
}

Map speckleOracle(const Map& d, const Map& occ, float threshold)
{
    Map sum(d.width, d.height), out = occ;
    for (size_t i = 0; i < sum.data.size(); ++i) sum.data[i] = d.data[i] + occ.data[i];
    for (uint32_t y = 0; y < d.height; ++y)
        for (uint32_t x = 0; x < d.width; ++x) {
            const float c = sum.at(x, y);
            if (c >= 25000.0f) continue;
            const int n =
                windowCount(sum, x, y, [&](float v) { return std::fabs(v - c) < threshold; });
            out.at(x, y) = n < 48 ? kOccluded : kOcclusionValid;
        }
    return out;
}

Map smoothnessOracle(const Map& d, float threshold)
{
    Map out(d.width, d.height);
    for (uint32_t y = 0; y < d.height; ++y)
        for (uint32_t x = 0; x < d.width; ++x) {
            const float c = d.at(x, y);
            if (c >= 25000.0f) continue;  // 0, already in out
            const int n =
                windowCount(d, x, y, [&](float v) { return std::fabs(v - c) > threshold; });
            const float q = float(n) / 120.0f;
            out.at(x, y) = std::exp(-(q * q) / 0.08f);
        }
    return out;
}

Map medianOracle(const Map& in)
{
    Map out(in.width, in.height);
    const int w = in.width, h = in.height;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::vector<float> v;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i)
                    v.push_back(in.at(std::clamp(x + i, 0, w - 1), std::clamp(y + j, 0, h - 1)));
            std::nth_element(v.begin(), v.begin() + 4, v.end());
            out.at(x, y) = v[4];
        }
    return out;
}

class SmallFilters : public ::testing::Test {
protected:
    CurrentContext context_;

    Map speckles(const Map& d, const Map& occ, float threshold)
    {
        DepthContext depth(d.width, d.height);
        EXPECT_EQ(depth.status(), 0u);
        DevicePlane<float> disparity(d.width, d.height), occlusion(d.width, d.height, kOtherPitch);
        disparity.upload(d);
        occlusion.upload(occ);
        filterSpeckles(depth.ctx(), disparity.get(), occlusion.get(), d.width, d.height,
                       elementPitch(disparity), elementPitch(occlusion), threshold);
        return occlusion.download();
    }

    Map smoothness(const Map& d, float threshold, float stale = 7.0f)
    {
        DevicePlane<float> disparity(d.width, d.height), weight(d.width, d.height, kOtherPitch);
        disparity.upload(d);
        weight.upload(Map(d.width, d.height, stale));
        computeSmoothnessWeight(disparity.get(), weight.get(), d.width, d.height,
                                elementPitch(disparity), elementPitch(weight), threshold);
        return weight.download();
    }
};

// Sizes include levels narrower than the tile's halo and shorter than the window, where the
// mirrored offsets reflect more than once.
const uint32_t kSizes[][2] = {{45, 13}, {70, 17}, {20, 5}, {3, 2}, {1, 1}, {1, 9}};

TEST_F(SmallFilters, SpeckleFilterMatchesTheOracle)
{
    for (const auto& size : kSizes) {
        SCOPED_TRACE(::testing::Message() << size[0] << "x" << size[1]);
        const Map d = randomImage<float>(size[0], size[1], 21, 0.0f, 12.0f);
        const Map occ = randomOcclusion(size[0], size[1], 22, 0.3);
        EXPECT_EQ(speckles(d, occ, 5.0f).data, speckleOracle(d, occ, 5.0f).data);
    }
}

// A region of 48 similar pixels (6 x 8, all inside its centre's window) keeps its centre valid;
// with one pixel less every pixel of the region is marked.
TEST_F(SmallFilters, SpeckleRegionOf48StaysAnd47IsMarked)
{
    const uint32_t w = 30, h = 24;
    Map d(w, h, 0.0f);
    for (uint32_t y = 8; y < 16; ++y)
        for (uint32_t x = 10; x < 16; ++x) d.at(x, y) = 10.0f;
    const Map valid(w, h, kOcclusionValid);
    Map out = speckles(d, valid, 5.0f);
    EXPECT_EQ(out.at(12, 11), kOcclusionValid);
    EXPECT_EQ(out.at(10, 8), kOccluded);  // a corner sees only part of the region
    EXPECT_EQ(out.at(2, 2), kOcclusionValid);
    EXPECT_EQ(out.data, speckleOracle(d, valid, 5.0f).data);

    d.at(15, 15) = 0.0f;
    out = speckles(d, valid, 5.0f);
    for (uint32_t y = 8; y < 16; ++y)
        for (uint32_t x = 10; x < 16; ++x)
            if (d.at(x, y) == 10.0f) {
                EXPECT_EQ(out.at(x, y), kOccluded) << x << "," << y;
            }
}

TEST_F(SmallFilters, SpeckleKeepsOccludedPixelsAndUniformRegions)
{
    const uint32_t w = 40, h = 12;
    Map occ(w, h, kOcclusionValid);
    occ.at(5, 5) = kOccluded;
    const Map out = speckles(Map(w, h, 3.0f), occ, 1.0f);
    EXPECT_EQ(out.at(5, 5), kOccluded);
    EXPECT_EQ(out.at(0, 0), kOcclusionValid);
    EXPECT_EQ(out.at(39, 11), kOcclusionValid);
}

TEST_F(SmallFilters, SmoothnessWeightMatchesTheOracle)
{
    for (const auto& size : kSizes) {
        SCOPED_TRACE(::testing::Message() << size[0] << "x" << size[1]);
        Map d = randomImage<float>(size[0], size[1], 23, 0.0f, 3.0f);
        d.data[0] = kOccluded + 1.0f;
        expectNear(smoothness(d, 1.0f), smoothnessOracle(d, 1.0f), 1e-6f);
    }
}

// n = 0 gives 1 and n = 60 gives exp(-3.125); an occlusion-marked pixel gets weight 0 instead of
// keeping what the plane held.
TEST_F(SmallFilters, SmoothnessWeightValues)
{
    const uint32_t w = 21, h = 21;
    Map d(w, h, 0.0f);
    EXPECT_EQ(smoothness(d, 1.0f).data, Map(w, h, 1.0f).data);

    for (int i = 0; i < 60; ++i) d.at(5 + i % 11, 5 + i / 11) = 10.0f;  // 60 before the centre
    d.at(0, 20) = kOccluded + 2.0f;
    const Map out = smoothness(d, 1.0f);
    EXPECT_NEAR(out.at(10, 10), 0.04393693f, 1e-7f);
    EXPECT_EQ(out.at(0, 20), 0.0f);
}

TEST_F(SmallFilters, MedianMatchesTheOracleAndRemovesAnImpulse)
{
    // Beside the common sizes, rows of several blocks ending inside a thread's four pixels.
    const uint32_t sizes[][2] = {{45, 13}, {70, 17}, {20, 5},   {3, 2},
                                 {1, 1},   {1, 9},   {263, 14}, {130, 7}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size[0] << "x" << size[1]);
        const Map in = randomImage<float>(size[0], size[1], 24, -50.0f, 50.0f);
        DevicePlane<float> input(size[0], size[1]), output(size[0], size[1]);
        input.upload(in);
        medianFilter(input.get(), output.get(), size[0], size[1], elementPitch(input));
        EXPECT_EQ(output.download().data, medianOracle(in).data);
    }
    Map in(9, 7, 2.0f);
    in.at(4, 3) = 1000.0f;
    in.at(0, 0) = -1000.0f;
    DevicePlane<float> input(9, 7), output(9, 7);
    input.upload(in);
    medianFilter(input.get(), output.get(), 9, 7, elementPitch(input));
    EXPECT_EQ(output.download().data, Map(9, 7, 2.0f).data);
}

// Infinities, signed zeros and NaNs among the samples: windows without a NaN still give the
// oracle's median (a zero of either sign where it picks one), and checked mode holds the windows
// with a NaN to the same results in every expansion of the kernel.
TEST_F(SmallFilters, MedianWithInfinitiesSignedZerosAndNaNs)
{
    const uint32_t w = 263, h = 14;
    Map in = randomImage<float>(w, h, 26, -4.0f, 4.0f);
    const float specials[] = {INFINITY, -INFINITY, 0.0f, -0.0f, NAN};
    for (size_t i = 0; i < in.data.size(); i += 7) in.data[i] = specials[(i / 7) % 5];
    DevicePlane<float> input(w, h), output(w, h);
    input.upload(in);
    medianFilter(input.get(), output.get(), w, h, elementPitch(input));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const Map out = output.download(), expected = medianOracle(in);
    int compared = 0;
    for (int y = 0; y < int(h); ++y)
        for (int x = 0; x < int(w); ++x) {
            bool nan = false;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i)
                    nan |= std::isnan(
                        in.at(std::clamp(x + i, 0, int(w) - 1), std::clamp(y + j, 0, int(h) - 1)));
            if (nan) continue;
            ++compared;
            EXPECT_EQ(out.at(x, y), expected.at(x, y)) << x << ", " << y;
        }
    EXPECT_GT(compared, int(w * h) / 4);
}

TEST_F(SmallFilters, NdMapInvertsTheDisparity)
{
    const uint32_t w = 35, h = 9;
    Map d = randomImage<float>(w, h, 25, -2.0f, 40.0f);
    d.at(0, 0) = 0.0f;
    d.at(1, 0) = 2.0f;
    d.at(2, 0) = -3.0f;
    DevicePlane<float> in(w, h), out(w, h, kOtherPitch);
    in.upload(d);
    computeNdMap(in.get(), out.get(), w, h, elementPitch(in), elementPitch(out));
    const Map nd = out.download();
    EXPECT_EQ(nd.at(0, 0), 1.0f / 0.00001f);
    EXPECT_EQ(nd.at(1, 0), 0.5f);
    EXPECT_EQ(nd.at(2, 0), 1.0f / 0.00001f);
    for (size_t i = 0; i < d.data.size(); ++i)
        EXPECT_EQ(nd.data[i], 1.0f / std::max(d.data[i], 0.00001f));
}

// Values outside the interval go to its nearer end and a NaN to its lower end; every other value,
// the ends themselves and the floats next to them inside, keeps its bits. Only the map's
// width x height is written.
TEST_F(SmallFilters, ClampHoldsTheMapWithinTheInterval)
{
    const float low = -3.0f, high = 9.0f;
    const struct {
        float in, out;
    } cases[] = {
        {-3.0f, -3.0f},
        {std::nextafter(-3.0f, 0.0f), std::nextafter(-3.0f, 0.0f)},
        {std::nextafter(-3.0f, -4.0f), -3.0f},
        {-19.87f, -3.0f},
        {9.0f, 9.0f},
        {std::nextafter(9.0f, 0.0f), std::nextafter(9.0f, 0.0f)},
        {std::nextafter(9.0f, 10.0f), 9.0f},
        {13.91f, 9.0f},
        {0.25f, 0.25f},
        {-0.0f, -0.0f},
        {-INFINITY, -3.0f},
        {INFINITY, 9.0f},
        {NAN, -3.0f},
    };
    const uint32_t n = uint32_t(std::size(cases)), w = n + 3, h = 3;
    const float untouched = 1234.5f;  // beyond the interval, outside the clamped region
    Map in(w, h, untouched);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t i = 0; i < n; ++i) in.at(i, y) = cases[i].in;
    DevicePlane<float> plane(w, h, kOtherPitch);
    plane.upload(in);
    clampDisparity(plane.get(), n, 2, elementPitch(plane), low, high);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const Map out = plane.download();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const float expected = x < n && y < 2 ? cases[x].out : untouched;
            EXPECT_EQ(std::memcmp(&out.at(x, y), &expected, sizeof(float)), 0)
                << x << "," << y << ": " << out.at(x, y) << " for " << in.at(x, y);
        }
}

}  // namespace
