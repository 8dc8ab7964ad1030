// The Flash pipeline: census costs aggregated along domain-transform arms at level 3, four
// directional hypotheses carried up through levels 2 and 1, a hypothesis-aware full-range
// selection at level 0, then median, cross check, speckle removal, occlusion filling, the
// disparity-bin filter and the warping constraint. All work goes to the default stream.
#include "kq_flash.h"

#include <cmath>

#include "Modules/Aggregation/aggregation.h"
#include "Modules/Correlation/correlation.h"
#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/domainTransform.h"
#include "Modules/Filter/smallFilters.h"
#include "Modules/Occlusion/occlusion.h"
#include "Modules/Utils/pyramid.h"
#include "Modules/Wta/wta.h"
#include "fennick.h"
#include "kq_depthcommon.h"

float flashLevel0Sigma(float lambdaData, float coupling, int32_t offset)
{
    // o^2 is exact in 64 bits; scaling by 4 after the conversion rounds as 4 o^2 would.
    const uint64_t square = uint64_t(int64_t(offset) * int64_t(offset));
    float bracket = lambdaData + 4.0f * float(square) / (2.0f * coupling);
    bracket = bracket * 81.0f / 6.0f;
    return float(double(1.4142f) * std::sqrt(double(bracket)));
}

using namespace flash;

void FlashFrame::score(int level) const
{
    const DisparityRange r = range(level);
    computeFlashScore(ctx, ctx.leftImageLvlPtr[level], ctx.rightImageLvlPtr[level],
                      p(kGradientNormLeft), p(kGradientNormRight), volume(), width(level),
                      height(level), ctx.leftImageLvlPitch[level], ctx.rightImageLvlPitch[level], P,
                      P, P, strideBytes(level), r.minimum, r.maximum);
}

void FlashFrame::grayArms(int level) const
{
    buildDtArmsGray(ctx, ctx.leftImageLvlPtr[level], ctx.rightImageLvlPtr[level], width(level),
                    height(level), ctx.leftImageLvlPitch[level], ctx.rightImageLvlPitch[level],
                    param._alphaTvFilter, param._betaTvFilter);
}

void FlashFrame::fillRows(int level) const
{
    fillOcclusionsRows(p(kDisparity), p(kOcclusion), p(kDisparity), width(level), height(level), Pf,
                       Pf, Pf);
}

void FlashFrame::smoothness(int level, uint32_t from, uint32_t to) const
{
    computeSmoothnessWeight(p(from), p(to), width(level), height(level), Pf, Pf,
                            kSmoothnessDistance);
}

void FlashFrame::hypotheses(int level, const HypothesisPlanes& into) const
{
    computeDirectionalHypotheses(ctx, p(kDisparity), p(kScore), p(into.left), p(into.right),
                                 p(into.top), p(into.bottom), width(level), height(level), Pf, Pf,
                                 Pf);
}

void FlashFrame::select4(int level, const HypothesisPlanes& from) const
{
    const DisparityRange d = range(level);
    selectFlashHypothesisLevel(
        ctx, ctx.leftImageLvlPtr[level], ctx.rightImageLvlPtr[level], ctx.leftImageLvlPitch[level],
        ctx.rightImageLvlPitch[level], p(from.left), p(from.right), p(from.top), p(from.bottom),
        p(kDisparity), p(kOcclusion), width(level), height(level), Pf, d.maximum, d.minimum,
        param._tetaCouplingAdCensus, param._lambdaDataAdCensus, param._offsetDisparityRefinement);
}

void FlashFrame::selectWta(int level, uint32_t rightLeft, float sigma, bool ambiguity) const
{
    const DisparityRange r = range(level);
    selectDisparityWtaSigma(volume(), p(kDisparity), p(rightLeft), ambiguity ? p(kScore) : nullptr,
                            width(level), height(level), Pf, Pf, Pf, Pf, r.maximum, r.minimum,
                            sigma, param._ecartTypeFindMin);
}

