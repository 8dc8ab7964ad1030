// Temporal fusion: inverse-variance blend of the frame's disparity with the warped temporal one.
#include <cstddef>

#include "Modules/Filter/temporal.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/kq_stage.h"

namespace {

// Variance of a disparity measured where the x gradient is g: 8 / g^2, and 16 on a flat pixel
// (also where g^2 underflows to 0, so that no division by zero occurs).
__device__ inline float measurementVariance(float g)
{
    const float g2 = g * g;
    return g2 > 0.0f ? 8.0f / g2 : 16.0f;
}

}  // namespace

// Both sources count as occluded from 25000 on, the test of every other occlusion consumer: a
// value of exactly 25000 is occluded, not left between the two states.
__global__ void temporalFusionKernel(float* lrDisparity, float* occlusionMap,
                                     const float* temporalDisparity, float* temporalVariance,
                                     const float* xGradient, uint32_t width, uint32_t height,
                                     uint32_t lrDisparityPitch, uint32_t occlusionMapPitch,
                                     uint32_t temporalDisparityPitch,
                                     uint32_t temporalVariancePitch, uint32_t xGradientPitch)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    float& disparity = lrDisparity[size_t(y) * lrDisparityPitch + x];
    float& occlusion = occlusionMap[size_t(y) * occlusionMapPitch + x];
    float& variance = temporalVariance[size_t(y) * temporalVariancePitch + x];
    const float d = disparity, o = occlusion, V = variance;
    const float T = temporalDisparity[size_t(y) * temporalDisparityPitch + x];
    const float m = measurementVariance(xGradient[size_t(y) * xGradientPitch + x]);
    const bool measured = o < kOcclusionTestThreshold;
    const bool carried = T < kOcclusionTestThreshold;
    if (measured && carried) {
        disparity = (d * V + T * m) / (V + m);
        variance = V * m / (V + m);
        occlusion = kOcclusionValid;
        return;
    }
    disparity = measured ? d : (carried ? T : 0.0f);
    variance = measured ? m : V;
    occlusion = !measured && !carried ? kOccluded : kOcclusionValid;
}

void fuseTemporalDisparity(float* d_pOutputLRDisparity, float* d_pLROcclusionMap,
                           const float* d_pTemporalDisparity, float* /*d_pRatio*/,
                           float* d_pTemporalVariance, const float* d_pXGradient, uint32_t width,
                           uint32_t height, uint32_t lrDisparityPitch, uint32_t occlusionMapPitch,
                           uint32_t temporalDisparityPitch, uint32_t /*ratioPitch*/,
                           uint32_t temporalVariancePitch, uint32_t xGradientPitch)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(temporalFusionKernel, grid2D(width, height), block2D(), 0, 0)
    (d_pOutputLRDisparity, d_pLROcclusionMap, d_pTemporalDisparity, d_pTemporalVariance,
     d_pXGradient, width, height, lrDisparityPitch, occlusionMapPitch, temporalDisparityPitch,
     temporalVariancePitch, xGradientPitch);
}
