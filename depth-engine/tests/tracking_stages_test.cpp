// The tracking stages against naive oracles: gradients, strong-gradient selection, points and
// Jacobians, residuals, weights, lambda and the normal-equation products.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>

#include "Modules/Tracking/tracking.h"
#include "Modules/Utils/compact.h"
#include "depth_test_support.h"
#include "stage_test_support.h"
#include "tracking_test_support.h"

namespace {

using Grey = HostImage<uint8_t>;

// Reads a pixel with its coordinates clamped to the image, so edge pixels repeat outward; at x =
// -1 it returns column 0, and on a 1 x 1 image every neighbour is the one pixel.
int clampedAt(const Grey& g, int x, int y)
{
    return g.at(std::clamp(x, 0, int(g.width) - 1), std::clamp(y, 0, int(g.height) - 1));
}

// Reproducible per seed: the same seed, count and interval always give the same values from the
// uniform distribution over low .. high.
std::vector<float> randomFloats(size_t n, uint32_t seed, float low, float high)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(low, high);
    std::vector<float> v(n);
    for (float& f : v) f = u(gen);
    return v;
}

// ---- Gradients and strong-gradient selection ----------------------------------------------

TEST(TrackingGradient, CentralDifferencesHalvedAndTheirMeanAbsoluteValue)
{
    CurrentContext context;
    // The 1 x 1 size has every clamped neighbour equal to the centre, so both gradients and the
    // norm must come out 0 there.
    for (const auto& [w, h] : {std::pair{45u, 11u}, std::pair{1u, 1u}, std::pair{33u, 9u}}) {
        const Grey g = randomImage<uint8_t>(w, h, 40 + w, 0, 255);
        DevicePlane<uint8_t> in(w, h);
        DevicePlane<float> norm(w, h, kOtherPitch), gx(w, h), gy(w, h);
        in.upload(g);
        // gx and gy are made alike and so share a pitch, which is why one element pitch serves
        // both; norm has extra row bytes so that mixing up the two pitches shows.
        computeTrackingGradient(in.get(), norm.get(), gx.get(), gy.get(), w, h, in.pitchBytes(),
                                elementPitch(norm), elementPitch(gx));
        const Map n = norm.download(), x = gx.download(), y = gy.download();
        for (int j = 0; j < int(h); ++j)
            for (int i = 0; i < int(w); ++i) {
                // Halved central differences with repeated edges: at i = 0 this is (g[1] - g[0]) /
                // 2. Exact equality holds because differences of bytes halved are exact in float.
                const float ex = float(clampedAt(g, i + 1, j) - clampedAt(g, i - 1, j)) / 2.0f;
                const float ey = float(clampedAt(g, i, j + 1) - clampedAt(g, i, j - 1)) / 2.0f;
                ASSERT_EQ(x.at(i, j), ex) << i << "," << j;
                ASSERT_EQ(y.at(i, j), ey) << i << "," << j;
                ASSERT_EQ(n.at(i, j), (std::fabs(ex) + std::fabs(ey)) / 2.0f) << i << "," << j;
            }
    }
    // A vertical step of 100: gx = 50 on both sides of it, the norm 25.
    Grey step(8, 4, 0);
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 4; i < 8; ++i) step.at(i, j) = 100;
    DevicePlane<uint8_t> in(8, 4);
    DevicePlane<float> norm(8, 4), gx(8, 4), gy(8, 4);
    in.upload(step);
    computeTrackingGradient(in.get(), norm.get(), gx.get(), gy.get(), 8, 4, in.pitchBytes(),
                            elementPitch(norm), elementPitch(gx));
    // At x = 3 the neighbours are 0 and 100, at x = 4 they are 0 and 100 again, so both give 50;
    // at x = 5 both neighbours are 100, giving 0. The norm at x = 4 is (50 + 0) / 2 = 25.
    EXPECT_EQ(gx.download().at(3, 1), 50.0f);
    EXPECT_EQ(gx.download().at(4, 1), 50.0f);
    EXPECT_EQ(gx.download().at(5, 1), 0.0f);
    EXPECT_EQ(norm.download().at(4, 1), 25.0f);
}

