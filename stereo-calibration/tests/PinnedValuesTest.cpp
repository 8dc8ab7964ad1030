// Values of the upright descriptor and of the Harris response on a small fixture, recomputed
// here from their formulas, independently of the library's tables and code paths: a wrong
// weight table, a missing factor of the weights or another Harris constant changes them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "FastSurf.h"
#include "FeatureTestSupport.h"
#include "MFloatImage.h"
#include "MSignedShortImage.h"

namespace {

// Weight (i, j) of an n x n Gaussian table: centre n * 0.5, all in float but the exponential.
float gaussianWeight(int n, float sigma, int i, int j)
{
    const float c = static_cast<float>(n) * 0.5f;
    const float di = static_cast<float>(i) - c, dj = static_cast<float>(j) - c;
    const float e = -(di * di + dj * dj) / (sigma * 2.0f * sigma);
    return static_cast<float>(std::exp(static_cast<double>(e)));
}

uchar encodedByte(float v)
{
    if (v > 0.5f) return 255;
    if (v < -0.5f) return 0;
    const float t = (1.0f + 3.0f * v) * 128.0f;
    return t <= 0.0f ? 0 : t >= 255.0f ? 255 : static_cast<uchar>(t);
}

// The upright descriptor at (x, y): 16 sub-regions of 8 x 8 pixels, 5 apart, from column and
// row 11 before the point; each pixel weighted by the 24-wide table (sigma 12) at (1 + 5 by + j,
// 1 + 5 bx + k) times the 9-wide one (sigma 5) at (j, k); sums of dx < 0, dx >= 0, minus dy >= 0,
// minus dy < 0; unit length by the bit-level inverse square root and one Newton step.
std::array<uchar, 64> expectedDescriptor(const kqtest::ByteImage& img, int x, int y)
{
    auto I = [&](int u, int v) { return static_cast<int>(img.px[v * img.w + u]); };
    float values[64];
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            float dxNeg = 0, dxPos = 0, dyNeg = 0, dyPos = 0;
            for (int j = 0; j < 8; ++j)
                for (int k = 0; k < 8; ++k) {
                    const int u = x - 11 + 5 * bx + k, v = y - 11 + 5 * by + j;
                    const float w = gaussianWeight(24, 12.0f, 1 + 5 * by + j, 1 + 5 * bx + k) *
                                    gaussianWeight(9, 5.0f, j, k);
                    const int dx = I(u + 1, v) - I(u - 1, v), dy = I(u, v + 1) - I(u, v - 1);
                    (dx < 0 ? dxNeg : dxPos) += w * static_cast<float>(dx);
                    (dy < 0 ? dyNeg : dyPos) += w * static_cast<float>(dy);
                }
            float* out = values + 4 * (4 * by + bx);
            out[0] = dxNeg;
            out[1] = dxPos;
            out[2] = -dyPos;
            out[3] = -dyNeg;
        }
    float S = 0.0f;
    for (float v : values) S += v * v;
    int32_t bits;
    std::memcpy(&bits, &S, 4);
    bits = 0x5f3759df - (bits >> 1);
    float r;
    std::memcpy(&r, &bits, 4);
    r = r * (1.5f - r * (0.5f * S * r));
    const float N = static_cast<float>(static_cast<double>(S * r) + 1e-20);
    std::array<uchar, 64> bytes{};
    for (int i = 0; i < 64; ++i) bytes[i] = encodedByte(values[i] / N);
    return bytes;
}

TEST(PinnedValues, UprightDescriptorAndHarrisResponseFollowTheirFormulas)
{
    const kqtest::ByteImage img = kqtest::noiseImage(40, 36, 12);

    FastSurf fs;
    fs.init(const_cast<uchar*>(img.px.data()), img.w, img.h);
    for (const auto& [x, y] : {std::pair{20, 18}, std::pair{13, 13}, std::pair{26, 22}}) {
        std::array<uchar, 64> d{};
        fs.computeDescriptor(static_cast<short>(x), static_cast<short>(y), d.data(), 0);
        EXPECT_EQ(d, expectedDescriptor(img, x, y)) << x << ", " << y;
    }

    // R = A B - C^2 - 0.04 (A + B)^2, in float, from three 16-bit product images.
    MSignedShortImage Ixx(img.w, img.h), Iyy(img.w, img.h), Ixy(img.w, img.h);
    for (std::size_t i = 0; i < img.px.size(); ++i) {
        Ixx.GetData()[i] = static_cast<int16_t>(img.px[i] * 9);
        Iyy.GetData()[i] = static_cast<int16_t>(img.px[(i * 7) % img.px.size()] * 5);
        Ixy.GetData()[i] = static_cast<int16_t>((img.px[(i * 3) % img.px.size()] - 128) * 4);
    }
    MFloatImage response;
    response.calculeHarris(Ixx, Iyy, Ixy, false);
    for (std::size_t i = 0; i < img.px.size(); ++i) {
        const float A = Ixx.GetData()[i], B = Iyy.GetData()[i], C = Ixy.GetData()[i];
        ASSERT_EQ(response.GetData()[i], A * B - C * C - ((A + B) * 0.04f) * (A + B)) << i;
    }
    // One value by hand: A = 100, B = 50, C = 20 give 5000 - 400 - 0.04 * 150^2 = 3700.
    Ixx.GetData()[0] = 100;
    Iyy.GetData()[0] = 50;
    Ixy.GetData()[0] = 20;
    response.calculeHarris(Ixx, Iyy, Ixy, true);
    EXPECT_FLOAT_EQ(response.GetData()[0], -3700.0f);
}

}  // namespace
