// Bin filter: every pixel's disparity is re-selected among disparity bins, each bin scored by
// the weighted, truncated distances of its neighbours' disparities summed over the pixel's
// domain-transform arms (rows, then columns on the transposed volume).
#include "Modules/Aggregation/aggregation.h"
#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/kq_binFilter.h"
#include "Modules/Filter/kq_dtArms.h"
#include "Modules/Filter/kq_dtScratch.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/transpose.h"
#include "Modules/Wta/kq_selection.h"
#include "gpu/block_scan.cuh"
#include "gpu/phases.h"
#include "kq_depthcommon.h"
#include "kq_scratch.h"

namespace {

// Weight of an occluded pixel and the floor of every weight.
constexpr float kBinMinimumWeight = 0.01f;
// Distances between a bin centre and a disparity are truncated here.
constexpr float kBinTruncation = 20.0f;
// A bin replaces the best one only when its cost is lower significantly: by at least
// kSignificantDifference / kBinCostScale.
constexpr float kBinCostScale = 141.42271f;
// Passed to the weight kernel as 2 * 2^2; the weights do not depend on it.
constexpr float kBinWeightSigma2 = 8.0f;
// Bytes the line kernels keep per pixel: disparity, weight and cost on rows; cost and arm word
// on columns.
constexpr uint32_t kBinRowBytes = 12;
constexpr uint32_t kBinColumnBytes = 8;

// Choice of the select kernels over `count` costs read through cost(b).
struct BinChoice {
    float disparity;
    bool occluded;
};

// The scan from the lowest bin, one bin at a time: a later bin wins when its cost is not higher
// and significantly lower.
struct BinScan {
    int best;
    float bestCost;
    __device__ void start(float cost0)
    {
        best = 0;
        bestCost = cost0;
    }
    __device__ void step(int b, float c) { advance(best, bestCost, b, c); }
    static __device__ void advance(int& best, float& bestCost, int b, float c)
    {
        const bool wins = (c <= bestCost) & significantDifference(c, bestCost, kBinCostScale);
        best = wins ? b : best;
        bestCost = wins ? c : bestCost;
    }
};

// min(|centre - d|, kBinTruncation), a NaN distance giving kBinTruncation as fminf does, in a form
// the compiler vectorises.
__device__ inline float truncatedDistance(float centre, float d)
{
    const float t = fabsf(centre - d);
    return t < kBinTruncation ? t : kBinTruncation;
}

// The choice after the scan. The result moves off the bin centre by the equiangular offset step
// (a - b) / (2 max(a, b)) of the neighbours' cost excesses a (lower) and b (upper), none when
// neither exceeds the best cost; the upper neighbour of the highest bin counts as its lower one.
// Unlike the selections' shared step, small excesses are not rounded to 0. The lowest bin has no
// lower neighbour: it keeps its centre, and is occluded when the next bin's cost is not
// significantly different.
template <class Cost>
__device__ BinChoice finishBin(const BinScan& scan, Cost cost, BinLayout bins)
{
    const int best = scan.best;
    const float bestCost = scan.bestCost;
    const float centre = bins.start + float(best) * bins.step;
    if (best == 0)
        return {centre, bins.count > 1 && !significantDifference(cost(1), bestCost, kBinCostScale)};
    const float lower = cost(best - 1) - bestCost;
    const float upper = best + 1 < bins.count ? cost(best + 1) - bestCost : lower;
    const float larger = fmaxf(lower, upper);
    const float offset = larger > 0.0f ? bins.step * (lower - upper) / (2.0f * larger) : 0.0f;
    return {centre + offset, false};
}

// The choice over `count` costs read through cost(b).
template <class Cost>
__device__ BinChoice selectBin(Cost cost, BinLayout bins)
{
    BinScan scan;
    scan.start(cost(0));
    for (int b = 1; b < bins.count; ++b) scan.step(b, cost(b));
    return finishBin(scan, cost, bins);
}

// The choice of the bin filter, whose first and last bins lie a step outside the range. They win
// only where the pixel's arms hold no disparity of the range (nothing but fill values); with
// fillOutside such a pixel keeps the fill value instead of a disparity beyond the range, its
// occlusion as chosen.
template <class Cost>
__device__ BinChoice finishRangeBin(const BinScan& scan, Cost cost, BinLayout bins,
                                    bool fillOutside)
{
    BinChoice choice = finishBin(scan, cost, bins);
    if (fillOutside && (scan.best == 0 || scan.best == bins.count - 1))
        choice.disparity = kFillEmpty;
    return choice;
}

__device__ inline float* planeOf(float* volume, size_t planeStride, int b)
{
    return volume + size_t(b) * planeStride;
}

// The cost of a pixel of the given weight and disparity for the bin at `centre`.
__device__ inline float binCost(float weight, float disparity, float centre)
{
    return weight * truncatedDistance(centre, disparity);
}

#if !defined(__CUDACC__)
// binCost over a staged line of n pixels, in runs of 32 (as the line is staged) that the compiler
// vectorises.
inline void lineBinCosts(float* __restrict__ costs, const float* __restrict__ weight,
                         const float* __restrict__ disparity, float centre, int n)
{
    const int whole = n - n % 32;
    for (int run = 0; run < whole; run += 32)
        for (int x = run; x < run + 32; ++x) costs[x] = binCost(weight[x], disparity[x], centre);
    for (int x = whole; x < n; ++x) costs[x] = binCost(weight[x], disparity[x], centre);
}
#endif

}  // namespace

