/*
 * Builds 64-byte descriptors from a 24x24 grid of gradients, split into 4x4 overlapping 8x8
 * sub-regions with precomputed Gaussian weights. Each sub-region contributes weighted sums of its
 * negative and non-negative x and y gradients. The 64 values are then scaled to unit length and
 * encoded as bytes. The fast path takes integer differences of the upright window around an
 * integer point. The full path resamples the window rotated and scaled around the point by
 * bilinear interpolation, using the mean of the 3 channels when a colour image is set, and keeps
 * the rotated gradients in the scratch area of its slot.
 */
#include "FastSurf.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kSide = REGION_SIZE_ENLARGED;
// Sub-regions are 8x8 pixels, 5 pixels apart, so neighbouring ones overlap by 3.
constexpr int kSubSide = 8;
constexpr int kSubStep = 5;

// Weight of pixel (k, j) of sub-region (bx, by): the 24-wide Gaussian centred on the point
// times the 9-wide one over the sub-region, in single precision.
float subRegionWeight(const GaussPrecompute& g24, const GaussPrecompute& g9, int bx, int by, int k,
                      int j)
{
    // The 24-wide table is read from index 1 + 5·b + j, so grid indices 0 to 22 use table entries
    // 1 to 23; e.g. bx = by = 0, j = k = 0 gives g24(1, 1) · g9(0, 0).
    return g24.getGauss(1 + kSubStep * by + j, 1 + kSubStep * bx + k) * g9.getGauss(j, k);
}

}  // namespace

// poids holds 16 blocks of 64 weights, block 4·by + bx, each stored row j then column k, the
// layout describeGrid reads.
FastSurf::FastSurf()
    : gauss24(24, 12.0f),
      gauss9(9, 5.0f),
      gradRotX(static_cast<std::size_t>(kNbSlots) * kGridSize, 0),
      gradRotY(static_cast<std::size_t>(kNbSlots) * kGridSize, 0)
{
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            for (int j = 0; j < kSubSide; ++j)
                for (int k = 0; k < kSubSide; ++k)
                    poids[((4 * by + bx) * kSubSide + j) * kSubSide + k] =
                        subRegionWeight(gauss24, gauss9, bx, by, k, j);
}

void FastSurf::init(uchar* image, int width, int height)
{
    _image = image;
    _width = width;
    _height = height;
}

void FastSurf::init(uchar* image, uchar* imageCouleur, int width, int height)
{
    init(image, width, height);
    _imageCouleur = imageCouleur;
}

// The slot is ignored; the fast path keeps its gradients on the stack.
void FastSurf::computeDescriptor(short x, short y, uchar* out, int /*slot*/)
{
    computeDescriptor_fast(x, y, out);
}

void FastSurf::computeDescriptor(double x, double y, double scale, int n, float* orientations,
                                 uchar* out, int slot)
{
    // Descriptors are written 64 bytes apart; an orientation below -4, outside the range of
    // angles, selects the upright descriptor at the truncated position.
    for (int i = 0; i < n; ++i, out += 64) {
        if (orientations[i] < -4.0f)
            computeDescriptor_fast(truncateSaturated<short>(x), truncateSaturated<short>(y), out);
        else
            computeDescriptor_full(x, y, scale, orientations[i], out, slot);
    }
}

