// Float image of the corner detector: carries the ROI, the detector's threshold and an optional
// borrowed 8-bit mask of the same geometry.
#pragma once

#include <cstdint>
#include <vector>

#include "MUtils.h"
#include "PointCandidat.h"
#include "RoiImage.h"

class MCharImage;
class MSignedShortImage;

class MFloatImage : public kq::RoiImage<float> {
public:
    // A w x h zeroed image with the full ROI.
    explicit MFloatImage(int w = 0, int h = 0, int fill = 0);
    MFloatImage(const MFloatImage& o);
    ~MFloatImage() = default;
    // Size, ROI and pixels of o; the mask, threshold and mask stride stay.
    MFloatImage& operator=(const MFloatImage& o);

    // Bytes as floats 0.0 .. 255.0, size and full ROI of the source.
    void ConvertFrom(const MCharImage& src);
    // Element-wise product and quotient with o, which holds at least as many pixels.
    void Product(const MFloatImage& o);
    void Divide(const MFloatImage& o);
    // Square root of every pixel of src (NaN for negative values).
    void SqrtImg(const MFloatImage& src);
    // (prev + next + 2 centre) / 4: axis non-zero vertical, 0 horizontal.
    void Smooth121(int axis, const MFloatImage& src);
    // next - prev, not halved.
    void Gradient_101(int axis, const MFloatImage& src);

    // Corner response operations (MFloatImageHarris.cpp).
    // Harris response A*B - C² - 0.04 (A+B)² of the smoothed gradient products (negated when
    // negate), over the whole image; the ROI is the image inset by 3 pixels.
    void calculeHarris(const MSignedShortImage& Ixx, const MSignedShortImage& Iyy,
                       const MSignedShortImage& Ixy, bool negate);
    // Gradient magnitude sqrt(gx² + gy²) of two signed-byte gradient images; ROI as above.
    void calculeNormeGradient(const MCharImage& gx, const MCharImage& gy);
    // Local maxima of the response over its ROI inset by 10 pixels: values above threshold and
    // above their right neighbour that are the maximum of their 5x5 block. out is emptied
    // first; pixels where the mask is 0 are skipped.
    void extraitMaximaLocaux(std::vector<PointCandidat>& out, float threshold) const;
    // The same with an inset of 20 and no mask, appended to out.
    void extraitMaximaLocauxSansMasque(std::vector<PointCandidat>& out, float threshold) const;

    // Mask of the corner detector (index y*width + x, 0 = skip), borrowed; null for none.
    const uchar* mask = nullptr;
    // Corner threshold of the detector that owns the image.
    uint32_t threshold = 0;
    int maskStride = 0;
};
