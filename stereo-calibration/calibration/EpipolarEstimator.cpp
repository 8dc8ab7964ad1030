/*
 * Shared parts of the two epipolar estimators. The functor keeps its own copy of the fixed flags
 * and initial values, so parameters() can pin the fixed entries of any trial vector. The estimator
 * checks that a run can go ahead, then derives the start values from its stored pose.
 */
#include "EpipolarEstimator.h"

#include <cmath>

EpipolarFunctor::EpipolarFunctor(std::vector<CalibCouple>* couples, const Eigen::Isometry3d& pose,
                                 MParamsIntrinseques* left, MParamsIntrinseques* right,
                                 const bool* fixedParameters, const Vector5d& initial,
                                 int extraValues)
    : Optimization::CoupleFunctor(couples, 5, extraValues),
      initialPose(pose),
      leftCamera(left),
      rightCamera(right),
      initialValues(initial)
{
    for (int i = 0; i < 5; ++i) fixed[i] = fixedParameters[i];
}

Vector5d EpipolarFunctor::parameters(const InputType& x) const
{
    Vector5d p = x;
    for (int i = 0; i < 5; ++i)
        if (fixed[i]) p[i] = initialValues[i];
    return p;
}

bool EpipolarEstimator::canRun(int extraResiduals) const
{
    if (!leftCamera || !rightCamera) return false;
    int freeParameters = 0;
    // Counts the parameters left free. For example, three unfixed flags give 3, so at least three
    // used residuals are needed.
    for (bool f : fixed) freeParameters += f ? 0 : 1;
    if (!enoughResiduals(freeParameters, extraResiduals)) return false;
    const double length = pose.translation().norm();
    // The baseline direction of a zero or non-finite translation is undefined.
    return length > 0.0 && std::isfinite(length) && pose.matrix().allFinite();
}

Eigen::Vector2d EpipolarEstimator::startValues(Vector5d& x0) const
{
    const Vector6d tx = getTx(pose);
    x0.head<3>() = tx.head<3>();
    const Eigen::Vector3d t = pose.translation();
    Eigen::Vector2d sph;
    // The translation is scaled to unit length before it is converted to direction form. The
    // division depends on canRun having already rejected a zero or non-finite length.
    cartToSph(Eigen::Vector3d(t / t.norm()), sph);
    return sph;
}
