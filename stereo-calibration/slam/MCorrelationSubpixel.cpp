#include "MCorrelationSubpixel.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace {

constexpr double kJacobianStep = 0.001;
constexpr double kLambdaStart = 0.001;
// Bilinear weights of a constant image do not sum to exactly 1, so a flat window keeps a
// spread of a few ulps of its grey level after centring: below this norm it counts as flat.
constexpr double kFlatNorm = 1e-6;

// Bilinear sample of an 8-bit image at (u, v). The base pixel is (u, v) truncated toward zero;
// outside the image the sample is 0, and a neighbour beyond the last column or row is replaced
// by the base pixel. The range test is made on the doubles, so that positions beyond the range
// of int (or NaN) sample 0 as well.
double sampleBilinear(const MCharImage& img, double u, double v)
{
    const double gu = std::trunc(u);
    const double ev = std::trunc(v);
    if (!(gu >= 0.0 && gu < img.x() && ev >= 0.0 && ev < img.y())) return 0.0;
    const int g = static_cast<int>(gu);
    const int e = static_cast<int>(ev);
    const double fx = u - g;
    const double fy = v - e;
    const bool right = g + 1 < img.x();
    const bool below = e + 1 < img.y();
    const double p00 = img.pixel(g, e);
    const double p10 = right ? img.pixel(g + 1, e) : p00;
    const double p01 = below ? img.pixel(g, e + 1) : p00;
    const double p11 = right && below ? img.pixel(g + 1, e + 1) : p00;
    return (1 - fx) * (1 - fy) * p00 + fx * (1 - fy) * p10 + (1 - fx) * fy * p01 + fx * fy * p11;
}

// Subtracts the mean and divides by the norm of the centred samples; returns that norm. A flat
// window cannot be normalised and becomes all zero.
double centreAndNormalise(std::vector<double>& w)
{
    if (w.empty()) return 0.0;
    double mean = 0.0;
    for (double s : w) mean += s;
    mean /= static_cast<double>(w.size());
    double sq = 0.0;
    for (double& s : w) {
        s -= mean;
        sq += s * s;
    }
    const double norm = std::sqrt(sq);
    if (!(norm > kFlatNorm)) {
        std::fill(w.begin(), w.end(), 0.0);
        return 0.0;
    }
    for (double& s : w) s /= norm;
    return norm;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b)
{
    double sum = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double d = a[k] - b[k];
        sum += d * d;
    }
    return sum;
}

bool allFinite(const std::vector<double>& v)
{
    return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

}  // namespace

MCorrelationSubpixel::MCorrelationSubpixel(double seuilConvergence, double lambdaMax,
                                           int demiFenetre, int nbIterMax)
    : demiFenetre(demiFenetre),
      nbIterMax(nbIterMax),
      seuilConvergence(seuilConvergence),
      lambdaMax(lambdaMax)
{
    KQ_ASSERT(demiFenetre >= 0);
}

MCorrelationSubpixel::~MCorrelationSubpixel() = default;

template <class Map>
double MCorrelationSubpixel::sampleWindow(const MCharImage& img, std::vector<double>& out,
                                          Map map) const
{
    const int r = demiFenetre;
    const int side = 2 * r + 1;
    out.assign(static_cast<std::size_t>(side) * side, 0.0);
    for (int j = -r; j <= r; ++j) {
        for (int i = -r; i <= r; ++i) {
            double u = x1 + i;
            double v = y1 + j;
            map(u, v);
            out[static_cast<std::size_t>(j + r) * side + (i + r)] = sampleBilinear(img, u, v);
        }
    }
    return centreAndNormalise(out);
}

double MCorrelationSubpixel::InitV1()
{
    KQ_ASSERT(im1 != nullptr);
    return sampleWindow(*im1, V1, [](double&, double&) {});
}

double MCorrelationSubpixel::CalculeV2(std::vector<double>& out, const std::vector<double>& p)
{
    KQ_ASSERT(im2 != nullptr);
    return sampleWindow(*im2, out, [&](double& u, double& v) {
        double ox = u;
        double oy = v;
        AppliqueTransfo(p, u, v, ox, oy);
        u = ox;
        v = oy;
    });
}

