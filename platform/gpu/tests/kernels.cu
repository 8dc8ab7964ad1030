// Kernels of the CPU device's tests: each shows one feature of the device dialect.
#include "gpu/block_scan.cuh"
#include "kernels.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kqtest {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// True when the stack below the caller's frame carries poisoning: frames there have returned,
// so any is stale (left by frames that never returned, on a stack used again).
__attribute__((noinline)) bool stackBelowPoisoned()
{
    char* frame = static_cast<char*>(__builtin_frame_address(0));
    constexpr size_t kSpan = 16 * 1024;
    return __asan_region_is_poisoned(frame - kSpan, kSpan - 256) != nullptr;
}
#else
__device__ bool stackBelowPoisoned() { return false; }
#endif

__global__ void scaleOffsetKernel(const float* in, size_t inPitch, float* out, size_t outPitch,
                                  int width, int height, float a, float b)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const float* row =
        reinterpret_cast<const float*>(reinterpret_cast<const char*>(in) + y * inPitch);
    float* dst = reinterpret_cast<float*>(reinterpret_cast<char*>(out) + y * outPitch);
    dst[x] = a * row[x] + b;
}

__global__ void markerKernel(int* flag)
{
    if (threadIdx.x == 0 && blockIdx.x == 0) flag[0] = 1;
}

__global__ void appendDigitKernel(int* value, int digit)
{
    if (threadIdx.x == 0 && blockIdx.x == 0) value[0] = value[0] * 10 + digit;
}

__device__ int digitSymbol;

__global__ void appendDigitSymbolKernel(int* value)
{
    if (threadIdx.x == 0 && blockIdx.x == 0) value[0] = value[0] * 10 + digitSymbol;
}

__global__ void holdKernel(volatile int* started, const volatile int* release, int* done,
                           long long bound)
{
    started[0] = 1;
    long long reads = 0;
    while (release[0] == 0 && reads < bound) ++reads;
    done[0] = reads < bound ? 1 : 2;
}

__global__ void reverseChunksKernel(int* data, int rounds)
{
    __shared__ int chunk[1024];
    int* mine = data + blockIdx.x * blockDim.x;
    for (int r = 0; r < rounds; ++r) {
        chunk[threadIdx.x] = mine[threadIdx.x];
        __syncthreads();
        mine[threadIdx.x] = chunk[blockDim.x - 1 - threadIdx.x];
        __syncthreads();
    }
}

__global__ void reverseChunksDynamicKernel(int* data)
{
    GPU_DYNAMIC_SHARED(int, chunk);
    int* mine = data + blockIdx.x * blockDim.x;
    chunk[threadIdx.x] = mine[threadIdx.x];
    __syncthreads();
    mine[threadIdx.x] = chunk[blockDim.x - 1 - threadIdx.x];
}

__global__ void uniformBranchesKernel(int* out)
{
    __shared__ int acc[64];
    acc[threadIdx.x] = 0;
    __syncthreads();
    if (blockIdx.x % 2 == 0) {
        acc[threadIdx.x] += 1;
        __syncthreads();
    } else {
        acc[threadIdx.x] += 2;
        __syncthreads();
    }
    for (unsigned i = 0; i < blockIdx.x; ++i) {
        const int left = acc[(threadIdx.x + 63) % 64];
        __syncthreads();
        acc[threadIdx.x] += left;
        __syncthreads();
    }
    out[blockIdx.x * 64 + threadIdx.x] = acc[threadIdx.x];
}

__global__ void shuffleKernel(const int* in, int* out, int n, int kind, int param, int width)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const int v = i < n ? in[i] : -1;
    int r;
    switch (kind) {
        case 0:
            r = __shfl_sync(0xffffffffu, v, param, width);
            break;
        case 1:
            r = __shfl_up_sync(0xffffffffu, v, param, width);
            break;
        case 2:
            r = __shfl_down_sync(0xffffffffu, v, param, width);
            break;
        default:
            r = __shfl_xor_sync(0xffffffffu, v, param, width);
            break;
    }
    if (i < n) out[i] = r;
}

__global__ void voteKernel(const int* in, int* out, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const int p = i < n ? in[i] : 0;
    const unsigned b = __ballot_sync(0xffffffffu, p);
    const int any = __any_sync(0xffffffffu, p);
    const int all = __all_sync(0xffffffffu, p);
    if (i < n) {
        out[3 * i] = static_cast<int>(b);
        out[3 * i + 1] = any;
        out[3 * i + 2] = all;
    }
}

