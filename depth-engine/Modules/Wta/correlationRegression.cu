#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/gradient.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/kq_texel.h"
#include "Modules/Wta/kq_selection.h"
#include "Modules/Wta/wta.h"

namespace {

constexpr int kWindowRadius = 2;
constexpr float kWindowCells = 25.0f;
constexpr float kOutlierDifference = 50.0f;
constexpr float kOutlierWeight = 0.01f;
constexpr float kRegularisation = 0.0001f;
constexpr float kScoreDistance = 5.0f;
// Shifts beyond any image read the clamped edge column; limiting them keeps the column index
// within int without changing a sample.
constexpr int kMaxShift = 1 << 20;
// Hypotheses enlarged from the coarser levels lie within 2 of the range; one farther out is no
// disparity (a fill value of a coarser level, doubled) and counts as a mark.
constexpr float kHypothesisMargin = 2.0f;
// A refined candidate is kept within 1 of the range, the sub-pixel margin of every selection.
constexpr float kCandidateMargin = 1.0f;

// The hypothesis h refined by the weighted least-squares fit e ≈ a·g + b of the difference
// e = left - right (right shifted by the rounded hypothesis) against the left derivative g over
// the 5 x 5 window: the slope a is the sub-pixel shift. A mark (>= 25000) stays as it is, and so
// does a hypothesis whose fit is singular.
__device__ float regressHypothesis(cudaTextureObject_t left, cudaTextureObject_t right,
                                   cudaTextureObject_t gradient, int x, int y, float h)
{
    if (!isValidSum(h)) return h;
    const int d0 = __float2int_rz(h + 0.5f);
    const int shift = min(max(d0, -kMaxShift), kMaxShift);
    float sw = 0.0f, sg = 0.0f, sgg = 0.0f, se = 0.0f, sge = 0.0f;
    for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy)
        for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx) {
            const float l = float(texelAt<uint8_t>(left, x + dx, y + dy));
            const float r = float(texelAt<uint8_t>(right, x + shift + dx, y + dy));
            const float g = texelAt<float>(gradient, x + dx, y + dy);
            const float e = l - r;
            const float w = fabsf(e) < kOutlierDifference ? 1.0f : kOutlierWeight;
            sw += w;
            sg += w * g;
            sgg += w * g * g;
            se += w * e;
            sge += w * g * e;
        }
    const float mw = sw / kWindowCells, mg = sg / kWindowCells, mgg = sgg / kWindowCells;
    const float me = se / kWindowCells, mge = sge / kWindowCells;
    const float det = (mgg + kRegularisation) * (mw + kRegularisation) - mg * mg;
    if (det == 0.0f) return h;
    return float(d0) + ((mw + kRegularisation) * mge - mg * me) / det;
}

}  // namespace

// For each pixel the four hypotheses (left, right, top, bottom) are refined, each candidate is
// scored by Σ min(|h_j - c|, 5)² against the four input hypotheses, and the lowest score is
// written (a later candidate wins only with a strictly lower score).
__global__ void correlationRegressionKernel(cudaTextureObject_t leftImage,
                                            cudaTextureObject_t rightImage,
                                            cudaTextureObject_t leftGradient, const float* d_pLeft,
                                            const float* d_pRight, const float* d_pTop,
                                            const float* d_pBottom, float* d_pOutputDisparity,
                                            int width, int height, int hypothesisPitch,
                                            int outputDisparityPitch, float lowest, float highest)
{
    const PixelIndex p;
    if (!p.inside(width, height)) return;
    const size_t i = p.at(hypothesisPitch);
    float h[4] = {d_pLeft[i], d_pRight[i], d_pTop[i], d_pBottom[i]};
    for (float& hj : h)
        if (isValidSum(hj) &&
            !(hj >= lowest - kHypothesisMargin && hj <= highest + kHypothesisMargin))
            hj = kOccluded;
    float bestCandidate = 0.0f, bestScore = INFINITY;
    for (int j = 0; j < 4; ++j) {
        float c = regressHypothesis(leftImage, rightImage, leftGradient, p.x, p.y, h[j]);
        if (isValidSum(c))
            c = fminf(fmaxf(c, lowest - kCandidateMargin), highest + kCandidateMargin);
        float score = 0.0f;
        for (float hk : h) {
            const float t = fminf(fabsf(hk - c), kScoreDistance);
            score += t * t;
        }
        if (j == 0 || score < bestScore) {
            bestCandidate = c;
            bestScore = score;
        }
    }
    d_pOutputDisparity[p.at(outputDisparityPitch)] = bestCandidate;
}

void regressDisparityCorrelation(
    const StereoDispGpu& stereoDispGpuSL, const uint8_t* d_pLeftImage, const uint8_t* d_pRightImage,
    float* d_pLeftGradientNormImage, const float* d_pRightGradientNormImage, const float* d_pLeft,
    const float* d_pRight, const float* d_pTop, const float* d_pBottom, float* d_pOutputDisparity,
    uint32_t width, uint32_t height, uint32_t widthLeftImagePitchBytes,
    uint32_t widthRightImagePitchBytes, uint32_t widthLeftGradientNormPitchBytes,
    uint32_t widthRightGradientNormPitchBytes, uint32_t hypothesisPitchBytes,
    uint32_t outputDisparityPitchBytes, int32_t minDisparity, int32_t maxDisparity)
{
    (void)stereoDispGpuSL;
    (void)d_pRightGradientNormImage;
    (void)widthRightGradientNormPitchBytes;
    if (width == 0 || height == 0) return;
    computeGradientX(d_pLeftImage, d_pLeftGradientNormImage, width, height,
                     widthLeftImagePitchBytes, widthLeftGradientNormPitchBytes / 4);
    const PlaneTexture left(d_pLeftImage, width, height, widthLeftImagePitchBytes);
    const PlaneTexture right(d_pRightImage, width, height, widthRightImagePitchBytes);
    const PlaneTexture gradient(d_pLeftGradientNormImage, width, height,
                                widthLeftGradientNormPitchBytes);
    if (!left || !right || !gradient) return;
    GPU_LAUNCH(correlationRegressionKernel, grid2D(width, height), block2D(), 0, 0)
    (left.get(), right.get(), gradient.get(), d_pLeft, d_pRight, d_pTop, d_pBottom,
     d_pOutputDisparity, int(width), int(height), int(hypothesisPitchBytes / 4),
     int(outputDisparityPitchBytes / 4), float(minDisparity), float(maxDisparity));
}