double MCorrelationSubpixel::Cout_LM(const std::vector<double>& p)
{
    CalculeV2(V2, p);
    return squaredDistance(V1, V2);
}

bool MCorrelationSubpixel::referenceIsFlat() const
{
    return std::all_of(V1.begin(), V1.end(), [](double s) { return s == 0.0; });
}

void MCorrelationSubpixel::Optimise(const MCharImage& image1, double px1, double py1,
                                    const MCharImage& image2, double& x2, double& y2)
{
    im1 = &image1;
    im2 = &image2;
    x1 = px1;
    y1 = py1;
    const bool flat = InitV1() == 0.0;
    InitTransfo(x1, y1, x2, y2);
    if (flat) return;
    Optimise_LM();
    AppliqueTransformation(x1, y1, x2, y2);
}

void MCorrelationSubpixel::AppliqueTransformation(double x, double y, double& ox, double& oy) const
{
    AppliqueTransfo(params, x, y, ox, oy);
}

void MCorrelationSubpixel::Optimise_LM()
{
    if (referenceIsFlat()) return;
    const int P = static_cast<int>(params.size());
    const int N = static_cast<int>(V1.size());
    Eigen::Map<const Eigen::VectorXd> v1(V1.data(), N);
    Eigen::MatrixXd J(N, P);
    std::vector<double> plus;
    std::vector<double> minus;
    double lambda = kLambdaStart;
    int step = 0;
    for (;;) {
        const double c = Cout_LM(params);
        for (int l = 0; l < P; ++l) {
            std::vector<double> p = params;
            p[l] = params[l] + kJacobianStep;
            CalculeV2(plus, p);
            p[l] = params[l] - kJacobianStep;
            CalculeV2(minus, p);
            for (int m = 0; m < N; ++m) J(m, l) = (plus[m] - minus[m]) / (2 * kJacobianStep);
        }
        CalculeV2(V2, params);
        const Eigen::VectorXd b =
            J.transpose() * (v1 - Eigen::Map<const Eigen::VectorXd>(V2.data(), N));
        Eigen::MatrixXd H = J.transpose() * J;
        H.diagonal() *= 1 + lambda;
        const Eigen::VectorXd delta = H.partialPivLu().solve(b);

        std::vector<double> candidate = params;
        for (int l = 0; l < P; ++l) candidate[l] += delta[l];
        // A singular system gives a step that is not finite; such a step is refused like one
        // that does not lower the cost (its window would sample 0 everywhere).
        const double cNew =
            allFinite(candidate) ? Cout_LM(candidate) : std::numeric_limits<double>::infinity();
        const bool better = cNew < c;
        if (better) {
            params = candidate;
            lambda /= 10;
        } else {
            lambda *= 10;
        }
        const bool converged = better && cNew / c > seuilConvergence;
        if (nbIterMax < step) break;
        ++step;
        if (converged || lambda > lambdaMax) break;
    }
}

void MCorrelationSubpixel::Optimise_Gradient()
{
    const std::size_t P = params.size();
    std::vector<double> grad(P);
    for (int round = 0; round < nbIterMax; ++round) {
        double sq = 0.0;
        for (std::size_t l = 0; l < P; ++l) {
            std::vector<double> p = params;
            p[l] = params[l] + kJacobianStep;
            const double up = MoinsScore(p);
            p[l] = params[l] - kJacobianStep;
            const double down = MoinsScore(p);
            grad[l] = (up - down) / (2 * kJacobianStep);
            sq += grad[l] * grad[l];
        }
        const double norm = std::sqrt(sq);
        // No direction to descend: the parameters stay, and so would every later round.
        if (!(norm > 0.0) || !std::isfinite(norm)) return;
        for (double& g : grad) g /= norm;

        int bestK = 0;
        double bestCost = 0.0;
        for (int k = 0; k < 20; ++k) {
            std::vector<double> p = params;
            for (std::size_t l = 0; l < P; ++l) p[l] -= k * kJacobianStep * grad[l];
            const double cost = MoinsScore(p);
            if (k == 0 || cost < bestCost) {
                bestK = k;
                bestCost = cost;
            }
        }
        for (std::size_t l = 0; l < P; ++l) params[l] -= bestK * kJacobianStep * grad[l];
    }
}