// Two rules, chosen by pixel count: up to 468 pixels, any gradient above 1 keeps its disparity;
// beyond that, only a gradient above 3 that equals the largest of its clamped 3 x 3 neighbourhood
// does. Every other pixel becomes kOccluded.
Map refineOracle(const Map& gradient, const Map& disparity)
{
    const int w = gradient.width, h = gradient.height;
    // The product is taken in 64 bits so that a large width times height cannot wrap before the
    // comparison.
    const bool small = uint64_t(w) * h <= 468;
    Map out(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float g = gradient.at(x, y);
            bool keep = g > 1.0f;
            if (!small) {
                float largest = g;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        largest = std::max(largest, gradient.at(std::clamp(x + dx, 0, w - 1),
                                                                std::clamp(y + dy, 0, h - 1)));
                // Equality with the neighbourhood's largest value lets a plateau of equal
                // gradients all be kept, not just one of them.
                keep = g > 3.0f && g == largest;
            }
            out.at(x, y) = keep ? disparity.at(x, y) : kOccluded;
        }
    return out;
}

TEST(RefineDisparityWithGradient, BothSidesOfTheSizeSwitch)
{
    CurrentContext context;
    // 20 x 20 and 26 x 18 (468 pixels) take the plain threshold; 67 x 7 (469) and 40 x 30 the
    // local maxima above 3. Whole-numbered gradients make ties with neighbours common.
    for (const auto& [w, h] :
         {std::pair{20u, 20u}, std::pair{26u, 18u}, std::pair{67u, 7u}, std::pair{40u, 30u}}) {
        const Map gradient = randomIntegers(w, h, 50 + w, 0, 6);
        const Map disparity = randomImage<float>(w, h, 60 + w, -40.0f, 0.0f);
        // Gradient, input and output planes each get a different pitch, so a kernel that reads one
        // with another's pitch gives the wrong pixels.
        DevicePlane<float> g(w, h, kOtherPitch), in(w, h), out(w, h, 2 * kOtherPitch);
        g.upload(gradient);
        in.upload(disparity);
        refineDisparityWithGradient(g.get(), in.get(), out.get(), w, h, elementPitch(g),
                                    elementPitch(in), elementPitch(out));
        const Map result = out.download();
        EXPECT_EQ(result.data, refineOracle(gradient, disparity).data) << w << " x " << h;
        // The two rules differ on these maps: a gradient of 2 is kept only by the plain one.
        size_t keptAtTwo = 0;
        for (size_t i = 0; i < result.data.size(); ++i)
            keptAtTwo += gradient.data[i] == 2.0f && result.data[i] != kOccluded;
        // A bool is compared with a bool: gradients of 2 survive exactly when the size takes the
        // plain rule, which proves both rules are reached.
        EXPECT_EQ(keptAtTwo > 0, uint64_t(w) * h <= 468) << w << " x " << h;
    }
    // In place.
    const Map gradient = randomIntegers(40, 30, 70, 0, 6);
    const Map disparity = randomImage<float>(40, 30, 71, -40.0f, 0.0f);
    DevicePlane<float> g(40, 30), d(40, 30);
    g.upload(gradient);
    d.upload(disparity);
    // The same plane is input and output. Each output depends only on the gradient plane and its
    // own pixel's disparity, so the oracle on the original disparity still applies.
    refineDisparityWithGradient(g.get(), d.get(), d.get(), 40, 30, elementPitch(g), elementPitch(d),
                                elementPitch(d));
    EXPECT_EQ(d.download().data, refineOracle(gradient, disparity).data);
}

// ---- Points and Jacobians -----------------------------------------------------------------

struct Intrinsics {
    // Defaults shared by the Jacobian and residual tests; the baseline enters only the depth from
    // disparity.
    float fx = 180.0f, fy = 170.0f, cx = 31.5f, cy = 20.0f, baseline = 0.12f;
};