template <int kThreads>
__global__ void blockScanKernel(const int* in, int* out)
{
    __shared__ int warpTotals[kThreads / 32];
    const int i = blockIdx.x * kThreads + threadIdx.x;
    out[i] = gpu::BlockScan<kThreads>::inclusive(in[i], warpTotals);
}

template <int kThreads>
__global__ void blockScanLineKernel(const float* in, float* out, int length)
{
    GPU_DYNAMIC_SHARED(float, line);
    float* warpTotals = line + ((length + 31) / 32) * 32;
    for (int i = threadIdx.x; i < length; i += kThreads) line[i] = in[i];
    __syncthreads();
    gpu::BlockScan<kThreads>::inclusiveInPlace(line, length, warpTotals);
    for (int i = threadIdx.x; i < length; i += kThreads) out[i] = line[i];
}

__global__ void atomicsKernel(int* counter, float* sum, int* minimum, unsigned* maximum, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    atomicAdd(counter, 1);
    atomicAdd(sum, 1.0f);
    atomicMin(minimum, n - 1 - i);
    atomicMax(maximum, static_cast<unsigned>(i));
}

template <class T>
__global__ void sampleKernel(cudaTextureObject_t tex, const float* xs, const float* ys, T* out,
                             int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = tex2D<T>(tex, xs[i], ys[i]);
}

__constant__ float coefficients[16];

__global__ void applyCoefficientsKernel(float* out, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    float s = 0.0f;
    for (int k = 0; k < 16; ++k) s += coefficients[k];
    out[i] = s * static_cast<float>(i);
}

__global__ void conversionsKernel(const float* in, long long* out, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    out[4 * i] = __float2int_rn(in[i]);
    out[4 * i + 1] = __float2int_rz(in[i]);
    out[4 * i + 2] = __float2uint_rz(in[i]);
    out[4 * i + 3] = __float2ll_rn(in[i]);
}

__global__ void sharedReuseKernel(int* errors)
{
    __shared__ int owner[128];
    __shared__ int seen;
    if (threadIdx.x == 0) seen = 0;
    __syncthreads();
    owner[threadIdx.x] = blockIdx.x;
    __syncthreads();
    if (owner[(threadIdx.x + 7) % 128] != static_cast<int>(blockIdx.x)) atomicAdd(&seen, 1);
    __syncthreads();
    if (threadIdx.x == 0 && seen != 0) atomicAdd(errors, seen);
}

__global__ void barrierVotesKernel(int* out)
{
    const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned i = blockIdx.x * blockDim.x * blockDim.y * blockDim.z + t;
    const int p = i % 3 == 0;
    const int count = __syncthreads_count(p);
    const int all = __syncthreads_and(p);
    const int any = __syncthreads_or(p);
    int* o = out + 6 * i;
    o[0] = count;
    o[1] = all;
    o[2] = any;
    o[3] = threadIdx.x;
    o[4] = threadIdx.y;
    o[5] = threadIdx.z;
}

__global__ void warpReductionsKernel(const double* in, unsigned long long* bits, double* out, int n,
                                     int rounds)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    double v = i < n ? in[i] : 0.0;
    unsigned long long b = i < n ? 1ull << (i % 64) : 0;
    for (int offset = 16; offset > 0; offset >>= 1) {
        v += __shfl_down_sync(0xffffffffu, v, offset);
        b |= __shfl_xor_sync(0xffffffffu, b, offset);
    }
    const double lane5 = __shfl_sync(0xffffffffu, i < n ? in[i] : 0.0, 5);
    int r = threadIdx.x & 31;
    for (int k = 0; k < rounds; ++k) r = __shfl_sync(0xffffffffu, r, (threadIdx.x + 1) & 31);
    if ((threadIdx.x & 31) == 0) {
        const int w = i / 32;
        out[3 * w] = v;
        out[3 * w + 1] = lane5;
        out[3 * w + 2] = r;
        bits[w] = b;
    }
}

__global__ void halfWarpMasksKernel(int* out, int rounds)
{
    const int lane = threadIdx.x & 31;
    int v = static_cast<int>(threadIdx.x);
    if (lane < 16) {
        int sum = v;
        for (int k = 0; k < rounds; ++k) {
            const int shifted = __shfl_sync(0x0000ffffu, v, (lane + 1) & 15, 16);
            if (k == 0) sum = v + shifted;
        }
        for (int offset = 8; offset > 0; offset >>= 1) {
            const int other = __shfl_xor_sync(0x0000ffffu, v, offset, 16);
            v += other;
        }
        (void)sum;
    }
    // A whole-warp function after the divergent part: lane i gets lane i ^ 16's value.
    const int across = __shfl_xor_sync(0xffffffffu, v, 16);
    __syncthreads();
    out[threadIdx.x] = v + 1000 * across;
}

