/*
 * Renders a two-camera rig with its own intrinsics, relative rotation R and translation T, and
 * checks the result against OpenCV rectification and vertical-disparity measurement. rectify
 * builds the stereoRectify maps from a calibration, which may be the true one or a deliberately
 * wrong one. A wrong rotation or focal ratio must leave measurable row errors, while the true
 * calibration removes them. Further cases cover pixel-ray round trips, deterministic rendering,
 * per-channel gain, rejection of empty input and sequences of rig motions.
 */
#include "fixtures/rig_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/geometry_metrics.h"

namespace kq::fixtures {
namespace {

// Degrees to radians, for rotation vectors given in degrees.
constexpr double kDeg = M_PI / 180.0;

// Both views rectified with OpenCV from the given calibration (the truth, or a wrong one).
std::pair<cv::Mat, cv::Mat> rectify(const RigPair& p, const Rig& calibration)
{
    // Only the first radial coefficient is taken from the calibration; the other four distortion
    // terms stay at zero.
    const cv::Mat d1 = (cv::Mat_<double>(5, 1) << calibration.left.k1, 0, 0, 0, 0);
    const cv::Mat d2 = (cv::Mat_<double>(5, 1) << calibration.right.k1, 0, 0, 0, 0);
    cv::Mat r1, r2, p1, p2, q;
    // CALIB_ZERO_DISPARITY gives both rectified views the same principal point, and alpha 0 crops
    // to valid pixels only.
    cv::stereoRectify(cv::Mat(calibration.left.matrix()), d1, cv::Mat(calibration.right.matrix()),
                      d2, p.rig.size, cv::Mat(calibration.R), cv::Mat(calibration.T), r1, r2, p1,
                      p2, q, cv::CALIB_ZERO_DISPARITY, 0.0);
    cv::Mat mx, my, left, right;
    // The same mx and my buffers serve both views, so the left remap has to run before the right
    // maps overwrite them.
    cv::initUndistortRectifyMap(cv::Mat(calibration.left.matrix()), d1, r1, p1, p.rig.size, CV_32F,
                                mx, my);
    cv::remap(p.leftGray, left, mx, my, cv::INTER_LINEAR);
    cv::initUndistortRectifyMap(cv::Mat(calibration.right.matrix()), d2, r2, p2, p.rig.size, CV_32F,
                                mx, my);
    cv::remap(p.rightGray, right, mx, my, cv::INTER_LINEAR);
    return {left, right};
}

TEST(RigScene, ProjectionInvertsTheRayOfAPixel)
{
    const Rig rig = makeRig({320, 240}, 300.0, 0.12, {0, 0, 0}, 1.0, -0.08);
    for (const cv::Point2d px :
         {cv::Point2d(0, 0), cv::Point2d(319, 239), cv::Point2d(100.25, 30.5)}) {
        // Scaling the ray by 2.5 moves the point along the same line of sight, so projecting it
        // must land back on the starting pixel, corners included.
        const cv::Vec3d ray = pixelRay(rig.left, px);
        const cv::Point2d back = projectPoint(rig.left, 2.5 * ray);
        EXPECT_NEAR(back.x, px.x, 1e-9);
        EXPECT_NEAR(back.y, px.y, 1e-9);
    }
    // For a width of 320 the centre is (320 - 1) / 2 = 159.5, and a baseline of 0.12 puts the
    // right camera at x = -0.12.
    EXPECT_EQ(rig.left.cx, 159.5);
    EXPECT_EQ(rig.T, cv::Vec3d(-0.12, 0, 0));
}

TEST(RigScene, MakeRigSetsTheFocalRatioAndRotation)
{
    const Rig rig = makeRig({320, 240}, 300.0, 0.1, {0.01, 0.02, -0.01}, 1.02, 0.0);
    // A ratio of 1.02 makes the left focal length 1.02 times the right, so the right fy is 300 /
    // 1.02.
    EXPECT_NEAR(rig.left.fx / rig.right.fx, 1.02, 1e-12);
    EXPECT_NEAR(rig.right.fy, 300.0 / 1.02, 1e-12);
    cv::Vec3d v;
    cv::Rodrigues(rig.R, v);
    EXPECT_NEAR(cv::norm(v - cv::Vec3d(0.01, 0.02, -0.01)), 0.0, 1e-12);
}

TEST(RigScene, IdealRigGivesARectifiedPairWithTheExpectedDisparity)
{
    const Rig rig = makeRig({320, 240}, 300.0, 0.1, {0, 0, 0});
    const RigPair p = renderRigPair(rig, wallAndBoxesScene(rig, 3.0, 5));
    ASSERT_EQ(p.leftBgra.type(), CV_8UC4);
    // The wall shows at the top centre, the nearest box at (0.74, 0.37) of the view.
    EXPECT_NEAR(p.depthLeft.at<float>(5, 160), 3.0f, 1e-5);
    EXPECT_NEAR(p.depthLeft.at<float>(89, 237), 0.4f * 3.0f, 1e-5);
    // Fronto-parallel wall: d = -f B / Z = -10 pixels, the same on every row.
    const VerticalDisparity v = measureVerticalDisparity(p.leftBgra, p.rightBgra, -40, 0);
    EXPECT_GT(v.tracked, 200);
    EXPECT_LT(std::fabs(v.mean), 0.02);
    EXPECT_LT(v.rms, 0.1);
    // A 40 x 20 patch of the wall is taken from the left image and searched in the same rows of
    // the right. Its best offset must be -f B / Z = -300 * 0.1 / 3 = -10.
    cv::Mat flat = p.leftGray(cv::Rect(150, 2, 40, 20)), match;
    cv::matchTemplate(p.rightGray.rowRange(2, 22), flat, match, cv::TM_SQDIFF);
    cv::Point best;
    cv::minMaxLoc(match, nullptr, nullptr, &best);
    EXPECT_EQ(best.x - 150, -10);
}

TEST(RigScene, TrueCalibrationRectifiesAndAWrongOneDoesNot)
{
    const Rig rig =
        makeRig({320, 240}, 300.0, 0.1, {0.4 * kDeg, -0.6 * kDeg, 0.3 * kDeg}, 1.015, -0.06);
    const RigPair p = renderRigPair(rig, wallAndBoxesScene(rig, 3.0, 9));
    const auto [left, right] = rectify(p, rig);
    const VerticalDisparity good = measureVerticalDisparity(left, right, -40, 0);
    EXPECT_GT(good.tracked, 150);
    EXPECT_LT(good.rms, 0.15);
    EXPECT_LT(std::fabs(good.median), 0.05);

    // Without the rotation about x the rows are off by about f * 0.4 deg = 2.1 pixels.
    Rig wrong = rig;
    // Dropping the rotation, which is about 0.4 degrees about x, shifts rows by about 2 pixels, so
    // the median must exceed 1.
    wrong.R = cv::Matx33d::eye();
    const auto [wl, wr] = rectify(p, wrong);
    const VerticalDisparity bad = measureVerticalDisparity(wl, wr, -40, 0);
    EXPECT_GT(std::fabs(bad.median), 1.0);

    // Equal focal lengths leave a vertical scale error of 1.5 % between the views.
    wrong = rig;
    // Using the left focal length for the right view ignores the true ratio of 1.015, so the rows
    // go out of step by a scale error.
    wrong.right.fx = wrong.right.fy = rig.left.fx;
    const auto [fl, fr] = rectify(p, wrong);
    EXPECT_GT(measureVerticalDisparity(fl, fr, -40, 0).rms, 0.4);
}

TEST(RigScene, RenderingIsDeterministicAndDegradable)
{
    const Rig rig = makeRig({160, 120}, 150.0, 0.1, {0, 0.01, 0});
    RigScene scene = wallAndBoxesScene(rig, 2.0, 3);
    // The same scene rendered twice must match bit for bit.
    const RigPair a = renderRigPair(rig, scene), b = renderRigPair(rig, scene);
    EXPECT_EQ(cv::norm(a.leftBgra, b.leftBgra, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(a.rightBgra, b.rightBgra, cv::NORM_INF), 0.0);
    // A gain on channel 2 of the right camera must leave the left image untouched and raise that
    // channel's mean by more than 10 %.
    scene.right.gain = {1.0, 1.0, 1.2};
    const RigPair c = renderRigPair(rig, scene);
    EXPECT_EQ(cv::norm(a.leftBgra, c.leftBgra, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::mean(c.rightBgra)[2], 1.1 * cv::mean(a.rightBgra)[2]);
    // An empty scene is rejected with invalid_argument.
    EXPECT_THROW(renderRigPair(rig, RigScene{}), std::invalid_argument);
}

TEST(RigScene, AMovingRigSeesTheSameSurfacesMoved)
{
    const Rig rig = makeRig({96, 64}, 200.0, 0.1, {0, 0, 0});
    RigScene scene;
    scene.seed = 11;
    scene.surfaces.push_back(Surface{});  // a wall facing the rig at Z = 2
    // Sideways by 0.02 at Z = 2: everything moves 200 * 0.02 / 2 = 2 pixels to the right.
    RigMotion sideways;
    sideways.t = {0.02, 0.0, 0.0};
    RigMotion forward;
    forward.t = {0.0, 0.0, -0.25};
    // The empty motion {} renders the first frame at the rig's starting pose.
    const std::vector<RigPair> frames = renderRigSequence(rig, scene, {{}, sideways, forward});
    ASSERT_EQ(frames.size(), 3u);
    const cv::Rect inner(12, 4, 72, 56);
    // Once the 2-pixel shift is undone, the frames agree within 1 grey level. Without undoing it,
    // they differ by more than 10 per pixel on average, which proves that a shift is there to
    // measure.
    EXPECT_LE(cv::norm(frames[0].leftGray(inner), frames[1].leftGray(inner + cv::Point(2, 0)),
                       cv::NORM_INF),
              1.0);
    EXPECT_GT(cv::norm(frames[0].leftGray(inner), frames[1].leftGray(inner), cv::NORM_L1),
              10.0 * inner.area());
    EXPECT_FLOAT_EQ(frames[0].depthLeft.at<float>(32, 48), 2.0f);
    EXPECT_FLOAT_EQ(frames[1].depthLeft.at<float>(32, 48), 2.0f);
    // Moving 0.25 forward brings the wall from 2.0 to 1.75.
    EXPECT_FLOAT_EQ(frames[2].depthLeft.at<float>(32, 48), 1.75f);
    // The right camera moves with the rig: it sees the wall 200 * 0.1 / 2 = 10 pixels further left.
    EXPECT_LE(cv::norm(frames[1].leftGray(inner), frames[1].rightGray(inner - cv::Point(10, 0)),
                       cv::NORM_INF),
              1.0);
    // An empty motion list is rejected.
    EXPECT_THROW(renderRigSequence(rig, scene, {}), std::invalid_argument);
}

}  // namespace
}  // namespace kq::fixtures
