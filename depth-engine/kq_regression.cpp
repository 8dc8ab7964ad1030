// The regression pipeline: the Flash pipeline's coarse levels (with a 5 x 5 box aggregation of
// the level-3 volume instead of the arm aggregation), then at level 0 a correlation regression of
// the four directional hypotheses instead of a cost volume. All work goes to the default stream.
#include "Modules/Aggregation/aggregation.h"
#include "Modules/Filter/smallFilters.h"
#include "Modules/Occlusion/occlusion.h"
#include "Modules/Utils/pyramid.h"
#include "Modules/Wta/wta.h"
#include "fennick.h"
#include "kq_flash.h"

using namespace flash;

namespace {

constexpr float kLevel3Sigma = 0.4f;
constexpr float kCrossCheck = 1.0f;
constexpr float kWarpingThreshold = 2.0f;
constexpr float kSpeckleDistance = 5.0f;
// The median's second plane at level 0.
constexpr uint32_t kMedianSpare = 5;

bool runLevel3(const FlashFrame& f, FrameErrors& e)
{
    const int L = 3;
    const DisparityRange r = f.range(L);
    return runSteps(e, {[&] { f.score(L); },
                        [&] {
                            sweepDsiCells(f.volume(), f.width(L), f.height(L), f.P,
                                          f.strideBytes(L), r.minimum, r.maximum);
                        },
                        // The smoothness weight replaces the ambiguity before it is read.
                        [&] { f.selectWta(L, kRightLeftCoarse, kLevel3Sigma, false); },
                        [&] { f.crossCheck(L, kRightLeftCoarse, kCrossCheck); },
                        [&] { f.fillRows(L); }, [&] { f.smoothness(L, kDisparity, kScore); },
                        // The arms serve the hypotheses only.
                        [&] { f.grayArms(L); }, [&] { f.hypotheses(L, kLevel3Hypotheses); },
                        [&] { f.upsampleHypotheses(L, kLevel3Hypotheses, kLevel2Hypotheses); }});
}

bool runLevel0(const FlashFrame& f, FrameErrors& e)
{
    const uint32_t w = f.width(0), h = f.height(0), P = f.P, Pf = f.Pf;
    const DisparityRange r = f.range(0);
    const HypothesisPlanes& hyp = kLevel0Hypotheses;
    const auto p = [&](uint32_t k) { return f.p(k); };
    return runSteps(
        e, {[&] {
                regressDisparityCorrelation(
                    f.ctx, f.grayRef(), f.grayOther(), p(kGradientNormLeft), p(kGradientNormRight),
                    p(hyp.left), p(hyp.right), p(hyp.top), p(hyp.bottom), p(kDisparity), w, h,
                    f.grayRefPitch(), f.grayOtherPitch(), P, P, P, P, r.minimum, r.maximum);
            },
            [&] { medianFilter(p(kDisparity), p(kMedianSpare), w, h, Pf); },
            [&] { medianFilter(p(kMedianSpare), p(kDisparity), w, h, Pf); },
            [&] {
                applyWarpingConstraint(f.ctx, p(kDisparity), p(kOcclusion), w, h, Pf, Pf,
                                       kWarpingThreshold, true);
            },
            [&] {
                filterSpeckles(f.ctx, p(kDisparity), p(kOcclusion), w, h, Pf, Pf, kSpeckleDistance);
            }});
}

// With a score asked for, the score output is cleared: the regression forms no score.
bool clearScore(const FlashFrame& f, FrameErrors& e)
{
    return !f.param._activScoreDownload ||
           e.note(cudaMemset2D(f.out.d_pScore, f.out._scorePitchBytes, 0,
                               size_t(f.out._width) * sizeof(float), f.out._height));
}

}  // namespace

int computeRegressionDisparity(StereoDispGpu* ctx, ComputeParam* param, FrameOutput* frame)
{
    FrameErrors e;
    if (!ctx || !param || !frame || !frameFits(*ctx, *frame)) return cudaErrorInvalidValue;
    const FlashFrame f(*ctx, *param, *frame);
    (void)(runSteps(e, {[&] { buildImagePyramid(*ctx); }}) && runLevel3(f, e) &&
           runFlashLevel2(f, e) && runFlashLevel1(f, e) && runLevel0(f, e) && clearScore(f, e) &&
           writeDisparityOutput(f, e, kDisparity, kOcclusion, kOutputSum));
    return e.first();
}
