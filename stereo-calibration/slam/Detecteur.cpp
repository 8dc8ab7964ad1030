/*
 * The base detector keeps the input image, the output list and an owned descriptor, and update()
 * runs the steps of the mode in order: detection by the derived class, orientations, then
 * descriptors. Orientations come from an 18-bin histogram of Gaussian-weighted gradients whose
 * strongest peaks are refined by a parabola through each peak and its two neighbours. Selection
 * sorts the candidates with compareScore, then takes the first nbPointsMax or a fixed quota per
 * cell of an 8x8 grid. computeDescriptors hands the current grey image to the descriptor on every
 * call, so setImage has to come first.
 */
#include "Detecteur.h"

#include <algorithm>
#include <cmath>

#include "Chrono.h"
#include "KqAssert.h"

namespace {

constexpr double kPi = 3.141592653589793;
// 18 bins of this width cover the full circle from -pi.
constexpr double kBinWidth = 0.3490658503988659;  // 20 degrees
// Reserved once, so frames with up to 2000 candidates do not reallocate.
constexpr int kReservedCandidates = 2000;
// Offsets run from -6 to 6 in both directions, matching the 13x13 table of the Gaussian built in
// the constructor.
constexpr int kOrientationRadius = 6;

}  // namespace

// Below |z| = 1 it uses z / (1 + 0.28 z²), otherwise pi/2 - z / (z² + 0.28), then shifts by ±pi
// into the quadrant of (x, y); e.g. (1, 1) takes the second branch: 1.5708 - 1/1.28 = 0.7896,
// against 0.7854 exactly.
float fast_atan2f(float y, float x)
{
    const float P = 3.1415927f;
    const float H = 1.5707963f;
    if (x == 0.0f) {
        if (y > 0.0f) return H;
        if (y == 0.0f) return 0.0f;
        return -H;
    }
    const float z = y / x;
    if (std::fabs(z) < 1.0f) {
        const float a = z / (1.0f + (z * 0.28f) * z);
        if (x > 0.0f) return a;
        return y < 0.0f ? a - P : a + P;
    }
    const float a = H - z / (0.28f + z * z);
    return y < 0.0f ? a - P : a;
}

Detecteur::Detecteur() : gauss(std::make_unique<GaussPrecompute>(13, 12.0f))
{
    candidates.reserve(kReservedCandidates);
}

Detecteur::~Detecteur() = default;

void Detecteur::setImage(uchar* img, int w, int h)
{
    image = img;
    width = w;
    height = h;
}

void Detecteur::setImageRGB(uchar* img, int w, int h)
{
    imageRGB = img;
    width = w;
    height = h;
}

void Detecteur::setAlgoDescripteur(Descripteur* d)
{
    // Resetting to the pointer already owned would destroy it; the early return keeps it alive.
    if (d == algo.get()) return;
    algo.reset(d);
}

int Detecteur::computeDescriptors(bool oriented)
{
    if (!algo || !image || !liste) return 0;
    // The descriptor gets only the grey image here, even when a colour image was set.
    algo->init(image, width, height);
    return algo->computeDescriptors(liste, oriented);
}

int Detecteur::extractInterestPointsWithDescriptor()
{
    Chrono timer;
    const int n = extractInterestPoints();
    timer.elapsed();
    computeDescriptors(false);
    return n;
}

int Detecteur::update()
{
    if (!image) return 0;
    switch (mode) {
        case 1:
            return extractInterestPoints();
        case 2:
            return computeDescriptors(false);
        case 3:
            return extractInterestPointsWithDescriptor();
        case 4:
            computeAllOrientations(image, width, height, liste);
            return 0;
        case 6:
            computeAllOrientations(image, width, height, liste);
            return computeDescriptors(true);
        case 7:
            // The orientations are computed before the descriptors so that the oriented pass of
            // Descripteur::computeDescriptors, which runs even with false, uses them.
            extractInterestPoints();
            computeAllOrientations(image, width, height, liste);
            return computeDescriptors(false);
        default:
            return 0;
    }
}

