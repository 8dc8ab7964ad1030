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
    : EpipolarFunctor(couples, pose, left, right, fixedParameters, initial, 0)
{
}

int FunctorEpipolarFocal::operator()(const InputType& x, ValueType& r) const
{
    KQ_ASSERT_TEXT(x.size() == 5, "inputs.size() == 5");
    KQ_ASSERT_TEXT(static_cast<std::size_t>(r.size()) == _lstCouples->size(),
                   "values.size() == this->_lstCouples->size()");

    const Vector5d p = parameters(x);
    // The candidate focal lengths live in this evaluation only: the models stay as given while
    // the solver probes, so every evaluation sees the same data.
    const PinholeIntrinsics right = PinholeIntrinsics::of(*rightCamera);
    const PinholeIntrinsics left{p[4] * right.fx, p[4] * right.fy, leftCamera->cx, leftCamera->cy};

    const Eigen::Isometry3d M = focalPose(p);
    const Eigen::Matrix3d R = M.rotation();
    const Eigen::Vector3d t = M.translation();
    coupleResiduals(
        r, [&](const CalibCouple& c) { return symmetricEpipolarResidual(c, R, t, left, right); });
    return 1;
}

bool EpipolarFocalEstimator::estim()
{
    if (!canRun(0) || !std::isfinite(focalRatio)) return false;
    Vector5d x0;
    const Eigen::Vector2d sph = startValues(x0);
    x0[3] = sph[0];  // the polar angle is held, not estimated
    x0[4] = focalRatio;

    FunctorEpipolarFocal functor(_lstCouples, pose, leftCamera, rightCamera, fixed.data(), x0);
    Vector5d x;
    if (!fit(functor, x0, x)) return false;
    pose = focalPose(x);
    focalRatio = x[4];
    leftCamera->fx = focalRatio * rightCamera->fx;
    leftCamera->fy = focalRatio * rightCamera->fy;
    return true;
}