// Weight of the bin costs: the pixel's weight where it is not occluded, 0 where it is, floored
// at 0.01.
__global__ void mFilterWeightKernel(const float* d_pWeight, const float* d_pOcclusion,
                                    float* d_pBinWeight, int width, int height, int weightPitch,
                                    int occlusionPitch, int binWeightPitch, float sigma2)
{
    (void)sigma2;
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const bool valid = d_pOcclusion[size_t(y) * occlusionPitch + x] < kOccluded;
    const float w = valid ? d_pWeight[size_t(y) * weightPitch + x] : 0.0f;
    d_pBinWeight[size_t(y) * binWeightPitch + x] = fmaxf(w, kBinMinimumWeight);
}

// One image row per block: for each bin, the cost weight * min(|centre - d|, 20) of every pixel,
// summed over each pixel's row arms (first image's word of the packed map) into the bin's plane.
__global__ void mFilterRowKernel(const float* d_pDisparity, const float* d_pBinWeight,
                                 float* d_pVolume, const uint64_t* d_pArms, int width,
                                 int widthSmem, int disparityPitch, int binWeightPitch,
                                 int volumePitch, size_t planeStride, int armPitch, BinLayout bins)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, shared);
    float* disparity = shared;
    float* weight = shared + widthSmem;
    float* costs = shared + 2 * widthSmem;
    float* scanStorage = shared + 3 * widthSmem;
    const int y = blockIdx.y;
    const uint64_t* arms = d_pArms + size_t(y) * armPitch;
    const float* disparityRow = d_pDisparity + size_t(y) * disparityPitch;
    const float* weightRow = d_pBinWeight + size_t(y) * binWeightPitch;
    lineLoop<kLineThreadsRows>(widthSmem, [&](int x) {
        const bool inside = x < width;
        disparity[x] = inside ? disparityRow[x] : 0.0f;
        weight[x] = inside ? weightRow[x] : 0.0f;
    });
    GPU_BARRIER();
    for (int b = 0; b < bins.count; ++b) {
        const float centre = bins.start + float(b) * bins.step;
#if !defined(__CUDACC__)
        if (::kqgpu::loopExpansion())
            lineBinCosts(costs, weight, disparity, centre, widthSmem);
        else
#endif
            lineLoop<kLineThreadsRows>(
                widthSmem, [&](int x) { costs[x] = binCost(weight[x], disparity[x], centre); });
        GPU_BARRIER();
        gpu::BlockScan<kLineThreadsRows>::inclusiveInPlace(costs, widthSmem, scanStorage);
        float* out = planeOf(d_pVolume, planeStride, b) + size_t(y) * volumePitch;
        lineLoop<kLineThreadsRows>(width, [&](int x) {
            const ArmSegment s = armSegment(x, firstArmWord(arms[x]), width);
            out[x] = segmentSum(costs, s.low, s.high);
        });
        GPU_BARRIER();
    }
}

