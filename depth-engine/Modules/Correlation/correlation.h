// Census transforms, matching-cost stages and the composite score stages of the cost volume.
//
// Census signature: one 64-bit word per pixel; bit (dy + 4) * 8 + (dx + 4) stands for the
// neighbour at offset (dx, dy), dx and dy in -4 .. +3, and is 1 exactly when that neighbour is
// brighter than the centre by at least 1.64 * 1.42 * ecartType (a zero ecartType: brighter at
// all). Every census kernel uses this bit order, so only Hamming distances matter.
//
// Cost volume: plane k holds the cost of disparity d = minDisparity + k; cell (x, y) of plane k is
// the float at byte address d_pDsi + k * dsiIndexBuffer + y * dsiPitchBytes + 4 * x. The cost of d
// at reference pixel x compares the reference (first image argument) at x with the candidate
// (second) at x + d limited to the row, 0 .. width - 1. The cost stages run one block row per
// image row (the caller's grid, normally 1 x height with blocks of 256 x 1) and write nothing
// when minDisparity > maxDisparity. A zero lambda makes a bounded cost 1 - exp(-v / lambda)
// saturate at once: 0 for v = 0, 1 for v > 0.
// An empty image launches nothing; a cost stage given a grid wider than one block per row
// spreads each row's reference pixels over its blocks.
#pragma once

#include <cstdint>

#include "fennick.h"
#include "gpu/runtime.h"

// True when computeCensusTransformFloat mirrors its tile at the image borders (large images),
// false when it clamps.
bool censusTransformFloatMirrors(uint32_t width, uint32_t height);

// Census of both float images (pitches in bytes; widthCensusTransformPitch in 64-bit elements).
void computeCensusTransformFloat(const float* d_pLeftImage, const float* d_pRightImage,
                                 uint64_t* d_pLeftCensusTransform,
                                 uint64_t* d_pRightCensusTransform, uint32_t width, uint32_t height,
                                 uint32_t widthOriginalLeftImagePitchBytes,
                                 uint32_t widthOriginalRightImagePitchBytes,
                                 uint32_t widthCensusTransformPitch, float ecartType);

// Census of both 8-bit images, one launch per image, borders clamped.
void computeCensusTransform(const uint8_t* d_pLeftImage, const uint8_t* d_pRightImage,
                            uint64_t* d_pLeftCensusTransform, uint64_t* d_pRightCensusTransform,
                            uint32_t width, uint32_t height,
                            uint32_t widthOriginalLeftImagePitchBytes,
                            uint32_t widthOriginalRightImagePitchBytes,
                            uint32_t widthCensusTransformPitch, float ecartType);

// The same result in one launch for both images, two pixels a thread.
void computeCensusTransformPair(const uint8_t* d_pLeftImage, const uint8_t* d_pRightImage,
                                uint64_t* d_pLeftCensusTransform, uint64_t* d_pRightCensusTransform,
                                uint32_t width, uint32_t height,
                                uint32_t widthOriginalLeftImagePitchBytes,
                                uint32_t widthOriginalRightImagePitchBytes,
                                uint32_t widthCensusTransformPitch, float ecartType);

// Stores 1 - exp(-hamming / lambdaCensus) into every cell of the range.
void addCensusCost(float* d_pDsi, const uint64_t* d_pLeftCensusTransform,
                   const uint64_t* d_pRightCensusTransform, uint32_t width, uint32_t dsiPitchBytes,
                   uint32_t dsiIndexBuffer, uint32_t censusTransformPitch, int32_t minDisparity,
                   int32_t maxDisparity, float lambdaCensus, dim3 grid, dim3 block);

// Adds 1 - exp(-a / lambdaAd) for a grey difference a that reaches 1.64 * 1.4142 * ecartPixel
// (smaller differences add nothing; a zero ecartPixel counts every difference).
void addAbsoluteDifferenceCost(float* d_pDsi, const uint8_t* d_pLeftImage,
                               const uint8_t* d_pRightImage, uint32_t width, uint32_t dsiPitchBytes,
                               uint32_t dsiIndexBuffer, uint32_t leftImagePitchBytes,
                               uint32_t rightImagePitchBytes, int32_t minDisparity,
                               int32_t maxDisparity, float lambdaAd, float ecartPixel, dim3 grid,
                               dim3 block);

