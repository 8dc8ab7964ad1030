// Signed 16-bit image of the corner detector (gradient products and their smoothing), and the
// 32-bit image that holds the unnormalised sums between two smoothing passes.
#pragma once

#include <cstdint>

#include "MUtils.h"
#include "RoiImage.h"

class MCharImage;
class MIntImage;

class MSignedShortImage : public kq::RoiImage<int16_t> {
public:
    // A w x h zeroed image with the full ROI.
    explicit MSignedShortImage(int w = 0, int h = 0, int fill = 0);
    MSignedShortImage(const MSignedShortImage& o);
    ~MSignedShortImage() = default;
    MSignedShortImage& operator=(const MSignedShortImage& o);

    void Fill(short v);
    // Bytes 0 .. 255, size and full ROI of the source.
    void ConvertFrom(const MCharImage& src);
    // Element-wise difference (16-bit wrap-around) with o, which holds at least as many pixels.
    void Substract(const MSignedShortImage& o);
    // 1-2-1 smoothing: vertical (axis non-zero) (p + 2c + n + 2) / 4, horizontal
    // (p + 2c + n) / 4, both truncated toward zero.
    void Smooth121(int axis, const MSignedShortImage& src);
    // 1-2-1 sum S, or (S + 8) / 16 when norm is non-zero; stored values wrap in 16 bits.
    void Smooth121_norm(int axis, const MSignedShortImage& src, int norm);
    // The same from unnormalised 32-bit sums (second pass of a binomial smoothing).
    void Smooth121_norm(int axis, const MIntImage& src, int norm);
    // Same as Smooth121_norm along both axes.
    void Smooth14641(int axis, const MSignedShortImage& src, int norm);
    // Product of the signed bytes of two images of equal size, -16256 .. 16384.
    void CharProduct(const MCharImage& Image1, const MCharImage& Image2);
    // Horizontal sum of 5 bytes into columns 2 .. width-3; this image has img's size.
    void Somme5XChar2Short(const MCharImage& img);
    // Vertical sum of 5 elements into rows 2 .. height-3; this image has src's size.
    void Somme5Y(const MSignedShortImage& src);
    // Every element divided by k (non-zero), truncated toward zero.
    void Divide(short k);
    // 5x5 box mean of img, defined for 2 <= x < width-2 and 2 <= y < height-2.
    void Moyenne5x5Char2Short(const MCharImage& img);
};

// Signed 32-bit image: the 1-2-1 sums of 16-bit values kept without wrapping, so that two
// passes along an axis give the exact 1-4-6-4-1 binomial.
class MIntImage : public kq::RoiImage<int32_t> {
public:
    explicit MIntImage(int w = 0, int h = 0);
    MIntImage(const MIntImage& o);
    MIntImage& operator=(const MIntImage& o);

    // 1-2-1 sum S of src, or (S + 8) / 16 when norm is non-zero; axis as MSignedShortImage.
    void Smooth121_norm(int axis, const MSignedShortImage& src, int norm);
};
