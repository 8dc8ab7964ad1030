// Rig estimator: fits the seven-parameter linearised fundamental matrix of a nearly rectified
// stereo rig to matched couples, in coordinates centred on the image centre.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "CalibCouple.h"
#include "Optimization.h"
#include "PoseGeometry.h"

typedef Eigen::Matrix<double, 7, 1> Vector7d;

// The rig matrix F(p) = [[0, p4 - p6, p3 + p1], [p6, p5, p2 - 1], [-p3, 1, p0]]. For p = 0 it is
// the fundamental matrix of an ideal rectified pair, whose epipolar lines are the image rows.
Eigen::Matrix3d rigMatrix(const Vector7d& p);

// Distance of (x, y) from the line l0 x + l1 y + l2 = 0 into distance; false, leaving distance
// unchanged, when the line has no direction (l0 = l1 = 0, as at an epipole).
bool distanceFromLine(const Eigen::Vector3d& l, double x, double y, double& distance);

// Residuals of the rig estimator: inputs 7, values = one per couple: the distance of a selected
// valid couple's right point from the line F(p) (left point), both centred on (width / 2,
// height / 2) in integers; 0 for any other couple and for a couple at the epipole.
struct FunctorCalibRig : Optimization::CoupleFunctor {
    FunctorCalibRig(std::vector<CalibCouple>* couples, int width, int height);
    int operator()(const InputType& p, ValueType& r) const;

    int width, height;
};

class CalibRigEstimator : public Optimization::CoupleEstimator {
public:
    // Fits the parameters from their stored values and stores the result. Returns false,
    // changing nothing, without a couple list, with fewer used couples (selected and valid) than
    // its seven parameters, or when the fit is not finite.
    bool estim();

    // Image size in pixels.
    int width = 0, height = 0;
    // Starting values before estim, fitted values after it.
    Vector7d parameters = Vector7d::Zero();
};
