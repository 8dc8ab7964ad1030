// Compaction stages: packed pixel indices and the marks of a sparse map.
#include <cstddef>

#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/compact.h"
#include "Modules/Utils/kq_stage.h"

namespace {

constexpr uint32_t kCompactBlock = 192;

}  // namespace

__global__ void fillIndexArrayKernel(float* indexArray, uint32_t numberElements, uint32_t width)
{
    const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= numberElements) return;
    indexArray[i] = __uint_as_float(packedPixelIndex(i / width, i % width));
}

__global__ void markValidPixelsKernel(const float* imageSparse, uint32_t* isValid, uint32_t width,
                                      uint32_t height, uint32_t imageSparsePitch)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y;
    if (x >= width || y >= height) return;
    const float v = imageSparse[size_t(y) * imageSparsePitch + x];
    isValid[size_t(y) * width + x] = v > kOcclusionTestThreshold ? 1u : 0u;
}

void fillIndexArray(float* d_pIndexArray, uint32_t numberElements, uint32_t width)
{
    if (numberElements == 0 || width == 0) return;
    GPU_LAUNCH(fillIndexArrayKernel, dim3(divUp(numberElements, kCompactBlock)),
               dim3(kCompactBlock), 0, 0)
    (d_pIndexArray, numberElements, width);
}

void markValidPixels(const float* d_pImageSparse, uint32_t* d_pIsValidArray, uint32_t width,
                     uint32_t height, uint32_t imageSparsePitch)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(markValidPixelsKernel, dim3(divUp(width, kCompactBlock), height),
               dim3(kCompactBlock, 1), 0, 0)
    (d_pImageSparse, d_pIsValidArray, width, height, imageSparsePitch);
}
