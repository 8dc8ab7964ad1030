// The motion the odometry matcher follows: every kept track right for uniform motions of up to
// 10 pixels on a 640 x 480 texture, and why larger motions are not caught: a group of neighbouring
// tracks that agree on one false displacement along the motion passes both filters.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "CoupleTestSupport.h"
#include "OdometryMatcher.h"
#include "fixtures/stereo_scene.h"

namespace {

constexpr int kW = 640, kH = 480, kMargin = 16;

// One rendered texture larger than the frame; frame(sx, sy) is the view whose content has moved
// by (sx, sy) whole pixels.
class MovingTexture {
public:
    MovingTexture()
    {
        kq::fixtures::Scene scene =
            kq::fixtures::frontoParallelScene({kW + 2 * kMargin, kH + 2 * kMargin}, 0.0, 17);
        texture_ = kq::fixtures::renderStereoPair(scene).leftBgra;
    }
    cv::Mat frame(int sx, int sy) const
    {
        return texture_(cv::Rect(kMargin - sx, kMargin - sy, kW, kH)).clone();
    }

private:
    cv::Mat texture_;
};

TEST(OdometryMotion, EveryKeptTrackIsRightForMotionsUpToTenPixels)
{
    const MovingTexture texture;
    const cv::Mat first = texture.frame(0, 0);
    const struct {
        int sx, sy;
    } motions[] = {{0, 10}, {0, -10}, {10, 0}, {-10, 0}, {7, -7}, {-7, 7}};
    for (const auto& motion : motions) {
        SCOPED_TRACE(testing::Message() << "motion (" << motion.sx << ", " << motion.sy << ")");
        OdometryMatcher m(kW, kH);
        m.setBytesPerPixel(4);
        const cv::Mat moved = texture.frame(motion.sx, motion.sy);
        ASSERT_TRUE(m.addImage(first.data, 4000));
        ASSERT_TRUE(m.addImage(moved.data, 4000));
        m.Tracker(nullptr);
        unsigned n = 0;
        const CalibCouple* c = m.getMatchedPoints(n);
        EXPECT_GT(n, 2000u);
        int wrong = 0;
        for (unsigned k = 0; k < n; ++k)
            wrong += std::hypot(c[k].xR - c[k].xL - motion.sx, c[k].yR - c[k].yL - motion.sy) > 1.0;
        EXPECT_EQ(wrong, 0) << "of " << n;
    }
}

TEST(OdometryMotion, AGroupAgreeingOnAFalseDisplacementAlongTheMotionPassesBothFilters)
{
    // A camera moving straight down over a scene of varying depth: couples on a 10-pixel grid
    // move down by 14 to 22 pixels, smoothly over the image (no plane: the fundamental matrix is
    // determined, its epipolar lines are the columns). A group of 8 couples within 4 pixels of
    // (320, 240) all moved by (0, -14), as the flow lands a group of points on one false
    // position: their neighbourhood's median is their own displacement, and they lie on their
    // epipolar lines.
    std::vector<CalibCouple> couples;
    for (int y = 5; y < kH; y += 10)
        for (int x = 5; x < kW; x += 10)
            if (std::hypot(x - 320.0, y - 240.0) > 20.0) {
                const double dy =
                    18.0 + 4.0 * std::cos(2 * M_PI * x / kW) * std::cos(2 * M_PI * y / kH);
                couples.push_back(kqtest::selectedCouple(x, y, x, y + dy));
            }
    const std::size_t group = couples.size();
    for (int i = 0; i < 8; ++i) {
        const double x = 318 + i % 4, y = 238 + i / 4;
        couples.push_back(kqtest::selectedCouple(x, y, x, y - 14.0));
    }
    // One lone false track among right ones, for contrast: its neighbours outvote it.
    couples.push_back(kqtest::selectedCouple(100, 100, 100, 86));

    OdometryMatcher m(kW, kH);
    m.setCouples(couples);
    m.filterMatchsMedian();
    for (std::size_t i = group; i < group + 8; ++i) EXPECT_TRUE(m.getCouples()[i].selected) << i;
    EXPECT_FALSE(m.getCouples().back().selected);
    int n = 0;
    ASSERT_TRUE(m.filterCouplesByFundamental(n));
    for (std::size_t i = group; i < group + 8; ++i) EXPECT_TRUE(m.getCouples()[i].valid) << i;
    // The matrix is the motion's: the right couples are its inliers.
    int rightInliers = 0;
    for (std::size_t i = 0; i < group; ++i) rightInliers += m.getCouples()[i].valid;
    EXPECT_GE(rightInliers, 0.95 * group);
}

}  // namespace
