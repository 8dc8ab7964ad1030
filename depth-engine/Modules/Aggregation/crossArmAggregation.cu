#include "Modules/Aggregation/aggregation.h"
#include "Modules/Filter/kq_dtArms.h"
#include "Modules/Filter/kq_dtScratch.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/transpose.h"
#include "gpu/phases.h"

namespace {

constexpr uint32_t kAggregationBytes = 12;  // cost prefix and the two images' arm words

__device__ inline int clampIndex(long long i, int length)
{
    return int(i < 0 ? 0 : (i > length - 1 ? length - 1 : i));
}

// The shared arrays of one line: cost prefix sums, then the arm words of the first and of the
// second image, then the block scan's storage.
struct AggregationLine {
    __device__ AggregationLine(float* shared, int widthSmem)
        : costs(shared),
          first(reinterpret_cast<uint32_t*>(shared + widthSmem)),
          second(reinterpret_cast<uint32_t*>(shared + 2 * widthSmem)),
          scanStorage(shared + 3 * widthSmem)
    {
    }
    float* costs;
    uint32_t* first;
    uint32_t* second;
    float* scanStorage;
};

// Mean of the prefix-summed costs over the intersection of two arm words' segments at i.
__device__ inline float crossArmMean(const float* prefix, uint32_t firstWord, uint32_t secondWord,
                                     int i, int length)
{
    const ArmSegment s = armSegment(i, min(leftArmOf(firstWord), leftArmOf(secondWord)),
                                    min(rightArmOf(firstWord), rightArmOf(secondWord)), length);
    return segmentSum(prefix, s.low, s.high) / float(s.count());
}

__device__ inline float* planeLine(float* volume, int k, uint32_t planeBytes, int pitch)
{
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(volume) + size_t(k) * planeBytes) +
           size_t(blockIdx.y) * pitch;
}

}  // namespace

// One image row per block, every plane in turn: the row-arm mean of each cost, the arms being
// the first image's at x and the second image's at the matching column x + d.
__global__ void aggregateDsiRowsKernel(const float* d_pDsiInput, float* d_pDsiOutput,
                                       const uint64_t* d_pArms, int width, int widthSmem,
                                       int dsiPitch, uint32_t dsiIndexBuffer, int armPitch,
                                       int kMinimumDisparity, int kMaximumDisparity)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, shared);
    const AggregationLine line(shared, widthSmem);
    const uint64_t* arms = d_pArms + size_t(blockIdx.y) * armPitch;
    GPU_THREAD_LOOP
    {
        for (int x = threadIdx.x; x < width; x += kLineThreadsRows) {
            line.first[x] = firstArmWord(arms[x]);
            line.second[x] = secondArmWord(arms[x]);
        }
    }
    for (int d = kMinimumDisparity; d <= kMaximumDisparity; ++d) {
        const int k = d - kMinimumDisparity;
        const float* in = planeLine(const_cast<float*>(d_pDsiInput), k, dsiIndexBuffer, dsiPitch);
        float* out = planeLine(d_pDsiOutput, k, dsiIndexBuffer, dsiPitch);
        GPU_BARRIER();  // the previous plane's sums are read
        GPU_THREAD_LOOP
        {
            for (int x = threadIdx.x; x < width; x += kLineThreadsRows) line.costs[x] = in[x];
        }
        GPU_BARRIER();
        scanLines<kLineThreadsRows>(line.costs, 1, width, widthSmem, line.scanStorage);
        GPU_THREAD_LOOP
        {
            for (int x = threadIdx.x; x < width; x += kLineThreadsRows)
                out[x] = crossArmMean(line.costs, line.first[x],
                                      line.second[clampIndex((long long)x + d, width)], x, width);
        }
    }
}

