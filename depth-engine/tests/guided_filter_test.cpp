// Guided filter and guided blend against a naive double-precision guided filter.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "Modules/Filter/colorRefinement.h"
#include "depth_test_support.h"
#include "kq_depthcommon.h"

namespace {

// Odd, unequal sizes make windows near a border clip differently in x and y; a radius of 40
// exceeds both, so each window then spans the whole image.
constexpr uint32_t kWidth = 23, kHeight = 13;

// The guide's bytes are read with z as red, y as green and x as blue, so the oracle's coefficient
// order is (red, green, blue).
Eigen::Vector3d rgbOf(uchar4 c) { return {double(c.z), double(c.y), double(c.x)}; }

// Per-pixel coefficients (a_r, a_g, a_b, b) of the guided filter over clamped windows.
struct Coefficients {
    // Components 0 to 2 hold a for red, green and blue; component 3 holds b.
    HostImage<Eigen::Vector4d> ab;
};

// For each pixel, averages I, I·Iᵀ, p and I·p over its window clipped to the image, so border
// windows hold fewer pixels rather than padded ones; at (0,0) with radius 2 the window is 3 by 3
// and n is 9. Then a solves (Σ + εI)a = cov(I, p) and b = mean(p) − a·mean(I), all in double
// precision.
Coefficients coefficientsOracle(const HostImage<uchar4>& guide, const HostImage<float>& p,
                                int radius, double epsilon)
{
    const int w = guide.width, h = guide.height;
    Coefficients c{HostImage<Eigen::Vector4d>(w, h, Eigen::Vector4d::Zero())};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Eigen::Vector3d mI = Eigen::Vector3d::Zero(), mIp = Eigen::Vector3d::Zero();
            Eigen::Matrix3d mII = Eigen::Matrix3d::Zero();
            double mp = 0.0, n = 0.0;
            for (int j = std::max(0, y - radius); j <= std::min(h - 1, y + radius); ++j)
                for (int i = std::max(0, x - radius); i <= std::min(w - 1, x + radius); ++i) {
                    const Eigen::Vector3d I = rgbOf(guide.at(i, j));
                    mI += I;
                    mII += I * I.transpose();
                    mp += p.at(i, j);
                    mIp += I * double(p.at(i, j));
                    n += 1.0;
                }
            // The comma operator divides all four sums by the same pixel count.
            mI /= n, mII /= n, mp /= n, mIp /= n;
            // Epsilon on the diagonal regularises the colour covariance; a larger epsilon pulls a
            // towards zero and the output towards the plain window mean of p.
            const Eigen::Matrix3d cov =
                mII - mI * mI.transpose() + epsilon * Eigen::Matrix3d::Identity();
            const Eigen::Vector3d a = cov.inverse() * (mIp - mI * mp);
            // Eigen's comma initialiser writes a into the first three components and b into the
            // last.
            c.ab.at(x, y) << a, mp - a.dot(mI);
        }
    return c;
}

// Second pass: averages the four coefficients over the same clipped window, then applies them to
// the centre pixel's own colour, q = mean(a)·I + mean(b), rounding to float only at the end.
HostImage<float> guidedOracle(const HostImage<uchar4>& guide, const HostImage<float>& p, int radius,
                              double epsilon)
{
    const Coefficients c = coefficientsOracle(guide, p, radius, epsilon);
    const int w = guide.width, h = guide.height;
    HostImage<float> out(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Eigen::Vector4d mean = Eigen::Vector4d::Zero();
            double n = 0.0;
            for (int j = std::max(0, y - radius); j <= std::min(h - 1, y + radius); ++j)
                for (int i = std::max(0, x - radius); i <= std::min(w - 1, x + radius); ++i)
                    mean += c.ab.at(i, j), n += 1.0;
            mean /= n;
            out.at(x, y) = float(mean.head<3>().dot(rgbOf(guide.at(x, y))) + mean[3]);
        }
    return out;
}

HostImage<uchar4> randomGuide(uint32_t seed)
{
    // Draws a kWidth by 4·kHeight image of integers in 0..255 and packs each run of four
    // consecutive values into one pixel, alpha included.
    const HostImage<int> v = randomImage<int>(kWidth, kHeight * 4, seed, 0, 255);
    HostImage<uchar4> g(kWidth, kHeight);
    for (size_t i = 0; i < g.data.size(); ++i)
        g.data[i] = uchar4{uint8_t(v.data[4 * i]), uint8_t(v.data[4 * i + 1]),
                           uint8_t(v.data[4 * i + 2]), uint8_t(v.data[4 * i + 3])};
    return g;
}

