// The Flash pipeline's level 0 from the census pair to the two selections, one block per row: the
// census cost and its multi-hypothesis rescoring are formed cell by cell and written once, the
// left-right scan (and its ambiguity) runs over them as they are formed, and the right-left scan
// reads the block's own row of the volume back after a barrier. The volume and the maps equal
// those of computeFlashScore, computeMultiHypothesisScore and selectDisparityWtaSigma run in turn.
// Two forms of the row: the CPU device runs the lanes form (kLanes adjacent pixels a thread, their
// scans one of its vectors, flashLevel0Kernel); the CUDA build runs one pixel a thread
// (flashLevel0PixelsKernel), whose re-read goes to memory: a row's volume of width x range floats,
// with many rows in flight, exceeds a GPU's cache. The CPU device runs the GPU's form too with
// KQ_GPU_FORMS=1 (flashRunsGpuForms). flash_passes_test compares both forms bit for bit with the
// three stages in turn.
#include <cstdlib>
#include <cstring>

#include "Modules/Correlation/correlation.h"
#include "Modules/Correlation/kq_cost.h"
#include "Modules/Correlation/kq_flashRow.h"
#include "Modules/Wta/kq_selection.h"
#include "gpu/phases.h"
#include "kq_depthcommon.h"

#if !defined(__CUDACC__)
#include "Modules/Wta/kq_lanes.h"
#endif