// One image column per block (a row of the transposed volume and of the column arm map), every
// plane in turn: the column-arm mean, the second image's arms taken from the matching column.
// The grid has one block per image column.
__global__ void aggregateDsiColsKernel(const float* d_pDsiInput, float* d_pDsiOutput,
                                       const uint64_t* d_pArms, int height, int widthSmem,
                                       int dsiPitch, uint32_t dsiIndexBuffer, int armPitch,
                                       int kMinimumDisparity, int kMaximumDisparity)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, shared);
    const AggregationLine line(shared, widthSmem);
    const int column = blockIdx.y;
    const int columns = gridDim.y;
    const uint64_t* arms = d_pArms + size_t(column) * armPitch;
    GPU_THREAD_LOOP
    {
        for (int y = threadIdx.x; y < height; y += kLineThreadsColumns)
            line.first[y] = firstArmWord(arms[y]);
    }
    for (int d = kMinimumDisparity; d <= kMaximumDisparity; ++d) {
        const int k = d - kMinimumDisparity;
        const float* in = planeLine(const_cast<float*>(d_pDsiInput), k, dsiIndexBuffer, dsiPitch);
        float* out = planeLine(d_pDsiOutput, k, dsiIndexBuffer, dsiPitch);
        const uint64_t* matching =
            d_pArms + size_t(clampIndex((long long)column + d, columns)) * armPitch;
        GPU_BARRIER();  // the previous plane's sums and arms are read
        GPU_THREAD_LOOP
        {
            for (int y = threadIdx.x; y < height; y += kLineThreadsColumns) {
                line.costs[y] = in[y];
                line.second[y] = secondArmWord(matching[y]);
            }
        }
        GPU_BARRIER();
        scanLines<kLineThreadsColumns>(line.costs, 1, height, widthSmem, line.scanStorage);
        GPU_THREAD_LOOP
        {
            for (int y = threadIdx.x; y < height; y += kLineThreadsColumns)
                out[y] = crossArmMean(line.costs, line.first[y], line.second[y], y, height);
        }
    }
}

namespace {

// Whether the range's planes fit the context's transposed volume.
bool servesVolume(const StereoDispGpu& ctx, int32_t minimum, int32_t maximum)
{
    if (minimum > maximum) return false;
    const int64_t planes = int64_t(maximum) - minimum + 1;
    const int64_t capacity = int64_t(ctx._maxDisparity) - ctx._minDisparity + 1;
    return planes <= (capacity > 22 ? capacity : 22);
}

}  // namespace

void aggregateDsiCrossArms(const StereoDispGpu& stereoDispGpu, float* d_pDsiInput, uint32_t width,
                           uint32_t height, uint32_t dsiPitchBytes, uint32_t dsiIndexBuffer,
                           int32_t kMinimumDisparity, int32_t kMaximumDisparity)
{
    const StereoDispGpu& ctx = stereoDispGpu;
    if (!servesArmPlanes(ctx, width, height) ||
        !servesVolume(ctx, kMinimumDisparity, kMaximumDisparity))
        return;
    const uint32_t nb = uint32_t(kMaximumDisparity - kMinimumDisparity + 1);
    float* transposed = ctx.d_pTransposeDsi;
    const uint32_t tPitchBytes = ctx._dsiTransposePitchBytes;
    const uint32_t tPlaneBytes = tPitchBytes * ctx._width;
    transposePlanes(d_pDsiInput, dsiPitchBytes, transposed, tPitchBytes, nb, dsiIndexBuffer,
                    tPlaneBytes, NppiSize{int(width), int(height)});

    const LineLaunch<kLineThreadsRows> rows(height, width, kAggregationBytes);
    GPU_LAUNCH(aggregateDsiRowsKernel, rows.grid, rows.block, rows.sharedBytes, 0)
    (d_pDsiInput, d_pDsiInput, ctx.d_pImageCbaArmRow16, int(width), rows.widthSmem,
     int(dsiPitchBytes / 4), dsiIndexBuffer, int(ctx._widthCbaArmRow16PitchBytes / 8),
     kMinimumDisparity, kMaximumDisparity);

    const LineLaunch<kLineThreadsColumns> columns(width, height, kAggregationBytes);
    GPU_LAUNCH(aggregateDsiColsKernel, columns.grid, columns.block, columns.sharedBytes, 0)
    (transposed, transposed, ctx.d_pImageCbaArmCol16, int(height), columns.widthSmem,
     int(tPitchBytes / 4), tPlaneBytes, int(ctx._widthCbaArmCol16PitchBytes / 8), kMinimumDisparity,
     kMaximumDisparity);

    transposePlanesBack(transposed, tPitchBytes, d_pDsiInput, dsiPitchBytes, nb, tPlaneBytes,
                        dsiIndexBuffer, NppiSize{int(height), int(width)});
}