void FastSurf::computeDescriptor_fast(short x, short y, uchar* out)
{
    KQ_ASSERT_TEXT(y > REGION_SIZE_ENLARGED_RADIUS && y < _height - 1 - REGION_SIZE_ENLARGED_RADIUS,
                   "y > REGION_SIZE_ENLARGED_RADIUS && y < _height - 1 - "
                   "REGION_SIZE_ENLARGED_RADIUS");
    KQ_ASSERT_TEXT(x > REGION_SIZE_ENLARGED_RADIUS && x < _width - 1 - REGION_SIZE_ENLARGED_RADIUS,
                   "x > REGION_SIZE_ENLARGED_RADIUS && x < _width - 1 - "
                   "REGION_SIZE_ENLARGED_RADIUS");
    KQ_ASSERT_TEXT(_image, "_image");

    // Window of columns x-11 .. x+12 and rows y-11 .. y+12; its differences read one pixel
    // further, which the preconditions keep inside the image.
    const int x0 = x - (REGION_SIZE_ENLARGED_RADIUS - 1);
    const int y0 = y - (REGION_SIZE_ENLARGED_RADIUS - 1);
    for (int b = 0; b < 4; ++b) {
        const int startRegion_x = x0 + kSubStep * b, finRegion_x = startRegion_x + kSubSide;
        const int startRegion_y = y0 + kSubStep * b, finRegion_y = startRegion_y + kSubSide;
        KQ_ASSERT_TEXT(startRegion_x >= 0 && finRegion_x < _width,
                       "startRegion_x >= 0 && finRegion_x < _width");
        KQ_ASSERT_TEXT(startRegion_y >= 0 && finRegion_y < _height,
                       "startRegion_y >= 0 && finRegion_y < _height");
    }
    int16_t dx[kGridSize];
    int16_t dy[kGridSize];
    int ptrLigneGrad = 0;
    const std::ptrdiff_t stride = _width;
    for (int v = 0; v < kSide; ++v) {
        const uchar* row = _image + (y0 + v) * stride + x0;
        for (int u = 0; u < kSide; ++u) {
            // Central differences of 8-bit pixels lie between -255 and 255, which int16 holds.
            dx[v * kSide + u] = static_cast<int16_t>(row[u + 1] - row[u - 1]);
            dy[v * kSide + u] = static_cast<int16_t>(row[u + stride] - row[u - stride]);
            ptrLigneGrad += 2;
        }
    }
    KQ_ASSERT_TEXT(ptrLigneGrad <= REGION_SIZE_ENLARGED * REGION_SIZE_ENLARGED * 2,
                   "ptrLigneGrad <= REGION_SIZE_ENLARGED * REGION_SIZE_ENLARGED * 2");
    // These record the offset of the grid's top-left pixel in the packed image and the grid's
    // width; the full path sets the same pair for its clipped window.
    lastOffset = y0 * _width + x0;
    lastWidth = kSide;
    describeGrid(dx, dy, out);
}

double FastSurf::bilinear(double X, double Y, int channel) const
{
    // Both the coordinates and the right or lower neighbour are clamped, so the last column and
    // row interpolate with themselves; e.g. X = 3.25 gives 0.75 · p(3) + 0.25 · p(4) along the
    // row.
    X = std::min(std::max(X, 0.0), static_cast<double>(_width - 1));
    Y = std::min(std::max(Y, 0.0), static_cast<double>(_height - 1));
    const int c0 = static_cast<int>(X), r0 = static_cast<int>(Y);
    const int c1 = std::min(c0 + 1, _width - 1), r1 = std::min(r0 + 1, _height - 1);
    const double fx = X - c0, fy = Y - r0;
    auto at = [&](int c, int r) -> double {
        const std::size_t index = static_cast<std::size_t>(r) * _width + c;
        return _imageCouleur ? _imageCouleur[3 * index + channel] : _image[index];
    };
    return (1.0 - fy) * ((1.0 - fx) * at(c0, r0) + fx * at(c1, r0)) +
           fy * ((1.0 - fx) * at(c0, r1) + fx * at(c1, r1));
}

void FastSurf::sampleGradient(double X, double Y, double s, double& gx, double& gy) const
{
    if (!_imageCouleur) {
        // The differences span 2s and are not divided, so the gradient grows with the scale.
        gx = bilinear(X + s, Y, 0) - bilinear(X - s, Y, 0);
        gy = bilinear(X, Y + s, 0) - bilinear(X, Y - s, 0);
        return;
    }
    double sx = 0.0, sy = 0.0;
    for (int c = 0; c < 3; ++c) {
        sx += bilinear(X + s, Y, c) - bilinear(X - s, Y, c);
        sy += bilinear(X, Y + s, c) - bilinear(X, Y - s, c);
    }
    gx = sx / 3.0;
    gy = sy / 3.0;
}

