// The warp of the previous disparity and variance: a naive oracle on random maps, known planes
// moved by known motions, the nearest surface winning, and the variance following the winner
// when sources collide in one block and across blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Tracking/tracking.h"
#include "depth_test_support.h"
#include "stage_test_support.h"
#include "tracking_test_support.h"

namespace {

struct Motion {
    Matrix3 R{1, 0, 0, 0, 1, 0, 0, 0, 1};
    float t[3] = {0, 0, 0};
};

struct Camera {
    float fx = 100.0f, fy = 90.0f, cx = 35.5f, cy = 11.0f, baseline = 0.1f;
};

struct Warped {
    Map disparity, variance;
};

uint32_t bitsOf(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Sequential warp: sources in row order; a target keeps the largest disparity magnitude and,
// among the sources of that magnitude, the largest propagated variance.
Warped warpOracle(const Map& d, const Map& v, const Motion& m, const Camera& c)
{
    const uint32_t w = d.width, h = d.height;
    Map key(w, h, 0.0f), variance(w, h, 0.0f);
    float r[9];
    for (int i = 0; i < 9; ++i) r[i] = float(m.R[i]);
    const float fxb = c.fx * c.baseline;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const float disparity = d.at(x, y);
            if (!(disparity <= -0.1f)) continue;
            const float Z = fxb / -disparity;
            const float X = (float(x) * (1.0f / c.fx) + (-c.cx / c.fx)) * Z;
            const float Y = (float(y) * (1.0f / c.fy) + (-c.cy / c.fy)) * Z;
            const float Xm = r[0] * X + r[1] * Y + r[2] * Z + m.t[0];
            const float Ym = r[3] * X + r[4] * Y + r[5] * Z + m.t[1];
            const float Zm = r[6] * X + r[7] * Y + r[8] * Z + m.t[2];
            if (!(Zm > 0.0f)) continue;
            const float u = c.fx * Xm / Zm + c.cx, vv = c.fy * Ym / Zm + c.cy;
            if (!(u >= -0.5f && u < float(w) - 0.5f && vv >= -0.5f && vv < float(h) - 0.5f))
                continue;
            const uint32_t tx = std::min(uint32_t(std::floor(u + 0.5f)), w - 1);
            const uint32_t ty = std::min(uint32_t(std::floor(vv + 0.5f)), h - 1);
            const float magnitude = fxb / Zm;
            const float ratio = magnitude / -disparity;
            const float propagated =
                std::max(v.at(x, y), 0.0f) * ((ratio * ratio) * (ratio * ratio)) + 0.25f;
            float& k = key.at(tx, ty);
            if (magnitude > k) {
                k = magnitude;
                variance.at(tx, ty) = propagated;
            } else if (bitsOf(magnitude) == bitsOf(k)) {
                variance.at(tx, ty) = std::max(variance.at(tx, ty), propagated);
            }
        }
    Warped out{Map(w, h), variance};
    for (size_t i = 0; i < key.data.size(); ++i)
        out.disparity.data[i] = key.data[i] == 0.0f ? kOccluded : -key.data[i];
    return out;
}

class DisparityWarp : public ::testing::Test {
protected:
    CurrentContext context_;
    Camera camera_;

    Warped warp(const Map& d, const Map& v, const Motion& m)
    {
        const uint32_t w = d.width, h = d.height;
        DevicePlane<float> previous(w, h), previousVariance(w, h, kOtherPitch);
        DevicePlane<float> warped(w, h, 2 * kOtherPitch), warpedVariance(w, h, 3 * kOtherPitch);
        previous.upload(d);
        previousVariance.upload(v);
        warped.upload(Map(w, h, 0.0f));
        warpedVariance.upload(Map(w, h, 123.0f));  // overwritten everywhere
        const Camera& c = camera_;
        float r[9];
        for (int i = 0; i < 9; ++i) r[i] = float(m.R[i]);
        warpPreviousDisparity(previous.get(), previousVariance.get(), warped.get(),
                              warpedVariance.get(), nullptr, w, h, elementPitch(previous),
                              elementPitch(previousVariance), elementPitch(warped),
                              elementPitch(warpedVariance), 0, r[0], r[1], r[2], r[3], r[4], r[5],
                              r[6], r[7], r[8], m.t[0], m.t[1], m.t[2], c.fx, 1.0f / c.fx, c.fy,
                              1.0f / c.fy, c.cx, -c.cx / c.fx, c.cy, -c.cy / c.fy, c.baseline);
        EXPECT_EQ(previous.download().data, d.data);
        return {warped.download(), warpedVariance.download()};
    }