// Out of line, so that the kernel's own frame is small and the probe of the stack below it
// covers the depths where a fiber's last frames were.
__device__ __attribute__((noinline)) void addAfterBarriers(const float* a, float* b, const float* c,
                                                           unsigned n)
{
    __shared__ float s[256];
    s[threadIdx.x] = threadIdx.x < n ? a[threadIdx.x] : 0.0f;
    __syncthreads();
    const unsigned i = threadIdx.x;
    // A stack object whose address is taken, written after the barriers.
    auto add = [&](unsigned j) {
        if (j < n) b[blockIdx.x * n + j] = s[j] + c[j];
    };
    __syncthreads();
    add(blockDim.x - 1 - i);
}

__global__ void stackObjectsAfterBarriersKernel(const float* a, float* b, const float* c,
                                                unsigned n, int* stale)
{
    if (stackBelowPoisoned()) atomicAdd(stale, 1);
    addAfterBarriers(a, b, c, n);
}

__global__ void missingBarrierKernel(int* data)
{
    __shared__ int chunk[256];
    int* mine = data + blockIdx.x * blockDim.x;
    chunk[threadIdx.x] = mine[threadIdx.x];
    mine[threadIdx.x] = chunk[blockDim.x - 1 - threadIdx.x];  // no barrier before the read
}

// The same fault with the buffers inside a struct parameter, the written one in a nested struct
// (a fault shows in the buffers a kernel writes).
struct ChunkTarget {
    int* values;
};
GPU_DEVICE_POINTERS(ChunkTarget, values);
struct ChunkPlanes {
    const int* in;
    ChunkTarget out;
    bool barrier;
};
GPU_DEVICE_POINTERS(ChunkPlanes, in, out);

__global__ void reverseChunksInStructKernel(ChunkPlanes p)
{
    __shared__ int chunk[256];
    const unsigned base = blockIdx.x * blockDim.x;
    chunk[threadIdx.x] = p.in[base + threadIdx.x];
    if (p.barrier) __syncthreads();
    p.out.values[base + threadIdx.x] = chunk[blockDim.x - 1 - threadIdx.x];
}

// Texture reads whose texture objects and buffers all come in a struct.
struct SampleRequest {
    cudaTextureObject_t textures[2];
    const float *xs, *ys;
    float* out;
    int n;
};
GPU_DEVICE_POINTERS(SampleRequest, textures, xs, ys, out);

__global__ void sampleSumInStructKernel(SampleRequest r)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < r.n)
        r.out[i] = tex2D<float>(r.textures[0], r.xs[i], r.ys[i]) +
                   tex2D<float>(r.textures[1], r.xs[i], r.ys[i]);
}

__global__ void halfWarpShuffleKernel(int* out)
{
    int v = static_cast<int>(threadIdx.x);
    if ((threadIdx.x & 31) < 16) v = __shfl_down_sync(0xffffffffu, v, 1);
    out[threadIdx.x] = v;
}

__global__ void dynamicOverflowKernel(int* out)
{
    GPU_DYNAMIC_SHARED(int, values);
    values[threadIdx.x + 1] = static_cast<int>(threadIdx.x);  // one past the end for the last
    __syncthreads();
    out[threadIdx.x] = values[threadIdx.x];
}

__global__ void dynamicFarOverflowKernel(int* out)
{
    GPU_DYNAMIC_SHARED(int, values);
    values[threadIdx.x] = static_cast<int>(threadIdx.x);
    if (threadIdx.x == 0) values[blockDim.x + 64] = 1;  // 256 bytes past the end
    __syncthreads();
    out[threadIdx.x] = values[threadIdx.x];
}

// The last thread writes nothing, and its neighbour reads the entry it would have written.
__global__ void unwrittenDynamicSharedKernel(int* out)
{
    GPU_DYNAMIC_SHARED(int, values);
    if (threadIdx.x + 1 < blockDim.x) values[threadIdx.x] = static_cast<int>(threadIdx.x);
    __syncthreads();
    out[threadIdx.x] = values[(threadIdx.x + 1) % blockDim.x];
}

