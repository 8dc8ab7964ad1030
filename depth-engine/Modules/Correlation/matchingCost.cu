// Matching-cost stages of the cost volume. One block row per image row: the block copies the
// candidate row into dynamic shared memory, then every thread takes reference pixels and walks the
// disparity range, the candidate column limited to the row.
#include <cfloat>

#include "Modules/Correlation/correlation.h"
#include "Modules/Correlation/kq_cost.h"
#include "Modules/Utils/kq_stage.h"
#include "gpu/phases.h"

namespace {

// Cell (x, row) of plane 0 of the volume; the cell of plane k lies k * planeBytes further.
__device__ inline char* volumeCell(float* dsi, uint32_t row, uint32_t x, uint32_t pitchBytes)
{
    return reinterpret_cast<char*>(dsi) + size_t(row) * pitchBytes + size_t(x) * 4;
}

__device__ inline float& planeCell(char* cell, int64_t k, uint32_t planeBytes)
{
    return *reinterpret_cast<float*>(cell + size_t(k) * planeBytes);
}

// Reference pixels of a thread in its row: from firstReferencePixel() in steps of
// referencePixelStride(), so that a wider grid never visits a pixel twice.
__device__ inline uint32_t firstReferencePixel() { return blockIdx.x * blockDim.x + threadIdx.x; }

__device__ inline uint32_t referencePixelStride() { return gridDim.x * blockDim.x; }

// One thread loop over the block's reference pixels of its row: body(x) for each (in phases). On
// the CPU device the loop expansion walks the block's runs of blockDim.x adjacent pixels in order
// instead, the same pixels, so that the body's loop over a plane's row is plain; body must not
// read threadIdx.
template <class Body>
__device__ inline void forBlockPixels(uint32_t width, Body body)
{
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion()) {
        for (uint32_t base = blockIdx.x * blockDim.x; base < width;
             base += referencePixelStride()) {
            const uint32_t end = width - base < blockDim.x ? width : base + blockDim.x;
            for (uint32_t x = base; x < end; ++x) body(x);
        }
        return;
    }
#endif
    GPU_THREAD_LOOP
    {
        for (uint32_t x = firstReferencePixel(); x < width; x += referencePixelStride()) body(x);
    }
}

}  // namespace

namespace {

// Stores cost(Hamming distance) into every cell of the block's row for the range, the candidate
// signatures of the row staged in shared memory. A distance takes one of 65 values: their costs
// are formed once per block, with the same expression, into a table.
template <class Cost>
__device__ void storeCensusCells(float* d_pDsi, const uint64_t* left, const uint64_t* right,
                                 uint32_t width, uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer,
                                 uint32_t censusTransformPitch, int32_t minDisparity,
                                 int32_t maxDisparity, Cost cost)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(uint64_t, candidateSignatures);
    __shared__ float costOfDistance[65];
    const uint32_t y = blockIdx.y;
    const uint64_t* rightRow = right + size_t(y) * censusTransformPitch;
    GPU_THREAD_LOOP
    {
        for (uint32_t i = threadIdx.x; i < width; i += blockDim.x)
            candidateSignatures[i] = rightRow[i];
        for (uint32_t h = threadIdx.x; h < 65; h += blockDim.x) costOfDistance[h] = cost(float(h));
    }
    GPU_BARRIER();
    // Plane after plane: each phase writes one row of one plane.
    const PlaneRange range(minDisparity, maxDisparity);
    const uint64_t* leftRow = left + size_t(y) * censusTransformPitch;
    for (int64_t k = 0; k < range.count; ++k) {
        GPU_THREAD_LOOP
        {
            for (uint32_t x = firstReferencePixel(); x < width; x += referencePixelStride()) {
                const int h = __popcll(leftRow[x] ^ candidateSignatures[range.column(x, k, width)]);
                planeCell(volumeCell(d_pDsi, y, x, dsiPitchBytes), k, dsiIndexBuffer) =
                    costOfDistance[h];
            }
        }
    }
}

}  // namespace

__global__ void censusCostKernel(float* d_pDsi, const uint64_t* left, const uint64_t* right,
                                 uint32_t width, uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer,
                                 uint32_t censusTransformPitch, int32_t minDisparity,
                                 int32_t maxDisparity, float lambdaCensus)
{
    storeCensusCells(d_pDsi, left, right, width, dsiPitchBytes, dsiIndexBuffer,
                     censusTransformPitch, minDisparity, maxDisparity,
                     [&](float h) { return saturatingCost(h, lambdaCensus); });
}

