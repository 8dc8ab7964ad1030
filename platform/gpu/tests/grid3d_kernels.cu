// Kernels over three-dimensional grids for the tests of the CPU device's block and thread
// indices.
#include "gpu/phases.h"
#include "grid3d_kernels.h"

namespace kqtest {
namespace {

// The record of global cell (x, y, z), with its visit counted and the indices written.
__device__ int* cellRecord(int* out, uint3 block, uint3 thread, dim3 shape)
{
    const unsigned x = block.x * shape.x + thread.x;
    const unsigned y = block.y * shape.y + thread.y;
    const unsigned z = block.z * shape.z + thread.z;
    const size_t width = size_t(gridDim.x) * shape.x, height = size_t(gridDim.y) * shape.y;
    int* o = out + kGridRecord * ((z * height + y) * width + x);
    atomicAdd(&o[0], 1);
    o[1] = int(block.x);
    o[2] = int(block.y);
    o[3] = int(block.z);
    o[4] = int(thread.x);
    o[5] = int(thread.y);
    o[6] = int(thread.z);
    o[7] = int(gridDim.z);
    o[8] = int(shape.z);
    return o;
}

__global__ void gridPlainKernel(int* out)
{
    int* o = cellRecord(out, blockIdx, threadIdx, blockDim);
    o[9] = o[10] = -1;
    o[11] = int(__activemask());
}

__global__ void gridFibersKernel(int* out)
{
    __shared__ int values[kGridMaxThreads];
    const unsigned n = blockDim.x * blockDim.y * blockDim.z;
    const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const int own = int(t + 1024 * blockIdx.z);
    values[t] = own;
    const int lastLayer = __syncthreads_count(threadIdx.z == blockDim.z - 1);
    const int mirror = values[n - 1 - t];
    const int partner = __shfl_xor_sync(0xffffffffu, own, 16);
    int* o = cellRecord(out, blockIdx, threadIdx, blockDim);
    o[9] = mirror;
    o[10] = partner;
    o[11] = lastLayer;
}

__global__ void gridLateWarpKernel(int* out)
{
    int* o = cellRecord(out, blockIdx, threadIdx, blockDim);
    o[9] = o[10] = o[11] = -1;
    if (threadIdx.z == 0) return;
    const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    o[10] = __shfl_xor_sync(0xffffffffu, int(t + 1024 * blockIdx.z), 16);
}

__global__ void gridPhasesKernel(int* out)
{
    GPU_PHASES();
    __shared__ int values[kGridMaxThreads];
    gpu::PerThread<int, kGridMaxThreads> own, partner;
    const unsigned n = blockDim.x * blockDim.y * blockDim.z;
    GPU_THREAD_LOOP
    {
        const unsigned t = gpu::linearThreadIndex();
        GPU_MINE(own) = int(t + 1024 * blockIdx.z);
        values[t] = GPU_MINE(own);
    }
    GPU_BARRIER();
    gpu::shufflePhase<gpu::Shuffle::Xor>(partner, own, 16);
    GPU_THREAD_LOOP
    {
        int* o = cellRecord(out, blockIdx, threadIdx, blockDim);
        o[9] = values[n - 1 - gpu::linearThreadIndex()];
        o[10] = GPU_MINE(partner);
        o[11] = -1;
    }
}

}  // namespace

void gridPlain(dim3 grid, dim3 block, int* out)
{
    GPU_LAUNCH(gridPlainKernel, grid, block, 0, 0)(out);
}
void gridFibers(dim3 grid, dim3 block, int* out)
{
    GPU_LAUNCH(gridFibersKernel, grid, block, 0, 0)(out);
}
void gridLateWarp(dim3 grid, dim3 block, int* out)
{
    GPU_LAUNCH(gridLateWarpKernel, grid, block, 0, 0)(out);
}
void gridPhases(dim3 grid, dim3 block, int* out)
{
    GPU_LAUNCH(gridPhasesKernel, grid, block, 0, 0)(out);
}

}  // namespace kqtest
