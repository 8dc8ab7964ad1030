// GPU image kernels and their launchers. The arithmetic is written out (explicit fused
// multiply-adds, the device's saturating conversions) so that every build computes the same
// bytes.
#include <cstddef>

#include "KqGpuKernels.h"
#include "KqGpuKernelsDevice.h"

namespace {

constexpr unsigned kBlockX = 32;
constexpr unsigned kBlockY = 8;

__device__ __forceinline__ bool pixelOfThread(int width, int height, int& x, int& y)
{
    x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
    return x < width && y < height;
}

__device__ __forceinline__ std::size_t offset(int x, int y, unsigned step, int bytesPerPixel)
{
    return static_cast<std::size_t>(y) * step + static_cast<std::size_t>(x) * bytesPerPixel;
}

// Truncation toward zero, then saturation to a byte (negative values and NaN give 0).
__device__ __forceinline__ unsigned char gainToByte(float value, float gain)
{
    const int q = __float2int_rz(value * gain);
    return static_cast<unsigned char>(q < 0 ? 0 : (q > 255 ? 255 : q));
}

// One thread per pixel in blocks of 32 x 8; an empty or negative size gives an empty grid, which
// the launch refuses with an invalid configuration.
dim3 gridFor(NppiSize size)
{
    if (size.width <= 0 || size.height <= 0) return dim3(0, 0, 1);
    const unsigned gx =
        static_cast<unsigned>((static_cast<long long>(size.width) + kBlockX - 1) / kBlockX);
    const unsigned gy =
        static_cast<unsigned>((static_cast<long long>(size.height) + kBlockY - 1) / kBlockY);
    return dim3(gx, gy, 1);
}

}  // namespace

__global__ void KQRemapInterpol(const unsigned char* imgSrc, unsigned char* imgDst, const float* mx,
                                const float* my, unsigned imgSrcStep, unsigned mxStep, int width,
                                int height, int channels, float r_coeff, float g_coeff,
                                float b_coeff)
{
    int x, y;
    if (!pixelOfThread(width, height, x, y)) return;
    const int bpp = channels == 4 ? 4 : 3;
    unsigned char* out = imgDst + offset(x, y, imgSrcStep, bpp);
    const std::size_t m = static_cast<std::size_t>(y) * mxStep + x;
    const float fx = mx[m];
    const float fy = my[m];
    // Rounded toward minus infinity; NaN gives 0 and out-of-range values saturate, as the
    // device's conversion does.
    const int sx = __float2int_rd(fx);
    const int sy = __float2int_rd(fy);
    if (sx < 0 || sx >= width || sy < 0 || sy >= height) {
        for (int c = 0; c < bpp; ++c) out[c] = 0;
        return;
    }
    const int x1 = min(sx + 1, width - 1);
    const int y1 = min(sy + 1, height - 1);
    const float a = fx - static_cast<float>(sx);
    const float b = fy - static_cast<float>(sy);
    const unsigned char* r0 = imgSrc + static_cast<std::size_t>(sy) * imgSrcStep;
    const unsigned char* r1 = imgSrc + static_cast<std::size_t>(y1) * imgSrcStep;
    const float gains[3] = {r_coeff, g_coeff, b_coeff};
    for (int c = 0; c < 3; ++c) {
        const float p00 = r0[sx * bpp + c];
        const float p10 = r0[x1 * bpp + c];
        const float p01 = r1[sx * bpp + c];
        const float p11 = r1[x1 * bpp + c];
        const float t = __fmul_rn(1.0f - b, __fmul_rn(a, p10));
        float v = fmaf(1.0f - b, __fmul_rn(1.0f - a, p00), t);
        v = fmaf(1.0f - a, __fmul_rn(b, p01), v);
        v = fmaf(__fmul_rn(a, b), p11, v);
        out[c] = gainToByte(v, gains[c]);
    }
    if (bpp == 4) out[3] = 0;
}

__global__ void KQMerger(const unsigned char* imgSrcR, const unsigned char* imgSrcG,
                         const unsigned char* imgSrcB, unsigned char* imgDst, unsigned imgSrcStep,
                         unsigned imgDstStep, int width, int height)
{
    int x, y;
    if (!pixelOfThread(width, height, x, y)) return;
    const std::size_t s = offset(x, y, imgSrcStep, 1);
    unsigned char* out = imgDst + offset(x, y, imgDstStep, 4);
    out[0] = imgSrcR[s];
    out[1] = imgSrcG[s];
    out[2] = imgSrcB[s];
    out[3] = 255;
}

__global__ void KQOverlap(const unsigned char* imgSrcL, const unsigned char* imgSrcR, float* imgDst,
                          unsigned imgSrcStep, unsigned imgDstStep, int width, int height,
                          int /*indice*/)
{
    int x, y;
    if (!pixelOfThread(width, height, x, y)) return;
    const std::size_t s = offset(x, y, imgSrcStep, 4);
    float* out = reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(imgDst) +
                                          offset(x, y, imgDstStep, 4));
    *out = static_cast<float>(imgSrcL[s]) - static_cast<float>(imgSrcR[s]);
}

__global__ void KQRectif(const unsigned char* src, unsigned char* dst, const float* mx,
                         const float* my, unsigned pitch, unsigned mapStep, int width, int height)
{
    int x, y;
    if (!pixelOfThread(width, height, x, y)) return;
    const std::size_t m = static_cast<std::size_t>(y) * mapStep + x;
    const int sx = __float2int_rn(mx[m]);
    const int sy = __float2int_rn(my[m]);
    unsigned char* out = dst + offset(x, y, pitch, 4);
    if (sx >= 0 && sx < width && sy >= 0 && sy < height) {
        const unsigned char* in = src + offset(sx, sy, pitch, 4);
        for (int c = 0; c < 4; ++c) out[c] = in[c];
    } else {
        for (int c = 0; c < 4; ++c) out[c] = 0;
    }
}

extern "C" {

void KqCuRectification(unsigned char* imgSrc, unsigned char* imgDst, float* mx, float* my,
                       unsigned imgSrcStep, unsigned mxStep, NppiSize imagesize, int channels,
                       float r_coeff, float g_coeff, float b_coeff, cudaStream_t stream)
{
    GPU_LAUNCH(KQRemapInterpol, gridFor(imagesize), dim3(kBlockX, kBlockY, 1), 0, stream)
    (imgSrc, imgDst, mx, my, imgSrcStep, mxStep, imagesize.width, imagesize.height, channels,
     r_coeff, g_coeff, b_coeff);
}

void KqMergerRGBA(unsigned char* imgSrcR, unsigned char* imgSrcG, unsigned char* imgSrcB,
                  unsigned char* imgDst, unsigned imgSrcStep, unsigned imgDstStep,
                  NppiSize imagesize, cudaStream_t stream)
{
    GPU_LAUNCH(KQMerger, gridFor(imagesize), dim3(kBlockX, kBlockY, 1), 0, stream)
    (imgSrcR, imgSrcG, imgSrcB, imgDst, imgSrcStep, imgDstStep, imagesize.width, imagesize.height);
}

void KqTestOverlap(unsigned char* imgSrcL, unsigned char* imgSrcR, float* imgDst,
                   unsigned imgSrcStep, unsigned imgDstStep, NppiSize imagesize, int indice,
                   cudaStream_t stream)
{
    GPU_LAUNCH(KQOverlap, gridFor(imagesize), dim3(kBlockX, kBlockY, 1), 0, stream)
    (imgSrcL, imgSrcR, imgDst, imgSrcStep, imgDstStep, imagesize.width, imagesize.height, indice);
}

}  // extern "C"