// Adds 1 - exp(-64 (1 - cos) / lambdaAdGo), cos being the cosine between the two robust
// gradients. The candidate planes are read with the reference pitches.
void addGradientOrientationCost(
    float* d_pDsi, const float* d_pReferenceGradientNorm, const int8_t* d_pReferenceXGradient,
    const int8_t* d_pReferenceYGradient, const float* d_pCandidatGradientNorm,
    const int8_t* d_pCandidatXGradient, const int8_t* d_pCandidatYGradient, uint32_t width,
    uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer, uint32_t widthReferenceGradientPitch,
    uint32_t widthReferenceGradientNormPitch, int32_t minDisparity, int32_t maxDisparity,
    float lambdaAdGo, dim3 grid, dim3 block);

// Stores 0 where the Hamming distance is below censusTrunc, else censusWeight.
void addTruncatedCensusCost(float* d_pDsi, const uint64_t* d_pLeftCensusTransform,
                            const uint64_t* d_pRightCensusTransform, uint32_t width,
                            uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer,
                            uint32_t censusTransformPitch, int32_t minDisparity,
                            int32_t maxDisparity, float censusWeight, float censusTrunc, dim3 grid,
                            dim3 block);

// Adds the sampling-insensitive dissimilarity of the gradient norms quantised to bytes
// (lambdaGrad .. 2 lambdaGrad), divided by 2 lambdaGrad; a zero lambdaGrad adds nothing.
void addGradientBtCost(float* d_pDsi, const float* d_pReferenceGradientNorm,
                       const float* d_pCandidatGradientNorm, uint32_t width, uint32_t dsiPitchBytes,
                       uint32_t dsiIndexBuffer, uint32_t referenceGradientNormPitchBytes,
                       uint32_t candidatGradientNormPitchBytes, int32_t minDisparity,
                       int32_t maxDisparity, float lambdaGrad, dim3 grid, dim3 block);

// The Flash score's census pair (ecartType 2) of two 8-bit images into the context's census
// planes; returns their pitch in 64-bit elements. The size must fit the context's level 0.
uint32_t computeFlashCensusPair(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                                const uint8_t* d_pRightImage, uint32_t width, uint32_t height,
                                uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes);

// Census pair of the two 8-bit images into the context's census planes (ecartType 2), then the
// census cost with lambda 32 into the volume, the left image as reference. The gradient-norm
// planes and their pitches are accepted and not read. A size larger than the context's level 0
// (whose census buffers are used) writes nothing.
void computeFlashScore(const StereoDispGpu& stereoDispGpuSL, const uint8_t* d_pLeftImage,
                       const uint8_t* d_pRightImage, const float* d_pLeftGradientNormImage,
                       const float* d_pRightGradientNormImage, float* d_pDsi, uint32_t width,
                       uint32_t height, uint32_t widthLeftImagePitchBytes,
                       uint32_t widthRightImagePitchBytes, uint32_t widthLeftGradientNormPitchBytes,
                       uint32_t widthRightGradientNormPitchBytes, uint32_t dsiPitchBytes,
                       uint32_t kIndexDsiBuffer, int32_t minDisparity, int32_t maxDisparity);

// Whether selectFlashLevel0 and selectFlashHypothesisLevel run the forms a GPU runs, one pixel a
// thread: always in the CUDA build; on the CPU device, which otherwise runs groups of adjacent
// pixels a thread (its vectors), when the environment variable KQ_GPU_FORMS is set to anything
// but "", "0" or "off" (read once, at the first call), so that its tests run the CUDA build's
// kernels. Both forms give the same results.
bool flashRunsGpuForms();

// The Flash pipeline's level 0 in one pass: the census pair and census cost of
// computeFlashScore, rescored as computeMultiHypothesisScore does against the four hypotheses,
// into the volume, and from it the maps of selectDisparityWtaSigma (a null d_pAmbiguityScore is
// not wanted). Every plane, map and volume row has the float pitch `pitch`; the volume's plane
// stride is height * pitch. The results equal those of the three stages run in turn. A size
// larger than the context's level 0, or one the selections cannot serve, writes nothing.
void selectFlashLevel0(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                       const uint8_t* d_pRightImage, uint32_t leftImagePitchBytes,
                       uint32_t rightImagePitchBytes, float* d_pDsi, const float* d_pLeft,
                       const float* d_pRight, const float* d_pTop, const float* d_pBottom,
                       float* d_pOutputLRDisparity, float* d_pOutputRLDisparity,
                       float* d_pAmbiguityScore, uint32_t width, uint32_t height, uint32_t pitch,
                       int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                       float couplingParamater, float lambdaDataTerm, uint32_t offsetRaffinement,
                       float sigma, float ecartScoreRisk);

