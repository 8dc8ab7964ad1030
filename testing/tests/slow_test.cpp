// Cases above 320 x 240 (label slow).
#include <gtest/gtest.h>

#include "fixtures/disparity_metrics.h"
#include "fixtures/stereo_scene.h"
#include "test_support.h"

namespace kq::fixtures {
namespace {

TEST(StereoSceneSlow, LayeredBoxesAt1280x720)
{
    const StereoPair p = renderStereoPair(layeredBoxesScene({1280, 720}, -20.0, -90.0, 5));
    EXPECT_EQ(p.leftBgra.size(), cv::Size(1280, 720));
    EXPECT_LE(p.minDisparity, -90);
    const cv::Mat estimate =
        test::sadDisparity(p.leftGray, p.rightGray, p.minDisparity, p.maxDisparity, 4);
    cv::Mat region = test::innerVisible(p, 10);
    // The textureless patch cannot be matched by a window search.
    region(cv::Rect(64, 490, 205, 158)).setTo(0);
    const DisparityMetrics m = compareDisparity(estimate, p.disparityLeft, region);
    EXPECT_LT(m.bad2All, 0.08);
}

}  // namespace
}  // namespace kq::fixtures
