// 64-bit census transforms of float and 8-bit images. Each block stages its pixels with a halo in
// a shared tile of 16 rows (4 above, 4 below its 8) and 32 columns left and right of its outputs,
// then every thread forms the 8 x 8 signature of its pixels from the tile.
#include <cfloat>

#include "Modules/Correlation/correlation.h"
#include "Modules/Utils/kq_stage.h"
#include "gpu/phases.h"
#include "symetricBord.h"

namespace {

constexpr int kTileHaloLeft = 32;
constexpr int kTileHaloTop = 4;
constexpr int kTileHeight = 16;
constexpr int kTileWidth = 96;       // blocks of 32 x 8: 6144 bytes
constexpr int kPairTileWidth = 192;  // blocks of 64 x 8 serving 128 columns: 12288 bytes
constexpr uint32_t kPairBlockX = 64;
constexpr uint32_t kPairColumns = 128;

// Reciprocal of 1.42 * ecartType; a zero ecartType lets any brighter neighbour set its bit.
__device__ inline float censusInverseDeviation(float ecartType)
{
    return ecartType != 0.0f ? 1.0f / (1.42f * ecartType) : FLT_MAX;
}

// Tile coordinates outside the image: mirrored about the edge pixel, or clamped.
template <bool kMirror>
struct TileBorder {
    SymmetricBorder<uint8_t> mirror;
    __device__ TileBorder(uint32_t width, uint32_t height) : mirror(int32_t(height), int32_t(width))
    {
    }
    __device__ int col(int x) const
    {
        return kMirror ? mirror.idx_col(x) : min(max(x, 0), mirror.last_col);
    }
    __device__ int row(int y) const
    {
        return kMirror ? mirror.idx_row(y) : min(max(y, 0), mirror.last_row);
    }
};

// Fills the tile whose element (0, 0) is image pixel (x0, y0), then waits for the block (a phase
// of a kernel in phases).
template <int kWidth, bool kMirror, typename T>
__device__ void loadTile(float (&tile)[kTileHeight][kWidth], const T* image, uint32_t pitch, int x0,
                         int y0, const TileBorder<kMirror>& border)
{
    GPU_THREAD_LOOP
    {
        const int threads = blockDim.x * blockDim.y;
        for (int i = threadIdx.y * blockDim.x + threadIdx.x; i < kWidth * kTileHeight;
             i += threads) {
            const int tx = i % kWidth, ty = i / kWidth;
            tile[ty][tx] = float(image[size_t(border.row(y0 + ty)) * pitch + border.col(x0 + tx)]);
        }
    }
    GPU_BARRIER();
}

template <int kWidth>
__device__ uint64_t signatureAt(const float (&tile)[kTileHeight][kWidth], int tx, int ty,
                                float inverseDeviation)
{
    const float c = tile[ty][tx];
    uint64_t word = 0;
    for (int dy = -4; dy <= 3; ++dy)
        for (int dx = -4; dx <= 3; ++dx) {
            const float n = tile[ty + dy][tx + dx];
            const bool set = (n >= c) & (fabsf(n - c) * inverseDeviation >= 1.64f);
            word |= uint64_t(set) << ((dy + 4) * 8 + (dx + 4));
        }
    return word;
}

// One image, blocks of 32 x 8, one pixel a thread.
template <bool kMirror, typename T>
__device__ void censusBlock(const T* input, uint64_t* output, uint32_t width, uint32_t height,
                            uint32_t inputPitch, uint32_t outputPitch, float ecartType)
{
    GPU_PHASES();
    __shared__ float tile[kTileHeight][kTileWidth];
    const int x0 = blockIdx.x * blockDim.x, y0 = blockIdx.y * blockDim.y;
    loadTile(tile, input, inputPitch, x0 - kTileHaloLeft, y0 - kTileHaloTop,
             TileBorder<kMirror>(width, height));
    const float inverseDeviation = censusInverseDeviation(ecartType);
    GPU_THREAD_LOOP
    {
        const uint32_t x = x0 + threadIdx.x, y = y0 + threadIdx.y;
        if (x >= width || y >= height) continue;
        output[size_t(y) * outputPitch + x] = signatureAt(
            tile, threadIdx.x + kTileHaloLeft, threadIdx.y + kTileHaloTop, inverseDeviation);
    }
}

}  // namespace

template <bool kMirror>
__global__ void censusTransformFloatKernel(const float* input, uint64_t* output, uint32_t width,
                                           uint32_t height, uint32_t inputPitch,
                                           uint32_t outputPitch, float ecartType)
{
    censusBlock<kMirror>(input, output, width, height, inputPitch, outputPitch, ecartType);
}

template <typename T>
__global__ void censusTransformKernel(const T* input, uint64_t* output, uint32_t width,
                                      uint32_t height, uint32_t inputPitch, uint32_t outputPitch,
                                      float ecartType)
{
    censusBlock<false>(input, output, width, height, inputPitch, outputPitch, ecartType);
}

