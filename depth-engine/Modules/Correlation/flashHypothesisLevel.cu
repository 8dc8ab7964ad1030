// A coarse level of the Flash pipeline from the census pair to the 4-hypothesis selection, one
// block per row: each cell's census cost is formed and the strict scan of the energies against the
// four hypotheses steps over it at once, without a cost volume. The maps equal those of
// computeFlashScore and selectDisparity4HypothesisOcclusion run in turn. Two forms of the row:
// groups of adjacent pixels a thread (the CPU device's vectors) and one pixel a thread (the CUDA
// build's, which the CPU device runs with KQ_GPU_FORMS=1: flashRunsGpuForms).
#include "Modules/Correlation/correlation.h"
#include "Modules/Correlation/kq_cost.h"
#include "Modules/Correlation/kq_flashRow.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Wta/kq_selection.h"
#include "Modules/Wta/kq_softSum.h"
#include "gpu/phases.h"
#include "kq_depthcommon.h"

#if !defined(__CUDACC__)
#include "Modules/Wta/kq_lanes.h"
#endif

namespace {

// Disparities of a chunk of the scan.
constexpr int kChunk = 16;

struct HypothesisLevelPlanes {
    const uint64_t *left, *right;  // census pair, censusPitch elements a row
    const float *hypLeft, *hypRight, *hypTop, *hypBottom;
    float *disparity, *occlusion;
    uint32_t censusPitch, pitch;  // pitch: floats a row of every map
};
GPU_DEVICE_POINTERS(HypothesisLevelPlanes, left, right, hypLeft, hypRight, hypTop, hypBottom,
                    disparity, occlusion);

struct HypothesisLevelTerms {
    int32_t kMinimumDisparity, kMaximumDisparity;
    float lambdaCensus, preCoupling, lambdaDataTerm, offset;
};

// The soft sum's factor 4 / n of n valid hypotheses (1 for none: such a pixel is not scanned).
__device__ inline float factorOf(int valid) { return valid > 0 ? 4.0f / float(valid) : 1.0f; }

// One thread's share, inside a thread loop, of the soft sums' constants (thread `t` of
// `threads`): by number of valid hypotheses (0: not scanned), and the far term.
__device__ inline void loadSoftSumTables(uint32_t t, uint32_t threads, float offset,
                                         float* farOfValid, float* farTerm)
{
    for (uint32_t n = t; n <= kHypotheses; n += threads)
        farOfValid[n] = SoftSum::farOf(offset, factorOf(int(n)));
    if (t == 0) farTerm[0] = SoftSum::farTermOf(offset);
}

}  // namespace

#if !defined(__CUDACC__)
// The row in groups of kLanes adjacent pixels a thread, each group's scans one vector of the CPU
// device.
__global__ void flashHypothesisLevelKernel(HypothesisLevelPlanes v, HypothesisLevelTerms t,
                                           uint32_t width)
{
    __shared__ float farOfValid[kHypotheses + 1];
    __shared__ float farTerm[1];
    const CensusRow row = openCensusRow(v, t, width, [&](uint32_t thread, uint32_t threads) {
        loadSoftSumTables(thread, threads, t.offset, farOfValid, farTerm);
    });
    const uint32_t y = row.y;
    const PlaneRange& range = row.range;
    const int nb = row.count;
    GPU_THREAD_LOOP
    {
        for (uint32_t x0 = threadIdx.x * kLanes; x0 < width; x0 += blockDim.x * kLanes) {
            // Lanes past the row's end repeat the last pixel and write nothing.
            const int active = min(kLanes, int(width - x0));
            uint32_t x[kLanes];
            uint64_t signature[kLanes];
            int valid[kLanes];
            SoftSum soft[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                x[l] = x0 + uint32_t(min(l, active - 1));
                const size_t i = size_t(y) * v.pitch + x[l];
                const float h[kHypotheses] = {v.hypLeft[i], v.hypRight[i], v.hypTop[i],
                                              v.hypBottom[i]};
                valid[l] = 0;
                for (float hi : h) valid[l] += isValidSum(hi);
                // A pixel without a valid hypothesis is marked and not scanned (its factor is
                // then never formed).
                soft[l] =
                    SoftSum(h, t.offset, factorOf(valid[l]), farTerm[0], farOfValid[valid[l]]);
                signature[l] = row.left[x[l]];
            }
            LaneScans<LaneRule::kStrictEnergy> scan(t.kMinimumDisparity);
            // In chunks of disparities; over a chunk far from all four hypotheses of a lane its
            // soft sum is the lane's constant (SoftSum::at gives `far` at every d of the chunk).
            for (int k0 = 0; k0 < nb; k0 += kChunk) {
                const int n = min(kChunk, nb - k0);
                const float dFirst = float(t.kMinimumDisparity + k0);
                const float dLast = float(t.kMinimumDisparity + k0 + n - 1);
                float e[kChunk][kLanes];
                for (int l = 0; l < kLanes; ++l) {
                    const SoftSum& s = soft[l];
                    bool far = true;
                    for (float h : s.h) far = far && farFromChunk(h, dFirst, dLast, t.offset);
                    for (int j = 0; j < n; ++j) {
                        const float c = row.cost(signature[l], range.column(x[l], k0 + j, width));
                        const float sum = far ? s.far : s.at(float(t.kMinimumDisparity + k0 + j));
                        e[j][l] = t.lambdaDataTerm * c - t.preCoupling * sum;
                    }
                }
                for (int j = 0; j < n; ++j) scan.meet(t.kMinimumDisparity + k0 + j, e[j], 0.0f);
            }
            for (int l = 0; l < active; ++l) {
                const size_t i = size_t(y) * v.pitch + x0 + l;
                v.disparity[i] = valid[l] == 0 ? 0.0f : scan.disparity(l);
                v.occlusion[i] = valid[l] == 0 ? kOccluded : kOcclusionValid;
            }
        }
    }
}
#endif

