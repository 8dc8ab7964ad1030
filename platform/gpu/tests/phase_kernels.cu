// Kernels in phases for the tests of the CPU device's loop and fiber expansions.
#include "gpu/block_scan.cuh"
#include "gpu/phases.h"
#include "phase_kernels.h"

namespace kqtest {
namespace {

constexpr unsigned kShuffleBlock = 96;

template <gpu::Shuffle kOp>
__global__ void phasedShuffleKernel(const int* in, int* out, int n, int param, int width,
                                    unsigned mask)
{
    GPU_PHASES();
    gpu::PerThread<int, kShuffleBlock> value, result;
    GPU_THREAD_LOOP
    {
        const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
        GPU_MINE(value) = i < n ? in[i] : -1;
        GPU_MINE(result) = -7;
    }
    gpu::shufflePhase<kOp>(result, value, param, width, mask);
    GPU_THREAD_LOOP
    {
        const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
        if (i < n) out[i] = GPU_MINE(result);
    }
}

template <int kThreads>
__global__ void phasedBlockScanKernel(const int* in, int* out)
{
    GPU_PHASES();
    __shared__ int warpTotals[kThreads / 32];
    gpu::PerThread<int, kThreads> value;
    GPU_THREAD_LOOP { GPU_MINE(value) = in[blockIdx.x * kThreads + threadIdx.x]; }
    gpu::BlockScan<kThreads>::inclusive(value, warpTotals);
    GPU_THREAD_LOOP { out[blockIdx.x * kThreads + threadIdx.x] = GPU_MINE(value); }
}

template <int kThreads>
__global__ void phasedBlockScanLineKernel(const float* in, float* out, int length)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, line);
    float* warpTotals = line + ((length + 31) / 32) * 32;
    GPU_THREAD_LOOP
    {
        for (int i = threadIdx.x; i < length; i += kThreads) line[i] = in[i];
    }
    GPU_BARRIER();
    gpu::BlockScan<kThreads>::inclusiveInPlace(line, length, warpTotals);
    GPU_THREAD_LOOP
    {
        for (int i = threadIdx.x; i < length; i += kThreads) out[i] = line[i];
    }
}

__global__ void phasedExchangeKernel(const int* in, int* out)
{
    GPU_PHASES();
    constexpr unsigned kThreads = 64;
    __shared__ int exchange[kThreads];
    gpu::PerThread<int, kThreads> mine;
    const unsigned base = blockIdx.x * kThreads;  // block-uniform
    GPU_THREAD_LOOP
    {
        const unsigned t = gpu::linearThreadIndex();
        GPU_MINE(mine) = in[base + t];
        exchange[t] = GPU_MINE(mine) * 2;
    }
    GPU_BARRIER();
    GPU_THREAD_LOOP
    {
        if (threadIdx.x % 2 == 1) continue;
        GPU_MINE(mine) += exchange[kThreads - 1 - gpu::linearThreadIndex()];
    }
    GPU_BARRIER();
    GPU_THREAD_LOOP
    {
        int* o = out + 4 * (base + gpu::linearThreadIndex());
        o[0] = GPU_MINE(mine);
        o[1] = int(threadIdx.x);
        o[2] = int(threadIdx.y);
        o[3] = int(threadIdx.z);
    }
}

__global__ void phasedPlanesKernel(const float* in, float* out, int width, int height, int planes)
{
    GPU_PHASES();
    for (int k = 0; k < planes; ++k) {
        GPU_THREAD_LOOP
        {
            const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
            const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
            if (x >= width || y >= height) continue;
            out[(size_t(k) * height + y) * width + x] = in[y * width + x] * float(k + 1);
        }
    }
}

__global__ void faultReturnKernel(int* out)
{
    GPU_PHASES();
    GPU_THREAD_LOOP
    {
        if (threadIdx.x % 2 == 1) return;
        out[threadIdx.x] = 1;
    }
}

