// Occlusion detection: the left-right consistency check and the warping constraint.
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Occlusion/occlusion.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/kq_texel.h"
#include "gpu/npp.h"
#include "kq_depthcommon.h"
#include "kq_scratch.h"

namespace {

// Disparity of the other map at column xr of row y, or 255 when xr lies outside the image.
__device__ inline float otherDisparity(cudaTextureObject_t other, int xr, int y, uint32_t width)
{
    return (xr >= 0 && xr < int(width)) ? texelAt<float>(other, xr, y) : 255.0f;
}

}  // namespace

// The left kernel rounds x + d to the nearest column (truncation of x + d + 0.5).
__global__ void crossCheckLeftKernel(const float* lrDisparity, cudaTextureObject_t rlTexture,
                                     float* lrOcclusion, uint32_t width, uint32_t height,
                                     uint32_t disparityPitch, uint32_t occlusionPitch,
                                     float threshold)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const float d = lrDisparity[size_t(y) * disparityPitch + x];
    const int xr = __float2int_rz(float(x) + d + 0.5f);
    const float dOther = otherDisparity(rlTexture, xr, y, width);
    lrOcclusion[size_t(y) * occlusionPitch + x] =
        fabsf(d - dOther) > threshold ? kOccluded : kOcclusionValid;
}

// The right kernel truncates x - d, with no rounding term.
__global__ void crossCheckRightKernel(const float* rlDisparity, cudaTextureObject_t lrTexture,
                                      float* rlOcclusion, uint32_t width, uint32_t height,
                                      uint32_t disparityPitch, uint32_t occlusionPitch,
                                      float threshold)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const float d = rlDisparity[size_t(y) * disparityPitch + x];
    const int xr = __float2int_rz(float(x) - d);
    const float dOther = otherDisparity(lrTexture, xr, y, width);
    rlOcclusion[size_t(y) * occlusionPitch + x] =
        fabsf(dOther - d) > threshold ? kOccluded : kOcclusionValid;
}

void crossCheckDisparity(const float* d_pLeftRightDisparity, const float* d_pRightLeftDisparity,
                         float* d_pLROcclusionMap, float* d_pRLOcclusionMap, uint32_t width,
                         uint32_t height, uint32_t lrDisparityPitch, uint32_t rlDisparityPitch,
                         uint32_t lrOcclusionPitch, uint32_t rlOcclusionPitch, float threshold)
{
    if (width == 0 || height == 0) return;
    const dim3 grid = grid2D(width, height), block = block2D();
    {
        PlaneTexture rlTexture(d_pRightLeftDisparity, width, height, size_t(rlDisparityPitch) * 4);
        if (rlTexture) {
            GPU_LAUNCH(crossCheckLeftKernel, grid, block, 0, 0)
            (d_pLeftRightDisparity, rlTexture.get(), d_pLROcclusionMap, width, height,
             lrDisparityPitch, lrOcclusionPitch, threshold);
        }
    }
    if (d_pRLOcclusionMap == nullptr) return;
    PlaneTexture lrTexture(d_pLeftRightDisparity, width, height, size_t(lrDisparityPitch) * 4);
    if (lrTexture) {
        GPU_LAUNCH(crossCheckRightKernel, grid, block, 0, 0)
        (d_pRightLeftDisparity, lrTexture.get(), d_pRLOcclusionMap, width, height, rlDisparityPitch,
         rlOcclusionPitch, threshold);
    }
}

// Every pixel landing inside the image adds one hit to its target column and lowers the target's
// key to its own.
__global__ void projectDisparityKernel(const float* disparity, float* count, int32_t* keys,
                                       uint32_t width, uint32_t height, uint32_t disparityPitch,
                                       uint32_t countPitch, uint32_t keyPitch)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const float d = disparity[size_t(y) * disparityPitch + x];
    const int xt = __float2int_rz(float(x) + d + 0.5f);
    if (xt < 0 || xt >= int(width)) return;
    atomicAdd(&count[size_t(y) * countPitch + xt], 1.0f);
    atomicMin(&keys[size_t(y) * keyPitch + xt], warpingKey(d));
}

