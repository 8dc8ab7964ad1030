// Inversion of a radial distortion model: a Levenberg-Marquardt fit of the two-coefficient
// radial model that maps corrected positions back to the positions they were corrected from,
// over random points of the image.
#pragma once

#include <Eigen/Core>

#include "MParamsIntrinseques.h"
#include "Optimization.h"

// Residuals of the inverse model (a, b) = (x[0], x[1]) over N samples of a camera: for each
// sample, exact * (1 + a r^2 + b r^4) - observed, in normalised coordinates (r^2 = |exact|^2).
// x[2..4] do not enter the residuals.
struct FunctorInverseDistortion : Optimization::Functor<double> {
    FunctorInverseDistortion() = default;
    // Draws N sample pixels, uniform in radius (up to the farthest image corner from the
    // principal point) and in angle, with two calls of the C library's rand() each, and
    // corrects them by the camera's active correction.
    FunctorInverseDistortion(int N, MParamsIntrinseques* camera);

    int operator()(const InputType& x, ValueType& r) const;

    // Normalised corrected (exact) and sampled (observed) positions, x then y per sample.
    Eigen::VectorXd _exactCoord;
    Eigen::VectorXd _obs;
    int _nbSamples = 0;
    MParamsIntrinseques* camera = nullptr;
};

class InverseDistortionEstimator {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    // Fits the inverse of the camera's correction over 500 samples, starting from coefficients,
    // and stores the result there (the last three are not fitted and stay as they were). The
    // argument is not used. Returns false, with the coefficients unchanged, when there is no
    // camera or the fit failed (its samples or result are not finite).
    bool computeInverseTxParameters(double unused);

    // Initial values before a run, fitted values after it.
    Eigen::Matrix<double, 5, 1> coefficients = Eigen::Matrix<double, 5, 1>::Zero();
    // Not owned; its correction and intrinsics define the samples.
    MParamsIntrinseques* camera = nullptr;
};

// Converts the direct coefficients direct[0..4] of a camera into the inverse ones inverse[0..4]:
// the camera first receives a1 = direct[0] and a2 = direct[1], then the fit inverts its
// correction. count is not used; five values are always read and written. Returns false, with
// inverse unchanged, when camera, direct or inverse is null or the fit failed. Each call uses
// its own estimator, so calls on several threads do not share one (the C library generator that
// draws the samples is process-wide).
bool invertDistorsionModel(MParamsIntrinseques* camera, double* direct, double* inverse, int count);
