// Colour-guided refinement of a level-0 disparity map: cross-based arms and the cross-based
// (optionally temporal) filter, the guided image filter, and the bin filter.
//
// Sizes must fit the context's level-0 size; a call with an empty size, a size beyond the
// context's or a range the context's volumes cannot hold does nothing. Pitches ending in
// PitchBytes are bytes, the other pitches elements of their plane (floats, 32-bit words or
// 4-byte colour pixels). Colour images hold bytes blue, green, red, alpha; alpha is never read.
// Occlusion maps hold 0 (valid) or 50000 (occluded). All work runs on the default stream, except
// the two streams of buildCbaArmsStereo.
#pragma once

#include <cstdint>

#include "fennick.h"

// Cross-based arms of one colour image into both halves of d_pImageCbaArmRow and
// d_pImageCbaArmCol (stored transposed): for every pixel, how many consecutive pixels to the
// left, right, up and down lie closer than colorThreshold to its own colour (Euclidean distance of
// the three colour bytes), at most rowCbaSize - 1 (colCbaSize - 1) and never past the image edge.
// The sizes are limited to 1 .. 33 (the arm kernel's tile holds 32 pixels on either side) and
// stored, so limited, into _horizontalCbaSize and _verticalCbaSize. With minSize false every arm
// is raised to the minimum arm of its direction, never past the image edge. d_pScore is not
// read. Overwrites Q(0).
void buildCbaArms(StereoDispGpu& ctx, const uint8_t* d_pLeftImage, const float* d_pScore,
                  uint32_t width, uint32_t height, uint32_t widthLeftImagePitchBytes,
                  uint32_t scorePitchBytes, int32_t colorThreshold, int32_t rowCbaSize,
                  int32_t colCbaSize, uint8_t horizontalMinArm, uint8_t verticalMinArm,
                  bool minSize);

// The arms of both images in one map: the left image's set in the high half of each word, the
// right image's in the low half. A null image pointer selects the context's colour pair, size
// and pitch. The two images' kernels run on two streams of the call, which wait for the default
// stream's earlier work; the merges run on the default stream, which waits for both streams
// (events, whatever the default stream). Overwrites Q(0) to Q(2).
void buildCbaArmsStereo(StereoDispGpu& ctx, int32_t colorThreshold, int32_t rowCbaSize,
                        int32_t colCbaSize, const uint8_t* d_pLeftImage,
                        const uint8_t* d_pRightImage, uint32_t width, uint32_t height,
                        uint32_t widthLeftImagePitchBytes, uint32_t widthRightImagePitchBytes,
                        bool minSize, uint8_t horizontalMinArm, uint8_t verticalMinArm);

// Weighted mean of the disparity over each pixel's cross-shaped support (row means of the first
// image's row arms, then their means over its column arms), written into d_pOutputDisparity;
// d_pInputDisparity is first copied there when the two differ. A pixel whose mean weight is
// below 0.001 or whose mean leaves kMinimumDisparity - 1 .. kMaximumDisparity + 1 gets its
// incoming disparity back, occlusion 50000 and weight 0; every other pixel gets the mean,
// occlusion 0 and its mean weight. With activTemporel the map is first blended with the previous
// disparity (written back into it as well), nbIteration passes of blend and mean; without a
// previous frame (a null previous disparity, previous image or current image) the one plain pass
// runs instead. Overwrites Q(0) to Q(2).
void cbaFilterDisparity(const StereoDispGpu& ctx, const float* d_pInputDisparity,
                        float* d_pOutputDisparity, float* d_pPreviousDisparity,
                        const uint8_t* d_pPreviousImage, const uint8_t* d_pCurentImage,
                        float* d_pCurentWeight, float* d_pOcclusionMap, uint32_t width,
                        uint32_t height, uint32_t inputDisparityPitchBytes,
                        uint32_t outputDisparityPitchBytes, uint32_t previousDisparityPitchBytes,
                        uint32_t previousImagePitch, uint32_t curentImagePitch,
                        uint32_t curentWeightPitch, uint32_t occlusionMapPitch,
                        float kMinimumDisparity, float kMaximumDisparity, uint32_t nbIteration,
                        bool activTemporel);

// In place: value = exp(-value^2 / (2 ecart^2)); with ecart 0, 1 where the value is 0, else 0.
void computeEntropyConfidence(float* d_pEntropyConfidence, uint32_t width, uint32_t height,
                              uint32_t entropyPitch, float ecart);