__global__ void staticOverflowKernel(int* out)
{
    __shared__ int values[64];
    values[threadIdx.x + 1] = static_cast<int>(threadIdx.x);  // one past the end for the last
    __syncthreads();
    out[threadIdx.x] = values[threadIdx.x];
}

// The first `complete` blocks write every entry, the others all but the last: what they read there
// is left from an earlier block, unless refilled.
__global__ void unwrittenStaticSharedKernel(int* out, unsigned complete)
{
    __shared__ int values[64];
    if (blockIdx.x < complete || threadIdx.x + 1 < blockDim.x)
        values[threadIdx.x] = static_cast<int>(threadIdx.x);
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = values[(threadIdx.x + 1) % blockDim.x];
}

__global__ void textureOfWrittenKernel(cudaTextureObject_t texture, float* plane, size_t pitch,
                                       int width)
{
    const int x = static_cast<int>(threadIdx.x);
    if (x >= width) return;
    // Each thread reads its own texel, then writes it in the texture's plane: on a GPU the texture
    // path may still hold the old value for the whole launch, or not.
    plane[x] = tex2D<float>(texture, x + 0.5f, 0.5f) * 2.0f;
    (void)pitch;
}

__global__ void paddingReadKernel(const unsigned char* plane, size_t pitch, int width, int* out)
{
    const int y = static_cast<int>(threadIdx.x);
    out[y] = plane[y * pitch + width];  // the first padding byte of the row
}

__global__ void readPastEndKernel(const int* in, int* out, int n)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = in[i + 1];  // the last reads the int after the end
}

__global__ void writePastEndKernel(int* out, int n)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i + 1] = i;
}

// A buffer the list leaves out: neither checked mode nor the queue would see it.
struct PartlyListed {
    const int* in;
    int* out;
    int* hidden;
};
GPU_DEVICE_POINTERS(PartlyListed, in, out);

__global__ void partlyListedKernel(PartlyListed p)
{
    p.out[threadIdx.x] = p.in[threadIdx.x];
    p.hidden[threadIdx.x] = 1;
}

__global__ void scaleFloatsKernel(float* values, int n)
{
    const int i = static_cast<int>(threadIdx.x);
    if (i < n) values[i] *= 2.0f;
}

__global__ void pitchAsWidthKernel(unsigned char* plane, int width, int height)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < width && y < height) plane[y * width + x] = 7;
}

__global__ void barrierLinesKernel(int* out)
{
    __shared__ int v[64];
    v[threadIdx.x] = static_cast<int>(threadIdx.x);
    if (threadIdx.x < 32) {
        __syncthreads();
    } else {
        __syncthreads();
    }
    out[threadIdx.x] = v[63 - threadIdx.x];
}

__global__ void exitBeforeBarrierKernel(int* out)
{
    __shared__ int v[64];
    if (threadIdx.x >= 32) return;
    v[threadIdx.x] = static_cast<int>(threadIdx.x);
    __syncthreads();
    out[threadIdx.x] = v[31 - threadIdx.x];
}

unsigned blocksFor(int n, int block) { return static_cast<unsigned>((n + block - 1) / block); }

}  // namespace

void scaleOffset(const float* in, size_t inPitch, float* out, size_t outPitch, int width,
                 int height, float a, float b)
{
    const dim3 block(32, 8);
    const dim3 grid(blocksFor(width, 32), blocksFor(height, 8));
    GPU_LAUNCH(scaleOffsetKernel, grid, block, 0, 0)
    (in, inPitch, out, outPitch, width, height, a, b);
}

void launchMarker(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, int* flag)
{
    GPU_LAUNCH(markerKernel, grid, block, sharedBytes, stream)(flag);
}

void appendDigit(int* value, int digit, cudaStream_t stream)
{
    GPU_LAUNCH(appendDigitKernel, 1, 1, 0, stream)(value, digit);
}

cudaError_t setDigitSymbol(const int* source, cudaStream_t stream)
{
    return cudaMemcpyToSymbolAsync(digitSymbol, source, sizeof(int), 0, cudaMemcpyDefault, stream);
}

void appendDigitSymbol(int* value, cudaStream_t stream)
{
    GPU_LAUNCH(appendDigitSymbolKernel, 1, 1, 0, stream)(value);
}

void hold(int* started, const int* release, int* done, long long bound, cudaStream_t stream)
{
    GPU_LAUNCH(holdKernel, 1, 1, 0, stream)(started, release, done, bound);
}

