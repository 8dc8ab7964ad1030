/*
 * Scores a rectification by how far it moves a camera's image corners. Each corner, taken as a
 * rectified pixel, is mapped back through the inverse of the rectified projection and rotation,
 * then through the lens distortion, to its source position, and the distances are averaged.
 * cornersFromRectify checks shapes and forms that inverse once, then hands plain doubles to the
 * per-pixel helpers.
 */
#include "RectificationCriterion.h"

#include <cmath>

namespace {

[[noreturn]] void raiseAssertion(const char* text, int line)
{
    // cv::error throws, which keeps the noreturn promise. The report names cornersFromRectify
    // together with this file and the checking line.
    cv::error(cv::Error::StsAssert, text, "cornersFromRectify", __FILE__, line);
}

}  // namespace

void pointsFromRectify(int u, int v, const double* iR, double fx, double fy, double cx, double cy,
                       double k1, double k2, double p1, double p2, double k3, double& mapx,
                       double& mapy)
{
    // Homogeneous back-projection: iR times (u, v, 1), divided by its third component, gives
    // normalised camera coordinates.
    const double w = 1.0 / (iR[6] * u + iR[7] * v + iR[8]);
    const double x = (iR[0] * u + iR[1] * v + iR[2]) * w;
    const double y = (iR[3] * u + iR[4] * v + iR[5]) * w;
    const double r2 = x * x + y * y;
    // These are the radial factor (k1, k2, k3) and the tangential terms (p1, p2) of OpenCV's
    // model, then mapped back to pixels through fx, fy, cx, cy. Example: with no distortion, R the
    // identity and Ar equal to A, mapx = u and mapy = v, so the distance is 0.
    const double kr = 1.0 + ((k3 * r2 + k2) * r2 + k1) * r2;
    mapx = cx + fx * (x * kr + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x));
    mapy = cy + fy * (y * kr + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
}

double distanceFromRectify(int u, int v, const double* iR, double fx, double fy, double cx,
                           double cy, double k1, double k2, double p1, double p2, double k3)
{
    double mapx, mapy;
    pointsFromRectify(u, v, iR, fx, fy, cx, cy, k1, k2, p1, p2, k3, mapx, mapy);
    return std::sqrt((u - mapx) * (u - mapx) + (v - mapy) * (v - mapy));
}

double cornersFromRectify(const cv::Mat& A, const cv::Mat& distCoeffs, const cv::Mat& R,
                          const cv::Mat& Ar, cv::Size imageSize)
{
    using cv::Size;
    if (!(A.size() == Size(3, 3) && A.size() == R.size()))
        raiseAssertion("A.size() == Size(3,3) && A.size() == R.size()", __LINE__);
    // cv::Size is (width, height), so Size(4, 3) is a 3 x 4 projection matrix and Size(1, 5) is a
    // column of five coefficients.
    if (!(Ar.size() == Size(3, 3) || Ar.size() == Size(4, 3)))
        raiseAssertion("Ar.size() == Size(3,3) || Ar.size() == Size(4, 3)", __LINE__);
    if (!(distCoeffs.size() == Size(1, 4) || distCoeffs.size() == Size(1, 5) ||
          distCoeffs.size() == Size(4, 1) || distCoeffs.size() == Size(5, 1)))
        raiseAssertion(
            "distCoeffs.size() == Size(1, 4) || distCoeffs.size() == Size(1, 5) || "
            "distCoeffs.size() == Size(4, 1) || distCoeffs.size() == Size(5, 1)",
            __LINE__);

    // Work in contiguous doubles whatever the callers' depth and layout.
    cv::Mat A64, R64, Ar64, D64;
    A.convertTo(A64, CV_64F);
    R.convertTo(R64, CV_64F);
    Ar.convertTo(Ar64, CV_64F);
    distCoeffs.convertTo(D64, CV_64F);  // a new, contiguous matrix
    // One row whichever way the coefficients came, so d[0] to d[4] follow their order.
    D64 = D64.reshape(1, 1);

    // Only the 3 x 3 part of a 3 x 4 Ar takes part.
    const cv::Mat iRm = (Ar64.colRange(0, 3) * R64).inv(cv::DECOMP_LU);
    double iR[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) iR[3 * i + j] = iRm.at<double>(i, j);

    const double fx = A64.at<double>(0, 0), fy = A64.at<double>(1, 1);
    const double cx = A64.at<double>(0, 2), cy = A64.at<double>(1, 2);
    const double* d = D64.ptr<double>();
    const double k3 = D64.total() == 5 ? d[4] : 0.0;

    const int W = imageSize.width, H = imageSize.height;
    const int corners[4][2] = {{0, 0}, {W, 0}, {0, H}, {W, H}};
    double sum = 0.0;
    for (const auto& p : corners)
        sum += distanceFromRectify(p[0], p[1], iR, fx, fy, cx, cy, d[0], d[1], d[2], d[3], k3);
    return sum / 4.0;
}