// From A - B + C = a, C = b and A + B + C = c; e.g. a = 1, b = 3, c = 2 gives B = 0.5, A = -1.5, C
// = 3, and a vertex at 0.5 / 3 = 0.167.
void Detecteur::ajusteParabole(double a, double b, double c, double& A, double& B, double& C)
{
    B = (c - a) * 0.5;
    A = B + (a - b);
    C = b;
    KQ_ASSERT_TEXT(A <= 0, "a <= 0");
}

double Detecteur::sommetParabole(double a, double b, double c)
{
    double A = 0.0, B = 0.0, C = 0.0;
    ajusteParabole(a, b, c, A, B, C);
    // A flat or near-straight fit would divide by almost zero, so the bin itself is kept.
    if (A > -1e-10) return 0.0;
    const double val = -B / (2.0 * A);
    KQ_ASSERT_TEXT(std::fabs(val) < 1.00001, "fabs(val) < 1.00001");
    return val;
}

int Detecteur::orientationsFromHistogram(const double* h, double* out)
{
    // The 4 largest peaks, largest first; an equal later peak goes after the earlier ones.
    double peakValue[4];
    int peakBin[4];
    int n = 0;
    // A bin is a peak when it is positive and equals the maximum of the 7 circular bins around it,
    // so each bin of a flat top counts as a peak.
    for (int k = 0; k < kNbBins; ++k) {
        double neighbourhoodMax = h[k];
        for (int d = -3; d <= 3; ++d)
            neighbourhoodMax = std::max(neighbourhoodMax, h[(k + d + kNbBins) % kNbBins]);
        if (!(h[k] == neighbourhoodMax && h[k] > 0)) continue;
        int pos = 0;
        while (pos < n && !(h[k] > peakValue[pos])) ++pos;
        if (pos >= 4) continue;
        for (int m = std::min(n, 3); m > pos; --m) {
            peakValue[m] = peakValue[m - 1];
            peakBin[m] = peakBin[m - 1];
        }
        peakValue[pos] = h[k];
        peakBin[pos] = k;
        n = std::min(n + 1, 4);
    }
    // Entries below half of the largest are dropped; an entry equal to half stays.
    while (n > 1 && peakValue[n - 1] < 0.5 * peakValue[0]) --n;
    for (int k = 0; k < n; ++k) {
        const int b = peakBin[k];
        double p = 0.0;
        // The edge bins take their missing neighbour from the other end; a vertex left of bin 0,
        // e.g. -0.3, wraps to 17.7.
        if (b == 0) {
            p = sommetParabole(h[kNbBins - 1], h[0], h[1]);
            if (p < 0) p += kNbBins;
        } else if (b == kNbBins - 1) {
            p = b + sommetParabole(h[b - 1], h[b], h[0]);
            if (p > kNbBins) p -= kNbBins;
        } else {
            p = b + sommetParabole(h[b - 1], h[b], h[b + 1]);
        }
        // E.g. bin 9 with a vertex offset of 0.25 gives 9.25 · 0.349 - pi = 0.087 rad.
        out[k] = p * kBinWidth - kPi;
    }
    return n;
}

