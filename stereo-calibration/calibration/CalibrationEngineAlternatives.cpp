// The engine's alternative estimations and statistics: the computations of
// CalibrationAlternatives over the engine's couples, camera models and point lists, with their
// outputs smoothed through the statistics banks when the temporal check is on.
#include "CalibSolver.h"
#include "CalibrationAlternatives.h"
#include "CalibrationEngine.h"

namespace alt = kq::alternatives;

// Each fit forwards the current couple list and both camera models, left first, to the function of
// the same name in the alternatives namespace. It returns that function's success flag, and that
// function alone decides how much of out it fills.
bool CalibrationEngine::fitModel2Params(double* out, double s)
{
    return alt::fitModel2Params(_lstCouples, {_camLeft, _camRight}, out, s);
}

bool CalibrationEngine::fitAffine2D(double* out, double z)
{
    return alt::fitAffine2D(_lstCouples, {_camLeft, _camRight}, out, z);
}

bool CalibrationEngine::fitHomographyDLT(double* out)
{
    return alt::fitHomographyDLT(_lstCouples, {_camLeft, _camRight}, out);
}

bool CalibrationEngine::fitRotationAndShift(double* out)
{
    return alt::fitRotationAndShift(_lstCouples, {_camLeft, _camRight}, out);
}

bool CalibrationEngine::fitModel4Params(double* out, double s)
{
    return alt::fitModel4Params(_lstCouples, {_camLeft, _camRight}, out, s);
}

bool CalibrationEngine::fitModel3Params(double* out)
{
    return alt::fitModel3Params(_lstCouples, {_camLeft, _camRight}, out);
}

// Unlike the fits, the residual reads only the couple list and uses no camera model.
double CalibrationEngine::fitModelResidual() { return alt::fitModelResidual(_lstCouples); }

bool CalibrationEngine::estimateRigParameters(double* out)
{
    Vector7d p;
    // The linear fit seeds the seven parameters; if it fails, out is left untouched and the solver
    // is not called.
    if (!alt::fitRigLinear(_lstCouples, _width, _height, p)) return false;
    // Coordinates centred on the full-resolution image, halves in integers.
    const double cx = _width / 2, cy = _height / 2;
    // The fundamental error is computed once with the linear seed and again after refinement. Once
    // refinement succeeds, the solver ends up holding the error of the refined parameters; if
    // refinement fails, it keeps the error of the seed.
    _solver->computeFundamentalError(p, _lstCouples, cx, cy);
    CalibRigEstimator& rig = *_solver->calibRigEstimator;
    // The estimator keeps a pointer to _lstCouples, so the list must not be changed or reallocated
    // while estim runs.
    rig.setCouples(&_lstCouples);
    rig.width = _width;
    rig.height = _height;
    rig.parameters = p;
    if (!rig.estim()) return false;
    for (int i = 0; i < 7; ++i)
        out[i] = _temporalCheck ? _statsA[i].addValue(rig.parameters[i]) : rig.parameters[i];
    _solver->computeFundamentalError(rig.parameters, _lstCouples, cx, cy);
    return true;
}

double CalibrationEngine::computeRatioStatistics(double& meanX, double& meanY, double& spreadX,
                                                 double& spreadY, double& fifth)
{
    return alt::computeRatioStatistics(_lstCouples, _width, _height, meanX, meanY, spreadX, spreadY,
                                       fifth);
}

bool CalibrationEngine::accumulateRotationStatistics(double& meanAbsDeviationY, int* counts,
                                                     double& deviationX, double& meanY,
                                                     double& meanX, double angleDegrees,
                                                     double scale, bool compensate)
{
    if (!alt::accumulateRotationStatistics(_lstCouples, _camLeft, meanAbsDeviationY, counts,
                                           deviationX, meanY, meanX, angleDegrees, scale,
                                           compensate))
        return false;
    // Only three outputs are smoothed; counts and meanX stay as computed. A failed computation
    // feeds nothing to the banks.
    if (_temporalCheck) {
        meanAbsDeviationY = _statsC[0].addValue(meanAbsDeviationY);
        deviationX = _statsC[1].addValue(deviationX);
        meanY = _statsC[2].addValue(meanY);
    }
    return true;
}

void CalibrationEngine::computeDisparityStatistics(double& high, double& low)
{
    // The banks are fed only when the computation succeeds and the temporal check is on. Note that
    // low goes into _statsD[0] and high into _statsD[1].
    if (!alt::computeDisparityStatistics(_lstCouples, high, low) || !_temporalCheck) return;
    low = _statsD[0].addValue(low);
    high = _statsD[1].addValue(high);
}

double CalibrationEngine::rematchCouples()
{
    // Rematches the level-0 points of the current frame against the point lists saved from the
    // previous frame, using the fallback matcher and the level-0 size.
    return alt::rematchCouples(*_fallbackMatcher, _leftPoints[0], _rightPoints[0], _previousLeft,
                               _previousRight, _matcherThreshold, _levelWidth[0], _levelHeight[0]);
}
