// Small filters of disparity maps: the speckle filter, the smoothness weight, the 3 x 3 median,
// the inverse-disparity (ND) map and the clamp to an interval. Every pitch argument counts float
// elements. All launches go to the default stream; nothing is checked or reported. An empty map
// (width or height 0) launches nothing.
#pragma once

#include <cstdint>

#include "fennick.h"

// Marks occluded (50000) every valid pixel with fewer than 48 pixels of its 11 x 11 window
// (itself included) whose disparity + occlusion value lies within distanceThreshold of its own,
// and clears (0) the others; pixels already occluded stay so. Borders are mirrored. Overwrites
// Q(0); a map that does not fit it (wider or taller than the context's square planes) is left
// as it is.
void filterSpeckles(const StereoDispGpu& ctx, const float* d_pInputDisparityMap,
                    float* d_pOcclusionMap, uint32_t width, uint32_t height,
                    uint32_t inputDisparityMapPitch, uint32_t occlusionMapPitch,
                    float distanceThreshold);

// Weight exp(-(n / 120)^2 / 0.08) of every pixel, n being the number of pixels of its 11 x 11
// window (mirrored at the borders) whose disparity differs from its own by more than
// distanceThreshold: 1 on a flat neighbourhood. A pixel whose disparity is 25000 or more (an
// occlusion-marked sum) gets weight 0.
void computeSmoothnessWeight(const float* d_pInputDisparityMap, float* d_pWeight, uint32_t width,
                             uint32_t height, uint32_t inputDisparityMapPitch, uint32_t weightPitch,
                             float distanceThreshold);

// 3 x 3 median with the edge pixels repeated; d_pInput and d_pOutput must be different planes.
void medianFilter(const float* d_pInput, float* d_pOutput, uint32_t width, uint32_t height,
                  uint32_t width_pitch);

// ND(x, y) = 1 / max(d(x, y), 0.00001): a zero or negative disparity gives 100000.
void computeNdMap(const float* d_pInputDisparityMap, float* d_pOutputNDMap, uint32_t width,
                  uint32_t height, uint32_t inputDisparityMapPitch, uint32_t outputNDMapPitch);

// Every value of the map held within low .. high, in place: one below goes to low, one above to
// high, a NaN to low; the others are left bit for bit.
void clampDisparity(float* d_pDisparity, uint32_t width, uint32_t height, uint32_t pitch, float low,
                    float high);
