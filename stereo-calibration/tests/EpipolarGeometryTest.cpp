#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "EpipolarGeometry.h"
#include "EstimatorTestSupport.h"
#include "QuietCalibLogTest.h"

namespace {

using kqtest::kRotations;
using kqtest::testRig;

typedef QuietCalibLogTest ComputeEpipolarLine;
typedef QuietCalibLogTest EpipolarDistances;

TEST_F(ComputeEpipolarLine, LineOfAPixelAndItsDegenerateCases)
{
    const kq::fixtures::Rig rig = testRig(kRotations[0]);
    const MParamsIntrinseques left = kqtest::cameraModel(rig.left, rig.size);
    const MParamsIntrinseques right = kqtest::cameraModel(rig.right, rig.size);
    const Eigen::Isometry3d M = kqtest::rigPose(rig);
    const Eigen::Matrix3d R = M.rotation();
    const Eigen::Vector3d t = M.translation();

    // Both projections of a point lie on the line of its left pixel, at every depth.
    const cv::Point2d pl(100.5, 380.25);
    double a, b, c;
    ASSERT_TRUE(computeEpipolarLine(Eigen::Vector2d(pl.x, pl.y), R, t, &left, &right, a, b, c));
    for (double depth : {1.0, 3.0, 50.0}) {
        const cv::Vec3d X = kq::fixtures::pixelRay(rig.left, pl) * depth;
        const cv::Point2d pr = kq::fixtures::projectPoint(rig.right, rig.R * X + rig.T);
        EXPECT_NEAR((a * pr.x + b * pr.y + c) / std::hypot(a, b), 0.0, 1e-9);
    }

    // No translation: no epipolar plane.
    EXPECT_FALSE(computeEpipolarLine(Eigen::Vector2d(pl.x, pl.y), R, Eigen::Vector3d::Zero(), &left,
                                     &right, a, b, c));
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 0.0);
    EXPECT_EQ(c, 0.0);

    // Forward motion: the principal point's ray runs along the baseline.
    const Eigen::Vector3d forward(0, 0, 0.5);
    EXPECT_FALSE(computeEpipolarLine(Eigen::Vector2d(left.cx, left.cy), Eigen::Matrix3d::Identity(),
                                     forward, &left, &right, a, b, c));
    EXPECT_TRUE(computeEpipolarLine(Eigen::Vector2d(left.cx + 10, left.cy),
                                    Eigen::Matrix3d::Identity(), forward, &left, &right, a, b, c));

    // The second camera turned by exactly 90 degrees about the vertical axis: the rays of the
    // first camera's central column run parallel to its image plane, and so does the baseline.
    // Their epipolar plane is that image plane's parallel through the centre, a line at
    // infinity, which has no distance in pixels.
    Eigen::Matrix3d quarter;
    quarter << 0, 0, 1, 0, 1, 0, -1, 0, 0;
    const Eigen::Vector3d sideways(-0.12, 0, 0);
    a = b = c = 7.0;
    EXPECT_FALSE(computeEpipolarLine(Eigen::Vector2d(left.cx, left.cy + 50), quarter, sideways,
                                     &left, &right, a, b, c));
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 0.0);
    EXPECT_EQ(c, 0.0);
    double d = 7.0;
    EXPECT_FALSE(distanceFromEpipolarLine(Eigen::Vector2d(left.cx, left.cy + 50), quarter, sideways,
                                          PinholeIntrinsics::of(left), PinholeIntrinsics::of(right),
                                          300.0, 200.0, d));
    EXPECT_EQ(d, 0.0);
    // Off that column the plane cuts the image plane: a line again.
    EXPECT_TRUE(computeEpipolarLine(Eigen::Vector2d(left.cx + 10, left.cy + 50), quarter, sideways,
                                    &left, &right, a, b, c));
}

