// A library of kernels with large static shared memory, loaded by the TLS tests either at
// start-up or with dlopen.
#include "gpu/runtime.h"

namespace {

constexpr int kTile = 4096;  // 16 KiB of __shared__: more than the spare static TLS of a process

__global__ void rotateKernel(int* data)
{
    __shared__ int tile[kTile];
    int* mine = data + blockIdx.x * blockDim.x;
    for (int i = threadIdx.x; i < kTile; i += blockDim.x) tile[i] = -1;
    tile[threadIdx.x] = mine[threadIdx.x];
    __syncthreads();
    mine[threadIdx.x] = tile[(threadIdx.x + 1) % blockDim.x];
}

}  // namespace

// Rotates each block of 256 ints of `host` (blocks * 256 values) by one place; returns the
// CUDA status.
extern "C" int kqTlsRotate(int* host, int blocks)
{
    int* d = nullptr;
    const size_t bytes = static_cast<size_t>(blocks) * 256 * sizeof(int);
    if (cudaMalloc(&d, bytes) != cudaSuccess) return 1;
    cudaMemcpy(d, host, bytes, cudaMemcpyHostToDevice);
    GPU_LAUNCH(rotateKernel, blocks, 256, 0, 0)(d);
    cudaError_t e = cudaGetLastError();
    cudaMemcpy(host, d, bytes, cudaMemcpyDeviceToHost);
    cudaFree(d);
    return e;
}
