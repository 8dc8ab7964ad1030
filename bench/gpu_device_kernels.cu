// Kernels of the CPU device benchmark, written as the depth engine writes its stages.
#include "gpu/block_scan.cuh"
#include "gpu/phases.h"
#include "gpu/runtime.h"
#include "gpu_device_kernels.h"

namespace kqbench {
namespace {

constexpr int kDisparities = 64;
constexpr int kScanThreads = 128;

template <class T>
__host__ __device__ __forceinline__ T* row(T* base, size_t pitch, int y)
{
    return reinterpret_cast<T*>(reinterpret_cast<char*>(base) + y * pitch);
}
template <class T>
__host__ __device__ __forceinline__ const T* row(const T* base, size_t pitch, int y)
{
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + y * pitch);
}

__host__ __device__ __forceinline__ unsigned char grey(const unsigned char* p)
{
    return static_cast<unsigned char>(0.299f * p[2] + 0.587f * p[1] + 0.114f * p[0] + 0.5f);
}

__global__ void greyKernel(const unsigned char* rgba, size_t rgbaPitch, unsigned char* out,
                           size_t outPitch, int width, int height)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    row(out, outPitch, y)[x] = grey(row(rgba, rgbaPitch, y) + 4 * x);
}

__global__ void transposeKernel(const float* in, size_t inPitch, float* out, size_t outPitch,
                                int width, int height)
{
    GPU_PHASES();
    __shared__ float tile[32][33];
    GPU_THREAD_LOOP
    {
        const int x = blockIdx.x * 32 + threadIdx.x;
        for (int j = threadIdx.y; j < 32; j += 8) {
            const int y = blockIdx.y * 32 + j;
            if (x < width && y < height) tile[j][threadIdx.x] = row(in, inPitch, y)[x];
        }
    }
    GPU_BARRIER();
    GPU_THREAD_LOOP
    {
        const int ox = blockIdx.y * 32 + threadIdx.x;
        for (int j = threadIdx.y; j < 32; j += 8) {
            const int oy = blockIdx.x * 32 + j;
            if (ox < height && oy < width) row(out, outPitch, oy)[ox] = tile[threadIdx.x][j];
        }
    }
}

__global__ void rowScanKernel(const float* in, size_t inPitch, float* out, size_t outPitch,
                              int width)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, line);
    float* warpTotals = line + ((width + 31) / 32) * 32;
    const int y = blockIdx.y;
    GPU_THREAD_LOOP
    {
        for (int x = threadIdx.x; x < width; x += kScanThreads) line[x] = row(in, inPitch, y)[x];
    }
    GPU_BARRIER();
    gpu::BlockScan<kScanThreads>::inclusiveInPlace(line, width, warpTotals);
    GPU_THREAD_LOOP
    {
        for (int x = threadIdx.x; x < width; x += kScanThreads) row(out, outPitch, y)[x] = line[x];
    }
}

__global__ void censusCostKernel(const uint64_t* left, const uint64_t* right, size_t censusPitch,
                                 unsigned char* costs, size_t costPitch, size_t planeBytes,
                                 int width)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(uint64_t, candidates);
    const int y = blockIdx.y;
    GPU_THREAD_LOOP
    {
        for (int x = threadIdx.x; x < width; x += blockDim.x)
            candidates[x] = row(right, censusPitch, y)[x];
    }
    GPU_BARRIER();
    GPU_THREAD_LOOP
    {
        for (int x = threadIdx.x; x < width; x += blockDim.x) {
            const uint64_t reference = row(left, censusPitch, y)[x];
            unsigned char* cost = row(costs, costPitch, y) + x;
            for (int d = 0; d < kDisparities; ++d, cost += planeBytes)
                *cost = static_cast<unsigned char>(
                    x - d >= 0 ? __popcll(reference ^ candidates[x - d]) : 64);
        }
    }
}

__global__ void barrierRoundsKernel(int* data, int rounds)
{
    __shared__ int exchange[256];
    int* mine = data + blockIdx.x * 256 + threadIdx.x;
    int v = *mine;
    for (int r = 0; r < rounds; ++r) {
        exchange[threadIdx.x] = v;
        __syncthreads();
        v += exchange[threadIdx.x ^ 1];
        __syncthreads();
    }
    *mine = v;
}

// The same exchange in phases: a barrier is the end of a loop over the block's threads.
__global__ void barrierPhasesKernel(int* data, int rounds)
{
    GPU_PHASES();
    __shared__ int exchange[256];
    gpu::PerThread<int, 256> v;
    GPU_THREAD_LOOP { GPU_MINE(v) = data[blockIdx.x * 256 + threadIdx.x]; }
    for (int r = 0; r < rounds; ++r) {
        GPU_THREAD_LOOP { exchange[threadIdx.x] = GPU_MINE(v); }
        GPU_BARRIER();
        GPU_THREAD_LOOP { GPU_MINE(v) += exchange[threadIdx.x ^ 1]; }
        GPU_BARRIER();
    }
    GPU_THREAD_LOOP { data[blockIdx.x * 256 + threadIdx.x] = GPU_MINE(v); }
}

