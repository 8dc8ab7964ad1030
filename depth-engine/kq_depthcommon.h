// Shared notions of the depth engine: pyramid level sizes and disparity ranges, and the scratch
// planes every stage and pipeline addresses through the context.
//
// clang-format off
//   D(k) = workPlane(ctx, k)         k = 0..36, level-0 float planes of pitch
//                                    P = _widthPitchFloatBytes (D(0)..D(20) private to stage
//                                    wrappers, D(21).. handed out by the entry points)
//   p_k  = pipelinePlane(ctx, f, k)  k = 0..9, D(21 + f._scratchIndex + k)
//   Q(k) = squarePlane(ctx, k)       k = 0..5, square planes that hold a level-0 plane or its
//                                    transpose, pitch _squareWidthDsiPitchBytes
// clang-format on
//
// A map of level L in a level-0 plane uses its first heightLvl[L] rows and widthLvl[L] columns,
// always with pitch P.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fennick.h"

constexpr int kPyramidLevels = 4;
constexpr uint32_t kWorkPlaneCount = 37;
constexpr uint32_t kFirstEntryPlane = 21;
constexpr uint32_t kPipelinePlaneCount = 10;
constexpr uint32_t kSquarePlaneCount = 6;
// _scratchIndex of a frame from host memory and from device memory.
constexpr uint32_t kScratchIndexHost = 3;
constexpr uint32_t kScratchIndexDevice = 0;

// Size of the next coarser pyramid level along one dimension.
constexpr uint32_t nextLevelSize(uint32_t size) { return (size + 1) >> 1; }

// Inclusive disparity range; count() is the number of cost-volume planes.
struct DisparityRange {
    int32_t minimum;
    int32_t maximum;
    constexpr int32_t count() const { return maximum - minimum + 1; }
};

// Level-L range: both level-0 bounds shifted right by L bits (arithmetic, so -3 >> 3 = -1).
inline DisparityRange levelDisparityRange(const StereoDispGpu& ctx, int level)
{
    return {ctx._minDisparity >> level, ctx._maxDisparity >> level};
}

// Byte size S of one level-0 float plane.
inline size_t workPlaneBytes(const StereoDispGpu& ctx)
{
    return size_t(ctx.heightLvl[0]) * ctx._widthPitchFloatBytes;
}

// D(k).
inline float* workPlane(const StereoDispGpu& ctx, uint32_t k)
{
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(ctx.d_pDsi) +
                                    k * workPlaneBytes(ctx));
}

// p_k of the frame described by out.
inline float* pipelinePlane(const StereoDispGpu& ctx, const FrameOutput& out, uint32_t k)
{
    return workPlane(ctx, kFirstEntryPlane + out._scratchIndex + k);
}

// Q(k).
inline float* squarePlane(const StereoDispGpu& ctx, uint32_t k)
{
    const size_t bytes = size_t(ctx._squareWidthDsiPitchBytes) * ctx._squareWidth;
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(ctx.d_pDsiAdCensus) + k * bytes);
}

// Whether a width x height map fits the context's level-0 planes (the work planes D(k) and the
// census buffers), which stage wrappers use as scratch. A wrapper given a larger map leaves it
// as it is rather than write past its scratch.
inline bool fitsLevel0Planes(const StereoDispGpu& ctx, uint32_t width, uint32_t height)
{
    return width <= ctx._width && height <= ctx._height;
}

// Whether a width x height plane, or its transpose, fits a square plane Q(k).
inline bool fitsSquarePlane(const StereoDispGpu& ctx, uint32_t width, uint32_t height)
{
    return width <= ctx._squareWidth && height <= ctx._squareWidth;
}

// Byte stride between the planes of a level-L cost volume (kIndexDsiBuffer, dsiIndexBuffer).
inline uint32_t levelVolumeStrideBytes(const StereoDispGpu& ctx, int level)
{
    return ctx._widthPitchFloatBytes * ctx.heightLvl[level];
}

// The check of the guarded calls: 0 when the handle is enabled and the calling thread's current
// CUDA context is the one recorded at initialisation (its handle, alive with the same id), else 8.
uint32_t checkDepthCaller(const StereoDispGpu* ctx);