__global__ void truncatedCensusCostKernel(float* d_pDsi, const uint64_t* left,
                                          const uint64_t* right, uint32_t width,
                                          uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer,
                                          uint32_t censusTransformPitch, int32_t minDisparity,
                                          int32_t maxDisparity, float censusWeight,
                                          float censusTrunc)
{
    storeCensusCells(d_pDsi, left, right, width, dsiPitchBytes, dsiIndexBuffer,
                     censusTransformPitch, minDisparity, maxDisparity,
                     [&](float h) { return h < censusTrunc ? 0.0f : censusWeight; });
}

// A difference of two grey levels takes one of 256 values: their costs are formed once per block,
// with the same expression, into a table. The cells are added plane after plane (in phases).
__global__ void absoluteDifferenceCostKernel(float* d_pDsi, const uint8_t* left,
                                             const uint8_t* right, uint32_t width,
                                             uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer,
                                             uint32_t leftPitch, uint32_t rightPitch,
                                             int32_t minDisparity, int32_t maxDisparity,
                                             float lambdaAd, float ecart_image)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(uint8_t, candidateGrey);
    __shared__ float costOfDifference[256];
    const uint32_t y = blockIdx.y;
    const uint8_t* rightRow = right + size_t(y) * rightPitch;
    GPU_THREAD_LOOP
    {
        for (uint32_t i = threadIdx.x; i < width; i += blockDim.x) candidateGrey[i] = rightRow[i];
        for (uint32_t d = threadIdx.x; d < 256; d += blockDim.x) {
            const float a = float(d);
            const float v = a * ecart_image < 1.64f ? 0.0f : a;
            costOfDifference[d] = saturatingCost(v, lambdaAd);
        }
    }
    GPU_BARRIER();
    const PlaneRange range(minDisparity, maxDisparity);
    const uint8_t* leftRow = left + size_t(y) * leftPitch;
    for (int64_t k = 0; k < range.count; ++k) {
        forBlockPixels(width, [&](uint32_t x) {
            const int reference = leftRow[x];
            const int a = abs(reference - int(candidateGrey[range.column(x, k, width)]));
            planeCell(volumeCell(d_pDsi, y, x, dsiPitchBytes), k, dsiIndexBuffer) +=
                costOfDifference[a];
        });
    }
}

// The shared row holds three lines of `width` words: x components, y components and norms of the
// candidate gradients; lineBytes = 4 * width. The cells are added plane after plane (in phases).
__global__ void gradientOrientationCostKernel(
    float* d_pDsi, const float* referenceNorm, const int8_t* referenceX, const int8_t* referenceY,
    const float* candidateNorm, const int8_t* candidateX, const int8_t* candidateY, uint32_t width,
    uint32_t lineBytes, uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer, uint32_t gradientPitch,
    uint32_t normPitch, int32_t minDisparity, int32_t maxDisparity, float lambdaAdGo)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, lines);
    float* cx = lines;
    float* cy = reinterpret_cast<float*>(reinterpret_cast<char*>(lines) + lineBytes);
    float* cn = reinterpret_cast<float*>(reinterpret_cast<char*>(lines) + 2 * size_t(lineBytes));
    const size_t y = blockIdx.y;
    GPU_THREAD_LOOP
    {
        for (uint32_t i = threadIdx.x; i < width; i += blockDim.x) {
            cx[i] = candidateX[y * gradientPitch + i];
            cy[i] = candidateY[y * gradientPitch + i];
            cn[i] = fmaxf(candidateNorm[y * normPitch + i], 0.000001f);
        }
    }
    GPU_BARRIER();
    const PlaneRange range(minDisparity, maxDisparity);
    const int8_t* rowX = referenceX + y * gradientPitch;
    const int8_t* rowY = referenceY + y * gradientPitch;
    const float* rowNorm = referenceNorm + y * normPitch;
    for (int64_t k = 0; k < range.count; ++k) {
        forBlockPixels(width, [&](uint32_t x) {
            const float rx = rowX[x];
            const float ry = rowY[x];
            const float rn = fmaxf(rowNorm[x], 0.000001f);
            const uint32_t c = range.column(x, k, width);
            const float cosine = (rx * cx[c] + ry * cy[c]) / (rn * cn[c]);
            planeCell(volumeCell(d_pDsi, uint32_t(y), x, dsiPitchBytes), k, dsiIndexBuffer) +=
                saturatingCost(64.0f * (1.0f - cosine), lambdaAdGo);
        });
    }
}

