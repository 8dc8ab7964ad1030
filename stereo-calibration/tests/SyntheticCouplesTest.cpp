// Synthetic couples of a known pose with rounded normal noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "CalibrationEngine.h"
#include "RandomDeviates.h"

namespace {

TEST(SyntheticCouples, IntegerCouplesOfTwoDepthsInsideBothImages)
{
    CalibrationEngine e(640, 480, false, 1, 3.0);
    const double K[9] = {500, 0, 320, 0, 500, 240, 0, 0, 1};
    e.setK_Left(K);
    e.setK_Right(K);
    std::srand(5);
    ASSERT_TRUE(e.addImageSynthetique());
    const std::vector<CalibCouple>& couples = e.getCouples();

    double pose[6];
    e.getCurrentPose(pose);
    const double expectedPose[6] = {0, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pose[i], expectedPose[i]);

    int groups[3] = {};
    double disparity[3] = {}, dy = 0.0, dy2 = 0.0;
    for (const CalibCouple& c : couples) {
        for (double v : {c.xL, c.yL, c.xR, c.yR}) ASSERT_EQ(v, std::trunc(v));
        EXPECT_EQ(c.xLu, c.xL);
        EXPECT_EQ(c.yRu, c.yR);
        // 15 pixels inside before the noise, which moves a coordinate by a few pixels at most.
        for (double x : {c.xL, c.xR}) {
            EXPECT_GT(x, 15 - 6);
            EXPECT_LT(x, 640 - 15 + 6);
        }
        for (double y : {c.yL, c.yR}) {
            EXPECT_GT(y, 15 - 6);
            EXPECT_LT(y, 480 - 15 + 6);
        }
        EXPECT_TRUE(c.valid && c.selected && c.spareFlag);
        EXPECT_FALSE(c.contour);
        EXPECT_EQ(c.score, 1.0);
        EXPECT_EQ(c.error, -1.0);
        EXPECT_EQ(c.spareValue, -1.0);
        EXPECT_EQ(c.weight, 1.0);
        EXPECT_EQ(c.level, 0);
        ASSERT_TRUE(c.group == 1 || c.group == 2);
        EXPECT_EQ(c.depth, c.group == 1 ? 250.0 : 50.0);
        ++groups[c.group];
        disparity[c.group] += c.xR - c.xL;
        dy += c.yR - c.yL;
        dy2 += (c.yR - c.yL) * (c.yR - c.yL);
    }
    const int n = static_cast<int>(couples.size());
    // Half the 2000 trials have X > 0; of the others every far point and about 55 % of the near
    // ones project inside both images.
    EXPECT_GT(n, 550);
    EXPECT_LT(n, 750);
    EXPECT_NEAR(groups[1], 200, 40);
    // Baseline 1 at depths 250 and 50 with a focal length of 500: 2 and 10 pixels.
    EXPECT_NEAR(disparity[1] / groups[1], 2.0, 0.25);
    EXPECT_NEAR(disparity[2] / groups[2], 10.0, 0.25);
    // y(right) - y(left): the difference of two rounded unit-normal deviates,
    // sqrt(2 (1 + 1/12)) = 1.47 pixels.
    const double mean = dy / n, spread = std::sqrt(dy2 / n - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.15);
    EXPECT_NEAR(spread, 1.47, 0.12);
    RecordProperty("yDifferenceSpread", std::to_string(spread));
}

// Leaves the normal generator without a cached deviate, whatever earlier calls left.
void emptyDeviateCache()
{
    std::srand(17);
    std::rand();
    std::rand();
    const int third = std::rand();
    std::srand(17);
    SampleNormal(0.0, 1.0);
    // A call that drew two values cached its second deviate: the next call returns it.
    if (std::rand() == third) SampleNormal(0.0, 1.0);
}

// The cameras and image of a case: each camera's K (fx, fy, cx, cy) and the engine's size.
struct SyntheticCase {
    const char* what;
    int width, height;
    double left[4], right[4];
};

const SyntheticCase kSyntheticCases[] = {
    {"equal cameras", 640, 480, {500, 500, 320, 240}, {500, 500, 320, 240}},
    // Non-square pixels, each camera its own principal point, and a wide image whose height cuts
    // off part of the near points: a camera or a side taken for the other keeps other trials.
    {"two different cameras", 800, 360, {520, 560, 410, 175}, {505, 540, 372, 196}},
};

TEST(SyntheticCouples, RoundedPositionsScatterAroundTheExactProjections)
{
    for (const SyntheticCase& k : kSyntheticCases) {
        SCOPED_TRACE(k.what);
        CalibrationEngine e(k.width, k.height, false, 1, 3.0);
        const double KL[9] = {k.left[0], 0, k.left[2], 0, k.left[1], k.left[3], 0, 0, 1};
        const double KR[9] = {k.right[0], 0, k.right[2], 0, k.right[1], k.right[3], 0, 0, 1};
        e.setK_Left(KL);
        e.setK_Right(KR);
        emptyDeviateCache();
        std::srand(23);
        ASSERT_TRUE(e.addImageSynthetique());

        // The same trials again from the same generator state: two draws give the point, and
        // each kept couple then draws two pairs of values for its four deviates.
        std::srand(23);
        struct Exact {
            double xl, yl, xr, yr;
        };
        std::vector<Exact> exact;
        const auto inside = [](double v, double size) { return 15 < v && v < size - 15; };
        for (int i = 0; i < 2000; ++i) {
            const double A = std::rand(), B = std::rand();
            const double X = A / 2147483647.0 * 100 - 50;
            if (X > 0) continue;
            const double Y = B / 2147483647.0 * 50 - 25;
            const double Z = i % 5 == 0 ? 250 : 50;
            const Exact p{k.left[2] + k.left[0] * X / Z, k.left[3] + k.left[1] * Y / Z,
                          k.right[2] + k.right[0] * (X + 1) / Z, k.right[3] + k.right[1] * Y / Z};
            if (!(inside(p.xl, k.width) && inside(p.xr, k.width) && inside(p.yl, k.height) &&
                  inside(p.yr, k.height)))
                continue;
            exact.push_back(p);
            for (int d = 0; d < 4; ++d) std::rand();
        }
        const std::vector<CalibCouple>& couples = e.getCouples();
        ASSERT_EQ(couples.size(), exact.size());
        double sum[4] = {};
        for (std::size_t c = 0; c < couples.size(); ++c) {
            const double d[4] = {couples[c].xL - exact[c].xl, couples[c].yL - exact[c].yl,
                                 couples[c].xR - exact[c].xr, couples[c].yR - exact[c].yr};
            for (int j = 0; j < 4; ++j) {
                ASSERT_LT(std::fabs(d[j]), 6.0) << c << " " << j;
                sum[j] += d[j];
            }
        }
        // Unit normal noise rounded to the nearest integer: no bias (truncating would give -0.5).
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(sum[j] / couples.size(), 0.0, 0.15) << j;
    }
}

}  // namespace