void reverseChunks(int* data, int blocks, int block, int rounds)
{
    GPU_LAUNCH(reverseChunksKernel, blocks, block, 0, 0)(data, rounds);
}

void reverseChunksDynamic(int* data, int blocks, int block)
{
    GPU_LAUNCH(reverseChunksDynamicKernel, blocks, block, block * sizeof(int), 0)(data);
}

void uniformBranches(int* out, int blocks)
{
    GPU_LAUNCH(uniformBranchesKernel, blocks, 64, 0, 0)(out);
}

void shuffle(const int* in, int* out, int n, int block, int kind, int param, int width)
{
    GPU_LAUNCH(shuffleKernel, blocksFor(n, block), block, 0, 0)(in, out, n, kind, param, width);
}

void vote(const int* in, int* out, int n, int block)
{
    GPU_LAUNCH(voteKernel, blocksFor(n, block), block, 0, 0)(in, out, n);
}

void blockScan(const int* in, int* out, int n, int threads)
{
    if (threads == 64)
        GPU_LAUNCH(blockScanKernel<64>, n / 64, 64, 0, 0)(in, out);
    else
        GPU_LAUNCH(blockScanKernel<128>, n / 128, 128, 0, 0)(in, out);
}

void blockScanLine(const float* in, float* out, int length, int threads)
{
    const size_t bytes = (static_cast<size_t>((length + 31) / 32) * 32 + 4) * sizeof(float);
    if (threads == 64)
        GPU_LAUNCH(blockScanLineKernel<64>, 1, 64, bytes, 0)(in, out, length);
    else
        GPU_LAUNCH(blockScanLineKernel<128>, 1, 128, bytes, 0)(in, out, length);
}

void atomicsContention(int* counter, float* sum, int* minimum, unsigned* maximum, int n)
{
    GPU_LAUNCH(atomicsKernel, blocksFor(n, 256), 256, 0, 0)(counter, sum, minimum, maximum, n);
}

void sampleFloat(cudaTextureObject_t tex, const float* xs, const float* ys, float* out, int n)
{
    GPU_LAUNCH(sampleKernel<float>, blocksFor(n, 64), 64, 0, 0)(tex, xs, ys, out, n);
}
void sampleUchar(cudaTextureObject_t tex, const float* xs, const float* ys, unsigned char* out,
                 int n)
{
    GPU_LAUNCH(sampleKernel<unsigned char>, blocksFor(n, 64), 64, 0, 0)(tex, xs, ys, out, n);
}
void sampleUchar4(cudaTextureObject_t tex, const float* xs, const float* ys, uchar4* out, int n)
{
    GPU_LAUNCH(sampleKernel<uchar4>, blocksFor(n, 64), 64, 0, 0)(tex, xs, ys, out, n);
}
void sampleInt(cudaTextureObject_t tex, const float* xs, const float* ys, int* out, int n)
{
    GPU_LAUNCH(sampleKernel<int>, blocksFor(n, 64), 64, 0, 0)(tex, xs, ys, out, n);
}

cudaError_t setCoefficients(const float* host, int count)
{
    return cudaMemcpyToSymbol(coefficients, host, count * sizeof(float));
}

cudaError_t copyCoefficients(SymbolCopy how, void* other, size_t count, size_t offset,
                             cudaMemcpyKind kind)
{
    switch (how) {
        case SymbolCopy::kTo:
            return cudaMemcpyToSymbol(coefficients, other, count, offset, kind);
        case SymbolCopy::kToAsync:
            return cudaMemcpyToSymbolAsync(coefficients, other, count, offset, kind, 0);
        case SymbolCopy::kFrom:
            return cudaMemcpyFromSymbol(other, coefficients, count, offset, kind);
    }
    return cudaErrorInvalidValue;
}

void applyCoefficients(float* out, int n)
{
    GPU_LAUNCH(applyCoefficientsKernel, blocksFor(n, 128), 128, 0, 0)(out, n);
}

void conversions(const float* in, long long* out, int n)
{
    GPU_LAUNCH(conversionsKernel, blocksFor(n, 64), 64, 0, 0)(in, out, n);
}

void sharedReuse(int* errors, int blocks)
{
    GPU_LAUNCH(sharedReuseKernel, blocks, 128, 0, 0)(errors);
}

