// 64-value gradient descriptor of a 24x24 window: 16 overlapping 8x8 sub-regions (4 bands of
// rows from top to bottom, 4 sub-regions from left to right in each), four weighted gradient
// sums each, normalised to unit length and stored as bytes.
#pragma once

#include <array>
#include <vector>

#include "Descripteur.h"
#include "GaussPrecompute.h"

constexpr int REGION_SIZE_ENLARGED = 24;
constexpr int REGION_SIZE_ENLARGED_RADIUS = 12;

class FastSurf : public Descripteur {
public:
    // Number of scratch slots of the oriented form, each a 24x24 grid of rotated gradients.
    static constexpr int kNbSlots = 256;
    static constexpr int kGridSize = REGION_SIZE_ENLARGED * REGION_SIZE_ENLARGED;

    FastSurf();
    ~FastSurf() override = default;

    void init(uchar* image, int width, int height) override;
    void init(uchar* image, uchar* imageCouleur, int width, int height) override;
    void computeDescriptor(double x, double y, double scale, int n, float* orientations, uchar* out,
                           int slot) override;
    void computeDescriptor(short x, short y, uchar* out, int slot) override;
    using Descripteur::computeDescriptors;
    void release() override {}
    int getDescriptorSize() override { return 64; }

    // Upright descriptor on the pixel grid; the point lies at least 13 pixels inside the image
    // (13 <= x <= width-14, 13 <= y <= height-14).
    void computeDescriptor_fast(short x, short y, uchar* out);
    // Descriptor of the window rotated by angle (radians; below -4: not rotated) and scaled by
    // scale around (x, y), sampled by bilinear interpolation (on the mean of the three colour
    // channels when a colour image is set). Samples whose support leaves the image are 0.
    void computeDescriptor_full(double x, double y, double scale, float& angle, uchar* out,
                                int slot);

    // Normalises the 64 sums to unit length (fast inverse square root, one Newton step) and
    // encodes them as bytes; the floats are left normalised and clamped to [-0.5, 0.5].
    static void normaliseEtEncode(float* descFloat, uchar* out);
    // Byte of one normalised value: (1 + 3v) * 128 truncated and saturated to 0 .. 255, so
    // -1/3 and below give 0, 0 gives 128, 1/3 and above 255. v is clamped to [-0.5, 0.5].
    static uchar encodeValeur(float& v);

    // Rotated gradients of the last oriented window of a slot (24x24, row-major).
    const int16_t* gradientsX(int slot) const { return &gradRotX[slot * kGridSize]; }
    const int16_t* gradientsY(int slot) const { return &gradRotY[slot * kGridSize]; }

private:
    // Steps shared by both forms: the 16 sub-region sums of a 24x24 gradient grid, then
    // normalisation and encoding.
    void describeGrid(const int16_t* dx, const int16_t* dy, uchar* out) const;
    // Bilinear value of channel c of the image at (X, Y), the coordinates clamped to the pixel
    // centres of the image so that no neighbour lies outside it.
    double bilinear(double X, double Y, int channel) const;
    // Horizontal and vertical differences at (X, Y) over +-s, on the grey image or as the mean
    // of the three colour channels.
    void sampleGradient(double X, double Y, double s, double& gx, double& gy) const;

    GaussPrecompute gauss24;
    GaussPrecompute gauss9;
    // Weight of every pixel of the 16 sub-regions (sub-region, row, column): the products of
    // the two tables, computed once.
    std::array<float, 16 * 64> poids{};
    std::vector<int16_t> gradRotX;
    std::vector<int16_t> gradRotY;
    // Start offset in the image and width of the last window processed.
    int lastOffset = 0;
    int lastWidth = 0;
};
