// Small kernels of the CPU device's tests, with their host wrappers. Each wrapper launches on
// the default stream; the tests read errors with cudaGetLastError.
#pragma once

#include <cstddef>

#include "gpu/runtime.h"

namespace kqtest {

// out(x, y) = a * in(x, y) + b over a pitched float plane (pitches in bytes), blocks of 32 x 8.
void scaleOffset(const float* in, size_t inPitch, float* out, size_t outPitch, int width,
                 int height, float a, float b);
// Launch with any configuration; the kernel writes 1 to flag[0].
void launchMarker(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, int* flag);
// value[0] = 10 * value[0] + digit on `stream`: the digits show the order in which launches ran.
void appendDigit(int* value, int digit, cudaStream_t stream);
// value[0] = 10 * value[0] + digitSymbol on `stream`, and digitSymbol set from host or device
// memory with cudaMemcpyToSymbolAsync (cudaMemcpyDefault) on `stream`.
void appendDigitSymbol(int* value, cudaStream_t stream);
cudaError_t setDigitSymbol(const int* source, cudaStream_t stream);
// Holds `stream`: sets started[0] = 1, then spins (through volatile pointers) until release[0] is
// set, for at most `bound` reads; then done[0] = 1, or 2 when the bound ran out.
void hold(int* started, const int* release, int* done, long long bound, cudaStream_t stream);
// Each block reverses its `block`-long chunk of data through static shared memory, `rounds`
// times, with barriers in the loop; data has blocks * block ints.
void reverseChunks(int* data, int blocks, int block, int rounds);
// The same through dynamic shared memory of exactly block ints.
void reverseChunksDynamic(int* data, int blocks, int block);
// Barriers inside divergent but uniform branches (the branch depends on blockIdx only) and
// in a loop whose trip count differs between blocks.
void uniformBranches(int* out, int blocks);
// out[i] = result of the shuffle `kind` (0 idx, 1 up, 2 down, 3 xor) of value in[i] with
// parameter `param` and width `width`, over threads in blocks of `block` threads.
void shuffle(const int* in, int* out, int n, int block, int kind, int param, int width);
// out[i] = ballot, any, all of (in[i] != 0) for the warp of i (three ints per thread).
void vote(const int* in, int* out, int n, int block);
// Block scan of in (blocks of kThreads = 64 or 128 values) into out; inPlace uses the run scan
// over a line of `length` values (one block).
void blockScan(const int* in, int* out, int n, int threads);
void blockScanLine(const float* in, float* out, int length, int threads);
// Atomics with contention: every thread adds to counters[0] (int), sum[0] (float, value 1),
// lowers mins[0] and raises maxs[0] to its index; n threads.
void atomicsContention(int* counter, float* sum, int* minimum, unsigned* maximum, int n);
// out[i] = tex2D<float>(tex, xs[i], ys[i]); texture of floats (any filter).
void sampleFloat(cudaTextureObject_t tex, const float* xs, const float* ys, float* out, int n);
void sampleUchar(cudaTextureObject_t tex, const float* xs, const float* ys, unsigned char* out,
                 int n);
void sampleUchar4(cudaTextureObject_t tex, const float* xs, const float* ys, uchar4* out, int n);
void sampleInt(cudaTextureObject_t tex, const float* xs, const float* ys, int* out, int n);
// out[i] = tex2D<float>(a, xs[i], ys[i]) + tex2D<float>(b, ...), every argument inside a struct.
void sampleSumInStruct(cudaTextureObject_t a, cudaTextureObject_t b, const float* xs,
                       const float* ys, float* out, int n);
// Constant memory: uploads coefficients, then out[i] = sum of coefficients * i.
cudaError_t setCoefficients(const float* host, int count);
// A copy of `count` bytes at byte `offset` to or from the 16 floats of the coefficients symbol.
enum class SymbolCopy { kTo, kToAsync, kFrom };
cudaError_t copyCoefficients(SymbolCopy how, void* other, size_t count, size_t offset,
                             cudaMemcpyKind kind);
void applyCoefficients(float* out, int n);
// Conversions of the device dialect: out[4 i ..] = rn, rz, uint rz, ll rn of in[i].
void conversions(const float* in, long long* out, int n);

// Each block writes its index into static shared memory, then checks after a barrier that
// every entry is its own (shared memory left over from an earlier block must not show).
void sharedReuse(int* errors, int blocks);
// out[i] = __syncthreads_count/and/or of (i % 3 == 0) and the 3-D thread index of each thread
// (blocks of 4 x 3 x 2), as five ints per thread.
void barrierVotesAnd3dIndex(int* out, int blocks);
// Warp reductions by shfl_down of double and unsigned long long, broadcast of lane 5 and
// `rounds` shuffles in a loop (more than the device keeps ahead); 4 values per warp.
void warpReductions(const double* in, unsigned long long* bits, double* out, int n, int rounds);
// Divergent warps: lanes 0-15 shuffle among themselves (mask 0xffff) `rounds` times while
// lanes 16-31 go to the barrier; out[i] = the half-warp sum for lanes < 16, else i.
void halfWarpMasks(int* out, int rounds);
// Blocks of 256 threads: b[block * n + j] = a[j] + c[j] for j < n <= 256, through static shared
// memory and a lambda that captures by reference, called after two barriers. Under
// AddressSanitizer each thread adds 1 to *stale when the stack below its frame is poisoned.
void stackObjectsAfterBarriers(const float* a, float* b, const float* c, unsigned n, int blocks,
                               int* stale);

// Planted faults for checked mode.
void faultMissingBarrier(int* data, int blocks, int block);  // reads neighbours without a barrier
// Each block reverses its chunk of in into out, both passed inside a struct (out in a struct
// nested in it); without `barrier` a thread reads the shared memory of another before it is
// written.
void reverseChunksInStruct(const int* in, int* out, int blocks, int block, bool barrier);
void faultHalfWarpShuffle(int* out, int block);         // half a warp skips a full-mask shuffle
void faultDynamicOverflow(int* out, int block);         // writes one int past the end
void faultDynamicFarOverflow(int* out, int block);      // writes 256 bytes past the end
void faultUnwrittenDynamicShared(int* out, int block);  // reads an entry no thread wrote
// The same with a static __shared__ int[64] and 64 threads; the read of an unwritten entry in the
// blocks after the first `complete`, which write every entry (out: blocks * 64 ints).
void faultStaticOverflow(int* out);
void faultUnwrittenStaticShared(int* out, unsigned blocks, unsigned complete);
// plane[x] = 2 * its texture's texel x, the texture reading plane (one row, 64 threads).
void faultTextureOfWritten(cudaTextureObject_t texture, float* plane, size_t pitch, int width);
// out[y] = the first padding byte of row y, one thread a row.
void faultPaddingRead(const unsigned char* plane, size_t pitch, int width, int height, int* out);
void faultReadPastEnd(const int* in, int* out, int n);  // out[i] = in[i + 1]
void faultWritePastEnd(int* out, int n);                // out[i + 1] = i
// A struct parameter holding `hidden` in a member that its pointer list leaves out; n threads.
void faultUnlistedMember(const int* in, int* out, int* hidden, int n);
void scaleFloats(float* values, int n);  // values[i] *= 2 for i < n <= 64
void faultPitchAsWidth(unsigned char* plane, int width, int height);  // rows at y * width
void faultBarrierLines(int* out, int block);       // two barriers, one per branch
void faultExitBeforeBarrier(int* out, int block);  // half the block returns early

}  // namespace kqtest
