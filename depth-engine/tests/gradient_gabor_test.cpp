// Gradient stages and the Gabor filter against naive oracles, and the values they must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Modules/Utils/gabor.h"
#include "Modules/Utils/gradient.h"
#include "depth_test_support.h"
#include "stage_test_support.h"

namespace {

using Grey = HostImage<uint8_t>;

// Coordinates are clamped into the image, so border pixels are replicated. For a 1-pixel-wide
// image, every x reads column 0.
int clampedAt(const Grey& g, int x, int y)
{
    return g.at(std::clamp(x, 0, int(g.width) - 1), std::clamp(y, 0, int(g.height) - 1));
}

// The raw gradient is scaled by 1/8, put through a logistic of slope 0.01, centred on 0, scaled by
// 255 and truncated toward zero. For example, 765 gives 95.625, then logistic(0.956) ≈ 0.722, then
// 0.222 × 255 → 56. An input of 0 gives exactly 0, and large |g| approaches ±127.
int compress(int g)
{
    const float s = 1.0f / (1.0f + std::exp(-0.01f * (float(g) * 0.125f)));
    return int(255.0f * (s - 0.5f));
}

struct RobustGradient {
    Map norm;
    HostImage<int8_t> qx, qy;
};

// The derivative in each axis is 2·(g[+1] − g[−1]) + g[+2] − g[−2] on clamped samples. The norm is
// taken from the compressed components, not from the raw sums.
RobustGradient robustGradientOracle(const Grey& g)
{
    RobustGradient r{Map(g.width, g.height), HostImage<int8_t>(g.width, g.height),
                     HostImage<int8_t>(g.width, g.height)};
    for (int y = 0; y < int(g.height); ++y)
        for (int x = 0; x < int(g.width); ++x) {
            const int gx = 2 * (clampedAt(g, x + 1, y) - clampedAt(g, x - 1, y)) +
                           clampedAt(g, x + 2, y) - clampedAt(g, x - 2, y);
            const int gy = 2 * (clampedAt(g, x, y + 1) - clampedAt(g, x, y - 1)) +
                           clampedAt(g, x, y + 2) - clampedAt(g, x, y - 2);
            const int qx = compress(gx), qy = compress(gy);
            r.qx.at(x, y) = int8_t(qx);
            r.qy.at(x, y) = int8_t(qy);
            // For compressed components 56 and 56, this is sqrt(6272) = 79.19596, the value the
            // diagonal case expects.
            r.norm.at(x, y) = std::sqrt(float(qx * qx + qy * qy));
        }
    return r;
}

// This is a correlation accumulated in double. Tap index is (dy + 5) · 11 + (dx + 5), so index 60
// is the centre tap.
Map gaborOracle(const Grey& g, const std::array<float, kGaborTaps>& taps)
{
    Map out(g.width, g.height);
    for (int y = 0; y < int(g.height); ++y)
        for (int x = 0; x < int(g.width); ++x) {
            double sum = 0.0;
            for (int dy = -5; dy <= 5; ++dy)
                for (int dx = -5; dx <= 5; ++dx)
                    sum += double(taps[(dy + 5) * 11 + (dx + 5)]) * clampedAt(g, x + dx, y + dy);
            out.at(x, y) = float(sum);
        }
    return out;
}

// Float rounding bound of an 11 x 11 sum of 8-bit samples weighted by the table.
float gaborTolerance(const std::array<float, kGaborTaps>& taps)
{
    // The first term is relative error on the largest reachable magnitude, 255 · Σ|t|. The added
    // 1e-5 keeps the bound nonzero for an all-zero table.
    float sum = 0.0f;
    for (const float t : taps) sum += std::fabs(t);
    return 1e-5f * 255.0f * sum + 1e-5f;
}

class GradientStage : public ::testing::Test {
protected:
    CurrentContext context_;

