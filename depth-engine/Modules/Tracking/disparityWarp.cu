// Warp of the previous frame's disparity and variance into the current frame. Several previous
// pixels may land on one target: the disparity of largest magnitude (the nearest surface) wins
// an atomic maximum, and a second pass lets only the pixels of that winning disparity offer
// their variance, the largest of them winning a second atomic maximum. The result does not
// depend on the order in which threads or blocks run.
#include <cstddef>

#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Tracking/tracking.h"
#include "Modules/Utils/kq_stage.h"

// Both passes must compute bit-identical targets and disparities: under nvcc the shared
// arithmetic is one function rather than two inlined copies that could be contracted
// differently.
#ifdef __CUDACC__
#define KQ_ONE_COPY __noinline__
#else
#define KQ_ONE_COPY
#endif

namespace {

// Previous disparities at or below this take part in the warp.
constexpr float kWarpMaxDisparity = -0.1f;
// Variance added to every warped pixel: the square of the half pixel by which rounding to the
// nearest target can move it.
constexpr float kWarpRoundingVariance = 0.25f;

// Motion and intrinsics of the warp.
struct WarpMotion {
    float r[9];  // row-major rotation
    float t[3];
    float fx, ifx, fy, ify, cx, icx, cy, icy;
    float fxBaseline;
};

// A previous pixel's place in the current frame.
struct WarpedPixel {
    uint32_t x, y;
    float magnitude;  // |warped disparity| = fx * baseline / Z'
    bool inside;      // false when the pixel takes no part
};

// Target of previous pixel (x, y) of disparity d; not inside when the pixel takes no part
// (disparity above -0.1, behind the camera after the motion, outside the image). The motion and
// the result go by value: under nvcc a reference would give them addresses, and so a copy in
// local memory.
__device__ KQ_ONE_COPY WarpedPixel warpPixel(WarpMotion m, uint32_t x, uint32_t y, float d,
                                             uint32_t width, uint32_t height)
{
    WarpedPixel out{0, 0, 0.0f, false};
    if (!(d <= kWarpMaxDisparity)) return out;
    const float Z = m.fxBaseline / -d;
    const float X = (float(x) * m.ifx + m.icx) * Z;
    const float Y = (float(y) * m.ify + m.icy) * Z;
    const float Xm = m.r[0] * X + m.r[1] * Y + m.r[2] * Z + m.t[0];
    const float Ym = m.r[3] * X + m.r[4] * Y + m.r[5] * Z + m.t[1];
    const float Zm = m.r[6] * X + m.r[7] * Y + m.r[8] * Z + m.t[2];
    if (!(Zm > 0.0f)) return out;
    const float u = m.fx * Xm / Zm + m.cx;
    const float v = m.fy * Ym / Zm + m.cy;
    // [-0.5, width - 0.5) rounds to a column of the image (NaN fails the test).
    if (!(u >= -0.5f && u < float(width) - 0.5f && v >= -0.5f && v < float(height) - 0.5f))
        return out;
    out.x = min(uint32_t(__float2int_rd(u + 0.5f)), width - 1);
    out.y = min(uint32_t(__float2int_rd(v + 0.5f)), height - 1);
    out.magnitude = m.fxBaseline / Zm;
    out.inside = true;
    return out;
}

// The warped disparity as the key of the atomic maximum: its sign bit forced on, so that among
// negative floats the larger pattern is the larger magnitude, and every key exceeds the 0.0 of
// an untouched target.
__device__ inline uint32_t warpKey(float magnitude)
{
    return __float_as_uint(magnitude) | 0x80000000u;
}

// The previous variance carried to the target: V (d' / d)^4, the first-order change of a
// disparity's variance when its depth changes, plus the rounding variance. A negative (or NaN)
// variance counts as 0, so that the result is never negative and orders as unsigned bits.
__device__ inline float warpedVariance(float variance, float previousMagnitude,
                                       float warpedMagnitude)
{
    const float ratio = warpedMagnitude / previousMagnitude;
    const float ratio2 = ratio * ratio;
    return fmaxf(variance, 0.0f) * (ratio2 * ratio2) + kWarpRoundingVariance;
}

}  // namespace

