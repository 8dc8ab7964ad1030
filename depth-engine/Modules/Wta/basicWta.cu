#include <climits>

#include "Modules/Wta/kq_selection.h"
#include "Modules/Wta/wta.h"

namespace {

constexpr float kNoScoreCost = 1e11f;
constexpr float kNoEnergy = 1e10f;
// pre_ecart of the temporal selection's right-left map: 1 / (0.01·1.4142).
constexpr float kTemporalPreEcart = 70.71136f;

// Left-right selection of one pixel; the ambiguity is the entropy of the weights exp(exponent(C)),
// computed with kAmbiguity only.
template <bool kAmbiguity, class Exponent>
__device__ void scanLeftRight(const float* volume, float* lr, float* ambiguity, int width,
                              int height, int widthDsiPitch, int lrPitch, int ambiguityPitch,
                              size_t offsetDsi, int kMaximumDisparity, int kMinimumDisparity,
                              float preEcart, Exponent exponent)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    const int nb = disparityCount(kMinimumDisparity, kMaximumDisparity);
    LeftRightScan scan(kMinimumDisparity);
    ExponentEntropySums sums;
    for (int k = 0; k < nb; ++k) {
        const float c = volume[dsiIndex(p.x, p.y, k, widthDsiPitch, offsetDsi)];
        if (kAmbiguity) sums.addExponent(exponent(c));
        scan.meet(kMinimumDisparity + k, c, preEcart);
    }
    lr[p.at(lrPitch)] = scan.disparity();
    if (kAmbiguity) ambiguity[p.at(ambiguityPitch)] = sums.entropy(nb);
}

// The selection; a null ambiguity map is not wanted, and its weights are not computed.
template <class Exponent>
__device__ void wtaLeftRightAt(const float* volume, float* lr, float* ambiguity, int width,
                               int height, int widthDsiPitch, int lrPitch, int ambiguityPitch,
                               size_t offsetDsi, int kMaximumDisparity, int kMinimumDisparity,
                               float preEcart, Exponent exponent)
{
    if (ambiguity)
        scanLeftRight<true>(volume, lr, ambiguity, width, height, widthDsiPitch, lrPitch,
                            ambiguityPitch, offsetDsi, kMaximumDisparity, kMinimumDisparity,
                            preEcart, exponent);
    else
        scanLeftRight<false>(volume, lr, ambiguity, width, height, widthDsiPitch, lrPitch,
                             ambiguityPitch, offsetDsi, kMaximumDisparity, kMinimumDisparity,
                             preEcart, exponent);
}

}  // namespace

__global__ void wtaLeftRightSigmaKernel(const float* d_pDisparitySpaceImage, float* d_pLR,
                                        float* d_pAmbiguity, int width, int height,
                                        int widthDsiPitch, int lrDisparityPitch,
                                        int ambiguityScorePitch, size_t offset_dsi,
                                        int kMaximumDisparity, int kMinimumDisparity, float te,
                                        float pre_ecart)
{
    wtaLeftRightAt(d_pDisparitySpaceImage, d_pLR, d_pAmbiguity, width, height, widthDsiPitch,
                   lrDisparityPitch, ambiguityScorePitch, offset_dsi, kMaximumDisparity,
                   kMinimumDisparity, pre_ecart, [te](float c) { return -(c * c) / te; });
}

__global__ void wtaLeftRightKernel(const float* d_pDisparitySpaceImage, float* d_pLR,
                                   float* d_pAmbiguity, int width, int height, int widthDsiPitch,
                                   int lrDisparityPitch, int ambiguityScorePitch, size_t offset_dsi,
                                   int kMaximumDisparity, int kMinimumDisparity, float pre_ecart)
{
    wtaLeftRightAt(d_pDisparitySpaceImage, d_pLR, d_pAmbiguity, width, height, widthDsiPitch,
                   lrDisparityPitch, ambiguityScorePitch, offset_dsi, kMaximumDisparity,
                   kMinimumDisparity, pre_ecart, [](float c) { return -c; });
}

