// 64-bit census transforms of float and 8-bit images. Each block stages its pixels with the halo
// that their 8 x 8 windows read (4 rows above and 3 below its 8, 4 columns left and 3 right of its
// outputs) in a shared tile, then every thread forms the signature of its pixels from the tile.
#include <cfloat>
#include <cstring>
#include <type_traits>

#include "Modules/Correlation/correlation.h"
#include "Modules/Utils/kq_stage.h"
#include "gpu/phases.h"
#include "symetricBord.h"

namespace {

constexpr int kTileHaloLeft = 4;
constexpr int kTileHaloTop = 4;
constexpr int kTileHeight = 8 + 4 + 3;
constexpr int kTileWidth = 32 + 4 + 3;       // blocks of 32 x 8: 2340 bytes of floats, 585 of bytes
constexpr int kPairTileWidth = 128 + 4 + 3;  // blocks of 64 x 8 serving 128 columns: 2025 bytes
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
// of a kernel in phases). Float images are staged as floats, 8-bit images as their bytes.
template <int kWidth, bool kMirror, typename E, typename T>
__device__ void loadTile(E (&tile)[kTileHeight][kWidth], const T* image, uint32_t pitch, int x0,
                         int y0, const TileBorder<kMirror>& border)
{
#if !defined(__CUDACC__)
    // The loop expansion on the CPU device: the tile row by row in plain loops (a barrier there
    // is nothing).
    if (::kqgpu::loopExpansion()) {
        const TileBorder<kMirror> b = border;
        for (int ty = 0; ty < kTileHeight; ++ty) {
            const T* row = image + size_t(b.row(y0 + ty)) * pitch;
            for (int tx = 0; tx < kWidth; ++tx) tile[ty][tx] = E(row[b.col(x0 + tx)]);
        }
        return;
    }
#endif
    GPU_THREAD_LOOP
    {
        // A copy, so that the bounds stay in registers while the tile is written.
        const TileBorder<kMirror> b = border;
        // Elements i = linear index + n * threads, walked as (tx, ty) steps.
        const int threads = blockDim.x * blockDim.y;
        const int i = threadIdx.y * blockDim.x + threadIdx.x;
        const int stepX = threads % kWidth, stepY = threads / kWidth;
        for (int tx = i % kWidth, ty = i / kWidth; ty < kTileHeight;) {
            tile[ty][tx] = E(image[size_t(b.row(y0 + ty)) * pitch + b.col(x0 + tx)]);
            tx += stepX;
            ty += stepY;
            if (tx >= kWidth) {
                tx -= kWidth;
                ++ty;
            }
        }
    }
    GPU_BARRIER();
}

// A neighbour n of centre c sets its bit when n >= c and |n - c| * inverseDeviation >= 1.64.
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

// The same rule for 8-bit values, where n - c is an exact integer d and d * inverseDeviation
// grows with d: a neighbour sets its bit exactly when n - c >= the smallest such d that passes
// (256 when none does; never 0, as 0 * inverseDeviation is 0 or NaN). Found by bisection with the
// rule's own expression.
__device__ inline int censusByteThreshold(float inverseDeviation)
{
    int low = 0, high = 256;
    while (low < high) {
        const int mid = (low + high) >> 1;
        if (float(mid) * inverseDeviation >= 1.64f)
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

// Eight consecutive tile bytes, the first in the lowest byte.
__device__ inline uint64_t tileBytes(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The 8-bit signature: each row of eight neighbours is compared with c + threshold at once, byte
// by byte in one 64-bit word, and the eight results packed into the row's byte of the signature.
template <int kWidth>
__device__ uint64_t signatureAt(const uint8_t (&tile)[kTileHeight][kWidth], int tx, int ty,
                                int threshold)
{
    const int t = tile[ty][tx] + threshold;
    if (t > 255) return 0;
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes * 0x80u, kLow = kOnes * 0x7fu;
    // Moves bit 8k to bit 56 + k for k = 0 .. 7 (the partial products never overlap).
    constexpr uint64_t kGather = 0x0102040810204080ull;
    const uint64_t y = kOnes * uint64_t(t), notY = ~y, lowY = y & kLow;
    uint64_t word = 0;
    for (int dy = -4; dy <= 3; ++dy) {
        const uint64_t x = tileBytes(&tile[ty + dy][tx - 4]);
        // High bit of each byte: x >= y, from the high bits and the borrow-free low difference.
        const uint64_t atLeast = ((x & notY) | (~(x ^ y) & ((x | kHigh) - lowY))) & kHigh;
        word |= ((atLeast >> 7) * kGather >> 56) << ((dy + 4) * 8);
    }
    return word;
}

// What the signatures of a tile of E need beside the tile: the inverse deviation for floats, the
// difference threshold for bytes.
__device__ inline float censusRule(float inverseDeviation, const float*)
{
    return inverseDeviation;
}
__device__ inline int censusRule(float inverseDeviation, const uint8_t*)
{
    return censusByteThreshold(inverseDeviation);
}

#if !defined(__CUDACC__)
typedef uint8_t CensusBytes __attribute__((vector_size(16)));

// A shuffle of two vectors with constant indices, in the form of the compiler at hand.
#if defined(__clang__)
#define KQ_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define KQ_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, std::decay_t<decltype(a)>{__VA_ARGS__})
#endif

// words[p] = rows[0][p] | rows[1][p] << 8 | ... | rows[7][p] << 56 for the 16 lanes p: an 8 x 16
// byte transpose by interleaving bytes, then pairs, then quadruples of rows.
inline void interleaveRowBytes(const CensusBytes (&rows)[8], uint64_t (&words)[16])
{
    typedef uint16_t Pairs __attribute__((vector_size(16)));
    typedef uint32_t Quads __attribute__((vector_size(16)));
    for (int half = 0; half < 2; ++half) {
        Pairs r[4];  // rows 2i and 2i + 1 byte by byte, for lanes 8 half .. 8 half + 7
        for (int i = 0; i < 4; ++i) {
            const CensusBytes a = rows[2 * i], b = rows[2 * i + 1];
            r[i] = half == 0 ? Pairs(KQ_SHUFFLE(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6,
                                                22, 7, 23))
                             : Pairs(KQ_SHUFFLE(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29,
                                                14, 30, 15, 31));
        }
        // Rows 0 .. 3 and 4 .. 7 of lanes 8 half .. + 3 and + 4 .. + 7.
        const Quads low03 = Quads(KQ_SHUFFLE(r[0], r[1], 0, 8, 1, 9, 2, 10, 3, 11));
        const Quads high03 = Quads(KQ_SHUFFLE(r[0], r[1], 4, 12, 5, 13, 6, 14, 7, 15));
        const Quads low47 = Quads(KQ_SHUFFLE(r[2], r[3], 0, 8, 1, 9, 2, 10, 3, 11));
        const Quads high47 = Quads(KQ_SHUFFLE(r[2], r[3], 4, 12, 5, 13, 6, 14, 7, 15));
        const Quads out[4] = {
            KQ_SHUFFLE(low03, low47, 0, 4, 1, 5), KQ_SHUFFLE(low03, low47, 2, 6, 3, 7),
            KQ_SHUFFLE(high03, high47, 0, 4, 1, 5), KQ_SHUFFLE(high03, high47, 2, 6, 3, 7)};
        memcpy(&words[8 * half], out, sizeof(out));
    }
}
#undef KQ_SHUFFLE

// The loop expansion's form of a block's 8-bit signature phase: the outputs of `columns` x `rows`
// tile pixels from (x0, y0) on (columns a multiple of 16), in plain loops over 16 adjacent pixels
// at a time, one vector of the compiler's vector extensions. For each row of the window it forms
// the 16 pixels' row bytes of their signatures, bit dx from neighbour dx of each pixel against its
// c + threshold, exactly signatureAt's bits.
template <int kWidth>
void storeSignatures(const uint8_t (&tile)[kTileHeight][kWidth], uint64_t* output,
                     uint32_t outputPitch, uint32_t width, uint32_t height, uint32_t x0,
                     uint32_t y0, uint32_t columns, uint32_t rows, int threshold)
{
    using Bytes = CensusBytes;
    constexpr uint32_t kLanes = sizeof(Bytes);
    for (uint32_t row = 0; row < rows && y0 + row < height; ++row) {
        uint64_t* out = output + size_t(y0 + row) * outputPitch + x0;
        for (uint32_t c0 = 0; c0 < columns && x0 + c0 < width; c0 += kLanes) {
            Bytes rowBits[8] = {};
            if (threshold <= 255) {
                Bytes centre;
                memcpy(&centre, &tile[row + kTileHaloTop][c0 + kTileHaloLeft], kLanes);
                // Pixels whose c + threshold exceeds 255 set no bit.
                const Bytes reaches = Bytes(centre <= uint8_t(255 - threshold));
                const Bytes t = centre + uint8_t(threshold);
                const Bytes one = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
                for (int dy = 0; dy < 8; ++dy) {
                    // Neighbour dx ends in bit dx: the last one shifted in is dx = 0.
                    Bytes bits = {};
                    for (int dx = 7; dx >= 0; --dx) {
                        Bytes n;
                        memcpy(&n, &tile[row + dy][c0 + dx], kLanes);
                        bits = (bits + bits) | (Bytes(n >= t) & one);
                    }
                    rowBits[dy] = bits & reaches;
                }
            }
            uint64_t words[kLanes];
            interleaveRowBytes(rowBits, words);
            const uint32_t lanes = min(kLanes, width - (x0 + c0));
            memcpy(out + c0, words, lanes * sizeof(uint64_t));
        }
    }
}

// The same for a float tile (columns a multiple of 4): 4 adjacent pixels at a time, each bit from
// signatureAt's float rule with the same operations (|n - c| by clearing the sign bit).
template <int kWidth>
void storeSignatures(const float (&tile)[kTileHeight][kWidth], uint64_t* output,
                     uint32_t outputPitch, uint32_t width, uint32_t height, uint32_t x0,
                     uint32_t y0, uint32_t columns, uint32_t rows, float inverseDeviation)
{
    typedef float Floats __attribute__((vector_size(16)));
    typedef int32_t Ints __attribute__((vector_size(16)));
    constexpr uint32_t kLanes = sizeof(Floats) / sizeof(float);
    const Floats inverse = {inverseDeviation, inverseDeviation, inverseDeviation, inverseDeviation};
    const Floats limit = {1.64f, 1.64f, 1.64f, 1.64f};
    typedef uint32_t Words __attribute__((vector_size(16)));
    const Words one = {1, 1, 1, 1};
    const Ints magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    for (uint32_t row = 0; row < rows && y0 + row < height; ++row) {
        uint64_t* out = output + size_t(y0 + row) * outputPitch + x0;
        for (uint32_t c0 = 0; c0 < columns && x0 + c0 < width; c0 += kLanes) {
            Floats c;
            memcpy(&c, &tile[row + kTileHaloTop][c0 + kTileHaloLeft], sizeof(c));
            Words half[2] = {};  // window rows 0 .. 3 and 4 .. 7, a byte each
            for (int dy = 7; dy >= 0; --dy) {
                Words bits = {};
                for (int dx = 7; dx >= 0; --dx) {
                    Floats n;
                    memcpy(&n, &tile[row + dy][c0 + dx], sizeof(n));
                    const Floats distance = Floats(Ints(n - c) & magnitude);
                    const Ints set = (n >= c) & (distance * inverse >= limit);
                    bits = (bits + bits) | (Words(set) & one);
                }
                half[dy >> 2] = (half[dy >> 2] << 8) | bits;
            }
            const uint32_t lanes = min(kLanes, width - (x0 + c0));
            for (uint32_t p = 0; p < lanes; ++p)
                out[c0 + p] = uint64_t(half[0][p]) | uint64_t(half[1][p]) << 32;
        }
    }
}
#endif

// Staged tile elements of an image of T.
template <typename T>
using TileElement = typename std::conditional<std::is_same<T, float>::value, float, uint8_t>::type;

// One image, blocks of 32 x 8, one pixel a thread.
template <bool kMirror, typename T>
__device__ void censusBlock(const T* input, uint64_t* output, uint32_t width, uint32_t height,
                            uint32_t inputPitch, uint32_t outputPitch, float ecartType)
{
    GPU_PHASES();
    __shared__ TileElement<T> tile[kTileHeight][kTileWidth];
    const int x0 = blockIdx.x * blockDim.x, y0 = blockIdx.y * blockDim.y;
    loadTile(tile, input, inputPitch, x0 - kTileHaloLeft, y0 - kTileHaloTop,
             TileBorder<kMirror>(width, height));
    const auto rule = censusRule(censusInverseDeviation(ecartType), &tile[0][0]);
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion() && blockDim.x % 16 == 0) {
        storeSignatures(tile, output, outputPitch, width, height, x0, y0, blockDim.x, blockDim.y,
                        rule);
        return;
    }
#endif
    GPU_THREAD_LOOP
    {
        const uint32_t x = x0 + threadIdx.x, y = y0 + threadIdx.y;
        if (x >= width || y >= height) continue;
        output[size_t(y) * outputPitch + x] =
            signatureAt(tile, threadIdx.x + kTileHaloLeft, threadIdx.y + kTileHaloTop, rule);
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
    __shared__ TileElement<T> tile[kTileHeight][kPairTileWidth];
    const bool right = blockIdx.z == 1;
    const T* input = right ? rightInput : leftInput;
    uint64_t* output = right ? rightOutput : leftOutput;
    const int x0 = blockIdx.x * kPairColumns, y0 = blockIdx.y * blockDim.y;
    loadTile(tile, input, right ? rightPitch : leftPitch, x0 - kTileHaloLeft, y0 - kTileHaloTop,
             TileBorder<false>(width, height));
    const auto rule = censusRule(censusInverseDeviation(ecartType), &tile[0][0]);
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion() && blockDim.x == kPairBlockX) {
        storeSignatures(tile, output, outputPitch, width, height, x0, y0, kPairColumns, blockDim.y,
                        rule);
        return;
    }
#endif
    GPU_THREAD_LOOP
    {
        const uint32_t y = y0 + threadIdx.y;
        if (y >= height) continue;
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t column = threadIdx.x + half * kPairBlockX;
            const uint32_t x = x0 + column;
            if (x >= width) break;
            output[size_t(y) * outputPitch + x] =
                signatureAt(tile, int(column) + kTileHaloLeft, threadIdx.y + kTileHaloTop, rule);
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
