// Naive references of the domain-transform arms, the arm means and cost volumes, for the tests
// of the arm builders, filters, aggregation and selections.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Modules/Filter/kq_dtArms.h"
#include "Modules/Wta/kq_selection.h"
#include "depth_test_support.h"

// Unpacked arms of one image: left/right along rows, up/down along columns, indexed [y][x].
struct ArmsOfImage {
    HostImage<int> left, right, up, down;
    ArmsOfImage(uint32_t w, uint32_t h) : left(w, h), right(w, h), up(w, h), down(w, h) {}
};

// Arms of one line of derivative values by direct walks: the left end is the smallest i <= x
// with X(i + 1) + ... + X(x) <= radius, the right end the largest j >= x with
// X(x + 1) + ... + X(j) < radius.
inline void lineArms(const std::vector<float>& X, float radius, std::vector<int>& left,
                     std::vector<int>& right)
{
    const int n = int(X.size());
    left.assign(n, 0);
    right.assign(n, 0);
    for (int x = 0; x < n; ++x) {
        float s = 0.0f;
        int i = x;
        while (i > 0 && s + X[i] <= radius) s += X[i--];
        left[x] = x - i;
        s = 0.0f;
        int j = x;
        while (j < n - 1 && s + X[j + 1] < radius) s += X[++j];
        right[x] = j - x;
    }
}

template <typename T>
float pixelDistance(const T& a, const T& b);
template <>
inline float pixelDistance(const uint8_t& a, const uint8_t& b)
{
    return std::fabs(float(a) - float(b));
}
template <>
inline float pixelDistance(const uchar4& a, const uchar4& b)
{
    return float(std::abs(a.x - b.x) + std::abs(a.y - b.y) + std::abs(a.z - b.z));
}

template <typename T>
ArmsOfImage armsOracle(const HostImage<T>& img, float rangeScale, float spaceScale)
{
    const int w = img.width, h = img.height;
    const float ratio = spaceScale / rangeScale, radius = std::sqrt(3.0f) * spaceScale;
    ArmsOfImage arms(w, h);
    std::vector<float> X;
    std::vector<int> a, b;
    for (int y = 0; y < h; ++y) {
        X.assign(w, 0.0f);
        for (int x = 0; x < w; ++x)
            X[x] = 1.0f + ratio * pixelDistance(img.at(x, y), img.at(std::max(x - 1, 0), y));
        lineArms(X, radius, a, b);
        for (int x = 0; x < w; ++x) arms.left.at(x, y) = a[x], arms.right.at(x, y) = b[x];
    }
    for (int x = 0; x < w; ++x) {
        X.assign(h, 0.0f);
        for (int y = 0; y < h; ++y)
            X[y] = 1.0f + ratio * pixelDistance(img.at(x, y), img.at(x, std::max(y - 1, 0)));
        lineArms(X, radius, a, b);
        for (int y = 0; y < h; ++y) arms.up.at(x, y) = a[y], arms.down.at(x, y) = b[y];
    }
    return arms;
}

// The packed maps of the context: the row map [y][x] and the column map, stored [x][y].
struct PackedArms {
    HostImage<uint64_t> rows, columns;
};

inline PackedArms downloadArms(const StereoDispGpu& c, uint32_t w, uint32_t h)
{
    return {download<uint64_t>(c.d_pImageCbaArmRow16, c._widthCbaArmRow16PitchBytes, w, h),
            download<uint64_t>(c.d_pImageCbaArmCol16, c._widthCbaArmCol16PitchBytes, h, w)};
}

// One line's arm segment from a word, as the kernels read it.
inline ArmSegment segmentOf(uint32_t word, int x, int length)
{
    return armSegment(x, word, length);
}

// Mean of f(i) over [low, high].
template <class F>
double segmentMean(int low, int high, F f)
{
    double s = 0.0;
    for (int i = low; i <= high; ++i) s += f(i);
    return s / (high - low + 1);
}

// A map of the first image's arm means: rows (columns false) or columns of `in`.
inline HostImage<float> armMeanOracle(const HostImage<float>& in, const PackedArms& arms,
                                      bool columns)
{
    const int w = in.width, h = in.height;
    HostImage<float> out(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!columns) {
                const ArmSegment s = segmentOf(firstArmWord(arms.rows.at(x, y)), x, w);
                out.at(x, y) =
                    float(segmentMean(s.low, s.high, [&](int i) { return in.at(i, y); }));
            } else {
                const ArmSegment s = segmentOf(firstArmWord(arms.columns.at(y, x)), y, h);
                out.at(x, y) =
                    float(segmentMean(s.low, s.high, [&](int j) { return in.at(x, j); }));
            }
        }
    return out;
}

inline void expectNearImage(const HostImage<float>& actual, const HostImage<float>& expected,
                            float tolerance = 1e-4f)
{
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    for (uint32_t y = 0; y < actual.height; ++y)
        for (uint32_t x = 0; x < actual.width; ++x)
            ASSERT_NEAR(actual.at(x, y), expected.at(x, y),
                        tolerance * (1.0f + std::fabs(expected.at(x, y))))
                << "at " << x << "," << y;
}

// A cost volume of nb planes of w x h floats, planes stacked in one pitched allocation.
struct HostVolume {
    uint32_t w, h, nb;
    HostImage<float> planes;  // w x (h·nb)
    HostVolume(uint32_t w_, uint32_t h_, uint32_t nb_, float fill = 0.0f)
        : w(w_), h(h_), nb(nb_), planes(w_, h_ * nb_, fill)
    {
    }
    float& at(uint32_t x, uint32_t y, uint32_t k) { return planes.at(x, k * h + y); }
    float at(uint32_t x, uint32_t y, uint32_t k) const { return planes.at(x, k * h + y); }
};

inline HostVolume randomVolume(uint32_t w, uint32_t h, uint32_t nb, uint32_t seed, float low,
                               float high)
{
    HostVolume v(w, h, nb);
    v.planes = randomImage<float>(w, h * nb, seed, low, high);
    return v;
}

struct DeviceVolume {
    DevicePlane<float> plane;
    uint32_t h;
    DeviceVolume(const HostVolume& v) : plane(v.w, v.h * v.nb), h(v.h) { plane.upload(v.planes); }
    float* get() const { return plane.get(); }
    uint32_t pitchBytes() const { return plane.pitchBytes(); }
    uint32_t pitch() const { return plane.pitchBytes() / 4; }
    uint32_t planeBytes() const { return plane.pitchBytes() * h; }
    HostVolume download(uint32_t w, uint32_t nb) const
    {
        HostVolume v(w, h, nb);
        v.planes = plane.download();
        return v;
    }
};

// The equiangular step of the winner k of a whole curve. With costScan (the cost and hypothesis
// selections) a winner at the first disparity has the lower neighbour 100 (no step when its own
// value is 100 or more) and one at the last an upper neighbour equal to its lower one; otherwise
// (the Bayesian merge) a neighbour outside the range counts as the winner's own value.
inline float stepFromCurve(const std::vector<float>& c, int k, bool costScan)
{
    const int n = int(c.size());
    if (costScan) {
        const bool hasLower = k > 0;
        const float lower = hasLower ? c[k - 1] : kMissingLowerCost;
        const float upper = k + 1 < n ? c[k + 1] : lower;
        if (!hasLower && c[k] >= kMissingLowerCost) return 0.0f;
        return equiangularStep(lower, c[k], upper);
    }
    return equiangularStep(k > 0 ? c[k - 1] : c[k], c[k], k + 1 < n ? c[k + 1] : c[k]);
}
