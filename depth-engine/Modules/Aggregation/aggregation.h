// Cost aggregation along the domain-transform arms of an image pair, the 5 x 5 box aggregation,
// and the directional disparity hypotheses formed along the arms.
//
// A cost volume holds one float plane per disparity d = kMinimumDisparity .. kMaximumDisparity,
// dsiIndexBuffer bytes apart; the cost of d at reference pixel (x, y) compares it with the
// second image's column x + d. Sizes must fit the context's level-0 size (and the volume the
// context's transposed copy); a call outside it, with an empty size or an empty range, does
// nothing. Pitches ending in PitchBytes are bytes, the other pitches float strides.
#pragma once

#include <cstdint>

#include "fennick.h"

// Each cell becomes (mean of the unaggregated costs over its row segment) + (mean over its column
// segment), each segment the intersection of the first image's arms at (x, y) and the second
// image's arms at the matching column x + d (clamped into the image). Overwrites the planes of
// d_pTransposeDsi it needs.
void aggregateDsiCrossArms(const StereoDispGpu& stereoDispGpu, float* d_pDsiInput, uint32_t width,
                           uint32_t height, uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer,
                           int32_t kMinimumDisparity, int32_t kMaximumDisparity);

// In place: each cell becomes the mean of the 5 x 5 cells of its plane centred on it, row and
// column indices clamped into the plane, all read from the volume as it stood before the call.
void sweepDsiCells(float* d_pDsiInput, uint32_t width, uint32_t height, uint32_t dsiPitchBytes,
                   uint32_t dsiIndexBuffer, int32_t kMinimumDisparity, int32_t kMaximumDisparity);

// The score-weighted mean disparity over each pixel's left, right, up and down arm segments (the
// pixel included) into the four planes, 50000 where the segment's weight is at most 0.0001 (a
// segment without any scored pixel weighs 0).
// Overwrites Q(0) to Q(3).
void computeDirectionalHypotheses(const StereoDispGpu& stereoDispGpuSL,
                                  const float* d_pInputDisparity, const float* d_pScore,
                                  float* d_pLeft, float* d_pRight, float* d_pTop, float* d_pBottom,
                                  uint32_t width, uint32_t height, uint32_t inputDisparityPitch,
                                  uint32_t scorePitch, uint32_t directionPitch);
