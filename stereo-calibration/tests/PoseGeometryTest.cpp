/*
 * Tests for the pose conversions: getIsometry3d builds an isometry from three angles and a
 * translation, and getTx takes one apart again. The round trip is exact within the principal angle
 * ranges, and elsewhere, including the singular points, the rebuilt matrix must still match. Also
 * tested are the cross-product matrix and the conversion between a direction and its two spherical
 * angles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "PoseGeometry.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Axis 0, 1 and 2 are x, y and z.
Eigen::Matrix3d axisRotation(int axis, double a)
{
    return Eigen::AngleAxisd(a, Eigen::Vector3d::Unit(axis)).toRotationMatrix();
}

TEST(PoseGeometry, AngleFormIsRxRyRzAndTranslationIsKept)
{
    const Eigen::Isometry3d M =
        getIsometry3d(Eigen::Vector3d(0.3, -0.2, 1.1), Eigen::Vector3d(1, 2, 3));
    // The rotation is Rx Ry Rz, so a vector is turned about z first.
    const Eigen::Matrix3d expected =
        axisRotation(0, 0.3) * axisRotation(1, -0.2) * axisRotation(2, 1.1);
    EXPECT_LT((M.linear() - expected).norm(), 1e-15);
    EXPECT_EQ(M.translation(), Eigen::Vector3d(1, 2, 3));
    // X1 = R X0 + t.
    const Eigen::Vector3d X(0.5, -1, 4);
    EXPECT_LT((M * X - (expected * X + Eigen::Vector3d(1, 2, 3))).norm(), 1e-14);
    Vector6d p;
    // Vector6d holds the three angles first and then the translation.
    p << 0.3, -0.2, 1.1, 1, 2, 3;
    EXPECT_TRUE(getIsometry3d(p).isApprox(M, 1e-15));
}

TEST(PoseGeometry, TxInvertsIsometryForRandomPoses)
{
    std::mt19937 rng(7);
    // These ranges keep the second angle off plus or minus pi/2, where the decomposition is
    // unique, so getTx must return the same triple.
    std::uniform_real_distribution<double> e0(0, kPi), e1(-kPi / 2 + 1e-3, kPi / 2 - 1e-3),
        e2(-kPi + 1e-6, kPi), t(-5, 5), any(-10, 10);
    for (int i = 0; i < 500; ++i) {
        Vector6d p;
        p << e0(rng), e1(rng), e2(rng), t(rng), t(rng), t(rng);
        const Vector6d back = getTx(getIsometry3d(p));
        EXPECT_LT((back - p).norm(), 1e-9) << p.transpose();

        // Angles outside the principal ranges come back as an equivalent triple.
        Vector6d q;
        q << any(rng), any(rng), any(rng), t(rng), t(rng), t(rng);
        const Vector6d equivalent = getTx(getIsometry3d(q));
        EXPECT_GE(equivalent[0], 0);
        EXPECT_LT(equivalent[0], kPi);
        // The triple may differ from q, so only the rebuilt matrices are compared.
        EXPECT_LT((getIsometry3d(equivalent).matrix() - getIsometry3d(q).matrix()).norm(), 1e-9);
    }
}

TEST(PoseGeometry, TxRebuildsTheRotationAtTheSingularPoints)
{
    // At a second angle of plus or minus pi/2 only a combination of the first and third angles is
    // fixed, so the result must be finite and rebuild the same matrix.
    const double cases[][3] = {
        {0, 0, 0},           {0.4, kPi / 2, 0.3}, {0.4, -kPi / 2, -1.2}, {0, kPi / 2, 0},
        {kPi, 0, 0},         {0, 0, kPi},         {0, kPi, 0},           {1e-12, 0, -1e-12},
        {2.5, kPi / 2, kPi}, {0, -kPi / 2, kPi},
    };
    for (const auto& c : cases) {
        Vector6d p;
        p << c[0], c[1], c[2], 0, 0, 0;
        const Eigen::Isometry3d M = getIsometry3d(p);
        const Vector6d back = getTx(M);
        EXPECT_TRUE(back.allFinite());
        EXPECT_LT((getIsometry3d(back).matrix() - M.matrix()).norm(), 1e-9)
            << p.transpose() << " -> " << back.transpose();
    }
}

TEST(PoseGeometry, CrossProductMatrix)
{
    const Eigen::Vector3d v(0.3, -2, 5), w(1, 4, -0.5);
    EXPECT_LT((vectorToASMatrix(v) * w - v.cross(w)).norm(), 1e-14);
    // The matrix is skew-symmetric.
    EXPECT_EQ(vectorToASMatrix(v).transpose(), -vectorToASMatrix(v));
}

TEST(PoseGeometry, DirectionForm)
{
    struct Case {
        Eigen::Vector3d v;
        double phi, theta;
    };
    // phi is the azimuth in [0, 2 pi) and theta the angle from +z; (0, -1, 0) gives phi = 3 pi /
    // 2.
    const Case cases[] = {
        {{0, 0, 2}, 0, 0},
        {{0, 0, -1}, 0, kPi},
        {{0, -1, 0}, 3 * kPi / 2, kPi / 2},
        {{1, 0, 0}, 0, kPi / 2},
        {{-3, 0, 0}, kPi, kPi / 2},
        {{0, 0, 0}, 0, 0},  // no direction: +z rather than NaN
        {{NAN, 0, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        Eigen::Vector2d s;
        cartToSph(c.v, s);
        EXPECT_NEAR(s[0], c.phi, 1e-12) << c.v.transpose();
        EXPECT_NEAR(s[1], c.theta, 1e-12) << c.v.transpose();
        Eigen::Vector3d back;
        sphToCart(s, back);
        EXPECT_TRUE(back.allFinite());
        // sphToCart always gives a unit vector, whatever the input's length.
        EXPECT_NEAR(back.norm(), 1.0, 1e-15);
    }

    std::mt19937 rng(3);
    std::normal_distribution<double> g;
    for (int i = 0; i < 200; ++i) {
        const Eigen::Vector3d v(g(rng), g(rng), g(rng));
        Eigen::Vector2d s;
        cartToSph(v, s);
        EXPECT_GE(s[0], 0);
        EXPECT_LT(s[0], 2 * kPi);
        Eigen::Vector3d back;
        sphToCart(s, back);
        EXPECT_LT((back - v.normalized()).norm(), 1e-12);
    }
}

}  // namespace
