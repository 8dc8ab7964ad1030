// Epipolar geometry of the stereo pair: the pinhole part of a camera model, the epipolar line of
// a pixel for a pose, and a couple's signed distances from its two epipolar lines, which the
// epipolar estimators minimise and the engine reports as the couples' epipolar errors.
#pragma once

#include <Eigen/Core>

#include "CalibCouple.h"
#include "MParamsIntrinseques.h"

// The pinhole part of a camera model (pixels), as the epipolar lines use it.
struct PinholeIntrinsics {
    double fx, fy, cx, cy;
    static PinholeIntrinsics of(const MParamsIntrinseques& camera)
    {
        return {camera.fx, camera.fy, camera.cx, camera.cy};
    }
};

// Epipolar line a u + b v + c = 0, in camera B's pixels, of the pixel p of camera A for the pose
// (R, t) that maps camera A's points into camera B. (a, b) is the line's normal divided by the
// focal lengths of B, so a point's distance from the line is (a u + b v + c) / sqrt(a^2 + b^2).
// Returns false with a = b = c = 0 when the line is undefined: a zero translation, or a pixel
// whose ray runs along the baseline (it sees the epipole).
bool computeEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                         const Eigen::Vector3d& t, const MParamsIntrinseques* camA,
                         const MParamsIntrinseques* camB, double& a, double& b, double& c);
bool computeEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                         const Eigen::Vector3d& t, const PinholeIntrinsics& camA,
                         const PinholeIntrinsics& camB, double& a, double& b, double& c);

// Signed distance d (pixels) of the point (u, v) of camera B from the epipolar line of the pixel
// p of camera A, for the pose (R, t) that maps camera A's points into camera B. Returns false with
// d = 0 when the line is undefined (computeEpipolarLine), as it is for a NaN or infinite p.
// A defined line with a NaN or infinite (u, v), or with a camera B of focal lengths so long that
// the line's normal underflows, returns true with a NaN or infinite d: a caller that needs a
// finite d checks it.
bool distanceFromEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                              const Eigen::Vector3d& t, const PinholeIntrinsics& camA,
                              const PinholeIntrinsics& camB, double u, double v, double& d);

// Signed distances (pixels) of a couple's undistorted right point from the epipolar line of its
// left point (dR) and of the left point from the line of the right point through the inverse pose
// (dL), for the pose (R, t) left to right. A distance whose line is undefined is 0.
void epipolarDistances(const CalibCouple& couple, const Eigen::Matrix3d& R,
                       const Eigen::Vector3d& t, const PinholeIntrinsics& left,
                       const PinholeIntrinsics& right, double& dR, double& dL);

// sqrt(dR^2 + dL^2) of a couple (epipolarDistances) for the pose (R, t) left to right.
double symmetricEpipolarResidual(const CalibCouple& couple, const Eigen::Matrix3d& R,
                                 const Eigen::Vector3d& t, const PinholeIntrinsics& left,
                                 const PinholeIntrinsics& right);
