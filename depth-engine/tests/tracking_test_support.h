// Helpers of the tracking-block tests: flat element arrays on the device with a guard after the
// elements, the caller's launch geometry, the bilinear sample of the texture unit, and
// rotations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "depth_test_support.h"

// Elements beyond the count that the stages must leave untouched.
constexpr uint32_t kGuardElements = 7;

// A flat device array of count + kGuardElements elements, filled with `fill`.
template <typename T>
class ElementArray {
public:
    ElementArray(uint32_t count, T fill) : count_(count), plane_(count + kGuardElements, 1)
    {
        plane_.upload(HostImage<T>(count + kGuardElements, 1, fill));
    }
    explicit ElementArray(const std::vector<T>& values) : ElementArray(uint32_t(values.size()), T{})
    {
        HostImage<T> host(count_ + kGuardElements, 1);
        std::copy(values.begin(), values.end(), host.data.begin());
        plane_.upload(host);
    }
    T* get() const { return plane_.get(); }
    // The elements and the guard after them.
    std::vector<T> all() const { return plane_.download().data; }
    std::vector<T> values() const
    {
        std::vector<T> v = all();
        v.resize(count_);
        return v;
    }

private:
    uint32_t count_;
    DevicePlane<T> plane_;
};

// A geometry with more threads than elements: the extra threads must do nothing.
constexpr uint32_t kElementBlock = 64;
inline dim3 elementGrid(uint32_t count) { return dim3((count + kElementBlock) / kElementBlock); }
inline dim3 elementBlock() { return dim3(kElementBlock); }

// The texture unit's bilinear read of an 8-bit image as normalised floats at texture
// coordinates (u, v): weights in 8 fractional bits, edge texels repeated.
inline float textureBilinear(const HostImage<uint8_t>& img, float u, float v)
{
    const float xb = u - 0.5f, yb = v - 0.5f;
    const float fx = std::floor(xb), fy = std::floor(yb);
    const float a = std::nearbyint((xb - fx) * 256.0f) / 256.0f;
    const float b = std::nearbyint((yb - fy) * 256.0f) / 256.0f;
    auto at = [&](int x, int y) {
        x = std::clamp(x, 0, int(img.width) - 1);
        y = std::clamp(y, 0, int(img.height) - 1);
        return img.at(x, y) / 255.0f;
    };
    const int i = int(fx), j = int(fy);
    return (1.0f - a) * (1.0f - b) * at(i, j) + a * (1.0f - b) * at(i + 1, j) +
           (1.0f - a) * b * at(i, j + 1) + a * b * at(i + 1, j + 1);
}

using Matrix3 = std::array<double, 9>;  // row-major

// The rotation by the angle |w| about the axis w (Rodrigues' formula).
inline Matrix3 rotationOf(double wx, double wy, double wz)
{
    const double angle = std::sqrt(wx * wx + wy * wy + wz * wz);
    if (angle == 0.0) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double kx = wx / angle, ky = wy / angle, kz = wz / angle;
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    return {t * kx * kx + c,      t * kx * ky - s * kz, t * kx * kz + s * ky,
            t * kx * ky + s * kz, t * ky * ky + c,      t * ky * kz - s * kx,
            t * kx * kz - s * ky, t * ky * kz + s * kx, t * kz * kz + c};
}

inline Matrix3 multiply(const Matrix3& a, const Matrix3& b)
{
    Matrix3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    return r;
}
