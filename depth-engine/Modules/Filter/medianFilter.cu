// Pointwise and 3 x 3 filters of disparity maps: the median and the inverse-disparity map.
#include <cstddef>

#include "Modules/Filter/smallFilters.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/kq_texel.h"
#include "gpu/phases.h"

namespace {

constexpr uint32_t kMedianBlockX = 32;
constexpr uint32_t kMedianBlockY = 6;

// Puts the smaller of a and b in a and the larger in b.
__device__ inline void exchange(float& a, float& b)
{
    const float low = fminf(a, b);
    b = fmaxf(a, b);
    a = low;
}

// Median of nine values by a 19-exchange network; the median ends in v[4].
__device__ inline float medianOfNine(float* v)
{
    exchange(v[1], v[2]);
    exchange(v[4], v[5]);
    exchange(v[7], v[8]);
    exchange(v[0], v[1]);
    exchange(v[3], v[4]);
    exchange(v[6], v[7]);
    exchange(v[1], v[2]);
    exchange(v[4], v[5]);
    exchange(v[7], v[8]);
    exchange(v[0], v[3]);
    exchange(v[5], v[8]);
    exchange(v[4], v[7]);
    exchange(v[3], v[6]);
    exchange(v[1], v[4]);
    exchange(v[2], v[5]);
    exchange(v[4], v[7]);
    exchange(v[4], v[2]);
    exchange(v[6], v[4]);
    exchange(v[4], v[2]);
    return v[4];
}

}  // namespace

// The block reads its pixels and a one-pixel border through the texture once, into a shared tile
// of (32 + 2) x (6 + 2) texels (1088 bytes); each thread then takes its nine samples from the tile.
__global__ void medianKernel(cudaTextureObject_t inputTexture, float* output, uint32_t width,
                             uint32_t height, uint32_t width_pitch)
{
    GPU_PHASES();
    constexpr int kTileWidth = kMedianBlockX + 2, kTileHeight = kMedianBlockY + 2;
    __shared__ float tile[kTileHeight][kTileWidth];
    const int x0 = int(blockIdx.x * blockDim.x) - 1, y0 = int(blockIdx.y * blockDim.y) - 1;
    GPU_THREAD_LOOP
    {
        const int threads = blockDim.x * blockDim.y;
        for (int i = threadIdx.y * blockDim.x + threadIdx.x; i < kTileWidth * kTileHeight;
             i += threads) {
            const int tx = i % kTileWidth, ty = i / kTileWidth;
            tile[ty][tx] = texelAt<float>(inputTexture, x0 + tx, y0 + ty);
        }
    }
    GPU_BARRIER();
    GPU_THREAD_LOOP
    {
        const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
        const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
        if (x >= width || y >= height) continue;
        const float* above = &tile[threadIdx.y][threadIdx.x];
        const float* centre = &tile[threadIdx.y + 1][threadIdx.x];
        const float* below = &tile[threadIdx.y + 2][threadIdx.x];
        float v[9] = {above[0],  above[1], above[2], centre[0], centre[1],
                      centre[2], below[0], below[1], below[2]};
        output[size_t(y) * width_pitch + x] = medianOfNine(v);
    }
}

__global__ void ndMapKernel(const float* disparity, float* ndMap, uint32_t width, uint32_t height,
                            uint32_t disparityPitch, uint32_t ndMapPitch)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    ndMap[size_t(y) * ndMapPitch + x] =
        1.0f / fmaxf(disparity[size_t(y) * disparityPitch + x], 0.00001f);
}

void medianFilter(const float* d_pInput, float* d_pOutput, uint32_t width, uint32_t height,
                  uint32_t width_pitch)
{
    if (width == 0 || height == 0) return;
    PlaneTexture inputTexture(d_pInput, width, height, size_t(width_pitch) * 4);
    if (!inputTexture) return;
    const dim3 block(kMedianBlockX, kMedianBlockY);
    const dim3 grid(divUp(width, kMedianBlockX), divUp(height, kMedianBlockY));
    GPU_LAUNCH(medianKernel, grid, block, 0, 0)
    (inputTexture.get(), d_pOutput, width, height, width_pitch);
}

void computeNdMap(const float* d_pInputDisparityMap, float* d_pOutputNDMap, uint32_t width,
                  uint32_t height, uint32_t inputDisparityMapPitch, uint32_t outputNDMapPitch)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(ndMapKernel, grid2D(width, height), block2D(), 0, 0)
    (d_pInputDisparityMap, d_pOutputNDMap, width, height, inputDisparityMapPitch, outputNDMapPitch);
}