// One image column per block (a row of the transposed volume), in place: each bin's row sums
// summed again over the pixel's column arms.
__global__ void mFilterColumnKernel(float* d_pVolume, const uint64_t* d_pArms, int height,
                                    int widthSmem, int volumePitch, size_t planeStride,
                                    int armPitch, int binCount)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, shared);
    float* costs = shared;
    uint32_t* arms = reinterpret_cast<uint32_t*>(shared + widthSmem);
    float* scanStorage = shared + 2 * widthSmem;
    const int x = blockIdx.y;
    const uint64_t* packed = d_pArms + size_t(x) * armPitch;
    lineLoop<kLineThreadsColumns>(height, [&](int y) { arms[y] = firstArmWord(packed[y]); });
    for (int b = 0; b < binCount; ++b) {
        float* line = planeOf(d_pVolume, planeStride, b) + size_t(x) * volumePitch;
        lineLoop<kLineThreadsColumns>(widthSmem,
                                      [&](int y) { costs[y] = y < height ? line[y] : 0.0f; });
        GPU_BARRIER();
        gpu::BlockScan<kLineThreadsColumns>::inclusiveInPlace(costs, widthSmem, scanStorage);
        lineLoop<kLineThreadsColumns>(height, [&](int y) {
            const ArmSegment s = armSegment(y, arms[y], height);
            line[y] = segmentSum(costs, s.low, s.high);
        });
        GPU_BARRIER();
    }
}

// Over the transposed geometry (x indexes image rows, y image columns): the selected disparity
// into one plane, 50000 or 0 into the other when it is given. The scan runs plane after plane
// over the block's pixels (in phases).
__global__ void mFilterSelectKernel(const float* d_pVolume, float* d_pDisparity,
                                    float* d_pOcclusion, int height, int width, int volumePitch,
                                    int outputPitch, size_t planeStride, BinLayout bins,
                                    bool fillOutside)
{
    GPU_PHASES();
    gpu::PerThread<BinScan, kBlock2DX * kBlock2DY> scan;
    const int row0 = blockIdx.x * blockDim.x;     // image rows
    const int column0 = blockIdx.y * blockDim.y;  // image columns
    const float* volume = d_pVolume + size_t(column0) * volumePitch + row0;
    const auto write = [&](int row, int column, const BinChoice& choice) {
        d_pDisparity[size_t(column) * outputPitch + row] = choice.disparity;
        if (d_pOcclusion != nullptr)
            d_pOcclusion[size_t(column) * outputPitch + row] =
                choice.occluded ? kOccluded : kOcclusionValid;
    };
#if !defined(__CUDACC__)
    // The loop expansion of a block whose rows are whole: each line of kBlock2DX pixels scanned
    // plane after plane in a loop the compiler vectorises.
    if (::kqgpu::loopExpansion() && blockDim.x == kBlock2DX && row0 + int(kBlock2DX) <= height) {
        const int lines = min(int(blockDim.y), width - column0);
        for (int r = 0; r < lines; ++r) {
            const float* line = volume + size_t(r) * volumePitch;
            int best[kBlock2DX];
            float bestCost[kBlock2DX];
            for (unsigned i = 0; i < kBlock2DX; ++i) {
                best[i] = 0;
                bestCost[i] = line[i];
            }
            for (int b = 1; b < bins.count; ++b) {
                const float* plane = line + size_t(b) * planeStride;
                for (unsigned i = 0; i < kBlock2DX; ++i)
                    BinScan::advance(best[i], bestCost[i], b, plane[i]);
            }
            for (unsigned i = 0; i < kBlock2DX; ++i) {
                const float* cell = line + i;
                write(row0 + int(i), column0 + r,
                      finishRangeBin(
                          BinScan{best[i], bestCost[i]},
                          [&](int b) { return cell[size_t(b) * planeStride]; }, bins, fillOutside));
            }
        }
        return;
    }
#endif
    GPU_THREAD_LOOP
    {
        if (row0 + int(threadIdx.x) >= height || column0 + int(threadIdx.y) >= width) continue;
        GPU_MINE(scan).start(volume[size_t(threadIdx.y) * volumePitch + threadIdx.x]);
    }
    for (int b = 1; b < bins.count; ++b) {
        const float* plane = volume + size_t(b) * planeStride;
        GPU_THREAD_LOOP
        {
            if (row0 + int(threadIdx.x) >= height || column0 + int(threadIdx.y) >= width) continue;
            GPU_MINE(scan).step(b, plane[size_t(threadIdx.y) * volumePitch + threadIdx.x]);
        }
    }
    GPU_THREAD_LOOP
    {
        const int row = row0 + int(threadIdx.x), column = column0 + int(threadIdx.y);
        if (row >= height || column >= width) continue;
        const float* cell = volume + size_t(threadIdx.y) * volumePitch + threadIdx.x;
        write(row, column,
              finishRangeBin(
                  GPU_MINE(scan), [&](int b) { return cell[size_t(b) * planeStride]; }, bins,
                  fillOutside));
    }
}