// Pixel of point p after the increment (t, w): Rodrigues(w) p + t, projected.
std::array<double, 2> projectAfter(const Intrinsics& k, const std::array<double, 3>& p,
                                   const std::array<double, 6>& xi)
{
    // The first three entries of xi are the translation and the last three the rotation
    // parameters; R is read row by row.
    const Matrix3 R = rotationOf(xi[3], xi[4], xi[5]);
    double q[3];
    for (int i = 0; i < 3; ++i)
        q[i] = R[i * 3] * p[0] + R[i * 3 + 1] * p[1] + R[i * 3 + 2] * p[2] + xi[i];
    // Pinhole projection of the moved point, used for numerical derivatives below.
    return {k.fx * q[0] / q[2] + k.cx, k.fy * q[1] / q[2] + k.cy};
}

TEST(TrackingJacobians, PointsAndDerivativesOfTheProjectedIntensity)
{
    CurrentContext context;
    const uint32_t w = 64, h = 40, n = 300;
    const Intrinsics k;
    const Grey image = randomImage<uint8_t>(w, h, 80, 0, 255);
    const Map xGradient = randomImage<float>(w, h, 81, -60.0f, 60.0f);
    const Map yGradient = randomImage<float>(w, h, 82, -60.0f, 60.0f);
    std::mt19937 gen(83);
    std::vector<float2> entries(n);
    for (uint32_t e = 0; e < n; ++e) {
        const uint32_t x = gen() % w, y = gen() % h;
        // The packed pixel index is carried as raw bits in the float's x field, so it is copied in
        // with memcpy instead of being converted to a float value.
        const uint32_t index = packedPixelIndex(y, x);
        std::memcpy(&entries[e].x, &index, 4);
        // Entry 0 has disparity 0 to force a point at infinity; the rest are negative, and depth
        // uses the magnitude: a disparity of -10 gives Z = 180 * 0.12 / 10 = 2.16.
        entries[e].y = e == 0 ? 0.0f : -std::uniform_real_distribution<float>(0.5f, 40.0f)(gen);
    }
    DevicePlane<uint8_t> previous(w, h);
    DevicePlane<float> gx(w, h, kOtherPitch), gy(w, h, 2 * kOtherPitch);
    previous.upload(image);
    gx.upload(xGradient);
    gy.upload(yGradient);
    ElementArray<float2> compacted(entries);
    // Outputs are prefilled (7 for points, -3 for Jacobian columns) so any element the kernel
    // should not write, guard elements included, is seen unchanged.
    ElementArray<float4> points(n, make_float4(7.0f, 7.0f, 7.0f, 7.0f));
    // A deque keeps earlier elements in place while later ones are emplaced.
    std::deque<ElementArray<float>> J;
    for (int c = 0; c < 7; ++c) J.emplace_back(n, -3.0f);
    computeTrackingJacobians(compacted.get(), points.get(), previous.get(), gx.get(), gy.get(),
                             J[0].get(), J[1].get(), J[2].get(), J[3].get(), J[4].get(), J[5].get(),
                             J[6].get(), n, previous.pitchBytes(), elementPitch(gx),
                             elementPitch(gy), 0, k.fx, k.fy, k.cx, k.cy, k.baseline,
                             elementGrid(n), elementBlock());
    const std::vector<float4> p = points.all();
    std::vector<std::vector<float>> j;
    for (const auto& column : J) j.push_back(column.all());

    for (uint32_t e = 0; e < n; ++e) {
        uint32_t index;
        std::memcpy(&index, &entries[e].x, 4);
        const uint32_t x = packedColumn(index), y = packedRow(index);
        const double Z = double(k.fx) * k.baseline / std::fabs(entries[e].y);
        // The point's w component is left as it was filled.
        ASSERT_EQ(p[e].w, 7.0f);
        // The seventh column holds the previous image's intensity at the entry's pixel.
        ASSERT_EQ(j[6][e], float(image.at(x, y)));
        if (e == 0) {  // a disparity of 0: a point at infinity, no translation information
            EXPECT_TRUE(std::isinf(p[e].z));
            for (int c = 0; c < 3; ++c) EXPECT_EQ(j[c][e], 0.0f) << c;
            // With infinite depth the translation columns are zero while the rotation columns stay
            // finite.
            for (int c = 3; c < 6; ++c) EXPECT_TRUE(std::isfinite(j[c][e])) << c;
            continue;
        }
        // Back-projection of the pixel at depth Z; positions are checked with a tolerance that
        // grows with Z.
        const std::array<double, 3> point{(x - k.cx) * Z / k.fx, (y - k.cy) * Z / k.fy, Z};
        ASSERT_NEAR(p[e].x, point[0], 1e-5 * Z) << e;
        ASSERT_NEAR(p[e].y, point[1], 1e-5 * Z) << e;
        ASSERT_NEAR(p[e].z, point[2], 1e-5 * Z) << e;
        // Each column against the numerical derivative of the projection along its parameter.
        for (int c = 0; c < 6; ++c) {
            const double step = 1e-6;
            std::array<double, 6> plus{}, minus{};
            plus[c] = step;
            minus[c] = -step;
            const auto a = projectAfter(k, point, plus), b = projectAfter(k, point, minus);
            const double expected = xGradient.at(x, y) * (a[0] - b[0]) / (2 * step) +
                                    yGradient.at(x, y) * (a[1] - b[1]) / (2 * step);
            ASSERT_NEAR(j[c][e], expected, 1e-3 * std::max(1.0, std::fabs(expected)))
                << "column " << c << " element " << e;
        }
    }
    // Only the first n elements may be written; the guard elements after them keep their fill.
    for (uint32_t e = n; e < n + kGuardElements; ++e) {
        EXPECT_EQ(p[e].x, 7.0f);
        for (int c = 0; c < 7; ++c) EXPECT_EQ(j[c][e], -3.0f);
    }
}