// Right-left map (RightLeftScan).
__global__ void wtaRightLeftKernel(const float* d_pDisparitySpaceImage, float* d_pRL, int width,
                                   int height, int widthDsiPitch, int rlDisparityPitch,
                                   size_t offset_dsi, int kMaximumDisparity, int kMinimumDisparity,
                                   float pre_ecart)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    const RightLeftRange range(p.x, width, kMinimumDisparity, kMaximumDisparity);
    RightLeftScan scan(kMinimumDisparity);
    for (int d = range.first; d <= range.last; ++d)
        scan.meet(d,
                  d_pDisparitySpaceImage[dsiIndex(p.x - d, p.y, d - kMinimumDisparity,
                                                  widthDsiPitch, offset_dsi)],
                  pre_ecart);
    d_pRL[p.at(rlDisparityPitch)] = scan.disparity();
}

namespace {

// The two lowest costs of a scan; a strictly lower cost takes the first place (the first minimum
// wins) and pushes the old first to second place.
struct TwoLowest {
    float c1 = kNoScoreCost, c2 = kNoScoreCost;
    int winner;
    __device__ explicit TwoLowest(int first) : winner(first) {}
    __device__ void meet(float c, int d)
    {
        if (c < c1) {
            c2 = c1;
            c1 = c;
            winner = d;
        } else if (c < c2) {
            c2 = c;
        }
    }
    __device__ float score() const { return c2 == 0.0f ? 0.0f : (c2 - c1) / c2; }
};

}  // namespace

__global__ void wtaLeftRightScoreKernel(const float* d_pDisparitySpaceImage, float* d_pLRDisparity,
                                        float* d_pLRScore, int width, int height, int widthDsiPitch,
                                        size_t offsetDsi, int lrDisparityPitch, int lrScorePitch,
                                        int kMinimumDisparity, int kMaximumDisparity)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    TwoLowest lowest(kMinimumDisparity);
    for (int d = kMinimumDisparity; d <= kMaximumDisparity; ++d)
        lowest.meet(d_pDisparitySpaceImage[dsiIndex(p.x, p.y, d - kMinimumDisparity, widthDsiPitch,
                                                    offsetDsi)],
                    d);
    d_pLRDisparity[p.at(lrDisparityPitch)] = float(lowest.winner);
    d_pLRScore[p.at(lrScorePitch)] = lowest.score();
}

__global__ void wtaRightLeftScoreKernel(const float* d_pDisparitySpaceImage, float* d_pRLDisparity,
                                        float* d_pRLScore, int width, int height, int widthDsiPitch,
                                        size_t offsetDsi, int rlDisparityPitch, int rlScorePitch,
                                        int kMinimumDisparity, int kMaximumDisparity)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    const RightLeftRange range(p.x, width, kMinimumDisparity, kMaximumDisparity);
    TwoLowest lowest(kMinimumDisparity);
    for (int d = range.first; d <= range.last; ++d)
        lowest.meet(d_pDisparitySpaceImage[dsiIndex(p.x - d, p.y, d - kMinimumDisparity,
                                                    widthDsiPitch, offsetDsi)],
                    d);
    d_pRLDisparity[p.at(rlDisparityPitch)] = float(lowest.winner);
    d_pRLScore[p.at(rlScorePitch)] = lowest.score();
}

