/*
 * Tests Optimization::doLevenberg with Eigen's Levenberg–Marquardt types on three functors. One is
 * an exact exponential curve fit, one recovers a rig rotation from reprojected points with chosen
 * angles held fixed, and one is a one-parameter shape with an analytic Jacobian that counts steps
 * and can ask the solver to stop. The tests check convergence, the covariance output (including a
 * parameter that enters no residual), status codes and when x is put back to its start, the -1
 * result of the overloads that return an rms, and the trace printed at calibration log level five.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "Optimization.h"
#include "PoseGeometry.h"
#include "QuietCalibLogTest.h"
#include "SplitCout.h"
#include "fixtures/rig_scene.h"

namespace {

namespace lms = Eigen::LevenbergMarquardtSpace;
// Base(inputs, values) sets the parameter and residual counts that inputs(), values() and m_values
// report, and supplies InputType, ValueType and JacobianType.
typedef Optimization::Functor<double> Base;

// y = a exp(b t) + c sampled without noise.
struct CurveFunctor : Base {
    CurveFunctor() = default;
    // Three parameters (a, b, c) and twenty residuals, sampled at t = 0, 0.1, ..., 1.9.
    explicit CurveFunctor(const Eigen::Vector3d& truth) : Base(3, 20), truth(truth) {}
    int operator()(const InputType& x, ValueType& r) const
    {
        // Each residual is the model at x minus the model at truth, so all are zero exactly at
        // truth. At t = 0, for example, r[0] = x0 + x2 - (truth0 + truth2).
        for (int i = 0; i < m_values; ++i) {
            const double t = 0.1 * i;
            r[i] =
                x[0] * std::exp(x[1] * t) + x[2] - (truth[0] * std::exp(truth[1] * t) + truth[2]);
        }
        return 1;
    }
    Eigen::Vector3d truth;
};

// Right-image reprojection of known points of the left camera under a pose with the rig's
// translation and the rotation of the parameters; a fixed parameter keeps its initial value.
struct RotationFunctor : Base {
    RotationFunctor() = default;
    // The observations use the rig's own rotation matrix and translation, so the residuals vanish
    // when getIsometry3d(angles, t) rebuilds that rotation. Each point gives two residuals, x then
    // y.
    RotationFunctor(const kq::fixtures::Rig& rig, const std::vector<cv::Vec3d>& points,
                    const Eigen::Vector3d& initial, std::array<bool, 3> fixed)
        : Base(3, 2 * static_cast<int>(points.size())),
          camera(rig.right),
          t(rig.T[0], rig.T[1], rig.T[2]),
          points(points),
          initial(initial),
          fixed(fixed)
    {
        Eigen::Matrix3d R;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) R(i, j) = rig.R(i, j);
        for (const cv::Vec3d& X : points) {
            const Eigen::Vector3d X1 = R * Eigen::Vector3d(X[0], X[1], X[2]) + t;
            observed.push_back(kq::fixtures::projectPoint(camera, {X1[0], X1[1], X1[2]}));
        }
    }
    int operator()(const InputType& x, ValueType& r) const
    {
        Eigen::Vector3d angles;
        // A fixed angle is read from initial, so moving x[i] changes no residual and its Jacobian
        // column is zero. The covariance test relies on this.
        for (int i = 0; i < 3; ++i) angles[i] = fixed[i] ? initial[i] : x[i];
        const Eigen::Isometry3d M = getIsometry3d(angles, t);
        for (std::size_t k = 0; k < points.size(); ++k) {
            const Eigen::Vector3d X1 =
                M * Eigen::Vector3d(points[k][0], points[k][1], points[k][2]);
            const cv::Point2d p = kq::fixtures::projectPoint(camera, {X1[0], X1[1], X1[2]});
            r[2 * k] = p.x - observed[k].x;
            r[2 * k + 1] = p.y - observed[k].y;
        }
        return 1;
    }
    kq::fixtures::Camera camera;
    Eigen::Vector3d t;
    std::vector<cv::Vec3d> points;
    std::vector<cv::Point2d> observed;
    Eigen::Vector3d initial;
    std::array<bool, 3> fixed{};
};

// Residuals chosen per case: r_i = f(x) for a few shapes, with an analytic Jacobian that counts
// the solver's steps (one Jacobian a step).
struct ShapeFunctor : Base {
    // TooFewResiduals has 3 parameters and 2 residuals. Every other shape has 1 of each.
    enum Shape { TooFewResiduals, Exponential, NotFinite, Quadratic };
    ShapeFunctor() = default;
    ShapeFunctor(Shape shape, int* steps)
        : Base(shape == TooFewResiduals ? 3 : 1, shape == TooFewResiduals ? 2 : 1),
          shape(shape),
          steps(steps)
    {
    }
    int operator()(const InputType& x, ValueType& r) const
    {
        for (int i = 0; i < m_values; ++i) {
            switch (shape) {
                case Exponential:
                    r[i] = std::exp(x[0]);
                    break;
                case NotFinite:
                    // The square root of a number below zero is NaN for every x, so the very first
                    // evaluation is not finite.
                    r[i] = std::sqrt(-1.0 - x[0] * x[0]);
                    break;
                default:
                    // Quadratic (and TooFewResiduals) has its minimum of 1 at x = 0. The residual
                    // never reaches zero, so the solver keeps taking steps until a limit stops it.
                    r[i] = x[0] * x[0] + 1.0;
                    break;
            }
        }
        return 1;
    }
    int df(const InputType& x, JacobianType& j) const
    {
        // Every Jacobian call counts as one step. With stopAfter = 2, the third call returns -1,
        // so the counter ends at 3, as the status table expects.
        ++*steps;
        // Asks the solver to stop in the step after stopAfter steps (0: never).
        if (stopAfter > 0 && *steps > stopAfter) return -1;
        j.setZero();
        // Only column 0 is set. For TooFewResiduals the other two columns stay zero.
        j(0, 0) = shape == Exponential ? std::exp(x[0]) : 2 * x[0];
        return 0;
    }
    Shape shape = Quadratic;
    int* steps = nullptr;
    int stopAfter = 0;
};

typedef QuietCalibLogTest OptimizationTest;

// A fixed seed gives the same points on every run: depths 2 to 6, with lateral offsets within
// ±0.4z and ±0.3z, so each point lies in front of the camera.
std::vector<cv::Vec3d> scenePoints(int n)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> lateral(-1, 1), depth(2, 6);
    std::vector<cv::Vec3d> points;
    for (int i = 0; i < n; ++i) {
        const double z = depth(rng);
        points.push_back({lateral(rng) * z * 0.4, lateral(rng) * z * 0.3, z});
    }
    return points;
}

TEST_F(OptimizationTest, ConvergesOnAnExactCurveFit)
{
    const Eigen::Vector3d truth(2.0, -0.7, 0.5);
    CurveFunctor f(truth);
    Eigen::NumericalDiff<CurveFunctor> wrapped(f);
    Eigen::VectorXd x = truth + Eigen::Vector3d(0.1, 0.1, -0.1);
    // The start is 0.1 off on each parameter. Noise-free data lets the fit reach 1e-7 and an rms
    // below 1e-8.
    const double rms = Optimization::doLevenberg(wrapped, x, 10000);
    EXPECT_LT((x - truth).cwiseAbs().maxCoeff(), 1e-7) << x.transpose();
    EXPECT_GE(rms, 0);
    EXPECT_LT(rms, 1e-8);
}

TEST_F(OptimizationTest, RecoversTheRotationOfARigFromExactCouples)
{
    const kq::fixtures::Rig rig =
        kq::fixtures::makeRig({640, 480}, 600, 0.12, {0.02, -0.03, 0.01}, 1.0, -0.05);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) pose.linear()(i, j) = rig.R(i, j);
    // The first three entries of getTx(pose) are the angles that the functor passes to
    // getIsometry3d, so they serve as the truth for x.
    const Vector6d truth = getTx(pose);
    const std::vector<cv::Vec3d> points = scenePoints(60);

    const Eigen::Vector3d start = truth.head<3>() + Eigen::Vector3d(0.1, -0.1, 0.1);
    RotationFunctor f(rig, points, start, {false, false, false});
    Eigen::NumericalDiff<RotationFunctor> wrapped(f);
    Eigen::VectorXd x = start;
    Eigen::MatrixXd covariance;
    // This overload also fills a 3 x 3 covariance. With all three angles free, every diagonal
    // entry must be positive and finite.
    const double rms = Optimization::doLevenberg(wrapped, x, covariance, 10000);
    EXPECT_LT((x - truth.head<3>()).cwiseAbs().maxCoeff(), 1e-7) << x.transpose();
    EXPECT_LT(rms, 1e-6);
    ASSERT_EQ(covariance.rows(), 3);
    EXPECT_TRUE(covariance.allFinite());
    for (int i = 0; i < 3; ++i) EXPECT_GT(covariance(i, i), 0);
}

TEST_F(OptimizationTest,
       CovarianceOfAParameterInNoResidualIsInfiniteAndTheOthersAreThoseOfTheFreeFit)
{
    const kq::fixtures::Rig rig =
        kq::fixtures::makeRig({640, 480}, 600, 0.12, {0.02, -0.03, 0.01}, 1.0, 0.0);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) pose.linear()(i, j) = rig.R(i, j);
    const Eigen::Vector3d truth = getTx(pose).head<3>();
    const std::vector<cv::Vec3d> points = scenePoints(40);

    // e1 fixed at its true value: the other two converge and keep a proper covariance.
    const Eigen::Vector3d start = truth + Eigen::Vector3d(0.05, 0.0, -0.05);
    // Only e1 is fixed. Its x entry sees a zero gradient.
    RotationFunctor f(rig, points, start, {false, true, false});
    Eigen::NumericalDiff<RotationFunctor> wrapped(f);
    Eigen::VectorXd x = start;
    Eigen::MatrixXd covariance;
    Optimization::doLevenberg(wrapped, x, covariance, 10000);
    EXPECT_LT((x - truth).cwiseAbs().maxCoeff(), 1e-7);
    // Exact equality: the solver never moves a parameter whose gradient is zero.
    EXPECT_EQ(x[1], start[1]);
    // e1 enters no residual: nothing is known of it, and it is correlated with nothing.
    EXPECT_EQ(covariance(1, 1), std::numeric_limits<double>::infinity());
    for (int j : {0, 2}) {
        EXPECT_EQ(covariance(1, j), 0);
        EXPECT_EQ(covariance(j, 1), 0);
        EXPECT_TRUE(std::isfinite(covariance(j, j)));
    }

    // The free block equals the covariance of the same fit with e1 absent: the inverse of the
    // normal matrix of the two free Jacobian columns, computed here by central differences.
    Eigen::MatrixXd J(f.values(), 2);
    const int freeIndex[2] = {0, 2};
    for (int c = 0; c < 2; ++c) {
        Eigen::VectorXd a = x, b = x;
        a[freeIndex[c]] += 1e-6;
        b[freeIndex[c]] -= 1e-6;
        Eigen::VectorXd ra(f.values()), rb(f.values());
        f(a, ra);
        f(b, rb);
        J.col(c) = (ra - rb) / 2e-6;
    }
    // The tolerance is relative to each row's diagonal entry, so it scales with the variance.
    const Eigen::Matrix2d expected = (J.transpose() * J).inverse();
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_NEAR(covariance(freeIndex[r], freeIndex[c]), expected(r, c),
                        1e-4 * std::abs(expected(r, r)));
}

TEST_F(OptimizationTest, StatusCases)
{
    struct Case {
        ShapeFunctor::Shape shape;
        double start;
        int maxIter;
        int stopAfter;  // the functor asks to stop in the step after this many (0: never)
        int status;
        bool unchanged;  // x as it was
        int steps;       // -1: any
    };
    // Per the table, maxIter 0 and maxIter 1 both take one step. Exponential has no minimum: from
    // 0 the solver keeps lowering x until the evaluation limit, so x moves.
    const Case cases[] = {
        {ShapeFunctor::TooFewResiduals, 0.5, 100, 0, lms::ImproperInputParameters, true, 0},
        {ShapeFunctor::NotFinite, 0.5, 100, 0, Optimization::NonFiniteResult, true, 0},
        {ShapeFunctor::Exponential, 0.0, 10000, 0, lms::TooManyFunctionEvaluation, false, -1},
        {ShapeFunctor::Quadratic, 3.0, 1, 0, lms::Running, false, 1},
        {ShapeFunctor::Quadratic, 3.0, 0, 0, lms::Running, false, 1},
        {ShapeFunctor::Quadratic, 3.0, 2, 0, lms::Running, false, 2},
        // A failure after two accepted steps: the parameters go back to the start, not to the
        // last step's.
        {ShapeFunctor::Quadratic, 3.0, 100, 2, lms::UserAsked, true, 3},
    };
    for (const Case& c : cases) {
        int steps = 0;
        ShapeFunctor f(c.shape, &steps);
        f.stopAfter = c.stopAfter;
        Eigen::LevenbergMarquardt<ShapeFunctor> lm(f);
        Eigen::VectorXd x = Eigen::VectorXd::Constant(f.inputs(), c.start);
        const int status = Optimization::doLevenberg(lm, x, c.maxIter);
        SCOPED_TRACE(testing::Message() << "shape " << c.shape << " maxIter " << c.maxIter
                                        << " stopAfter " << c.stopAfter);
        EXPECT_EQ(status, c.status);
        // Per the table, isFailedFit is true exactly for the statuses where x goes back to its
        // start.
        EXPECT_EQ(Optimization::isFailedFit(status), c.unchanged);
        if (c.unchanged) {
            EXPECT_EQ(x, Eigen::VectorXd::Constant(f.inputs(), c.start));
        } else {
            EXPECT_NE(x[0], c.start);
        }
        if (c.steps >= 0) {
            EXPECT_EQ(steps, c.steps);
        }
    }
    // The steps before that failure do move the parameters: without the failure the same two
    // steps leave the start.
    int steps = 0;
    ShapeFunctor f(ShapeFunctor::Quadratic, &steps);
    Eigen::LevenbergMarquardt<ShapeFunctor> lm(f);
    Eigen::VectorXd x = Eigen::VectorXd::Constant(1, 3.0);
    // A pure Gauss–Newton step from 3 would land at 3 - 10/6 ≈ 1.33. Two damped steps are expected
    // to go below 2.
    EXPECT_EQ(Optimization::doLevenberg(lm, x, 2), lms::Running);
    EXPECT_LT(std::fabs(x[0]), 2.0);
}

TEST_F(OptimizationTest, OuterOverloadsReportTheEvaluationLimitAndFailures)
{
    int steps = 0;
    // Each block copies these functors, so every block starts with stopAfter at 0. All copies
    // share the one step counter.
    const ShapeFunctor limit(ShapeFunctor::Exponential, &steps);
    const ShapeFunctor tooFew(ShapeFunctor::TooFewResiduals, &steps);
    {
        ShapeFunctor f = limit;
        Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
        // At the evaluation limit the rms overload returns -1.0, while x keeps the last accepted
        // value. That value is negative, since exp decreases toward minus infinity.
        EXPECT_EQ(Optimization::doLevenberg(f, x, 10000), -1.0);
        EXPECT_LT(x[0], 0);  // the last accepted parameters
    }
    {
        ShapeFunctor f = limit;
        Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
        Eigen::MatrixXd covariance;
        const double rms = Optimization::doLevenberg(f, x, covariance, 10000);
        // With a single residual the rms is |r| = exp(x[0]). The covariance overload returns that
        // rms instead of -1 at the limit, with a finite covariance.
        EXPECT_NEAR(rms, std::exp(x[0]), 1e-15);
        EXPECT_TRUE(covariance.allFinite());
    }
    {
        ShapeFunctor f = tooFew;
        Eigen::VectorXd x = Eigen::VectorXd::Constant(3, 0.25);
        // The covariance is preset to a 2 x 2 of ones to show that a failed fit resizes it to a 3
        // x 3 of zeros.
        Eigen::MatrixXd covariance = Eigen::MatrixXd::Ones(2, 2);
        EXPECT_EQ(Optimization::doLevenberg(f, x, 100), -1.0);
        EXPECT_EQ(Optimization::doLevenberg(f, x, covariance, 100), -1.0);
        EXPECT_EQ(x, Eigen::VectorXd::Constant(3, 0.25));
        EXPECT_EQ(covariance, Eigen::MatrixXd::Zero(3, 3));
    }
}

TEST_F(OptimizationTest, TracesOnlyAtCalibrationLevelFiveOrMore)
{
    // At level 4 nothing is printed. At level 5 the trace begins with a header and the initial
    // vector, one entry per line.
    for (unsigned level : {4u, 5u}) {
        getCalibLogFile().setLevel(level);
        const Eigen::Vector3d truth(1, -1, 0);
        CurveFunctor f(truth);
        Eigen::NumericalDiff<CurveFunctor> wrapped(f);
        Eigen::VectorXd x = Eigen::Vector3d(1.1, -1, 0);
        testing::internal::CaptureStdout();
        Optimization::doLevenberg(wrapped, x, 10000);
        const std::string out = testing::internal::GetCapturedStdout();
        if (level == 4) {
            EXPECT_EQ(out, "");
        } else {
            // rfind with position 0 tests whether out starts with the expected text.
            EXPECT_EQ(out.rfind("Levenberg:\n\tInitial value:\n1.1\n -1\n  0\n", 0), 0u) << out;
            EXPECT_NE(out.find("\tResults:\n"), std::string::npos);
        }
    }
}

}  // namespace