// ---- Residuals, weights and lambda --------------------------------------------------------

struct Pose {
    // Row-major rotation, translation, and the photometric gain and offset applied to sampled
    // intensities.
    float r[9];
    float t[3];
    float gain, offset;
};

// The prediction of the current image for a point, or false when it is not seen.
bool predictionOracle(const Pose& p, const Intrinsics& k, const Grey& image, float4 point,
                      float& prediction)
{
    const float X = p.r[0] * point.x + p.r[1] * point.y + p.r[2] * point.z + p.t[0];
    const float Y = p.r[3] * point.x + p.r[4] * point.y + p.r[5] * point.z + p.t[1];
    const float Z = p.r[6] * point.x + p.r[7] * point.y + p.r[8] * point.z + p.t[2];
    // The negated comparison also rejects a NaN depth, not only points on or behind the camera
    // plane.
    if (!(Z > 0.0f)) return false;
    const float u = k.fx * X / Z + k.cx, v = k.fy * Y / Z + k.cy;
    // The pixel must lie in 0 .. width and 0 .. height, upper ends excluded; the negated form
    // again turns NaN coordinates into "not seen".
    if (!(u >= 0.0f && u < float(image.width) && v >= 0.0f && v < float(image.height)))
        return false;
    // The sample is read half a pixel further on and scaled by 255, and then the gain and offset
    // are applied, in the same order as the kernel's arithmetic, since exact equality is checked.
    prediction = p.gain * (255.0f * textureBilinear(image, u + 0.5f, v + 0.5f)) + p.offset;
    return true;
}

class TrackingResiduals : public ::testing::Test {
protected:
    static constexpr uint32_t w = 64, h = 40, n = 500;
    CurrentContext context_;
    Intrinsics k_;
    Grey image_ = randomImage<uint8_t>(w, h, 90, 0, 255);
    DevicePlane<uint8_t> current_{w, h};
    std::vector<float4> cloud_;
    std::vector<float> previous_ = randomFloats(n, 91, 0.0f, 255.0f);
    Pose pose_{};