int Detecteur::computeOrientation(const uchar* img, int w, int h, double x, double y, double scale,
                                  double* out) const
{
    double histogram[kNbBins] = {};
    const std::ptrdiff_t stride = w;
    for (int d = -kOrientationRadius; d <= kOrientationRadius; ++d) {
        for (int j = -kOrientationRadius; j <= kOrientationRadius; ++j) {
            // Only offsets inside a disc of radius 6 · scale grid steps are sampled; at scale 1,
            // (5, 3) is kept (34 < 36) and (6, 0) is not.
            if (!(static_cast<double>(d * d + j * j) < 36.0 * scale * scale)) continue;
            // Positions outside the image, however far (a huge scale), are skipped.
            const int r = truncateSaturated<int>(y + scale * d);
            const int c = truncateSaturated<int>(x + j * scale);
            // Rows and columns stay one pixel from the border so that the differences below stay
            // inside.
            if (r < 1 || c < 1 || r >= h - 1 || c >= w - 1) continue;
            const uchar* p = img + r * stride + c;
            const int gy = p[stride] - p[-stride];
            const int gx = p[1] - p[-1];
            const double weight = gauss->getGauss(d + kOrientationRadius, j + kOrientationRadius);
            const float angle = fast_atan2f(static_cast<float>(gy), static_cast<float>(gx));
            int bin = static_cast<int>((angle + kPi) / kBinWidth);
            // An angle of exactly pi gives bin 18, the same direction as -pi, so it goes to bin 0.
            if (bin >= kNbBins || bin < 0) bin = 0;
            histogram[bin] += static_cast<double>(gx * gx + gy * gy) * weight;
        }
    }
    return orientationsFromHistogram(histogram, out);
}

void Detecteur::computeAllOrientations(const uchar* img, int w, int h, ListePointsInteret* l) const
{
    if (!l || !img) return;
    for (PointInteret* record : l->points) {
        if (!record) continue;
        double out[4];
        const int n = computeOrientation(img, w, h, record->x, record->y, record->scale, out);
        const int k = std::min(n, PointInteret::kMaxOrientations - 1);
        for (int m = 0; m < k; ++m) record->orientation[1 + m] = static_cast<float>(out[m]);
        // A patch with no orientation gets count 1 for the upright slot 0, so Descripteur computes
        // no oriented descriptor for it.
        record->nbOrientations = static_cast<uchar>(k + 1);
    }
}

int Detecteur::selectBestInterestPoints(bool buckets)
{
    // The sort comes before the list check, so the candidates are sorted even when no list is set.
    std::sort(candidates.begin(), candidates.end(), compareScore);
    if (!liste) return 0;
    liste->clear();
    auto append = [this](const PointCandidat& c) {
        PointXYDesc p;
        p.x = c.x;
        p.y = c.y;
        liste->lstXYDesc.push_back(p);
    };
    if (!buckets) {
        const std::size_t n =
            std::min(static_cast<std::size_t>(std::max(nbPointsMax, 0)), candidates.size());
        for (std::size_t k = 0; k < n; ++k) append(candidates[k]);
        return static_cast<int>(liste->lstXYDesc.size());
    }
    // E.g. nbPointsMax 200 gives a quota of 3 per cell, at most 192 points; below 64 the quota is
    // 0 and no point is taken.
    const int quota = nbPointsMax / (kBuckets * kBuckets);
    const int cellWidth = width / kBuckets;
    const int cellHeight = height / kBuckets;
    std::fill(std::begin(bucketCounts), std::end(bucketCounts), 0);
    // An image under 8 pixels in a direction has no cells.
    if (cellWidth <= 0 || cellHeight <= 0) return static_cast<int>(liste->lstXYDesc.size());
    bool full[kBuckets * kBuckets] = {};
    int nbFull = 0;
    for (const PointCandidat& c : candidates) {
        // Columns and rows past the last whole cell belong to the last cell.
        const int cx = std::clamp(c.x / cellWidth, 0, kBuckets - 1);
        const int cy = std::clamp(c.y / cellHeight, 0, kBuckets - 1);
        const int cell = cy * kBuckets + cx;
        if (full[cell]) continue;
        // A cell is marked full at its first candidate past the quota, and the loop stops once all
        // 64 cells are full.
        if (bucketCounts[cell] >= quota) {
            full[cell] = true;
            if (++nbFull == kBuckets * kBuckets) break;
            continue;
        }
        ++bucketCounts[cell];
        append(c);
    }
    return static_cast<int>(liste->lstXYDesc.size());
}
