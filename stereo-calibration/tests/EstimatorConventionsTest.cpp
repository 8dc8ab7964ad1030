// What the estimators share, pinned by independent values: the rectification criterion against
// OpenCV's own rectification maps, cameras whose fx and fy differ, the driver's residual RMS and
// covariance, the angle form at exact zero angles, and the estimators' refusal of couple lists
// that constrain fewer parameters than they free.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "CalibRigEstimator.h"
#include "EpipolarFocalEstimator.h"
#include "EpipolarTxEstimator.h"
#include "EstimatorTestSupport.h"
#include "Optimization.h"
#include "PoseGeometry.h"
#include "QuietCalibLogTest.h"

namespace {

using kqtest::kDegree;

typedef QuietCalibLogTest EstimatorConventions;

// A 640 x 480 rig whose cameras have fx != fy; the left focal lengths are ratio times the right
// ones. The baseline lies in the plane z = 0, which both epipolar estimators can represent.
kq::fixtures::Rig anisotropicRig(double ratio = 1.0)
{
    kq::fixtures::Rig rig =
        kq::fixtures::makeRig({640, 480}, 700.0, 0.12, cv::Vec3d(0.3, -0.5, 0.4) * kDegree);
    rig.right.fx = 700.0;
    rig.right.fy = 610.0;
    rig.left.fx = ratio * rig.right.fx;
    rig.left.fy = ratio * rig.right.fy;
    rig.T = {-0.12, 0.004, 0.0};
    return rig;
}

// Mean distance between the four corners (0, 0), (W, 0), (0, H), (W, H) of the rectified image
// and their source positions, read from OpenCV's rectification maps of a (W + 1) x (H + 1) image.
double cornerMeasureFromMaps(const cv::Mat& K, const cv::Mat& D, const cv::Mat& Ri,
                             const cv::Mat& Pi, cv::Size size)
{
    cv::Mat mx, my;
    cv::initUndistortRectifyMap(K, D, Ri, Pi, {size.width + 1, size.height + 1}, CV_32FC1, mx, my);
    double sum = 0.0;
    for (const cv::Point corner : {cv::Point(0, 0), cv::Point(size.width, 0),
                                   cv::Point(0, size.height), cv::Point(size.width, size.height)})
        sum += std::hypot(corner.x - mx.at<float>(corner), corner.y - my.at<float>(corner));
    return sum / 4.0;
}

TEST_F(EstimatorConventions, RectificationCriterionIsTheMeanOfBothCamerasCornerMeasures)
{
    // Two different cameras, so that each one's measure differs from the other's.
    const cv::Size size(640, 480);
    MParamsIntrinseques left, right;
    left.SetAll(700, 690, 322, 238, 0, 0, 0, 0, 0, 0, 0, 0, 320, 240);
    right.SetAll(660, 675, 310, 250, 0, 0, 0, 0, 0, 0, 0, 0, 320, 240);
    left.distortion = {-0.08, 0, 0, 0, 0};
    right.distortion = {0.05, 0, 0, 0, 0};
    for (MParamsIntrinseques* m : {&left, &right}) {
        m->imageWidth = size.width;
        m->imageHeight = size.height;
    }
    const Eigen::Isometry3d pose =
        getIsometry3d(Eigen::Vector3d(0.02, -0.03, 0.015), Eigen::Vector3d(-0.12, 0.01, 0.004));

    std::vector<CalibCouple> couples(1);
    const bool fixed[5] = {false, false, false, false, false};
    const FunctorEpipolarTx functor(&couples, pose, &left, &right, fixed, Vector5d::Zero(), 1.0);
    double h1[9], h2[9];
    const double criterion = functor.rectificationCriterion(pose, h1, h2);

    const cv::Mat KL = (cv::Mat_<double>(3, 3) << 700, 0, 322, 0, 690, 238, 0, 0, 1);
    const cv::Mat KR = (cv::Mat_<double>(3, 3) << 660, 0, 310, 0, 675, 250, 0, 0, 1);
    const cv::Mat DL = (cv::Mat_<double>(5, 1) << -0.08, 0, 0, 0, 0);
    const cv::Mat DR = (cv::Mat_<double>(5, 1) << 0.05, 0, 0, 0, 0);
    cv::Mat R(3, 3, CV_64F), t(3, 1, CV_64F);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) R.at<double>(i, j) = pose.linear()(i, j);
        t.at<double>(i) = pose.translation()[i];
    }
    cv::Mat R1, R2, P1, P2, Q;
    cv::stereoRectify(KL, DL, KR, DR, size, R, t, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, -1,
                      cv::Size(0, 0));
    const double leftMeasure = cornerMeasureFromMaps(KL, DL, R1, P1, size);
    const double rightMeasure = cornerMeasureFromMaps(KR, DR, R2, P2, size);
    ASSERT_GT(std::fabs(leftMeasure - rightMeasure), 1.0);
    EXPECT_NEAR(criterion, (leftMeasure + rightMeasure) * 0.5, 2e-3);

    // The functor's last residual is the weight times that value.
    couples[0].selected = false;
    Eigen::VectorXd x(5), r(2);
    const Vector6d tx = getTx(pose);
    Eigen::Vector2d sph;
    cartToSph(pose.translation(), sph);
    x << tx[0], tx[1], tx[2], sph[0], sph[1];
    const FunctorEpipolarTx weighted(&couples, pose, &left, &right, fixed, Vector5d::Zero(), 2.5);
    weighted(x, r);
    EXPECT_EQ(r[0], 0.0);
    // The direction form gives a unit baseline, which rectifies like the original one.
    EXPECT_NEAR(r[1], 2.5 * (leftMeasure + rightMeasure) * 0.5, 5e-3);
}