// The same row with one pixel a thread: the form for a GPU. Adjacent threads take adjacent
// pixels, so that the loads of the maps and the stores are contiguous across a warp, and each
// thread's scan is a handful of scalars in registers.
__global__ void flashHypothesisLevelPixelsKernel(HypothesisLevelPlanes v, HypothesisLevelTerms t,
                                                 uint32_t width)
{
    __shared__ float farOfValid[kHypotheses + 1];
    __shared__ float farTerm[1];
    const CensusRow row = openCensusRow(v, t, width, [&](uint32_t thread, uint32_t threads) {
        loadSoftSumTables(thread, threads, t.offset, farOfValid, farTerm);
    });
    const uint32_t y = row.y;
    const PlaneRange& range = row.range;
    const int nb = row.count;
    GPU_THREAD_LOOP
    {
        for (uint32_t x = threadIdx.x; x < width; x += blockDim.x) {
            const size_t i = size_t(y) * v.pitch + x;
            const float h[kHypotheses] = {v.hypLeft[i], v.hypRight[i], v.hypTop[i], v.hypBottom[i]};
            int valid = 0;
            for (float hi : h) valid += isValidSum(hi);
            if (valid == 0) {
                // No valid hypothesis: marked and not scanned.
                v.disparity[i] = 0.0f;
                v.occlusion[i] = kOccluded;
                continue;
            }
            const SoftSum soft(h, t.offset, factorOf(valid), farTerm[0], farOfValid[valid]);
            const uint64_t signature = row.left[x];
            // The strict scan of the energies (LaneRule::kStrictEnergy for one pixel).
            float best = INFINITY;
            int winner = t.kMinimumDisparity;
            bool found = false;
            NeighbourTracker<true> neighbours;
            // Over a chunk of disparities far from all four hypotheses the soft sum is the
            // pixel's constant, which SoftSum::at would give at every d of it.
            for (int k0 = 0; k0 < nb; k0 += kChunk) {
                const int n = min(kChunk, nb - k0);
                const float dFirst = float(t.kMinimumDisparity + k0);
                const float dLast = float(t.kMinimumDisparity + k0 + n - 1);
                bool far = true;
                for (float hi : soft.h) far = far && farFromChunk(hi, dFirst, dLast, t.offset);
                for (int j = 0; j < n; ++j) {
                    const int d = t.kMinimumDisparity + k0 + j;
                    const float c = row.cost(signature, range.column(x, k0 + j, width));
                    const float sum = far ? soft.far : soft.at(float(d));
                    const float e = t.lambdaDataTerm * c - t.preCoupling * sum;
                    const bool won = e < best;
                    neighbours.meet(e, won, found && d == winner + 1);
                    winner = won ? d : winner;
                    best = won ? e : best;
                    found = found || won;
                }
            }
            v.disparity[i] = found ? float(winner) + neighbours.step(best) : float(winner);
            v.occlusion[i] = kOcclusionValid;
        }
    }
}

