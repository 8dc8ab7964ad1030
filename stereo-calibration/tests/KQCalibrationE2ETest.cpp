// The calibration interface end to end, as a host program uses it, on rendered unrectified rig
// pairs (640 x 480, fx = fy = 500, k1 = -0.05, baseline 0.12, right camera turned by Rx(0.5 deg)
// Rz(0.3 deg), blur 0.7 and noise sigma 1): the factory calibration of an unrotated rig, one
// self-calibration, then a rectified frame of a new pair, whose vertical disparity is measured
// with OpenCV corners and Lucas-Kanade flow. OpenCV's own estimates on the same pair are measured
// beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "EngineTestSupport.h"
#include "KQCalibration.h"
#include "KQCalibrationTestSupport.h"
#include "fixtures/geometry_metrics.h"

namespace {

using kq::calib::KQCalibration;
using kq::fixtures::RigPair;
using kq::fixtures::VerticalDisparity;

constexpr int kMinDisparity = -80, kMaxDisparity = 8;

// The rig of the tests; seed picks the texture (a new seed is a new pair of the same rig).
// aspect: fy / fx of both cameras.
RigPair renderPair(double focalRatio, std::uint64_t seed, double aspect = 1.0)
{
    kqtest::RigOptions o;
    o.k1 = -0.05;
    o.focalRatio = focalRatio;
    o.aspect = aspect;
    o.seed = seed;
    return kqtest::renderRig(o);
}

// The factory calibration: the rig's cameras as the factory measured them (equal focals, the
// left camera's fy / fx) and no rotation.
kq::calib::StereoParameters factory(const RigPair& p)
{
    kq::calib::StereoParameters f = kqtest::factoryParameters(
        p.rig.size.width, p.rig.size.height, static_cast<float>(p.rig.left.fx),
        static_cast<float>(-p.rig.T[0]), p.rig.left.k1);
    f.left.fy = f.right.fy = static_cast<float>(p.rig.left.fy);
    return f;
}

// outlierThreshold: pixels from the median within which a corner counts in the mean and rms; a
// focal error spreads the vertical disparity over the rows, so its cases take a wide one.
VerticalDisparity measure(const cv::Mat& left, const cv::Mat& right, double outlierThreshold = 1.0)
{
    return kq::fixtures::measureVerticalDisparity(left, right, kMinDisparity, kMaxDisparity, 8,
                                                  outlierThreshold);
}

// The new pair through one rectified frame of the object.
VerticalDisparity rectifiedFrame(KQCalibration& c, const RigPair& next,
                                 double outlierThreshold = 1.0)
{
    cv::Mat left = next.leftBgra.clone(), right = next.rightBgra.clone();
    EXPECT_EQ(c.ProcessImages_CPUInOut(left.data, right.data), 0);
    return measure(left, right, outlierThreshold);
}

// ---- OpenCV on the same pair ----

struct OpenCvBaseline {
    VerticalDisparity vertical;  // new pair, fundamental matrix + uncalibrated rectification
    double essentialRotationError = 0.0;  // degrees, essential matrix + recoverPose
};

// Left corners tracked into the right image, undistorted with the factory model (pixels).
void trackedCorners(const RigPair& p, const cv::Matx33d& K, const cv::Mat& D,
                    std::vector<cv::Point2f>& left, std::vector<cv::Point2f>& right)
{
    std::vector<cv::Point2f> corners, tracked;
    cv::goodFeaturesToTrack(p.leftGray, corners, 1000, 0.01, 8);
    cv::cornerSubPix(p.leftGray, corners, {5, 5}, {-1, -1},
                     {cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.01});
    std::vector<uchar> status;
    std::vector<float> error;
    cv::calcOpticalFlowPyrLK(p.leftGray, p.rightGray, corners, tracked, status, error, {21, 21}, 3);
    std::vector<cv::Point2f> l, r;
    for (size_t i = 0; i < corners.size(); ++i)
        if (status[i]) {
            l.push_back(corners[i]);
            r.push_back(tracked[i]);
        }
    cv::undistortPoints(l, left, K, D, cv::noArray(), K);
    cv::undistortPoints(r, right, K, D, cv::noArray(), K);
}

OpenCvBaseline openCvBaseline(const RigPair& pair, const RigPair& next,
                              double outlierThreshold = 1.0)
{
    const cv::Matx33d K = pair.rig.left.matrix();
    const cv::Mat D = (cv::Mat_<double>(5, 1) << pair.rig.left.k1, 0, 0, 0, 0);
    std::vector<cv::Point2f> left, right;
    trackedCorners(pair, K, D, left, right);
    OpenCvBaseline b;

    std::vector<uchar> inliers;
    const cv::Mat F = cv::findFundamentalMat(left, right, cv::FM_RANSAC, 1.0, 0.99, inliers);
    cv::Mat H1, H2;
    cv::stereoRectifyUncalibrated(left, right, F, pair.rig.size, H1, H2);
    cv::Mat l, r, wl, wr;
    cv::undistort(next.leftBgra, l, K, D);
    cv::undistort(next.rightBgra, r, K, D);
    cv::warpPerspective(l, wl, H1, pair.rig.size);
    cv::warpPerspective(r, wr, H2, pair.rig.size);
    b.vertical = measure(wl, wr, outlierThreshold);

    std::vector<cv::Point2f> nl, nr;
    cv::undistortPoints(left, nl, K, cv::noArray());
    cv::undistortPoints(right, nr, K, cv::noArray());
    const cv::Mat E = cv::findEssentialMat(nl, nr, 1.0, {0, 0}, cv::RANSAC, 0.999, 1e-3);
    cv::Mat R, t;
    cv::recoverPose(E, nl, nr, R, t);
    b.essentialRotationError = kq::fixtures::rotationError(cv::Matx33d(R), pair.rig.R).angle;
    return b;
}

// ---- Equal focals ----

TEST(KQCalibrationEndToEnd, SingleRectificationBringsTheVerticalDisparityBelowHalfAPixel)
{
    const RigPair pair = renderPair(1.0, 11), next = renderPair(1.0, 12);
    KQCalibration c(640, 480, 4, factory(pair), 0);
    ASSERT_TRUE(c.isInitialised());
    const VerticalDisparity before = rectifiedFrame(c, next);
    EXPECT_GT(std::fabs(before.median), 2.0);

    cv::Mat left = pair.leftBgra.clone(), right = pair.rightBgra.clone();
    ASSERT_TRUE(c.CalculSingleRectification(left, right, true));
    const double rotationError = kq::fixtures::rotationError(c.rotation(), pair.rig.R).angle;
    const VerticalDisparity after = rectifiedFrame(c, next);
    const OpenCvBaseline reference = openCvBaseline(pair, next);
    std::cout << "equal focals: vertical disparity " << before.median << " px before, "
              << after.median << " px after (rms " << after.rms << ", " << after.inliers
              << " corners); rotation error " << rotationError << " deg; epipolar error "
              << c.epipolarError() << " px. OpenCV: uncalibrated rectification "
              << reference.vertical.median << " px (rms " << reference.vertical.rms
              << "), essential-matrix rotation error " << reference.essentialRotationError << " deg"
              << std::endl;
    EXPECT_LT(std::fabs(after.median), 0.5);
    EXPECT_GT(after.inliers, 200);
    EXPECT_LT(rotationError, 0.05);
    EXPECT_LT(c.epipolarError(), 1.0);
    // The calibration is the estimate; the focal ratio is measured, not applied.
    EXPECT_NEAR(c.inverseFocalRatio(), 1.0, 0.003);
    EXPECT_EQ(c.rightCameraMatrix()(0, 0), 500.0);
}

// ---- Non-square pixels ----

// Both cameras with fy = 1.06 fx, known to the factory calibration: the distortion model, the
// inverse-distortion fit and the pose estimate must each take fy for the vertical axis and fx for
// the horizontal one.
TEST(KQCalibrationEndToEnd, NonSquarePixelsAreRectifiedAsWellAsSquareOnes)
{
    const RigPair pair = renderPair(1.0, 61, 1.06), next = renderPair(1.0, 62, 1.06);
    KQCalibration c(640, 480, 4, factory(pair), 0);
    ASSERT_TRUE(c.isInitialised());
    const VerticalDisparity before = rectifiedFrame(c, next);
    cv::Mat left = pair.leftBgra.clone(), right = pair.rightBgra.clone();
    ASSERT_TRUE(c.CalculSingleRectification(left, right, true));
    const double rotationError = kq::fixtures::rotationError(c.rotation(), pair.rig.R).angle;
    const VerticalDisparity after = rectifiedFrame(c, next);
    std::cout << "fy = 1.06 fx: vertical disparity " << before.median << " px before, "
              << after.median << " px after (rms " << after.rms << ", " << after.inliers
              << " corners); rotation error " << rotationError << " deg; epipolar error "
              << c.epipolarError() << " px" << std::endl;
    EXPECT_GT(std::fabs(before.median), 2.0);
    EXPECT_GT(after.inliers, 200);
    EXPECT_LT(std::fabs(after.median), 0.5);
    EXPECT_LT(after.rms, 0.2);
    EXPECT_LT(rotationError, 0.05);
}

// ---- Right focal f / 1.01 ----

TEST(KQCalibrationEndToEnd, IterationsCorrectTheFocalRatioThatTheSingleRectificationLeaves)
{
    const RigPair pair = renderPair(1.01, 21), next = renderPair(1.01, 22);

    KQCalibration single(640, 480, 4, factory(pair), 0);
    ASSERT_TRUE(single.isInitialised());
    ASSERT_TRUE(
        single.CalculSingleRectification(pair.leftBgra.clone(), pair.rightBgra.clone(), true));
    const VerticalDisparity afterSingle = rectifiedFrame(single, next, 3.0);

    KQCalibration iterative(640, 480, 4, factory(pair), 0);
    ASSERT_TRUE(iterative.isInitialised());
    cv::Mat left = pair.leftBgra.clone(), right = pair.rightBgra.clone();
    ASSERT_TRUE(iterative.CalculIterativRectification(left, right, 3));
    const VerticalDisparity afterIterations = rectifiedFrame(iterative, next, 3.0);
    const VerticalDisparity inPlace = measure(left, right, 3.0);
    const OpenCvBaseline reference = openCvBaseline(pair, next, 3.0);
    std::cout << "right focal f / 1.01: vertical disparity rms " << afterSingle.rms
              << " px after the single rectification (median " << afterSingle.median << "), rms "
              << afterIterations.rms << " px after three iterations (median "
              << afterIterations.median << "; the calculation's own pair " << inPlace.rms
              << "); 1 / focal ratio " << single.inverseFocalRatio()
              << ". OpenCV: uncalibrated rectification rms " << reference.vertical.rms
              << " px (median " << reference.vertical.median
              << "), essential-matrix rotation error " << reference.essentialRotationError << " deg"
              << std::endl;
    // The single rectification measures the ratio but leaves the 1 % focal error: the rows
    // drift by 1 % of their distance from the centre, an rms of 0.01 x 480 / sqrt(12) = 1.39 px
    // (measured 1.41).
    EXPECT_GT(afterSingle.rms, 1.2);
    EXPECT_LT(afterSingle.rms, 1.6);
    // Each iteration corrects a third of the focal error and turns by half the rotation: three
    // leave (2/3)^3 of the focal error (0.41 px rms) and 1/8 of Rx(0.5 deg), a shift of
    // 500 x tan(0.0625 deg) = 0.55 px; together 0.68 px rms (measured 0.70, median -0.50).
    EXPECT_GT(afterIterations.rms, 0.5);
    EXPECT_LT(afterIterations.rms, 0.85);
    EXPECT_GT(std::fabs(afterIterations.median), 0.3);
    EXPECT_LT(std::fabs(afterIterations.median), 0.8);
    EXPECT_LT(inPlace.rms, 0.85);
    EXPECT_NEAR(1.0 / single.inverseFocalRatio(), 1.01, 0.003);
    // The object keeps its base calibration.
    EXPECT_EQ(iterative.rightCameraMatrix(), iterative.leftCameraMatrix());
    EXPECT_EQ(iterative.rotation(), cv::Matx33d::eye());
}

// One iteration on the f / 1.01 pair: the right camera of its rectification has lost a third of
// the estimated focal error. Along the middle row each x table advances by its camera's focal
// length over the rectified one per pixel, so their ratio is the corrected right focal length
// over the left one, 1 - 0.01 / 3 (a full correction would give 0.99, half of it 0.995).
TEST(KQCalibrationEndToEnd, AnIterationCorrectsAThirdOfTheRightFocalError)
{
    const RigPair pair = renderPair(1.01, 51);
    KQCalibration c(640, 480, 4, factory(pair), 0);
    ASSERT_TRUE(c.isInitialised());
    ASSERT_TRUE(c.CalculIterativRectification(pair.leftBgra.clone(), pair.rightBgra.clone(), 1));
    auto slope = [](const cv::Mat& x) {
        return (double(x.at<float>(240, 440)) - double(x.at<float>(240, 200))) / 240.0;
    };
    const double ratio = slope(kq::calib::KQCalibrationTestAccess::table(c, 2)) /
                         slope(kq::calib::KQCalibrationTestAccess::table(c, 0));
    EXPECT_NEAR(ratio, 1.0 - 0.01 / 3.0, 0.0012);
}

// The rig's right principal point 12 rows lower, as the factory measured it. The first round's
// rectification takes it out; the later rounds see centred principal points, and each still
// turns the pair by half the rotation it estimates: n rounds leave 1 / 2^n of the turn's
// vertical shift, 500 x tan(0.5 deg) = 4.36 px (measured -2.36, -1.16 and -0.54 px; when the
// engine kept the base cameras in the later rounds, it took the principal points' difference
// for a rotation: +5.00 and +8.45 px after two and three rounds).
TEST(KQCalibrationEndToEnd, EachRoundHalvesTheRotationWhateverThePrincipalPoints)
{
    auto lowered = [](std::uint64_t seed) {
        kqtest::RigOptions o;
        o.k1 = -0.05;
        o.rightCyShift = 12.0;
        o.seed = seed;
        return kqtest::renderRig(o);
    };
    const RigPair pair = lowered(61), next = lowered(62);
    kq::calib::StereoParameters f = factory(pair);
    f.right.cy += 12.0f;
    const double shift = -500.0 * std::tan(0.5 * kqtest::kDegree);
    for (int rounds : {1, 2, 3}) {
        SCOPED_TRACE(rounds);
        KQCalibration c(640, 480, 4, f, 0);
        ASSERT_TRUE(c.isInitialised());
        ASSERT_TRUE(
            c.CalculIterativRectification(pair.leftBgra.clone(), pair.rightBgra.clone(), rounds));
        const VerticalDisparity v = rectifiedFrame(c, next, 3.0);
        EXPECT_NEAR(v.median, shift / std::pow(2.0, rounds), 0.25);
    }
}

// Lenses that differ (k1 -0.05 on the left, -0.12 on the right): each camera is undistorted with
// its own k1, in the engine's estimate and in the rectification (measured: mean epipolar error
// 0.56 px, vertical disparity rms 0.13 px; with the left k1 for both cameras 2.62 and 0.51 px).
TEST(KQCalibrationEndToEnd, EachCameraIsUndistortedWithItsOwnK1)
{
    auto render = [](std::uint64_t seed) {
        kqtest::RigOptions o;
        o.k1 = -0.05;
        o.rightK1 = -0.12;
        o.seed = seed;
        return kqtest::renderRig(o);
    };
    const RigPair pair = render(71), next = render(72);
    kq::calib::StereoParameters f = factory(pair);
    f.right.distortion[0] = -0.12;
    KQCalibration c(640, 480, 4, f, 0);
    ASSERT_TRUE(c.isInitialised());
    ASSERT_TRUE(c.CalculSingleRectification(pair.leftBgra.clone(), pair.rightBgra.clone(), true));
    const VerticalDisparity v = rectifiedFrame(c, next);
    std::cout << "k1 -0.05 and -0.12: mean epipolar error " << c.epipolarError()
              << " px, vertical disparity rms " << v.rms << " px (median " << v.median << ")"
              << std::endl;
    EXPECT_LT(c.epipolarError(), 1.2);
    EXPECT_LT(v.rms, 0.35);
    EXPECT_LT(std::fabs(v.median), 0.2);
}

// ---- Failures and the base calibration ----

TEST(KQCalibrationEndToEnd, AFailedEstimateChangesNeitherTheTablesNorTheCalibration)
{
    const RigPair pair = renderPair(1.0, 31);
    KQCalibration c(640, 480, 4, factory(pair), 0);
    ASSERT_TRUE(c.isInitialised());
    ASSERT_TRUE(c.CalculSingleRectification(pair.leftBgra.clone(), pair.rightBgra.clone(), true));
    const cv::Matx33d R = c.rotation();
    const cv::Vec3d T = c.translation();
    const cv::Mat table = kq::calib::KQCalibrationTestAccess::table(c, 2);

    // A featureless pair: no couple, no estimate.
    cv::Mat grey(480, 640, CV_8UC4, cv::Scalar(90, 100, 110, 255));
    cv::Mat left = grey.clone(), right = grey.clone();
    EXPECT_FALSE(c.CalculSingleRectification(left, right, true));
    EXPECT_FALSE(c.CalculIterativRectification(left, right, 2));
    EXPECT_EQ(c.rotation(), R);
    EXPECT_EQ(c.translation(), T);
    EXPECT_EQ(cv::norm(kq::calib::KQCalibrationTestAccess::table(c, 2), table, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(left, grey, cv::NORM_INF), 0.0);
}

TEST(KQCalibrationEndToEnd, OneIterationComposesNothingAndKeepsTheBaseCalibration)
{
    const RigPair pair = renderPair(1.0, 41);
    KQCalibration c(640, 480, 4, factory(pair), 0);
    ASSERT_TRUE(c.isInitialised());
    const cv::Matx33d kLeft = c.leftCameraMatrix(), kRight = c.rightCameraMatrix();
    cv::Mat left = pair.leftBgra.clone(), right = pair.rightBgra.clone();
    ASSERT_TRUE(c.CalculIterativRectification(left, right, 1));
    EXPECT_EQ(c.leftCameraMatrix(), kLeft);
    EXPECT_EQ(c.rightCameraMatrix(), kRight);
    EXPECT_EQ(c.rotation(), cv::Matx33d::eye());
    // The caller's pair is the first iteration's rectification: half the rotation is left, so
    // half the vertical disparity of the unrectified pair (measured -2.29 against -4.54 px).
    const VerticalDisparity v = measure(left, right);
    const VerticalDisparity unrectified = measure(pair.leftBgra, pair.rightBgra);
    EXPECT_GT(std::fabs(unrectified.median), 3.0);
    EXPECT_NEAR(v.median, 0.5 * unrectified.median, 0.35);
    // Its tables rectify the next frame the same way.
    const VerticalDisparity frame = rectifiedFrame(c, pair);
    EXPECT_NEAR(frame.median, v.median, 0.3);
}

}  // namespace
