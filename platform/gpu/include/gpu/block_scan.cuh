// Block-wide inclusive scan over 64 or 128 threads, for both builds: each warp scans with
// shuffles, the warp totals are scanned by the first warp, and each warp adds the total of the
// warps before it. One barrier-separated shared array of kThreads / 32 values is the only
// working storage (the caller provides it, e.g. inside its dynamic shared memory).
#pragma once

#include "gpu/runtime.h"

namespace gpu {

template <int kThreads>
struct BlockScan {
    static_assert(kThreads == 64 || kThreads == 128, "64 or 128 threads");
    static constexpr int kWarps = kThreads / 32;

    // Shared values the scan needs (kWarps of T).
    template <class T>
    static constexpr int storageBytes()
    {
        return kWarps * static_cast<int>(sizeof(T));
    }

    // Inclusive scan of one value per thread (threadIdx.x in 0 .. kThreads - 1); every thread of
    // the block must call it. Returns the sum of the values of threads 0 .. threadIdx.x, and the
    // block's total in *total when given. `warpTotals` may be reused after the call returns.
    template <class T>
    static __device__ T inclusive(T value, T* warpTotals, T* total = nullptr)
    {
        const unsigned lane = threadIdx.x & 31u;
        const unsigned warp = threadIdx.x >> 5;
        for (int offset = 1; offset < 32; offset <<= 1) {
            const T other = __shfl_up_sync(0xffffffffu, value, offset);
            if (lane >= static_cast<unsigned>(offset)) value += other;
        }
        if (lane == 31) warpTotals[warp] = value;
        __syncthreads();
        if (warp == 0) {
            T t = lane < static_cast<unsigned>(kWarps) ? warpTotals[lane] : T(0);
            for (int offset = 1; offset < kWarps; offset <<= 1) {
                const T other = __shfl_up_sync(0xffffffffu, t, offset);
                if (lane >= static_cast<unsigned>(offset)) t += other;
            }
            if (lane < static_cast<unsigned>(kWarps)) warpTotals[lane] = t;
        }
        __syncthreads();
        if (warp > 0) value += warpTotals[warp - 1];
        if (total != nullptr) *total = warpTotals[kWarps - 1];
        __syncthreads();
        return value;
    }

    // Inclusive scan in place of `line[0 .. length)` (shared memory): each thread sums a
    // contiguous run of ceil(length / kThreads) values, the run totals are scanned with
    // inclusive(), and each run is rewritten with its prefix. Every thread must call it.
    template <class T>
    static __device__ void inclusiveInPlace(T* line, int length, T* warpTotals)
    {
        const int run = (length + kThreads - 1) / kThreads;
        const int begin = static_cast<int>(threadIdx.x) * run;
        const int end = begin + run < length ? begin + run : length;
        T sum = T(0);
        for (int i = begin; i < end; ++i) sum += line[i];
        T prefix = inclusive(sum, warpTotals) - sum;
        for (int i = begin; i < end; ++i) {
            prefix += line[i];
            line[i] = prefix;
        }
        __syncthreads();
    }
};

}  // namespace gpu