// Truncation of the colour term of the colour variant (mean absolute difference of the three
// colour bytes); a candidate outside the right image costs it in full.
constexpr float kColourTruncation = 10.0f;

// One image row per block, the right image's row staged in shared memory: for each disparity d
// of the range, plane d - kMinimumDisparity gets weight * min(|d - D|, 20) plus the truncated
// colour difference between left(x) and right(x + d).
__global__ void mFilterColorRowKernel(const float* d_pDisparity, const float* d_pBinWeight,
                                      const uchar4* d_pLeft, const uchar4* d_pRight,
                                      float* d_pVolume, int width, int disparityPitch,
                                      int binWeightPitch, int leftPitch, int rightPitch,
                                      int volumePitch, size_t planeStride, int kMinimumDisparity,
                                      int kMaximumDisparity)
{
    GPU_DYNAMIC_SHARED(uchar4, rightRow);
    const int y = blockIdx.y;
    for (int x = threadIdx.x; x < width; x += kLineThreadsRows)
        rightRow[x] = d_pRight[size_t(y) * rightPitch + x];
    __syncthreads();
    for (int x = threadIdx.x; x < width; x += kLineThreadsRows) {
        const float disparity = d_pDisparity[size_t(y) * disparityPitch + x];
        const float weight = d_pBinWeight[size_t(y) * binWeightPitch + x];
        const uchar4 left = d_pLeft[size_t(y) * leftPitch + x];
        for (int d = kMinimumDisparity; d <= kMaximumDisparity; ++d) {
            const int xr = x + d;
            float colour = kColourTruncation;
            if (xr >= 0 && xr < width) {
                const uchar4 right = rightRow[xr];
                const int sad = abs(int(left.x) - int(right.x)) + abs(int(left.y) - int(right.y)) +
                                abs(int(left.z) - int(right.z));
                colour = fminf(float(sad) / 3.0f, kColourTruncation);
            }
            const float cost = weight * fminf(fabsf(float(d) - disparity), kBinTruncation) + colour;
            planeOf(d_pVolume, planeStride, d - kMinimumDisparity)[size_t(y) * volumePitch + x] =
                cost;
        }
    }
}

// Selection over the aggregated volume (one plane per disparity), image geometry.
__global__ void mFilterColorSelectKernel(const float* d_pVolume, float* d_pDisparity,
                                         float* d_pOcclusion, int width, int height,
                                         int volumePitch, int disparityPitch, int occlusionPitch,
                                         size_t planeStride, BinLayout bins)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const float* cell = d_pVolume + size_t(y) * volumePitch + x;
    const BinChoice choice = selectBin([&](int b) { return cell[size_t(b) * planeStride]; }, bins);
    d_pDisparity[size_t(y) * disparityPitch + x] = choice.disparity;
    d_pOcclusion[size_t(y) * occlusionPitch + x] = choice.occluded ? kOccluded : kOcclusionValid;
}