    // `computeRobustGradient` takes one pitch for both `qx` and `qy`, hence the check that they
    // match. The norm pitch is passed in elements.
    RobustGradient robustGradient(const Grey& g)
    {
        DevicePlane<uint8_t> in(g.width, g.height);
        DevicePlane<float> norm(g.width, g.height);
        DevicePlane<int8_t> qx(g.width, g.height), qy(g.width, g.height);
        EXPECT_EQ(qx.pitchBytes(), qy.pitchBytes());
        in.upload(g);
        computeRobustGradient(in.get(), norm.get(), qx.get(), qy.get(), g.width, g.height,
                              in.pitchBytes(), elementPitch(norm), qx.pitchBytes());
        return {norm.download(), qx.download(), qy.download()};
    }
};

TEST_F(GradientStage, RobustGradientOfAStepAndADiagonalStep)
{
    Grey step(12, 5, 0);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 6; x < 12; ++x) step.at(x, y) = 255;
    const RobustGradient r = robustGradient(step);
    // Traced at row 2: at x = 4 only g[x+2] sees the edge, so gx = 255 and compresses to 20. At x
    // = 5, gx = 2·255 + 255 = 765, giving 56. The pattern mirrors on the far side, and at x = 3
    // and x = 8 the five-tap window gives no difference.
    const int8_t expected[] = {0, 20, 56, 56, 20, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(r.qx.at(3 + i, 2), expected[i]) << i;
        EXPECT_EQ(r.qy.at(3 + i, 2), 0);
    }

    Grey diagonal(16, 16, 0);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) diagonal.at(x, y) = x + y >= 16 ? 255 : 0;
    const RobustGradient d = robustGradient(diagonal);
    EXPECT_EQ(d.qx.at(8, 8), 56);
    EXPECT_EQ(d.qy.at(8, 8), 56);
    EXPECT_NEAR(d.norm.at(8, 8), 79.19596f, 1e-4f);
}

TEST_F(GradientStage, RobustGradientMatchesTheOracle)
{
    // A width of 1 makes every horizontal tap clamp to the same column, so gx is 0 throughout.
    for (const uint32_t w : {1u, 45u, 70u}) {
        const Grey g = randomImage<uint8_t>(w, 11, 31, 0, 255);
        const RobustGradient r = robustGradient(g), o = robustGradientOracle(g);
        EXPECT_EQ(r.qx.data, o.qx.data);
        EXPECT_EQ(r.qy.data, o.qy.data);
        expectNear(r.norm, o.norm, 1e-4f);
    }
}

TEST_F(GradientStage, ConstantImageGivesZeroGradients)
{
    // Every difference is zero, and `compress(0)` is exactly 0 because the logistic gives 0.5.
    const RobustGradient r = robustGradient(Grey(40, 10, 77));
    EXPECT_EQ(r.norm.data, Map(40, 10, 0.0f).data);
    EXPECT_EQ(r.qx.data, HostImage<int8_t>(40, 10, 0).data);
    EXPECT_EQ(r.qy.data, HostImage<int8_t>(40, 10, 0).data);
}

TEST_F(GradientStage, HorizontalDerivativesAndSobel)
{
    const uint32_t w = 45, h = 12;
    const Grey g = randomImage<uint8_t>(w, h, 32, 0, 255);
    Map gf(w, h);
    // Scaling by 0.37 gives the float path non-integer inputs.
    for (size_t i = 0; i < g.data.size(); ++i) gf.data[i] = g.data[i] * 0.37f;
    DevicePlane<uint8_t> in(w, h);
    DevicePlane<float> inFloat(w, h), out(w, h), outFloat(w, h), sobel(w, h);
    in.upload(g);
    inFloat.upload(gf);
    computeGradientX(in.get(), out.get(), w, h, in.pitchBytes(), elementPitch(out));
    computeGradientXFloat(inFloat.get(), outFloat.get(), w, h, inFloat.pitchBytes(),
                          elementPitch(outFloat));
    computeSobelNorm(in.get(), sobel.get(), w, h, in.pitchBytes(), elementPitch(sobel));
    const Map dx = out.download(), dxf = outFloat.download(), s = sobel.download();
    for (int y = 0; y < int(h); ++y)
        for (int x = 0; x < int(w); ++x) {
            // Neighbours are clamped, so at x = 0 the result is half of g[1] − g[0], not a full
            // central difference.
            const int l = std::max(x - 1, 0), r = std::min(x + 1, int(w) - 1);
            ASSERT_EQ(dx.at(x, y), 0.5f * float(g.at(r, y) - g.at(l, y)));
            ASSERT_EQ(dxf.at(x, y), 0.5f * (gf.at(r, y) - gf.at(l, y)));
            // This is a horizontal Sobel with row weights 1, 2, 1. The sum is shifted right by two
            // bits and compared exactly.
            const int response = 2 * (clampedAt(g, x + 1, y) - clampedAt(g, x - 1, y)) +
                                 clampedAt(g, x + 1, y - 1) - clampedAt(g, x - 1, y - 1) +
                                 clampedAt(g, x + 1, y + 1) - clampedAt(g, x - 1, y + 1);
            ASSERT_EQ(s.at(x, y), float(response >> 2)) << x << "," << y;
        }
}