// Both images in one launch (z = 0 left, z = 1 right); each block of 64 x 8 covers 128 columns,
// two pixels a thread, 64 columns apart.
template <typename T>
__global__ void censusTransformPairKernel(const T* leftInput, const T* rightInput,
                                          uint64_t* leftOutput, uint64_t* rightOutput,
                                          uint32_t width, uint32_t height, uint32_t leftPitch,
                                          uint32_t rightPitch, uint32_t outputPitch,
                                          float ecartType)
{
    GPU_PHASES();
    __shared__ float tile[kTileHeight][kPairTileWidth];
    const bool right = blockIdx.z == 1;
    const T* input = right ? rightInput : leftInput;
    uint64_t* output = right ? rightOutput : leftOutput;
    const int x0 = blockIdx.x * kPairColumns, y0 = blockIdx.y * blockDim.y;
    loadTile(tile, input, right ? rightPitch : leftPitch, x0 - kTileHaloLeft, y0 - kTileHaloTop,
             TileBorder<false>(width, height));
    const float inverseDeviation = censusInverseDeviation(ecartType);
    GPU_THREAD_LOOP
    {
        const uint32_t y = y0 + threadIdx.y;
        if (y >= height) continue;
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t column = threadIdx.x + half * kPairBlockX;
            const uint32_t x = x0 + column;
            if (x >= width) break;
            output[size_t(y) * outputPitch + x] = signatureAt(
                tile, int(column) + kTileHaloLeft, threadIdx.y + kTileHaloTop, inverseDeviation);
        }
    }
}

// The mirrored tile is valid while one reflection brings its farthest column (gx * 32 + 31) and
// row (gy * 8 + 3) back into the image.
bool censusTransformFloatMirrors(uint32_t width, uint32_t height)
{
    const uint32_t gx = divUp(width, kBlock2DX), gy = divUp(height, kBlock2DY);
    const bool highResolutionX = width > 32 && (((gx + 1) * 32 + 1) >> 1) < width;
    const bool highResolutionY = height > 8 && ((gy * 8 + 5) >> 1) < height;
    return highResolutionX && highResolutionY;
}

namespace {

template <bool kMirror>
void launchCensusFloatPair(const float* left, const float* right, uint64_t* leftOut,
                           uint64_t* rightOut, uint32_t width, uint32_t height, uint32_t leftPitch,
                           uint32_t rightPitch, uint32_t outputPitch, float ecartType)
{
    const dim3 grid = grid2D(width, height), block = block2D();
    GPU_LAUNCH(censusTransformFloatKernel<kMirror>, grid, block, 0, 0)
    (left, leftOut, width, height, leftPitch, outputPitch, ecartType);
    GPU_LAUNCH(censusTransformFloatKernel<kMirror>, grid, block, 0, 0)
    (right, rightOut, width, height, rightPitch, outputPitch, ecartType);
}

}  // namespace

void computeCensusTransformFloat(const float* d_pLeftImage, const float* d_pRightImage,
                                 uint64_t* d_pLeftCensusTransform,
                                 uint64_t* d_pRightCensusTransform, uint32_t width, uint32_t height,
                                 uint32_t widthOriginalLeftImagePitchBytes,
                                 uint32_t widthOriginalRightImagePitchBytes,
                                 uint32_t widthCensusTransformPitch, float ecartType)
{
    if (width == 0 || height == 0) return;
    const auto launch = censusTransformFloatMirrors(width, height) ? launchCensusFloatPair<true>
                                                                   : launchCensusFloatPair<false>;
    launch(d_pLeftImage, d_pRightImage, d_pLeftCensusTransform, d_pRightCensusTransform, width,
           height, widthOriginalLeftImagePitchBytes / 4, widthOriginalRightImagePitchBytes / 4,
           widthCensusTransformPitch, ecartType);
}

void computeCensusTransform(const uint8_t* d_pLeftImage, const uint8_t* d_pRightImage,
                            uint64_t* d_pLeftCensusTransform, uint64_t* d_pRightCensusTransform,
                            uint32_t width, uint32_t height,
                            uint32_t widthOriginalLeftImagePitchBytes,
                            uint32_t widthOriginalRightImagePitchBytes,
                            uint32_t widthCensusTransformPitch, float ecartType)
{
    if (width == 0 || height == 0) return;
    const dim3 grid = grid2D(width, height), block = block2D();
    GPU_LAUNCH(censusTransformKernel<uint8_t>, grid, block, 0, 0)
    (d_pLeftImage, d_pLeftCensusTransform, width, height, widthOriginalLeftImagePitchBytes,
     widthCensusTransformPitch, ecartType);
    GPU_LAUNCH(censusTransformKernel<uint8_t>, grid, block, 0, 0)
    (d_pRightImage, d_pRightCensusTransform, width, height, widthOriginalRightImagePitchBytes,
     widthCensusTransformPitch, ecartType);
}

void computeCensusTransformPair(const uint8_t* d_pLeftImage, const uint8_t* d_pRightImage,
                                uint64_t* d_pLeftCensusTransform, uint64_t* d_pRightCensusTransform,
                                uint32_t width, uint32_t height,
                                uint32_t widthOriginalLeftImagePitchBytes,
                                uint32_t widthOriginalRightImagePitchBytes,
                                uint32_t widthCensusTransformPitch, float ecartType)
{
    if (width == 0 || height == 0) return;
    const dim3 grid((width + 127) >> 7, (height + 7) >> 3, 2);
    GPU_LAUNCH(censusTransformPairKernel<uint8_t>, grid, dim3(kPairBlockX, kBlock2DY), 0, 0)
    (d_pLeftImage, d_pRightImage, d_pLeftCensusTransform, d_pRightCensusTransform, width, height,
     widthOriginalLeftImagePitchBytes, widthOriginalRightImagePitchBytes, widthCensusTransformPitch,
     ecartType);
}