// Plain lowest cost (the last of equal minima wins), and the excess cost of the previous frame's
// disparity over the best one.
__global__ void wtaTemporalKernel(const float* d_pDisparitySpaceImage, float* d_pLR,
                                  const float* d_pTemporalDisparity, float* d_pTemporalRatio,
                                  int width, int height, int widthDsiPitch, int lrDisparityPitch,
                                  int temporalDisparityPitch, int temporalRatioPitch,
                                  size_t offset_dsi, int kMaximumDisparity, int kMinimumDisparity)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    const int nb = disparityCount(kMinimumDisparity, kMaximumDisparity);
    const int t0 = __float2int_rz(d_pTemporalDisparity[p.at(temporalDisparityPitch)] + 0.5f);
    float best = kNoCost, temporalCost = kNoScoreCost;
    int winner = kMinimumDisparity;
    bool found = false;
    NeighbourTracker<true> neighbours;
    for (int k = 0; k < nb; ++k) {
        const int d = kMinimumDisparity + k;
        const float c = d_pDisparitySpaceImage[dsiIndex(p.x, p.y, k, widthDsiPitch, offset_dsi)];
        const bool won = c <= best;
        neighbours.meet(c, won, found && d == winner + 1);
        if (won) {
            winner = d;
            best = c;
            found = true;
        }
        if (d == t0) temporalCost = c;
    }
    d_pLR[p.at(lrDisparityPitch)] = float(winner) + neighbours.step(best);
    d_pTemporalRatio[p.at(temporalRatioPitch)] = temporalCost - best;
}

namespace {

// The coupled scan's winner before any energy is met: the reference's integer part taken as the
// winner's index, i.e. kMinimumDisparity + trunc(r). It stays where no energy is defined (costs
// that are not numbers) and for an empty range.
__device__ inline int initialCoupledWinner(float r, int kMinimumDisparity)
{
    const long long w = (long long)kMinimumDisparity + __float2int_rz(r);
    return int(w < INT_MIN ? INT_MIN : (w > INT_MAX ? INT_MAX : w));
}

// The coupled energy scan shared by both refinements: a candidate replaces the winner only when
// its energy is not higher and significantly different; the first always wins.
struct CoupledScan {
    float best = kNoEnergy;
    int winner;
    bool found = false;
    NeighbourTracker<false> neighbours;

    __device__ CoupledScan(const float* volume, int x, int y, int widthDsiPitch, size_t offsetDsi,
                           float r, float preCoupling, float lambdaDataTerm, float offset,
                           int kMinimumDisparity, int kMaximumDisparity, float preEcart)
        : winner(initialCoupledWinner(r, kMinimumDisparity))
    {
        const int nb = disparityCount(kMinimumDisparity, kMaximumDisparity);
        for (int k = 0; k < nb; ++k) {
            const int d = kMinimumDisparity + k;
            const float distance = fminf(fabsf(r - float(d)), offset);
            const float e = lambdaDataTerm * volume[dsiIndex(x, y, k, widthDsiPitch, offsetDsi)] +
                            preCoupling * distance * distance;
            const bool won = e <= best && significantDifference(e, best, preEcart);
            neighbours.meet(e, won, found && d == winner + 1);
            if (won) {
                winner = d;
                best = e;
                found = true;
            }
        }
    }
};

}  // namespace

__global__ void coupledRefineKernel(const float* d_pDisparitySpaceImage,
                                    const float* d_pReferenceDisparity, float* d_pOutput, int width,
                                    int height, size_t offset_dsi, int widthDsiPitch,
                                    int referencePitch, int outputPitch, float pre_coupling,
                                    float lambdaDataTerm, int offsetRaffinement,
                                    int kMaximumDisparity, int kMinimumDisparity, float pre_ecart)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    const CoupledScan scan(d_pDisparitySpaceImage, p.x, p.y, widthDsiPitch, offset_dsi,
                           d_pReferenceDisparity[p.at(referencePitch)], pre_coupling,
                           lambdaDataTerm, float(offsetRaffinement), kMinimumDisparity,
                           kMaximumDisparity, pre_ecart);
    d_pOutput[p.at(outputPitch)] = float(scan.winner);
}