// ---- Gabor ----------------------------------------------------------------------------------

ComputeParam gaborParam(float lambda, float phi, float sigma, float ratio)
{
    // Going by the formula test, the four scale fields feed `gaborTable` as wavelength, phase,
    // sigma and aspect ratio.
    ComputeParam p{};
    p._scaleLevel0 = lambda;
    p._scaleLevel1 = phi;
    p._scaleLevel2 = sigma;
    p._scaleLevel3 = ratio;
    return p;
}

TEST(GaborTable, CentreTapAndNeighbour)
{
    // A wavelength of 6.2832 makes the carrier cos(x) per pixel. The neighbour tap is then
    // exp(−0.5) · cos(1) ≈ 0.6065 · 0.5403 = 0.3277.
    const auto t = gaborTable(gaborParam(6.2832f, 0.0f, 1.0f, 1.0f));
    EXPECT_FLOAT_EQ(t[60], 1.0f);
    EXPECT_NEAR(t[60 + 1], 0.3277099f, 1e-6f);
    EXPECT_NEAR(t[60 + 1], std::exp(-0.5) * std::cos(1.0), 1e-6);
}

TEST(GaborTable, MatchesTheFormulaAndStaysDefinedForZeroParameters)
{
    // Arbitrary large parameters are checked against the closed form at all 121 taps.
    const float lambda = 11.146837f, phi = 64.86206f, sigma = 100.13347f, ratio = 95.31945f;
    const auto t = gaborTable(gaborParam(lambda, phi, sigma, ratio));
    for (int y = -5; y <= 5; ++y)
        for (int x = -5; x <= 5; ++x) {
            const double g =
                std::exp(-(x * x + double(ratio) * ratio * y * y) / (2.0 * sigma * sigma));
            EXPECT_NEAR(t[(y + 5) * 11 + x + 5], g * std::cos(x * 6.2832 / lambda + phi), 1e-4);
        }
    // A zero sigma leaves the centre impulse, a zero lambda the unmodulated carrier cos(phi).
    const auto impulse = gaborTable(gaborParam(6.0f, 0.0f, 0.0f, 1.0f));
    for (int i = 0; i < kGaborTaps; ++i) EXPECT_EQ(impulse[i], i == 60 ? 1.0f : 0.0f);
    const auto flat = gaborTable(gaborParam(0.0f, 0.5f, 1.0f, 1.0f));
    for (int i = 0; i < kGaborTaps; ++i) EXPECT_TRUE(std::isfinite(flat[i]));
    // With zero wavelength, the centre tap is exp(0) · cos(phase) = cos(0.5).
    EXPECT_FLOAT_EQ(flat[60], std::cos(0.5f));
}

TEST(GaborTable, DefaultIsTheSumOfFourFilters)
{
    const auto t = gaborTableDefault();
    const double lambda = 212.11603, sigma = 27.935137, ratio = 9.2028751, phi = 28.774506;
    // Each term rotates (x, y) by `angle` into (u, v) before the Gaussian and carrier. The four
    // terms pair the angles 3.1416 and 6.2832 with either the full or the halved sigma and lambda.
    auto term = [&](int x, int y, double angle, double s, double l) {
        const double u = x * std::cos(angle) + y * std::sin(angle);
        const double v = -x * std::sin(angle) + y * std::cos(angle);
        return std::exp(-(u * u + ratio * ratio * v * v) / (2 * s * s)) *
               std::cos(u * 6.2832 / l + phi);
    };
    for (int y = -5; y <= 5; ++y)
        for (int x = -5; x <= 5; ++x) {
            const double expected = term(x, y, 3.1416, sigma / 2, lambda / 2) +
                                    term(x, y, 3.1416 / 0.5, sigma / 2, lambda / 2) +
                                    term(x, y, 3.1416 / 0.5, sigma, lambda) +
                                    term(x, y, 3.1416, sigma, lambda);
            EXPECT_NEAR(t[(y + 5) * 11 + x + 5], expected, 2e-4) << x << "," << y;
        }
}

