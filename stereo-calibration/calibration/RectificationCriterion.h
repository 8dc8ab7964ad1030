// Rectification criterion: how far a rectification moves the image corners of a camera, from
// the source position in the distorted image of each rectified corner pixel. The pose estimator
// weighs it against the epipolar distances.
#pragma once

#include <opencv2/core.hpp>

// Mean displacement (pixels) of the four image corners (0, 0), (W, 0), (0, H), (W, H) under the
// rectification R, Ar of a camera A with distortion distCoeffs (4 or 5 values, k1 k2 p1 p2 [k3]).
// Matrices of the wrong shape raise cv::Exception with the assertion code (cv::Error::StsAssert).
double cornersFromRectify(const cv::Mat& A, const cv::Mat& distCoeffs, const cv::Mat& R,
                          const cv::Mat& Ar, cv::Size imageSize);
// Source position (mapx, mapy), in the distorted image, of the rectified pixel (u, v); iR is the
// inverse of (first three columns of Ar) R, row by row.
void pointsFromRectify(int u, int v, const double* iR, double fx, double fy, double cx, double cy,
                       double k1, double k2, double p1, double p2, double k3, double& mapx,
                       double& mapy);
// Distance between the rectified pixel (u, v) and its source position.
double distanceFromRectify(int u, int v, const double* iR, double fx, double fy, double cx,
                           double cy, double k1, double k2, double p1, double p2, double k3);
