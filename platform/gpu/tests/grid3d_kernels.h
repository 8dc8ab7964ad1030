// Kernels over three-dimensional grids of three-dimensional blocks, with their host wrappers:
// one per way the CPU device runs a block's threads (the plain loop, fibers after a barrier, a
// kernel in phases). Each launches on the default stream; the tests read errors with
// cudaGetLastError.
#pragma once

#include "gpu/runtime.h"

namespace kqtest {

// Ints each thread writes, at record (z * H + y) * W + x of its global cell (x, y, z), where W and
// H are the grid's width and height in threads:
//   0: times the cell was visited (an atomic count), 1-3: blockIdx, 4-6: threadIdx,
//   7: gridDim.z, 8: blockDim.z,
//   9: the value of the block's mirror thread (linear index n - 1 - t) read after a barrier,
//   10: the value of the lane t ^ 16 read by a shuffle,
//   11: the count of the block's threads in its last z layer (__syncthreads_count), or in the
//       plain kernel the lanes of the thread's warp (__activemask, no thread diverges there).
// A thread's value is t + 1024 * blockIdx.z; fields that a kernel does not compute hold -1.
constexpr int kGridRecord = 12;
// The largest block of the kernels with a barrier (a multiple of 32 threads there).
constexpr unsigned kGridMaxThreads = 512;

// out must hold kGridRecord ints per thread of the launch, its hit counts zero.
void gridPlain(dim3 grid, dim3 block, int* out);   // fields 0-8, 11
void gridFibers(dim3 grid, dim3 block, int* out);  // fields 0-11
void gridPhases(dim3 grid, dim3 block, int* out);  // fields 0-10
// The threads of the first z layer (whole warps: X * Y a multiple of 32) write fields 0-8 and
// exit; the others then shuffle (field 10), so that a thread of a later layer is the first to
// reach a warp function.
void gridLateWarp(dim3 grid, dim3 block, int* out);

}  // namespace kqtest
