/*
 * Checks compareDisparity, compareOcclusion and decodeEngineDisparity on small hand-built maps, so
 * every expected count and rate can be worked out by hand. NaN marks an unknown truth pixel or a
 * pixel the estimate left empty. The cases cover an error exactly at the threshold, region and
 * estimated masks, a map with no truth at all, and the split of an engine map into disparity,
 * occlusion and estimated masks.
 */
#include "fixtures/disparity_metrics.h"

#include <gtest/gtest.h>

#include <limits>

namespace kq::fixtures {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Ten rows of ten pixels, truth -5 except row 0 (unknown). The estimate by row: rows 1-6 exact,
// row 7 off by 1.5, row 8 off by 3, row 9 a hole.
struct HandMade {
    cv::Mat truth{10, 10, CV_32F, cv::Scalar(-5.0f)};
    cv::Mat estimate{10, 10, CV_32F, cv::Scalar(-5.0f)};
    // Row 0 is NaN in both maps, so it drops out of every count. Row 9 is NaN only in the
    // estimate, which makes it a hole that has truth but no estimate.
    HandMade()
    {
        truth.row(0).setTo(kNaN);
        estimate.row(0).setTo(kNaN);
        estimate.row(7).setTo(-6.5f);
        estimate.row(8).setTo(-2.0f);
        estimate.row(9).setTo(kNaN);
    }
};

TEST(DisparityMetrics, RatesOnAHandMadeMap)
{
    const HandMade h;
    const DisparityMetrics m = compareDisparity(h.estimate, h.truth);
    // 100 pixels minus row 0 gives 90 with truth, and minus the hole row 9 leaves 80 that are
    // estimated.
    EXPECT_EQ(m.truthPixels, 90);
    EXPECT_EQ(m.estimatedPixels, 80);
    // Over all truth pixels a hole counts as bad. Bad-1 is rows 7, 8 and 9, so 30 of 90; bad-2 is
    // rows 8 and 9, so 20 of 90.
    EXPECT_DOUBLE_EQ(m.bad1All, 30.0 / 90.0);
    EXPECT_DOUBLE_EQ(m.bad2All, 20.0 / 90.0);
    // Over estimated pixels only, bad-1 is rows 7 and 8 (20 of 80) and bad-2 is row 8 alone (10 of
    // 80).
    EXPECT_DOUBLE_EQ(m.bad1Estimated, 20.0 / 80.0);
    EXPECT_DOUBLE_EQ(m.bad2Estimated, 10.0 / 80.0);
    EXPECT_DOUBLE_EQ(m.meanAbsError, (10 * 1.5 + 10 * 3.0) / 80.0);
    EXPECT_DOUBLE_EQ(m.density, 80.0 / 90.0);
}

TEST(DisparityMetrics, AnErrorOfExactlyTheThresholdIsNotBad)
{
    cv::Mat truth(1, 4, CV_32F, cv::Scalar(-3.0f));
    // Errors of exactly 1 and 2 must not count as bad, so the test expects bad-1 of 2/4 and bad-2
    // of 1/4.
    cv::Mat estimate = (cv::Mat_<float>(1, 4) << -4.0f, -1.0f, -3.0f, -5.5f);
    const DisparityMetrics m = compareDisparity(estimate, truth);
    EXPECT_DOUBLE_EQ(m.bad1All, 2.0 / 4.0);  // errors 1, 2, 0, 2.5
    EXPECT_DOUBLE_EQ(m.bad2All, 1.0 / 4.0);
}

TEST(DisparityMetrics, RegionAndEstimatedMasks)
{
    const HandMade h;
    cv::Mat region = cv::Mat::zeros(10, 10, CV_8U);
    region.rowRange(6, 10).setTo(255);  // rows 6 to 9: exact, 1.5, 3, hole
    // The region keeps 4 rows, so 40 truth pixels. Rows 7, 8 and 9 are bad-1, and density is 30
    // estimated of 40.
    DisparityMetrics m = compareDisparity(h.estimate, h.truth, region);
    EXPECT_EQ(m.truthPixels, 40);
    EXPECT_DOUBLE_EQ(m.bad1All, 30.0 / 40.0);
    EXPECT_DOUBLE_EQ(m.density, 30.0 / 40.0);

    // An explicit mask overrides finiteness: row 8 declared not estimated, the hole is not in
    // the region any more.
    cv::Mat estimated(10, 10, CV_8U, cv::Scalar(255));
    estimated.row(8).setTo(0);
    region.row(9).setTo(0);
    // The region now holds rows 6 to 8, which is 30 truth pixels, and the mask leaves rows 6 and 7
    // as estimated (20). Only row 7 is bad-1, and the mean error is 10 * 1.5 / 20 = 0.75.
    m = compareDisparity(h.estimate, h.truth, region, estimated);
    EXPECT_EQ(m.truthPixels, 30);
    EXPECT_EQ(m.estimatedPixels, 20);
    EXPECT_DOUBLE_EQ(m.bad1Estimated, 10.0 / 20.0);
    EXPECT_DOUBLE_EQ(m.bad2Estimated, 0.0);
    EXPECT_DOUBLE_EQ(m.meanAbsError, 15.0 / 20.0);
}

TEST(DisparityMetrics, NoTruthGivesZeroRates)
{
    const cv::Mat truth(3, 3, CV_32F, cv::Scalar(kNaN));
    // With no finite truth pixel the rates come out as 0 rather than dividing by zero.
    const DisparityMetrics m = compareDisparity(cv::Mat::zeros(3, 3, CV_32F), truth);
    EXPECT_EQ(m.truthPixels, 0);
    EXPECT_EQ(m.bad1All, 0.0);
    EXPECT_EQ(m.density, 0.0);
}

TEST(OcclusionMetrics, PrecisionAndRecall)
{
    cv::Mat actual = cv::Mat::zeros(4, 5, CV_8U), predicted = cv::Mat::zeros(4, 5, CV_8U);
    actual.colRange(0, 2).setTo(255);     // 8 occluded pixels
    predicted.colRange(1, 4).setTo(255);  // 12 predicted, 4 of them right
    OcclusionMetrics m = compareOcclusion(predicted, actual);
    EXPECT_EQ(m.truePositives, 4);
    EXPECT_EQ(m.predicted, 12);
    EXPECT_EQ(m.actual, 8);
    EXPECT_DOUBLE_EQ(m.precision, 4.0 / 12.0);
    EXPECT_DOUBLE_EQ(m.recall, 4.0 / 8.0);

    m = compareOcclusion(cv::Mat::zeros(4, 5, CV_8U), cv::Mat::zeros(4, 5, CV_8U));
    // When nothing is predicted and nothing is occluded, precision and recall are both reported as
    // 1.
    EXPECT_EQ(m.precision, 1.0);
    EXPECT_EQ(m.recall, 1.0);

    cv::Mat region = cv::Mat::zeros(4, 5, CV_8U);
    // A region value of 1 counts as inside. Row 0 holds actual columns 0 and 1, predicted columns
    // 1 to 3, and they share one column.
    region.row(0).setTo(1);
    m = compareOcclusion(predicted, actual, region);
    EXPECT_EQ(m.predicted, 3);
    EXPECT_EQ(m.actual, 2);
    EXPECT_EQ(m.truePositives, 1);
}

TEST(EngineDisparity, SplitsOcclusionMarksAndFillValues)
{
    // By the expected masks, 50000 - 6 decodes to -6 and is marked occluded. -9999 and NaN are
    // neither estimated nor occluded, while -7.5 and 24999 count as estimated.
    const cv::Mat raw = (cv::Mat_<float>(1, 5) << -7.5f, 50000.0f - 6.0f, -9999.0f, kNaN, 24999.0f);
    const EngineDisparity e = decodeEngineDisparity(raw);
    EXPECT_EQ(e.disparity.at<float>(0, 0), -7.5f);
    EXPECT_EQ(e.disparity.at<float>(0, 1), -6.0f);
    const cv::Mat occluded = (cv::Mat_<uchar>(1, 5) << 0, 255, 0, 0, 0);
    const cv::Mat estimated = (cv::Mat_<uchar>(1, 5) << 255, 0, 0, 0, 255);
    EXPECT_EQ(cv::norm(e.occluded, occluded, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(e.estimated, estimated, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace kq::fixtures