void FastSurf::computeDescriptor_full(double x, double y, double scale, float& angle, uchar* out,
                                      int slot)
{
    KQ_ASSERT_TEXT(_image || _imageCouleur, "_image");
    // An angle below -4 is handled as upright: cos 1, sin 0.
    const double cosT = angle < -4.0f ? 1.0 : std::cos(static_cast<double>(angle));
    const double sinT = angle < -4.0f ? 0.0 : std::sin(static_cast<double>(angle));
    // The window starts 11 before the truncated position, at least at 0, and is empty from 11
    // past the image on: clamping the position to [0, size + 11] keeps it for any position (NaN
    // gives 0, whose samples all fail the test below).
    const int xi = truncateSaturated<int>(std::clamp(x, 0.0, _width + 11.0));
    const int yi = truncateSaturated<int>(std::clamp(y, 0.0, _height + 11.0));
    const int u0 = std::max(0, xi - (REGION_SIZE_ENLARGED_RADIUS - 1));
    const int v0 = std::max(0, yi - (REGION_SIZE_ENLARGED_RADIUS - 1));
    // The window stops two pixels before the size and is smaller than the grid near the borders.
    const int u1 = std::min(_width - 2, u0 + kSide);
    const int v1 = std::min(_height - 2, v0 + kSide);

    // Each slot owns kGridSize entries of gradRotX/Y, so descriptors computed in different slots
    // do not overwrite each other's gradients.
    const int first = slot * kGridSize;
    KQ_ASSERT_TEXT(first >= 0 && first + kGridSize <= kGridSize * kNbSlots,
                   "pos < REGION_SIZE_ENLARGED*REGION_SIZE_ENLARGED * 256");
    int16_t* gxOut = &gradRotX[first];
    int16_t* gyOut = &gradRotY[first];
    // Grid entries keep their position; those without a sample stay 0.
    std::memset(gxOut, 0, kGridSize * sizeof(int16_t));
    std::memset(gyOut, 0, kGridSize * sizeof(int16_t));

    const double s = scale;
    for (int v = v0; v < v1; ++v) {
        for (int u = u0; u < u1; ++u) {
            // Each pixel's offset from the point is rotated by the angle and multiplied by the
            // scale; e.g. angle 0 and scale 1 sample pixel (u, v) itself, and its ±1 differences
            // match those of the fast path.
            const double a = u - x, b = v - y;
            const double xScale = x + (a * cosT - b * sinT) * s;
            const double yScale = y + (a * sinT + b * cosT) * s;
            if (!(xScale - s >= 0 && yScale - s >= 0 && xScale + s <= _width &&
                  yScale + s <= _height))
                continue;
            KQ_ASSERT_TEXT(xScale > -0.0001 && xScale < _width,
                           "xScale > -0.0001 && xScale < _width");
            KQ_ASSERT_TEXT(yScale > -0.0001 && yScale < _height,
                           "yScale > -0.0001 && yScale < _height");
            double gx = 0.0, gy = 0.0;
            sampleGradient(xScale, yScale, s, gx, gy);
            const int pos = (v - v0) * kSide + (u - u0);
            // The gradient is projected onto the rotated axes, so it is measured relative to the
            // orientation; the conversion to int16 truncates.
            gxOut[pos] = static_cast<int16_t>(gy * sinT + gx * cosT);
            gyOut[pos] = static_cast<int16_t>(gy * cosT - gx * sinT);
        }
    }
    lastOffset = v0 * _width + u0;
    lastWidth = std::max(0, u1 - u0);
    describeGrid(gxOut, gyOut, out);
}

