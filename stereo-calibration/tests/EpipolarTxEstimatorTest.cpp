/*
 * Tests EpipolarTxEstimator and FunctorEpipolarTx against couples made exactly from known rigs.
 * The parameter vector holds three rotation angles and two spherical angles of the baseline
 * direction. Bit i of the mask given to setOptimizeVariables frees parameter i. Each PoseFit run
 * sets a start pose and a mask, then reports what estim returned. The functor writes one residual
 * per couple and one last slot for the weighted rectification criterion, so it expects couples + 1
 * values. It also asserts on wrong input sizes and on selected contour couples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <unsupported/Eigen/NumericalDiff>
#include <vector>

#include "EpipolarTxEstimator.h"
#include "EstimatorTestSupport.h"
#include "QuietCalibLogTest.h"
#include "TestSupport.h"

namespace {

using kqtest::factoryPose;
using kqtest::kDegree;
using kqtest::kRotations;
using kqtest::PoseFit;
using kqtest::testRig;

// The optimiser's traces stay out of the output.
typedef QuietCalibLogTest EpipolarTxEstimatorTest;
typedef QuietCalibLogTest FunctorEpipolarTxTest;
// The DeathTest suffix is the gtest naming convention that makes these death tests run before the
// other tests.
typedef QuietCalibLogTest FunctorEpipolarTxDeathTest;

// The parameter vector of a pose, as the estimator starts from it.
Vector5d parametersOf(const Eigen::Isometry3d& M)
{
    // Only the first three entries of getTx, the rotation angles, are kept; the baseline enters as
    // a direction only.
    const Vector6d tx = getTx(M);
    Eigen::Vector2d s;
    // The translation is normalized first, so s holds the two spherical angles of a unit vector,
    // which become x[3] and x[4].
    cartToSph(Eigen::Vector3d(M.translation().normalized()), s);
    Vector5d x;
    x << tx[0], tx[1], tx[2], s[0], s[1];
    return x;
}

TEST_F(EpipolarTxEstimatorTest, ExactCouplesGiveTheRigsRotationAndBaselineDirection)
{
    for (const cv::Vec3d& rotation : kRotations) {
        SCOPED_TRACE(testing::Message() << "rotation " << rotation);
        const kq::fixtures::Rig rig = testRig(rotation);
        PoseFit fit(rig, {});
        // Mask 31 (binary 11111) frees all five parameters, starting from factoryPose each time.
        ASSERT_TRUE(fit.run(factoryPose(), 31));
        const Eigen::Isometry3d M = fit.estimator.getParamCam0ToCam1();
        EXPECT_LT(kqtest::rotationErrorRad(M.rotation(), rig.R), 1e-6);
        EXPECT_LT(kqtest::directionErrorRad(M.translation(), rig.T), 1e-6);
        // Only the baseline's direction is fitted, so the result comes back with unit length
        // whatever the rig's true baseline length.
        EXPECT_NEAR(M.translation().norm(), 1.0, 1e-12);
        for (double v : fit.estimator.variances) {
            EXPECT_TRUE(std::isfinite(v));
            EXPECT_GE(v, 0.0);
        }
    }
}

TEST_F(EpipolarTxEstimatorTest, FixedParametersKeepTheirInitialValues)
{
    const kq::fixtures::Rig rig = testRig(kRotations[0]);
    const Eigen::Isometry3d truth = kqtest::rigPose(rig);

    // Rotation only, from the true baseline: the rotation is found, the direction stays.
    {
        PoseFit fit(rig, {});
        Eigen::Isometry3d start = truth;
        start.linear().setIdentity();
        // Mask 7 (binary 00111) frees the three angles; the two spherical angles stay at the
        // start's values.
        ASSERT_TRUE(fit.run(start, 7));
        const Eigen::Isometry3d M = fit.estimator.getParamCam0ToCam1();
        EXPECT_LT(kqtest::rotationErrorRad(M.rotation(), rig.R), 1e-6);
        const Vector5d x0 = parametersOf(start);
        Eigen::Vector3d expected;
        // The expected direction is rebuilt through sphToCart from the start's fixed angles, which
        // is why EXPECT_EQ can compare bit for bit.
        sphToCart(Eigen::Vector2d(x0[3], x0[4]), expected);
        EXPECT_EQ(M.translation(), expected);
        // A fixed parameter reports a variance of exactly 0; a freed one, here angle 0, reports a
        // positive one.
        EXPECT_EQ(fit.estimator.variances[3], 0.0);
        EXPECT_EQ(fit.estimator.variances[4], 0.0);
        EXPECT_GT(fit.estimator.variances[0], 0.0);
    }
    // Baseline only, from the true rotation: the rotation angles stay bit for bit.
    {
        PoseFit fit(rig, {});
        Eigen::Isometry3d start = truth;
        start.translation() = Eigen::Vector3d(-0.12, 0.0, 0.0);
        // 8 | 16 frees parameters 3 and 4 only, the baseline direction.
        ASSERT_TRUE(fit.run(start, 8 | 16));
        const Eigen::Isometry3d M = fit.estimator.getParamCam0ToCam1();
        const Vector5d x0 = parametersOf(start);
        // The rotation is rebuilt from the start's angle triple through getIsometry3d, the same
        // path the estimator takes, so equality holds exactly.
        const Eigen::Isometry3d expected =
            getIsometry3d(Eigen::Vector3d(x0.head<3>()), Eigen::Vector3d::Zero());
        EXPECT_EQ(Eigen::Matrix3d(M.rotation()), Eigen::Matrix3d(expected.rotation()));
        EXPECT_LT(kqtest::directionErrorRad(M.translation(), rig.T), 1e-6);
    }
    // Nothing free: the rotation is kept and the baseline becomes the unit t / |t|.
    {
        PoseFit fit(rig, {});
        // Mask 0 frees nothing, yet the run still succeeds and returns the normalized start pose.
        ASSERT_TRUE(fit.run(truth, 0));
        const Eigen::Isometry3d M = fit.estimator.getParamCam0ToCam1();
        EXPECT_LT((M.rotation() - truth.rotation()).norm(), 1e-15);
        EXPECT_LT((M.translation() - truth.translation().normalized()).norm(), 1e-14);
        for (double v : fit.estimator.variances) EXPECT_EQ(v, 0.0);
    }
}

TEST_F(EpipolarTxEstimatorTest, SetOptimizeVariablesFreesOneParameterPerBit)
{
    EpipolarTxEstimator e;
    // A fresh estimator frees all five parameters.
    for (bool f : e.fixed) EXPECT_FALSE(f);
    e.setOptimizeVariables(7);
    EXPECT_EQ(e.fixed, (std::array<bool, 5>{false, false, false, true, true}));
    // 10 is binary 01010: parameters 1 and 3 are freed, 0, 2 and 4 stay fixed.
    e.setOptimizeVariables(10);
    EXPECT_EQ(e.fixed, (std::array<bool, 5>{true, false, true, false, true}));
    // Bit 32 lies past the five parameters and changes nothing.
    e.setOptimizeVariables(31 | 32);
    EXPECT_EQ(e.fixed, (std::array<bool, 5>{false, false, false, false, false}));
    EXPECT_EQ(e.rectificationWeight, 0.0);
    EXPECT_EQ(e._lstCouples, nullptr);
}

TEST_F(EpipolarTxEstimatorTest, SetCouplesGivesTheListOfTheNextRuns)
{
    const kq::fixtures::Rig rig = testRig(kRotations[0]);
    PoseFit fit(rig, {});
    // PoseFit registers its own couple vector with the estimator.
    EXPECT_EQ(fit.estimator._lstCouples, &fit.couples);
    ASSERT_TRUE(fit.run(factoryPose(), 31));
    const Eigen::Isometry3d estimate = fit.estimator.getParamCam0ToCam1();

    // No list: the run is refused and the pose stays.
    fit.estimator.setCouples(nullptr);
    EXPECT_EQ(fit.estimator._lstCouples, nullptr);
    EXPECT_FALSE(fit.estimator.estim());
    EXPECT_EQ(fit.estimator.getParamCam0ToCam1().matrix(), estimate.matrix());

    // Another list takes the place of the first: too short for five parameters.
    std::vector<CalibCouple> few(fit.couples.begin(), fit.couples.begin() + 4);
    fit.estimator.setCouples(&few);
    EXPECT_EQ(fit.estimator._lstCouples, &few);
    EXPECT_FALSE(fit.run(factoryPose(), 31));
    fit.estimator.setCouples(&fit.couples);
    EXPECT_TRUE(fit.run(factoryPose(), 31));
}

TEST_F(FunctorEpipolarTxTest, ResidualsPerCoupleAndTheWeightedCriterion)
{
    const kq::fixtures::Rig rig = testRig(kRotations[1]);
    // Twenty couples, so the functor expects 20 + 1 values.
    PoseFit fit(rig, {20, 1.5, 8.0, 0.0, 0.0, 3});
    // An unselected couple and an invalid one each leave their slot at exactly 0. The 50-pixel
    // shift of couple 7 shows it is never measured.
    fit.couples[4].selected = false;
    fit.couples[7].valid = false;
    fit.couples[7].yRu += 50.0;  // far off its line, but not counted
    const Eigen::Isometry3d truth = kqtest::rigPose(rig);
    const Vector5d x = parametersOf(truth);

    FunctorEpipolarTx f = fit.functor(truth);
    ASSERT_EQ(f.inputs(), 5);
    ASSERT_EQ(f.values(), 21);
    Eigen::VectorXd r(21);
    EXPECT_EQ(f(x, r), 1);
    EXPECT_LT(r.head(20).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_EQ(r[4], 0.0);
    EXPECT_EQ(r[7], 0.0);
    // The functor built without a weight leaves the rectification slot at 0.
    EXPECT_EQ(r[20], 0.0);

    // A vertical offset of one couple shows in its own slot only.
    fit.couples[2].yRu += 2.0;
    f(x, r);
    // The bounds are loose because the residual depends on how the epipolar lines are tilted; the
    // unchanged couple 3 shows the shift does not reach other slots.
    EXPECT_GT(r[2], 1.0);
    EXPECT_LT(r[2], 4.0);
    EXPECT_LT(r[3], 1e-9);

    // With a weight, the last residual is the weight times the rectification criterion.
    FunctorEpipolarTx weighted = fit.functor(truth, 0.5);
    weighted(x, r);
    double h1[9], h2[9];
    Eigen::Vector3d direction;
    sphToCart(Eigen::Vector2d(x[3], x[4]), direction);
    // The criterion is evaluated at the same pose x encodes (angles plus a unit direction), so
    // r[20] must equal 0.5 times it.
    const double criterion = weighted.rectificationCriterion(
        getIsometry3d(Eigen::Vector3d(x.head<3>()), direction), h1, h2);
    EXPECT_GT(criterion, 0.0);
    EXPECT_DOUBLE_EQ(r[20], 0.5 * criterion);
    for (int i = 0; i < 9; ++i) {
        EXPECT_TRUE(std::isfinite(h1[i]));
        EXPECT_TRUE(std::isfinite(h2[i]));
    }
}

TEST_F(FunctorEpipolarTxTest, RectificationCriterionGrowsWithTheRotation)
{
    // A rectification that must turn the cameras further moves the image corners further.
    const kq::fixtures::Rig rig = testRig({0, 0, 0});
    PoseFit fit(rig, {10, 1.5, 8.0, 0.0, 0.0, 1});
    double h1[9], h2[9];
    Eigen::Isometry3d M = factoryPose();
    // Identical cameras with no rotation need no rectification turn: the criterion is nearly 0.
    const double straight = fit.functor(M).rectificationCriterion(M, h1, h2);
    // A 2-degree turn about Y already moves the corners by more than 5 pixels on average.
    M.linear() = Eigen::AngleAxisd(2.0 * kDegree, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const double turned = fit.functor(M).rectificationCriterion(M, h1, h2);
    EXPECT_LT(straight, 1e-6);
    EXPECT_GT(turned, 5.0);
}

TEST_F(EpipolarTxEstimatorTest, RectificationWeightKeepsTheFitFinite)
{
    const kq::fixtures::Rig rig = testRig(kRotations[2]);
    PoseFit fit(rig, {});
    // With a nonzero weight the criterion pulls the pose away from the exact epipolar fit, so only
    // half a degree of accuracy is asked.
    fit.estimator.rectificationWeight = 0.1;
    ASSERT_TRUE(fit.run(factoryPose(), 31));
    const Eigen::Isometry3d M = fit.estimator.getParamCam0ToCam1();
    EXPECT_TRUE(M.matrix().allFinite());
    EXPECT_LT(kqtest::rotationErrorRad(M.rotation(), rig.R), 0.5 * kDegree);
}

TEST_F(FunctorEpipolarTxTest, CoupleAtTheEpipoleContributesZeroAndStaysUnchanged)
{
    // A pose whose baseline points along the optical axis has its epipoles at the principal
    // points; a couple there has no epipolar line.
    const kq::fixtures::Rig rig = testRig({0, 0, 0});
    PoseFit fit(rig, {6, 1.5, 8.0, 0.0, 0.0, 5});
    // Couple 0 sits on the principal point in both images, where the forward baseline below places
    // the epipoles.
    fit.couples[0].xLu = fit.couples[0].xRu = fit.left.cx;
    fit.couples[0].yLu = fit.couples[0].yRu = fit.left.cy;
    const std::vector<CalibCouple> before = fit.couples;

    Eigen::Isometry3d forward = Eigen::Isometry3d::Identity();
    forward.translation() = Eigen::Vector3d(0, 0, 1);
    FunctorEpipolarTx f = fit.functor(forward);
    const Vector5d x = parametersOf(forward);
    // Six couples plus the rectification slot.
    Eigen::VectorXd r1(7), r2(7);
    f(x, r1);
    f(x, r2);
    EXPECT_EQ(r1[0], 0.0);
    EXPECT_TRUE(r1.allFinite());
    // Two calls at the same x must give identical residuals: evaluation keeps no state between
    // calls.
    EXPECT_EQ(r1, r2);
    // The degenerate couple must not be marked invalid or unselected, or changed in any other way,
    // by the functor.
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(fit.couples[i].xLu, before[i].xLu);
        EXPECT_EQ(fit.couples[i].yRu, before[i].yRu);
        EXPECT_EQ(fit.couples[i].valid, before[i].valid);
        EXPECT_EQ(fit.couples[i].selected, before[i].selected);
    }
}

TEST_F(EpipolarTxEstimatorTest, RefusesWhatItCannotFit)
{
    const kq::fixtures::Rig rig = testRig(kRotations[0]);
    PoseFit fit(rig, {});
    Eigen::Isometry3d start = factoryPose();
    // A zero translation has no direction to fit; the run fails and the pose stays at the start.
    start.translation().setZero();
    EXPECT_FALSE(fit.run(start, 31));
    EXPECT_TRUE(fit.estimator.getParamCam0ToCam1().isApprox(start));

    start.translation() = Eigen::Vector3d(NAN, 0, 0);
    EXPECT_FALSE(fit.run(start, 31));

    // A rotation that is not finite, with a sound translation: no start values, no fit.
    for (double bad : {double(NAN), HUGE_VAL}) {
        start = factoryPose();
        // A single non-finite rotation entry (NaN or infinity) gives no start angles, so the run
        // is refused.
        start.linear()(0, 1) = bad;
        EXPECT_FALSE(fit.run(start, 31)) << bad;
    }

    // Fewer residuals than parameters.
    fit.couples.resize(3);
    EXPECT_FALSE(fit.run(factoryPose(), 31));
    EXPECT_TRUE(fit.estimator.getParamCam0ToCam1().isApprox(factoryPose()));

    EpipolarTxEstimator empty;
    // A default estimator has no couple list and refuses to run.
    EXPECT_FALSE(empty.estim());
}

TEST_F(FunctorEpipolarTxDeathTest, ContractViolationsAbortWithTheirConditions)
{
    const kq::fixtures::Rig rig = testRig(kRotations[0]);
    PoseFit fit(rig, {8, 1.5, 8.0, 0.0, 0.0, 2});
    FunctorEpipolarTx f = fit.functor(factoryPose());
    // Eight couples plus the rectification slot make nine values.
    Eigen::VectorXd r(9);
    EXPECT_DEATH(f(Eigen::VectorXd::Zero(4), r), kqtest::assertionText("inputs.size() == 5"));
    // Eight values lack the rectification slot and trip the size assertion.
    Eigen::VectorXd shortR(8);
    EXPECT_DEATH(f(Eigen::VectorXd::Zero(5), shortR),
                 kqtest::assertionText("values.size() == this->_lstCouples->size()+1"));
    // A selected couple marked as a contour breaks the functor's precondition and aborts.
    fit.couples[3].contour = true;
    EXPECT_DEATH(f(Eigen::VectorXd::Zero(5), r),
                 kqtest::assertionText("! _lstCouples->at(i).contour"));
    // A contour couple that is not selected is simply skipped.
    fit.couples[3].selected = false;
    EXPECT_EQ(f(Eigen::VectorXd::Zero(5), r), 1);
}

}  // namespace