namespace {

struct Level0Planes {
    const uint64_t *left, *right;  // census pair, censusPitch elements a row
    const float *hypLeft, *hypRight, *hypTop, *hypBottom;
    float *lr, *rl, *ambiguity;  // ambiguity may be null (not wanted)
    float* dsi;
    uint32_t censusPitch, pitch;  // pitch: floats a row of the volume and of every map
    size_t offsetDsi;             // floats a plane
};
GPU_DEVICE_POINTERS(Level0Planes, left, right, hypLeft, hypRight, hypTop, hypBottom, lr, rl,
                    ambiguity, dsi);

struct Level0Terms {
    int32_t kMinimumDisparity, kMaximumDisparity;
    float lambdaCensus, preCoupling, lambdaDataTerm, offset, te, preEcart;
};

#if !defined(__CUDACC__)
// Disparities of a chunk of the level-0 scan.
constexpr int kLevel0Chunk = 16;

// The row in groups of kLanes adjacent pixels a thread, each group's scans one vector of the CPU
// device.
template <bool kAmbiguity>
__device__ void level0Row(const Level0Planes& v, const Level0Terms& t, uint32_t width)
{
    const CensusRow row = openCensusRow(v, t, width);
    const uint32_t y = row.y;
    const PlaneRange& range = row.range;
    const int nb = row.count;
    float* dsiRow = v.dsi + size_t(y) * v.pitch;
    const uint32_t stride = blockDim.x * kLanes;
    GPU_THREAD_LOOP
    {
        for (uint32_t x0 = threadIdx.x * kLanes; x0 < width; x0 += stride) {
            // Lanes past the row's end repeat the last pixel and write nothing.
            const int active = min(kLanes, int(width - x0));
            uint32_t x[kLanes];
            float hl[kLanes], hr[kLanes], ht[kLanes], hb[kLanes];
            uint64_t signature[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                x[l] = x0 + uint32_t(min(l, active - 1));
                const size_t i = size_t(y) * v.pitch + x[l];
                hl[l] = v.hypLeft[i], hr[l] = v.hypRight[i];
                ht[l] = v.hypTop[i], hb[l] = v.hypBottom[i];
                signature[l] = row.left[x[l]];
            }
            LaneScans<LaneRule::kLeftRight> scan(t.kMinimumDisparity);
            ExponentEntropySums sums[kLanes];
            // In chunks of disparities: the census costs, then the rescored costs and their
            // weights over the whole chunk and the lanes (loops without calls, which
            // vectorise), then the scans in disparity order. The census costs of the next chunk
            // are formed before the scans of this one, so that the vector loop never reads costs
            // just stored.
            float census[2][kLevel0Chunk][kLanes] = {};
            const auto formCensus = [&](float(&into)[kLevel0Chunk][kLanes], int k0) {
                const int n = min(kLevel0Chunk, nb - k0);
                for (int l = 0; l < kLanes; ++l) {
                    const int64_t first = int64_t(x[l]) + range.minimum + k0;
                    if (first >= 0 && first + n <= int64_t(width)) {
                        // Every candidate column of the chunk inside the row.
                        const uint64_t* candidates = row.candidates + first;
                        for (int j = 0; j < n; ++j)
                            into[j][l] = row.costOfDistance[__popcll(signature[l] ^ candidates[j])];
                    } else {
                        for (int j = 0; j < n; ++j)
                            into[j][l] = row.cost(signature[l], range.column(x[l], k0 + j, width));
                    }
                }
            };
            formCensus(census[0], 0);
            for (int k0 = 0, current = 0; k0 < nb; k0 += kLevel0Chunk, current ^= 1) {
                const int n = min(kLevel0Chunk, nb - k0);
                float c[kLevel0Chunk][kLanes], exponent[kLevel0Chunk][kLanes],
                    weight[kLevel0Chunk][kLanes];
                // A chunk whose disparities all lie offset or more from every hypothesis of every
                // lane (or whose hypotheses are not numbers) has each penalty term offset²: the
                // float distances are monotone in d, so the test at the chunk's ends holds for
                // every d between them.
                const float dFirst = float(t.kMinimumDisparity + k0);
                const float dLast = float(t.kMinimumDisparity + k0 + kLevel0Chunk - 1);
                bool far = true;
                for (int l = 0; l < kLanes; ++l)
                    far = far && farFromChunk(hl[l], dFirst, dLast, t.offset) &&
                          farFromChunk(hr[l], dFirst, dLast, t.offset) &&
                          farFromChunk(ht[l], dFirst, dLast, t.offset) &&
                          farFromChunk(hb[l], dFirst, dLast, t.offset);
                const float o2 = t.offset * t.offset;
                const float farPenalty = ((o2 + o2) + o2) + o2;
                const auto rescore = [&](auto penaltyOf) {
                    for (int j = 0; j < kLevel0Chunk; ++j) {
                        const float d = float(t.kMinimumDisparity + k0 + j);
                        for (int l = 0; l < kLanes; ++l) {
                            c[j][l] = t.lambdaDataTerm * census[current][j][l] +
                                      t.preCoupling * penaltyOf(l, d);
                            exponent[j][l] = kAmbiguity ? -(c[j][l] * c[j][l]) / t.te : 0.0f;
                            weight[j][l] =
                                kAmbiguity ? ExponentEntropySums::weightOf(exponent[j][l]) : 0.0f;
                        }
                    }
                };
                if (far)
                    rescore([&](int, float) { return farPenalty; });
                else
                    rescore([&](int l, float d) {
                        // The penalty of Hypotheses::penalty, term by term in its order.
                        return hypothesisPenalty(hl[l], d, t.offset) +
                               hypothesisPenalty(hr[l], d, t.offset) +
                               hypothesisPenalty(ht[l], d, t.offset) +
                               hypothesisPenalty(hb[l], d, t.offset);
                    });
                if (k0 + kLevel0Chunk < nb) formCensus(census[current ^ 1], k0 + kLevel0Chunk);
                // Each lane's sums in disparity order; the lanes interleave.
                if (kAmbiguity)
                    for (int j = 0; j < n; ++j)
                        for (int l = 0; l < kLanes; ++l)
                            sums[l].addWeight(weight[j][l], exponent[j][l]);
                for (int j = 0; j < n; ++j) {
                    float* cells = dsiRow + x0 + size_t(k0 + j) * v.offsetDsi;
                    if (active == kLanes)
                        for (int l = 0; l < kLanes; ++l) cells[l] = c[j][l];
                    else
                        for (int l = 0; l < active; ++l) cells[l] = c[j][l];
                    scan.meet(t.kMinimumDisparity + k0 + j, c[j], t.preEcart);
                }
            }
            for (int l = 0; l < active; ++l) {
                const size_t i = size_t(y) * v.pitch + x0 + l;
                v.lr[i] = scan.disparity(l);
                if (kAmbiguity) v.ambiguity[i] = sums[l].entropy(nb);
            }
        }
    }
    // The right-left scan reads cells of the row written by other threads of the block.
    GPU_BARRIER();
    GPU_THREAD_LOOP
    {
        for (uint32_t x0 = threadIdx.x * kLanes; x0 < width; x0 += stride) {
            const int active = min(kLanes, int(width - x0));
            const RightLeftRange r(int(x0), int(width), t.kMinimumDisparity, t.kMaximumDisparity);
            const RightLeftRange rLast(int(x0) + active - 1, int(width), t.kMinimumDisparity,
                                       t.kMaximumDisparity);
            if (active == kLanes && r.first == rLast.first && r.last == rLast.last) {
                // The same disparities in every lane: the cells of one plane lie side by side.
                LaneScans<LaneRule::kRightLeft> scan(t.kMinimumDisparity);
                for (int d = r.first; d <= r.last; ++d) {
                    const float* cells = dsiRow + size_t(int(x0) - d) +
                                         size_t(d - t.kMinimumDisparity) * v.offsetDsi;
                    float c[kLanes];
                    for (int l = 0; l < kLanes; ++l) c[l] = cells[l];
                    scan.meet(d, c, t.preEcart);
                }
                for (int l = 0; l < kLanes; ++l)
                    v.rl[size_t(y) * v.pitch + x0 + l] = scan.disparity(l);
                continue;
            }
            for (int l = 0; l < active; ++l) {
                const int xr = int(x0) + l;
                const RightLeftRange lane(xr, int(width), t.kMinimumDisparity, t.kMaximumDisparity);
                RightLeftScan scan(t.kMinimumDisparity);
                for (int d = lane.first; d <= lane.last; ++d)
                    scan.meet(
                        d, dsiRow[size_t(xr - d) + size_t(d - t.kMinimumDisparity) * v.offsetDsi],
                        t.preEcart);
                v.rl[size_t(y) * v.pitch + xr] = scan.disparity();
            }
        }
    }
}
#endif

// The same row with one pixel a thread: the form for a GPU. Adjacent threads take adjacent
// pixels, so that every load of the maps and every store of a plane of the volume is one
// contiguous run across a warp, and each thread's state is a handful of scalars in registers.
template <bool kAmbiguity>
__device__ void level0RowOfPixels(const Level0Planes& v, const Level0Terms& t, uint32_t width)
{
    const CensusRow row = openCensusRow(v, t, width);
    const uint32_t y = row.y;
    const PlaneRange& range = row.range;
    const int nb = row.count;
    float* dsiRow = v.dsi + size_t(y) * v.pitch;
    GPU_THREAD_LOOP
    {
        for (uint32_t x = threadIdx.x; x < width; x += blockDim.x) {
            const size_t i = size_t(y) * v.pitch + x;
            const float hl = v.hypLeft[i], hr = v.hypRight[i], ht = v.hypTop[i],
                        hb = v.hypBottom[i];
            const uint64_t signature = row.left[x];
            LeftRightScan scan(t.kMinimumDisparity);
            ExponentEntropySums sums;
            for (int k = 0; k < nb; ++k) {
                const float d = float(t.kMinimumDisparity + k);
                const float census = row.cost(signature, range.column(x, k, width));
                // The penalty of Hypotheses::penalty, term by term in its order.
                const float penalty =
                    hypothesisPenalty(hl, d, t.offset) + hypothesisPenalty(hr, d, t.offset) +
                    hypothesisPenalty(ht, d, t.offset) + hypothesisPenalty(hb, d, t.offset);
                const float c = t.lambdaDataTerm * census + t.preCoupling * penalty;
                dsiRow[x + size_t(k) * v.offsetDsi] = c;
                if (kAmbiguity) {
                    const float exponent = -(c * c) / t.te;
                    sums.addWeight(ExponentEntropySums::weightOf(exponent), exponent);
                }
                scan.meet(t.kMinimumDisparity + k, c, t.preEcart);
            }
            v.lr[i] = scan.disparity();
            if (kAmbiguity) v.ambiguity[i] = sums.entropy(nb);
        }
    }
    // The right-left scan reads cells of the row written by other threads of the block.
    GPU_BARRIER();
    GPU_THREAD_LOOP
    {
        for (uint32_t x = threadIdx.x; x < width; x += blockDim.x) {
            const int xr = int(x);
            const RightLeftRange r(xr, int(width), t.kMinimumDisparity, t.kMaximumDisparity);
            RightLeftScan scan(t.kMinimumDisparity);
            for (int d = r.first; d <= r.last; ++d)
                scan.meet(d, dsiRow[size_t(xr - d) + size_t(d - t.kMinimumDisparity) * v.offsetDsi],
                          t.preEcart);
            v.rl[size_t(y) * v.pitch + x] = scan.disparity();
        }
    }
}

}  // namespace

