#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "QuietCalibLogTest.h"
#include "SubpixelCorrelator.h"
#include "fixtures/rig_scene.h"

namespace {

typedef QuietCalibLogTest SubpixelCorrelatorTest;

// A blurred textured wall 2 m in front of two identical cameras whose centres differ by a
// translation parallel to it: the right image is the left one shifted by exactly (sx, sy) pixels.
// Shifts that are multiples of 1 / supersampling move the renderer's samples onto samples. The blur
// keeps the bilinear resampling of the correlator from dominating the error.
kq::fixtures::RigPair shiftedPair(double sx, double sy, int supersampling)
{
    kq::fixtures::Rig rig;
    rig.size = {128, 104};
    rig.left = {500, 500, 64, 52, 0};
    rig.right = rig.left;
    const double depth = 2.0;
    rig.T = {sx * depth / rig.left.fx, sy * depth / rig.left.fy, 0};
    kq::fixtures::RigScene scene;
    scene.surfaces.push_back({{0, 0, depth}, {1, 0, 0}, {0, 1, 0}, 0, 0});
    scene.seed = 5;
    scene.supersampling = supersampling;
    scene.minRectangle = 2;
    scene.maxRectangle = 10;
    scene.left.blurSigma = scene.right.blurSigma = 1.0;
    return kq::fixtures::renderRigPair(rig, scene);
}

SubpixelCorrelator correlator(const kq::fixtures::RigPair& pair)
{
    SubpixelCorrelator c;
    c.image1 = pair.leftGray.ptr<unsigned char>();
    c.image2 = pair.rightGray.ptr<unsigned char>();
    c.width = pair.leftGray.cols;
    c.height = pair.leftGray.rows;
    return c;
}

// Over 100 or more points: no bias (mean signed error per axis) above 0.01 px and a 90th
// percentile of the error within 0.1 px (measured: bias 0.002 px at most, 90th percentile
// 0.03 to 0.06 px).
TEST_F(SubpixelCorrelatorTest, RecoversExactSubpixelShifts)
{
    struct Case {
        double sx, sy;
        int supersampling;
    };
    const Case cases[] = {
        {0.25, -0.375, 8},
        {-0.5, 0.25, 4},
        {0.75, 0.5, 4},
        {1.25, -0.75, 4},
    };
    for (const Case& c : cases) {
        const kq::fixtures::RigPair pair = shiftedPair(c.sx, c.sy, c.supersampling);
        ASSERT_TRUE(pair.leftGray.isContinuous());
        const SubpixelCorrelator corr = correlator(pair);
        std::vector<double> errors;
        double biasX = 0, biasY = 0;
        for (int y = 12; y < 92; y += 8) {
            for (int x = 12; x < 116; x += 9) {
                // The integer search leaves the nearest whole-pixel position.
                double u = x + std::round(c.sx), v = y + std::round(c.sy);
                corr.estim(x, y, u, v);
                const double ex = u - (x + c.sx), ey = v - (y + c.sy);
                biasX += ex;
                biasY += ey;
                errors.push_back(std::hypot(ex, ey));
            }
        }
        const double n = static_cast<double>(errors.size());
        std::sort(errors.begin(), errors.end());
        SCOPED_TRACE(testing::Message() << "shift " << c.sx << ", " << c.sy);
        ASSERT_GE(errors.size(), 100u);
        EXPECT_LE(std::abs(biasX / n), 0.01);
        EXPECT_LE(std::abs(biasY / n), 0.01);
        EXPECT_LE(errors[errors.size() * 9 / 10], 0.1);
    }
}

TEST_F(SubpixelCorrelatorTest, KeepsThePointWhereNoFitIsPossible)
{
    kq::fixtures::RigPair pair = shiftedPair(0.25, -0.375, 4);
    // A uniform patch in each image.
    pair.leftGray(cv::Rect(20, 20, 30, 30)).setTo(90);
    pair.rightGray(cv::Rect(90, 64, 30, 30)).setTo(90);
    const SubpixelCorrelator corr = correlator(pair);
    const int w = pair.leftGray.cols, h = pair.leftGray.rows;
    struct Case {
        const char* what;
        double x, y, u, v;
    };
    const Case cases[] = {
        {"reference window past the left border", 4, 60, 30, 60},
        {"reference window past the bottom border", 60, h - 6.0, 60, 60},
        {"matched window past the right border", 60, 60, w - 6.0, 60},
        {"matched window past the top border", 60, 60, 60, 4.5},
        {"matched window on the last column", 60, 60, w - 6.0 + 0.5, 60},
        {"matched window far outside", 60, 60, -1e6, 1e9},
        {"flat reference window", 35, 35, 35, 35},
        {"flat matched window", 60, 60, 105, 79},
    };
    for (const Case& c : cases) {
        double u = c.u, v = c.v;
        corr.estim(c.x, c.y, u, v);
        EXPECT_EQ(u, c.u) << c.what;
        EXPECT_EQ(v, c.v) << c.what;
    }
    // Missing images or size.
    SubpixelCorrelator none;
    double u = 60, v = 60;
    none.estim(60, 60, u, v);
    EXPECT_EQ(u, 60);
    EXPECT_EQ(v, 60);
}

TEST_F(SubpixelCorrelatorTest, WholePixelMatchesDoNotMove)
{
    const kq::fixtures::RigPair pair = shiftedPair(0, 0, 2);
    // Image 2 is image 1 shifted by (3, -2) whole pixels.
    cv::Mat shifted(pair.leftGray.size(), CV_8UC1, cv::Scalar(0));
    pair.leftGray(cv::Rect(0, 2, 125, 102)).copyTo(shifted(cv::Rect(3, 0, 125, 102)));
    SubpixelCorrelator corr;
    corr.image1 = pair.leftGray.ptr<unsigned char>();
    corr.width = pair.leftGray.cols;
    corr.height = pair.leftGray.rows;
    for (const cv::Mat* image2 : {&pair.leftGray, const_cast<const cv::Mat*>(&shifted)}) {
        corr.image2 = image2->ptr<unsigned char>();
        const double dx = image2 == &shifted ? 3 : 0, dy = image2 == &shifted ? -2 : 0;
        for (int y = 20; y < 85; y += 20) {
            for (int x = 20; x < 110; x += 25) {
                double u = x + dx, v = y + dy;
                corr.estim(x, y, u, v);
                EXPECT_NEAR(u, x + dx, 1e-9);
                EXPECT_NEAR(v, y + dy, 1e-9);
            }
        }
    }
}

TEST_F(SubpixelCorrelatorTest, WindowsIgnoreBrightnessAndContrast)
{
    const kq::fixtures::RigPair pair = shiftedPair(0, 0, 2);
    cv::Mat other;
    // Even grey levels: halving them and adding 40 is exact.
    cv::Mat even = pair.leftGray & 0xFE;
    even.convertTo(other, CV_8UC1, 0.5, 40);
    FunctorSubpixelCorrelation a(even.ptr<unsigned char>(), other.ptr<unsigned char>(), even.cols,
                                 even.rows, 50.25, 40.5, 50.25, 40.5);
    FunctorSubpixelCorrelation b(other.ptr<unsigned char>(), even.ptr<unsigned char>(), even.cols,
                                 even.rows, 50.25, 40.5, 50.25, 40.5);
    ASSERT_TRUE(a.referenceValid);
    EXPECT_LT((a.V1 - b.V1).norm(), 1e-12);
    EXPECT_NEAR(a.V1.norm(), 1.0, 1e-12);
    EXPECT_NEAR(a.V1.sum(), 0.0, 1e-12);
    // Residuals at the start are 0 for the same point.
    Eigen::VectorXd r(121);
    ASSERT_EQ(a(Eigen::VectorXd::Zero(2), r), 1);
    EXPECT_LT(r.norm(), 1e-12);
}

}  // namespace