__global__ void faultBarrierKernel(int* out)
{
    GPU_PHASES();
    GPU_THREAD_LOOP
    {
        out[threadIdx.x] = 1;
        GPU_BARRIER();
    }
}

__global__ void faultRaceKernel(int* data)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(int, values);  // refilled with garbage for each block of a checked run
    GPU_THREAD_LOOP
    {
        values[threadIdx.x] = data[threadIdx.x];
        if (threadIdx.x > 0) data[threadIdx.x] += values[threadIdx.x - 1];  // no barrier
    }
}

__global__ void faultSmallPerThreadKernel(int* out)
{
    GPU_PHASES();
    gpu::PerThread<int, 32> value;
    GPU_THREAD_LOOP { GPU_MINE(value) = int(threadIdx.x); }
    GPU_THREAD_LOOP { out[threadIdx.x] = GPU_MINE(value); }
}

unsigned blocksOf(int n, unsigned block) { return (unsigned(n) + block - 1) / block; }

}  // namespace

void phasedShuffle(const int* in, int* out, int n, int kind, int param, int width, unsigned mask)
{
    const unsigned grid = blocksOf(n, kShuffleBlock);
    switch (kind) {
        case 0:
            GPU_LAUNCH(phasedShuffleKernel<gpu::Shuffle::Idx>, grid, kShuffleBlock, 0, 0)
            (in, out, n, param, width, mask);
            break;
        case 1:
            GPU_LAUNCH(phasedShuffleKernel<gpu::Shuffle::Up>, grid, kShuffleBlock, 0, 0)
            (in, out, n, param, width, mask);
            break;
        case 2:
            GPU_LAUNCH(phasedShuffleKernel<gpu::Shuffle::Down>, grid, kShuffleBlock, 0, 0)
            (in, out, n, param, width, mask);
            break;
        default:
            GPU_LAUNCH(phasedShuffleKernel<gpu::Shuffle::Xor>, grid, kShuffleBlock, 0, 0)
            (in, out, n, param, width, mask);
            break;
    }
}

void phasedBlockScan(const int* in, int* out, int n, int threads)
{
    if (threads == 64)
        GPU_LAUNCH(phasedBlockScanKernel<64>, n / 64, 64, 0, 0)(in, out);
    else
        GPU_LAUNCH(phasedBlockScanKernel<128>, n / 128, 128, 0, 0)(in, out);
}

void phasedBlockScanLine(const float* in, float* out, int length, int threads)
{
    const size_t shared = (size_t((length + 31) / 32) * 32 + 4) * sizeof(float);
    if (threads == 64)
        GPU_LAUNCH(phasedBlockScanLineKernel<64>, 1, 64, shared, 0)(in, out, length);
    else
        GPU_LAUNCH(phasedBlockScanLineKernel<128>, 1, 128, shared, 0)(in, out, length);
}

void phasedExchange(const int* in, int* out, int blocks)
{
    GPU_LAUNCH(phasedExchangeKernel, blocks, dim3(8, 4, 2), 0, 0)(in, out);
}

void phasedPlanes(const float* in, float* out, int width, int height, int planes)
{
    GPU_LAUNCH(phasedPlanesKernel, dim3(blocksOf(width, 32), blocksOf(height, 8)), dim3(32, 8), 0,
               0)
    (in, out, width, height, planes);
}

void faultReturnInThreadLoop(int* out, int block)
{
    GPU_LAUNCH(faultReturnKernel, 1, block, 0, 0)(out);
}
void faultBarrierInThreadLoop(int* out, int block)
{
    GPU_LAUNCH(faultBarrierKernel, 1, block, 0, 0)(out);
}
void faultRaceInPhase(int* data, int block)
{
    GPU_LAUNCH(faultRaceKernel, 1, block, block * sizeof(int), 0)(data);
}
void faultSmallPerThread(int* out, int block)
{
    GPU_LAUNCH(faultSmallPerThreadKernel, 1, block, 0, 0)(out);
}

}  // namespace kqtest
