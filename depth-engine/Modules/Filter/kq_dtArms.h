// Packed domain-transform arms and the line helpers of the kernels that use them.
//
// Arm word (32 bits, one per pixel and image): bits 31..16 the left (or up) arm, bits 15..0 the
// right (or down) arm, each a count of pixels read back as a signed 16-bit field. Packed arm
// (64 bits): bits 63..32 the word of the first image given to the builder, bits 31..0 the word of
// the second. The row map is indexed [y][x], the column map [x][y] (stored transposed).
#pragma once

#include <cstdint>

#include "gpu/block_scan.cuh"
#include "gpu/phases.h"
#include "gpu/runtime.h"

__host__ __device__ inline uint32_t armWord(int left, int right)
{
    return (uint32_t(uint16_t(left)) << 16) | uint16_t(right);
}
__host__ __device__ inline uint64_t packArmWords(uint32_t first, uint32_t second)
{
    return (uint64_t(first) << 32) | second;
}
__host__ __device__ inline uint32_t firstArmWord(uint64_t packed) { return uint32_t(packed >> 32); }
__host__ __device__ inline uint32_t secondArmWord(uint64_t packed) { return uint32_t(packed); }
__host__ __device__ inline int leftArmOf(uint32_t word) { return int16_t(uint16_t(word >> 16)); }
__host__ __device__ inline int rightArmOf(uint32_t word) { return int16_t(uint16_t(word)); }

// The support [low, high] of position x of a line of `length` pixels: the arms, kept inside the
// line whatever the map holds, so every segment has at least one pixel.
struct ArmSegment {
    int low, high;
    __host__ __device__ int count() const { return high - low + 1; }
};

__host__ __device__ inline ArmSegment armSegment(int x, int left, int right, int length)
{
    left = left < 0 ? 0 : (left > x ? x : left);
    right = right < 0 ? 0 : (right > length - 1 - x ? length - 1 - x : right);
    return {x - left, x + right};
}

__host__ __device__ inline ArmSegment armSegment(int x, uint32_t word, int length)
{
    return armSegment(x, leftArmOf(word), rightArmOf(word), length);
}

// Sum over [low, high] of a line that holds its inclusive prefix sums (0 before position 0).
__device__ inline float segmentSum(const float* prefix, int low, int high)
{
    return prefix[high] - (low > 0 ? prefix[low - 1] : 0.0f);
}

// Exact counts of a line's pixels that carry a weight: a line of 0/1 flags, whose prefix sums stay
// whole numbers, exact in float for any line the kernels serve. A difference of two prefix sums
// of the weights themselves leaves a rounding residue where every weight of the segment is 0;
// the count tells such a segment apart.
__device__ inline float weightedPixel(float weight) { return weight != 0.0f ? 1.0f : 0.0f; }

// Whether [low, high] holds a counted pixel, from the prefix sums of a count line.
__device__ inline bool segmentCounts(const float* counts, int low, int high)
{
    return segmentSum(counts, low, high) > 0.5f;
}

// One thread loop of a line kernel of kThreads threads (in phases): body(i) for every i in
// [0, n), thread t taking t, t + kThreads, ... On the CPU device the loop expansion walks the line
// in order instead, which leaves the results alone because the positions of one phase are
// independent; body must not read threadIdx.
template <int kThreads, class Body>
__device__ inline void lineLoop(int n, Body body)
{
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion()) {
        for (int i = 0; i < n; ++i) body(i);
        return;
    }
#endif
    GPU_THREAD_LOOP
    {
        for (int i = threadIdx.x; i < n; i += kThreads) body(i);
    }
}

// Turns `count` staged lines of `length` floats, widthSmem apart in shared memory, into their
// inclusive prefix sums. The caller has passed a barrier after staging; the scan ends with one.
// `scanStorage` is the block scan's working storage after the lines.
template <int kThreads>
__device__ void scanLines(float* lines, int count, int length, int widthSmem, float* scanStorage)
{
    for (int l = 0; l < count; ++l)
        gpu::BlockScan<kThreads>::inclusiveInPlace(lines + l * widthSmem, length, scanStorage);
}