// Replaces the arms with arms of the disparity map: the number of consecutive pixels (at most 31,
// never past the edge) whose disparity + occlusion value lies within threshold of the pixel's
// own, in the high half of each word (the half the cross-based filter reads); the low half
// becomes 0. Arms thus stop at occluded pixels. Overwrites Q(0), Q(1).
void cbaOcclusionCheck(const StereoDispGpu& ctx, const float* d_pinputDisparity,
                       const float* d_pOcclusionMap, uint32_t width, uint32_t height,
                       uint32_t inputDisparityPitch, uint32_t occlusionMapPitch, float threshold);

// Guided image filter of the disparity with the colour guide (r, g, b), window
// (2 radius + 1)^2 cut at the image edges, regularisation epsilon. Input and output may be the
// same plane. Overwrites D(0) to D(12) and Q(0) to Q(5).
void guidedFilterDisparity(const StereoDispGpu& ctx, const uint8_t* d_pImageReference,
                           const float* d_pInputDisparity, float* d_pOutputDisparity,
                           uint32_t width, uint32_t height, uint32_t radius, float epsilon,
                           uint32_t imageReferencePitchBytes, uint32_t inputDisparityPitchBytes,
                           uint32_t outputDisparityPitchBytes);

// Blends q = a_r r + a_g g + a_b b + b into the output p: p becomes k q + (1 - k) p with
// k = 2 / (p - q + 2). Where p - q + 2 is 0 the pixel keeps p.
void applyGuidedCoefficients(const uint8_t* d_pImageReference, float* d_pOutputDisparity,
                             const float* a_r, const float* a_g, const float* a_b, const float* b,
                             uint32_t width, uint32_t height, uint32_t imageReferencePitch,
                             uint32_t outputDisparityPitch, uint32_t paramPitch);

// Bin filter: every pixel's disparity is re-selected among bins spread over the range (one more
// below and one above), each bin scored by the weighted, truncated distances of the neighbours'
// disparities over the pixel's domain-transform arms (d_pImageCbaArmRow16, d_pImageCbaArmCol16).
// Occluded pixels weigh 0.01. Both the disparity and the occlusion map are rewritten (50000
// where the lowest bin wins without a clear margin); with rewriteOcclusion false the occlusion map
// is only read (for a caller that rewrites it next). The two bins outside the range win only where
// the arms hold nothing but fill values (or disparities beyond the range); with fillOutsideRange
// such a pixel gets the fill value -9999 instead of that bin's disparity. At least 2 bins and never
// more than the cost volume holds; a range of one disparity has one bin, on it, which every pixel
// with a disparity within 20 of it in its arms selects exactly. Input and output may be the same
// plane. Overwrites Q(0), Q(1), the planes of d_pTemporalDsi and d_pTransposeDsi that it uses.
void mFilterDisparity(const StereoDispGpu& ctx, const float* d_pInputDisparity,
                      float* d_pOcclusionMap, const float* d_pWeight, float* d_pOutputDisparity,
                      uint32_t width, uint32_t height, uint32_t inputDisparityPitch,
                      uint32_t occlusionMapPitch, uint32_t weightPitch,
                      uint32_t outputDisparityPitch, int32_t kMinimumDisparity,
                      int32_t kMaximumDisparity, float samplingRate, bool rewriteOcclusion = true,
                      bool fillOutsideRange = false);

// The bin filter with one bin per integer disparity of the range, each scored by the weighted,
// truncated (20) distance to the pixel's disparity plus the colour difference between the left
// pixel and its match x + d in the right image (mean absolute difference of the three colour
// bytes, truncated at 10, which a match outside the image costs), aggregated along the
// domain-transform arms of both images (aggregateDsiCrossArms). Selection, sub-pixel step and
// occlusion as in mFilterDisparity. The range must fit the context's cost volume. Input and
// output may be the same plane. Overwrites Q(0), the planes of d_pTemporalDsi and
// d_pTransposeDsi that it uses.
void mFilterDisparityColor(const StereoDispGpu& ctx, const float* d_pInputDisparity,
                           float* d_pOcclusionMap, const float* d_pWeight,
                           float* d_pOutputDisparity, const uint8_t* d_pLeftImage,
                           const uint8_t* d_pRightImage, uint32_t width, uint32_t height,
                           uint32_t inputDisparityPitch, uint32_t occlusionMapPitch,
                           uint32_t weightPitch, uint32_t outputDisparityPitch,
                           uint32_t leftImagePitch, uint32_t rightImagePitch,
                           int32_t kMinimumDisparity, int32_t kMaximumDisparity);
