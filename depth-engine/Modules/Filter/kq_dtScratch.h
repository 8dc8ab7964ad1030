// Scratch planes and size limits of the stages that build or read the domain-transform arms.
#pragma once

#include <cstdint>

#include "Modules/Utils/kq_stage.h"
#include "fennick.h"
#include "kq_depthcommon.h"
#include "kq_scratch.h"

// Whether a width x height plane fits the context's level-0 planes, arm maps and square planes.
inline bool servesArmPlanes(const StereoDispGpu& ctx, uint32_t width, uint32_t height)
{
    return width > 0 && height > 0 && width <= ctx._width && height <= ctx._height;
}

// The context's scratch as the arm stages address it: D(0), D(1) for the unpacked row arms,
// Q(0) to Q(5) for derivative planes, transposed lines and unpacked column arms.
struct DtScratch {
    explicit DtScratch(const StereoDispGpu& ctx)
        : dPitch(ctx._widthPitchFloatBytes / 4),
          qPitchBytes(ctx._squareWidthDsiPitchBytes),
          qPitch(ctx._squareWidthDsiPitchBytes / 4),
          qStrideBytes(ctx._squareWidthDsiPitchBytes * ctx._squareWidth)
    {
        for (uint32_t k = 0; k < 2; ++k)
            rowArms[k] = reinterpret_cast<uint32_t*>(workPlane(ctx, scratch::kDtRowArms + k));
        for (uint32_t k = 0; k < kSquarePlaneCount; ++k) q[k] = squarePlane(ctx, k);
        columnArms[0] = reinterpret_cast<uint32_t*>(q[4]);
        columnArms[1] = reinterpret_cast<uint32_t*>(q[5]);
    }

    uint32_t* rowArms[2];
    uint32_t* columnArms[2];
    float* q[kSquarePlaneCount];
    uint32_t dPitch;        // elements
    uint32_t qPitchBytes;   // bytes
    uint32_t qPitch;        // elements
    uint32_t qStrideBytes;  // bytes between square planes
};

// Geometry of a line kernel of kThreads threads over `lines` lines of `length` pixels keeping
// `bytesPerPixel` bytes per pixel in shared memory.
template <uint32_t kThreads>
struct LineLaunch {
    LineLaunch(uint32_t lines, uint32_t length, uint32_t bytesPerPixel, uint32_t depth = 1)
        : grid(1, lines, depth),
          block(kThreads),
          sharedBytes(lineSharedBytes<kThreads>(length, bytesPerPixel)),
          widthSmem(int(alignUp32(length)))
    {
    }
    dim3 grid, block;
    size_t sharedBytes;
    int widthSmem;
};
