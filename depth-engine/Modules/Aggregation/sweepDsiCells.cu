#include "Modules/Aggregation/aggregation.h"
#include "Modules/Filter/kq_dtArms.h"
#include "Modules/Utils/kq_stage.h"

// The 5 x 5 clamped box is separable: a row pass and a column pass, each in place and free of
// races because every line (a row in shared memory, a column walked by one thread with the
// original values it still needs in registers) is read before any of its cells is written.

namespace {

constexpr int kBoxRadius = 2;
constexpr float kBoxNormalisation = 0.04f;  // 1 / 25
constexpr uint32_t kColumnBlockX = 32;
constexpr uint32_t kColumnBlockPlanes = 8;

__device__ inline float* planeOf(float* volume, int k, uint32_t planeBytes)
{
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(volume) + size_t(k) * planeBytes);
}

}  // namespace

// One row of one plane per block (grid 1 x rows x planes), in phases: the sum of its 5 clamped
// neighbours.
__global__ void sweepDsiRowsKernel(float* d_pDsiInput, int last_col, int dsiPitch,
                                   uint32_t dsiIndexBuffer)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, line);
    float* row = planeOf(d_pDsiInput, blockIdx.z, dsiIndexBuffer) + size_t(blockIdx.y) * dsiPitch;
    lineLoop<kLineThreadsRows>(last_col + 1, [&](int x) { line[x] = row[x]; });
    GPU_BARRIER();
    lineLoop<kLineThreadsRows>(last_col + 1, [&](int x) {
        float sum = 0.0f;
        for (int i = -kBoxRadius; i <= kBoxRadius; ++i) sum += line[min(max(x + i, 0), last_col)];
        row[x] = sum;
    });
}

// One column of one plane per thread, walked downwards: the clamped 5-row sum of the row sums,
// times 1 / 25. The five rows of the window live in registers, and row y + 3 is read before row
// y is written, so every value read is an original one.
__global__ void sweepDsiCellsKernel(float* d_pDsiInput, int last_col, int last_row, int dsiPitch,
                                    uint32_t dsiIndexBuffer, int planes)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int k = blockIdx.y * blockDim.y + threadIdx.y;
    if (x > last_col || k >= planes) return;
    float* column = planeOf(d_pDsiInput, k, dsiIndexBuffer) + x;
    auto at = [&](int y) -> float& { return column[size_t(min(max(y, 0), last_row)) * dsiPitch]; };
    float window[2 * kBoxRadius + 1];
    for (int i = 0; i <= 2 * kBoxRadius; ++i) window[i] = at(i - kBoxRadius);
    for (int y = 0; y <= last_row; ++y) {
        const float next = at(y + kBoxRadius + 1);
        float sum = 0.0f;
        for (float v : window) sum += v;
        at(y) = sum * kBoxNormalisation;
        for (int i = 0; i < 2 * kBoxRadius; ++i) window[i] = window[i + 1];
        window[2 * kBoxRadius] = next;
    }
}

void sweepDsiCells(float* d_pDsiInput, uint32_t width, uint32_t height, uint32_t dsiPitchBytes,
                   uint32_t dsiIndexBuffer, int32_t kMinimumDisparity, int32_t kMaximumDisparity)
{
    if (width == 0 || height == 0 || kMinimumDisparity > kMaximumDisparity) return;
    const int64_t planes = int64_t(kMaximumDisparity) - kMinimumDisparity + 1;
    const size_t rowBytes = size_t(alignUp32(width)) * 4;
    if (planes > 65535 || height > 65535 || dsiPitchBytes < width * 4 ||
        rowBytes > kMaxSharedBytesPerBlock)
        return;
    GPU_LAUNCH(sweepDsiRowsKernel, dim3(1, height, uint32_t(planes)), dim3(kLineThreadsRows),
               rowBytes, 0)
    (d_pDsiInput, int(width) - 1, int(dsiPitchBytes / 4), dsiIndexBuffer);
    GPU_LAUNCH(sweepDsiCellsKernel,
               dim3(divUp(width, kColumnBlockX), divUp(uint32_t(planes), kColumnBlockPlanes)),
               dim3(kColumnBlockX, kColumnBlockPlanes), 0, 0)
    (d_pDsiInput, int(width) - 1, int(height) - 1, int(dsiPitchBytes / 4), dsiIndexBuffer,
     int(planes));
}
