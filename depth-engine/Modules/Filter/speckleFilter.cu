// Window counts over 11 x 11 neighbourhoods: the speckle filter and the smoothness weight. Each
// block stages a mirrored tile of 96 x 18 values (its 32 x 8 pixels with 32 columns and 5 rows on
// every side) in 6912 bytes of shared memory.
#include <cstring>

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

#if !defined(__CUDACC__)
// The CPU device's loop expansion counts the windows of kRowLanes pixels of a row together, so it
// serves blocks at most kRowLanes wide and 8 high; it reads tile columns kFirstRowColumn ..
// kFirstRowColumn + kRowColumns - 1.
constexpr int kRowLanes = 32;
constexpr int kFirstRowColumn = kTileHaloX - kWindowRadius;
constexpr int kRowColumns = kRowLanes + 2 * kWindowRadius;

inline bool rowLanesServe(const dim3& block)
{
    return block.x <= unsigned(kRowLanes) && block.y <= unsigned(kTileHeight - 2 * kWindowRadius);
}
#endif

// Fills the block's tile with value(column, row) at mirrored image coordinates, then waits for
// the whole block (in phases). Every thread of the block takes part, inside the image or not.
template <class Value>
__device__ void loadMirroredTile(WindowTile& tile, const SymmetricBorder<uint8_t>& border,
                                 Value value)
{
    const int x0 = int(blockIdx.x * blockDim.x) - kTileHaloX;
    const int y0 = int(blockIdx.y * blockDim.y) - kTileHaloY;
#if !defined(__CUDACC__)
    // The loop expansion of a block of at most kRowLanes x 8 threads fills only the columns that
    // the windows of countWindowRow read, row by row, each mirrored index formed once.
    if (::kqgpu::loopExpansion() && rowLanesServe(blockDim)) {
        int columns[kRowColumns];
        for (int c = 0; c < kRowColumns; ++c) columns[c] = border.idx_col(x0 + kFirstRowColumn + c);
        for (int ty = 0; ty < kTileHeight; ++ty) {
            const int row = border.idx_row(y0 + ty);
            float* line = &tile[ty][kFirstRowColumn];
            for (int c = 0; c < kRowColumns; ++c) line[c] = value(columns[c], row);
        }
        return;
    }
#endif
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

#if !defined(__CUDACC__)
// Four lanes of tile values and of window counts, in the compiler's vector extensions.
typedef float WindowLanes __attribute__((vector_size(16)));
typedef int WindowCounts __attribute__((vector_size(16)));

__device__ inline WindowLanes lanesAt(const float* p)
{
    WindowLanes v;
    memcpy(&v, p, sizeof v);
    return v;
}

// fabsf of each lane: the sign bit cleared.
__device__ inline WindowLanes absOf(WindowLanes v)
{
    return WindowLanes(WindowCounts(v) & 0x7fffffff);
}

// countWindow for the kRowLanes tile positions (kTileHaloX + i, ty) of a row at once, with
// counts(neighbour, centre) lane by lane (a lane of -1 where it holds): the same tests, sixteen
// positions at a time with their centres and counts in registers.
template <class Predicate>
__device__ void countWindowRow(const WindowTile& tile, int ty, Predicate counts,
                               int (&n)[kRowLanes])
{
    constexpr int kVectors = 4;
    static_assert(kRowLanes % (4 * kVectors) == 0, "whole groups of lanes");
    for (int g = 0; g < kRowLanes; g += 4 * kVectors) {
        WindowLanes centre[kVectors];
        WindowCounts m[kVectors];
#pragma GCC unroll 4
        for (int k = 0; k < kVectors; ++k) {
            centre[k] = lanesAt(&tile[ty][kTileHaloX + g + 4 * k]);
            m[k] = WindowCounts{0, 0, 0, 0};
        }
        for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy)
            for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx) {
                const float* line = &tile[ty + dy][kTileHaloX + g + dx];
#pragma GCC unroll 4
                for (int k = 0; k < kVectors; ++k) m[k] -= counts(lanesAt(line + 4 * k), centre[k]);
            }
        for (int k = 0; k < kVectors; ++k) memcpy(&n[g + 4 * k], &m[k], sizeof m[k]);
    }
}

// The loop expansion of a window kernel's last phase, row after row of the block: at(x, y,
// centre, n) for every pixel inside the image, with its tile value and window count.
template <class Predicate, class At>
__device__ void forWindowRows(const WindowTile& tile, const SymmetricBorder<uint8_t>& border,
                              Predicate counts, At at)
{
    const dim3 shape = blockDim;
    const uint32_t x0 = blockIdx.x * shape.x, y0 = blockIdx.y * shape.y;
    for (unsigned r = 0; r < shape.y; ++r) {
        const uint32_t y = y0 + r;
        if (int(y) > border.last_row) break;
        const int ty = int(r) + kTileHaloY;
        int n[kRowLanes];
        countWindowRow(tile, ty, counts, n);
        for (unsigned i = 0; i < shape.x; ++i) {
            const uint32_t x = x0 + i;
            if (int(x) > border.last_col) break;
            at(x, y, tile[ty][kTileHaloX + i], n[i]);
        }
    }
}
#endif

// The weight of each count of differing neighbours (0 .. 120).
__device__ inline float smoothnessOfCount(int n)
{
    const float q = float(n) / 120.0f;
    return expf(-(q * q) / 0.08f);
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
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion() && rowLanesServe(blockDim)) {
        const float threshold = distanceThreshold;
        forWindowRows(
            tile, border,
            [threshold](WindowLanes v, WindowLanes c) { return absOf(v - c) < threshold; },
            [&](uint32_t x, uint32_t y, float centre, int n) {
                if (centre >= kOcclusionTestThreshold) return;
                occlusion[size_t(y) * occlusionPitch + x] =
                    n < kMinimumSimilarPixels ? kOccluded : kOcclusionValid;
            });
        return;
    }
#endif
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
    const auto value = [&](int x, int y) { return disparity[size_t(y) * disparityPitch + x]; };
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion() && rowLanesServe(blockDim)) {
        // The weights of the counts, formed once for the process by the same expression.
        static const struct WeightTable {
            float w[121];
            WeightTable()
            {
                for (int n = 0; n <= 120; ++n) w[n] = smoothnessOfCount(n);
            }
        } table;
        loadMirroredTile(tile, border, value);
        const float threshold = distanceThreshold;
        forWindowRows(
            tile, border,
            [threshold](WindowLanes v, WindowLanes c) { return absOf(v - c) > threshold; },
            [&](uint32_t x, uint32_t y, float centre, int n) {
                // An occlusion-marked pixel gets no smoothness weight rather than a stale one.
                weight[size_t(y) * weightPitch + x] =
                    centre >= kOcclusionTestThreshold ? 0.0f : table.w[n];
            });
        return;
    }
#endif
    // The weight of each count of differing neighbours, formed once per block.
    __shared__ float weightOfCount[121];
    GPU_THREAD_LOOP
    {
        for (int n = threadIdx.y * blockDim.x + threadIdx.x; n <= 120; n += blockDim.x * blockDim.y)
            weightOfCount[n] = smoothnessOfCount(n);
    }
    loadMirroredTile(tile, border, value);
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