    void SetUp() override
    {
        current_.upload(image_);
        // Points around the view: most seen, some beside the image, some behind the camera.
        std::mt19937 gen(92);
        // Depths from -0.3 put some points behind the camera; x and y scale with Z, so X / Z lies
        // within ±0.25, giving u from 180 * -0.25 + 31.5 = -13.5 to 76.5 on a width of 64, and
        // some points fall beside the image.
        std::uniform_real_distribution<float> across(-0.25f, 0.25f), down(-0.18f, 0.18f),
            depth(-0.3f, 3.0f);
        for (uint32_t e = 0; e < n; ++e) {
            const float Z = depth(gen);
            cloud_.push_back(make_float4(across(gen) * Z, down(gen) * Z, Z, 0.0f));
        }
        const Matrix3 R = rotationOf(0.02, -0.03, 0.01);
        for (int i = 0; i < 9; ++i) pose_.r[i] = float(R[i]);
        pose_.t[0] = 0.01f;
        pose_.t[1] = -0.02f;
        pose_.t[2] = 0.05f;
        pose_.gain = 1.1f;
        pose_.offset = -4.0f;
    }
};

TEST_F(TrackingResiduals, SquaredResidualsAndMask)
{
    ElementArray<float4> cloud(cloud_);
    ElementArray<float> previous(previous_), sqr(n, -1.0f), mask(n, -1.0f);
    const Pose& p = pose_;
    computeTrackingResiduals(cloud.get(), previous.get(), sqr.get(), mask.get(), current_.get(), w,
                             h, current_.pitchBytes(), p.r[0], p.r[1], p.r[2], p.r[3], p.r[4],
                             p.r[5], p.r[6], p.r[7], p.r[8], p.t[0], p.t[1], p.t[2], p.gain,
                             p.offset, k_.fx, k_.fy, k_.cx, k_.cy, n, elementGrid(n),
                             elementBlock());
    const std::vector<float> s = sqr.all(), m = mask.all();
    size_t seen = 0;
    for (uint32_t e = 0; e < n; ++e) {
        float prediction;
        if (!predictionOracle(p, k_, image_, cloud_[e], prediction)) {
            // An unseen point gets 0 in both the squared residual and the mask.
            ASSERT_EQ(s[e], 0.0f) << e;
            ASSERT_EQ(m[e], 0.0f) << e;
            continue;
        }
        ++seen;
        const float r = prediction - previous_[e];
        // Exact equality: the kernel must form prediction minus previous, then square it, in float
        // like the oracle.
        ASSERT_EQ(s[e], r * r) << e;
        ASSERT_EQ(m[e], 1.0f) << e;
    }
    // Between a third and all of the points seen, so both the seen and the unseen branch are
    // exercised.
    EXPECT_GT(seen, n / 3);
    EXPECT_LT(seen, n);
    for (uint32_t e = n; e < n + kGuardElements; ++e) EXPECT_EQ(s[e], -1.0f);
}

