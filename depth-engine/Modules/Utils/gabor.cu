// Gabor coefficient tables and the 11 x 11 Gabor filter.
#include <cmath>

#include "Modules/Utils/gabor.h"
#include "Modules/Utils/kq_stage.h"
#include "gpu/phases.h"

namespace {

// The uploaded table: the taps of the filter calls without a table of their own.
GaborBank gaborCoefficients{};

constexpr uint32_t kGaborBlockX = 64;
constexpr uint32_t kGaborBlockY = 12;
// Columns the tile keeps left of the block's outputs (only kGaborRadius are read).
constexpr int kGaborTileLeft = 32;
constexpr int kGaborTileWidth = 128;
constexpr int kGaborTileHeight = kGaborBlockY + 2 * kGaborRadius;

// One tap of a real Gabor filter rotated by angle: exp(-(u^2 + ratio^2 v^2) / (2 s^2)) *
// cos(2 pi u / l + phi), with the constants and the operation order of the engine's tables.
float gaborTap(int x, int y, float angle, float s, float l, float ratio, float phi)
{
    const float u = float(x) * std::cos(angle) + float(y) * std::sin(angle);
    const float v = -float(x) * std::sin(angle) + float(y) * std::cos(angle);
    const float envelope = s == 0.0f ? (u == 0.0f && v == 0.0f ? 1.0f : 0.0f)
                                     : std::exp(-(u * u + ratio * ratio * v * v) / ((s + s) * s));
    const float carrier = l == 0.0f ? std::cos(phi) : std::cos(u * 6.2832f / l + phi);
    return envelope * carrier;
}

template <class Tap>
std::array<float, kGaborTaps> tabulate(Tap tap)
{
    std::array<float, kGaborTaps> table{};
    for (int y = -kGaborRadius; y <= kGaborRadius; ++y)
        for (int x = -kGaborRadius; x <= kGaborRadius; ++x)
            table[(y + kGaborRadius) * kGaborSize + (x + kGaborRadius)] = tap(x, y);
    return table;
}

}  // namespace

GaborBank gaborBank(const std::array<float, kGaborTaps>& table)
{
    GaborBank bank;
    for (int i = 0; i < kGaborTaps; ++i) bank.taps[i] = table[i];
    return bank;
}

std::array<float, kGaborTaps> gaborTable(const ComputeParam& p)
{
    const float lambda = p._scaleLevel0, phi = p._scaleLevel1, sigma = p._scaleLevel2,
                ratio = p._scaleLevel3;
    return tabulate([&](int x, int y) { return gaborTap(x, y, 0.0f, sigma, lambda, ratio, phi); });
}

std::array<float, kGaborTaps> gaborTableDefault()
{
    const float lambda = 212.11603f, sigma = 27.935137f, ratio = 9.2028751f, phi = 28.774506f;
    const float narrow = 3.1416f / 1.0f, wide = 3.1416f / 0.5f;
    return tabulate([&](int x, int y) {
        float sum = 0.0f;
        sum += gaborTap(x, y, narrow, sigma / 2, lambda / 2, ratio, phi);
        sum += gaborTap(x, y, wide, sigma / 2, lambda / 2, ratio, phi);
        sum += gaborTap(x, y, wide, sigma, lambda, ratio, phi);
        sum += gaborTap(x, y, narrow, sigma, lambda, ratio, phi);
        return sum;
    });
}

void uploadGaborKernel(const ComputeParam* pComputeParam)
{
    if (!pComputeParam) return;
    gaborCoefficients = gaborBank(gaborTable(*pComputeParam));
}

void uploadGaborKernelDefault() { gaborCoefficients = gaborBank(gaborTableDefault()); }