void FlashFrame::crossCheck(int level, uint32_t rightLeft, float threshold) const
{
    crossCheckDisparity(p(kDisparity), p(rightLeft), p(kOcclusion), nullptr, width(level),
                        height(level), Pf, Pf, Pf, Pf, threshold);
}

void FlashFrame::upsampleHypotheses(int level, const HypothesisPlanes& from,
                                    const HypothesisPlanes& to) const
{
    const uint32_t pairs[4][2] = {
        {from.left, to.left}, {from.right, to.right}, {from.top, to.top}, {from.bottom, to.bottom}};
    for (const auto& pair : pairs)
        upsampleDisparity(p(pair[0]), p(pair[1]), width(level), height(level), width(level - 1),
                          height(level - 1), P, P, true);
}

bool runFlashLevel2(const FlashFrame& f, FrameErrors& e)
{
    const int L = 2;
    return runSteps(e, {[&] { f.grayArms(L); }, [&] { f.select4(L, kLevel2Hypotheses); },
                        [&] { f.fillRows(L); }, [&] { f.smoothness(L, kDisparity, kScore); },
                        [&] { f.hypotheses(L, kLevel2Hypotheses); },
                        [&] { f.upsampleHypotheses(L, kLevel2Hypotheses, kLevel1Hypotheses); }});
}

bool runFlashLevel1(const FlashFrame& f, FrameErrors& e)
{
    const int L = 1;
    // At this level the arms are built after the selection, for the hypotheses only.
    return runSteps(e, {[&] { f.select4(L, kLevel1Hypotheses); }, [&] { f.fillRows(L); },
                        [&] { f.smoothness(L, kDisparity, kScore); }, [&] { f.grayArms(L); },
                        [&] { f.hypotheses(L, kLevel1Hypotheses); },
                        [&] { f.upsampleHypotheses(L, kLevel1Hypotheses, kLevel0Hypotheses); }});
}

