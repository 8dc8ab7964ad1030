// Occlusion fillers: line scans that give each occluded pixel the nearest valid values of its
// line, in the row, in the column, and in the row with a weight.
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Occlusion/occlusion.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/transpose.h"
#include "gpu/npp.h"
#include "gpu/phases.h"
#include "kq_depthcommon.h"
#include "kq_scratch.h"

namespace {

constexpr uint32_t kScanFillThreads = 256;
constexpr uint32_t kScanFillRowThreads = 128;
// The largest block a line scan serves (the size of its per-thread working arrays).
constexpr uint32_t kMaxScanThreads = 256;
constexpr int32_t kNoPosition = -1;

// The positions of a line that one thread owns, begin .. end - 1, with the nearest valid
// positions outside them: left, the last valid position before begin (kNoPosition when there is
// none), and right, the first valid position from end on (the line length when there is none).
struct LineSegment {
    uint32_t begin, end;
    int32_t left, right;
};

// Splits the staged line s[0..n-1] (disparity plus occlusion) of a block into one contiguous
// segment a thread and finds the nearest valid positions around each segment through a block-wide
// prefix maximum and suffix minimum over the segments. In phases: every thread of the block
// reaches it; the block has at most kMaxScanThreads threads.
__device__ void scanSegments(const float* s, uint32_t n,
                             gpu::PerThread<LineSegment, kMaxScanThreads>& segment)
{
    __shared__ int32_t lastValid[kMaxScanThreads];
    __shared__ int32_t firstValid[kMaxScanThreads];
    const uint32_t threads = blockDim.x;
    const int32_t none = int32_t(n);
    const uint32_t chunk = (n + threads - 1) / threads;
    GPU_THREAD_LOOP
    {
        const uint32_t t = threadIdx.x;
        const uint32_t begin = min(n, t * chunk);
        const uint32_t end = min(n, begin + chunk);
        int32_t last = kNoPosition, first = none;
        for (uint32_t i = begin; i < end; ++i) {
            if (!isValidSum(s[i])) continue;
            if (first == none) first = int32_t(i);
            last = int32_t(i);
        }
        lastValid[t] = last;
        firstValid[t] = first;
        GPU_MINE(segment) = LineSegment{begin, end, kNoPosition, none};
    }
    GPU_BARRIER();
    gpu::PerThread<int32_t, kMaxScanThreads> before, after;
    for (uint32_t offset = 1; offset < threads; offset <<= 1) {
        GPU_THREAD_LOOP
        {
            const uint32_t t = threadIdx.x;
            GPU_MINE(before) = t >= offset ? lastValid[t - offset] : kNoPosition;
            GPU_MINE(after) = t + offset < threads ? firstValid[t + offset] : none;
        }
        GPU_BARRIER();
        GPU_THREAD_LOOP
        {
            const uint32_t t = threadIdx.x;
            lastValid[t] = max(lastValid[t], GPU_MINE(before));
            firstValid[t] = min(firstValid[t], GPU_MINE(after));
        }
        GPU_BARRIER();
    }
    GPU_THREAD_LOOP
    {
        const uint32_t t = threadIdx.x;
        GPU_MINE(segment).left = t > 0 ? lastValid[t - 1] : kNoPosition;
        GPU_MINE(segment).right = t + 1 < threads ? firstValid[t + 1] : none;
    }
}

// First valid position from i on within the segment's end, else the segment's right.
__device__ inline int32_t nextValid(const float* s, uint32_t i, const LineSegment& segment)
{
    for (; i < segment.end; ++i)
        if (isValidSum(s[i])) return int32_t(i);
    return segment.right;
}

// The value of s at a scan position, or the fill sentinel where the search found nothing.
__device__ inline float valueAt(const float* s, int32_t position, uint32_t n)
{
    return (position >= 0 && position < int32_t(n)) ? s[position] : kFillEmpty;
}

// Stages value(i) of every position i < n in the shared line (a disparity plus occlusion value),
// then walks the thread's segment and calls visit(i, left, right) at each of its positions: left
// is the largest valid position <= i, right the smallest valid position >= i (kNoPosition and n
// where there is none), so that a valid position has left = right = i. right is looked up again
// only once i has passed it, so each segment is read once. Every thread of the block must call
// it (in phases); the whole line is staged before anything is visited, so visit may write into the
// plane that value reads.
template <class Value, class Visit>
__device__ void scanLine(float* line, uint32_t n, Value value, Visit visit)
{
    GPU_THREAD_LOOP
    {
        for (uint32_t i = threadIdx.x; i < n; i += blockDim.x) line[i] = value(i);
    }
    GPU_BARRIER();
    gpu::PerThread<LineSegment, kMaxScanThreads> segments;
    scanSegments(line, n, segments);
    GPU_THREAD_LOOP
    {
        const LineSegment& segment = GPU_MINE(segments);
        int32_t left = segment.left, right = kNoPosition;
        for (uint32_t i = segment.begin; i < segment.end; ++i) {
            if (isValidSum(line[i])) left = int32_t(i);
            if (right < int32_t(i)) right = nextValid(line, i, segment);
            visit(i, left, right);
        }
    }
}

// The larger of the values at the two nearest valid positions (the sentinel for a missing side).
__device__ inline float largerNeighbour(const float* line, uint32_t n, int32_t left, int32_t right)
{
    return fmaxf(valueAt(line, left, n), valueAt(line, right, n));
}

}  // namespace