    // Disparity of a fronto-parallel surface at depth Z.
    float disparityAt(float Z) const { return -(camera_.fx * camera_.baseline) / Z; }
};

TEST_F(DisparityWarp, MatchesTheOracleOnRandomMaps)
{
    const uint32_t w = 71, h = 23;
    Map d = randomImage<float>(w, h, 120, -30.0f, 0.5f);  // a few above -0.1 take no part
    d.at(5, 5) = -0.1f;
    d.at(6, 5) = std::nextafter(-0.1f, 0.0f);
    const Map v = randomImage<float>(w, h, 121, -1.0f, 20.0f);  // negatives count as 0
    for (const auto& [angles, t] : {std::pair{std::array<double, 3>{0.01, -0.02, 0.03},
                                              std::array<float, 3>{0.02f, -0.01f, 0.1f}},
                                    std::pair{std::array<double, 3>{0.0, 0.05, 0.0},
                                              std::array<float, 3>{-0.05f, 0.0f, -0.2f}}}) {
        Motion m;
        m.R = rotationOf(angles[0], angles[1], angles[2]);
        std::copy(t.begin(), t.end(), m.t);
        const Warped out = warp(d, v, m), expected = warpOracle(d, v, m, camera_);
        EXPECT_EQ(out.disparity.data, expected.disparity.data);
        EXPECT_EQ(out.variance.data, expected.variance.data);
        size_t unreached = 0;
        for (const float x : out.disparity.data) unreached += x == kOccluded;
        EXPECT_GT(unreached, 0u);
        EXPECT_LT(unreached, out.disparity.data.size());
    }
}

TEST_F(DisparityWarp, APlaneMovedSidewaysAndForward)
{
    const uint32_t w = 72, h = 22;
    const float Z = 2.0f, d = disparityAt(Z);  // -5
    const Map plane(w, h, d), variance(w, h, 4.0f);

    // Sideways by 0.06: every pixel moves fx * 0.06 / Z = 3 columns; the first 3 are unreached.
    Motion sideways;
    sideways.t[0] = 0.06f;
    const Warped s = warp(plane, variance, sideways);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            if (x < 3) {
                ASSERT_EQ(s.disparity.at(x, y), kOccluded) << x << "," << y;
                ASSERT_EQ(s.variance.at(x, y), 0.0f);
                continue;
            }
            ASSERT_NEAR(s.disparity.at(x, y), d, 1e-5f) << x << "," << y;
            ASSERT_NEAR(s.variance.at(x, y), 4.25f, 1e-5f) << x << "," << y;
        }

    // Forward by 0.5: the plane comes to Z = 1.5, its disparity grows by 4 / 3 and the variance
    // by (4 / 3)^4; the view expands about the principal point, so every target is reached.
    Motion forward;
    forward.t[2] = -0.5f;
    const Warped f = warp(plane, variance, forward);
    const float ratio = 2.0f / 1.5f;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const float px = camera_.cx + (float(x) - camera_.cx) / ratio;
            const float py = camera_.cy + (float(y) - camera_.cy) / ratio;
            // Pixels whose source lies well inside the image are reached.
            if (px < 1.0f || px > w - 2.0f || py < 1.0f || py > h - 2.0f) continue;
            if (f.disparity.at(x, y) == kOccluded) continue;  // a gap between expanded sources
            ASSERT_NEAR(f.disparity.at(x, y), d * ratio, 1e-4f) << x << "," << y;
            ASSERT_NEAR(f.variance.at(x, y), 4.0f * std::pow(ratio, 4.0f) + 0.25f, 1e-3f);
        }
    size_t reached = 0;
    for (const float x : f.disparity.data) reached += x != kOccluded;
    EXPECT_GT(reached, w * h / 2);
}