// The reference truncated toward zero to hundredths; the winner refined by the parabola through
// the energies of d - 1, d, d + 1 (a neighbour outside the range counting as the winner's own
// energy), unless the neighbours' energies do not differ significantly or the parabola is flat.
__global__ void coupledRefineSharedKernel(const float* d_pDisparitySpaceImage,
                                          const float* d_pReferenceDisparity, float* d_pOutput,
                                          int width, int height, size_t offset_dsi,
                                          int widthDsiPitch, int referencePitch, int outputPitch,
                                          float pre_coupling, float lambdaDataTerm,
                                          int offsetRaffinement, int kMaximumDisparity,
                                          int kMinimumDisparity, float pre_ecart)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    const float r = truncf(100.0f * d_pReferenceDisparity[p.at(referencePitch)]) / 100.0f;
    const CoupledScan scan(d_pDisparitySpaceImage, p.x, p.y, widthDsiPitch, offset_dsi, r,
                           pre_coupling, lambdaDataTerm, float(offsetRaffinement),
                           kMinimumDisparity, kMaximumDisparity, pre_ecart);
    const float e0 = scan.best;
    const float eLower = scan.neighbours.lowerOf(e0), eUpper = scan.neighbours.upperOf(e0);
    const bool flatSides = fabsf(eUpper - eLower) * pre_ecart < kSignificantDifference;
    const bool flatWinner = fabsf(eLower - e0) * pre_ecart < kSignificantDifference &&
                            fabsf(eUpper - e0) * pre_ecart < kSignificantDifference;
    const float curvature = 2.0f * (eLower - 2.0f * e0 + eUpper);
    float out = float(scan.winner);
    if (scan.found && !flatSides && !flatWinner && curvature != 0.0f)
        out += (eLower - eUpper) / curvature;
    d_pOutput[p.at(outputPitch)] = out;
}

namespace {

size_t offsetDsiOf(uint32_t height, uint32_t widthDsiPitch)
{
    return size_t(height) * widthDsiPitch;
}

}  // namespace

void selectDisparityWtaSigma(const float* d_pDisparitySpaceImage, float* d_pOutputLRDisparity,
                             float* d_pOutputRLDisparity, float* d_pAmbiguityScore, uint32_t width,
                             uint32_t height, uint32_t widthDsiPitch, uint32_t lrDisparityPitch,
                             uint32_t rlDisparityPitch, uint32_t ambiguityScorePitch,
                             int32_t kMaximumDisparity, int32_t kMinimumDisparity, float sigma,
                             float ecartScoreRisk)
{
    if (!servesSelection(width, height, kMinimumDisparity, kMaximumDisparity)) return;
    const size_t offset_dsi = offsetDsiOf(height, widthDsiPitch);
    const float pre_ecart = preEcartOf(ecartScoreRisk);
    // A zero sigma is the limit of a vanishing one: only a zero cost keeps weight.
    const float te = fmaxf(sigma * sigma, FLT_MIN);
    GPU_LAUNCH(wtaLeftRightSigmaKernel, selectionGrid(width, height), selectionBlock(), 0, 0)
    (d_pDisparitySpaceImage, d_pOutputLRDisparity, d_pAmbiguityScore, int(width), int(height),
     int(widthDsiPitch), int(lrDisparityPitch), int(ambiguityScorePitch), offset_dsi,
     kMaximumDisparity, kMinimumDisparity, te, pre_ecart);
    GPU_LAUNCH(wtaRightLeftKernel, selectionGrid(width, height), selectionBlock(), 0, 0)
    (d_pDisparitySpaceImage, d_pOutputRLDisparity, int(width), int(height), int(widthDsiPitch),
     int(rlDisparityPitch), offset_dsi, kMaximumDisparity, kMinimumDisparity, pre_ecart);
}

void selectDisparityWta(const float* d_pDisparitySpaceImage, float* d_pOutputLRDisparity,
                        float* d_pOutputRLDisparity, float* d_pAmbiguityScore, uint32_t width,
                        uint32_t height, uint32_t widthDsiPitch, uint32_t lrDisparityPitch,
                        uint32_t rlDisparityPitch, uint32_t ambiguityScorePitch,
                        int32_t kMaximumDisparity, int32_t kMinimumDisparity, float ecartScoreRisk)
{
    if (!servesSelection(width, height, kMinimumDisparity, kMaximumDisparity)) return;
    const size_t offset_dsi = offsetDsiOf(height, widthDsiPitch);
    const float pre_ecart = preEcartOf(ecartScoreRisk);
    GPU_LAUNCH(wtaLeftRightKernel, selectionGrid(width, height), selectionBlock(), 0, 0)
    (d_pDisparitySpaceImage, d_pOutputLRDisparity, d_pAmbiguityScore, int(width), int(height),
     int(widthDsiPitch), int(lrDisparityPitch), int(ambiguityScorePitch), offset_dsi,
     kMaximumDisparity, kMinimumDisparity, pre_ecart);
    GPU_LAUNCH(wtaRightLeftKernel, selectionGrid(width, height), selectionBlock(), 0, 0)
    (d_pDisparitySpaceImage, d_pOutputRLDisparity, int(width), int(height), int(widthDsiPitch),
     int(rlDisparityPitch), offset_dsi, kMaximumDisparity, kMinimumDisparity, pre_ecart);
}

