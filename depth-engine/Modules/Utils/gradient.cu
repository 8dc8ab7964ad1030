// Gradient stages: robust (sigmoid-compressed) gradient, horizontal derivatives, Sobel response.
// One thread per pixel, blocks of 32 x 8; samples come through clamped textures.
#include "Modules/Utils/gradient.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/kq_texel.h"

namespace {

__device__ inline int greyAt(cudaTextureObject_t image, int x, int y)
{
    return texelAt<uint8_t>(image, x, y);
}

// 255 * (sigmoid(0.01 * g / 8) - 0.5) truncated toward zero: |g| <= 765 gives at most 56.
__device__ inline int compressGradient(int g)
{
    const float sigmoid = 1.0f / (1.0f + expf(-0.01f * (float(g) * 0.125f)));
    return int(255.0f * (sigmoid - 0.5f));
}

}  // namespace

__global__ void robustGradientKernel(cudaTextureObject_t gradientInputTexture, float* norm,
                                     int8_t* xGradient, int8_t* yGradient, uint32_t width,
                                     uint32_t height, uint32_t normPitch, uint32_t gradientPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= int(width) || y >= int(height)) return;
    const cudaTextureObject_t t = gradientInputTexture;
    const int gx = 2 * (greyAt(t, x + 1, y) - greyAt(t, x - 1, y)) +
                   (greyAt(t, x + 2, y) - greyAt(t, x - 2, y));
    const int gy = 2 * (greyAt(t, x, y + 1) - greyAt(t, x, y - 1)) +
                   (greyAt(t, x, y + 2) - greyAt(t, x, y - 2));
    const int qx = compressGradient(gx), qy = compressGradient(gy);
    norm[size_t(y) * normPitch + x] = sqrtf(float(qx * qx + qy * qy));
    xGradient[size_t(y) * gradientPitch + x] = int8_t(qx);
    yGradient[size_t(y) * gradientPitch + x] = int8_t(qy);
}

__global__ void gradientXKernel(cudaTextureObject_t gradientInputTexture, float* output,
                                uint32_t width, uint32_t height, uint32_t outputPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= int(width) || y >= int(height)) return;
    const int difference =
        greyAt(gradientInputTexture, x + 1, y) - greyAt(gradientInputTexture, x - 1, y);
    output[size_t(y) * outputPitch + x] = 0.5f * float(difference);
}

__global__ void gradientXFloatKernel(cudaTextureObject_t gradientFloatTexture, float* output,
                                     uint32_t width, uint32_t height, uint32_t outputPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= int(width) || y >= int(height)) return;
    output[size_t(y) * outputPitch + x] = 0.5f * (texelAt<float>(gradientFloatTexture, x + 1, y) -
                                                  texelAt<float>(gradientFloatTexture, x - 1, y));
}

__global__ void sobelNormKernel(cudaTextureObject_t sobelInputTexture, float* output,
                                uint32_t width, uint32_t height, uint32_t outputPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= int(width) || y >= int(height)) return;
    const cudaTextureObject_t t = sobelInputTexture;
    const int response = 2 * (greyAt(t, x + 1, y) - greyAt(t, x - 1, y)) +
                         (greyAt(t, x + 1, y - 1) - greyAt(t, x - 1, y - 1)) +
                         (greyAt(t, x + 1, y + 1) - greyAt(t, x - 1, y + 1));
    output[size_t(y) * outputPitch + x] = float(response >> 2);
}

void computeRobustGradient(const uint8_t* d_pInputImage, float* d_pOutputGradientNorm,
                           int8_t* d_pxGradientImage, int8_t* d_pyGradientImage, uint32_t width,
                           uint32_t height, uint32_t inputImagePitchBytes,
                           uint32_t outputGradientNormPitch, uint32_t outputGradientPitch)
{
    if (width == 0 || height == 0) return;
    PlaneTexture gradientInputTexture(d_pInputImage, width, height, inputImagePitchBytes);
    if (!gradientInputTexture) return;
    GPU_LAUNCH(robustGradientKernel, grid2D(width, height), block2D(), 0, 0)
    (gradientInputTexture.get(), d_pOutputGradientNorm, d_pxGradientImage, d_pyGradientImage, width,
     height, outputGradientNormPitch, outputGradientPitch);
}

void computeGradientX(const uint8_t* d_pInputImage, float* d_pxGradientImage, uint32_t width,
                      uint32_t height, uint32_t inputImagePitchBytes, uint32_t outputGradientPitch)
{
    if (width == 0 || height == 0) return;
    PlaneTexture gradientInputTexture(d_pInputImage, width, height, inputImagePitchBytes);
    if (!gradientInputTexture) return;
    GPU_LAUNCH(gradientXKernel, grid2D(width, height), block2D(), 0, 0)
    (gradientInputTexture.get(), d_pxGradientImage, width, height, outputGradientPitch);
}

void computeGradientXFloat(const float* d_pInputImage, float* d_pxGradientImage, uint32_t width,
                           uint32_t height, uint32_t inputImagePitchBytes,
                           uint32_t outputGradientPitch)
{
    if (width == 0 || height == 0) return;
    PlaneTexture gradientFloatTexture(d_pInputImage, width, height, inputImagePitchBytes);
    if (!gradientFloatTexture) return;
    GPU_LAUNCH(gradientXFloatKernel, grid2D(width, height), block2D(), 0, 0)
    (gradientFloatTexture.get(), d_pxGradientImage, width, height, outputGradientPitch);
}

void computeSobelNorm(const uint8_t* d_pInputImage, float* d_pOutputGradientNorm, uint32_t width,
                      uint32_t height, uint32_t inputImagePitchBytes,
                      uint32_t outputGradientNormPitch)
{
    if (width == 0 || height == 0) return;
    PlaneTexture sobelInputTexture(d_pInputImage, width, height, inputImagePitchBytes);
    if (!sobelInputTexture) return;
    GPU_LAUNCH(sobelNormKernel, grid2D(width, height), block2D(), 0, 0)
    (sobelInputTexture.get(), d_pOutputGradientNorm, width, height, outputGradientNormPitch);
}
