// Domain-transform arms of an image pair and the disparity filters that average along them.
//
// The builders derive, for every pixel of both images, how far its support reaches left, right,
// up and down: a support grows along a line until the accumulated transformed distance
// 1 + (spaceScale / rangeScale)·|I(x) - I(x - 1)| reaches sqrtf(3)·spaceScale, so arms stop at
// edges. They write the packed row map d_pImageCbaArmRow16 ([y][x]) and column map
// d_pImageCbaArmCol16 ([x][y]) of the context (the first image in the high word) and overwrite
// D(0), D(1) and Q(0) to Q(5). The filters read the first image's arms of the last build.
//
// buildDtArmsGray and buildDtArmsRgba with a null second image (d_pRightImage) build only the
// first image's arms, for a caller that reads no other: its words then fill both halves of the
// packed maps.
//
// Sizes must fit the context's level-0 size; a call outside it (or with an empty size) does
// nothing. Pitch arguments ending in PitchBytes are bytes, the other pitches float strides.
#pragma once

#include <cstdint>

#include "fennick.h"
#include "gpu/runtime.h"

void buildDtArmsGray(const StereoDispGpu& stereoDispGpu, const uint8_t* d_pLeftImage,
                     const uint8_t* d_pRightImage, uint32_t width, uint32_t height,
                     uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes, float rangeScale,
                     float spaceScale);

// Colour images (bytes blue, green, red, alpha): the distance is the sum of the absolute
// differences of the three colour bytes.
void buildDtArmsRgba(const StereoDispGpu& stereoDispGpu, const uchar4* d_pLeftImage,
                     const uchar4* d_pRightImage, uint32_t width, uint32_t height,
                     uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes, float rangeScale,
                     float spaceScale);

// As buildDtArmsRgba, one launch per image, then every arm shorter than the minimum of its
// direction is raised to it (never beyond the line's end).
void buildDtArmsRgbaMinArm(const StereoDispGpu& stereoDispGpu, const uchar4* d_pLeftImage,
                           const uchar4* d_pRightImage, uint32_t width, uint32_t height,
                           uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes,
                           float rangeScale, float spaceScale, int32_t minHorizontalArm,
                           int32_t minVerticalArm);

// nbIterations times, in place: the mean over each pixel's row arms, then over its column arms.
// Overwrites Q(0), Q(1). `left` is not read.
void dtFilterDisparity(const StereoDispGpu& stereoDispGpuSL, float* d_pInputDisparity,
                       uint32_t width, uint32_t height, uint32_t inputDisparityPitch,
                       int32_t nbIterations, bool left);

// One row and one column pass on both maps in place; nbIterations and `left` are not read.
// Overwrites Q(0), Q(1).
void dtFilterDisparityPair(const StereoDispGpu& stereoDispGpuSL, float* d_pUInputDisparity,
                           float* d_pVInputDisparity, uint32_t width, uint32_t height,
                           uint32_t uInputDisparityPitchBytes, uint32_t vInputDisparityPitchBytes,
                           int32_t nbIterations, bool left);

// One pass: u and v become the score-weighted arm means Σ s·u / Σ s (0 where the filtered score
// is not above 0, and where no pixel of the support has a score) and the score map its own arm
// mean. nbIterations and `left` are not read.
// Overwrites Q(0) to Q(4).
void dtFilterDisparityPairWeighted(const StereoDispGpu& stereoDispGpuSL, float* d_pUInputDisparity,
                                   float* d_pVInputDisparity, float* d_pScore, uint32_t width,
                                   uint32_t height, uint32_t uInputDisparityPitch,
                                   uint32_t vInputDisparityPitch, uint32_t scorePitch,
                                   int32_t nbIterations, bool left);

// nbIterations times, columns then rows, in place: the score becomes its arm mean and the map
// its score-weighted arm mean (0 where that mean score is not above 0; a segment without any
// scored pixel has the mean score 0). Overwrites Q(0), Q(3).
void dtFilterDisparityWeighted(const StereoDispGpu& stereoDispGpuSL, float* d_pInputDisparity,
                               float* d_pScore, uint32_t width, uint32_t height,
                               uint32_t inputDisparityPitch, uint32_t scorePitch,
                               int32_t nbIterations, bool left);

// nbIterations times, columns then rows, in place: a mean weighted by how many of the ten
// nearest line neighbours differ by more than 1, marked pixels (>= 25000) weighing 0 and a
// segment without weight giving 50000; then the occlusion map becomes 50000 where the filtered
// map exceeds 25000 and 0 elsewhere. Overwrites Q(0).
void dtFilterDisparityMasked(const StereoDispGpu& stereoDispGpuSL, float* d_pInputDisparity,
                             float* d_pOcclusionMap, uint32_t width, uint32_t height,
                             uint32_t inputDisparityPitch, uint32_t occlusionMapPitch,
                             int32_t nbIterations);