// One block per line (blockIdx.y): source line of disparity + occlusion values to the larger of
// its two nearest valid values at every position.
__global__ void scanFillKernel(const float* source, float* destination, uint32_t length,
                               uint32_t sourcePitch, uint32_t destinationPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, line);
    const float* in = source + size_t(blockIdx.y) * sourcePitch;
    float* out = destination + size_t(blockIdx.y) * destinationPitch;
    scanLine(
        line, length, [&](uint32_t i) { return in[i]; },
        [&](uint32_t i, int32_t left, int32_t right) {
            out[i] = largerNeighbour(line, length, left, right);
        });
}

// Row form that builds disparity + occlusion itself.
__global__ void scanFillRowKernel(const float* disparity, const float* occlusion, float* output,
                                  uint32_t width, uint32_t disparityPitch, uint32_t occlusionPitch,
                                  uint32_t outputPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, line);
    const size_t y = blockIdx.y;
    const float* d = disparity + y * disparityPitch;
    const float* o = occlusion + y * occlusionPitch;
    float* out = output + y * outputPitch;
    scanLine(
        line, width, [&](uint32_t i) { return d[i] + o[i]; },
        [&](uint32_t i, int32_t left, int32_t right) {
            out[i] = largerNeighbour(line, width, left, right);
        });
}

// Row form carrying the weight of the neighbour whose disparity is taken. On a tie the pixel
// keeps its own disparity, read from the input plane (not recovered from the sum, which rounds an
// occluded disparity to the precision of 50000).
__global__ void scanFillWeightedKernel(const float* inputDisparity, float* outputDisparity,
                                       const float* inputWeight, float* outputWeight,
                                       const float* occlusion, uint32_t width,
                                       uint32_t inputDisparityPitch, uint32_t outputDisparityPitch,
                                       uint32_t inputWeightPitch, uint32_t outputWeightPitch,
                                       uint32_t occlusionPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, line);
    const size_t y = blockIdx.y;
    const float* dIn = inputDisparity + y * inputDisparityPitch;
    const float* wIn = inputWeight + y * inputWeightPitch;
    const float* o = occlusion + y * occlusionPitch;
    float* dOut = outputDisparity + y * outputDisparityPitch;
    float* wOut = outputWeight + y * outputWeightPitch;
    scanLine(
        line, width, [&](uint32_t i) { return dIn[i] + o[i]; },
        [&](uint32_t i, int32_t left, int32_t right) {
            const float l = valueAt(line, left, width);
            const float r = valueAt(line, right, width);
            int32_t from = l > r ? left : (l < r ? right : int32_t(i));
            // A side without any valid pixel has no weight to give (only a disparity below the
            // sentinel could make it win); the pixel then keeps its own.
            if (from < 0 || from >= int32_t(width)) from = int32_t(i);
            dOut[i] = from == int32_t(i) ? dIn[i] : line[from];
            wOut[i] = wIn[from];
        });
}