#if !defined(__CUDACC__)
__global__ void flashLevel0Kernel(Level0Planes planes, Level0Terms terms, uint32_t width)
{
    if (planes.ambiguity)
        level0Row<true>(planes, terms, width);
    else
        level0Row<false>(planes, terms, width);
}
#endif

__global__ void flashLevel0PixelsKernel(Level0Planes planes, Level0Terms terms, uint32_t width)
{
    if (planes.ambiguity)
        level0RowOfPixels<true>(planes, terms, width);
    else
        level0RowOfPixels<false>(planes, terms, width);
}

bool flashRunsGpuForms()
{
#if GPU_CPU_DEVICE
    // The CPU device runs the lanes forms, whose groups of kLanes pixels are its vectors, unless
    // asked for the GPU's.
    static const bool gpuForms = [] {
        const char* v = std::getenv("KQ_GPU_FORMS");
        return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0 && std::strcmp(v, "off") != 0;
    }();
    return gpuForms;
#else
    return true;
#endif
}

namespace {

void launchFlashLevel0(bool pixels, const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                       const uint8_t* d_pRightImage, uint32_t leftImagePitchBytes,
                       uint32_t rightImagePitchBytes, float* d_pDsi, const float* d_pLeft,
                       const float* d_pRight, const float* d_pTop, const float* d_pBottom,
                       float* d_pOutputLRDisparity, float* d_pOutputRLDisparity,
                       float* d_pAmbiguityScore, uint32_t width, uint32_t height, uint32_t pitch,
                       int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                       float couplingParamater, float lambdaDataTerm, uint32_t offsetRaffinement,
                       float sigma, float ecartScoreRisk)

{
    if (!fitsLevel0Planes(ctx, width, height) ||
        !servesSelection(width, height, kMinimumDisparity, kMaximumDisparity))
        return;
    const uint32_t censusPitch = computeFlashCensusPair(
        ctx, d_pLeftImage, d_pRightImage, width, height, leftImagePitchBytes, rightImagePitchBytes);
    const Level0Planes planes{ctx.d_pImageCensusLeft,
                              ctx.d_pImageCensusRight,
                              d_pLeft,
                              d_pRight,
                              d_pTop,
                              d_pBottom,
                              d_pOutputLRDisparity,
                              d_pOutputRLDisparity,
                              d_pAmbiguityScore,
                              d_pDsi,
                              censusPitch,
                              pitch,
                              size_t(height) * pitch};
    const Level0Terms terms{kMinimumDisparity,
                            kMaximumDisparity,
                            kFlashCensusLambda,
                            preCoupling(couplingParamater),
                            lambdaDataTerm,
                            float(offsetRaffinement),
                            fmaxf(sigma * sigma, FLT_MIN),
                            preEcartOf(ecartScoreRisk)};
    if (pixels) {
        GPU_LAUNCH(flashLevel0PixelsKernel, dim3(1, height), dim3(rowThreadsOfPixels(width), 1),
                   size_t(width) * 8, 0)
        (planes, terms, width);
        return;
    }
#if !defined(__CUDACC__)
    GPU_LAUNCH(flashLevel0Kernel, dim3(1, height), dim3(kCostThreads, 1), size_t(width) * 8, 0)
    (planes, terms, width);
#endif
}

}  // namespace

