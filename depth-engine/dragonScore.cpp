// The Dragon cost volume of one level: robust gradients, Gabor responses and their census, then
// the three cost stages adding into one volume.
#include "dragonScore.h"

#include "Modules/Correlation/correlation.h"
#include "Modules/Utils/gabor.h"
#include "Modules/Utils/gradient.h"
#include "gpu/runtime.h"
#include "kq_depthcommon.h"
#include "kq_scratch.h"

namespace {

// Threads per block of the three cost kernels; each launch pairs it with a grid of one block per
// image row.
constexpr uint32_t kCostThreads = 256;

}  // namespace

// The stages run in the order their outputs are read: both gradient sets and both census planes
// are complete before accumulateDragonCost reads them. The Gabor responses live in two of the
// context's work planes and the census in its census buffers, so two calls on one context must not
// overlap.
void computeDragonScore(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                        const uint8_t* d_pRightImage, float* d_pLeftGradientNorm,
                        float* d_pRightGradientNorm, int8_t* d_pLeftXGradient,
                        int8_t* d_pLeftYGradient, int8_t* d_pRightXGradient,
                        int8_t* d_pRightYGradient, float* d_pDsi, uint32_t width, uint32_t height,
                        uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes,
                        uint32_t gradientPitchBytes, uint32_t gradientNormPitchBytes,
                        uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer, int32_t maxDisparity,
                        int32_t minDisparity, const ComputeParam* param)
{
    // A null parameter block, an empty size or a size beyond the context's level 0 returns at
    // once, with nothing written; d_pDsi keeps what it held.
    if (!param || width == 0 || height == 0 || !fitsLevel0Planes(ctx, width, height)) return;
    const ComputeParam& q = *param;
    // The gradient kernel takes the norm pitch in floats, so 4096 bytes gives 1024. Both images
    // use it, so their norm planes must share one pitch.
    const uint32_t normPitch = gradientNormPitchBytes / 4;
    computeRobustGradient(d_pLeftImage, d_pLeftGradientNorm, d_pLeftXGradient, d_pLeftYGradient,
                          width, height, leftImagePitchBytes, normPitch, gradientPitchBytes);
    computeRobustGradient(d_pRightImage, d_pRightGradientNorm, d_pRightXGradient, d_pRightYGradient,
                          width, height, rightImagePitchBytes, normPitch, gradientPitchBytes);
    // The frame's own bank: concurrent frames of other contexts never see it.
    const GaborBank bank = gaborBank(gaborTable(q));
    // P is the byte pitch of a float work row. The Gabor filter takes it in floats (P / 4) and the
    // census takes it in bytes.
    const uint32_t P = ctx._widthPitchFloatBytes;
    float* gaborLeft = workPlane(ctx, scratch::kGaborFirst);
    float* gaborRight = workPlane(ctx, scratch::kGaborSecond);
    applyGaborFilter(d_pLeftImage, gaborLeft, width, height, leftImagePitchBytes, P / 4, bank);
    applyGaborFilter(d_pRightImage, gaborRight, width, height, rightImagePitchBytes, P / 4, bank);
    // The census is taken of the Gabor responses, not of the raw images. Its pitch is passed in
    // 64-bit signatures, so 8192 bytes gives 1024.
    computeCensusTransformFloat(gaborLeft, gaborRight, ctx.d_pImageCensusLeft,
                                ctx.d_pImageCensusRight, width, height, P, P,
                                ctx._widthCensusPitchBytes / 8, q._ecartTypeCensus);
    // The shared pitches are passed for both images, and the range is reordered to minimum first.
    accumulateDragonCost(
        ctx, d_pLeftImage, d_pRightImage, d_pLeftXGradient, d_pLeftYGradient, d_pRightXGradient,
        d_pRightYGradient, d_pLeftGradientNorm, d_pRightGradientNorm, d_pDsi, width, height,
        leftImagePitchBytes, rightImagePitchBytes, gradientPitchBytes, gradientPitchBytes,
        gradientNormPitchBytes, gradientNormPitchBytes, dsiPitchBytes, dsiIndexBuffer,
        q._lambdaAbsoluteDifference, q._lambdaAbsoluteDifferenceGradient, q._lambdaCensusScore,
        q._ecartTypeImage, minDisparity, maxDisparity);
}

// The two unnamed parameters are the right image's gradient and norm pitches. They are not read,
// so the right planes must have the left pitches.
void accumulateDragonCost(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                          const uint8_t* d_pRightImage, const int8_t* d_pLeftXGradient,
                          const int8_t* d_pLeftYGradient, const int8_t* d_pRightXGradient,
                          const int8_t* d_pRightYGradient, const float* d_pLeftGradientNorm,
                          const float* d_pRightGradientNorm, float* d_pDsi, uint32_t width,
                          uint32_t height, uint32_t leftImagePitchBytes,
                          uint32_t rightImagePitchBytes, uint32_t leftGradientPitchBytes, uint32_t,
                          uint32_t leftGradientNormPitchBytes, uint32_t, uint32_t dsiPitchBytes,
                          uint32_t dsiIndexBuffer, float adWeight, float gradientWeight,
                          float censusWeight, float imageDeviation, int32_t minDisparity,
                          int32_t maxDisparity)
{
    if (width == 0 || height == 0 || !fitsLevel0Planes(ctx, width, height)) return;
    const dim3 grid(1, height, 1), block(kCostThreads, 1, 1);
    // Census comes first because it stores its cost while the two later stages add to it; run
    // after them, it would overwrite their terms.
    addCensusCost(d_pDsi, ctx.d_pImageCensusLeft, ctx.d_pImageCensusRight, width, dsiPitchBytes,
                  dsiIndexBuffer, ctx._widthCensusPitchBytes / 8, minDisparity, maxDisparity,
                  censusWeight, grid, block);
    // The candidate planes are read with the reference pitches.
    addGradientOrientationCost(d_pDsi, d_pLeftGradientNorm, d_pLeftXGradient, d_pLeftYGradient,
                               d_pRightGradientNorm, d_pRightXGradient, d_pRightYGradient, width,
                               dsiPitchBytes, dsiIndexBuffer, leftGradientPitchBytes,
                               leftGradientNormPitchBytes / 4, minDisparity, maxDisparity,
                               gradientWeight, grid, block);
    // The two raw images keep their own pitches, unlike the gradient planes.
    addAbsoluteDifferenceCost(d_pDsi, d_pLeftImage, d_pRightImage, width, dsiPitchBytes,
                              dsiIndexBuffer, leftImagePitchBytes, rightImagePitchBytes,
                              minDisparity, maxDisparity, adWeight, imageDeviation, grid, block);
}