__global__ void shuffleRoundsKernel(int* data, int rounds, int kind)
{
    int* mine = data + blockIdx.x * 256 + threadIdx.x;
    int v = *mine;
    for (int r = 0; r < rounds; ++r)
        v += kind == 0 ? __shfl_up_sync(0xffffffffu, v, 1) : __shfl_xor_sync(0xffffffffu, v, 1);
    *mine = v;
}

// The same shuffles in phases: each is a loop over the block's lanes.
__global__ void shufflePhasesKernel(int* data, int rounds, int kind)
{
    GPU_PHASES();
    gpu::PerThread<int, 256> v, other;
    GPU_THREAD_LOOP { GPU_MINE(v) = data[blockIdx.x * 256 + threadIdx.x]; }
    for (int r = 0; r < rounds; ++r) {
        if (kind == 0)
            gpu::shufflePhase<gpu::Shuffle::Up>(other, v, 1);
        else
            gpu::shufflePhase<gpu::Shuffle::Xor>(other, v, 1);
        GPU_THREAD_LOOP { GPU_MINE(v) += GPU_MINE(other); }
    }
    GPU_THREAD_LOOP { data[blockIdx.x * 256 + threadIdx.x] = GPU_MINE(v); }
}

unsigned divUp(int a, int b) { return static_cast<unsigned>((a + b - 1) / b); }

}  // namespace

void greyDevice(const unsigned char* rgba, size_t rgbaPitch, unsigned char* out, size_t outPitch,
                int width, int height)
{
    GPU_LAUNCH(greyKernel, dim3(divUp(width, 32), divUp(height, 8)), dim3(32, 8), 0, 0)
    (rgba, rgbaPitch, out, outPitch, width, height);
}

void greyLoop(const unsigned char* rgba, size_t rgbaPitch, unsigned char* out, size_t outPitch,
              int width, int height)
{
    for (int y = 0; y < height; ++y) {
        const unsigned char* in = row(rgba, rgbaPitch, y);
        unsigned char* o = row(out, outPitch, y);
        for (int x = 0; x < width; ++x) o[x] = grey(in + 4 * x);
    }
}

void transposeDevice(const float* in, size_t inPitch, float* out, size_t outPitch, int width,
                     int height)
{
    GPU_LAUNCH(transposeKernel, dim3(divUp(width, 32), divUp(height, 32)), dim3(32, 8), 0, 0)
    (in, inPitch, out, outPitch, width, height);
}

void transposeLoop(const float* in, size_t inPitch, float* out, size_t outPitch, int width,
                   int height)
{
    for (int by = 0; by < height; by += 32)
        for (int bx = 0; bx < width; bx += 32)
            for (int y = by; y < by + 32 && y < height; ++y)
                for (int x = bx; x < bx + 32 && x < width; ++x)
                    row(out, outPitch, x)[y] = row(in, inPitch, y)[x];
}

void rowScanDevice(const float* in, size_t inPitch, float* out, size_t outPitch, int width,
                   int height)
{
    const size_t shared = (static_cast<size_t>(divUp(width, 32)) * 32 + 4) * sizeof(float);
    GPU_LAUNCH(rowScanKernel, dim3(1, height), kScanThreads, shared, 0)
    (in, inPitch, out, outPitch, width);
}

void rowScanLoop(const float* in, size_t inPitch, float* out, size_t outPitch, int width,
                 int height)
{
    for (int y = 0; y < height; ++y) {
        const float* i = row(in, inPitch, y);
        float* o = row(out, outPitch, y);
        float s = 0.0f;
        for (int x = 0; x < width; ++x) o[x] = s += i[x];
    }
}

void censusCostDevice(const uint64_t* left, const uint64_t* right, size_t censusPitch,
                      unsigned char* costs, size_t costPitch, size_t planeBytes, int width,
                      int height)
{
    GPU_LAUNCH(censusCostKernel, dim3(1, height), 128, width * sizeof(uint64_t), 0)
    (left, right, censusPitch, costs, costPitch, planeBytes, width);
}

void censusCostLoop(const uint64_t* left, const uint64_t* right, size_t censusPitch,
                    unsigned char* costs, size_t costPitch, size_t planeBytes, int width,
                    int height)
{
    for (int y = 0; y < height; ++y) {
        const uint64_t* l = row(left, censusPitch, y);
        const uint64_t* r = row(right, censusPitch, y);
        for (int x = 0; x < width; ++x) {
            unsigned char* cost = row(costs, costPitch, y) + x;
            for (int d = 0; d < kDisparities; ++d, cost += planeBytes)
                *cost = static_cast<unsigned char>(
                    x - d >= 0 ? __builtin_popcountll(l[x] ^ r[x - d]) : 64);
        }
    }
}

void barrierRounds(int* data, int blocks, int rounds, bool phases)
{
    if (phases)
        GPU_LAUNCH(barrierPhasesKernel, blocks, 256, 0, 0)(data, rounds);
    else
        GPU_LAUNCH(barrierRoundsKernel, blocks, 256, 0, 0)(data, rounds);
}

void shuffleRounds(int* data, int blocks, int rounds, int kind, bool phases)
{
    if (phases)
        GPU_LAUNCH(shufflePhasesKernel, blocks, 256, 0, 0)(data, rounds, kind);
    else
        GPU_LAUNCH(shuffleRoundsKernel, blocks, 256, 0, 0)(data, rounds, kind);
}

}  // namespace kqbench
