// Interface of a point descriptor, and the distance between two 64-byte descriptors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "KqAssert.h"
#include "ListePointsInteret.h"
#include "MUtils.h"

class Descripteur {
public:
    virtual ~Descripteur() = default;

    // Stores the grey image (width*height bytes, rows packed, not owned) and its size.
    virtual void init(uchar* image, int width, int height) = 0;
    // The same with a colour image of 3 bytes per pixel, rows packed, not owned.
    virtual void init(uchar* image, uchar* imageCouleur, int width, int height) = 0;
    // n descriptors of the point (x, y) into out, one per entry of orientations (radians; a
    // value below -4 asks for the upright descriptor), 64 bytes each; slot selects the scratch
    // area of the oriented form.
    virtual void computeDescriptor(double x, double y, double scale, int n, float* orientations,
                                   uchar* out, int slot) = 0;
    // Upright descriptor of the point (x, y) into out.
    virtual void computeDescriptor(short x, short y, uchar* out, int slot) = 0;
    // Fills the descriptors of the list: the upright ones of every integer point unless
    // oriented, and in both cases the oriented ones of every full record that has orientations.
    // Returns the number of integer points; 0 when the list or the image is missing.
    virtual int computeDescriptors(ListePointsInteret* liste, bool oriented);
    virtual void release() = 0;
    virtual int getDescriptorSize() = 0;

protected:
    uchar* _image = nullptr;
    uchar* _imageCouleur = nullptr;
    int _width = 0;
    int _height = 0;
};

// Number of oriented descriptors a record carries in its block: one per orientation after the
// upright slot 0, at most the three slots that follow it.
inline int nbDescripteursOrientes(const PointInteret& p)
{
    if (!p.descOriente) return 0;
    return std::clamp(static_cast<int>(p.nbOrientations) - 1, 0,
                      PointInteret::kMaxOrientations - 1);
}

// 1 + the sum of the absolute differences of the 64 bytes: 1 for equal descriptors, at most
// 16321, so it never wraps in 16 bits.
inline uint16_t distanceDescripteurs(const uchar* descQ1, const uchar* descQ2)
{
    KQ_ASSERT_TEXT(descQ1, "descQ1");
    KQ_ASSERT_TEXT(descQ2, "descQ2");
    int sum = 1;
    for (int k = 0; k < 64; ++k) sum += std::abs(static_cast<int>(descQ1[k]) - descQ2[k]);
    return static_cast<uint16_t>(sum);
}
