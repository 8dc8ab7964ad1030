// The Dragon cost volume aggregated along the domain-transform arms of both images.
#include "Modules/Aggregation/aggregation.h"
#include "dragonScore.h"

// Builds the aggregated Dragon cost volume in two steps over the same d_pDsi: the per-disparity
// scores are written first, and the aggregation then reads and rewrites that volume, so the call
// order matters.
void generateDragonDsi(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                       const uint8_t* d_pRightImage, float* d_pLeftGradientNorm,
                       float* d_pRightGradientNorm, int8_t* d_pLeftXGradient,
                       int8_t* d_pLeftYGradient, int8_t* d_pRightXGradient,
                       int8_t* d_pRightYGradient, float* d_pDsi, uint32_t width, uint32_t height,
                       uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes,
                       uint32_t gradientPitchBytes, uint32_t gradientNormPitchBytes,
                       uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer, int32_t maxDisparity,
                       int32_t minDisparity, const ComputeParam* param)
{
    // Fills d_pDsi with the raw costs from minDisparity to maxDisparity, taking the images and the
    // gradient buffers. It must run before the aggregation, which reads this volume.
    computeDragonScore(ctx, d_pLeftImage, d_pRightImage, d_pLeftGradientNorm, d_pRightGradientNorm,
                       d_pLeftXGradient, d_pLeftYGradient, d_pRightXGradient, d_pRightYGradient,
                       d_pDsi, width, height, leftImagePitchBytes, rightImagePitchBytes,
                       gradientPitchBytes, gradientNormPitchBytes, dsiPitchBytes, dsiIndexBuffer,
                       maxDisparity, minDisparity, param);
    // The aggregation works on the volume alone, with no images or gradients passed. Its bounds
    // come minDisparity first, the reverse of the order in computeDragonScore.
    aggregateDsiCrossArms(ctx, d_pDsi, width, height, dsiPitchBytes, dsiIndexBuffer, minDisparity,
                          maxDisparity);
}
