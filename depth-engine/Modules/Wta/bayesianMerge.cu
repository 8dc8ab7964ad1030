#include "Modules/Wta/kq_selection.h"
#include "Modules/Wta/wta.h"

namespace {

// 3.1249998 is the float just below 3.125; 2.5066 the square root of 2π to four places.
constexpr float kCostScale = 3.1249998f;
constexpr float kSqrtTwoPi = 2.5066f;

// A weight replaces the best only when it is not below it and differs from it by more than
// 0.0001 of either magnitude, so the first of near-equal maxima stays.
__device__ inline bool replacesBest(float w, float best)
{
    const float diff = fabsf(w - best);
    return w >= best && diff > kRelativeZero * fabsf(w) && diff > kRelativeZero * fabsf(best);
}

}  // namespace

// w(d) = exp(-3.1249998·C(d))·(ap·exp(-(d - r)²·denom_gauss) + bp): the cost likelihood times a
// prior mixing a Gaussian around the reference with a uniform outlier term. The output is the
// largest weight's disparity refined by the equiangular step on the negated weights (a neighbour
// outside the range counting as the winner's own weight), the entropy that of the weights.
__global__ void bayesianMergeKernel(const float* d_pDisparitySpaceImage,
                                    const float* d_pReferenceDisparity, float* d_pOutput,
                                    float* d_pEntropy, int width, int height, size_t offset_dsi,
                                    int widthDsiPitch, int referencePitch, int outputPitch,
                                    int entropyPitch, int kMaximumDisparity, int kMinimumDisparity,
                                    float ap, float bp, float denom_gauss)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    const int nb = disparityCount(kMinimumDisparity, kMaximumDisparity);
    const float r = d_pReferenceDisparity[p.at(referencePitch)];
    float best = 0.0f;
    int winner = kMinimumDisparity;
    NeighbourTracker<false> neighbours;
    EntropySums sums;
    for (int k = 0; k < nb; ++k) {
        const int d = kMinimumDisparity + k;
        const float c = d_pDisparitySpaceImage[dsiIndex(p.x, p.y, k, widthDsiPitch, offset_dsi)];
        const float offset = float(d) - r;
        const float w = expf(-kCostScale * c) * (ap * expf(-(offset * offset) * denom_gauss) + bp);
        sums.add(w);
        const bool won = k == 0 || replacesBest(w, best);
        neighbours.meet(-w, won, k > 0 && d == winner + 1);
        if (won) {
            winner = d;
            best = w;
        }
    }
    d_pOutput[p.at(outputPitch)] = float(winner) + (nb > 0 ? neighbours.step(-best) : 0.0f);
    d_pEntropy[p.at(entropyPitch)] = sums.entropy(nb);
}

void mergeDisparityBayes(const float* d_pDisparitySpaceImage, const float* d_pReferenceDisparity,
                         float* d_pOutputDisparity, float* d_pEntropy, uint32_t width,
                         uint32_t height, uint32_t widthDsiPitch,
                         uint32_t widthReferenceDisparityPitch, uint32_t widthOutputDisparityPitch,
                         uint32_t entropyPitch, int32_t kMaximumDisparity,
                         int32_t kMinimumDisparity, float kTFausse, float kSigmaGauss)
{
    if (!servesSelection(width, height, kMinimumDisparity, kMaximumDisparity)) return;
    const int nb = disparityCount(kMinimumDisparity, kMaximumDisparity);
    const float denom_gauss = 1.0f / ((kSigmaGauss + kSigmaGauss) * kSigmaGauss);
    const float kTCorrect = 1.0f - kTFausse;
    const float ap = kTCorrect / (kSigmaGauss * kSqrtTwoPi);
    const float bp = nb > 0 ? kTFausse / float(nb) : 0.0f;
    GPU_LAUNCH(bayesianMergeKernel, selectionGrid(width, height), selectionBlock(), 0, 0)
    (d_pDisparitySpaceImage, d_pReferenceDisparity, d_pOutputDisparity, d_pEntropy, int(width),
     int(height), size_t(height) * widthDsiPitch, int(widthDsiPitch),
     int(widthReferenceDisparityPitch), int(widthOutputDisparityPitch), int(entropyPitch),
     kMaximumDisparity, kMinimumDisparity, ap, bp, denom_gauss);
}
