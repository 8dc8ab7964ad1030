// Helpers of the stage tests over float maps: element pitches, random occlusion maps and
// element-wise comparisons with a tolerance.
#pragma once

#include <gtest/gtest.h>

#include <random>

#include "Modules/Occlusion/kq_occlusion.h"
#include "depth_test_support.h"

using Map = HostImage<float>;

// Element pitch of a float (or other 4-byte) plane.
template <typename T>
uint32_t elementPitch(const DevicePlane<T>& p)
{
    return p.pitchBytes() / sizeof(T);
}

// Row bytes added to a plane (DevicePlane's extraRowBytes) so that its pitch differs from that of
// the other planes of its size; multiples give several distinct pitches.
constexpr size_t kOtherPitch = 2048;

// About `rate` of the pixels occluded.
inline Map randomOcclusion(uint32_t w, uint32_t h, uint32_t seed, double rate)
{
    std::mt19937 gen(seed);
    std::bernoulli_distribution occluded(rate);
    Map m(w, h);
    for (float& v : m.data) v = occluded(gen) ? kOccluded : kOcclusionValid;
    return m;
}

// Whole numbers in low .. high.
inline Map randomIntegers(uint32_t w, uint32_t h, uint32_t seed, int low, int high)
{
    const HostImage<int> ints = randomImage<int>(w, h, seed, low, high);
    Map m(w, h);
    for (size_t i = 0; i < m.data.size(); ++i) m.data[i] = float(ints.data[i]);
    return m;
}

inline void expectNear(const Map& actual, const Map& expected, float tolerance)
{
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    for (uint32_t y = 0; y < actual.height; ++y)
        for (uint32_t x = 0; x < actual.width; ++x)
            ASSERT_NEAR(actual.at(x, y), expected.at(x, y), tolerance) << "at " << x << "," << y;
}