void selectFlashLevel0(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                       const uint8_t* d_pRightImage, uint32_t leftImagePitchBytes,
                       uint32_t rightImagePitchBytes, float* d_pDsi, const float* d_pLeft,
                       const float* d_pRight, const float* d_pTop, const float* d_pBottom,
                       float* d_pOutputLRDisparity, float* d_pOutputRLDisparity,
                       float* d_pAmbiguityScore, uint32_t width, uint32_t height, uint32_t pitch,
                       int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                       float couplingParamater, float lambdaDataTerm, uint32_t offsetRaffinement,
                       float sigma, float ecartScoreRisk)
{
    launchFlashLevel0(flashRunsGpuForms(), ctx, d_pLeftImage, d_pRightImage, leftImagePitchBytes,
                      rightImagePitchBytes, d_pDsi, d_pLeft, d_pRight, d_pTop, d_pBottom,
                      d_pOutputLRDisparity, d_pOutputRLDisparity, d_pAmbiguityScore, width, height,
                      pitch, kMaximumDisparity, kMinimumDisparity, couplingParamater,
                      lambdaDataTerm, offsetRaffinement, sigma, ecartScoreRisk);
}

void selectFlashLevel0Pixels(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                             const uint8_t* d_pRightImage, uint32_t leftImagePitchBytes,
                             uint32_t rightImagePitchBytes, float* d_pDsi, const float* d_pLeft,
                             const float* d_pRight, const float* d_pTop, const float* d_pBottom,
                             float* d_pOutputLRDisparity, float* d_pOutputRLDisparity,
                             float* d_pAmbiguityScore, uint32_t width, uint32_t height,
                             uint32_t pitch, int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                             float couplingParamater, float lambdaDataTerm,
                             uint32_t offsetRaffinement, float sigma, float ecartScoreRisk)
{
    launchFlashLevel0(true, ctx, d_pLeftImage, d_pRightImage, leftImagePitchBytes,
                      rightImagePitchBytes, d_pDsi, d_pLeft, d_pRight, d_pTop, d_pBottom,
                      d_pOutputLRDisparity, d_pOutputRLDisparity, d_pAmbiguityScore, width, height,
                      pitch, kMaximumDisparity, kMinimumDisparity, couplingParamater,
                      lambdaDataTerm, offsetRaffinement, sigma, ecartScoreRisk);
}
