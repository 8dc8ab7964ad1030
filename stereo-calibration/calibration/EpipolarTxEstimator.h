// Epipolar pose estimator: refines the rotation and the baseline direction of the pose
// Cam0ToCam1 (left camera to right camera) from matched couples by minimising their symmetric
// epipolar distances, optionally with a rectification-quality term. Its bases, shared with the
// focal-ratio estimator, are in EpipolarEstimator.h, the epipolar lines and distances in
// EpipolarGeometry.h, the rectification criterion in RectificationCriterion.h; this header
// includes them all.
#pragma once

#include <Eigen/Geometry>
#include <array>
#include <opencv2/core.hpp>
#include <vector>

#include "CalibCouple.h"
#include "EpipolarEstimator.h"
#include "EpipolarGeometry.h"
#include "MParamsIntrinseques.h"
#include "Optimization.h"
#include "PoseGeometry.h"
#include "RectificationCriterion.h"

// Residuals of the pose estimator: inputs 5 (three angles, baseline azimuth and polar angle),
// values = one per couple plus the weighted rectification criterion.
struct FunctorEpipolarTx : EpipolarFunctor {
    FunctorEpipolarTx(std::vector<CalibCouple>* couples, const Eigen::Isometry3d& pose,
                      MParamsIntrinseques* left, MParamsIntrinseques* right, const bool* fixed,
                      const Vector5d& initialValues, double weight);

    // r[i] = sqrt(dR^2 + dL^2) for a selected valid couple, 0 for any other; r[n] = weight x the
    // rectification criterion (0 when the weight is 0). Returns 1.
    int operator()(const InputType& x, ValueType& r) const;

    // Mean corner displacement of the rectification that the pose would give; writes the two
    // rectifying homographies Ki Ri Pi^-1 (nine doubles each, row by row) into h1 and h2.
    double rectificationCriterion(const Eigen::Isometry3d& pose, double* h1, double* h2) const;

    double rectificationWeight;
};

class EpipolarTxEstimator : public EpipolarEstimator {
public:
    // Parameter bits of setOptimizeVariables.
    enum { RotationX = 1, RotationY = 2, RotationZ = 4, BaselineAzimuth = 8, BaselinePolar = 16 };

    // All five parameters fixed, then parameter i freed for each set bit 2^i.
    void setOptimizeVariables(int mask) { fixAllBut(mask, {1, 2, 4, 8, 16}); }
    // Fits the free parameters from the stored pose; the pose becomes the estimate (unit
    // baseline) and variances the diagonal of its covariance: 0 for a fixed parameter, +infinity
    // for a free one that no used couple constrains. Returns false, changing nothing, when no
    // couple list or camera is set, fewer couples are used (selected and valid; the rectification
    // residual, when its weight is above 0, counts as one more) than parameters are free, the
    // stored translation is zero or not finite, or the fit is not finite.
    bool estim();

    // Weight of the rectification residual (0 switches it off).
    double rectificationWeight = 0.0;
};
