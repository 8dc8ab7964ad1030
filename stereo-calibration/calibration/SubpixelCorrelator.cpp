/*
 * Refines a match to sub-pixel precision. The functor samples and normalises the reference window
 * of image 1 once, at construction. The solver then calls operator() at trial shifts, each
 * resampling image 2 through calculeV2. estim applies the final shift only when its window is
 * still valid.
 */
#include "SubpixelCorrelator.h"

#include <cmath>
#include <limits>
#include <unsupported/Eigen/NumericalDiff>

#include "KqAssert.h"

namespace {

constexpr int kHalf = FunctorSubpixelCorrelation::_largeur / 2;

// Bilinear sample of an image at (px, py); the caller has checked the four neighbours.
double bilinear(const unsigned char* image, int width, double px, double py)
{
    // Truncation equals the floor here, because windowInside keeps every sample non-negative.
    // Example: (3.25, 7.5) weighs the four pixels 0.375, 0.125, 0.375 and 0.125.
    const int ix = static_cast<int>(px), iy = static_cast<int>(py);
    const double fx = px - ix, fy = py - iy;
    const unsigned char* p = image + static_cast<long>(iy) * width + ix;
    return (1 - fx) * (1 - fy) * p[0] + fx * (1 - fy) * p[1] + (1 - fx) * fy * p[width] +
           fx * fy * p[width + 1];
}

// Removes the mean and divides by the norm; false for a uniform window.
template <typename Vector>
bool normalise(Vector& w)
{
    w.array() -= w.sum() / FunctorSubpixelCorrelation::_largeurlargeur;
    const double norm = w.norm();
    // A constant window has norm 0 once its mean is removed; the negated test also rejects NaN.
    if (!(norm > 0)) return false;
    w /= norm;
    return true;
}

}  // namespace

bool FunctorSubpixelCorrelation::windowInside(double px, double py, int width, int height)
{
    // Strict bounds leave room for the +1 neighbours of each bilinear sample. Example: with width
    // 100, px must lie in [5, 94), so its right neighbour is at most column 99.
    return px - kHalf >= 0 && py - kHalf >= 0 && px + kHalf < width - 1 && py + kHalf < height - 1;
}

FunctorSubpixelCorrelation::FunctorSubpixelCorrelation(const unsigned char* image1,
                                                       const unsigned char* image2, int width,
                                                       int height, double x, double y, double u,
                                                       double v)
    : Optimization::Functor<double>(2, _largeurlargeur),
      image1(image1),
      image2(image2),
      width(width),
      height(height),
      x(x),
      y(y),
      u(u),
      v(v)
{
    // Sized first, so V1 has its 121 entries even when initV1 returns early.
    V1 = Eigen::VectorXd::Zero(_largeurlargeur);
    initV1();
}

void FunctorSubpixelCorrelation::initV1()
{
    // Reset first, so each early return leaves the reference marked invalid.
    referenceValid = false;
    if (!windowInside(x, y, width, height)) return;
    int indice = 0;
    for (int j = -kHalf; j <= kHalf; ++j) {
        for (int i = -kHalf; i <= kHalf; ++i) {
            KQ_ASSERT_TEXT(indice < _largeurlargeur, "indice <= _largeur*_largeur");
            // j outer and i inner give index (j + 5) * 11 + (i + 5), the order calculeV2 uses, so
            // V1 and V2 match entry by entry.
            V1[indice++] = bilinear(image1, width, x + i, y + j);
        }
    }
    referenceValid = normalise(V1);
}

bool FunctorSubpixelCorrelation::calculeV2(Eigen::Matrix<double, 121, 1>& V2,
                                           const InputType& shift) const
{
    const double cx = u + shift[0], cy = v + shift[1];
    if (!windowInside(cx, cy, width, height)) {
        V2.setConstant(std::numeric_limits<double>::quiet_NaN());
        return false;
    }
    for (int j = -kHalf; j <= kHalf; ++j)
        for (int i = -kHalf; i <= kHalf; ++i)
            V2[(j + kHalf) * _largeur + (i + kHalf)] = bilinear(image2, width, cx + i, cy + j);
    if (normalise(V2)) return true;
    V2.setConstant(std::numeric_limits<double>::quiet_NaN());
    return false;
}

int FunctorSubpixelCorrelation::operator()(const InputType& shift, ValueType& r) const
{
    KQ_ASSERT_TEXT(shift.size() == 2, "inputs.size() == 2");
    KQ_ASSERT_TEXT(r.size() == _largeurlargeur, "values.size() == _largeurlargeur");
    // A window outside image 2 or uniform gives residuals that are not finite: the solver
    // rejects such a step, and a fit that ends on one fails.
    Eigen::Matrix<double, 121, 1> V2;
    calculeV2(V2, shift);
    // Both windows are zero-mean with unit norm, so the squared norm of r is 2 - 2 times their
    // correlation. Minimising it therefore maximises the normalised cross-correlation.
    r = V1 - V2;
    return 1;
}

void SubpixelCorrelator::estim(double x, double y, double& u, double& v) const
{
    if (!image1 || !image2 || width <= 0 || height <= 0) return;
    FunctorSubpixelCorrelation functor(image1, image2, width, height, x, y, u, v);
    if (!functor.referenceValid) return;
    // The shift is relative to the starting (u, v) held by the functor, so the fit starts there.
    Eigen::VectorXd shift = Eigen::VectorXd::Zero(2);
    Eigen::NumericalDiff<FunctorSubpixelCorrelation> wrapped(functor);
    Eigen::LevenbergMarquardt<Eigen::NumericalDiff<FunctorSubpixelCorrelation>> lm(wrapped);
    if (Optimization::isFailedFit(Optimization::doLevenberg(lm, shift, 2))) return;
    Eigen::Matrix<double, 121, 1> V2;
    if (!functor.calculeV2(V2, shift)) return;
    u += shift[0];
    v += shift[1];
}
