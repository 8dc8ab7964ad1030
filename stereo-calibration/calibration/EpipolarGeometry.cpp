/*
 * Computes the epipolar line of a pixel for a stereo pose and the pixel distance of a point from
 * it. The pixel of camera A becomes a normalised ray, (R, t) carries a point of that ray into
 * camera B's frame, and the plane through that point, B's centre and t gives the line in B's
 * pixels. distanceFromEpipolarLine evaluates a line at a point, epipolarDistances does so in both
 * directions for a couple, and symmetricEpipolarResidual combines the two into the residual that
 * the estimators minimise.
 */
#include "EpipolarGeometry.h"

#include <Eigen/Geometry>
#include <cmath>

bool computeEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                         const Eigen::Vector3d& t, const PinholeIntrinsics& camA,
                         const PinholeIntrinsics& camB, double& a, double& b, double& c)
{
    // Ray of p in normalised coordinates at depth 1; X = R q + t is a point of that ray in B's
    // frame, so the plane holds X, B's origin and t.
    const Eigen::Vector3d q((p[0] - camA.cx) / camA.fx, (p[1] - camA.cy) / camA.fy, 1.0);
    const Eigen::Vector3d X = R * q + t;
    Eigen::Vector3d N = X.cross(t);
    const double norm = N.norm();
    // A zero translation or a ray along the baseline gives no plane; a plane through B's centre
    // parallel to its image plane gives a line at infinity. Neither has a distance in pixels.
    if (!(norm > 0.0) || (N[0] == 0.0 && N[1] == 0.0)) {
        a = b = c = 0.0;
        return false;
    }
    // With the unit normal n, n . ((u - cx) / fx, (v - cy) / fy, 1) = 0 gives these a, b, c.
    // Example: n = (0, 1, 0), fy = 1000, cy = 240 gives b = 0.001, c = -0.24, the line v = 240.
    N /= norm;
    a = N[0] / camB.fx;
    b = N[1] / camB.fy;
    c = N[2] - a * camB.cx - b * camB.cy;
    return true;
}

bool computeEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                         const Eigen::Vector3d& t, const MParamsIntrinseques* camA,
                         const MParamsIntrinseques* camB, double& a, double& b, double& c)
{
    return computeEpipolarLine(p, R, t, PinholeIntrinsics::of(*camA), PinholeIntrinsics::of(*camB),
                               a, b, c);
}

bool distanceFromEpipolarLine(const Eigen::Vector2d& p, const Eigen::Matrix3d& R,
                              const Eigen::Vector3d& t, const PinholeIntrinsics& camA,
                              const PinholeIntrinsics& camB, double u, double v, double& d)
{
    double a, b, c;
    if (!computeEpipolarLine(p, R, t, camA, camB, a, b, c)) {
        d = 0.0;
        return false;
    }
    // Dividing by |(a, b)| turns the line value into a signed pixel distance: with the line above,
    // v = 250 gives (0.25 - 0.24) / 0.001 = 10 pixels.
    d = (a * u + b * v + c) / std::sqrt(a * a + b * b);
    return true;
}

void epipolarDistances(const CalibCouple& couple, const Eigen::Matrix3d& R,
                       const Eigen::Vector3d& t, const PinholeIntrinsics& left,
                       const PinholeIntrinsics& right, double& dR, double& dL)
{
    const Eigen::Vector2d pL(couple.xLu, couple.yLu), pR(couple.xRu, couple.yRu);
    distanceFromEpipolarLine(pL, R, t, left, right, couple.xRu, couple.yRu, dR);
    const Eigen::Matrix3d Rt = R.transpose();
    // (R^T, -R^T t) is the inverse pose, right to left, so the cameras swap roles. Return values
    // are ignored, so an undefined line leaves its distance at 0.
    distanceFromEpipolarLine(pR, Rt, -(Rt * t), right, left, couple.xLu, couple.yLu, dL);
}

double symmetricEpipolarResidual(const CalibCouple& couple, const Eigen::Matrix3d& R,
                                 const Eigen::Vector3d& t, const PinholeIntrinsics& left,
                                 const PinholeIntrinsics& right)
{
    double dR, dL;
    epipolarDistances(couple, R, t, left, right, dR, dL);
    // Example: dR = 3, dL = 4 give 5.
    return std::sqrt(dR * dR + dL * dL);
}