void selectDisparityWtaTemporal(const float* d_pDisparitySpaceImage, float* d_pOutputLRDisparity,
                                float* d_pOutputRLDisparity, float* d_pAmbiguityScore,
                                float* d_pTemporalRatio, const float* d_pTemporalDisparity,
                                uint32_t width, uint32_t height, uint32_t widthDsiPitch,
                                uint32_t lrDisparityPitch, uint32_t rlDisparityPitch,
                                uint32_t ambiguityScorePitch, uint32_t temporalRatioPitch,
                                uint32_t temporalDisparityPitch, int32_t kMaximumDisparity,
                                int32_t kMinimumDisparity)
{
    (void)d_pAmbiguityScore;
    (void)ambiguityScorePitch;
    if (!servesSelection(width, height, kMinimumDisparity, kMaximumDisparity)) return;
    const size_t offset_dsi = offsetDsiOf(height, widthDsiPitch);
    GPU_LAUNCH(wtaTemporalKernel, selectionGrid(width, height), selectionBlock(), 0, 0)
    (d_pDisparitySpaceImage, d_pOutputLRDisparity, d_pTemporalDisparity, d_pTemporalRatio,
     int(width), int(height), int(widthDsiPitch), int(lrDisparityPitch),
     int(temporalDisparityPitch), int(temporalRatioPitch), offset_dsi, kMaximumDisparity,
     kMinimumDisparity);
    GPU_LAUNCH(wtaRightLeftKernel, selectionGrid(width, height), selectionBlock(), 0, 0)
    (d_pDisparitySpaceImage, d_pOutputRLDisparity, int(width), int(height), int(widthDsiPitch),
     int(rlDisparityPitch), offset_dsi, kMaximumDisparity, kMinimumDisparity, kTemporalPreEcart);
}

void selectLeftRightDisparity(const float* d_pDisparitySpaceImage, float* d_pLRDisparity,
                              float* d_pLRScore, uint32_t width, uint32_t height,
                              uint32_t widthDsiPitch, uint32_t offsetDsi, uint32_t lrDisparityPitch,
                              uint32_t lrScorePitch, int32_t kMinimumDisparity,
                              int32_t kMaximumDisparity, dim3 dimGrid, dim3 dimBlock)
{
    if (!servesSelection(width, height, kMinimumDisparity, kMaximumDisparity)) return;
    GPU_LAUNCH(wtaLeftRightScoreKernel, dimGrid, dimBlock, 0, 0)
    (d_pDisparitySpaceImage, d_pLRDisparity, d_pLRScore, int(width), int(height),
     int(widthDsiPitch), size_t(offsetDsi), int(lrDisparityPitch), int(lrScorePitch),
     kMinimumDisparity, kMaximumDisparity);
}

void selectRightLeftDisparity(const float* d_pDisparitySpaceImage, float* d_pRLDisparity,
                              float* d_pRLScore, uint32_t width, uint32_t height,
                              uint32_t widthDsiPitch, uint32_t offsetDsi, uint32_t rlDisparityPitch,
                              uint32_t rlScorePitch, int32_t kMinimumDisparity,
                              int32_t kMaximumDisparity, dim3 dimGrid, dim3 dimBlock)
{
    if (!servesSelection(width, height, kMinimumDisparity, kMaximumDisparity)) return;
    GPU_LAUNCH(wtaRightLeftScoreKernel, dimGrid, dimBlock, 0, 0)
    (d_pDisparitySpaceImage, d_pRLDisparity, d_pRLScore, int(width), int(height),
     int(widthDsiPitch), size_t(offsetDsi), int(rlDisparityPitch), int(rlScorePitch),
     kMinimumDisparity, kMaximumDisparity);
}

