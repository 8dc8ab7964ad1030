/*
 * Converts between rigid poses and six numbers (three angles, then the translation), and between
 * direction vectors and their (azimuth, polar angle) form. getIsometry3d builds the rotation from
 * the angles, and getTx reads them back from the matrix entries, choosing between two equivalent
 * angle triples. All functions are stateless.
 */
#include "PoseGeometry.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

Eigen::Matrix3d rotationFromAngles(const Eigen::Vector3d& e)
{
    // The three axis rotations are composed as quaternions and converted to a matrix once.
    const Eigen::Quaterniond q =
        Eigen::Quaterniond(Eigen::AngleAxisd(e[0], Eigen::Vector3d::UnitX())) *
        Eigen::Quaterniond(Eigen::AngleAxisd(e[1], Eigen::Vector3d::UnitY())) *
        Eigen::Quaterniond(Eigen::AngleAxisd(e[2], Eigen::Vector3d::UnitZ()));
    return q.toRotationMatrix();
}

}  // namespace

Eigen::Isometry3d getIsometry3d(const Vector6d& p)
{
    return getIsometry3d(Eigen::Vector3d(p[0], p[1], p[2]), Eigen::Vector3d(p[3], p[4], p[5]));
}

Eigen::Isometry3d getIsometry3d(const Eigen::Vector3d& angles, const Eigen::Vector3d& t)
{
    Eigen::Isometry3d M = Eigen::Isometry3d::Identity();
    M.linear() = rotationFromAngles(angles);
    M.translation() = t;
    return M;
}

Vector6d getTx(const Eigen::Isometry3d& M)
{
    const Eigen::Matrix3d R = M.linear();
    double a = std::atan2(R(1, 2), R(2, 2));
    const double c2 = std::sqrt(R(0, 0) * R(0, 0) + R(0, 1) * R(0, 1));
    double b;
    // a is minus e0 when cos e1 > 0; when a is positive, the equivalent triple (e0 + pi, pi - e1,
    // e2 + pi) is taken instead, with the sign of the cosine of e1 flipped. Example: angles (-0.3,
    // 0.1, 0) come back as (pi - 0.3, pi - 0.1, a value of magnitude pi), which is the same
    // rotation.
    if (a > 0) {
        b = std::atan2(-R(0, 2), -c2);
        a -= kPi;
    } else {
        b = std::atan2(-R(0, 2), c2);
    }
    const double s = std::sin(a), c = std::cos(a);
    const double g = std::atan2(s * R(2, 0) - c * R(1, 0), c * R(1, 1) - s * R(2, 1));
    Vector6d p;
    p << -a, -b, -g, M.translation();
    return p;
}

Eigen::Matrix3d vectorToASMatrix(const Eigen::Vector3d& v)
{
    Eigen::Matrix3d m;
    m << 0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0;
    return m;
}

void cartToSph(const Eigen::Vector3d& v, Eigen::Vector2d& s)
{
    const double n = v.norm();
    // No direction: the zero vector (and a non-finite one) would give NaN angles.
    if (!(n > 0) || !std::isfinite(n)) {
        s = Eigen::Vector2d(0, 0);
        return;
    }
    const Eigen::Vector3d u = n == 1.0 ? v : Eigen::Vector3d(v / n);
    const double z = u[2];
    // The poles; a rounding of |z| past 1 stays at its own pole.
    if (z >= 1.0) {
        s = Eigen::Vector2d(0, 0);
        return;
    }
    if (z <= -1.0) {
        s = Eigen::Vector2d(0, kPi);
        return;
    }
    const double q = std::sqrt(1.0 - z * z);
    // Rounding can push u[0] / q just past 1, where acos would give NaN.
    const double c = std::clamp(u[0] / q, -1.0, 1.0);
    // acos gives [0, pi], and a negative y takes the reflex angle instead. Example: v = (0, -2, 0)
    // gives u = (0, -1, 0), c = 0, phi = 3 pi/2 and theta = pi/2.
    const double phi = u[1] >= 0 ? std::acos(c) : 6.283185307179586 - std::acos(c);
    s = Eigen::Vector2d(phi, std::acos(z));
}

void sphToCart(const Eigen::Vector2d& s, Eigen::Vector3d& v)
{
    v = Eigen::Vector3d(std::cos(s[0]) * std::sin(s[1]), std::sin(s[0]) * std::sin(s[1]),
                        std::cos(s[1]));
}