namespace {

void launchFlashHypothesisLevel(bool pixels, const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                                const uint8_t* d_pRightImage, uint32_t leftImagePitchBytes,
                                uint32_t rightImagePitchBytes, const float* d_pLeft,
                                const float* d_pRight, const float* d_pTop, const float* d_pBottom,
                                float* d_pOutputDisparity, float* d_pOutputOcclusion,
                                uint32_t width, uint32_t height, uint32_t pitch,
                                int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                                float couplingParamater, float lambdaDataTerm,
                                int32_t offsetRaffinement)
{
    if (!fitsLevel0Planes(ctx, width, height) ||
        !servesSelection(width, height, kMinimumDisparity, kMaximumDisparity))
        return;
    const uint32_t censusPitch = computeFlashCensusPair(
        ctx, d_pLeftImage, d_pRightImage, width, height, leftImagePitchBytes, rightImagePitchBytes);
    const HypothesisLevelPlanes planes{
        ctx.d_pImageCensusLeft, ctx.d_pImageCensusRight, d_pLeft,     d_pRight, d_pTop, d_pBottom,
        d_pOutputDisparity,     d_pOutputOcclusion,      censusPitch, pitch};
    const HypothesisLevelTerms terms{kMinimumDisparity,  kMaximumDisparity,
                                     kFlashCensusLambda, preCouplingOf(couplingParamater),
                                     lambdaDataTerm,     float(offsetRaffinement)};
    if (pixels) {
        GPU_LAUNCH(flashHypothesisLevelPixelsKernel, dim3(1, height),
                   dim3(rowThreadsOfPixels(width), 1), size_t(width) * 8, 0)
        (planes, terms, width);
        return;
    }
#if !defined(__CUDACC__)
    GPU_LAUNCH(flashHypothesisLevelKernel, dim3(1, height), dim3(kCostThreads, 1),
               size_t(width) * 8, 0)
    (planes, terms, width);
#endif
}

}  // namespace

void selectFlashHypothesisLevel(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                                const uint8_t* d_pRightImage, uint32_t leftImagePitchBytes,
                                uint32_t rightImagePitchBytes, const float* d_pLeft,
                                const float* d_pRight, const float* d_pTop, const float* d_pBottom,
                                float* d_pOutputDisparity, float* d_pOutputOcclusion,
                                uint32_t width, uint32_t height, uint32_t pitch,
                                int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                                float couplingParamater, float lambdaDataTerm,
                                int32_t offsetRaffinement)
{
    launchFlashHypothesisLevel(flashRunsGpuForms(), ctx, d_pLeftImage, d_pRightImage,
                               leftImagePitchBytes, rightImagePitchBytes, d_pLeft, d_pRight, d_pTop,
                               d_pBottom, d_pOutputDisparity, d_pOutputOcclusion, width, height,
                               pitch, kMaximumDisparity, kMinimumDisparity, couplingParamater,
                               lambdaDataTerm, offsetRaffinement);
}

void selectFlashHypothesisLevelPixels(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                                      const uint8_t* d_pRightImage, uint32_t leftImagePitchBytes,
                                      uint32_t rightImagePitchBytes, const float* d_pLeft,
                                      const float* d_pRight, const float* d_pTop,
                                      const float* d_pBottom, float* d_pOutputDisparity,
                                      float* d_pOutputOcclusion, uint32_t width, uint32_t height,
                                      uint32_t pitch, int32_t kMaximumDisparity,
                                      int32_t kMinimumDisparity, float couplingParamater,
                                      float lambdaDataTerm, int32_t offsetRaffinement)
{
    launchFlashHypothesisLevel(
        true, ctx, d_pLeftImage, d_pRightImage, leftImagePitchBytes, rightImagePitchBytes, d_pLeft,
        d_pRight, d_pTop, d_pBottom, d_pOutputDisparity, d_pOutputOcclusion, width, height, pitch,
        kMaximumDisparity, kMinimumDisparity, couplingParamater, lambdaDataTerm, offsetRaffinement);
}