namespace {

#if !defined(__CUDACC__)
// The loop expansion's filter: the block's outputs row by row, the taps in the order of the
// thread loop's sum (dy, then dx), each tap added to the sums of all the row's pixels at once, so
// that every pixel's sum takes the same additions in the same order and the row loop vectorises.
void gaborBlockRows(const uint8_t (*tile)[kGaborTileWidth], float* output, uint32_t width,
                    uint32_t height, uint32_t outputPitch, const GaborBank& bank)
{
    const uint32_t x0 = blockIdx.x * blockDim.x, firstRow = blockIdx.y * blockDim.y;
    const uint32_t n = width - x0 < blockDim.x ? width - x0 : blockDim.x;
    float sum[kGaborTileWidth];
    for (uint32_t ty = 0; ty < blockDim.y && firstRow + ty < height; ++ty) {
        for (uint32_t t = 0; t < n; ++t) sum[t] = 0.0f;
        for (int dy = -kGaborRadius; dy <= kGaborRadius; ++dy) {
            const uint8_t* row = tile[int(ty) + kGaborRadius + dy] + kGaborTileLeft;
            for (int dx = -kGaborRadius; dx <= kGaborRadius; ++dx) {
                const float tap = bank.taps[(dy + kGaborRadius) * kGaborSize + (dx + kGaborRadius)];
                const uint8_t* in = row + dx;
                for (uint32_t t = 0; t < n; ++t) sum[t] += tap * float(in[t]);
            }
        }
        float* out = output + size_t(firstRow + ty) * outputPitch + x0;
        for (uint32_t t = 0; t < n; ++t) out[t] = sum[t];
    }
}
#endif

}  // namespace

// Each block of 64 x 12 first stages the 8-bit tile of its outputs with the window's halo
// (128 x 22 pixels, 2816 bytes), coordinates clamped into the image (in phases).
__global__ void gaborFilterKernel(const uint8_t* input, float* output, uint32_t width,
                                  uint32_t height, uint32_t inputPitch, uint32_t outputPitch,
                                  GaborBank bank)
{
    GPU_PHASES();
    __shared__ uint8_t tile[kGaborTileHeight][kGaborTileWidth];
    const int x0 = int(blockIdx.x * blockDim.x) - kGaborTileLeft;
    const int y0 = int(blockIdx.y * blockDim.y) - kGaborRadius;
    const int threads = blockDim.x * blockDim.y;
    GPU_THREAD_LOOP
    {
        for (int i = threadIdx.y * blockDim.x + threadIdx.x; i < kGaborTileWidth * kGaborTileHeight;
             i += threads) {
            const int tx = i % kGaborTileWidth, ty = i / kGaborTileWidth;
            const int sx = min(max(x0 + tx, 0), int(width) - 1);
            const int sy = min(max(y0 + ty, 0), int(height) - 1);
            tile[ty][tx] = input[size_t(sy) * inputPitch + sx];
        }
    }
    GPU_BARRIER();
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion()) {
        gaborBlockRows(tile, output, width, height, outputPitch, bank);
        return;
    }
#endif
    GPU_THREAD_LOOP
    {
        const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
        const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
        if (x >= width || y >= height) continue;
        const int cx = threadIdx.x + kGaborTileLeft, cy = threadIdx.y + kGaborRadius;
        float sum = 0.0f;
        for (int dy = -kGaborRadius; dy <= kGaborRadius; ++dy)
            for (int dx = -kGaborRadius; dx <= kGaborRadius; ++dx)
                sum += bank.taps[(dy + kGaborRadius) * kGaborSize + (dx + kGaborRadius)] *
                       float(tile[cy + dy][cx + dx]);
        output[size_t(y) * outputPitch + x] = sum;
    }
}

void applyGaborFilter(const uint8_t* d_pInputImage, float* d_pOutputImage, uint32_t width,
                      uint32_t height, uint32_t inputImagePitch, uint32_t outputImagePitch,
                      const GaborBank& bank)
{
    if (width == 0 || height == 0) return;
    const dim3 block(kGaborBlockX, kGaborBlockY);
    const dim3 grid(divUp(width, kGaborBlockX), divUp(height, kGaborBlockY));
    GPU_LAUNCH(gaborFilterKernel, grid, block, 0, 0)
    (d_pInputImage, d_pOutputImage, width, height, inputImagePitch, outputImagePitch, bank);
}

void applyGaborFilter(const uint8_t* d_pInputImage, float* d_pOutputImage, uint32_t width,
                      uint32_t height, uint32_t inputImagePitch, uint32_t outputImagePitch)
{
    applyGaborFilter(d_pInputImage, d_pOutputImage, width, height, inputImagePitch,
                     outputImagePitch, gaborCoefficients);
}
