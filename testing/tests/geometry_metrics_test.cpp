/*
 * Checks rotationError and measureVerticalDisparity. The rotation error of an estimate is the
 * relative rotation to the truth, given in degrees both overall and per axis with its sign. The
 * vertical disparity of tracked corners is close to zero on a rendered rectified pair and recovers
 * a known vertical shift of the right image. An image without corners gives zero tracked points
 * and a zero rms.
 */
#include "fixtures/geometry_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/stereo_scene.h"

namespace kq::fixtures {
namespace {

// Turns a rotation vector in radians into its 3 x 3 matrix.
cv::Matx33d rodrigues(const cv::Vec3d& v)
{
    cv::Matx33d r;
    cv::Rodrigues(v, r);
    return r;
}

TEST(RotationError, PerAxisDegreesOfTheRelativeRotation)
{
    const cv::Matx33d truth = rodrigues({0.01, -0.02, 0.03});
    const double half = 0.5 * M_PI / 180.0;
    // Left-multiplying the truth by a 0.5 degree turn about x makes the relative rotation exactly
    // that turn.
    RotationError e = rotationError(rodrigues({half, 0, 0}) * truth, truth);
    EXPECT_NEAR(e.angle, 0.5, 1e-9);
    EXPECT_NEAR(e.axes[0], 0.5, 1e-9);
    EXPECT_NEAR(e.axes[1], 0.0, 1e-9);
    EXPECT_NEAR(e.axes[2], 0.0, 1e-9);

    e = rotationError(rodrigues({0, 0, -2 * half}) * truth, truth);
    // A turn of -1 degree about z keeps its sign per axis, while the overall angle is its
    // magnitude of 1.
    EXPECT_NEAR(e.axes[2], -1.0, 1e-9);
    EXPECT_NEAR(e.angle, 1.0, 1e-9);
    EXPECT_NEAR(rotationError(truth, truth).angle, 0.0, 1e-12);
}

TEST(VerticalDisparity, RectifiedPairMeasuresZeroAndAShiftMeasuresTheShift)
{
    const StereoPair p = renderStereoPair(layeredBoxesScene({320, 240}, -5.0, -20.0, 4));
    VerticalDisparity v =
        measureVerticalDisparity(p.leftBgra, p.rightBgra, p.minDisparity, p.maxDisparity);
    EXPECT_GT(v.tracked, 300);
    EXPECT_LT(std::fabs(v.mean), 0.03);
    EXPECT_LT(std::fabs(v.median), 0.03);
    EXPECT_LT(v.rms, 0.12);

    // The right image moved down by 1.5 rows.
    cv::Mat moved;
    // This affine matrix only translates content down by 1.5 rows. Replicating the border fills
    // the rows that open at the top.
    const cv::Matx23d shift(1, 0, 0, 0, 1, 1.5);
    cv::warpAffine(p.rightGray, moved, shift, p.rightGray.size(), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    v = measureVerticalDisparity(p.leftGray, moved, p.minDisparity, p.maxDisparity);
    EXPECT_GT(v.tracked, 300);
    EXPECT_NEAR(v.median, 1.5, 0.05);
    EXPECT_NEAR(v.mean, 1.5, 0.1);
    EXPECT_GE(v.maxAbs, 1.4);
}

TEST(VerticalDisparity, AnImageWithoutCornersTracksNothing)
{
    const cv::Mat flat(120, 160, CV_8UC1, cv::Scalar(90));
    // A uniform image has no corners, so the result must be zero tracked points with an rms of 0
    // and not NaN.
    const VerticalDisparity v = measureVerticalDisparity(flat, flat, -8, 0);
    EXPECT_EQ(v.tracked, 0);
    EXPECT_EQ(v.rms, 0.0);
}

}  // namespace
}  // namespace kq::fixtures
