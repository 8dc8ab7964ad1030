// Harris corner detector on binomially smoothed products of 8-bit gradients, with a threshold,
// an optional mask and an optionally negated response (edge-like points).
#pragma once

#include "Detecteur.h"
#include "MCharImage.h"
#include "MFloatImage.h"
#include "MSignedShortImage.h"

class DetecteurFastHarris : public Detecteur {
public:
    // Images of w x h pixels, allocated once; threshold is the minimum response of a corner;
    // mask (w*h bytes, 0 = no corner there, may be null) is borrowed. Sets the process-wide
    // SIMD-path flag to 2.
    DetecteurFastHarris(int w, int h, unsigned threshold, uchar* mask);
    ~DetecteurFastHarris() override = default;

    // The corners of the image, best first (spread over the 8x8 grid when buckets is set),
    // at least 13 pixels inside the border; returns their number, 0 when no image is set.
    int extractInterestPoints() override;

    // The response of the last image.
    const MFloatImage& getResponse() const { return response; }

    // Negated response: edge-like points instead of corners.
    bool negate = false;
    // Selection spread over the 8x8 grid.
    bool buckets = false;

private:
    // Smooths a gradient product with the 1-4-6-4-1 binomial along each axis (normalised by
    // 256 in all), through the 32-bit scratch image.
    void smoothProduct(MSignedShortImage& p);

    MFloatImage response;
    MSignedShortImage Ixx, Iyy, Ixy;
    // The unnormalised first pass of each axis reaches 4 * 16384, beyond 16 bits.
    MIntImage scratch;
    MCharImage lisseH, lisse, gradX, gradY;
    int maskHeight;
};