void barrierVotesAnd3dIndex(int* out, int blocks)
{
    GPU_LAUNCH(barrierVotesKernel, blocks, dim3(4, 3, 2), 0, 0)(out);
}

void warpReductions(const double* in, unsigned long long* bits, double* out, int n, int rounds)
{
    GPU_LAUNCH(warpReductionsKernel, blocksFor(n, 64), 64, 0, 0)(in, bits, out, n, rounds);
}

void halfWarpMasks(int* out, int rounds)
{
    GPU_LAUNCH(halfWarpMasksKernel, 1, 64, 0, 0)(out, rounds);
}

void stackObjectsAfterBarriers(const float* a, float* b, const float* c, unsigned n, int blocks,
                               int* stale)
{
    GPU_LAUNCH(stackObjectsAfterBarriersKernel, blocks, 256, 0, 0)(a, b, c, n, stale);
}

void faultMissingBarrier(int* data, int blocks, int block)
{
    GPU_LAUNCH(missingBarrierKernel, blocks, block, 0, 0)(data);
}
void reverseChunksInStruct(const int* in, int* out, int blocks, int block, bool barrier)
{
    GPU_LAUNCH(reverseChunksInStructKernel, blocks, block, 0, 0)
    (ChunkPlanes{in, ChunkTarget{out}, barrier});
}
void sampleSumInStruct(cudaTextureObject_t a, cudaTextureObject_t b, const float* xs,
                       const float* ys, float* out, int n)
{
    GPU_LAUNCH(sampleSumInStructKernel, blocksFor(n, 64), 64, 0, 0)
    (SampleRequest{{a, b}, xs, ys, out, n});
}
void faultHalfWarpShuffle(int* out, int block)
{
    GPU_LAUNCH(halfWarpShuffleKernel, 1, block, 0, 0)(out);
}
void faultDynamicOverflow(int* out, int block)
{
    GPU_LAUNCH(dynamicOverflowKernel, 1, block, block * sizeof(int), 0)(out);
}
void faultDynamicFarOverflow(int* out, int block)
{
    GPU_LAUNCH(dynamicFarOverflowKernel, 1, block, block * sizeof(int), 0)(out);
}
void faultUnwrittenDynamicShared(int* out, int block)
{
    GPU_LAUNCH(unwrittenDynamicSharedKernel, 1, block, block * sizeof(int), 0)(out);
}
void faultStaticOverflow(int* out) { GPU_LAUNCH(staticOverflowKernel, 1, 64, 0, 0)(out); }
void faultUnwrittenStaticShared(int* out, unsigned blocks, unsigned complete)
{
    GPU_LAUNCH(unwrittenStaticSharedKernel, blocks, 64, 0, 0)(out, complete);
}
void faultTextureOfWritten(cudaTextureObject_t texture, float* plane, size_t pitch, int width)
{
    GPU_LAUNCH(textureOfWrittenKernel, 1, 64, 0, 0)(texture, plane, pitch, width);
}
void faultPaddingRead(const unsigned char* plane, size_t pitch, int width, int height, int* out)
{
    GPU_LAUNCH(paddingReadKernel, 1, height, 0, 0)(plane, pitch, width, out);
}
void faultReadPastEnd(const int* in, int* out, int n)
{
    GPU_LAUNCH(readPastEndKernel, blocksFor(n, 64), 64, 0, 0)(in, out, n);
}
void faultWritePastEnd(int* out, int n)
{
    GPU_LAUNCH(writePastEndKernel, blocksFor(n, 64), 64, 0, 0)(out, n);
}
void faultUnlistedMember(const int* in, int* out, int* hidden, int n)
{
    GPU_LAUNCH(partlyListedKernel, 1, n, 0, 0)(PartlyListed{in, out, hidden});
}
void scaleFloats(float* values, int n) { GPU_LAUNCH(scaleFloatsKernel, 1, 64, 0, 0)(values, n); }

void faultPitchAsWidth(unsigned char* plane, int width, int height)
{
    GPU_LAUNCH(pitchAsWidthKernel, dim3(blocksFor(width, 32), blocksFor(height, 8)), dim3(32, 8), 0,
               0)
    (plane, width, height);
}
void faultBarrierLines(int* out, int block) { GPU_LAUNCH(barrierLinesKernel, 1, block, 0, 0)(out); }
void faultExitBeforeBarrier(int* out, int block)
{
    GPU_LAUNCH(exitBeforeBarrierKernel, 1, block, 0, 0)(out);
}

}  // namespace kqtest
