// The Aloe pair (label slow: its images are above 320 x 240).
#include "fixtures/aloe_pair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>

#include "fixtures/disparity_metrics.h"
#include "fixtures/reference_matchers.h"
#include "test_support.h"

namespace kq::fixtures {
namespace {

// Mean absolute grey difference between the left image and the right one warped by d (known
// pixels whose partner is inside the image).
double warpError(const StereoPair& p, const cv::Mat& d)
{
    const cv::Mat warped = test::warpRightToLeft(p.rightGray, d);
    cv::Mat diff;
    cv::absdiff(warped, p.leftGray, diff);
    cv::Mat region = cv::Mat::zeros(d.size(), CV_8U);
    for (int y = 0; y < d.rows; ++y)
        for (int x = 0; x < d.cols; ++x) {
            const float xr = x + d.at<float>(y, x);
            region.at<uchar>(y, x) = std::isfinite(xr) && xr >= 0 && xr <= d.cols - 1 ? 255 : 0;
        }
    return cv::mean(diff, region)[0];
}

TEST(AloePair, FullSizeTruthInTheEngineConvention)
{
    const StereoPair p = loadAloePair(AloeScale::Full);
    ASSERT_EQ(p.leftBgra.size(), cv::Size(1282, 1110));
    ASSERT_EQ(p.leftBgra.type(), CV_8UC4);
    ASSERT_EQ(p.rightGray.type(), CV_8UC1);
    EXPECT_TRUE(p.disparityRight.empty());
    EXPECT_TRUE(p.occludedLeft.empty());
    const cv::Mat raw = cv::imread(fixturesDataDir() + "/aloeGT.png", cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(cv::countNonZero(p.disparityLeft == p.disparityLeft), cv::countNonZero(raw));
    EXPECT_EQ(p.minDisparity, -211);
    EXPECT_LT(p.maxDisparity, 0);
    const cv::Point at(600, 500);
    EXPECT_EQ(p.disparityLeft.at<float>(at), -static_cast<float>(raw.at<uchar>(at)));
    // The right image warped by the truth matches the left; by the opposite sign it does not.
    EXPECT_LT(warpError(p, p.disparityLeft), 10.0);
    EXPECT_GT(warpError(p, -p.disparityLeft), 2.0 * warpError(p, p.disparityLeft));
}

TEST(AloePair, HalfSizeAndItsReferenceRuns)
{
    const StereoPair p = loadAloePair(AloeScale::Half);
    ASSERT_EQ(p.leftBgra.size(), cv::Size(641, 555));
    EXPECT_GE(p.minDisparity, -106);
    EXPECT_LE(p.minDisparity, -100);
    EXPECT_LT(warpError(p, p.disparityLeft), 10.0);

    const ReferenceRun sgbm =
        runStereoSgbm(p.leftBgra, p.rightBgra, p.minDisparity, p.maxDisparity, 5);
    const DisparityMetrics s = compareDisparity(sgbm.disparity, p.disparityLeft);
    EXPECT_LT(s.bad2Estimated, 0.15);
    EXPECT_GT(s.density, 0.7);
    const ReferenceRun bm =
        runStereoBm(p.leftBgra, p.rightBgra, p.minDisparity, p.maxDisparity, 11);
    const DisparityMetrics b = compareDisparity(bm.disparity, p.disparityLeft);
    EXPECT_LT(b.bad2Estimated, 0.25);
    EXPECT_GT(b.density, 0.4);
    std::printf(
        "Aloe half size: SGBM bad-2 %.3f (all %.3f), density %.3f, %.0f ms; BM bad-2 %.3f, density "
        "%.3f\n",
        s.bad2Estimated, s.bad2All, s.density, sgbm.milliseconds, b.bad2Estimated, b.density);
}

TEST(AloePair, MissingFilesAreReported)
{
    EXPECT_THROW(loadAloePair(AloeScale::Half, "/nonexistent"), std::runtime_error);
}

}  // namespace
}  // namespace kq::fixtures