TEST_F(TrackingResiduals, WeightedResidualsWeightsAndLambda)
{
    ElementArray<float4> cloud(cloud_);
    ElementArray<float> previous(previous_), wsqr(n, -1.0f), wr(n, -1.0f), mask(n, -1.0f),
        weight(n, -1.0f), lambda(n, -1.0f);
    const Pose& p = pose_;
    const float robust = 0.01f;
    computeWeightedTrackingResiduals(cloud.get(), previous.get(), wsqr.get(), wr.get(), mask.get(),
                                     weight.get(), current_.get(), w, h, current_.pitchBytes(),
                                     p.r[0], p.r[1], p.r[2], p.r[3], p.r[4], p.r[5], p.r[6], p.r[7],
                                     p.r[8], p.t[0], p.t[1], p.t[2], p.gain, p.offset, k_.fx, k_.fy,
                                     k_.cx, k_.cy, robust, n, elementGrid(n), elementBlock());
    const std::vector<float> a = wsqr.all(), b = wr.all(), m = mask.all(), wt = weight.all();
    for (uint32_t e = 0; e < n; ++e) {
        float prediction;
        if (!predictionOracle(p, k_, image_, cloud_[e], prediction)) {
            for (const auto* v : {&a, &b, &m, &wt}) ASSERT_EQ((*v)[e], 0.0f) << e;
            continue;
        }
        const float r = previous_[e] - prediction;
        // Robust weight 6 / (5 + robust * r * r): r = 0 gives 1.2, and r = 10 gives 6 / (5 + 1) =
        // 1.
        const float expectedWeight = 6.0f / (5.0f + robust * r * r);
        ASSERT_EQ(wt[e], expectedWeight) << e;
        ASSERT_EQ(a[e], expectedWeight * r * r) << e;
        // The weighted residual keeps the sign of previous minus prediction, unlike the squared
        // one.
        ASSERT_EQ(b[e], expectedWeight * r) << e;
        ASSERT_EQ(m[e], 1.0f) << e;
    }
    for (uint32_t e = n; e < n + kGuardElements; ++e) EXPECT_EQ(wt[e], -1.0f);

    // Lambda from the weighted squared residuals.
    computeTrackingLambda(wsqr.get(), lambda.get(), n, 0.5f, elementGrid(n), elementBlock());
    const std::vector<float> l = lambda.all();
    // Lambda applies the same form to the weighted squared residual with 0.5: a = 2 gives 12 / 6 =
    // 2.
    for (uint32_t e = 0; e < n; ++e) ASSERT_EQ(l[e], a[e] * 6.0f / (5.0f + 0.5f * a[e])) << e;
    for (uint32_t e = n; e < n + kGuardElements; ++e) EXPECT_EQ(l[e], -1.0f);
}

TEST_F(TrackingResiduals, AnIdentityPoseOnTheSameImageLeavesNoResidual)
{
    // Points at the pixels themselves, seen again by the unmoved camera with gain 1, offset 0.
    std::vector<float4> points;
    std::vector<float> previous;
    for (uint32_t y = 0; y < h; y += 3)
        for (uint32_t x = 0; x < w; x += 5) {
            // Each point is placed at its pixel's back-projection at depth 2, so the identity pose
            // projects it onto that pixel exactly, up to float rounding.
            const float Z = 2.0f;
            points.push_back(
                make_float4((float(x) - k_.cx) * Z / k_.fx, (float(y) - k_.cy) * Z / k_.fy, Z, 0));
            previous.push_back(image_.at(x, y));
        }
    const uint32_t count = uint32_t(points.size());
    ElementArray<float4> cloud(points);
    ElementArray<float> prev(previous), sqr(count, -1.0f), mask(count, -1.0f);
    // Identity rotation, zero translation, gain 1 and offset 0; the residual left is only
    // rounding, below 1e-6.
    computeTrackingResiduals(cloud.get(), prev.get(), sqr.get(), mask.get(), current_.get(), w, h,
                             current_.pitchBytes(), 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1.0f, 0.0f,
                             k_.fx, k_.fy, k_.cx, k_.cy, count, elementGrid(count), elementBlock());
    for (const float s : sqr.values()) ASSERT_LT(s, 1e-6f);
    for (const float m : mask.values()) ASSERT_EQ(m, 1.0f);
}

// ---- Normal equations ---------------------------------------------------------------------

