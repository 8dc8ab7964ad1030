// Block-wide inclusive scan over 64 or 128 threads, for both builds: each warp scans with
// shuffles, the warp totals are scanned by the first warp, and each warp adds the total of the
// warps before it. One barrier-separated shared array of kThreads / 32 values is the only
// working storage (the caller provides it, e.g. inside its dynamic shared memory).
//
// inclusive(value) is called by each thread of an ordinary kernel; inclusive(PerThread) and
// inclusiveInPlace are written in phases (gpu/phases.h): they stand between the thread loops of a
// kernel in phases, or in an ordinary kernel after its first barrier. Both forms add the same
// values in the same order, so they give the same bits.
#pragma once

#include "gpu/phases.h"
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

    // Inclusive scan of one value per thread, in place, in phases; every thread of the block
    // reaches it. The block's total is in warpTotals[kWarps - 1] afterwards, until the next scan.
    template <class T>
    static __device__ void inclusive(PerThread<T, kThreads>& value, T* warpTotals)
    {
#if !defined(__CUDACC__)
        if (::kqgpu::loopExpansion()) {
            T v[kThreads];
            for (int t = 0; t < kThreads; ++t) v[t] = value[unsigned(t)];
            laneScan(v, warpTotals);
            for (int t = 0; t < kThreads; ++t) value[unsigned(t)] = v[t];
            return;
        }
#endif
        PerThread<T, kThreads> other;
        for (int offset = 1; offset < 32; offset <<= 1) {
            shufflePhase<Shuffle::Up>(other, value, offset);
            GPU_THREAD_LOOP
            {
                if ((threadIdx.x & 31u) >= unsigned(offset)) GPU_MINE(value) += GPU_MINE(other);
            }
        }
        // Every warp scans the warp totals (the first one's result is kept): no lane of a
        // shuffle is missing, and the other warps' values are never read.
        PerThread<T, kThreads> total;
        GPU_THREAD_LOOP
        {
            if ((threadIdx.x & 31u) == 31u) warpTotals[threadIdx.x >> 5] = GPU_MINE(value);
        }
        GPU_BARRIER();
        GPU_THREAD_LOOP
        {
            const unsigned lane = threadIdx.x & 31u;
            GPU_MINE(total) = lane < unsigned(kWarps) ? warpTotals[lane] : T(0);
        }
        for (int offset = 1; offset < kWarps; offset <<= 1) {
            shufflePhase<Shuffle::Up>(other, total, offset);
            GPU_THREAD_LOOP
            {
                if ((threadIdx.x & 31u) >= unsigned(offset)) GPU_MINE(total) += GPU_MINE(other);
            }
        }
        GPU_THREAD_LOOP
        {
            if (threadIdx.x < unsigned(kWarps)) warpTotals[threadIdx.x] = GPU_MINE(total);
        }
        GPU_BARRIER();
        GPU_THREAD_LOOP
        {
            if (threadIdx.x >= 32u) GPU_MINE(value) += warpTotals[(threadIdx.x >> 5) - 1];
        }
        GPU_BARRIER();
    }

#if !defined(__CUDACC__)
    // The shuffle tree of inclusive() over the lanes of each warp (a lane adds the value `offset`
    // lanes below it, all lanes reading the values before the step), then the same over the warp
    // totals, which go to warpTotals, and the total of the warps before each lane's.
    template <class T>
    static void laneScan(T* value, T* warpTotals)
    {
        for (int w = 0; w < kWarps; ++w)
            for (int offset = 1; offset < 32; offset <<= 1)
                for (int l = 31; l >= offset; --l) value[w * 32 + l] += value[w * 32 + l - offset];
        T totals[kWarps];
        for (int w = 0; w < kWarps; ++w) totals[w] = value[w * 32 + 31];
        for (int offset = 1; offset < kWarps; offset <<= 1)
            for (int l = kWarps - 1; l >= offset; --l) totals[l] += totals[l - offset];
        for (int w = 0; w < kWarps; ++w) warpTotals[w] = totals[w];
        for (int t = 32; t < kThreads; ++t) value[t] += totals[(t >> 5) - 1];
    }
#endif

    // Inclusive scan in place of `line[0 .. length)` (shared memory): each thread sums a
    // contiguous run of ceil(length / kThreads) values, the run totals are scanned with
    // inclusive(), and each run is rewritten with its prefix. Every thread must reach it.
    template <class T>
    static __device__ void inclusiveInPlace(T* line, int length, T* warpTotals)
    {
        const int run = (length + kThreads - 1) / kThreads;
#if !defined(__CUDACC__)
        // The loop expansion as lane loops: the same additions in the same order, without a
        // thread loop per step of the shuffle tree.
        if (::kqgpu::loopExpansion()) {
            T sum[kThreads], value[kThreads];
            for (int t = 0; t < kThreads; ++t) {
                const int begin = t * run, end = begin + run < length ? begin + run : length;
                T s = T(0);
                for (int i = begin; i < end; ++i) s += line[i];
                sum[t] = value[t] = s;
            }
            laneScan(value, warpTotals);
            for (int t = 0; t < kThreads; ++t) {
                const int begin = t * run, end = begin + run < length ? begin + run : length;
                T p = value[t] - sum[t];
                for (int i = begin; i < end; ++i) {
                    p += line[i];
                    line[i] = p;
                }
            }
            return;
        }
#endif
        PerThread<T, kThreads> sum, prefix;
        GPU_THREAD_LOOP
        {
            const int begin = int(threadIdx.x) * run;
            const int end = begin + run < length ? begin + run : length;
            T s = T(0);
            for (int i = begin; i < end; ++i) s += line[i];
            GPU_MINE(sum) = s;
            GPU_MINE(prefix) = s;
        }
        inclusive(prefix, warpTotals);
        GPU_THREAD_LOOP
        {
            const int begin = int(threadIdx.x) * run;
            const int end = begin + run < length ? begin + run : length;
            T p = GPU_MINE(prefix) - GPU_MINE(sum);
            for (int i = begin; i < end; ++i) {
                p += line[i];
                line[i] = p;
            }
        }
        GPU_BARRIER();
    }
};

}  // namespace gpu
