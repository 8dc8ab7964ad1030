#include "EpipolarFocalEstimator.h"

#include <cmath>
#include <unsupported/Eigen/NumericalDiff>

#include "KqAssert.h"

namespace {

// The pose of a parameter vector: rotation from the three angles, unit baseline of azimuth p3 in
// the plane z ~ 0.
Eigen::Isometry3d focalPose(const Vector5d& p)
{
    Eigen::Vector3d direction;
    sphToCart(Eigen::Vector2d(p[3], kFocalBaselinePolarAngle), direction);
    return getIsometry3d(Eigen::Vector3d(p.head<3>()), direction);
}

}  // namespace

FunctorEpipolarFocal::FunctorEpipolarFocal(std::vector<CalibCouple>* couples,
                                           const Eigen::Isometry3d& pose, MParamsIntrinseques* left,
                                           MParamsIntrinseques* right, const bool* fixedParameters,
                                           const Vector5d& initial)
    : Optimization::Functor<double>(5, static_cast<int>(couples->size())),
      _lstCouples(couples),
      initialPose(pose),
      leftCamera(left),
      rightCamera(right),
      initialValues(initial)
{
    for (int i = 0; i < 5; ++i) fixed[i] = fixedParameters[i];
}

int FunctorEpipolarFocal::operator()(const InputType& x, ValueType& r) const
{
    KQ_ASSERT_TEXT(x.size() == 5, "inputs.size() == 5");
    const std::size_t n = _lstCouples->size();
    KQ_ASSERT_TEXT(static_cast<std::size_t>(r.size()) == n,
                   "values.size() == this->_lstCouples->size()");

    Vector5d p = x;
    for (int i = 0; i < 5; ++i)
        if (fixed[i]) p[i] = initialValues[i];

    // The candidate focal lengths live in this evaluation only: the models stay as given while
    // the solver probes, so every evaluation sees the same data.
    const PinholeIntrinsics right = PinholeIntrinsics::of(*rightCamera);
    const PinholeIntrinsics left{p[4] * right.fx, p[4] * right.fy, leftCamera->cx, leftCamera->cy};

    const Eigen::Isometry3d M = focalPose(p);
    const Eigen::Matrix3d R = M.rotation();
    const Eigen::Vector3d t = M.translation();
    for (std::size_t i = 0; i < n; ++i) {
        const CalibCouple& couple = (*_lstCouples)[i];
        if (couple.selected && couple.valid) {
            KQ_ASSERT_TEXT(!couple.contour, "! _lstCouples->at(i).contour");
            double dR, dL;
            epipolarDistances(couple, R, t, left, right, dR, dL);
            r[i] = std::sqrt(dR * dR + dL * dL);
        } else {
            r[i] = 0.0;
        }
    }
    return 1;
}

EpipolarFocalEstimator::EpipolarFocalEstimator()
    : _lstCouples(nullptr),
      focalRatio(1.0),
      pose(Eigen::Isometry3d::Identity()),
      leftCamera(nullptr),
      rightCamera(nullptr)
{
    fixed.fill(false);
    variances.fill(0.0);
}

void EpipolarFocalEstimator::setCameras(MParamsIntrinseques* left, MParamsIntrinseques* right)
{
    leftCamera = left;
    rightCamera = right;
}

void EpipolarFocalEstimator::setOptimizeVariables(int mask)
{
    static const int bits[5] = {1, 2, 4, 8, 32};
    for (int i = 0; i < 5; ++i) fixed[i] = (mask & bits[i]) == 0;
}

bool EpipolarFocalEstimator::estim()
{
    if (!_lstCouples || !leftCamera || !rightCamera) return false;
    int freeParameters = 0;
    for (bool f : fixed) freeParameters += f ? 0 : 1;
    if (Optimization::usedCouples(*_lstCouples) < freeParameters) return false;
    const Eigen::Vector3d t = pose.translation();
    const double length = t.norm();
    if (!(length > 0.0) || !std::isfinite(length) || !pose.matrix().allFinite() ||
        !std::isfinite(focalRatio))
        return false;

    const Vector6d tx = getTx(pose);
    Eigen::Vector2d sph;
    cartToSph(Eigen::Vector3d(t / length), sph);
    Vector5d x0;
    x0 << tx[0], tx[1], tx[2], sph[0], focalRatio;

    FunctorEpipolarFocal functor(_lstCouples, pose, leftCamera, rightCamera, fixed.data(), x0);
    Eigen::NumericalDiff<FunctorEpipolarFocal> wrapper(functor);
    Eigen::VectorXd x = x0;
    Eigen::MatrixXd covariance(5, 5);
    if (Optimization::doLevenberg(wrapper, x, covariance, 10000) < 0.0) return false;

    for (int i = 0; i < 5; ++i)
        if (fixed[i]) x[i] = x0[i];

    pose = focalPose(x);
    focalRatio = x[4];
    leftCamera->fx = focalRatio * rightCamera->fx;
    leftCamera->fy = focalRatio * rightCamera->fy;
    for (int i = 0; i < 5; ++i) variances[i] = fixed[i] ? 0.0 : covariance(i, i);
    return true;
}