namespace {

template <bool kShared>
void launchCoupledRefine(const float* d_pDisparitySpaceImage, const float* d_pReferenceDisparity,
                         float* d_pOutputDisparity, uint32_t width, uint32_t height,
                         uint32_t widthDsiPitch, uint32_t widthReferenceDisparityPitch,
                         uint32_t widthOutputDisparityPitch, float couplingParamater,
                         float lambdaDataTerm, int32_t offsetRaffinement, int32_t kMaximumDisparity,
                         int32_t kMinimumDisparity, float ecartScoreRisk)
{
    if (!servesSelection(width, height, kMinimumDisparity, kMaximumDisparity)) return;
    const size_t offset_dsi = offsetDsiOf(height, widthDsiPitch);
    const float pre_coupling = preCouplingOf(couplingParamater);
    const float pre_ecart = preEcartOf(ecartScoreRisk);
    if constexpr (kShared)
        GPU_LAUNCH(coupledRefineSharedKernel, selectionGrid(width, height), selectionBlock(), 0, 0)
    (d_pDisparitySpaceImage, d_pReferenceDisparity, d_pOutputDisparity, int(width), int(height),
     offset_dsi, int(widthDsiPitch), int(widthReferenceDisparityPitch),
     int(widthOutputDisparityPitch), pre_coupling, lambdaDataTerm, offsetRaffinement,
     kMaximumDisparity, kMinimumDisparity, pre_ecart);
    else GPU_LAUNCH(coupledRefineKernel, selectionGrid(width, height), selectionBlock(), 0, 0)(
        d_pDisparitySpaceImage, d_pReferenceDisparity, d_pOutputDisparity, int(width), int(height),
        offset_dsi, int(widthDsiPitch), int(widthReferenceDisparityPitch),
        int(widthOutputDisparityPitch), pre_coupling, lambdaDataTerm, offsetRaffinement,
        kMaximumDisparity, kMinimumDisparity, pre_ecart);
}

}  // namespace

void refineDisparityCoupled(const float* d_pDisparitySpaceImage, const float* d_pReferenceDisparity,
                            float* d_pOutputDisparity, uint32_t width, uint32_t height,
                            uint32_t widthDsiPitch, uint32_t widthReferenceDisparityPitch,
                            uint32_t widthOutputDisparityPitch, float couplingParamater,
                            float lambdaDataTerm, int32_t offsetRaffinement,
                            int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                            float ecartScoreRisk)
{
    launchCoupledRefine<false>(
        d_pDisparitySpaceImage, d_pReferenceDisparity, d_pOutputDisparity, width, height,
        widthDsiPitch, widthReferenceDisparityPitch, widthOutputDisparityPitch, couplingParamater,
        lambdaDataTerm, offsetRaffinement, kMaximumDisparity, kMinimumDisparity, ecartScoreRisk);
}

void refineDisparityCoupledShared(const float* d_pDisparitySpaceImage,
                                  const float* d_pReferenceDisparity, float* d_pOutputDisparity,
                                  uint32_t width, uint32_t height, uint32_t widthDsiPitch,
                                  uint32_t widthReferenceDisparityPitch,
                                  uint32_t widthOutputDisparityPitch, float couplingParamater,
                                  float lambdaDataTerm, int32_t offsetRaffinement,
                                  int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                                  float ecartScoreRisk)
{
    launchCoupledRefine<true>(
        d_pDisparitySpaceImage, d_pReferenceDisparity, d_pOutputDisparity, width, height,
        widthDsiPitch, widthReferenceDisparityPitch, widthOutputDisparityPitch, couplingParamater,
        lambdaDataTerm, offsetRaffinement, kMaximumDisparity, kMinimumDisparity, ecartScoreRisk);
}