TEST(NormalEquations, RowProductsAndRightHandSide)
{
    CurrentContext context;
    const uint32_t n = 700;
    std::vector<std::vector<float>> jHost;
    std::deque<ElementArray<float>> J;
    for (int c = 0; c < 7; ++c) {
        jHost.push_back(randomFloats(n, 100 + c, -300.0f, 300.0f));
        J.emplace_back(jHost.back());
    }
    const std::vector<float> wHost = randomFloats(n, 110, 0.0f, 1.2f);
    const std::vector<float> rHost = randomFloats(n, 111, -50.0f, 50.0f);
    ElementArray<float> weight(wHost), residu(rHost);
    // a[i][j] for j = i .. 7 (index j - i).
    std::vector<std::deque<ElementArray<float>>> a(7);
    for (int i = 0; i < 7; ++i)
        for (int j = i; j < 8; ++j) a[i].emplace_back(n, -1.0f);
    std::deque<ElementArray<float>> b;
    for (int i = 0; i < 7; ++i) b.emplace_back(n, -1.0f);
    // Maps an (i, j) pair onto the storage of a[i]; it is valid only for j >= i.
    auto A = [&](int i, int j) { return a[i][j - i].get(); };
    const dim3 grid = elementGrid(n), block = elementBlock();
    auto Jp = [&](int c) { return J[c].get(); };
    // Each row kernel takes the Jacobian columns from its own row onward and writes that row's
    // products of the upper triangle.
    computeNormalEquationsRow0(Jp(0), Jp(1), Jp(2), Jp(3), Jp(4), Jp(5), Jp(6), A(0, 0), A(0, 1),
                               A(0, 2), A(0, 3), A(0, 4), A(0, 5), A(0, 6), A(0, 7), weight.get(),
                               n, grid, block);
    computeNormalEquationsRow1(Jp(1), Jp(2), Jp(3), Jp(4), Jp(5), Jp(6), A(1, 1), A(1, 2), A(1, 3),
                               A(1, 4), A(1, 5), A(1, 6), A(1, 7), weight.get(), n, grid, block);
    computeNormalEquationsRow2(Jp(2), Jp(3), Jp(4), Jp(5), Jp(6), A(2, 2), A(2, 3), A(2, 4),
                               A(2, 5), A(2, 6), A(2, 7), weight.get(), n, grid, block);
    computeNormalEquationsRow3(Jp(3), Jp(4), Jp(5), Jp(6), A(3, 3), A(3, 4), A(3, 5), A(3, 6),
                               A(3, 7), weight.get(), n, grid, block);
    computeNormalEquationsRow4(Jp(4), Jp(5), Jp(6), A(4, 4), A(4, 5), A(4, 6), A(4, 7),
                               weight.get(), n, grid, block);
    computeNormalEquationsRow5(Jp(5), Jp(6), A(5, 5), A(5, 6), A(5, 7), weight.get(), n, grid,
                               block);
    computeNormalEquationsRow6(Jp(6), A(6, 6), A(6, 7), weight.get(), n, grid, block);
    // The right-hand side multiplies each Jacobian column by the residual alone, without the
    // weight.
    computeNormalEquationsRhs(Jp(0), Jp(1), Jp(2), Jp(3), Jp(4), Jp(5), Jp(6), b[0].get(),
                              b[1].get(), b[2].get(), b[3].get(), b[4].get(), b[5].get(),
                              b[6].get(), residu.get(), n, grid, block);
    for (int i = 0; i < 7; ++i) {
        for (int j = i; j < 8; ++j) {
            const std::vector<float> out = a[i][j - i].all();
            for (uint32_t e = 0; e < n; ++e) {
                const float expected =
                    j < 7 ? jHost[i][e] * jHost[j][e] * wHost[e] : jHost[i][e] * wHost[e];
                ASSERT_EQ(out[e], expected) << "a" << i << j << " element " << e;
            }
            // Elements beyond n must keep the -1 fill in every output.
            for (uint32_t e = n; e < n + kGuardElements; ++e) ASSERT_EQ(out[e], -1.0f);
        }
        const std::vector<float> rhs = b[i].all();
        for (uint32_t e = 0; e < n; ++e)
            ASSERT_EQ(rhs[e], jHost[i][e] * rHost[e]) << "b" << i << " element " << e;
        for (uint32_t e = n; e < n + kGuardElements; ++e) ASSERT_EQ(rhs[e], -1.0f);
    }
}

}  // namespace
