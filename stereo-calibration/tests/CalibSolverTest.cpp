// The rig estimator and the solver holder's fundamental-matrix helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "CalibSolver.h"
#include "CoupleTestSupport.h"
#include "EstimatorTestSupport.h"
#include "QuietCalibLogTest.h"
#include "SplitCout.h"
#include "TestSupport.h"

namespace {

using kqtest::kDegree;

// The optimiser's traces stay out of the output.
typedef QuietCalibLogTest FunctorCalibRigTest;
typedef QuietCalibLogTest CalibRigEstimatorTest;
// The DeathTest suffix is the googletest convention that runs these tests before all others, since
// death tests fork the process.
typedef QuietCalibLogTest FunctorCalibRigDeathTest;
typedef QuietCalibLogTest CalibSolverTest;

// A valid, selected couple, raw = undistorted.
CalibCouple couple(double xl, double yl, double xr, double yr)
{
    return kqtest::selectedCouple(xl, yl, xr, yr);
}

// Couples whose right points lie exactly on the rig lines F(p) of their left points.
std::vector<CalibCouple> couplesOnRigLines(const Vector7d& p, int width, int height, int count,
                                           std::uint64_t seed)
{
    // A fixed seed makes the couples the same on every run. The disparity places the right x up to
    // 60 pixels to the left of the left x.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> ux(0, width - 1), uy(0, height - 1), disparity(-60, 0);
    const Eigen::Matrix3d F = rigMatrix(p);
    // width / 2 divides integers before the conversion, so 641 x 481 gives the same centre (320,
    // 240) as 640 x 480, which is the centre the functor itself uses.
    const double cx = width / 2, cy = height / 2;
    std::vector<CalibCouple> out;
    for (int i = 0; i < count; ++i) {
        const double xl = ux(rng), yl = uy(rng);
        const Eigen::Vector3d l = F * Eigen::Vector3d(xl - cx, yl - cy, 1.0);
        const double xr = xl + disparity(rng);
        // Solves l0 (xr - cx) + l1 (yr - cy) + l2 = 0 for yr, putting the centred right point
        // exactly on the line. With zero parameters the line is (0, -1, dy), so yr comes out equal
        // to yl.
        const double yr = cy - (l[0] * (xr - cx) + l[2]) / l[1];
        out.push_back(couple(xl, yl, xr, yr));
    }
    return out;
}

// Runs FunctorCalibRig once at p and returns one residual per couple, in the couples' order. The
// functor is expected to report 1.
std::vector<double> rigResiduals(std::vector<CalibCouple>& couples, int w, int h, const Vector7d& p)
{
    FunctorCalibRig f(&couples, w, h);
    Eigen::VectorXd r(couples.size());
    EXPECT_EQ(f(p, r), 1);
    return std::vector<double>(r.data(), r.data() + r.size());
}

TEST_F(FunctorCalibRigTest, ZeroParametersGiveTheVerticalDisparity)
{
    std::vector<CalibCouple> couples = {couple(10, 20, 5, 23.5), couple(300, 200, 250, 198.0),
                                        couple(1, 2, 3, 40)};
    // An unselected couple keeps its slot in the residuals but contributes 0, not its 38-pixel
    // vertical gap.
    couples[2].selected = false;
    const std::vector<double> r = rigResiduals(couples, 640, 480, Vector7d::Zero());
    // 3.5 is 23.5 - 20 and 2.0 is |198 - 200|, so at zero parameters each residual is the absolute
    // vertical difference.
    EXPECT_DOUBLE_EQ(r[0], 3.5);
    EXPECT_DOUBLE_EQ(r[1], 2.0);
    EXPECT_EQ(r[2], 0.0);
}

TEST_F(FunctorCalibRigTest, CoordinatesAreCentredOnTheIntegerHalfSize)
{
    // With p5 = 0.01 the line of a left point is (0, -1 + 0.01 dy, dy): the residual depends on
    // the vertical centre.
    std::vector<CalibCouple> couples = {couple(100, 50, 90, 70)};
    Vector7d p = Vector7d::Zero();
    p[5] = 0.01;
    const double cy = 240;  // 481 / 2 in integers
    const double dy = 50 - cy, l1 = -1 + 0.01 * dy;
    const double expected = std::fabs(l1 * (70 - cy) + dy) / std::fabs(l1);
    EXPECT_DOUBLE_EQ(rigResiduals(couples, 641, 481, p)[0], expected);
    EXPECT_DOUBLE_EQ(rigResiduals(couples, 640, 480, p)[0], expected);
    EXPECT_NE(rigResiduals(couples, 640, 482, p)[0], expected);
}

TEST_F(CalibRigEstimatorTest, CouplesOnTheRigLinesKeepOrRecoverTheParameters)
{
    Vector7d p;
    p << 1.5, 2e-3, -1e-3, 1e-3, 5e-4, -2e-3, 1e-4;
    std::vector<CalibCouple> couples = couplesOnRigLines(p, 640, 480, 120, 4);
    // Every generated couple lies on its line to rounding, which checks the generator against the
    // functor before the estimator runs.
    for (double r : rigResiduals(couples, 640, 480, p)) EXPECT_LT(r, 1e-9);

    CalibRigEstimator e;
    e.setCouples(&couples);
    e.width = 640;
    e.height = 480;
    e.parameters = p;
    ASSERT_TRUE(e.estim());
    // Started at the exact answer, estim leaves the parameters bit-for-bit unchanged, hence the
    // exact equality.
    EXPECT_EQ(e.parameters, p);

    // Starting from zero, the fit must recover all seven parameters to within 1e-6.
    e.parameters.setZero();
    ASSERT_TRUE(e.estim());
    EXPECT_LT((e.parameters - p).cwiseAbs().maxCoeff(), 1e-6) << e.parameters.transpose();
}

TEST_F(CalibRigEstimatorTest, FitsANearlyRectifiedRig)
{
    kq::fixtures::Rig rig =
        kq::fixtures::makeRig({640, 480}, 700.0, 0.12, cv::Vec3d(0.3, -0.2, 0.25) * kDegree, 1.002);
    // Small y and z components of the baseline keep the rig slightly off rectified, so zero
    // parameters leave a mean error above one pixel.
    rig.T = {-0.12, 0.001, 0.0005};
    std::vector<CalibCouple> couples = kqtest::rigCouples(rig, {});
    CalibSolver solver;
    // This is a reference to the solver's own estimator, so the solver must outlive every use of
    // e.
    CalibRigEstimator& e = *solver.calibRigEstimator;
    e.setCouples(&couples);
    e.width = 640;
    e.height = 480;
    const double before =
        solver.computeFundamentalError(Vector7d(Vector7d::Zero()), couples, 320, 240);
    ASSERT_TRUE(e.estim());
    const double after = solver.computeFundamentalError(e.parameters, couples, 320, 240);
    std::printf("[ measure ] rig fit: mean distance %.4f px before, %.5f px after\n", before,
                after);
    EXPECT_GT(before, 1.0);
    EXPECT_LT(after, 0.002);
}

TEST_F(CalibRigEstimatorTest, RefusesTooFewCouplesAndAnEpipoleGivesZero)
{
    CalibRigEstimator e;
    EXPECT_FALSE(e.estim());
    std::vector<CalibCouple> couples(6, couple(1, 2, 3, 4));
    e.setCouples(&couples);
    EXPECT_FALSE(e.estim());

    // p2 = 1 and p1 = -p3 leave every line without direction: no residual, no mean.
    Vector7d p = Vector7d::Zero();
    p[2] = 1.0;
    couples = couplesOnRigLines(Vector7d::Zero(), 640, 480, 10, 1);
    for (double r : rigResiduals(couples, 640, 480, p)) EXPECT_EQ(r, 0.0);
    CalibSolver solver;
    // With no usable line anywhere there is no mean, and computeFundamentalError signals that with
    // -1 rather than 0.
    EXPECT_EQ(solver.computeFundamentalError(p, couples, 320, 240), -1.0);
}

TEST_F(FunctorCalibRigDeathTest, ContractViolationsAbortWithTheirConditions)
{
    std::vector<CalibCouple> couples = couplesOnRigLines(Vector7d::Zero(), 640, 480, 8, 1);
    FunctorCalibRig f(&couples, 640, 480);
    Eigen::VectorXd r(8);
    // The functor asserts on its inputs in turn: a six-parameter vector, then a residual vector of
    // 7 for 8 couples, then a contour couple in the list.
    EXPECT_DEATH(f(Eigen::VectorXd::Zero(6), r), kqtest::assertionText("inputs.size() == 7"));
    Eigen::VectorXd shortR(7);
    EXPECT_DEATH(f(Eigen::VectorXd::Zero(7), shortR),
                 kqtest::assertionText("values.size() == _lstCouples->size()"));
    couples[1].contour = true;
    EXPECT_DEATH(f(Eigen::VectorXd::Zero(7), r),
                 kqtest::assertionText("! _lstCouples->at(i).contour"));
}

// Couples of a rig: one of two equal square-pixel cameras, or one whose cameras differ from each
// other (focal lengths, principal points) and have non-square pixels, where a matrix built from
// the wrong camera, or from fx in place of fy, no longer fits the couples.
struct RigCouples {
    // Builds the rig through the static makeRig in the member initialiser, before the camera
    // models and couples that are derived from it.
    explicit RigCouples(bool differentCameras) : rig(makeRig(differentCameras)) {}
    static kq::fixtures::Rig makeRig(bool differentCameras)
    {
        kq::fixtures::Rig rig =
            kq::fixtures::makeRig({640, 480}, 700.0, 0.12, cv::Vec3d(-0.6, 0.9, 0.4) * kDegree);
        if (differentCameras) {
            // fy differs from fx, and the principal points lie off the image centre and differ
            // from each other. Any mix-up of the two cameras or of the two focal lengths therefore
            // shows in the error.
            rig.left.fy = 735.0;
            rig.left.cx = 331.0;
            rig.left.cy = 226.0;
            rig.right.fx = 686.0;
            rig.right.fy = 708.0;
            rig.right.cx = 302.0;
            rig.right.cy = 255.0;
        }
        return rig;
    }
    // Declared first so that it is initialised before left, right and couples, whose default
    // initialisers read it.
    kq::fixtures::Rig rig;
    MParamsIntrinseques left = kqtest::cameraModel(rig.left, rig.size);
    MParamsIntrinseques right = kqtest::cameraModel(rig.right, rig.size);
    std::vector<CalibCouple> couples = kqtest::rigCouples(rig, {});
};

TEST_F(CalibSolverTest, TruePosesFundamentalMatrixFitsExactCouples)
{
    for (bool differentCameras : {false, true}) {
        SCOPED_TRACE(differentCameras ? "two different cameras" : "two equal cameras");
        RigCouples s(differentCameras);
        CalibSolver solver;
        Eigen::Matrix3d F;
        // Scale 1 builds F in full-size pixel coordinates from the true pose and both camera
        // models.
        solver.convertRtToFM(kqtest::rigPose(s.rig), &s.left, &s.right, F, 1.0);
        EXPECT_LT(solver.computeFundamentalError(F, s.couples, 0, 0), 1e-9);
        // Beyond the mean distance, the epipolar constraint xR^T F xL must vanish for each couple
        // in undistorted pixel coordinates.
        for (const CalibCouple& c : s.couples)
            EXPECT_NEAR(Eigen::Vector3d(c.xRu, c.yRu, 1).dot(F * Eigen::Vector3d(c.xLu, c.yLu, 1)),
                        0.0, 1e-9);

        // Only valid and selected couples count.
        s.couples[0].yRu += 100.0;
        s.couples[0].valid = false;
        s.couples[1].yRu += 100.0;
        s.couples[1].selected = false;
        // Both couples moved 100 pixels off their lines leave the error unchanged, because one is
        // invalid and the other unselected. A 10-pixel move on a used couple lifts the error above
        // 0.01.
        EXPECT_LT(solver.computeFundamentalError(F, s.couples, 0, 0), 1e-9);
        s.couples[2].yRu += 10.0;
        EXPECT_GT(solver.computeFundamentalError(F, s.couples, 0, 0), 0.01);

        // A scale divides the intrinsics: the same geometry in half-size pixels.
        Eigen::Matrix3d Fhalf;
        solver.convertRtToFM(kqtest::rigPose(s.rig), &s.left, &s.right, Fhalf, 2.0);
        std::vector<CalibCouple> half = kqtest::rigCouples(s.rig, {50});
        // Halving every undistorted coordinate gives the same views at half resolution, which
        // Fhalf, built with scale 2, must fit.
        for (CalibCouple& c : half) {
            c.xLu /= 2;
            c.yLu /= 2;
            c.xRu /= 2;
            c.yRu /= 2;
        }
        EXPECT_LT(solver.computeFundamentalError(Fhalf, half, 0, 0), 1e-9);

        // The reference pose's matrix, with each camera in its place.
        solver.referencePose = getTx(kqtest::rigPose(s.rig));
        const Eigen::Matrix3d synthetic = solver.makeSyntheticPose(&s.left, &s.right, 1.0);
        // F is defined only up to scale, so both matrices are divided by their Frobenius norms.
        // Since the norms are positive, the signs must agree as well.
        EXPECT_LT((synthetic / synthetic.norm() - F / F.norm()).cwiseAbs().maxCoeff(), 1e-12);
        std::vector<CalibCouple> exact = kqtest::rigCouples(s.rig, {});
        EXPECT_LT(solver.computeFundamentalError(synthetic, exact, 0, 0), 1e-9);
    }
}

TEST_F(CalibSolverTest, NoCoupleOrOnlyEpipolesGiveMinusOne)
{
    CalibSolver solver;
    std::vector<CalibCouple> none;
    EXPECT_EQ(
        solver.computeFundamentalError(Eigen::Matrix3d(Eigen::Matrix3d::Identity()), none, 0, 0),
        -1.0);

    // Forward motion without rotation: F = [t]x, whose line through the principal point (the
    // epipole, here the origin) has no direction.
    const Eigen::Matrix3d F = vectorToASMatrix(Eigen::Vector3d(0, 0, 1));
    std::vector<CalibCouple> couples = {couple(0, 0, 0, 0)};
    // F xL is t × xL. At the origin, xL = (0, 0, 1) is parallel to t, which gives the zero line
    // and hence -1.
    EXPECT_EQ(solver.computeFundamentalError(F, couples, 0, 0), -1.0);
    couples.push_back(couple(10, 0, 20, 0.5));
    // For (10, 0) the line is (0, 10, 0), and the right point (20, 0.5) lies |10 × 0.5| / 10 = 0.5
    // from it. The epipole couple is left out of the mean rather than counted as 0.
    EXPECT_DOUBLE_EQ(solver.computeFundamentalError(F, couples, 0, 0), 0.5);
    // The same couples shifted by the origin argument.
    for (CalibCouple& c : couples) {
        c.xLu += 7;
        c.yLu -= 3;
        c.xRu += 7;
        c.yRu -= 3;
    }
    // The origin arguments are taken off both points' coordinates before F applies, so shifting
    // the couples and the origin together still gives 0.5.
    EXPECT_DOUBLE_EQ(solver.computeFundamentalError(F, couples, 7, -3), 0.5);
}

TEST_F(CalibSolverTest, ErrorLineOnlyFromCalibrationLevelTwo)
{
    CalibSolver solver;
    std::vector<CalibCouple> couples = {couple(10, 0, 20, 0.5)};
    const Eigen::Matrix3d F = vectorToASMatrix(Eigen::Vector3d(0, 0, 1));
    SplitCout& log = getCalibLogFile();
    const unsigned before = log.getLevel();
    for (unsigned level : {1u, 2u}) {
        // Only level 2 prints the total-error line to standard output; level 1 stays silent.
        log.setLevel(level);
        testing::internal::CaptureStdout();
        solver.computeFundamentalError(F, couples, 0, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        if (level == 1)
            EXPECT_EQ(out, "");
        else
            EXPECT_EQ(out, "Erreur totale : 0.5 px (sur 1 couples valides)\n");
    }
    // Restores the level read before the loop, so later tests run with the logging they started
    // with.
    log.setLevel(before);
}

TEST_F(CalibSolverTest, HoldsThreeAlignedEstimators)
{
    CalibSolver solver;
    ASSERT_NE(solver.epipolarTxEstimator, nullptr);
    ASSERT_NE(solver.calibRigEstimator, nullptr);
    ASSERT_NE(solver.epipolarFocalEstimator, nullptr);
    // Eigen's fixed-size vectorisable members need 16-byte aligned storage, so each estimator the
    // solver holds through a smart pointer is checked modulo 16.
    for (const void* p : {static_cast<const void*>(solver.epipolarTxEstimator.get()),
                          static_cast<const void*>(solver.calibRigEstimator.get()),
                          static_cast<const void*>(solver.epipolarFocalEstimator.get())})
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(solver.currentPose, Vector6d::Zero());
    EXPECT_EQ(solver.referencePose, Vector6d::Zero());
}

}  // namespace