TEST_F(EstimatorConventions, PoseResidualsUseEachFocalLengthOnItsOwnAxis)
{
    // Exact couples of cameras with fx != fy: zero residuals at the true pose only when x is
    // divided by fx and y by fy.
    const kq::fixtures::Rig rig = anisotropicRig();
    kqtest::PoseFit fit(rig, {60, 1.5, 8.0, 0.0, 0.0, 3});
    const Eigen::Isometry3d truth = kqtest::rigPose(rig);
    const Vector6d tx = getTx(truth);
    Eigen::Vector2d sph;
    cartToSph(truth.translation(), sph);
    Eigen::VectorXd x(5), r(61);
    x << tx[0], tx[1], tx[2], sph[0], sph[1];
    fit.functor(truth)(x, r);
    EXPECT_LT(r.cwiseAbs().maxCoeff(), 1e-8);

    // A run from the factory pose recovers the rotation.
    ASSERT_TRUE(fit.run(kqtest::factoryPose(), 31));
    EXPECT_LT(kqtest::rotationErrorRad(fit.estimator.getParamCam0ToCam1().linear(), rig.R), 1e-6);
}

TEST_F(EstimatorConventions, FocalRatioScalesBothFocalLengthsOfTheRightCamera)
{
    const double ratio = 1.03;
    const kq::fixtures::Rig rig = anisotropicRig(ratio);
    MParamsIntrinseques left = kqtest::cameraModel(rig.right, rig.size);  // the ratio is unknown
    MParamsIntrinseques right = kqtest::cameraModel(rig.right, rig.size);
    std::vector<CalibCouple> couples = kqtest::rigCouples(rig, {200, 1.5, 8.0, 0.0, 0.0, 5});
    EpipolarFocalEstimator estimator;
    estimator.setCameras(&left, &right);
    estimator.setCouples(&couples);
    estimator.setParamCam0ToCam1(kqtest::factoryPose());
    estimator.focalRatio = 1.0;
    estimator.setOptimizeVariables(63);
    ASSERT_TRUE(estimator.estim());
    EXPECT_NEAR(estimator.focalRatio, ratio, 1e-4);
    EXPECT_DOUBLE_EQ(left.fx, estimator.focalRatio * 700.0);
    EXPECT_DOUBLE_EQ(left.fy, estimator.focalRatio * 610.0);
    EXPECT_EQ(right.fx, 700.0);
    EXPECT_EQ(right.fy, 610.0);
}

typedef Optimization::Functor<double> Base;

// r_i = x0 - d_i for d = (1, 2, 3, 6); x1 enters no residual.
struct MeanFunctor : Base {
    explicit MeanFunctor(int inputs) : Base(inputs, 4) {}
    int operator()(const InputType& x, ValueType& r) const
    {
        const double d[4] = {1, 2, 3, 6};
        for (int i = 0; i < 4; ++i) r[i] = x[0] - d[i];
        return 1;
    }
};

TEST_F(EstimatorConventions, DriverReturnsTheRmsOfAllResidualsAndNoZeroVarianceForTheUnknown)
{
    // At the solution x0 = 3 the residuals are -2, -1, 0, 3: RMS sqrt(14 / 4).
    const double rms = std::sqrt(14.0 / 4.0);
    {
        MeanFunctor f(1);
        Eigen::NumericalDiff<MeanFunctor> wrapper(f);
        Eigen::VectorXd x = Eigen::VectorXd::Constant(1, 10.0);
        EXPECT_NEAR(Optimization::doLevenberg(wrapper, x, 100), rms, 1e-9);
        EXPECT_NEAR(x[0], 3.0, 1e-9);
    }
    MeanFunctor f(2);
    Eigen::NumericalDiff<MeanFunctor> wrapper(f);
    Eigen::VectorXd x(2);
    x << 10.0, 0.5;
    Eigen::MatrixXd covariance;
    EXPECT_NEAR(Optimization::doLevenberg(wrapper, x, covariance, 100), rms, 1e-9);
    EXPECT_NEAR(x[0], 3.0, 1e-9);
    EXPECT_EQ(x[1], 0.5);
    // J = (1, 1, 1, 1) for x0: (J^T J)^-1 = 1 / 4. Nothing constrains x1: its variance is
    // infinite, not 0, and it is correlated with nothing.
    EXPECT_NEAR(covariance(0, 0), 0.25, 1e-6);
    EXPECT_EQ(covariance(1, 1), std::numeric_limits<double>::infinity());
    EXPECT_EQ(covariance(0, 1), 0.0);
    EXPECT_EQ(covariance(1, 0), 0.0);
}