// Each test gets a current device context and a depth context of kWidth by kHeight; c() exposes
// its buffers and pitches, which the helpers below pass to the stage.
class GuidedFilter : public ::testing::Test {
protected:
    CurrentContext context_;
    DepthContext depth_{kWidth, kHeight};
    const StereoDispGpu& c() const { return depth_.ctx(); }
    // Float pitch in bytes, used for both the input and the output plane of the filter.
    uint32_t P() const { return c()._widthPitchFloatBytes; }
    // Planes beyond the filter's scratch D(0)..D(12).
    float* plane(uint32_t k) const { return workPlane(c(), 20 + k); }
    void uploadGuide(const HostImage<uchar4>& g) const
    {
        // The filter always takes its guide from the context's left RGBA image, so the guide must
        // be uploaded there before filter() runs.
        upload(g, c().d_pImageLeftRgba, c()._widthRgbaPitchBytes);
    }
    void filter(const float* in, float* out, uint32_t radius, float epsilon) const
    {
        guidedFilterDisparity(c(), c().d_pImageLeftRgba, in, out, kWidth, kHeight, radius, epsilon,
                              c()._widthRgbaPitchBytes, P(), P());
        // Catches a failed launch or an earlier pending error before results are read back.
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    }
};

// A constant p has zero covariance with the guide, so a is 0 and b equals the constant in every
// window; the output is that constant, and since -12 is exact in float the comparison is exact
// even through the in-place run.
TEST_F(GuidedFilter, ConstantIntegerDisparityComesBackExactly)
{
    ASSERT_EQ(depth_.status(), 0u);
    uploadGuide(randomGuide(1));
    for (float value : {-12.0f}) {
        upload(HostImage<float>(kWidth, kHeight, value), plane(0), P());
        filter(plane(0), plane(0), 2, 50.0f);  // in place, as the pipeline runs it
        for (float v : download<float>(plane(0), P(), kWidth, kHeight).data) ASSERT_EQ(v, value);
    }
}

struct GuidedCase {
    uint32_t radius;
    float epsilon;
};

class GuidedFilterOracle : public GuidedFilter, public ::testing::WithParamInterface<GuidedCase> {};

TEST_P(GuidedFilterOracle, MatchesTheNaiveFilter)
{
    ASSERT_EQ(depth_.status(), 0u);
    const GuidedCase k = GetParam();
    const HostImage<uchar4> guide = randomGuide(2);
    HostImage<float> p = randomImage<float>(kWidth, kHeight, 3, 0.0f, 30.0f);
    // A disparity edge that follows a guide edge.
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 15; x < kWidth; ++x) p.at(x, y) += 20.0f;
    uploadGuide(guide);
    upload(p, plane(0), P());
    // Out of place, so the input plane can be checked afterwards.
    filter(plane(0), plane(1), k.radius, k.epsilon);
    const HostImage<float> expected = guidedOracle(guide, p, int(k.radius), k.epsilon);
    const HostImage<float> actual = download<float>(plane(1), P(), kWidth, kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            ASSERT_NEAR(actual.at(x, y), expected.at(x, y), 2e-3) << x << "," << y;
    EXPECT_EQ(download<float>(plane(0), P(), kWidth, kHeight).data, p.data);
}

// Radius 0 gives one-pixel windows where both covariances vanish, so a is 0 and the output equals
// p; radius 40 covers the whole 23 by 13 image from every pixel, so all pixels share one set of
// coefficients.
INSTANTIATE_TEST_SUITE_P(Cases, GuidedFilterOracle,
                         ::testing::Values(GuidedCase{2, 5.0f}, GuidedCase{0, 50.0f},
                                           GuidedCase{40, 200.0f}));

