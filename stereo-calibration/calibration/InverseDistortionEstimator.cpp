/*
 * Fits the inverse of a camera's distortion correction as a two-coefficient radial model. The
 * functor's constructor samples pixels across the image, corrects each with the camera's own
 * correction, and stores both in normalised coordinates. operator() then measures how far the
 * model (a, b) sends each corrected position from its sample. computeInverseTxParameters runs
 * Levenberg-Marquardt with numerical derivatives on that functor. invertDistorsionModel first
 * loads the direct coefficients into the camera, so that the samples are corrected with them.
 */
#include "InverseDistortionEstimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unsupported/Eigen/NumericalDiff>

#include "KqAssert.h"
#include "SplitCout.h"

namespace {

// 500 samples give 1000 residuals against five inputs.
constexpr int kSamples = 500;

void logCoefficients(const char* title, const Eigen::Matrix<double, 5, 1>& c)
{
    SplitCout& log = getCalibLogFile();
    if (log.getLevel() > 1) log << title << "\n" << c << "\n";
}

}  // namespace

FunctorInverseDistortion::FunctorInverseDistortion(int N, MParamsIntrinseques* camera)
    : Optimization::Functor<double>(5, 2 * N), _nbSamples(N), camera(camera)
{
    _exactCoord = Eigen::VectorXd::Zero(2 * N);
    _obs = Eigen::VectorXd::Zero(2 * N);
    const double fx = camera->fx, fy = camera->fy, cx = camera->cx, cy = camera->cy;
    const double W = camera->imageWidth, H = camera->imageHeight;
    // R reaches the farthest image corner. Example: 640 x 480 with cx = 300, cy = 250 gives dx =
    // 340, dy = 250, R about 422.
    const double dx = std::max(cx, W - cx), dy = std::max(cy, H - cy);
    const double R = std::sqrt(dx * dx + dy * dy);
    for (int k = 0; k < N; ++k) {
        const double u = std::rand() / 2147483647.0;
        const double v = std::rand() / 2147483647.0;
        // A uniform radius puts more samples per unit area near the centre. Radii beyond an edge
        // give some samples outside the image.
        const double rho = R * u;
        const double alpha = v * 6.2831854820251465;
        const double sx = cx + rho * std::cos(alpha), sy = cy - rho * std::sin(alpha);
        double qx = sx, qy = sy;
        // qx, qy become the corrected pixel; the fitted model maps it back to the sample.
        camera->CorrigeDistortionReperePixel(qx, qy);
        _exactCoord[2 * k] = (qx - cx) / fx;
        _exactCoord[2 * k + 1] = (qy - cy) / fy;
        _obs[2 * k] = (sx - cx) / fx;
        _obs[2 * k + 1] = (sy - cy) / fy;
    }
}

int FunctorInverseDistortion::operator()(const InputType& x, ValueType& r) const
{
    KQ_ASSERT_TEXT(x.size() == 5, "inputs.size() == 5");
    KQ_ASSERT_TEXT(r.size() == _exactCoord.size(), "values.size() == this->_exactCoord.size()");
    KQ_ASSERT_TEXT(r.size() == _obs.size(), "values.size() == this->_obs.size()");
    const double a = x[0], b = x[1];
    for (int k = 0; k < _nbSamples; ++k) {
        const double ex = _exactCoord[2 * k], ey = _exactCoord[2 * k + 1];
        const double rho2 = ex * ex + ey * ey;
        // g is the radial gain at the corrected radius. Example: a = 0.1, b = 0, exact (0.5, 0):
        // rho2 = 0.25, g = 1.025, so r = 0.5125 - obs.
        const double g = 1 + a * rho2 + b * rho2 * rho2;
        r[2 * k] = ex * g - _obs[2 * k];
        r[2 * k + 1] = ey * g - _obs[2 * k + 1];
    }
    return 1;
}

bool InverseDistortionEstimator::computeInverseTxParameters(double)
{
    if (!camera) return false;
    // The last three coefficients pass through unchanged, since no residual depends on them.
    Eigen::VectorXd x = coefficients;
    // Each call draws fresh samples from rand(), so repeated calls fit different point sets unless
    // the generator is reseeded.
    FunctorInverseDistortion functor(kSamples, camera);
    Eigen::NumericalDiff<FunctorInverseDistortion> wrapped(functor);
    Eigen::LevenbergMarquardt<Eigen::NumericalDiff<FunctorInverseDistortion>> lm(wrapped);
    if (Optimization::isFailedFit(Optimization::doLevenberg(lm, x, 10000))) return false;
    // Written only after a fit that did not fail.
    coefficients = x;
    return true;
}

bool invertDistorsionModel(MParamsIntrinseques* camera, double* direct, double* inverse, int)
{
    if (!camera || !direct || !inverse) return false;
    InverseDistortionEstimator estimator;
    estimator.camera = camera;
    // Set before sampling, since the functor corrects its samples with the camera's active
    // correction.
    camera->Seta1(direct[0]);
    camera->Seta2(direct[1]);
    estimator.coefficients = Eigen::Map<const Eigen::Matrix<double, 5, 1>>(direct);
    logCoefficients("Distorsion donnee : ", estimator.coefficients);
    if (!estimator.computeInverseTxParameters(0.75)) return false;
    logCoefficients("Distorsion inversee : ", estimator.coefficients);
    // inverse is written only on success.
    std::copy(estimator.coefficients.data(), estimator.coefficients.data() + 5, inverse);
    return true;
}