TEST_F(EstimatorConventions, ExactZeroAnglesComeBackExactly)
{
    const Vector6d identity = getTx(Eigen::Isometry3d::Identity());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(identity[i], 0.0) << i;

    // e0 lies in [0, pi): a zero first angle is never turned into pi.
    const double angles[][3] = {{0, 0, 0},      {0, 0.4, 0},   {0, -0.4, 0},   {0.7, 0, 0},
                                {0, 0, -0.9},   {0, 0, 0.9},   {0, 0, 3.0},    {0.3, 0, -1.2},
                                {0, -1.2, 0.5}, {0, 0.2, 2.5}, {2.0, 0.1, 0.0}};
    for (const auto& a : angles) {
        Vector6d p;
        p << a[0], a[1], a[2], -0.12, 0.0, 0.0;
        const Vector6d back = getTx(getIsometry3d(p));
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(back[i], p[i], 1e-12)
                << a[0] << " " << a[1] << " " << a[2] << " [" << i << "]";
    }
}

// Couples of the rig of which only the first `used` are selected and valid.
std::vector<CalibCouple> partlyUsed(const kq::fixtures::Rig& rig, int used)
{
    std::vector<CalibCouple> couples = kqtest::rigCouples(rig, {40, 1.5, 8.0, 0.0, 0.0, 9});
    for (int i = used; i < 40; ++i) {
        couples[i].selected = i % 2 == 0;
        couples[i].valid = i % 2 != 0;
    }
    return couples;
}

TEST_F(EstimatorConventions, TooFewUsedCouplesForTheFreeParametersChangeNothing)
{
    const kq::fixtures::Rig rig = anisotropicRig(1.02);
    const Eigen::Isometry3d start = kqtest::factoryPose();
    struct Case {
        int used, mask;
        bool fits;
    };
    // Five free parameters need five used couples; three free need three.
    const Case cases[] = {{0, 31, false}, {4, 31, false}, {5, 31, true},
                          {2, 7, false},  {3, 7, true},   {0, 0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.used << " couples, mask " << k.mask);
        kqtest::PoseFit pose(rig, {});
        pose.couples = partlyUsed(rig, k.used);
        pose.estimator.variances.fill(-7.0);
        EXPECT_EQ(pose.run(start, k.mask), k.fits);
        if (!k.fits) {
            EXPECT_TRUE(pose.estimator.getParamCam0ToCam1().isApprox(start, 0.0));
            for (double v : pose.estimator.variances) EXPECT_EQ(v, -7.0);
        } else {
            for (double v : pose.estimator.variances) EXPECT_GE(v, 0.0);
        }

        MParamsIntrinseques left = kqtest::cameraModel(rig.right, rig.size);
        MParamsIntrinseques right = kqtest::cameraModel(rig.right, rig.size);
        std::vector<CalibCouple> couples = partlyUsed(rig, k.used);
        EpipolarFocalEstimator focal;
        focal.setCameras(&left, &right);
        focal.setCouples(&couples);
        focal.setParamCam0ToCam1(start);
        focal.focalRatio = 1.0;
        focal.setOptimizeVariables(k.mask == 31 ? 63 : k.mask);
        focal.variances.fill(-7.0);
        EXPECT_EQ(focal.estim(), k.fits);
        if (!k.fits) {
            EXPECT_EQ(focal.focalRatio, 1.0);
            EXPECT_EQ(left.fx, right.fx);
            EXPECT_TRUE(focal.getParamCam0ToCam1().isApprox(start, 0.0));
            for (double v : focal.variances) EXPECT_EQ(v, -7.0);
        }
    }

    // The rectification residual counts as one used residual of the pose estimator.
    kqtest::PoseFit weighted(rig, {});
    weighted.couples = partlyUsed(rig, 4);
    weighted.estimator.rectificationWeight = 0.01;
    EXPECT_TRUE(weighted.run(start, 31));

    // The rig estimator frees its seven parameters.
    for (int used : {0, 6, 7}) {
        std::vector<CalibCouple> couples = partlyUsed(rig, used);
        CalibRigEstimator estimator;
        estimator.setCouples(&couples);
        estimator.width = 640;
        estimator.height = 480;
        Vector7d p;
        p << 0.5, 0.01, 0.02, 0.0, 0.001, 0.0, 0.0;
        estimator.parameters = p;
        EXPECT_EQ(estimator.estim(), used >= 7) << used;
        if (used < 7) {
            EXPECT_EQ(estimator.parameters, p) << used;
        }
    }
}

}  // namespace
