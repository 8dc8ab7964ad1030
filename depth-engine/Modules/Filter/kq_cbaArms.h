// Cross-based arm maps (d_pImageCbaArmRow [y][x], d_pImageCbaArmCol [x][y], one 32-bit word per
// pixel) and the limits of the kernels that build them.
//
// A word holds two arm sets: bits 16..31 the first (left) image's, bits 0..15 the second (right)
// image's. A set holds the arm toward smaller x (or y) in bits 8..15 and the arm toward larger x
// (or y) in bits 0..7, each counted in pixels beyond the centre pixel.
#pragma once

#include <cstdint>

#include "gpu/runtime.h"

// Arm kernels: blocks of kCbaBlockWidth x kCbaBlockRows pixels stage a tile reaching kCbaHalo
// pixels beyond the block on either side, so no arm is longer than kCbaHalo and no size above
// kCbaMaxSize (arms are at most size - 1 long) is served.
constexpr int kCbaBlockWidth = 64;
constexpr int kCbaBlockRows = 3;
constexpr int kCbaHalo = 32;
constexpr int kCbaTilePitch = kCbaBlockWidth + 2 * kCbaHalo;
constexpr int kCbaMaxSize = kCbaHalo + 1;
// Arms of the disparity map (cbaOcclusionCheck) reach at most this far.
constexpr int kCbaDisparityArmLimit = 31;
// Threads of the per-line kernels that copy or merge arm words.
constexpr int kCbaWordThreads = 384;

__host__ __device__ inline uint32_t cbaArmSet(int negative, int positive)
{
    return (uint32_t(negative & 0xff) << 8) | uint32_t(positive & 0xff);
}

__host__ __device__ inline uint32_t cbaArmWord(uint32_t firstSet, uint32_t secondSet)
{
    return (firstSet << 16) | (secondSet & 0xffffu);
}

// The arms of the first image's set: toward smaller x (or y), toward larger x (or y).
__host__ __device__ inline int cbaFirstNegativeArm(uint32_t word) { return int(word >> 24); }
__host__ __device__ inline int cbaFirstPositiveArm(uint32_t word)
{
    return int((word >> 16) & 0xffu);
}
