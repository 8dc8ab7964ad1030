#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Wta/kq_selection.h"
#include "Modules/Wta/kq_softSum.h"
#include "Modules/Wta/wta.h"

namespace {

constexpr float kNoEnergy = 1e10f;

struct Hypotheses {
    float h[kHypotheses];
    int valid = 0;
    __device__ Hypotheses(const PixelIndex& p, int pitch, const float* left, const float* right,
                          const float* top, const float* bottom)
        : h{left[p.at(pitch)], right[p.at(pitch)], top[p.at(pitch)], bottom[p.at(pitch)]}
    {
        for (float v : h) valid += isValidSum(v);
    }
};

// Scan of the energies lambdaDataTerm·C(d) - pre_coupling·logSoftSum; `strict` selects the rule:
// a strictly lower energy replaces the winner (the first minimum wins), else a lower or equal one
// that differs significantly. Returns the winner plus the equiangular step on the energies, with
// the neighbours tracked as in the cost selections: a winner at the first disparity has the lower
// neighbour 100 (no step when its own energy is 100 or more), and a winner at the last keeps an
// upper neighbour equal to its lower one (step 0).
__device__ float hypothesisScan(const float* volume, const PixelIndex& p, int widthDsiPitch,
                                size_t offsetDsi, const Hypotheses& hyp, float factor,
                                float preCoupling, float lambdaDataTerm, float offset,
                                int kMinimumDisparity, int kMaximumDisparity, bool strict,
                                float preEcart)
{
    const int nb = disparityCount(kMinimumDisparity, kMaximumDisparity);
    float best = strict ? INFINITY : kNoEnergy;
    int winner = kMinimumDisparity;
    bool found = false;
    NeighbourTracker<true> neighbours;
    const SoftSum soft(hyp.h, offset, factor);
    for (int k = 0; k < nb; ++k) {
        const int d = kMinimumDisparity + k;
        const float e = lambdaDataTerm * volume[dsiIndex(p.x, p.y, k, widthDsiPitch, offsetDsi)] -
                        preCoupling * soft.at(float(d));
        const bool won = strict ? e < best : e <= best && significantDifference(e, best, preEcart);
        neighbours.meet(e, won, found && d == winner + 1);
        if (won) {
            winner = d;
            best = e;
            found = true;
        }
    }
    return float(winner) + (found ? neighbours.step(best) : 0.0f);
}

}  // namespace

// Disparity against the four hypotheses, with the factor 4 / n of the n valid ones; pixels
// without a valid hypothesis get disparity 0 and the occlusion mark.
__global__ void wta4HypothesisOcclusionKernel(
    const float* d_pDisparitySpaceImage, const float* d_pLeft, const float* d_pRight,
    const float* d_pTop, const float* d_pBottom, float* d_pDisparity, float* d_pOcclusion,
    int width, int height, size_t offset_dsi, int widthDsiPitch, int directionPitch,
    int disparityPitch, int occlusionPitch, float pre_coupling, float lambdaDataTerm,
    int offsetRaffinement, int kMaximumDisparity, int kMinimumDisparity)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    const Hypotheses hyp(p, directionPitch, d_pLeft, d_pRight, d_pTop, d_pBottom);
    if (hyp.valid == 0) {
        d_pDisparity[p.at(disparityPitch)] = 0.0f;
        d_pOcclusion[p.at(occlusionPitch)] = kOccluded;
        return;
    }
    d_pDisparity[p.at(disparityPitch)] =
        hypothesisScan(d_pDisparitySpaceImage, p, widthDsiPitch, offset_dsi, hyp,
                       4.0f / float(hyp.valid), pre_coupling, lambdaDataTerm,
                       float(offsetRaffinement), kMinimumDisparity, kMaximumDisparity, true, 0.0f);
    d_pOcclusion[p.at(occlusionPitch)] = kOcclusionValid;
}

// Every pixel gets a disparity; the energy has no factor and no validity test.
__global__ void wta4HypothesisKernel(const float* d_pDisparitySpaceImage, const float* d_pLeft,
                                     const float* d_pRight, const float* d_pTop,
                                     const float* d_pBottom, float* d_pDisparity, int width,
                                     int height, size_t offset_dsi, int widthDsiPitch,
                                     int directionPitch, int disparityPitch, float pre_coupling,
                                     float lambdaDataTerm, int offsetRaffinement,
                                     int kMaximumDisparity, int kMinimumDisparity, float pre_ecart)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    const Hypotheses hyp(p, directionPitch, d_pLeft, d_pRight, d_pTop, d_pBottom);
    d_pDisparity[p.at(disparityPitch)] =
        hypothesisScan(d_pDisparitySpaceImage, p, widthDsiPitch, offset_dsi, hyp, 1.0f,
                       pre_coupling, lambdaDataTerm, float(offsetRaffinement), kMinimumDisparity,
                       kMaximumDisparity, false, pre_ecart);
}

void selectDisparity4HypothesisOcclusion(
    const float* d_pDisparitySpaceImage, const float* d_pLeftDirection,
    const float* d_pRightDirection, const float* d_pTopDirection, const float* d_pBottomDirection,
    float* d_pOutputDisparity, float* d_pOutputOcclusion, uint32_t width, uint32_t height,
    uint32_t widthDsiPitch, uint32_t directionPitch, uint32_t outputDisparityPitch,
    uint32_t outputOcclusionPitch, float couplingParamater, float lambdaDataTerm,
    int32_t offsetRaffinement, int32_t kMaximumDisparity, int32_t kMinimumDisparity)
{
    if (!servesSelection(width, height, kMinimumDisparity, kMaximumDisparity)) return;
    GPU_LAUNCH(wta4HypothesisOcclusionKernel, selectionGrid(width, height), selectionBlock(), 0, 0)
    (d_pDisparitySpaceImage, d_pLeftDirection, d_pRightDirection, d_pTopDirection,
     d_pBottomDirection, d_pOutputDisparity, d_pOutputOcclusion, int(width), int(height),
     size_t(height) * widthDsiPitch, int(widthDsiPitch), int(directionPitch),
     int(outputDisparityPitch), int(outputOcclusionPitch), preCouplingOf(couplingParamater),
     lambdaDataTerm, offsetRaffinement, kMaximumDisparity, kMinimumDisparity);
}

void selectDisparity4Hypothesis(const float* d_pDisparitySpaceImage, const float* d_pLeftDirection,
                                const float* d_pRightDirection, const float* d_pTopDirection,
                                const float* d_pBottomDirection, float* d_pOutputDisparity,
                                uint32_t width, uint32_t height, uint32_t widthDsiPitch,
                                uint32_t directionPitch, uint32_t widthOutputDisparityPitch,
                                float couplingParamater, float lambdaDataTerm,
                                int32_t offsetRaffinement, int32_t kMaximumDisparity,
                                int32_t kMinimumDisparity, float ecartScoreRisk)
{
    if (!servesSelection(width, height, kMinimumDisparity, kMaximumDisparity)) return;
    GPU_LAUNCH(wta4HypothesisKernel, selectionGrid(width, height), selectionBlock(), 0, 0)
    (d_pDisparitySpaceImage, d_pLeftDirection, d_pRightDirection, d_pTopDirection,
     d_pBottomDirection, d_pOutputDisparity, int(width), int(height),
     size_t(height) * widthDsiPitch, int(widthDsiPitch), int(directionPitch),
     int(widthOutputDisparityPitch), preCouplingOf(couplingParamater), lambdaDataTerm,
     offsetRaffinement, kMaximumDisparity, kMinimumDisparity, preEcartOf(ecartScoreRisk));
}
