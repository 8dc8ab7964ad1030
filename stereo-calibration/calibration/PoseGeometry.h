// Pose geometry of the self-calibration. A pose Cam0ToCam1 maps a point of the left camera into
// the right camera: X1 = R X0 + t. Its angle form (e0, e1, e2) is R = Rx(e0) Ry(e1) Rz(e2)
// (right-handed rotations, radians); the direction form (phi, theta) of a baseline is
// (cos phi sin theta, sin phi sin theta, cos theta): azimuth from the x axis, angle from +z.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

typedef Eigen::Matrix<double, 6, 1> Vector6d;

// Pose from (e0, e1, e2, tx, ty, tz).
Eigen::Isometry3d getIsometry3d(const Vector6d& p);
// Pose from the angle form and a translation.
Eigen::Isometry3d getIsometry3d(const Eigen::Vector3d& angles, const Eigen::Vector3d& t);
// (e0, e1, e2, tx, ty, tz) of a pose, with e0 in [0, pi); getIsometry3d of the result rebuilds
// the same rotation (the same angles when |e1| < pi/2 and e2 in (-pi, pi]).
Vector6d getTx(const Eigen::Isometry3d& M);
// Cross-product matrix of v: vectorToASMatrix(v) * w = v x w.
Eigen::Matrix3d vectorToASMatrix(const Eigen::Vector3d& v);
// Direction form of v (any length). The zero vector, and a vector that is not finite, give
// (0, 0), the +z direction.
void cartToSph(const Eigen::Vector3d& v, Eigen::Vector2d& s);
// Unit vector of a direction form.
void sphToCart(const Eigen::Vector2d& s, Eigen::Vector3d& v);