// First pass: the atomic maximum of the keys; every thread also clears the warped variance at
// its own pixel for the second pass.
__global__ void warpDisparityKernel(const float* previousDisparity, uint32_t* warpedKeys,
                                    float* warpedVarianceMap, uint32_t width, uint32_t height,
                                    uint32_t previousDisparityPitch, uint32_t warpedDisparityPitch,
                                    uint32_t warpedVariancePitch, WarpMotion motion)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    warpedVarianceMap[size_t(y) * warpedVariancePitch + x] = 0.0f;
    const float d = previousDisparity[size_t(y) * previousDisparityPitch + x];
    const WarpedPixel target = warpPixel(motion, x, y, d, width, height);
    if (!target.inside) return;
    atomicMax(&warpedKeys[size_t(target.y) * warpedDisparityPitch + target.x],
              warpKey(target.magnitude));
}

// Second pass: pixels whose key won their target offer their propagated variance; the largest
// wins (non-negative floats order like their bit patterns).
__global__ void warpVarianceKernel(const float* previousDisparity, const float* previousVariance,
                                   const uint32_t* warpedKeys, uint32_t* warpedVarianceBits,
                                   uint32_t width, uint32_t height, uint32_t previousDisparityPitch,
                                   uint32_t previousVariancePitch, uint32_t warpedDisparityPitch,
                                   uint32_t warpedVariancePitch, WarpMotion motion)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const float d = previousDisparity[size_t(y) * previousDisparityPitch + x];
    const WarpedPixel target = warpPixel(motion, x, y, d, width, height);
    if (!target.inside) return;
    const uint32_t key = warpKey(target.magnitude);
    if (warpedKeys[size_t(target.y) * warpedDisparityPitch + target.x] != key) return;
    const float v = warpedVariance(previousVariance[size_t(y) * previousVariancePitch + x], -d,
                                   target.magnitude);
    atomicMax(&warpedVarianceBits[size_t(target.y) * warpedVariancePitch + target.x],
              __float_as_uint(v));
}

// Targets that no pixel reached are marked occluded.
__global__ void fillBufferKernel(float* warpedDisparity, uint32_t width, uint32_t height,
                                 uint32_t pitch)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    float& d = warpedDisparity[size_t(y) * pitch + x];
    if (d == 0.0f) d = kOccluded;
}

void warpPreviousDisparity(const float* d_pPreviousDisparity, const float* d_pPreviousVariance,
                           float* d_pWarpedPreviousDisparity, float* d_pWarpedPreviousVariance,
                           float* /*d_pTmpBuffer*/, uint32_t width, uint32_t height,
                           uint32_t previousDisparityPitch, uint32_t previousVariancePitch,
                           uint32_t warpedPreviousDisparityPitch,
                           uint32_t warpedPreviousVariancePitch, uint32_t /*tmpBufferPitch*/,
                           float r00, float r01, float r02, float r10, float r11, float r12,
                           float r20, float r21, float r22, float t0, float t1, float t2, float fx,
                           float ifx, float fy, float ify, float cx, float icx, float cy, float icy,
                           float baseline)
{
    if (width == 0 || height == 0) return;
    const WarpMotion motion{{r00, r01, r02, r10, r11, r12, r20, r21, r22},
                            {t0, t1, t2},
                            fx,
                            ifx,
                            fy,
                            ify,
                            cx,
                            icx,
                            cy,
                            icy,
                            fx * baseline};
    uint32_t* keys = reinterpret_cast<uint32_t*>(d_pWarpedPreviousDisparity);
    const dim3 grid = grid2D(width, height), block = block2D();
    GPU_LAUNCH(warpDisparityKernel, grid, block, 0, 0)
    (d_pPreviousDisparity, keys, d_pWarpedPreviousVariance, width, height, previousDisparityPitch,
     warpedPreviousDisparityPitch, warpedPreviousVariancePitch, motion);
    GPU_LAUNCH(warpVarianceKernel, grid, block, 0, 0)
    (d_pPreviousDisparity, d_pPreviousVariance, keys,
     reinterpret_cast<uint32_t*>(d_pWarpedPreviousVariance), width, height, previousDisparityPitch,
     previousVariancePitch, warpedPreviousDisparityPitch, warpedPreviousVariancePitch, motion);
    GPU_LAUNCH(fillBufferKernel, grid, block, 0, 0)
    (d_pWarpedPreviousDisparity, width, height, warpedPreviousDisparityPitch);
}