namespace {

// Planes of d_pTemporalDsi (and at least as many of d_pTransposeDsi) in the context.
int volumePlanes(const StereoDispGpu& ctx)
{
    const int count = levelDisparityRange(ctx, 0).count();
    return count > 9 ? count : 9;
}

// The bin weights into Q(0) (pitch binWeightPitch).
void launchBinWeights(const float* weight, const float* occlusion, float* binWeight, uint32_t width,
                      uint32_t height, uint32_t weightPitch, uint32_t occlusionPitch,
                      uint32_t binWeightPitch)
{
    GPU_LAUNCH(mFilterWeightKernel, grid2D(width, height), block2D(), 0, 0)
    (weight, occlusion, binWeight, int(width), int(height), int(weightPitch), int(occlusionPitch),
     int(binWeightPitch), kBinWeightSigma2);
}

}  // namespace

BinLayout mFilterBinLayout(const StereoDispGpu& ctx, int32_t kMinimumDisparity,
                           int32_t kMaximumDisparity, float samplingRate)
{
    const float range = float(int64_t(kMaximumDisparity) - kMinimumDisparity);
    // A range of one disparity gets one bin, on it: bins spread over a width of 0 would coincide,
    // so that the lowest, a bin outside the range, would win everywhere. The outer bins are twice
    // the truncation away, so that every disparity near the range's one costs both the same (in
    // full) and selects it exactly, and only arms without any such disparity (nothing but fill
    // values) select an outer bin, as over any range.
    if (range == 0.0f)
        return {3, float(kMinimumDisparity) - 2.0f * kBinTruncation, 2.0f * kBinTruncation};
    const float wanted = range * samplingRate + 0.5f;
    const int most = volumePlanes(ctx) - 2;
    const int count = !(wanted >= 2.0f) ? 2 : (wanted >= float(most) ? most : int(wanted));
    const float step = range / float(count - 1);
    return {count + 2, float(kMinimumDisparity) - step, step};
}

void mFilterDisparity(const StereoDispGpu& ctx, const float* d_pInputDisparity,
                      float* d_pOcclusionMap, const float* d_pWeight, float* d_pOutputDisparity,
                      uint32_t width, uint32_t height, uint32_t inputDisparityPitch,
                      uint32_t occlusionMapPitch, uint32_t weightPitch,
                      uint32_t outputDisparityPitch, int32_t kMinimumDisparity,
                      int32_t kMaximumDisparity, float samplingRate, bool rewriteOcclusion,
                      bool fillOutsideRange)
{
    if (!servesArmPlanes(ctx, width, height) || kMaximumDisparity < kMinimumDisparity) return;
    const BinLayout bins =
        mFilterBinLayout(ctx, kMinimumDisparity, kMaximumDisparity, samplingRate);
    const uint32_t P = ctx._widthPitchFloatBytes;
    const uint32_t TP = ctx._dsiTransposePitchBytes;
    const uint32_t qPitchBytes = ctx._squareWidthDsiPitchBytes;
    float* binWeight = squarePlane(ctx, scratch::kBinWeights);

    launchBinWeights(d_pWeight, d_pOcclusionMap, binWeight, width, height, weightPitch,
                     occlusionMapPitch, qPitchBytes / 4);

    GPU_LAUNCH(mFilterRowKernel, dim3(1, height), dim3(kLineThreadsRows),
               lineSharedBytes<kLineThreadsRows>(width, kBinRowBytes), 0)
    (d_pInputDisparity, binWeight, ctx.d_pTemporalDsi, ctx.d_pImageCbaArmRow16, int(width),
     int(alignUp32(width)), int(inputDisparityPitch), int(qPitchBytes / 4), int(P / 4),
     size_t(P / 4) * ctx._height, int(ctx._widthCbaArmRow16PitchBytes / 8), bins);

    const size_t planeBytes = size_t(P) * ctx._height;
    const size_t planeBytesT = size_t(TP) * ctx._width;
    transposePlanes(ctx.d_pTemporalDsi, P, ctx.d_pTransposeDsi, TP, uint32_t(bins.count),
                    uint32_t(planeBytes), uint32_t(planeBytesT), NppiSize{int(width), int(height)});
    GPU_LAUNCH(mFilterColumnKernel, dim3(1, width), dim3(kLineThreadsColumns),
               lineSharedBytes<kLineThreadsColumns>(height, kBinColumnBytes), 0)
    (ctx.d_pTransposeDsi, ctx.d_pImageCbaArmCol16, int(height), int(alignUp32(height)), int(TP / 4),
     planeBytesT / 4, int(ctx._widthCbaArmCol16PitchBytes / 8), bins.count);

    float* disparityT = squarePlane(ctx, scratch::kBinDisparityT);
    float* occlusionT = rewriteOcclusion ? squarePlane(ctx, scratch::kBinOcclusionT) : nullptr;
    GPU_LAUNCH(mFilterSelectKernel, grid2D(height, width), block2D(), 0, 0)
    (ctx.d_pTransposeDsi, disparityT, occlusionT, int(height), int(width), int(TP / 4),
     int(qPitchBytes / 4), planeBytesT / 4, bins, fillOutsideRange);
    const NppiSize roiT{int(height), int(width)};
    transposeFloat(disparityT, qPitchBytes, d_pOutputDisparity, outputDisparityPitch * 4, roiT);
    if (rewriteOcclusion)
        transposeFloat(occlusionT, qPitchBytes, d_pOcclusionMap, occlusionMapPitch * 4, roiT);
}