// At every occluded pixel the disparity becomes the larger of its row and column fills.
__global__ void combineFillKernel(const float* rowFill, const float* columnFill,
                                  const float* occlusion, float* disparity, uint32_t width,
                                  uint32_t height, uint32_t fillPitch, uint32_t occlusionPitch,
                                  uint32_t disparityPitch)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    if (occlusion[size_t(y) * occlusionPitch + x] > kOcclusionTestThreshold) {
        const size_t f = size_t(y) * fillPitch + x;
        disparity[size_t(y) * disparityPitch + x] = fmaxf(rowFill[f], columnFill[f]);
    }
}

void fillOcclusions(const StereoDispGpu& ctx, float* d_pUInputDisparity,
                    const float* d_pOcclusionMap, uint32_t width, uint32_t height,
                    uint32_t widthInputDisparityPitch, uint32_t widthOcclusionMapPitch)
{
    if (width == 0 || height == 0 || !fitsLevel0Planes(ctx, width, height)) return;
    const uint32_t P = ctx._widthPitchFloatBytes;
    const uint32_t squarePitchBytes = ctx._squareWidthDsiPitchBytes;
    float* rowFill = workPlane(ctx, scratch::kFillRows);
    float* sum = workPlane(ctx, scratch::kFillSum);
    float* transposed = squarePlane(ctx, scratch::kFillTransposed);
    float* columnFill = squarePlane(ctx, scratch::kFillColumns);

    nppiAdd_32f_C1R(d_pUInputDisparity, int(widthInputDisparityPitch * 4), d_pOcclusionMap,
                    int(widthOcclusionMapPitch * 4), sum, int(P),
                    NppiSize{int(width), int(height)});
    transposeFloat(sum, P, transposed, squarePitchBytes, NppiSize{int(width), int(height)});
    GPU_LAUNCH(scanFillKernel, dim3(1, height), dim3(kScanFillThreads), size_t(width) * 4, 0)
    (sum, rowFill, width, P / 4, P / 4);
    GPU_LAUNCH(scanFillKernel, dim3(1, width), dim3(kScanFillThreads), size_t(height) * 4, 0)
    (transposed, columnFill, height, squarePitchBytes / 4, squarePitchBytes / 4);
    // D(2) now receives the column fill back in image orientation.
    transposeFloat(columnFill, squarePitchBytes, sum, P, NppiSize{int(height), int(width)});
    GPU_LAUNCH(combineFillKernel, grid2D(width, height), block2D(), 0, 0)
    (rowFill, sum, d_pOcclusionMap, d_pUInputDisparity, width, height, P / 4,
     widthOcclusionMapPitch, widthInputDisparityPitch);
}

void fillOcclusionsWeighted(const float* d_pUInputDisparity, float* d_pUOutputDisparity,
                            const float* d_pInputWeight, float* d_pOutputWeight,
                            const float* d_pOcclusionMap, uint32_t width, uint32_t height,
                            uint32_t widthInputDisparityPitch, uint32_t widthOutputDisparityPitch,
                            uint32_t inputWeightPitch, uint32_t outputWeightPitch,
                            uint32_t widthOcclusionMapPitch)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(scanFillWeightedKernel, dim3(1, height), dim3(kScanFillThreads), size_t(width) * 4,
               0)
    (d_pUInputDisparity, d_pUOutputDisparity, d_pInputWeight, d_pOutputWeight, d_pOcclusionMap,
     width, widthInputDisparityPitch, widthOutputDisparityPitch, inputWeightPitch,
     outputWeightPitch, widthOcclusionMapPitch);
}

void fillOcclusionsRows(const float* d_pInputDisparity, const float* d_pOcclusionMap,
                        float* d_pOutputDisparity, uint32_t width, uint32_t height,
                        uint32_t inputDisparityPitch, uint32_t occlusionMapPitch,
                        uint32_t outputDisparityPitch)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(scanFillRowKernel, dim3(1, height), dim3(kScanFillRowThreads),
               size_t(alignUp32(width)) * 4, 0)
    (d_pInputDisparity, d_pOcclusionMap, d_pOutputDisparity, width, inputDisparityPitch,
     occlusionMapPitch, outputDisparityPitch);
}
