// Pointwise and 3 x 3 filters of disparity maps: the median, the inverse-disparity map and the
// clamp to a disparity interval.
#include <cstddef>
#include <cstring>

#include "Modules/Filter/smallFilters.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/kq_texel.h"
#include "gpu/phases.h"

namespace {

constexpr uint32_t kMedianBlockX = 32;
constexpr uint32_t kMedianBlockY = 6;
constexpr int kMedianLanes = 4;  // adjacent pixels a thread
constexpr uint32_t kMedianColumns = kMedianBlockX * kMedianLanes;

// Puts the smaller of a and b in a and the larger in b.
__device__ inline void exchange(float& a, float& b)
{
    const float low = fminf(a, b);
    b = fmaxf(a, b);
    a = low;
}

#if !defined(__CUDACC__)
// On the CPU device the lanes of a thread are one vector of the compiler's vector extensions.
typedef float LaneFloats __attribute__((vector_size(16)));
static_assert(sizeof(LaneFloats) == kMedianLanes * sizeof(float), "one vector of lanes");

// exchange() lane by lane for lanes without a NaN, where fminf and fmaxf are these comparisons.
__device__ inline void exchange(LaneFloats& a, LaneFloats& b)
{
    const LaneFloats low = a < b ? a : b;
    b = a > b ? a : b;
    a = low;
}
#endif

// Median of nine values (or lanes of them) by a 19-exchange network; the median ends in v[4].
template <typename V>
__device__ inline V medianOfNine(V* v)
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

constexpr int kTileWidth = int(kMedianColumns) + 2, kTileHeight = int(kMedianBlockY) + 2;

// The medians of the windows of kMedianLanes adjacent pixels whose top-left samples start at p
// (rows kTileWidth apart), each medianOfNine of its window.
__device__ inline void mediansOfLanes(const float* p, float (&median)[kMedianLanes])
{
    for (int l = 0; l < kMedianLanes; ++l) {
        float w[9];
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) w[j * 3 + i] = p[j * kTileWidth + i + l];
        median[l] = medianOfNine(w);
    }
}

#if !defined(__CUDACC__)
// mediansOfLanes with the lanes as one vector, where no sample is a NaN.
inline void vectorMediansOfLanes(const float* p, float (&median)[kMedianLanes])
{
    LaneFloats v[9];
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            memcpy(&v[j * 3 + i], p + j * kTileWidth + i, sizeof(LaneFloats));
    auto unordered = v[0] != v[0];
    for (int k = 1; k < 9; ++k) unordered |= v[k] != v[k];
    bool anyNaN = false;
    for (int l = 0; l < kMedianLanes; ++l) anyNaN |= unordered[l] != 0;
    if (anyNaN) {
        mediansOfLanes(p, median);
        return;
    }
    const LaneFloats m = medianOfNine(v);
    for (int l = 0; l < kMedianLanes; ++l) median[l] = m[l];
}
#endif

// Writes the lanes of pixel (x, y) .. (x + 3, y) that lie in the row; lanes past its end are
// formed from clamped samples.
__device__ inline void storeLanes(const float (&median)[kMedianLanes], float* output,
                                  uint32_t width, uint32_t pitch, uint32_t x, uint32_t y)
{
    const uint32_t lanes = min(uint32_t(kMedianLanes), width - x);
    for (uint32_t l = 0; l < lanes; ++l) output[size_t(y) * pitch + x + l] = median[l];
}

}  // namespace

// Each block filters 128 x 6 pixels, 4 adjacent pixels a thread. It reads its pixels and a
// one-pixel border through the texture once, into a shared tile of (128 + 2) x (6 + 2) texels
// (4160 bytes); each thread then takes its windows' samples from the tile. In the loop expansion
// of the CPU device both phases are plain loops over the block, the lanes of a thread one vector.
__global__ void medianKernel(cudaTextureObject_t inputTexture, float* output, uint32_t width,
                             uint32_t height, uint32_t width_pitch)
{
    GPU_PHASES();
    __shared__ float tile[kTileHeight][kTileWidth];
    const int x0 = int(blockIdx.x * kMedianColumns) - 1, y0 = int(blockIdx.y * blockDim.y) - 1;
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion() && blockDim.x == kMedianBlockX && blockDim.y == kMedianBlockY) {
        for (int ty = 0; ty < kTileHeight; ++ty)
            for (int tx = 0; tx < kTileWidth; ++tx)
                tile[ty][tx] = texelAt<float>(inputTexture, x0 + tx, y0 + ty);
        for (uint32_t row = 0; row < kMedianBlockY; ++row) {
            const uint32_t y = blockIdx.y * kMedianBlockY + row;
            if (y >= height) break;
            for (uint32_t column = 0; column < kMedianColumns; column += kMedianLanes) {
                const uint32_t x = blockIdx.x * kMedianColumns + column;
                if (x >= width) break;
                float median[kMedianLanes];
                vectorMediansOfLanes(&tile[row][column], median);
                storeLanes(median, output, width, width_pitch, x, y);
            }
        }
        return;
    }
#endif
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
        const uint32_t column = threadIdx.x * kMedianLanes;
        const uint32_t x = blockIdx.x * kMedianColumns + column;
        const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
        if (x >= width || y >= height) continue;
        float median[kMedianLanes];
        mediansOfLanes(&tile[threadIdx.y][column], median);
        storeLanes(median, output, width, width_pitch, x, y);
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

// fmaxf returns its other operand for a NaN, so a NaN goes to `low`.
__global__ void clampDisparityKernel(float* disparity, uint32_t width, uint32_t height,
                                     uint32_t pitch, float low, float high)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    float& d = disparity[size_t(y) * pitch + x];
    d = fminf(fmaxf(d, low), high);
}

void medianFilter(const float* d_pInput, float* d_pOutput, uint32_t width, uint32_t height,
                  uint32_t width_pitch)
{
    if (width == 0 || height == 0) return;
    PlaneTexture inputTexture(d_pInput, width, height, size_t(width_pitch) * 4);
    if (!inputTexture) return;
    const dim3 block(kMedianBlockX, kMedianBlockY);
    const dim3 grid(divUp(width, kMedianColumns), divUp(height, kMedianBlockY));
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

void clampDisparity(float* d_pDisparity, uint32_t width, uint32_t height, uint32_t pitch, float low,
                    float high)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(clampDisparityKernel, grid2D(width, height), block2D(), 0, 0)
    (d_pDisparity, width, height, pitch, low, high);
}
