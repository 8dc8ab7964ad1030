// Pieces shared by the cost stages: the disparity planes of a stage, the bounded cost, the
// Flash census constants, and the hypotheses of the multi-hypothesis score.
#pragma once

#include <cfloat>
#include <cstdint>

#include "gpu/runtime.h"

// Disparity range of a cost stage: planes k = 0 .. count - 1 for d = minimum + k, counted in 64
// bits so that no range overflows.
struct PlaneRange {
    int32_t minimum;
    int64_t count;
    __device__ PlaneRange(int32_t minDisparity, int32_t maxDisparity)
        : minimum(minDisparity), count(int64_t(maxDisparity) - minDisparity + 1)
    {
    }
    // Candidate column of reference column x at plane k, limited to 0 .. width - 1.
    __device__ uint32_t column(uint32_t x, int64_t k, uint32_t width) const
    {
        const int64_t c = int64_t(x) + minimum + k;
        return c < 0 ? 0u : (c >= int64_t(width) ? width - 1 : uint32_t(c));
    }
};

// 1 - exp(-v / lambda), bounded in [0, 1) for a positive lambda; a zero lambda saturates at once.
__device__ inline float saturatingCost(float v, float lambda)
{
    if (lambda == 0.0f) return v > 0.0f ? 1.0f : 0.0f;
    return 1.0f - expf(-v / lambda);
}

// One thread's share, inside a thread loop, of a row block's census tables (thread `t` of
// `threads`): the right view's signatures of the row, and the saturated cost of each Hamming
// distance 0 to 64.
__device__ inline void loadCensusRowTables(uint32_t t, uint32_t threads, const uint64_t* rightRow,
                                           uint32_t width, float lambdaCensus, uint64_t* signatures,
                                           float* costOfDistance)
{
    for (uint32_t i = t; i < width; i += threads) signatures[i] = rightRow[i];
    for (uint32_t h = t; h < 65; h += threads)
        costOfDistance[h] = saturatingCost(float(h), lambdaCensus);
}

// The Flash score's census: deviation and lambda, and the threads of a cost block (one block
// per row).
constexpr float kFlashCensusDeviation = 2.0f;
constexpr float kFlashCensusLambda = 32.0f;
constexpr uint32_t kCostThreads = 256;

// Threads of a block that takes a row one pixel a thread: the row's passes of at most
// kCostThreads threads made equal, in whole warps, so that the last pass leaves few idle.
inline uint32_t rowThreadsOfPixels(uint32_t width)
{
    const uint32_t passes = (width + kCostThreads - 1) / kCostThreads;
    const uint32_t perPass = (width + passes - 1) / passes;
    return (perPass + 31) / 32 * 32;
}

// min(|h - d|, offset)^2; the minimum is fminf's for an offset that is a number (a distance that
// is not a number gives the offset), in a form that vectorises.
__device__ inline float hypothesisPenalty(float h, float d, float offset)
{
    const float a = fabsf(h - d);
    const float t = a < offset ? a : offset;
    return t * t;
}

// The hypotheses of one pixel: four directions, and the previous frame when kTemporal.
template <bool kTemporal>
struct Hypotheses {
    float left, right, top, bottom, previous;
    __device__ float penalty(float d, float offset) const
    {
        float sum = hypothesisPenalty(left, d, offset) + hypothesisPenalty(right, d, offset) +
                    hypothesisPenalty(top, d, offset) + hypothesisPenalty(bottom, d, offset);
        if (kTemporal) sum += hypothesisPenalty(previous, d, offset);
        return sum;
    }
};

// Whether hypothesis h lies offset or more from every d of dFirst .. dLast, or is not a number:
// then min(|h - d|, offset) is offset over the chunk.
__device__ inline bool farFromChunk(float h, float dFirst, float dLast, float offset)
{
    return !(h - dLast < offset && dFirst - h < offset);
}

// 1 / (2 coupling) formed in double and rounded to float; a zero coupling gives the largest
// float, so that any distance from the hypotheses is prohibitive and none gives 0 * infinity.
inline float preCoupling(float couplingParamater)
{
    if (couplingParamater == 0.0f) return FLT_MAX;
    return float(1.0 / (2.0 * double(couplingParamater)));
}