TEST_F(DisparityWarp, TheNearestSurfaceWinsAndItsVarianceFollows)
{
    // Background at Z = 4 (variance 9), a nearer square at Z = 2 (variance 1) across the boundary
    // of the first two blocks (columns 28 .. 35, rows 2 .. 13). Moved sideways by 0.08, the
    // square shifts 4 columns and the background 2: square pixels of block 0 land on targets of
    // block 1 that background pixels of both blocks also reach.
    const uint32_t w = 64, h = 16;
    Map d(w, h, disparityAt(4.0f)), v(w, h, 9.0f);
    for (uint32_t y = 2; y < 14; ++y)
        for (uint32_t x = 28; x < 36; ++x) {
            d.at(x, y) = disparityAt(2.0f);
            v.at(x, y) = 1.0f;
        }
    Motion m;
    m.t[0] = 0.08f;
    const Warped out = warp(d, v, m);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const bool square = y >= 2 && y < 14 && x >= 32 && x < 40;
            if (square) {
                ASSERT_NEAR(out.disparity.at(x, y), -5.0f, 1e-5f) << x << "," << y;
                ASSERT_NEAR(out.variance.at(x, y), 1.25f, 1e-5f) << x << "," << y;
            } else if (x >= 2 && !(y >= 2 && y < 14 && x >= 30 && x < 32)) {
                // Background, except the band uncovered beside the moved square (columns 30, 31,
                // whose background sources 28, 29 are hidden behind the square).
                ASSERT_NEAR(out.disparity.at(x, y), -2.5f, 1e-5f) << x << "," << y;
                ASSERT_NEAR(out.variance.at(x, y), 9.25f, 1e-5f) << x << "," << y;
            } else {
                ASSERT_EQ(out.disparity.at(x, y), kOccluded) << x << "," << y;
            }
        }
    const Warped expected = warpOracle(d, v, m, camera_);
    EXPECT_EQ(out.disparity.data, expected.disparity.data);
    EXPECT_EQ(out.variance.data, expected.variance.data);
}

TEST_F(DisparityWarp, EqualDisparitiesOnOneTargetKeepTheLargestVariance)
{
    // A plane moved back to twice its depth: the view shrinks by half about the principal
    // point, so about four sources of one disparity land on each target, from one block and
    // from neighbouring ones. The target keeps the largest of their propagated variances.
    const uint32_t w = 72, h = 24;
    const Map d(w, h, disparityAt(2.0f));
    const Map v = randomImage<float>(w, h, 130, 0.0f, 64.0f);
    Motion m;
    m.t[2] = 2.0f;
    const Warped out = warp(d, v, m);
    const Warped expected = warpOracle(d, v, m, camera_);
    EXPECT_EQ(out.disparity.data, expected.disparity.data);
    EXPECT_EQ(out.variance.data, expected.variance.data);
    // The target of the principal point's pixel (35.5 rounds to column 36) gathers the largest
    // variance of its sources 35 .. 37 on rows 10 .. 12.
    float largest = 0.0f;
    for (uint32_t y = 10; y <= 12; ++y)
        for (uint32_t x = 35; x <= 37; ++x)
            if (std::floor(camera_.cx + (float(x) - camera_.cx) / 2.0f + 0.5f) == 36.0f &&
                std::floor(camera_.cy + (float(y) - camera_.cy) / 2.0f + 0.5f) == 11.0f)
                largest = std::max(largest, v.at(x, y));
    EXPECT_NEAR(out.variance.at(36, 11), largest / 16.0f + 0.25f, 1e-5f);
    EXPECT_NEAR(out.disparity.at(36, 11), disparityAt(4.0f), 1e-5f);
}

}  // namespace