namespace {

// Gradient norm quantised to a byte: clamp(n, -lambda, lambda) + lambda, truncated and kept in
// 0 .. 255 (a lambda above 127.5 saturates instead of wrapping).
__device__ inline uint8_t quantiseNorm(float n, float lambda)
{
    const float q = fminf(fmaxf(n, -lambda), lambda) + lambda;
    return uint8_t(fminf(fmaxf(q, 0.0f), 255.0f));
}

// Half-sample neighbourhood of b(i): min and max of b(i) and its averages with both neighbours
// (the row's ends use b(i) itself).
struct HalfSampleRange {
    int low, high;
    __device__ HalfSampleRange(const uint8_t* b, uint32_t i, uint32_t width)
    {
        const int centre = b[i];
        const int l = i > 0 ? (centre + b[i - 1]) >> 1 : centre;
        const int r = i + 1 < width ? (centre + b[i + 1]) >> 1 : centre;
        low = min(min(l, centre), r);
        high = max(max(l, centre), r);
    }
};

}  // namespace

// Shared memory: four byte rows of widthSmem entries (candidate, its minima, its maxima,
// reference).
__global__ void gradientBtCostKernel(float* d_pDsi, const float* reference, const float* candidate,
                                     uint32_t width, uint32_t dsiPitchBytes,
                                     uint32_t dsiIndexBuffer, uint32_t referencePitchBytes,
                                     uint32_t candidatePitchBytes, uint32_t widthSmem,
                                     int32_t minDisparity, int32_t maxDisparity, float lambdaGrad)
{
    GPU_DYNAMIC_SHARED(uint8_t, btRows);
    uint8_t* bC = btRows;
    uint8_t* minC = btRows + widthSmem;
    uint8_t* maxC = btRows + 2 * size_t(widthSmem);
    uint8_t* bR = btRows + 3 * size_t(widthSmem);
    const uint32_t y = blockIdx.y;
    const float* candidateRow = reinterpret_cast<const float*>(
        reinterpret_cast<const char*>(candidate) + size_t(y) * candidatePitchBytes);
    const float* referenceRow = reinterpret_cast<const float*>(
        reinterpret_cast<const char*>(reference) + size_t(y) * referencePitchBytes);
    for (uint32_t i = threadIdx.x; i < width; i += blockDim.x) {
        bC[i] = quantiseNorm(candidateRow[i], lambdaGrad);
        bR[i] = quantiseNorm(referenceRow[i], lambdaGrad);
    }
    __syncthreads();
    for (uint32_t i = threadIdx.x; i < width; i += blockDim.x) {
        const HalfSampleRange range(bC, i, width);
        minC[i] = uint8_t(range.low);
        maxC[i] = uint8_t(range.high);
    }
    __syncthreads();
    // A zero lambda quantises every norm to 0 and adds nothing.
    const float inverse = lambdaGrad != 0.0f ? 1.0f / (2.0f * lambdaGrad) : 0.0f;
    const PlaneRange planes(minDisparity, maxDisparity);
    for (uint32_t x = firstReferencePixel(); x < width; x += referencePixelStride()) {
        const int r = bR[x];
        const HalfSampleRange referenceRange(bR, x, width);
        char* cell = volumeCell(d_pDsi, y, x, dsiPitchBytes);
        for (int64_t k = 0; k < planes.count; ++k) {
            const uint32_t c = planes.column(x, k, width);
            const int b = bC[c];
            const int d1 = max(0, max(b - referenceRange.high, referenceRange.low - b));
            const int d2 = max(0, max(r - int(maxC[c]), int(minC[c]) - r));
            planeCell(cell, k, dsiIndexBuffer) += float(min(d1, d2)) * inverse;
        }
    }
}

void addCensusCost(float* d_pDsi, const uint64_t* d_pLeftCensusTransform,
                   const uint64_t* d_pRightCensusTransform, uint32_t width, uint32_t dsiPitchBytes,
                   uint32_t dsiIndexBuffer, uint32_t censusTransformPitch, int32_t minDisparity,
                   int32_t maxDisparity, float lambdaCensus, dim3 grid, dim3 block)
{
    if (width == 0 || minDisparity > maxDisparity) return;
    GPU_LAUNCH(censusCostKernel, grid, block, size_t(width) * 8, 0)
    (d_pDsi, d_pLeftCensusTransform, d_pRightCensusTransform, width, dsiPitchBytes, dsiIndexBuffer,
     censusTransformPitch, minDisparity, maxDisparity, lambdaCensus);
}

