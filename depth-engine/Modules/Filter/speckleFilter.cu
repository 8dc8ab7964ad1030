// Window counts over 11 x 11 neighbourhoods: the speckle filter and the smoothness weight. Each
// block stages a mirrored tile of 96 x 18 values (its 32 x 8 pixels with 32 columns and 5 rows on
// every side) in 6912 bytes of shared memory.
#include "Modules/Filter/smallFilters.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/kq_stage.h"
#include "gpu/phases.h"
#include "kq_depthcommon.h"
#include "kq_scratch.h"
#include "symetricBord.h"

namespace {

constexpr int kTileWidth = 96;
constexpr int kTileHeight = 18;
constexpr int kTileHaloX = 32;
constexpr int kTileHaloY = 5;
constexpr int kWindowRadius = 5;
// Similar pixels (centre included) an 11 x 11 window needs for its centre to stay valid.
constexpr int kMinimumSimilarPixels = 48;

typedef float WindowTile[kTileHeight][kTileWidth];

// Fills the block's tile with value(column, row) at mirrored image coordinates, then waits for
// the whole block (in phases). Every thread of the block takes part, inside the image or not.
template <class Value>
__device__ void loadMirroredTile(WindowTile& tile, const SymmetricBorder<uint8_t>& border,
                                 Value value)
{
    const int x0 = int(blockIdx.x * blockDim.x) - kTileHaloX;
    const int y0 = int(blockIdx.y * blockDim.y) - kTileHaloY;
    const int threads = blockDim.x * blockDim.y;
    GPU_THREAD_LOOP
    {
        for (int i = threadIdx.y * blockDim.x + threadIdx.x; i < kTileWidth * kTileHeight;
             i += threads) {
            const int tx = i % kTileWidth, ty = i / kTileWidth;
            tile[ty][tx] = value(border.idx_col(x0 + tx), border.idx_row(y0 + ty));
        }
    }
    GPU_BARRIER();
}

// Number of pixels of the 11 x 11 window around tile position (tx, ty) for which
// counts(neighbour value) holds.
template <class Predicate>
__device__ int countWindow(const WindowTile& tile, int tx, int ty, Predicate counts)
{
    int n = 0;
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy)
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx)
            n += counts(tile[ty + dy][tx + dx]) ? 1 : 0;
    return n;
}

}  // namespace

__global__ void speckleFilterKernel(const float* disparity, const float* occlusionCopy,
                                    float* occlusion, SymmetricBorder<uint8_t> border,
                                    uint32_t disparityPitch, uint32_t copyPitch,
                                    uint32_t occlusionPitch, float distanceThreshold)
{
    GPU_PHASES();
    __shared__ WindowTile tile;
    loadMirroredTile(tile, border, [&](int x, int y) {
        return disparity[size_t(y) * disparityPitch + x] + occlusionCopy[size_t(y) * copyPitch + x];
    });
    GPU_THREAD_LOOP
    {
        const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
        const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
        if (int(x) > border.last_col || int(y) > border.last_row) continue;
        const int tx = threadIdx.x + kTileHaloX, ty = threadIdx.y + kTileHaloY;
        const float centre = tile[ty][tx];
        if (centre >= kOcclusionTestThreshold) continue;
        const int n = countWindow(tile, tx, ty,
                                  [&](float v) { return fabsf(v - centre) < distanceThreshold; });
        occlusion[size_t(y) * occlusionPitch + x] =
            n < kMinimumSimilarPixels ? kOccluded : kOcclusionValid;
    }
}

__global__ void smoothnessWeightKernel(const float* disparity, float* weight,
                                       SymmetricBorder<uint8_t> border, uint32_t disparityPitch,
                                       uint32_t weightPitch, float distanceThreshold)
{
    GPU_PHASES();
    __shared__ WindowTile tile;
    // The weight of each count of differing neighbours (0 .. 120), formed once per block.
    __shared__ float weightOfCount[121];
    GPU_THREAD_LOOP
    {
        for (int n = threadIdx.y * blockDim.x + threadIdx.x; n <= 120;
             n += blockDim.x * blockDim.y) {
            const float q = float(n) / 120.0f;
            weightOfCount[n] = expf(-(q * q) / 0.08f);
        }
    }
    loadMirroredTile(tile, border,
                     [&](int x, int y) { return disparity[size_t(y) * disparityPitch + x]; });
    GPU_THREAD_LOOP
    {
        const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
        const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
        if (int(x) > border.last_col || int(y) > border.last_row) continue;
        const int tx = threadIdx.x + kTileHaloX, ty = threadIdx.y + kTileHaloY;
        const float centre = tile[ty][tx];
        float& out = weight[size_t(y) * weightPitch + x];
        // An occlusion-marked pixel gets no smoothness weight rather than a stale one.
        if (centre >= kOcclusionTestThreshold) {
            out = 0.0f;
            continue;
        }
        out = weightOfCount[countWindow(
            tile, tx, ty, [&](float v) { return fabsf(v - centre) > distanceThreshold; })];
    }
}

void filterSpeckles(const StereoDispGpu& ctx, const float* d_pInputDisparityMap,
                    float* d_pOcclusionMap, uint32_t width, uint32_t height,
                    uint32_t inputDisparityMapPitch, uint32_t occlusionMapPitch,
                    float distanceThreshold)
{
    if (width == 0 || height == 0 || !fitsSquarePlane(ctx, width, height)) return;
    float* copy = squarePlane(ctx, scratch::kSpeckleOcclusionCopy);
    const uint32_t copyPitchBytes = ctx._squareWidthDsiPitchBytes;
    cudaMemcpy2D(copy, copyPitchBytes, d_pOcclusionMap, size_t(occlusionMapPitch) * 4,
                 size_t(width) * 4, height, cudaMemcpyDeviceToDevice);
    const SymmetricBorder<uint8_t> border{int32_t(height), int32_t(width)};
    GPU_LAUNCH(speckleFilterKernel, grid2D(width, height), block2D(), 0, 0)
    (d_pInputDisparityMap, copy, d_pOcclusionMap, border, inputDisparityMapPitch,
     copyPitchBytes / 4, occlusionMapPitch, distanceThreshold);
}

void computeSmoothnessWeight(const float* d_pInputDisparityMap, float* d_pWeight, uint32_t width,
                             uint32_t height, uint32_t inputDisparityMapPitch, uint32_t weightPitch,
                             float distanceThreshold)
{
    if (width == 0 || height == 0) return;
    const SymmetricBorder<uint8_t> border{int32_t(height), int32_t(width)};
    GPU_LAUNCH(smoothnessWeightKernel, grid2D(width, height), block2D(), 0, 0)
    (d_pInputDisparityMap, d_pWeight, border, inputDisparityMapPitch, weightPitch,
     distanceThreshold);
}
