// The Flash pipeline's level 0 from the census pair to the two selections, one block per row: the
// census cost and its multi-hypothesis rescoring are formed cell by cell and written once, the
// left-right scan (and its ambiguity) runs over them as they are formed, and the right-left scan
// reads the block's own row of the volume back after a barrier, while it is still in cache. The
// volume and the maps equal those of computeFlashScore, computeMultiHypothesisScore and
// selectDisparityWtaSigma run in turn.
#include "Modules/Correlation/correlation.h"
#include "Modules/Correlation/kq_cost.h"
#include "Modules/Wta/kq_selection.h"
#include "gpu/phases.h"
#include "kq_depthcommon.h"

namespace {

// Disparities of a chunk of the level-0 scan.
constexpr int kLevel0Chunk = 16;

struct Level0Planes {
    const uint64_t *left, *right;  // census pair, censusPitch elements a row
    const float *hypLeft, *hypRight, *hypTop, *hypBottom;
    float *lr, *rl, *ambiguity;  // ambiguity may be null (not wanted)
    float* dsi;
    uint32_t censusPitch, pitch;  // pitch: floats a row of the volume and of every map
    size_t offsetDsi;             // floats a plane
};

struct Level0Terms {
    int32_t kMinimumDisparity, kMaximumDisparity;
    float lambdaCensus, preCoupling, lambdaDataTerm, offset, te, preEcart;
};

template <bool kAmbiguity>
__device__ void level0Row(const Level0Planes& v, const Level0Terms& t, uint32_t width)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(uint64_t, candidateSignatures);
    __shared__ float costOfDistance[65];
    const uint32_t y = blockIdx.y;
    const uint64_t* rightRow = v.right + size_t(y) * v.censusPitch;
    const uint64_t* leftRow = v.left + size_t(y) * v.censusPitch;
    float* dsiRow = v.dsi + size_t(y) * v.pitch;
    GPU_THREAD_LOOP
    {
        for (uint32_t i = threadIdx.x; i < width; i += blockDim.x)
            candidateSignatures[i] = rightRow[i];
        for (uint32_t h = threadIdx.x; h < 65; h += blockDim.x)
            costOfDistance[h] = saturatingCost(float(h), t.lambdaCensus);
    }
    GPU_BARRIER();
    const PlaneRange range(t.kMinimumDisparity, t.kMaximumDisparity);
    const int nb = int(range.count);
    GPU_THREAD_LOOP
    {
        for (uint32_t x = threadIdx.x; x < width; x += blockDim.x) {
            const size_t i = size_t(y) * v.pitch + x;
            const Hypotheses<false> hyp{v.hypLeft[i], v.hypRight[i], v.hypTop[i], v.hypBottom[i],
                                        0.0f};
            const uint64_t signature = leftRow[x];
            LeftRightScan scan(t.kMinimumDisparity);
            ExponentEntropySums sums;
            // In chunks of disparities: the census costs, then the rescored costs and their
            // weights' exponents over the whole chunk (a loop without calls, which vectorises),
            // then the scan in disparity order. The census costs of the next chunk are formed
            // before the scan of this one, so that the vector loop never reads costs just stored.
            float census[2][kLevel0Chunk] = {};
            const auto formCensus = [&](float(&into)[kLevel0Chunk], int k0) {
                const int n = min(kLevel0Chunk, nb - k0);
                const int64_t first = int64_t(x) + range.minimum + k0;
                if (first >= 0 && first + n <= int64_t(width)) {
                    // Every candidate column of the chunk inside the row.
                    const uint64_t* candidates = candidateSignatures + first;
                    for (int j = 0; j < n; ++j)
                        into[j] = costOfDistance[__popcll(signature ^ candidates[j])];
                    return;
                }
                for (int j = 0; j < n; ++j)
                    into[j] = costOfDistance[__popcll(
                        signature ^ candidateSignatures[range.column(x, k0 + j, width)])];
            };
            formCensus(census[0], 0);
            for (int k0 = 0, current = 0; k0 < nb; k0 += kLevel0Chunk, current ^= 1) {
                const int n = min(kLevel0Chunk, nb - k0);
                float c[kLevel0Chunk], exponent[kLevel0Chunk], weight[kLevel0Chunk];
                for (int j = 0; j < kLevel0Chunk; ++j) {
                    const float d = float(t.kMinimumDisparity + k0 + j);
                    c[j] = t.lambdaDataTerm * census[current][j] +
                           t.preCoupling * hyp.penalty(d, t.offset);
                    exponent[j] = kAmbiguity ? -(c[j] * c[j]) / t.te : 0.0f;
                    weight[j] = kAmbiguity ? ExponentEntropySums::weightOf(exponent[j]) : 0.0f;
                }
                if (k0 + kLevel0Chunk < nb) formCensus(census[current ^ 1], k0 + kLevel0Chunk);
                if (kAmbiguity)
                    for (int j = 0; j < n; ++j) sums.addWeight(weight[j], exponent[j]);
                for (int j = 0; j < n; ++j) dsiRow[x + size_t(k0 + j) * v.offsetDsi] = c[j];
                for (int j = 0; j < n; ++j)
                    scan.meet(t.kMinimumDisparity + k0 + j, c[j], t.preEcart);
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
            const RightLeftRange r(int(x), int(width), t.kMinimumDisparity, t.kMaximumDisparity);
            RightLeftScan scan(t.kMinimumDisparity);
            for (int d = r.first; d <= r.last; ++d)
                scan.meet(
                    d, dsiRow[size_t(int(x) - d) + size_t(d - t.kMinimumDisparity) * v.offsetDsi],
                    t.preEcart);
            v.rl[size_t(y) * v.pitch + x] = scan.disparity();
        }
    }
}

}  // namespace

__global__ void flashLevel0Kernel(Level0Planes planes, Level0Terms terms, uint32_t width)
{
    if (planes.ambiguity)
        level0Row<true>(planes, terms, width);
    else
        level0Row<false>(planes, terms, width);
}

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
    if (!fitsLevel0Planes(ctx, width, height) ||
        !servesSelection(width, height, kMinimumDisparity, kMaximumDisparity))
        return;
    const uint32_t censusPitch = ctx._widthCensusPitchBytes / 8;
    computeCensusTransformPair(d_pLeftImage, d_pRightImage, ctx.d_pImageCensusLeft,
                               ctx.d_pImageCensusRight, width, height, leftImagePitchBytes,
                               rightImagePitchBytes, censusPitch, kFlashCensusDeviation);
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
    GPU_LAUNCH(flashLevel0Kernel, dim3(1, height), dim3(kCostThreads, 1), size_t(width) * 8, 0)
    (planes, terms, width);
}
