#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <string>
#include <utility>

#include "QuietCalibLogTest.h"
#include "RectificationCriterion.h"

namespace {

typedef QuietCalibLogTest CornersFromRectify;

TEST_F(CornersFromRectify, ShapesAndCoefficientForms)
{
    const cv::Mat A = (cv::Mat_<double>(3, 3) << 700, 0, 320, 0, 690, 240, 0, 0, 1);
    cv::Mat R;
    cv::Rodrigues(cv::Vec3d(0.01, -0.02, 0.005), R);
    const cv::Mat P = (cv::Mat_<double>(3, 4) << 650, 0, 300, -40, 0, 650, 250, 0, 0, 0, 1, 0);
    const cv::Size size(640, 480);
    const cv::Mat d5 = (cv::Mat_<double>(5, 1) << -0.1, 0.02, 0.001, -0.002, 0.3);
    const cv::Mat d4 = (cv::Mat_<double>(4, 1) << -0.1, 0.02, 0.001, -0.002);
    const cv::Mat d5zero = (cv::Mat_<double>(5, 1) << -0.1, 0.02, 0.001, -0.002, 0.0);

    const double with5 = cornersFromRectify(A, d5, R, P, size);
    EXPECT_GT(with5, 0.0);
    // The fifth coefficient is k3; four coefficients mean k3 = 0.
    EXPECT_NE(with5, cornersFromRectify(A, d5zero, R, P, size));
    EXPECT_EQ(cornersFromRectify(A, d4, R, P, size), cornersFromRectify(A, d5zero, R, P, size));
    // Row and column forms, and a 3 x 3 or 3 x 4 rectified matrix, agree.
    EXPECT_EQ(cornersFromRectify(A, d5.t(), R, P, size), with5);
    EXPECT_EQ(cornersFromRectify(A, d5, R, P.colRange(0, 3), size), with5);
    // A column of a wider matrix is not contiguous.
    cv::Mat wide(5, 3, CV_64F, cv::Scalar(7.0));
    d5.copyTo(wide.col(1));
    EXPECT_EQ(cornersFromRectify(A, wide.col(1), R, P, size), with5);

    // The mean of the four corners one pixel past the last column and row.
    const cv::Mat iRm = (P.colRange(0, 3) * R).inv(cv::DECOMP_LU);
    double iR[9];
    for (int i = 0; i < 9; ++i) iR[i] = iRm.at<double>(i / 3, i % 3);
    double sum = 0;
    for (auto [u, v] : {std::pair{0, 0}, {640, 0}, {0, 480}, {640, 480}})
        sum += distanceFromRectify(u, v, iR, 700, 690, 320, 240, -0.1, 0.02, 0.001, -0.002, 0.3);
    EXPECT_DOUBLE_EQ(with5, sum / 4);

    // Identity rectification of an undistorted camera moves nothing.
    const double identity[9] = {1.0 / 700, 0, -320.0 / 700, 0, 1.0 / 700, -240.0 / 700, 0, 0, 1};
    double mx, my;
    pointsFromRectify(17, 33, identity, 700, 700, 320, 240, 0, 0, 0, 0, 0, mx, my);
    EXPECT_NEAR(mx, 17.0, 1e-12);
    EXPECT_NEAR(my, 33.0, 1e-12);
}

// The source positions against OpenCV's undistort-rectify map of the same camera, whose model
// has p1 and p2 in both coordinates: 2 p1 x y + p2 (r^2 + 2 x^2) in x, p1 (r^2 + 2 y^2) + 2 p2 x y
// in y. Unequal tangential terms tell them apart.
TEST_F(CornersFromRectify, SourcePositionsAreThoseOfOpenCvsMap)
{
    const double fx = 700, fy = 690, cx = 320, cy = 240;
    const double k1 = -0.1, k2 = 0.02, p1 = 0.004, p2 = -0.006, k3 = 0.1;
    const cv::Mat A = (cv::Mat_<double>(3, 3) << fx, 0, cx, 0, fy, cy, 0, 0, 1);
    const cv::Mat d = (cv::Mat_<double>(5, 1) << k1, k2, p1, p2, k3);
    cv::Mat R;
    cv::Rodrigues(cv::Vec3d(0.01, -0.02, 0.015), R);
    const cv::Mat P = (cv::Mat_<double>(3, 3) << 650, 0, 330, 0, 650, 235, 0, 0, 1);
    const cv::Size size(640, 480);
    cv::Mat mapX, mapY;
    cv::initUndistortRectifyMap(A, d, R, P, size, CV_32FC1, mapX, mapY);
    const cv::Mat iRm = (P * R).inv(cv::DECOMP_LU);
    double iR[9];
    for (int i = 0; i < 9; ++i) iR[i] = iRm.at<double>(i / 3, i % 3);
    for (auto [u, v] :
         {std::pair{0, 0}, {639, 0}, {0, 479}, {639, 479}, {100, 380}, {500, 60}, {320, 240}}) {
        SCOPED_TRACE(testing::Message() << u << ", " << v);
        double mx, my;
        pointsFromRectify(u, v, iR, fx, fy, cx, cy, k1, k2, p1, p2, k3, mx, my);
        // The map holds single-precision floats.
        EXPECT_NEAR(mx, mapX.at<float>(v, u), 1e-3);
        EXPECT_NEAR(my, mapY.at<float>(v, u), 1e-3);
    }
}

TEST_F(CornersFromRectify, WrongShapesRaiseTheAssertionError)
{
    const cv::Mat A = cv::Mat::eye(3, 3, CV_64F), R = cv::Mat::eye(3, 3, CV_64F);
    const cv::Mat P = cv::Mat::eye(3, 4, CV_64F), d = cv::Mat::zeros(5, 1, CV_64F);
    const cv::Size size(64, 48);
    struct Case {
        cv::Mat A, d, R, Ar;
        const char* condition;
    };
    const Case cases[] = {
        {cv::Mat::eye(2, 3, CV_64F), d, R, P, "A.size() == Size(3,3) && A.size() == R.size()"},
        {A, d, cv::Mat::eye(4, 4, CV_64F), P, "A.size() == Size(3,3) && A.size() == R.size()"},
        {A, d, R, cv::Mat::eye(4, 4, CV_64F), "Ar.size() == Size(3,3) || Ar.size() == Size(4, 3)"},
        {A, cv::Mat::zeros(3, 1, CV_64F), R, P, "distCoeffs.size() == Size(1, 4)"},
        {A, cv::Mat::zeros(2, 5, CV_64F), R, P, "distCoeffs.size() == Size(1, 4)"},
    };
    for (const Case& c : cases) {
        try {
            cornersFromRectify(c.A, c.d, c.R, c.Ar, size);
            ADD_FAILURE() << "no error for " << c.condition;
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsAssert);
            EXPECT_EQ(e.func, "cornersFromRectify");
            EXPECT_NE(e.err.find(c.condition), std::string::npos) << e.err;
        }
    }
}

}  // namespace
