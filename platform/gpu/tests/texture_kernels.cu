// Multi-channel texture reads for the tests of the CPU device's textures.
#include "texture_kernels.h"

namespace kqtest {
namespace {

template <class T>
__global__ void sampleVectorKernel(cudaTextureObject_t tex, const float* xs, const float* ys,
                                   T* out, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = tex2D<T>(tex, xs[i], ys[i]);
}

unsigned blocksOf(int n, int block) { return static_cast<unsigned>((n + block - 1) / block); }

}  // namespace

void sampleFloat2(cudaTextureObject_t tex, const float* xs, const float* ys, float2* out, int n)
{
    GPU_LAUNCH(sampleVectorKernel<float2>, blocksOf(n, 64), 64, 0, 0)(tex, xs, ys, out, n);
}
void sampleFloat4(cudaTextureObject_t tex, const float* xs, const float* ys, float4* out, int n)
{
    GPU_LAUNCH(sampleVectorKernel<float4>, blocksOf(n, 64), 64, 0, 0)(tex, xs, ys, out, n);
}

}  // namespace kqtest
