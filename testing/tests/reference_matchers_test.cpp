/*
 * Runs runStereoSgbm and runStereoBm on rendered synthetic pairs. Each run must return a float map
 * the size of the left image along with a non-negative time, and it is scored against the rendered
 * truth inside a margin of the visible region. A second case feeds grey images with a fixed search
 * range instead of the scene's range.
 */
#include "fixtures/reference_matchers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/disparity_metrics.h"
#include "fixtures/stereo_scene.h"
#include "test_support.h"

namespace kq::fixtures {
namespace {

TEST(ReferenceMatchers, SgbmAndBmFindTheLayeredScene)
{
    const StereoPair p = renderStereoPair(layeredBoxesScene({160, 120}, -4.0, -14.0, 8));
    // Scoring is restricted to visible pixels with a margin of 3, so the borders and occlusion
    // bands do not count.
    const cv::Mat region = test::innerVisible(p, 3);
    const ReferenceRun sgbm =
        runStereoSgbm(p.leftBgra, p.rightBgra, p.minDisparity, p.maxDisparity);
    const ReferenceRun bm = runStereoBm(p.leftBgra, p.rightBgra, p.minDisparity, p.maxDisparity);
    // Both runs go through the same checks.
    for (const ReferenceRun* run : {&sgbm, &bm}) {
        ASSERT_EQ(run->disparity.type(), CV_32F);
        ASSERT_EQ(run->disparity.size(), p.leftBgra.size());
        EXPECT_GE(run->milliseconds, 0.0);
        const DisparityMetrics m = compareDisparity(run->disparity, p.disparityLeft, region);
        EXPECT_LT(m.bad1Estimated, 0.05);
        EXPECT_GT(m.density, 0.8);
        // The matchers leave the left columns without a partner unmatched.
        EXPECT_TRUE(std::isnan(run->disparity.at<float>(60, 2)));
    }
}

TEST(ReferenceMatchers, GreyAndColourInputsAreAccepted)
{
    const StereoPair p = renderStereoPair(frontoParallelScene({160, 120}, -7.0, 3));
    // The search range [-16, 0] is wider than the true -7, so the matcher has to find the plane
    // and not just be told where it is.
    const ReferenceRun grey = runStereoSgbm(p.leftGray, p.rightGray, -16, 0, 5);
    const DisparityMetrics m =
        compareDisparity(grey.disparity, p.disparityLeft, test::innerVisible(p, 3));
    EXPECT_LT(m.bad1Estimated, 0.01);
    EXPECT_NEAR(grey.disparity.at<float>(60, 80), -7.0f, 0.25f);
}

}  // namespace
}  // namespace kq::fixtures
