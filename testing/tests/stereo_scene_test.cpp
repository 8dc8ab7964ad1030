/*
 * Checks renderStereoPair on three scenes: a fronto-parallel plane, a slanted plane and layered
 * boxes. The rendered truth must agree with the images: an exact shift for a plane, occlusion
 * bands next to boxes, and a warp of the right image that reproduces the left. test::sadDisparity
 * must recover the truth. Further cases check that rendering is deterministic for a given seed,
 * that gain, offset, noise and blur affect only the right view, and that invalid scenes are
 * rejected.
 */
#include "fixtures/stereo_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "fixtures/disparity_metrics.h"
#include "test_support.h"

namespace kq::fixtures {
namespace {

TEST(StereoScene, FrontoParallelPlaneIsAnExactShift)
{
    const StereoPair p = renderStereoPair(frontoParallelScene({160, 120}, -6.0, 3));
    ASSERT_EQ(p.leftBgra.type(), CV_8UC4);
    ASSERT_EQ(p.leftGray.type(), CV_8UC1);
    // x starts at 6 because left column x shows right column x - 6, which must exist.
    for (int y = 0; y < 120; ++y)
        for (int x = 6; x < 160; ++x)
            ASSERT_EQ(p.leftBgra.at<cv::Vec4b>(y, x), p.rightBgra.at<cv::Vec4b>(y, x - 6))
                << x << "," << y;
    EXPECT_EQ(p.minDisparity, -6);
    EXPECT_EQ(p.maxDisparity, -6);
    EXPECT_EQ(cv::countNonZero(p.disparityLeft != -6.0f), 0);
    EXPECT_EQ(cv::countNonZero(p.disparityRight != -6.0f), 0);
    // Only the columns that leave the other image are occluded.
    EXPECT_EQ(cv::countNonZero(p.occludedLeft), 6 * 120);
    EXPECT_EQ(cv::countNonZero(p.occludedLeft.colRange(0, 6)), 6 * 120);
    EXPECT_EQ(cv::countNonZero(p.occludedRight), 6 * 120);
    EXPECT_EQ(cv::countNonZero(p.occludedRight.colRange(154, 160)), 6 * 120);
    cv::Mat alpha;
    cv::extractChannel(p.rightBgra, alpha, 3);
    EXPECT_EQ(cv::countNonZero(alpha != 255), 0);
}

TEST(StereoScene, SadSearchRecoversTheDisparityOfAPlane)
{
    // d = 0 is included to check the edge of the [-16, 0] search range.
    for (double d : {-9.0, -4.0, 0.0}) {
        const StereoPair p = renderStereoPair(frontoParallelScene({160, 120}, d, 11));
        const cv::Mat estimate = test::sadDisparity(p.leftGray, p.rightGray, -16, 0, 3);
        const DisparityMetrics m =
            compareDisparity(estimate, p.disparityLeft, test::innerVisible(p, 8));
        EXPECT_LT(m.bad1All, 0.005) << "d " << d;
        EXPECT_LT(m.meanAbsError, 0.01) << "d " << d;
    }
}

TEST(StereoScene, SadSearchFollowsASlantedPlane)
{
    const StereoPair p = renderStereoPair(slantedPlaneScene({160, 120}, -8.0, 0.04, 0.02, 5));
    // The centre is expected at -8 + 0.04 * 0.5 + 0.02 * 0.5 = -7.97.
    EXPECT_NEAR(p.disparityLeft.at<float>(60, 80), -8.0 + 0.04 * 0.5 + 0.02 * 0.5, 1e-5);
    double lo = 0.0, hi = 0.0;
    // The minimum is taken over non-occluded pixels only, and minDisparity must be its floor.
    cv::minMaxLoc(p.disparityLeft, &lo, &hi, nullptr, nullptr, p.occludedLeft == 0);
    EXPECT_EQ(p.minDisparity, static_cast<int>(std::floor(lo)));
    EXPECT_LT(lo, -11.5);  // the far left columns, down to -12.37, leave the right image
    const cv::Mat estimate = test::sadDisparity(p.leftGray, p.rightGray, -16, 0, 3);
    const DisparityMetrics m =
        compareDisparity(estimate, p.disparityLeft, test::innerVisible(p, 8));
    EXPECT_LT(m.bad1All, 0.01);
}

TEST(StereoScene, WarpedRightImageReproducesTheLeftOutsideOcclusions)
{
    for (const Scene& scene : {slantedPlaneScene({160, 120}, -6.3, -0.03, 0.01, 2),
                               layeredBoxesScene({160, 120}, -4.0, -14.0, 2)}) {
        const StereoPair p = renderStereoPair(scene);
        const cv::Mat region = test::innerVisible(p, 1);
        const cv::Mat warped = test::warpRightToLeft(p.rightGray, p.disparityLeft);
        cv::Mat diff;
        cv::absdiff(warped, p.leftGray, diff);
        EXPECT_GT(cv::countNonZero(region), 160 * 120 / 2);
        // Bilinear resampling of a texture whose rectangles start at 1 pixel blurs the finest
        // detail, so the match is close on average rather than exact.
        EXPECT_LT(cv::mean(diff, region)[0], 4.5);
        // At most 0.5 % of the region may differ by more than 40 grey levels.
        cv::Mat bad = (diff > 40) & region;
        EXPECT_LT(cv::countNonZero(bad), cv::countNonZero(region) / 200);
        // A ground truth off by half a pixel would not pass.
        cv::absdiff(test::warpRightToLeft(p.rightGray, p.disparityLeft + 0.5f), p.leftGray, diff);
        // A half-pixel error in the truth must raise the mean difference above 7. This shows the
        // truth is accurate to well below a pixel.
        EXPECT_GT(cv::mean(diff, region)[0], 7.0);
    }
}

TEST(StereoScene, LayeredBoxesHaveOcclusionBandsBesideTheBoxes)
{
    const StereoPair p = renderStereoPair(layeredBoxesScene({160, 120}, -4.0, -14.0, 7));
    EXPECT_LE(p.minDisparity, -14);
    EXPECT_GE(p.maxDisparity, -5);
    // Row 30 crosses the nearest box (columns 92.8 to 137.6) and the middle box (24 to 64).
    const int y = 30;
    // Column 80 lies between the two boxes, so it reads the background disparity.
    const float dBg = p.disparityLeft.at<float>(y, 80);
    EXPECT_NEAR(p.disparityLeft.at<float>(y, 100), -14.0f, 1e-5);
    EXPECT_NEAR(p.disparityLeft.at<float>(y, 40), -9.0f, 1e-5);
    // Left of the nearest box, the background is hidden from the right camera over |d - dBg|.
    int band = 0;
    // The count runs from column 60 up to the box edge at 92.8. For example, a background of -4
    // would give a band of about 10 pixels.
    for (int x = 60; x < 93; ++x) band += p.occludedLeft.at<uchar>(y, x) != 0;
    EXPECT_NEAR(band, dBg - -14.0f, 1.0);
    // The right image hides the background on the other side of the box.
    int bandRight = 0;
    for (int x = 120; x < 150; ++x) bandRight += p.occludedRight.at<uchar>(y, x) != 0;
    EXPECT_NEAR(bandRight, dBg - -14.0f, 1.0);
    // Visible pixels agree between the two ground-truth maps.
    for (int x = 0; x < 160; ++x) {
        if (p.occludedLeft.at<uchar>(y, x)) continue;
        // Rounding x + d gives the right-image column of the same point, which must carry the same
        // disparity within 0.1.
        const int xr = static_cast<int>(std::lround(x + p.disparityLeft.at<float>(y, x)));
        EXPECT_NEAR(p.disparityRight.at<float>(y, xr), p.disparityLeft.at<float>(y, x), 0.1) << x;
    }
}

TEST(StereoScene, TexturelessPatchIsUniform)
{
    const StereoPair p = renderStereoPair(layeredBoxesScene({160, 120}, -4.0, -14.0, 7));
    const cv::Rect inner(10, 84, 20, 22);  // inside the patch at (8, 81.6, 25.6, 26.4)
    cv::Scalar mean, stddev;
    cv::meanStdDev(p.leftGray(inner), mean, stddev);
    // The patch is exactly uniform at 128, while a textured window next to it varies by more than
    // 20.
    EXPECT_EQ(stddev[0], 0.0);
    EXPECT_EQ(mean[0], 128.0);
    cv::meanStdDev(p.leftGray(cv::Rect(40, 90, 40, 20)), mean, stddev);
    EXPECT_GT(stddev[0], 20.0);
}

TEST(StereoScene, RenderingIsDeterministicFromTheSeed)
{
    const Scene scene = layeredBoxesScene({160, 120}, -3.0, -12.0, 42);
    const StereoPair a = renderStereoPair(scene), b = renderStereoPair(scene);
    EXPECT_EQ(cv::norm(a.leftBgra, b.leftBgra, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(a.rightBgra, b.rightBgra, cv::NORM_INF), 0.0);
    Scene other = scene;
    // Changing only the seed must change the texture.
    other.seed = 43;
    EXPECT_GT(cv::norm(a.leftBgra, renderStereoPair(other).leftBgra, cv::NORM_L1), 0.0);
}

TEST(StereoScene, DegradationAppliesGainOffsetNoiseAndBlur)
{
    Scene scene = frontoParallelScene({160, 120}, -5.0, 9);
    const StereoPair clean = renderStereoPair(scene);
    // Offset 10 applies to channel 0 and gain 0.8 to channel 1, with channel 2 left as it was. The
    // left view must not change.
    scene.right.gain = {1.0, 0.8, 1.0};
    scene.right.offset = {10.0, 0.0, 0.0};
    const StereoPair shifted = renderStereoPair(scene);
    EXPECT_EQ(cv::norm(clean.leftBgra, shifted.leftBgra, cv::NORM_INF), 0.0);
    const cv::Rect centre(40, 30, 80, 60);  // few saturated values there
    const cv::Scalar a = cv::mean(clean.rightBgra(centre)), b = cv::mean(shifted.rightBgra(centre));
    EXPECT_NEAR(b[0] - a[0], 10.0, 0.5);
    EXPECT_NEAR(b[1] / a[1], 0.8, 0.01);
    EXPECT_NEAR(b[2], a[2], 1e-9);

    // The right degradation is reset between cases, so each check isolates one effect.
    scene.right = {};
    scene.right.noiseSigma = 4.0;
    const StereoPair noisy = renderStereoPair(scene);
    cv::Mat diff;
    // Subtracting into CV_32FC4 keeps negative differences, and reshape(1) pools all four
    // channels. Three noisy channels of sigma 4 and one zero channel give sqrt(3 * 16 / 4) ≈ 3.46.
    cv::subtract(noisy.rightBgra(centre), clean.rightBgra(centre), diff, cv::noArray(), CV_32FC4);
    cv::Scalar mean, stddev;
    cv::meanStdDev(diff.reshape(1), mean, stddev);
    EXPECT_NEAR(mean[0], 0.0, 0.3);
    EXPECT_NEAR(stddev[0], 4.0 * std::sqrt(3.0 / 4.0), 0.3);  // alpha differences are all 0

    scene.right = {};
    scene.right.blurSigma = 1.5;
    const StereoPair blurred = renderStereoPair(scene);
    cv::Mat gx0, gx1;
    cv::Sobel(clean.rightGray, gx0, CV_32F, 1, 0);
    cv::Sobel(blurred.rightGray, gx1, CV_32F, 1, 0);
    // The blur must cut the total horizontal gradient by more than 30 %.
    EXPECT_LT(cv::norm(gx1, cv::NORM_L1), 0.7 * cv::norm(gx0, cv::NORM_L1));
}

TEST(StereoScene, RejectsInvalidScenes)
{
    Scene scene = frontoParallelScene({160, 120}, -5.0, 1);
    // Each of these must be rejected: supersampling 9, a slope of -0.95, and a scene with no
    // layers.
    scene.supersampling = 9;
    EXPECT_THROW(renderStereoPair(scene), std::invalid_argument);
    scene = slantedPlaneScene({160, 120}, -5.0, -0.95, 0.0, 1);
    EXPECT_THROW(renderStereoPair(scene), std::invalid_argument);
    scene.layers.clear();
    EXPECT_THROW(renderStereoPair(scene), std::invalid_argument);
}

}  // namespace
}  // namespace kq::fixtures