void mFilterDisparityColor(const StereoDispGpu& ctx, const float* d_pInputDisparity,
                           float* d_pOcclusionMap, const float* d_pWeight,
                           float* d_pOutputDisparity, const uint8_t* d_pLeftImage,
                           const uint8_t* d_pRightImage, uint32_t width, uint32_t height,
                           uint32_t inputDisparityPitch, uint32_t occlusionMapPitch,
                           uint32_t weightPitch, uint32_t outputDisparityPitch,
                           uint32_t leftImagePitch, uint32_t rightImagePitch,
                           int32_t kMinimumDisparity, int32_t kMaximumDisparity)
{
    if (!servesArmPlanes(ctx, width, height) || kMaximumDisparity < kMinimumDisparity ||
        int64_t(kMaximumDisparity) - kMinimumDisparity + 1 > volumePlanes(ctx))
        return;
    const BinLayout bins{kMaximumDisparity - kMinimumDisparity + 1, float(kMinimumDisparity), 1.0f};
    const uint32_t P = ctx._widthPitchFloatBytes;
    const uint32_t qPitch = ctx._squareWidthDsiPitchBytes / 4;
    const size_t planeBytes = size_t(P) * ctx._height;
    float* binWeight = squarePlane(ctx, scratch::kBinWeights);
    launchBinWeights(d_pWeight, d_pOcclusionMap, binWeight, width, height, weightPitch,
                     occlusionMapPitch, qPitch);

    GPU_LAUNCH(mFilterColorRowKernel, dim3(1, height), dim3(kLineThreadsRows),
               size_t(alignUp32(width)) * sizeof(uchar4), 0)
    (d_pInputDisparity, binWeight, reinterpret_cast<const uchar4*>(d_pLeftImage),
     reinterpret_cast<const uchar4*>(d_pRightImage), ctx.d_pTemporalDsi, int(width),
     int(inputDisparityPitch), int(qPitch), int(leftImagePitch), int(rightImagePitch), int(P / 4),
     planeBytes / 4, kMinimumDisparity, kMaximumDisparity);
    aggregateDsiCrossArms(ctx, ctx.d_pTemporalDsi, width, height, P, uint32_t(planeBytes),
                          kMinimumDisparity, kMaximumDisparity);
    GPU_LAUNCH(mFilterColorSelectKernel, grid2D(width, height), block2D(), 0, 0)
    (ctx.d_pTemporalDsi, d_pOutputDisparity, d_pOcclusionMap, int(width), int(height), int(P / 4),
     int(outputDisparityPitch), int(occlusionMapPitch), planeBytes / 4, bins);
}