// A guide of 9 in every channel has zero variance and epsilon 0 leaves the covariance singular, so
// the output must still be finite and equal the smoothed mean.
TEST_F(GuidedFilter, FlatGuideWithoutRegularisationGivesTheWindowMean)
{
    ASSERT_EQ(depth_.status(), 0u);
    uploadGuide(HostImage<uchar4>(kWidth, kHeight, uchar4{9, 9, 9, 0}));
    const HostImage<float> p = randomImage<float>(kWidth, kHeight, 4, 0.0f, 10.0f);
    upload(p, plane(0), P());
    filter(plane(0), plane(1), 1, 0.0f);
    const HostImage<float> actual = download<float>(plane(1), P(), kWidth, kHeight);
    for (int y = 0; y < int(kHeight); ++y)
        for (int x = 0; x < int(kWidth); ++x) {
            // a = 0 everywhere: the output is the mean over the window of the window means.
            double sum = 0.0, n = 0.0;
            // Radius 1 windows clipped to the image: 3 by 3 inside, 2 by 2 at a corner.
            for (int j = std::max(0, y - 1); j <= std::min(int(kHeight) - 1, y + 1); ++j)
                for (int i = std::max(0, x - 1); i <= std::min(int(kWidth) - 1, x + 1); ++i) {
                    double inner = 0.0, m = 0.0;
                    for (int jj = std::max(0, j - 1); jj <= std::min(int(kHeight) - 1, j + 1); ++jj)
                        for (int ii = std::max(0, i - 1); ii <= std::min(int(kWidth) - 1, i + 1);
                             ++ii)
                            inner += p.at(ii, jj), m += 1.0;
                    sum += inner / m, n += 1.0;
                }
            ASSERT_TRUE(std::isfinite(actual.at(x, y)));
            ASSERT_NEAR(actual.at(x, y), sum / n, 1e-4) << x << "," << y;
        }
}

// The blend reads a and b from planes 1 to 4 and p from plane 0, forms q = a·I + b, and writes k·q
// + (1 − k)·p into plane 0 with k = 2 / (p − q + 2); for example p − q = 2 gives k = 0.5, the
// midpoint. A zero divisor leaves p unchanged.
TEST_F(GuidedFilter, BlendFavoursTheGuidedValueWhereTheyAgree)
{
    ASSERT_EQ(depth_.status(), 0u);
    const HostImage<uchar4> guide = randomGuide(5);
    uploadGuide(guide);
    // Small slopes keep q near b: |a·I| is at most 3 · 0.02 · 255 = 15.3.
    const HostImage<float> ar = randomImage<float>(kWidth, kHeight, 6, -0.02f, 0.02f);
    const HostImage<float> ag = randomImage<float>(kWidth, kHeight, 7, -0.02f, 0.02f);
    const HostImage<float> ab = randomImage<float>(kWidth, kHeight, 8, -0.02f, 0.02f);
    const HostImage<float> b = randomImage<float>(kWidth, kHeight, 9, 5.0f, 15.0f);
    HostImage<float> p = randomImage<float>(kWidth, kHeight, 10, 0.0f, 20.0f);
    auto qAt = [&](uint32_t x, uint32_t y) {
        const Eigen::Vector3d I = rgbOf(guide.at(x, y));
        return float(double(ar.at(x, y)) * I[0] + double(ag.at(x, y)) * I[1] +
                     double(ab.at(x, y)) * I[2] + double(b.at(x, y)));
    };
    // Pixels where p equals q, and one where p - q + 2 is 0.
    p.at(3, 3) = qAt(3, 3);
    p.at(4, 4) = qAt(4, 4) - 2.0f;
    const HostImage<float>* inputs[4] = {&ar, &ag, &ab, &b};
    for (uint32_t k = 0; k < 4; ++k) upload(*inputs[k], plane(1 + k), P());
    upload(p, plane(0), P());
    applyGuidedCoefficients(c().d_pImageLeftRgba, plane(0), plane(1), plane(2), plane(3), plane(4),
                            kWidth, kHeight, c()._widthRgbaPitchBytes / 4, P() / 4, P() / 4);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const HostImage<float> actual = download<float>(plane(0), P(), kWidth, kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const float q = qAt(x, y), v = p.at(x, y), divisor = v - q + 2.0f;
            const float k = 2.0f / divisor;
            const float expected = divisor == 0.0f ? v : k * q + (1.0f - k) * v;
            // The tolerance grows with the expected value, since k can be large where the divisor
            // is near zero.
            ASSERT_NEAR(actual.at(x, y), expected, 1e-3f * (1.0f + std::fabs(expected)))
                << x << "," << y;
        }
    // Where p equals q the divisor is exactly 2, k is 1 and the result is q.
    EXPECT_FLOAT_EQ(actual.at(3, 3), qAt(3, 3));
    // The zero-divisor pixel must come back bit for bit as the input.
    EXPECT_EQ(actual.at(4, 4), p.at(4, 4));
}

}  // namespace
