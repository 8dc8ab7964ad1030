// Kernels written in phases (gpu/phases.h) for the CPU device's tests, with their host wrappers.
#pragma once

#include "gpu/runtime.h"

namespace kqtest {

// out[i] = shuffle `kind` (0 idx, 1 up, 2 down, 3 xor) of in[i] (-1 beyond n) with `param` and
// `width` among the lanes of `mask`, in blocks of 96 threads; lanes outside the mask write -7.
void phasedShuffle(const int* in, int* out, int n, int kind, int param, int width, unsigned mask);
// Block scans in phases: of one value per thread (blocks of `threads` = 64 or 128), and in place
// over one line of `length` values (one block).
void phasedBlockScan(const int* in, int* out, int n, int threads);
void phasedBlockScanLine(const float* in, float* out, int length, int threads);
// Blocks of 8 x 4 x 2 threads: each thread's value (a per-thread value kept across two
// barriers) plus its mirror's through shared memory; out gets 4 ints per thread: the sum and
// threadIdx; threads with odd x skip the middle phase with `continue`.
void phasedExchange(const int* in, int* out, int blocks);
// Plane-major: out(x, y, k) = in(x, y) * (k + 1) over `planes` planes of width x height.
void phasedPlanes(const float* in, float* out, int width, int height, int planes);

// Planted faults of the convention.
void faultReturnInThreadLoop(int* out, int block);   // odd threads return inside a loop
void faultBarrierInThreadLoop(int* out, int block);  // GPU_BARRIER() inside a thread loop
void faultRaceInPhase(int* data, int block);         // reads a neighbour written in the phase
void faultSmallPerThread(int* out, int block);       // per-thread storage of 32 slots

}  // namespace kqtest
