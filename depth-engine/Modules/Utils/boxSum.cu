#include "Modules/Filter/kq_dtArms.h"
#include "Modules/Utils/boxSum.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/transpose.h"
#include "gpu/block_scan.cuh"
#include "kq_depthcommon.h"
#include "kq_scratch.h"

namespace {

// Box sum of one line of `width` floats, in phases: the line goes to shared memory (widthSmem
// floats, zero past the width), becomes its inclusive running sum S through a block scan, and
// every x gets S[min(width - 1, x + radius)] - S[x - radius - 1] (0 before the line). in may equal
// out: the whole line is read before anything is written.
template <int kThreads>
__device__ void boxSumLine(float* line, const float* in, float* out, int width, int radius,
                           int widthSmem)
{
    float* scanStorage = line + widthSmem;
    lineLoop<kThreads>(widthSmem, [&](int x) { line[x] = x < width ? in[x] : 0.0f; });
    GPU_BARRIER();

    gpu::BlockScan<kThreads>::inclusiveInPlace(line, widthSmem, scanStorage);

    lineLoop<kThreads>(width, [&](int x) {
        const int high = radius >= width - 1 - x ? width - 1 : x + radius;
        const int low = x - radius - 1;
        out[x] = line[high] - (low >= 0 ? line[low] : 0.0f);
    });
}

}  // namespace

template <int kThreads>
__global__ void boxSumInPlaceKernel(float* d_pOutput, int width, int radius, int widthSmem,
                                    int outputPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, line);
    float* row = d_pOutput + size_t(blockIdx.y) * outputPitch;
    boxSumLine<kThreads>(line, row, row, width, radius, widthSmem);
}

template <int kThreads>
__global__ void boxSumKernel(const float* d_pInput, float* d_pOutput, int width, int radius,
                             int widthSmem, int inputPitch, int outputPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, line);
    boxSumLine<kThreads>(line, d_pInput + size_t(blockIdx.y) * inputPitch,
                         d_pOutput + size_t(blockIdx.y) * outputPitch, width, radius, widthSmem);
}

// The plain variant: rows only, 128 threads.
__global__ void boxSumPlainKernel(const float* d_pInput, float* d_pOutput, int width, int radius,
                                  int widthSmem, int inputPitch, int outputPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, line);
    boxSumLine<kLineThreadsRows>(line, d_pInput + size_t(blockIdx.y) * inputPitch,
                                 d_pOutput + size_t(blockIdx.y) * outputPitch, width, radius,
                                 widthSmem);
}

namespace {

constexpr uint32_t kBytesPerPixel = 4;

// Whether the plane is not empty and fits the transposed copy in Q(0).
bool servesPlane(const StereoDispGpu& ctx, uint32_t width, uint32_t height)
{
    return width > 0 && height > 0 && fitsSquarePlane(ctx, width, height);
}

// Columns of the row-summed plane: transpose into Q(0), sum its rows in place, transpose back.
void boxSumColumns(const StereoDispGpu& ctx, float* d_pOutput, uint32_t width, uint32_t height,
                   int32_t radius, uint32_t outputPitch)
{
    float* q0 = squarePlane(ctx, scratch::kBoxSumTransposed);
    const uint32_t qPitchBytes = ctx._squareWidthDsiPitchBytes;
    transposeFloat(d_pOutput, outputPitch * 4, q0, qPitchBytes, NppiSize{int(width), int(height)});
    const uint32_t widthSmem = alignUp32(height);
    GPU_LAUNCH(boxSumInPlaceKernel<kLineThreadsColumns>, dim3(1, width), dim3(kLineThreadsColumns),
               lineSharedBytes<kLineThreadsColumns>(height, kBytesPerPixel), 0)
    (q0, int(height), radius, int(widthSmem), int(qPitchBytes / 4));
    transposeFloat(q0, qPitchBytes, d_pOutput, outputPitch * 4, NppiSize{int(height), int(width)});
}

}  // namespace

void boxSumInPlace(const StereoDispGpu& ctx, float* d_pOutput, uint32_t width, uint32_t height,
                   int32_t radius, uint32_t outputPitch)
{
    if (!servesPlane(ctx, width, height)) return;
    radius = radius < 0 ? 0 : radius;
    GPU_LAUNCH(boxSumInPlaceKernel<kLineThreadsRows>, dim3(1, height), dim3(kLineThreadsRows),
               lineSharedBytes<kLineThreadsRows>(width, kBytesPerPixel), 0)
    (d_pOutput, int(width), radius, int(alignUp32(width)), int(outputPitch));
    boxSumColumns(ctx, d_pOutput, width, height, radius, outputPitch);
}

void boxSum(const StereoDispGpu& ctx, const float* d_pInput, float* d_pOutput, uint32_t width,
            uint32_t height, int32_t radius, uint32_t inputPitch, uint32_t outputPitch)
{
    if (!servesPlane(ctx, width, height)) return;
    radius = radius < 0 ? 0 : radius;
    GPU_LAUNCH(boxSumKernel<kLineThreadsRows>, dim3(1, height), dim3(kLineThreadsRows),
               lineSharedBytes<kLineThreadsRows>(width, kBytesPerPixel), 0)
    (d_pInput, d_pOutput, int(width), radius, int(alignUp32(width)), int(inputPitch),
     int(outputPitch));
    boxSumColumns(ctx, d_pOutput, width, height, radius, outputPitch);
}

void boxSumRowsPlain(const float* d_pInput, float* d_pOutput, uint32_t width, uint32_t height,
                     int32_t radius, uint32_t inputPitch, uint32_t outputPitch)
{
    if (width == 0 || height == 0) return;
    radius = radius < 0 ? 0 : radius;
    GPU_LAUNCH(boxSumPlainKernel, dim3(1, height), dim3(kLineThreadsRows),
               lineSharedBytes<kLineThreadsRows>(width, kBytesPerPixel), 0)
    (d_pInput, d_pOutput, int(width), radius, int(alignUp32(width)), int(inputPitch),
     int(outputPitch));
}
