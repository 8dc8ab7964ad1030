/*
 * Fits the seven rig parameters: rigMatrix builds the linearised fundamental matrix,
 * FunctorCalibRig turns each couple into its distance from that matrix's epipolar line, and estim
 * hands the functor, with a numerically differentiated Jacobian, to Levenberg-Marquardt starting
 * from the stored parameters.
 */
#include "CalibRigEstimator.h"

#include <cmath>
#include <unsupported/Eigen/NumericalDiff>

#include "KqAssert.h"

Eigen::Matrix3d rigMatrix(const Vector7d& p)
{
    Eigen::Matrix3d F;
    // Row-major fill: with p = 0 the left point (x, y, 1) gives the line (0, -1, y), so the right
    // point must have the same y.
    F << 0.0, p[4] - p[6], p[3] + p[1], p[6], p[5], p[2] - 1.0, -p[3], 1.0, p[0];
    return F;
}

bool distanceFromLine(const Eigen::Vector3d& l, double x, double y, double& distance)
{
    const double norm = std::sqrt(l[0] * l[0] + l[1] * l[1]);
    // The negated test also rejects a NaN norm.
    if (!(norm > 0.0)) return false;
    distance = std::fabs(l[0] * x + l[1] * y + l[2]) / norm;
    return true;
}

FunctorCalibRig::FunctorCalibRig(std::vector<CalibCouple>* couples, int w, int h)
    : Optimization::CoupleFunctor(couples, 7, 0), width(w), height(h)
{
}

int FunctorCalibRig::operator()(const InputType& p, ValueType& r) const
{
    KQ_ASSERT_TEXT(p.size() == 7, "inputs.size() == 7");
    KQ_ASSERT_TEXT(static_cast<std::size_t>(r.size()) == _lstCouples->size(),
                   "values.size() == _lstCouples->size()");

    const Eigen::Matrix3d F = rigMatrix(p);
    // Integer halves before conversion: a width of 641 centres on 320.
    const double cx = width / 2, cy = height / 2;
    coupleResiduals(r, [&](const CalibCouple& c) {
        const Eigen::Vector3d l = F * Eigen::Vector3d(c.xLu - cx, c.yLu - cy, 1.0);
        double d = 0.0;
        // When the line has no direction, d stays 0 and the couple adds nothing to the cost.
        distanceFromLine(l, c.xRu - cx, c.yRu - cy, d);
        return d;
    });
    return 1;
}

bool CalibRigEstimator::estim()
{
    if (!enoughResiduals(7) || !parameters.allFinite()) return false;
    FunctorCalibRig functor(_lstCouples, width, height);
    Eigen::NumericalDiff<FunctorCalibRig> wrapper(functor);
    // The solver works on a copy, so a rejected fit leaves parameters untouched.
    Eigen::VectorXd x = parameters;
    // The plain driver also returns -1 when the solver stopped on its evaluation limit; the
    // parameters it reached then still stand.
    Eigen::LevenbergMarquardt<Eigen::NumericalDiff<FunctorCalibRig>> lm(wrapper);
    if (Optimization::isFailedFit(Optimization::doLevenberg(lm, x, 10000))) return false;
    parameters = x;
    return true;
}