// Sub-region (bx, by) covers grid columns 5·bx to 5·bx + 7 and rows 5·by to 5·by + 7, and its 4
// sums become entries 4·(4·by + bx) onward. The dy sums are negated, so v[3] is the non-negative
// negation of the sum of negative dy.
void FastSurf::describeGrid(const int16_t* dx, const int16_t* dy, uchar* out) const
{
    float descFloat[64];
    for (int by = 0; by < 4; ++by) {
        for (int bx = 0; bx < 4; ++bx) {
            // [0]: the negative values, [1]: the others.
            float DxAbsDx[2] = {0.0f, 0.0f};
            float DyAbsDy[2] = {0.0f, 0.0f};
            const float* weights = &poids[(4 * by + bx) * kSubSide * kSubSide];
            for (int j = 0; j < kSubSide; ++j) {
                for (int k = 0; k < kSubSide; ++k) {
                    const int g = (kSubStep * by + j) * kSide + kSubStep * bx + k;
                    const float w = weights[j * kSubSide + k];
                    // -1 for negative values picks index 0; 0 picks index 1.
                    const int signe_x = dx[g] < 0 ? -1 : 0;
                    const int signe_y = dy[g] < 0 ? -1 : 0;
                    KQ_ASSERT_TEXT(((signe_x * 2 + 1) * dx[g]) >= 0, "((signe_x*2+1) * dx) >= 0");
                    KQ_ASSERT_TEXT(((signe_y * 2 + 1) * dy[g]) >= 0, "((signe_y*2+1) * dy) >= 0");
                    DxAbsDx[signe_x + 1] += w * static_cast<float>(dx[g]);
                    DyAbsDy[signe_y + 1] += w * static_cast<float>(dy[g]);
                }
            }
            KQ_ASSERT_TEXT(std::fabs(DxAbsDx[0]) < 1e20, "fabs(DxAbsDx[0]) < 1e20");
            KQ_ASSERT_TEXT(std::fabs(DxAbsDx[1]) < 1e20, "fabs(DxAbsDx[1]) < 1e20");
            KQ_ASSERT_TEXT(std::fabs(DyAbsDy[0]) < 1e20, "fabs(DyAbsDy[0]) < 1e20");
            KQ_ASSERT_TEXT(std::fabs(DyAbsDy[1]) < 1e20, "fabs(DyAbsDy[1]) < 1e20");
            float* v = descFloat + 4 * (4 * by + bx);
            v[0] = DxAbsDx[0];
            v[1] = DxAbsDx[1];
            v[2] = -DyAbsDy[1];
            v[3] = -DyAbsDy[0];
        }
    }
    normaliseEtEncode(descFloat, out);
}

// S is the squared length of the 64 values and r is about 1/sqrt(S), so N is about their Euclidean
// length; e.g. S = 4 gives N about 2 and halves each value, and the scaled values are written back
// into descFloat.
void FastSurf::normaliseEtEncode(float* descFloat, uchar* out)
{
    float S = 0.0f;
    for (int i = 0; i < 64; ++i) {
        KQ_ASSERT_TEXT(std::fabs(descFloat[i]) < 1e20, "fabs(descFloat[i]) < 1e20");
        S += descFloat[i] * descFloat[i];
    }
    // Inverse square root from the bit pattern, refined by one Newton step.
    int32_t bits = 0;
    std::memcpy(&bits, &S, sizeof bits);
    bits = 0x5f3759df - (bits >> 1);
    float r = 0.0f;
    std::memcpy(&r, &bits, sizeof r);
    const float halfS = 0.5f * S;
    r = r * (1.5f - r * (halfS * r));
    // A flat window (S = 0) gives N = 1e-20 and all values 0.
    const float N = static_cast<float>(static_cast<double>(S * r) + 1e-20);
    for (int i = 0; i < 64; ++i) {
        descFloat[i] = descFloat[i] / N;
        out[i] = encodeValeur(descFloat[i]);
    }
}

// v is clamped to ±0.5 in place and then mapped by (1 + 3v) · 128: 0 gives 128, 0.1 gives 166,
// anything from about 0.331 up gives 255, and anything from -1/3 down gives 0.
uchar FastSurf::encodeValeur(float& v)
{
    if (v > 0.5f) {
        v = 0.5f;
        return 255;
    }
    if (v < -0.5f) {
        v = -0.5f;
        return 0;
    }
    // Clamped before the conversion: a negative or too large float has no byte value.
    const float t = (1.0f + 3.0f * v) * 128.0f;
    if (!(t > 0.0f)) return 0;
    if (t >= 255.0f) return 255;
    return static_cast<uchar>(t);
}