TEST_F(EpipolarDistances, SignedDistancesOfBothPointsFromTheirLines)
{
    const kq::fixtures::Rig rig = testRig(kRotations[1]);
    const PinholeIntrinsics left = PinholeIntrinsics::of(kqtest::cameraModel(rig.left, rig.size));
    const PinholeIntrinsics right = PinholeIntrinsics::of(kqtest::cameraModel(rig.right, rig.size));
    const Eigen::Isometry3d M = kqtest::rigPose(rig);
    const Eigen::Matrix3d R = M.rotation();
    const Eigen::Vector3d t = M.translation();

    for (const CalibCouple& exact : kqtest::rigCouples(rig, {20, 1.5, 8.0, 0.0, 0.0, 4})) {
        double dR = -1, dL = -1;
        epipolarDistances(exact, R, t, left, right, dR, dL);
        EXPECT_LT(std::fabs(dR), 1e-9);
        EXPECT_LT(std::fabs(dL), 1e-9);

        // The right point moved along the normal of its line: dR is the length of the move in
        // pixels, with its sign, and dL changes sign with the direction of the move.
        const Eigen::Vector2d pL(exact.xLu, exact.yLu);
        double line[3];
        ASSERT_TRUE(computeEpipolarLine(pL, R, t, left, right, line[0], line[1], line[2]));
        const double norm = std::hypot(line[0], line[1]);
        double previous = 0.0;
        for (double step : {3.0, -3.0}) {
            CalibCouple moved = exact;
            moved.xRu += step * line[0] / norm;
            moved.yRu += step * line[1] / norm;
            epipolarDistances(moved, R, t, left, right, dR, dL);
            EXPECT_NEAR(dR, step, 1e-9);
            EXPECT_GT(std::fabs(dL), 0.1);
            if (previous != 0.0) {
                EXPECT_LT(dL * previous, 0.0);
            }
            previous = dL;
            EXPECT_EQ(symmetricEpipolarResidual(moved, R, t, left, right),
                      std::sqrt(dR * dR + dL * dL));

            // Each distance is the one of its line alone, bit for bit.
            double d = 0.0;
            ASSERT_TRUE(distanceFromEpipolarLine(pL, R, t, left, right, moved.xRu, moved.yRu, d));
            EXPECT_EQ(d, dR);
            const Eigen::Matrix3d Rt = R.transpose();
            ASSERT_TRUE(distanceFromEpipolarLine(Eigen::Vector2d(moved.xRu, moved.yRu), Rt,
                                                 -(Rt * t), right, left, moved.xLu, moved.yLu, d));
            EXPECT_EQ(d, dL);
        }
    }
}

TEST_F(EpipolarDistances, AnUndefinedLineGivesZeroAndFalse)
{
    const kq::fixtures::Rig rig = testRig({0, 0, 0});
    const PinholeIntrinsics left = PinholeIntrinsics::of(kqtest::cameraModel(rig.left, rig.size));
    const PinholeIntrinsics right = PinholeIntrinsics::of(kqtest::cameraModel(rig.right, rig.size));
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    const Eigen::Vector3d forward(0, 0, 1);
    // Under forward motion the epipoles are the principal points: a point there sees the
    // baseline and has no line; the other point's line then runs through it.
    struct Case {
        const char* what;
        Eigen::Vector3d t;
        double xL, yL, xR, yR;
        // The left point's line in the right image and the right point's in the left exist.
        bool rightLine, leftLine;
    };
    const Case cases[] = {
        {"no translation", Eigen::Vector3d::Zero(), 100, 200, 90, 203, false, false},
        {"both at the epipoles", forward, left.cx, left.cy, right.cx, right.cy, false, false},
        {"left at the epipole", forward, left.cx, left.cy, 90, 203, false, true},
        {"right at the epipole", forward, 100, 200, right.cx, right.cy, true, false},
        {"off the epipoles", forward, 100, 200, 90, 203, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        double dR = -1, dL = -1;
        EXPECT_EQ(distanceFromEpipolarLine({k.xL, k.yL}, I, k.t, left, right, k.xR, k.yR, dR),
                  k.rightLine);
        EXPECT_EQ(distanceFromEpipolarLine({k.xR, k.yR}, I, -k.t, right, left, k.xL, k.yL, dL),
                  k.leftLine);
        EXPECT_TRUE(std::isfinite(dR));
        EXPECT_TRUE(std::isfinite(dL));
        if (!k.rightLine) {
            EXPECT_EQ(dR, 0.0);
        }
        if (!k.leftLine) {
            EXPECT_EQ(dL, 0.0);
        }
        if (k.rightLine && k.leftLine) {
            EXPECT_GT(std::fabs(dR), 0.1);
        }

        // The couple's distances are those of its two lines, 0 for a missing one.
        CalibCouple c;
        c.xLu = k.xL;
        c.yLu = k.yL;
        c.xRu = k.xR;
        c.yRu = k.yR;
        double cR = -1, cL = -1;
        epipolarDistances(c, I, k.t, left, right, cR, cL);
        EXPECT_EQ(cR, dR);
        EXPECT_EQ(cL, dL);
        EXPECT_EQ(symmetricEpipolarResidual(c, I, k.t, left, right), std::sqrt(dR * dR + dL * dL));
    }
}

}  // namespace