void addAbsoluteDifferenceCost(float* d_pDsi, const uint8_t* d_pLeftImage,
                               const uint8_t* d_pRightImage, uint32_t width, uint32_t dsiPitchBytes,
                               uint32_t dsiIndexBuffer, uint32_t leftImagePitchBytes,
                               uint32_t rightImagePitchBytes, int32_t minDisparity,
                               int32_t maxDisparity, float lambdaAd, float ecartPixel, dim3 grid,
                               dim3 block)
{
    if (width == 0 || minDisparity > maxDisparity) return;
    // A zero deviation makes every non-zero difference count.
    const float ecart_image = ecartPixel != 0.0f ? 1.0f / (ecartPixel * 1.4142f) : FLT_MAX;
    GPU_LAUNCH(absoluteDifferenceCostKernel, grid, block, width, 0)
    (d_pDsi, d_pLeftImage, d_pRightImage, width, dsiPitchBytes, dsiIndexBuffer, leftImagePitchBytes,
     rightImagePitchBytes, minDisparity, maxDisparity, lambdaAd, ecart_image);
}

void addGradientOrientationCost(
    float* d_pDsi, const float* d_pReferenceGradientNorm, const int8_t* d_pReferenceXGradient,
    const int8_t* d_pReferenceYGradient, const float* d_pCandidatGradientNorm,
    const int8_t* d_pCandidatXGradient, const int8_t* d_pCandidatYGradient, uint32_t width,
    uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer, uint32_t widthReferenceGradientPitch,
    uint32_t widthReferenceGradientNormPitch, int32_t minDisparity, int32_t maxDisparity,
    float lambdaAdGo, dim3 grid, dim3 block)
{
    if (width == 0 || minDisparity > maxDisparity) return;
    GPU_LAUNCH(gradientOrientationCostKernel, grid, block, 3 * (size_t(width) * 4), 0)
    (d_pDsi, d_pReferenceGradientNorm, d_pReferenceXGradient, d_pReferenceYGradient,
     d_pCandidatGradientNorm, d_pCandidatXGradient, d_pCandidatYGradient, width, width * 4,
     dsiPitchBytes, dsiIndexBuffer, widthReferenceGradientPitch, widthReferenceGradientNormPitch,
     minDisparity, maxDisparity, lambdaAdGo);
}

void addTruncatedCensusCost(float* d_pDsi, const uint64_t* d_pLeftCensusTransform,
                            const uint64_t* d_pRightCensusTransform, uint32_t width,
                            uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer,
                            uint32_t censusTransformPitch, int32_t minDisparity,
                            int32_t maxDisparity, float censusWeight, float censusTrunc, dim3 grid,
                            dim3 block)
{
    if (width == 0 || minDisparity > maxDisparity) return;
    GPU_LAUNCH(truncatedCensusCostKernel, grid, block, size_t(width) * 8, 0)
    (d_pDsi, d_pLeftCensusTransform, d_pRightCensusTransform, width, dsiPitchBytes, dsiIndexBuffer,
     censusTransformPitch, minDisparity, maxDisparity, censusWeight, censusTrunc);
}

void addGradientBtCost(float* d_pDsi, const float* d_pReferenceGradientNorm,
                       const float* d_pCandidatGradientNorm, uint32_t width, uint32_t dsiPitchBytes,
                       uint32_t dsiIndexBuffer, uint32_t referenceGradientNormPitchBytes,
                       uint32_t candidatGradientNormPitchBytes, int32_t minDisparity,
                       int32_t maxDisparity, float lambdaGrad, dim3 grid, dim3 block)
{
    if (width == 0 || minDisparity > maxDisparity) return;
    const uint32_t widthSmem = alignUp32(width);
    GPU_LAUNCH(gradientBtCostKernel, grid, block, size_t(widthSmem) * 4, 0)
    (d_pDsi, d_pReferenceGradientNorm, d_pCandidatGradientNorm, width, dsiPitchBytes,
     dsiIndexBuffer, referenceGradientNormPitchBytes, candidatGradientNormPitchBytes, widthSmem,
     minDisparity, maxDisparity, lambdaGrad);
}
