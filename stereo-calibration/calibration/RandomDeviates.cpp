/*
 * Turns pairs of uniform std::rand draws into pairs of normal deviates, by the trigonometric or
 * the polar Box-Muller form, then shifts and scales them by each call's mean and sigma. It also
 * distorts pixel positions radially.
 */
#include "RandomDeviates.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr double kRandMax = 2147483647.0;
constexpr double kTwoPi = 6.283185307179586;

// A deviate left over from the last pair. It is stored as float, so it comes back rounded to
// single precision.
struct Cache {
    bool held = false;
    float deviate = 0.0f;
};
Cache trigCache;
Cache polarCache;

}  // namespace

double randn_trig(double mean, double sigma)
{
    if (trigCache.held) {
        trigCache.held = false;
        // The cached deviate is unit-normal, so the mean and sigma of this call apply, not those
        // of the call that drew it.
        return mean + trigCache.deviate * sigma;
    }
    // A draw of 0 would take the logarithm of 0: draw again.
    int a;
    do {
        a = std::rand();
    } while (a == 0);
    const double u = a / kRandMax;
    const double rho = std::sqrt(-2.0 * std::log(u));
    const double theta = std::rand() / kRandMax * kTwoPi;
    trigCache.deviate = static_cast<float>(rho * std::cos(theta));
    trigCache.held = true;
    return mean + rho * std::sin(theta) * sigma;
}

double randn_notrig(double mean, double sigma)
{
    if (polarCache.held) {
        polarCache.held = false;
        return mean + polarCache.deviate * sigma;
    }
    double a, b, s;
    do {
        a = 2.0 * std::rand() / kRandMax - 1.0;
        b = 2.0 * std::rand() / kRandMax - 1.0;
        s = b * b + a * a;
    } while (!(s > 0.0 && s < 1.0));
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    polarCache.deviate = static_cast<float>(a * f);
    polarCache.held = true;
    return mean + b * f * sigma;
}

double SampleNormal(double mean, double sigma) { return randn_trig(mean, sigma); }

void appliquerDistorsion(Eigen::Vector3d& p, double fx, double fy, double cx, double cy, double k1,
                         double k2, double k3)
{
    const double xn = (p.x() - cx) / fx, yn = (p.y() - cy) / fy;
    const double r2 = xn * xn + yn * yn;
    // The polynomial is in Horner form. Example: with k1 = 0.1 alone, a point at xn = 1, yn = 0
    // gets d = 1.1 and moves from cx + fx to cx + 1.1 fx.
    const double d = 1.0 + (k1 + (k2 + k3 * r2) * r2) * r2;
    p.x() = cx + xn * d * fx;
    p.y() = cy + yn * d * fy;
}
