#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "EpipolarFocalEstimator.h"
#include "EstimatorTestSupport.h"
#include "QuietCalibLogTest.h"
#include "TestSupport.h"

namespace {

using kqtest::factoryPose;
using kqtest::kDegree;

// The optimiser's traces stay out of the output.
typedef QuietCalibLogTest EpipolarFocalEstimatorTest;
typedef QuietCalibLogTest FunctorEpipolarFocalDeathTest;

// A 640 x 480 rig with left focal = ratio x right focal and the given baseline.
kq::fixtures::Rig focalRig(double ratio, const cv::Vec3d& T)
{
    kq::fixtures::Rig rig =
        kq::fixtures::makeRig({640, 480}, 700.0, 0.12, cv::Vec3d(0.4, -0.6, 0.3) * kDegree, ratio);
    rig.T = T;
    return rig;
}

struct FocalFit {
    MParamsIntrinseques left, right;
    std::vector<CalibCouple> couples;
    EpipolarFocalEstimator estimator;

    FocalFit(const kq::fixtures::Rig& rig, const kqtest::CoupleOptions& options)
        : left(kqtest::cameraModel(rig.right, rig.size)),  // the right focal: the ratio is unknown
          right(kqtest::cameraModel(rig.right, rig.size)),
          couples(kqtest::rigCouples(rig, options))
    {
        estimator.setCameras(&left, &right);
        estimator.setCouples(&couples);
    }
    bool run(int mask, double initialRatio = 1.0)
    {
        estimator.setParamCam0ToCam1(factoryPose());
        estimator.focalRatio = initialRatio;
        estimator.setOptimizeVariables(mask);
        return estimator.estim();
    }
};

TEST_F(EpipolarFocalEstimatorTest, RecoversTheFocalRatioOfABaselineTiltedInY)
{
    const kq::fixtures::Rig rig = focalRig(1.01, {-0.12, 0.005, 0.0});
    FocalFit fit(rig, {});
    const double rightFx = fit.right.fx, rightFy = fit.right.fy;
    ASSERT_TRUE(fit.run(63));
    EXPECT_NEAR(fit.estimator.focalRatio, 1.01, 1e-4);
    const Eigen::Isometry3d M = fit.estimator.getParamCam0ToCam1();
    EXPECT_LT(kqtest::rotationErrorRad(M.rotation(), rig.R), 1e-5);
    EXPECT_LT(kqtest::directionErrorRad(M.translation(), rig.T), 1e-5);
    // The left model carries the estimated ratio; the right model is left alone.
    EXPECT_EQ(fit.left.fx, fit.estimator.focalRatio * rightFx);
    EXPECT_EQ(fit.left.fy, fit.estimator.focalRatio * rightFy);
    EXPECT_EQ(fit.right.fx, rightFx);
    EXPECT_EQ(fit.right.fy, rightFy);
}

// Each camera keeps its own principal point while the left focal length is estimated: on a rig
// whose principal points lie apart, the couples are fitted exactly only with the left one's.
TEST_F(EpipolarFocalEstimatorTest, TheLeftCameraKeepsItsOwnPrincipalPoint)
{
    kq::fixtures::Rig rig = focalRig(1.01, {-0.12, 0.005, 0.0});
    rig.left.cx += 30.0;
    rig.left.cy -= 20.0;
    FocalFit fit(rig, {});
    // The left model: the left principal point and, the ratio being unknown, the right focal.
    kq::fixtures::Camera start = rig.left;
    start.fx = rig.right.fx;
    start.fy = rig.right.fy;
    fit.left = kqtest::cameraModel(start, rig.size);
    ASSERT_TRUE(fit.run(63));
    EXPECT_NEAR(fit.estimator.focalRatio, 1.01, 1e-4);
    const Eigen::Isometry3d M = fit.estimator.getParamCam0ToCam1();
    EXPECT_LT(kqtest::rotationErrorRad(M.rotation(), rig.R), 1e-5);
    EXPECT_EQ(fit.left.cx, rig.left.cx);
    EXPECT_EQ(fit.left.cy, rig.left.cy);
}

TEST_F(EpipolarFocalEstimatorTest, BaselineStaysInThePlaneZEqualsZero)
{
    const kq::fixtures::Rig rig = focalRig(1.0, {-0.12, 0.0, 0.01});
    FocalFit fit(rig, {});
    ASSERT_TRUE(fit.run(63));
    const Eigen::Vector3d t = fit.estimator.getParamCam0ToCam1().translation();
    EXPECT_EQ(t[2], std::cos(1.570795));
    EXPECT_NEAR(t[2], 1.3e-6, 1e-7);
    EXPECT_NEAR(t.norm(), 1.0, 1e-12);
}

TEST_F(EpipolarFocalEstimatorTest, MaskBitsAndFixedParameters)
{
    const kq::fixtures::Rig rig = focalRig(1.01, {-0.12, 0.005, 0.0});
    EpipolarFocalEstimator e;
    e.setOptimizeVariables(63);
    const std::array<bool, 5> all = e.fixed;
    e.setOptimizeVariables(47);  // bit 16 means nothing here
    EXPECT_EQ(e.fixed, all);
    EXPECT_EQ(all, (std::array<bool, 5>{false, false, false, false, false}));
    e.setOptimizeVariables(32);
    EXPECT_EQ(e.fixed, (std::array<bool, 5>{true, true, true, true, false}));

    FocalFit a(rig, {}), b(rig, {});
    ASSERT_TRUE(a.run(63));
    ASSERT_TRUE(b.run(47));
    EXPECT_EQ(a.estimator.focalRatio, b.estimator.focalRatio);
    EXPECT_EQ(a.estimator.getParamCam0ToCam1().matrix(), b.estimator.getParamCam0ToCam1().matrix());

    // The ratio held: it stays bit for bit, and so does the left model's focal length.
    FocalFit held(rig, {});
    ASSERT_TRUE(held.run(15, 1.0));
    EXPECT_EQ(held.estimator.focalRatio, 1.0);
    EXPECT_EQ(held.left.fx, held.right.fx);
    EXPECT_EQ(held.estimator.variances[4], 0.0);
}

TEST_F(EpipolarFocalEstimatorTest, RefusesWhatItCannotFit)
{
    const kq::fixtures::Rig rig = focalRig(1.01, {-0.12, 0.005, 0.0});
    FocalFit fit(rig, {});
    fit.estimator.setParamCam0ToCam1(Eigen::Isometry3d::Identity());  // zero translation
    fit.estimator.focalRatio = 1.0;
    EXPECT_FALSE(fit.estimator.estim());
    EXPECT_EQ(fit.estimator.focalRatio, 1.0);
    EXPECT_EQ(fit.left.fx, fit.right.fx);
    EpipolarFocalEstimator empty;
    EXPECT_FALSE(empty.estim());
}

TEST_F(FunctorEpipolarFocalDeathTest, ContractViolationsAbortWithTheirConditions)
{
    const kq::fixtures::Rig rig = focalRig(1.0, {-0.12, 0.0, 0.0});
    FocalFit fit(rig, {8, 1.5, 8.0, 0.0, 0.0, 2});
    const bool fixed[5] = {};
    FunctorEpipolarFocal f(&fit.couples, factoryPose(), &fit.left, &fit.right, fixed,
                           Vector5d::Zero());
    EXPECT_EQ(f.values(), 8);
    Eigen::VectorXd r(8);
    Vector5d x;
    x << 0, 0, 0, M_PI, 1.0;
    EXPECT_DEATH(f(Eigen::VectorXd::Zero(4), r), kqtest::assertionText("inputs.size() == 5"));
    Eigen::VectorXd longR(9);
    EXPECT_DEATH(f(x, longR), kqtest::assertionText("values.size() == this->_lstCouples->size()"));
    fit.couples[5].contour = true;
    EXPECT_DEATH(f(x, r), kqtest::assertionText("! _lstCouples->at(i).contour"));
    fit.couples[5].valid = false;
    EXPECT_EQ(f(x, r), 1);
    EXPECT_EQ(r[5], 0.0);
}

}  // namespace
