// How the estimators behave on imperfect couples: pixel noise, outliers, a baseline that leaves
// the plane the focal-ratio estimator assumes, and a comparison with OpenCV's essential-matrix
// pose on the same couples. Each case prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "EpipolarFocalEstimator.h"
#include "EstimatorTestSupport.h"
#include "QuietCalibLogTest.h"

namespace {

using kqtest::factoryPose;
using kqtest::kDegree;
using kqtest::kRotations;
using kqtest::PoseFit;
using kqtest::testRig;

// The optimiser's traces stay out of the output.
typedef QuietCalibLogTest PoseEstimatorMeasurement;
typedef QuietCalibLogTest FocalEstimatorMeasurement;

struct PoseErrors {
    double rotation = 0.0, direction = 0.0;  // degrees
    cv::Vec3d axes;                          // degrees, the rotation error about x, y and z
};

PoseErrors poseErrors(const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                      const kq::fixtures::Rig& rig)
{
    const kq::fixtures::RotationError e = kq::fixtures::rotationError(kqtest::toMatx(R), rig.R);
    return {e.angle, kqtest::directionErrorRad(t, rig.T) / kDegree, e.axes};
}

// Mask 31 starts from the factory pose; mask 7 (rotation only) from the true baseline.
PoseErrors fitPose(const kq::fixtures::Rig& rig, const kqtest::CoupleOptions& options,
                   int mask = 31)
{
    PoseFit fit(rig, options);
    Eigen::Isometry3d start = factoryPose();
    if (mask == 7) start.translation() = kqtest::rigPose(rig).translation();
    EXPECT_TRUE(fit.run(start, mask));
    const Eigen::Isometry3d M = fit.estimator.getParamCam0ToCam1();
    return poseErrors(M.rotation(), M.translation(), rig);
}

// OpenCV's pose from the same couples: the essential matrix by RANSAC (1 pixel, 0.999), then
// the decomposition that puts the points in front of both cameras.
PoseErrors essentialMatrixPose(const kq::fixtures::Rig& rig, const kqtest::CoupleOptions& options)
{
    const std::vector<CalibCouple> couples = kqtest::rigCouples(rig, options);
    std::vector<cv::Point2d> left, right;
    for (const CalibCouple& c : couples) {
        left.emplace_back(c.xLu, c.yLu);
        right.emplace_back(c.xRu, c.yRu);
    }
    const cv::Mat K(rig.left.matrix());
    cv::Mat mask;
    const cv::Mat E = cv::findEssentialMat(left, right, K, cv::RANSAC, 0.999, 1.0, mask);
    cv::Mat R, t;
    cv::recoverPose(E, left, right, K, R, t, mask);
    const cv::Matx33d Rx(R);
    const Eigen::Vector3d te(t.at<double>(0), t.at<double>(1), t.at<double>(2));
    Eigen::Matrix3d Re;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) Re(i, j) = Rx(i, j);
    return poseErrors(Re, te, rig);
}

const std::uint64_t kSeeds[] = {11, 12, 13};

TEST_F(PoseEstimatorMeasurement, PixelNoiseOfHalfAPixel)
{
    // The convergence angle (about y) is the least observable: the others stay within a few
    // hundredths of a degree.
    for (int mask : {31, 7}) {
        double worst = 0.0, worstXZ = 0.0;
        for (const cv::Vec3d& rotation : kRotations)
            for (std::uint64_t seed : kSeeds) {
                const PoseErrors e =
                    fitPose(testRig(rotation), {200, 1.5, 8.0, 0.5, 0.0, seed}, mask);
                worstXZ = std::max({worstXZ, std::fabs(e.axes[0]), std::fabs(e.axes[2])});
                std::printf(
                    "[ measure ] noise 0.5 px, mask %d: rotation error %.4f deg (x %.4f, "
                    "y %.4f, z %.4f), direction %.4f deg\n",
                    mask, e.rotation, e.axes[0], e.axes[1], e.axes[2], e.direction);
                worst = std::max(worst, e.rotation);
            }
        EXPECT_LT(worst, 0.3) << "mask " << mask;
        EXPECT_LT(worstXZ, 0.05) << "mask " << mask;
    }
}