class GaborFilter : public GradientStage {
protected:
    // `filter` passes no bank of its own, so it uses whatever table was uploaded last.
    Map filter(const Grey& g)
    {
        DevicePlane<uint8_t> in(g.width, g.height);
        DevicePlane<float> out(g.width, g.height);
        in.upload(g);
        applyGaborFilter(in.get(), out.get(), g.width, g.height, in.pitchBytes(),
                         elementPitch(out));
        return out.download();
    }
};

// An asymmetric table (phase 1): the response to an impulse at (c, c) reads the table mirrored,
// out(c - dx, c - dy) = tap(dx, dy), as a correlation must; a convolution would give tap(-dx, -dy).
TEST_F(GaborFilter, ImpulseResponseIsTheMirroredTable)
{
    const ComputeParam p = gaborParam(6.2832f, 1.0f, 2.0f, 1.5f);
    uploadGaborKernel(&p);
    const auto t = gaborTable(p);
    const int c = 20;
    Grey impulse(41, 41, 0);
    impulse.at(c, c) = 1;
    const Map out = filter(impulse);
    // With phase 1, tap(+1) ∝ cos(2) ≈ −0.416 and tap(−1) ∝ cos(0) = 1. Because they differ, a
    // mirrored response can be told apart from an unmirrored one.
    ASSERT_NE(t[60 + 1], t[60 - 1]);
    for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx)
            EXPECT_NEAR(out.at(c - dx, c - dy), t[(dy + 5) * 11 + dx + 5], 1e-6f)
                << dx << "," << dy;
    // An offset of 6 lies outside the 11 × 11 window, so the output there must be exactly zero.
    EXPECT_EQ(out.at(c + 6, c), 0.0f);
}

TEST_F(GaborFilter, MatchesTheOracleWithClampedBorders)
{
    uploadGaborKernelDefault();
    // The 5 × 3 size is smaller than the window, so every output pixel of that image reads clamped
    // samples.
    for (const auto& size : {std::pair{70u, 30u}, std::pair{5u, 3u}, std::pair{130u, 13u}}) {
        const Grey g = randomImage<uint8_t>(size.first, size.second, 33, 0, 255);
        expectNear(filter(g), gaborOracle(g, gaborTableDefault()),
                   gaborTolerance(gaborTableDefault()));
    }
    // The table stays from one upload to the next.
    const ComputeParam p = gaborParam(6.2832f, 0.0f, 1.0f, 1.0f);
    uploadGaborKernel(&p);
    const Grey g = randomImage<uint8_t>(33, 14, 34, 0, 255);
    const Map once = filter(g);
    expectNear(once, gaborOracle(g, gaborTable(p)), gaborTolerance(gaborTable(p)));
    // A second run with no new upload must give identical bits.
    EXPECT_EQ(filter(g).data, once.data);
}

// A launch given its own bank uses it, whatever the uploaded table holds.
TEST_F(GaborFilter, OwnBankIgnoresTheUploadedTable)
{
    uploadGaborKernelDefault();
    const ComputeParam p = gaborParam(9.0f, 0.4f, 1.5f, 0.8f);
    const Grey g = randomImage<uint8_t>(37, 19, 35, 0, 255);
    DevicePlane<uint8_t> in(g.width, g.height);
    DevicePlane<float> out(g.width, g.height);
    in.upload(g);
    // The default table is still uploaded, so matching the oracle built from `p` shows that the
    // passed bank was used.
    applyGaborFilter(in.get(), out.get(), g.width, g.height, in.pitchBytes(), elementPitch(out),
                     gaborBank(gaborTable(p)));
    expectNear(out.download(), gaborOracle(g, gaborTable(p)), gaborTolerance(gaborTable(p)));
}

}  // namespace
