// Kernels in phases: a kernel body split at its barriers into loops over the block's threads, so
// that the CPU device runs each phase as a plain loop instead of switching between fibers.
//
//   __global__ void k(...)
//   {
//       GPU_PHASES();                         // first statement of the body
//       gpu::PerThread<float, 128> sum;       // values that live across a barrier
//       GPU_THREAD_LOOP { GPU_MINE(sum) = in[threadIdx.x]; }
//       GPU_BARRIER();
//       GPU_THREAD_LOOP { out[threadIdx.x] = GPU_MINE(sum) + ...; }
//   }
//
// Under nvcc a thread loop is a loop of one iteration, GPU_BARRIER() is __syncthreads() and
// PerThread<T, N> is one T. On the CPU device the same source has two expansions: the loop
// expansion (GPU_PHASES makes the body run once per block and each thread loop visit every
// thread) and the fiber expansion of checked mode (as on the GPU). The rules, which checked mode
// enforces where it can:
//  - Code outside the thread loops is block-uniform: it reads only the arguments, blockIdx,
//    blockDim, gridDim, shared memory and values computed from them, the same in every thread.
//    A variable declared there is one per block in the loop expansion and one per thread on the
//    GPU, so no thread loop assigns it; values per thread that live across a barrier are
//    PerThread storage, read and written through GPU_MINE inside thread loops.
//  - No `return` or `break` in a thread loop's body (outside loops nested in it): `continue` ends
//    the body for the thread that runs. A block-uniform `return` outside the loops is allowed.
//  - Barriers (GPU_BARRIER), warp operations and block scans stand outside the thread loops,
//    where every thread of the block reaches them; nothing in a thread loop calls __syncthreads,
//    __syncwarp or the __shfl_*, ballot and vote functions.
//  - A thread loop's iterations in one phase may run in any order (checked mode runs them
//    forward, in reverse and shuffled): threads of one phase communicate only across a barrier.
#pragma once

#include "gpu/runtime.h"

#if defined(__CUDACC__)

namespace gpu {
template <class T, unsigned kThreads>
class PerThread {
public:
    __device__ T& operator[](unsigned) { return value_; }
    __device__ const T& operator[](unsigned) const { return value_; }

private:
    T value_;
};
}  // namespace gpu

#define GPU_PHASES() ((void)0)
#define GPU_BARRIER() __syncthreads()
#define GPU_THREAD_LOOP for (unsigned kqSlot_ = 0; kqSlot_ < 1; ++kqSlot_)
#define GPU_MINE(name) (name)[kqSlot_]

#else
#include "gpu/cpu/phases.h"
#endif

namespace gpu {

// Linear index of the running thread in its block, and its lane in its warp.
__device__ inline unsigned linearThreadIndex()
{
    return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

// The shuffles of shufflePhase.
enum class Shuffle { Idx, Up, Down, Xor };

// Warp shuffles of per-thread values, standing between thread loops: every thread of the block
// whose lane is in `mask` gets into dst the src of its source lane (its own src when the source
// is out of its segment, outside the mask or the block). Lanes outside the mask keep dst.
template <Shuffle kOp, class T, unsigned N>
__device__ void shufflePhase(PerThread<T, N>& dst, const PerThread<T, N>& src, int param,
                             int width = 32, unsigned mask = 0xffffffffu)
{
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion()) {
        const unsigned n = blockDim.x * blockDim.y * blockDim.z;
        const int w = (width >= 1 && width <= 32 && (width & (width - 1)) == 0) ? width : 32;
        T read[32];
        for (unsigned base = 0; base < n; base += 32) {
            const unsigned lanes = n - base < 32 ? n - base : 32;
            for (unsigned l = 0; l < lanes; ++l) {
                const int j =
                    ::kqgpu::shuffleSourceLane(static_cast<::kqgpu::WarpOp>(kOp), int(l), param, w);
                const bool valid = unsigned(j) < lanes && ((mask >> j) & 1u);
                read[l] = src[base + (valid ? unsigned(j) : l)];
            }
            for (unsigned l = 0; l < lanes; ++l)
                if ((mask >> l) & 1u) dst[base + l] = read[l];
        }
        return;
    }
#endif
    GPU_THREAD_LOOP
    {
        const unsigned lane = linearThreadIndex() & 31u;
        if (!((mask >> lane) & 1u)) continue;
        const T v = GPU_MINE(src);
        switch (kOp) {
            case Shuffle::Idx:
                GPU_MINE(dst) = __shfl_sync(mask, v, param, width);
                break;
            case Shuffle::Up:
                GPU_MINE(dst) = __shfl_up_sync(mask, v, unsigned(param), width);
                break;
            case Shuffle::Down:
                GPU_MINE(dst) = __shfl_down_sync(mask, v, unsigned(param), width);
                break;
            case Shuffle::Xor:
                GPU_MINE(dst) = __shfl_xor_sync(mask, v, param, width);
                break;
        }
    }
}

}  // namespace gpu