namespace {

// |c - t| within 0.0001 of either magnitude.
__device__ inline bool approximatelyEqual(float c, float t)
{
    const float difference = fabsf(c - t);
    return difference <= 0.0001f * fabsf(c) || difference <= 0.0001f * fabsf(t);
}

// A pixel is occluded when its target is crowded (interpolated count at or above the threshold,
// not merely equal to it) and another pixel of smaller key lands there. kInit: a pixel landing
// outside the image is marked; otherwise it keeps its value.
template <bool kInit>
__device__ void warpingOcclusion(const float* disparity, float* occlusion,
                                 cudaTextureObject_t countTexture, cudaTextureObject_t keyTexture,
                                 uint32_t width, uint32_t height, uint32_t disparityPitch,
                                 uint32_t occlusionPitch, float threshold)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const float d = disparity[size_t(y) * disparityPitch + x];
    float& out = occlusion[size_t(y) * occlusionPitch + x];
    const float u = float(x) + d + 0.5f;
    const int xt = __float2int_rz(u);
    if (xt < 0 || xt >= int(width)) {
        if (kInit) out = kOccluded;
        return;
    }
    const float c = tex2D<float>(countTexture, u, float(y) + 0.5f);
    const int32_t m = tex2D<int32_t>(keyTexture, u, float(y) + 0.5f);
    const bool occluded = c >= threshold && !approximatelyEqual(c, threshold) && m != warpingKey(d);
    out = occluded ? kOccluded : kOcclusionValid;
}

}  // namespace

__global__ void warpingOcclusionInitKernel(const float* disparity, float* occlusion,
                                           cudaTextureObject_t countTexture,
                                           cudaTextureObject_t keyTexture, uint32_t width,
                                           uint32_t height, uint32_t disparityPitch,
                                           uint32_t occlusionPitch, float threshold)
{
    warpingOcclusion<true>(disparity, occlusion, countTexture, keyTexture, width, height,
                           disparityPitch, occlusionPitch, threshold);
}

__global__ void warpingOcclusionUpdateKernel(const float* disparity, float* occlusion,
                                             cudaTextureObject_t countTexture,
                                             cudaTextureObject_t keyTexture, uint32_t width,
                                             uint32_t height, uint32_t disparityPitch,
                                             uint32_t occlusionPitch, float threshold)
{
    warpingOcclusion<false>(disparity, occlusion, countTexture, keyTexture, width, height,
                            disparityPitch, occlusionPitch, threshold);
}

void applyWarpingConstraint(const StereoDispGpu& ctx, const float* d_pInputDisparity,
                            float* d_pOcclusionMap, uint32_t width, uint32_t height,
                            uint32_t widthInputDisparityPitch, uint32_t widthOcclusionMapPitch,
                            float kOcclusionThreshold, bool kInitOcclusionMap)
{
    if (width == 0 || height == 0 || !fitsLevel0Planes(ctx, width, height)) return;
    const uint32_t P = ctx._widthPitchFloatBytes;
    float* d_p_count_warping = workPlane(ctx, scratch::kWarpingCount);
    int32_t* d_p_min_disparity = reinterpret_cast<int32_t*>(workPlane(ctx, scratch::kWarpingKey));
    const NppiSize roi{int(width), int(height)};
    nppiSet_32f_C1R(0.0f, d_p_count_warping, int(P), roi);
    nppiSet_32s_C1R(kWarpingEmptyKey, d_p_min_disparity, int(P), roi);

    const dim3 grid = grid2D(width, height), block = block2D();
    GPU_LAUNCH(projectDisparityKernel, grid, block, 0, 0)
    (d_pInputDisparity, d_p_count_warping, d_p_min_disparity, width, height,
     widthInputDisparityPitch, P / 4, P / 4);

    PlaneTexture countTexture(d_p_count_warping, width, height, P, cudaFilterModeLinear);
    PlaneTexture keyTexture(d_p_min_disparity, width, height, P);
    if (!countTexture || !keyTexture) return;
    if (kInitOcclusionMap) {
        GPU_LAUNCH(warpingOcclusionInitKernel, grid, block, 0, 0)
        (d_pInputDisparity, d_pOcclusionMap, countTexture.get(), keyTexture.get(), width, height,
         widthInputDisparityPitch, widthOcclusionMapPitch, kOcclusionThreshold);
    } else {
        GPU_LAUNCH(warpingOcclusionUpdateKernel, grid, block, 0, 0)
        (d_pInputDisparity, d_pOcclusionMap, countTexture.get(), keyTexture.get(), width, height,
         widthInputDisparityPitch, widthOcclusionMapPitch, kOcclusionThreshold);
    }
}