// selectFlashLevel0 with one pixel a thread, the form the CUDA build runs (the CPU device runs
// groups of adjacent pixels a thread, its vectors); the same results.
void selectFlashLevel0Pixels(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                             const uint8_t* d_pRightImage, uint32_t leftImagePitchBytes,
                             uint32_t rightImagePitchBytes, float* d_pDsi, const float* d_pLeft,
                             const float* d_pRight, const float* d_pTop, const float* d_pBottom,
                             float* d_pOutputLRDisparity, float* d_pOutputRLDisparity,
                             float* d_pAmbiguityScore, uint32_t width, uint32_t height,
                             uint32_t pitch, int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                             float couplingParamater, float lambdaDataTerm,
                             uint32_t offsetRaffinement, float sigma, float ecartScoreRisk);

// A coarse level of the Flash pipeline in one pass: the census pair and census cost of
// computeFlashScore and, from the costs as they are formed, the maps of
// selectDisparity4HypothesisOcclusion; no cost volume is written. Every plane and map has the
// float pitch `pitch`. The results equal those of the two stages run in turn. A size larger than
// the context's level 0, or one the selection cannot serve, writes nothing.
void selectFlashHypothesisLevel(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                                const uint8_t* d_pRightImage, uint32_t leftImagePitchBytes,
                                uint32_t rightImagePitchBytes, const float* d_pLeft,
                                const float* d_pRight, const float* d_pTop, const float* d_pBottom,
                                float* d_pOutputDisparity, float* d_pOutputOcclusion,
                                uint32_t width, uint32_t height, uint32_t pitch,
                                int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                                float couplingParamater, float lambdaDataTerm,
                                int32_t offsetRaffinement);

// selectFlashHypothesisLevel with one pixel a thread, the form the CUDA build runs; the same
// results.
void selectFlashHypothesisLevelPixels(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                                      const uint8_t* d_pRightImage, uint32_t leftImagePitchBytes,
                                      uint32_t rightImagePitchBytes, const float* d_pLeft,
                                      const float* d_pRight, const float* d_pTop,
                                      const float* d_pBottom, float* d_pOutputDisparity,
                                      float* d_pOutputOcclusion, uint32_t width, uint32_t height,
                                      uint32_t pitch, int32_t kMaximumDisparity,
                                      int32_t kMinimumDisparity, float couplingParamater,
                                      float lambdaDataTerm, int32_t offsetRaffinement);

// In place, every cell C of disparity d becomes lambdaDataTerm * C + (sum over the four
// hypotheses h of min(|h - d|, offsetRaffinement)^2) / (2 couplingParamater). Pitches and the
// plane stride offsetDsi in floats. A zero coupling makes any distance prohibitive (the largest
// float) while cells on every hypothesis get no penalty.
void computeMultiHypothesisScore(float* d_pDsi, const float* d_pLeft, const float* d_pRight,
                                 const float* d_pTop, const float* d_pBottom, uint32_t width,
                                 uint32_t height, uint32_t dsiPitch, uint32_t offsetDsi,
                                 uint32_t directionPitch, int32_t kMaximumDisparity,
                                 int32_t kMinimumDisparity, float couplingParamater,
                                 float lambdaDataTerm, uint32_t offsetRaffinement);

// The same with the previous frame's disparity as a fifth hypothesis.
void computeMultiHypothesisScoreTemporal(float* d_pDsi, const float* d_pLeft, const float* d_pRight,
                                         const float* d_pTop, const float* d_pBottom,
                                         const float* d_pPrevious, uint32_t width, uint32_t height,
                                         uint32_t dsiPitch, uint32_t offsetDsi,
                                         uint32_t directionPitch, uint32_t previousPitch,
                                         int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                                         float couplingParamater, float lambdaDataTerm,
                                         uint32_t offsetRaffinement);

// Temporal blend in place: current = (5 previous + current) / 6 where they differ by less than 2;
// elsewhere current stays, unless it is occlusion-marked (25000 or more), which takes previous.
void copyPreviousHypothesis(float* d_pCurent, const float* d_pPrevious, uint32_t width,
                            uint32_t height, uint32_t curentPitch, uint32_t previousPitch);
