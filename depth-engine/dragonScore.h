// The cost volume of the Dragon pipeline: the sum of a census cost of Gabor-filtered images, a
// gradient-orientation cost and an absolute-difference cost, each a bounded 1 - exp(-v / lambda)
// whose lambda (the cost's weight) sets how fast it saturates, optionally aggregated along the
// domain-transform arms.
//
// Pitches and plane strides are bytes; images are 8-bit, gradients signed 8-bit, norms and costs
// float. The first image is the reference: the cost of disparity d at x compares it with the
// second image at x + d. The volume holds one plane per disparity from the minimum up. A size
// larger than the context's level 0 (whose census buffers and work planes are used) writes
// nothing. Note the order of the range: maximum first in the two builders, minimum first in
// accumulateDragonCost.
#pragma once

#include <cstdint>

#include "fennick.h"

// Robust gradients (norm and x, y components) of both images into the given planes, the Gabor
// responses of both images (the bank of _scaleLevel0..3) into D(0), D(1), their census
// (_ecartTypeCensus) into the context's census planes, then accumulateDragonCost with the
// weights _lambdaAbsoluteDifference, _lambdaAbsoluteDifferenceGradient, _lambdaCensusScore and
// the deviation _ecartTypeImage.
void computeDragonScore(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                        const uint8_t* d_pRightImage, float* d_pLeftGradientNorm,
                        float* d_pRightGradientNorm, int8_t* d_pLeftXGradient,
                        int8_t* d_pLeftYGradient, int8_t* d_pRightXGradient,
                        int8_t* d_pRightYGradient, float* d_pDsi, uint32_t width, uint32_t height,
                        uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes,
                        uint32_t gradientPitchBytes, uint32_t gradientNormPitchBytes,
                        uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer, int32_t maxDisparity,
                        int32_t minDisparity, const ComputeParam* param);

// computeDragonScore, then the aggregation of the volume along the arms of both images
// (aggregateDsiCrossArms, which reads the arms of the last build).
void generateDragonDsi(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                       const uint8_t* d_pRightImage, float* d_pLeftGradientNorm,
                       float* d_pRightGradientNorm, int8_t* d_pLeftXGradient,
                       int8_t* d_pLeftYGradient, int8_t* d_pRightXGradient,
                       int8_t* d_pRightYGradient, float* d_pDsi, uint32_t width, uint32_t height,
                       uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes,
                       uint32_t gradientPitchBytes, uint32_t gradientNormPitchBytes,
                       uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer, int32_t maxDisparity,
                       int32_t minDisparity, const ComputeParam* param);

// The volume as the census cost of the context's census signatures with lambda censusWeight
// (stored), plus the gradient-orientation cost with gradientWeight and the absolute-difference
// cost with adWeight and imageDeviation (added); each cost kernel runs one block of 256 threads
// per row.
void accumulateDragonCost(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                          const uint8_t* d_pRightImage, const int8_t* d_pLeftXGradient,
                          const int8_t* d_pLeftYGradient, const int8_t* d_pRightXGradient,
                          const int8_t* d_pRightYGradient, const float* d_pLeftGradientNorm,
                          const float* d_pRightGradientNorm, float* d_pDsi, uint32_t width,
                          uint32_t height, uint32_t leftImagePitchBytes,
                          uint32_t rightImagePitchBytes, uint32_t leftGradientPitchBytes,
                          uint32_t rightGradientPitchBytes, uint32_t leftGradientNormPitchBytes,
                          uint32_t rightGradientNormPitchBytes, uint32_t dsiPitchBytes,
                          uint32_t dsiIndexBuffer, float adWeight, float gradientWeight,
                          float censusWeight, float imageDeviation, int32_t minDisparity,
                          int32_t maxDisparity);