namespace {

bool runLevel3(const FlashFrame& f, FrameErrors& e)
{
    const int L = 3;
    const DisparityRange r = f.range(L);
    return runSteps(e, {[&] { f.grayArms(L); }, [&] { f.score(L); },
                        [&] {
                            aggregateDsiCrossArms(f.ctx, f.volume(), f.width(L), f.height(L), f.P,
                                                  f.strideBytes(L), r.minimum, r.maximum);
                        },
                        // The smoothness weight replaces the ambiguity before it is read.
                        [&] { f.selectWta(L, kRightLeftCoarse, kLevel3Sigma, false); },
                        [&] { f.crossCheck(L, kRightLeftCoarse, kCoarseCrossCheck); },
                        [&] { f.fillRows(L); }, [&] { f.smoothness(L, kDisparity, kScore); },
                        [&] { f.hypotheses(L, kLevel3Hypotheses); },
                        [&] { f.upsampleHypotheses(L, kLevel3Hypotheses, kLevel2Hypotheses); }});
}

bool runLevel0(const FlashFrame& f, FrameErrors& e)
{
    const StereoDispGpu& c = f.ctx;
    const ComputeParam& q = f.param;
    const uint32_t w = f.width(0), h = f.height(0), Pf = f.Pf;
    const DisparityRange r = f.range(0);
    const HypothesisPlanes& hyp = kLevel0Hypotheses;
    const float sigma = flashLevel0Sigma(q._lambdaDataAdCensus, q._tetaCouplingAdCensus,
                                         q._offsetDisparityRefinement);
    const auto median = [&](uint32_t from, uint32_t to) {
        medianFilter(f.p(from), f.p(to), w, h, Pf);
    };
    const auto p = [&](uint32_t k) { return f.p(k); };
    return runSteps(
        e,
        {// Census cost, multi-hypothesis rescoring and both selections in one pass; the
         // ambiguity is the frame's score, formed only when it is downloaded.
         [&] {
             selectFlashLevel0(c, f.grayRef(), f.grayOther(), f.grayRefPitch(), f.grayOtherPitch(),
                               f.volume(), p(hyp.left), p(hyp.right), p(hyp.top), p(hyp.bottom),
                               p(kDisparity), p(kRightLeftFine),
                               q._activScoreDownload ? p(kScore) : nullptr, w, h, Pf, r.maximum,
                               r.minimum, q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                               q._offsetDisparityRefinement, sigma, q._ecartTypeFindMin);
         },
         // Each disparity map filtered twice.
         [&] { median(kDisparity, kMedianSpare); }, [&] { median(kMedianSpare, kDisparity); },
         [&] { median(kRightLeftFine, kMedianSpare); },
         [&] { median(kMedianSpare, kRightLeftFine); },
         [&] { f.crossCheck(0, kRightLeftFine, kFineCrossCheck); },
         [&] { filterSpeckles(c, p(kDisparity), p(kOcclusion), w, h, Pf, Pf, kSpeckleDistance); },
         [&] {
             // Only the reference image's arms are read (by the bin filter).
             buildDtArmsRgba(c, f.rgbaRef(), nullptr, w, h, c._widthRgbaPitchBytes,
                             c._widthRgbaPitchBytes, kRgbaArmRangeScale, kRgbaArmSpaceScale);
         },
         [&] { fillOcclusions(c, p(kDisparity), p(kOcclusion), w, h, Pf, Pf); },
         [&] { f.smoothness(0, kDisparity, kBinWeight); },
         [&] {
             // The warping constraint rewrites the occlusion map next. A pixel with nothing but
             // fill values along its arms keeps the fill value rather than the disparity of a bin
             // outside the range.
             mFilterDisparity(c, p(kDisparity), p(kOcclusion), p(kBinWeight), p(kDisparity), w, h,
                              Pf, Pf, Pf, Pf, r.minimum, r.maximum, kBinSamplingRate,
                              /*rewriteOcclusion=*/false, /*fillOutsideRange=*/true);
         },
         [&] {
             applyWarpingConstraint(c, p(kDisparity), p(kOcclusion), w, h, Pf, Pf,
                                    kWarpingThreshold, true);
         },
         // The occlusion map filtered twice through the spare plane.
         [&] { median(kOcclusion, kInverseDisparity); },
         [&] { median(kInverseDisparity, kOcclusion); },
         [&] { computeNdMap(p(kDisparity), p(kInverseDisparity), w, h, Pf, Pf); },
         // Speckles of the inverse-disparity map are marked in the occlusion map.
         [&] {
             filterSpeckles(c, p(kInverseDisparity), p(kOcclusion), w, h, Pf, Pf,
                            kInverseSpeckleDistance);
         }});
}

// Copies the score and the disparity (plus the occlusion map when asked) to the frame's planes.
bool writeOutputs(const FlashFrame& f, FrameErrors& e)
{
    return (!f.param._activScoreDownload || writeScoreOutput(f, e, kScore)) &&
           writeDisparityOutput(f, e, kDisparity, kOcclusion, kOutputSum);
}

}  // namespace

int computeFlashDisparity(StereoDispGpu* ctx, ComputeParam* param, FrameOutput* frame)
{
    FrameErrors e;
    if (!ctx || !param || !frame || !frameFits(*ctx, *frame)) return cudaErrorInvalidValue;
    const FlashFrame f(*ctx, *param, *frame);
    (void)(runSteps(e, {[&] { buildImagePyramidPair(*ctx); }}) && runLevel3(f, e) &&
           runFlashLevel2(f, e) && runFlashLevel1(f, e) && runLevel0(f, e) && writeOutputs(f, e));
    return e.first();
}

int processFlashFromHost(StereoDispGpu* ctx, ComputeParam* param)
{
    return processFrameFromHost(ctx, param, GrayConversion::kDirect, computeFlashDisparity);
}

int processFlashOnDevice(StereoDispGpu* ctx, ComputeParam* param)
{
    return processFrameOnDevice(ctx, param, GrayConversion::kDirect, computeFlashDisparity);
}

uint32_t runFlashPipeline(void* handle, ComputeParam* param)
{
    return runGuardedFrame(handle, param, processFlashOnDevice);
}
