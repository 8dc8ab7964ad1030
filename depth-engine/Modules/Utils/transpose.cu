#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/transpose.h"
#include "gpu/phases.h"

namespace {

constexpr int kTile = 32;
constexpr int kTileRows = 8;  // block height: each thread moves kTile / kTileRows rows

__device__ inline void store(float& out, float v, bool add) { out = add ? out + v : v; }

__device__ inline void store(uchar4& out, uchar4 v, bool) { out = v; }

// How many of the rows first, first + kTileRows, ... below kTile lie before `limit`.
__device__ inline int tileSteps(int first, int limit)
{
    if (first >= limit) return 0;
    const int steps = (limit - first + kTileRows - 1) / kTileRows;
    return steps < kTile / kTileRows ? steps : kTile / kTileRows;
}

// One tile of plane blockIdx.z per block, through a 32 x 33 array (the extra column keeps the
// column reads free of bank conflicts). Strides in elements, plane strides in bytes. With kAdd
// the transposed value is added to the destination.
template <bool kAdd, typename T>
__device__ void transposeTile(T (*tile)[kTile + 1], const T* d_pInput, int inputPitch, T* d_pOutput,
                              int outputPitch, int width, int height, uint32_t srcPlaneBytes,
                              uint32_t dstPlaneBytes)
{
    const T* in = reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(d_pInput) +
                                             size_t(blockIdx.z) * srcPlaneBytes);
    T* out = reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(d_pOutput) +
                                  size_t(blockIdx.z) * dstPlaneBytes);
#if !defined(__CUDACC__)
    // The loop expansion on the CPU device: the tile's elements straight from the input to the
    // output in plain loops, output row by output row, the same stores as the thread loops below.
    if (::kqgpu::loopExpansion()) {
        const int columns = min(kTile, width - int(blockIdx.x) * kTile);
        const int rows = min(kTile, height - int(blockIdx.y) * kTile);
        const T* from = in + (size_t(blockIdx.y) * kTile * inputPitch + size_t(blockIdx.x) * kTile);
        T* to = out + (size_t(blockIdx.x) * kTile * outputPitch + size_t(blockIdx.y) * kTile);
        for (int c = 0; c < columns; ++c)
            for (int r = 0; r < rows; ++r)
                store(to[size_t(c) * outputPitch + r], from[size_t(r) * inputPitch + c], kAdd);
        return;
    }
#endif
    GPU_THREAD_LOOP
    {
        const int x = blockIdx.x * kTile + threadIdx.x;
        const int y0 = blockIdx.y * kTile + threadIdx.y;
        const int steps = x < width ? tileSteps(y0, height) : 0;
        if (steps == 0) continue;
        const T* from = in + (size_t(y0) * inputPitch + x);
        const size_t stride = size_t(inputPitch) * kTileRows;
        for (int k = 0; k < steps; ++k)
            tile[threadIdx.y + k * kTileRows][threadIdx.x] = from[k * stride];
    }
    GPU_BARRIER();
    GPU_THREAD_LOOP
    {
        const int ox = blockIdx.y * kTile + threadIdx.x;   // an input row
        const int oy0 = blockIdx.x * kTile + threadIdx.y;  // an input column
        const int steps = ox < height ? tileSteps(oy0, width) : 0;
        if (steps == 0) continue;
        T* to = out + (size_t(oy0) * outputPitch + ox);
        const size_t stride = size_t(outputPitch) * kTileRows;
        for (int k = 0; k < steps; ++k)
            store(to[k * stride], tile[threadIdx.x][threadIdx.y + k * kTileRows], kAdd);
    }
}

}  // namespace

template <typename T>
__global__ void transposeKernel(const T* d_pInput, int inputPitch, T* d_pOutput, int outputPitch,
                                int width, int height, uint32_t srcPlaneBytes,
                                uint32_t dstPlaneBytes)
{
    GPU_PHASES();
    __shared__ T tile[kTile][kTile + 1];
    transposeTile<false>(tile, d_pInput, inputPitch, d_pOutput, outputPitch, width, height,
                         srcPlaneBytes, dstPlaneBytes);
}

__global__ void transposeAddKernel(const float* d_pInput, int inputPitch, float* d_pOutput,
                                   int outputPitch, int width, int height, uint32_t srcPlaneBytes,
                                   uint32_t dstPlaneBytes)
{
    GPU_PHASES();
    __shared__ float tile[kTile][kTile + 1];
    transposeTile<true>(tile, d_pInput, inputPitch, d_pOutput, outputPitch, width, height,
                        srcPlaneBytes, dstPlaneBytes);
}

namespace {

bool emptyRoi(NppiSize roi, uint32_t planes)
{
    return roi.width <= 0 || roi.height <= 0 || planes == 0;
}

dim3 transposeGrid(NppiSize roi, uint32_t planes)
{
    return dim3((roi.width + kTile - 1) / kTile, (roi.height + kTile - 1) / kTile, planes);
}

template <typename T>
void launchTranspose(const T* d_pInput, uint32_t inputPitchBytes, T* d_pOutput,
                     uint32_t outputPitchBytes, uint32_t planes, uint32_t srcPlaneBytes,
                     uint32_t dstPlaneBytes, NppiSize roi)
{
    if (emptyRoi(roi, planes)) return;
    GPU_LAUNCH(transposeKernel<T>, transposeGrid(roi, planes), dim3(kTile, kTileRows), 0, 0)
    (d_pInput, int(inputPitchBytes / 4), d_pOutput, int(outputPitchBytes / 4), roi.width,
     roi.height, srcPlaneBytes, dstPlaneBytes);
}

}  // namespace

void transposeFloat(const float* d_pInput, uint32_t inputPitchBytes, float* d_pOutput,
                    uint32_t outputPitchBytes, NppiSize inputRoi)
{
    launchTranspose<float>(d_pInput, inputPitchBytes, d_pOutput, outputPitchBytes, 1, 0, 0,
                           inputRoi);
}

void transposePlanes(const float* d_pInput, uint32_t inputPitchBytes, float* d_pOutput,
                     uint32_t outputPitchBytes, uint32_t kNbDisparity, uint32_t kIndexSrc,
                     uint32_t kIndexDst, NppiSize inputRoi)
{
    launchTranspose<float>(d_pInput, inputPitchBytes, d_pOutput, outputPitchBytes, kNbDisparity,
                           kIndexSrc, kIndexDst, inputRoi);
}

void transposePlanesBack(const float* d_pInput, uint32_t inputPitchBytes, float* d_pOutput,
                         uint32_t outputPitchBytes, uint32_t kNbDisparity, uint32_t kIndexSrc,
                         uint32_t kIndexDst, NppiSize inputRoi)
{
    if (emptyRoi(inputRoi, kNbDisparity)) return;
    GPU_LAUNCH(transposeAddKernel, transposeGrid(inputRoi, kNbDisparity), dim3(kTile, kTileRows), 0,
               0)
    (d_pInput, int(inputPitchBytes / 4), d_pOutput, int(outputPitchBytes / 4), inputRoi.width,
     inputRoi.height, kIndexSrc, kIndexDst);
}

void transposeRgba(const uchar4* d_pInput, uint32_t inputPitchBytes, uchar4* d_pOutput,
                   uint32_t outputPitchBytes, NppiSize inputRoi)
{
    launchTranspose<uchar4>(d_pInput, inputPitchBytes, d_pOutput, outputPitchBytes, 1, 0, 0,
                            inputRoi);
}