TEST_F(PoseEstimatorMeasurement, TwentyPercentOutliers)
{
    for (int mask : {31, 7}) {
        double worst = 0.0;
        for (const cv::Vec3d& rotation : kRotations)
            for (std::uint64_t seed : kSeeds) {
                const PoseErrors e =
                    fitPose(testRig(rotation), {200, 1.5, 8.0, 0.5, 0.2, seed}, mask);
                std::printf(
                    "[ measure ] noise 0.5 px, 20 %% outliers, mask %d: rotation error "
                    "%.4f deg, direction %.4f deg\n",
                    mask, e.rotation, e.direction);
                worst = std::max(worst, e.rotation);
            }
        EXPECT_LT(worst, 10.0) << "mask " << mask;
    }
}

TEST_F(PoseEstimatorMeasurement, ComparedWithTheEssentialMatrixOfOpenCV)
{
    // The same noisy couples, then with 20 % outliers added (which RANSAC rejects and the
    // estimator alone does not).
    for (double outliers : {0.0, 0.2}) {
        PoseErrors oursMean, opencvMean;
        const int runs = std::size(kRotations) * std::size(kSeeds);
        for (const cv::Vec3d& rotation : kRotations)
            for (std::uint64_t seed : kSeeds) {
                const kqtest::CoupleOptions options{200, 1.5, 8.0, 0.5, outliers, seed};
                const PoseErrors ours = fitPose(testRig(rotation), options);
                const PoseErrors opencv = essentialMatrixPose(testRig(rotation), options);
                std::printf(
                    "[ measure ] noise 0.5 px, outliers %.0f %%: estimator rotation %.4f "
                    "deg direction %.4f deg; findEssentialMat + recoverPose rotation "
                    "%.4f deg direction %.4f deg\n",
                    outliers * 100, ours.rotation, ours.direction, opencv.rotation,
                    opencv.direction);
                oursMean.rotation += ours.rotation / runs;
                oursMean.direction += ours.direction / runs;
                opencvMean.rotation += opencv.rotation / runs;
                opencvMean.direction += opencv.direction / runs;
            }
        std::printf(
            "[ measure ] outliers %.0f %%, means over %d runs: estimator rotation %.4f "
            "deg direction %.4f deg; findEssentialMat + recoverPose rotation %.4f deg "
            "direction %.4f deg\n",
            outliers * 100, runs, oursMean.rotation, oursMean.direction, opencvMean.rotation,
            opencvMean.direction);
        EXPECT_LT(opencvMean.rotation, 1.0);
        if (outliers == 0.0) {
            EXPECT_LT(oursMean.rotation, 0.3);
        }
    }
}

TEST_F(FocalEstimatorMeasurement, BaselineTiltInZBiasesTheRatio)
{
    // t_z / |t| = 0.04: the estimator holds the baseline in the plane z = 0.
    kq::fixtures::Rig rig =
        kq::fixtures::makeRig({640, 480}, 700.0, 0.12, cv::Vec3d(0.4, -0.6, 0.3) * kDegree, 1.01);
    rig.T = {-0.12 * std::sqrt(1 - 0.04 * 0.04), 0.0, 0.12 * 0.04};
    MParamsIntrinseques left = kqtest::cameraModel(rig.right, rig.size);
    MParamsIntrinseques right = kqtest::cameraModel(rig.right, rig.size);
    std::vector<CalibCouple> couples = kqtest::rigCouples(rig, {});
    EpipolarFocalEstimator e;
    e.setCameras(&left, &right);
    e.setCouples(&couples);
    e.setParamCam0ToCam1(factoryPose());
    e.focalRatio = 1.0;
    e.setOptimizeVariables(63);
    ASSERT_TRUE(e.estim());
    const double bias = e.focalRatio - 1.01;
    std::printf("[ measure ] focal ratio 1.01, t_z / |t| = 0.04: estimated %.6f, bias %.3g\n",
                e.focalRatio, bias);
    EXPECT_GT(std::fabs(bias), 1e-4);
    EXPECT_LT(std::fabs(bias), 1e-2);
}

}  // namespace
