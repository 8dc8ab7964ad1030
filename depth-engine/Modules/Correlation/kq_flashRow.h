// The opening of the fused Flash passes (flashLevel0.cu, flashHypothesisLevel.cu), shared by
// their lanes and one-pixel forms: a block per image row, whose threads load the row's census
// tables into shared memory before a barrier.
#pragma once

#include <cstdint>

#include "Modules/Correlation/kq_cost.h"
#include "gpu/phases.h"

// The block's row once its tables are loaded: the left view's signatures of the row, and in
// shared memory the right view's (the candidates) and the census cost of each Hamming distance.
struct CensusRow {
    uint32_t y;
    const uint64_t* left;
    const uint64_t* candidates;
    const float* costOfDistance;
    PlaneRange range;
    int count;  // disparities of the range
    // The census cost of the left signature `signature` against candidate column `column`.
    __device__ float cost(uint64_t signature, uint32_t column) const
    {
        return costOfDistance[__popcll(signature ^ candidates[column])];
    }
};

// Opens the phases of a row pass (the first call of its body) on blockIdx.y, with the census
// pair and range of `v` and `t` (a pass's planes and terms: left, right, censusPitch;
// kMinimumDisparity, kMaximumDisparity, lambdaCensus): each thread loads its share of the tables
// and then calls loadMore(thread, threads) for the pass's own, before the barrier.
template <class Planes, class Terms, class LoadMore>
__device__ __forceinline__ CensusRow openCensusRow(const Planes& v, const Terms& t, uint32_t width,
                                                   LoadMore loadMore)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(uint64_t, candidates);
    __shared__ float costOfDistance[65];
    const uint32_t y = blockIdx.y;
    const uint64_t* rightRow = v.right + size_t(y) * v.censusPitch;
    GPU_THREAD_LOOP
    {
        loadCensusRowTables(threadIdx.x, blockDim.x, rightRow, width, t.lambdaCensus, candidates,
                            costOfDistance);
        loadMore(threadIdx.x, blockDim.x);
    }
    GPU_BARRIER();
    const PlaneRange range(t.kMinimumDisparity, t.kMaximumDisparity);
    return CensusRow{
        y, v.left + size_t(y) * v.censusPitch, candidates, costOfDistance, range, int(range.count)};
}

// The same without tables of the pass's own.
template <class Planes, class Terms>
__device__ __forceinline__ CensusRow openCensusRow(const Planes& v, const Terms& t, uint32_t width)
{
    return openCensusRow(v, t, width, [](uint32_t, uint32_t) {});
}
