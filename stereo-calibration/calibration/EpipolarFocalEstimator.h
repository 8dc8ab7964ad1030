// Focal-ratio estimator: fits the stereo rotation, the baseline azimuth (the baseline is held in
// the plane z = 0, perpendicular to the optical axis) and the ratio s = left focal / right focal
// from matched couples, by minimising their symmetric epipolar distances.
#pragma once

#include <Eigen/Geometry>
#include <array>
#include <vector>

#include "EpipolarEstimator.h"

// Polar angle of the baseline in this estimator: just below pi / 2, so the baseline direction
// keeps a z component of about 1.3e-6.
constexpr double kFocalBaselinePolarAngle = 1.570795;

// Residuals of the focal-ratio estimator: inputs 5 (three angles, baseline azimuth, focal ratio),
// values = one per couple.
struct FunctorEpipolarFocal : EpipolarFunctor {
    FunctorEpipolarFocal(std::vector<CalibCouple>* couples, const Eigen::Isometry3d& pose,
                         MParamsIntrinseques* left, MParamsIntrinseques* right, const bool* fixed,
                         const Vector5d& initialValues);

    // r[i] = sqrt(dR^2 + dL^2) for a selected valid couple, with the left focal lengths taken as
    // the ratio times the right ones; 0 for any other couple. The camera models are only read.
    // Returns 1.
    int operator()(const InputType& x, ValueType& r) const;
};

class EpipolarFocalEstimator : public EpipolarEstimator {
public:
    // Parameter bits of setOptimizeVariables (16, the pose estimator's polar angle, has no
    // effect here).
    enum { RotationX = 1, RotationY = 2, RotationZ = 4, BaselineAzimuth = 8, FocalRatio = 32 };

    // All five parameters fixed; bits 1, 2, 4, 8 free parameters 0 to 3, bit 32 the ratio.
    void setOptimizeVariables(int mask) { fixAllBut(mask, {1, 2, 4, 8, 32}); }
    // Fits the free parameters from the stored pose and focalRatio; the pose becomes the estimate
    // (unit baseline in the plane z ~ 0), focalRatio the estimated ratio, the left camera model's
    // fx and fy the ratio times the right model's (so pass models that may change), and variances
    // the diagonal of the covariance: 0 for a fixed parameter, +infinity for a free one that no
    // used couple constrains. Returns false, changing nothing, when no couple list or camera is
    // set, fewer couples are used (selected and valid) than parameters are free, the stored
    // translation is zero or not finite, the ratio is not finite, or the fit is not finite.
    bool estim();

    // Initial ratio before estim, estimated ratio after it.
    double focalRatio = 1.0;
};
