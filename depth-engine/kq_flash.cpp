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

namespace {

// Sigma of the level-3 selection; thresholds and scales of the fixed steps.
constexpr float kLevel3Sigma = 0.4f;
constexpr float kCoarseCrossCheck = 1.0f;
constexpr float kFineCrossCheck = 2.0f;
constexpr float kSmoothnessDistance = 1.0f;
constexpr float kSpeckleDistance = 5.0f;
constexpr float kInverseSpeckleDistance = 0.015f;
constexpr float kRgbaArmRangeScale = 60.0f;
constexpr float kRgbaArmSpaceScale = 5.0f;
constexpr float kBinSamplingRate = 0.25f;
constexpr float kWarpingThreshold = 1.9f;

// A frame with the Flash steps that several levels (and the regression pipeline) repeat.
struct FlashFrame : PipelineFrame {
    using PipelineFrame::PipelineFrame;
    DisparityRange range(int level) const { return levelDisparityRange(ctx, level); }

    // The census cost volume of a coarse level (both images of the level, left first).
    void score(int level) const
    {
        const DisparityRange r = range(level);
        computeFlashScore(ctx, ctx.leftImageLvlPtr[level], ctx.rightImageLvlPtr[level], p(0), p(1),
                          volume(), width(level), height(level), ctx.leftImageLvlPitch[level],
                          ctx.rightImageLvlPitch[level], P, P, P, strideBytes(level), r.minimum,
                          r.maximum);
    }
    void grayArms(int level) const
    {
        buildDtArmsGray(ctx, ctx.leftImageLvlPtr[level], ctx.rightImageLvlPtr[level], width(level),
                        height(level), ctx.leftImageLvlPitch[level], ctx.rightImageLvlPitch[level],
                        param._alphaTvFilter, param._betaTvFilter);
    }
    void fillRows(int level) const
    {
        fillOcclusionsRows(p(2), p(3), p(2), width(level), height(level), Pf, Pf, Pf);
    }
    void smoothness(int level, uint32_t from, uint32_t to) const
    {
        computeSmoothnessWeight(p(from), p(to), width(level), height(level), Pf, Pf,
                                kSmoothnessDistance);
    }
    // Hypotheses left, right, top, bottom of the level's disparity p2 weighted by p9.
    void hypotheses(int level, uint32_t l, uint32_t r, uint32_t t, uint32_t b) const
    {
        computeDirectionalHypotheses(ctx, p(2), p(9), p(l), p(r), p(t), p(b), width(level),
                                     height(level), Pf, Pf, Pf);
    }
    // Enlarges plane `from` of the level into plane `to` at the next finer level, doubled.
    void upsample(int level, uint32_t from, uint32_t to) const
    {
        upsampleDisparity(p(from), p(to), width(level), height(level), width(level - 1),
                          height(level - 1), P, P, true);
    }
    // The four-hypothesis selection into disparity p2 and occlusion p3.
    void select4(int level, uint32_t l, uint32_t r, uint32_t t, uint32_t b) const
    {
        const DisparityRange d = range(level);
        selectDisparity4HypothesisOcclusion(volume(), p(l), p(r), p(t), p(b), p(2), p(3),
                                            width(level), height(level), Pf, Pf, Pf, Pf,
                                            param._tetaCouplingAdCensus, param._lambdaDataAdCensus,
                                            param._offsetDisparityRefinement, d.maximum, d.minimum);
    }
};

bool runLevel3(const FlashFrame& f, FrameErrors& e)
{
    const int L = 3;
    const uint32_t w = f.width(L), h = f.height(L);
    const DisparityRange r = f.range(L);
    return runSteps(e, {[&] { f.grayArms(L); }, [&] { f.score(L); },
                        [&] {
                            aggregateDsiCrossArms(f.ctx, f.volume(), w, h, f.P, f.strideBytes(L),
                                                  r.minimum, r.maximum);
                        },
                        [&] {
                            selectDisparityWtaSigma(f.volume(), f.p(2), f.p(4), f.p(9), w, h, f.Pf,
                                                    f.Pf, f.Pf, f.Pf, r.maximum, r.minimum,
                                                    kLevel3Sigma, f.param._ecartTypeFindMin);
                        },
                        [&] {
                            crossCheckDisparity(f.p(2), f.p(4), f.p(3), f.p(5), w, h, f.Pf, f.Pf,
                                                f.Pf, f.Pf, kCoarseCrossCheck);
                        },
                        [&] { f.fillRows(L); }, [&] { f.smoothness(L, 2, 9); },
                        [&] { f.hypotheses(L, 5, 6, 7, 8); },
                        // Left, right, top, bottom move to p4 .. p7 at level 2.
                        [&] { f.upsample(L, 5, 4); }, [&] { f.upsample(L, 6, 5); },
                        [&] { f.upsample(L, 7, 6); }, [&] { f.upsample(L, 8, 7); }});
}

bool runLevel2(const FlashFrame& f, FrameErrors& e)
{
    const int L = 2;
    return runSteps(e, {[&] { f.grayArms(L); }, [&] { f.score(L); },
                        [&] { f.select4(L, 4, 5, 6, 7); }, [&] { f.fillRows(L); },
                        [&] { f.smoothness(L, 2, 9); }, [&] { f.hypotheses(L, 4, 5, 6, 7); },
                        // Left, right, top, bottom move to p8, p4, p5, p6 at level 1.
                        [&] { f.upsample(L, 4, 8); }, [&] { f.upsample(L, 5, 4); },
                        [&] { f.upsample(L, 6, 5); }, [&] { f.upsample(L, 7, 6); }});
}

bool runLevel1(const FlashFrame& f, FrameErrors& e)
{
    const int L = 1;
    // At this level the arms are built after the selection, for the hypotheses only.
    return runSteps(e, {[&] { f.score(L); }, [&] { f.select4(L, 8, 4, 5, 6); },
                        [&] { f.fillRows(L); }, [&] { f.smoothness(L, 2, 9); },
                        [&] { f.grayArms(L); }, [&] { f.hypotheses(L, 8, 4, 5, 6); },
                        // Left, right, top, bottom move to p7, p8, p4, p5 at level 0.
                        [&] { f.upsample(L, 8, 7); }, [&] { f.upsample(L, 4, 8); },
                        [&] { f.upsample(L, 5, 4); }, [&] { f.upsample(L, 6, 5); }});
}

bool runLevel0(const FlashFrame& f, FrameErrors& e)
{
    const StereoDispGpu& c = f.ctx;
    const ComputeParam& q = f.param;
    const uint32_t w = f.width(0), h = f.height(0), Pf = f.Pf;
    const DisparityRange r = f.range(0);
    const float sigma = flashLevel0Sigma(q._lambdaDataAdCensus, q._tetaCouplingAdCensus,
                                         q._offsetDisparityRefinement);
    const auto median = [&](uint32_t from, uint32_t to) {
        medianFilter(f.p(from), f.p(to), w, h, Pf);
    };
    const auto p = [&](uint32_t k) { return f.p(k); };
    return runSteps(
        e,
        {[&] {
             computeFlashScore(c, f.grayRef(), f.grayOther(), p(0), p(1), f.volume(), w, h,
                               f.grayRefPitch(), f.grayOtherPitch(), f.P, f.P, f.P,
                               f.strideBytes(0), r.minimum, r.maximum);
         },
         // Hypotheses left p7, right p8, top p4, bottom p5.
         [&] {
             computeMultiHypothesisScore(f.volume(), p(7), p(8), p(4), p(5), w, h, Pf,
                                         f.strideFloats(0), Pf, r.maximum, r.minimum,
                                         q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                                         q._offsetDisparityRefinement);
         },
         [&] {
             selectDisparityWtaSigma(f.volume(), p(2), p(6), p(9), w, h, Pf, Pf, Pf, Pf, r.maximum,
                                     r.minimum, sigma, q._ecartTypeFindMin);
         },
         [&] { median(2, 8); }, [&] { median(8, 2); }, [&] { median(6, 8); }, [&] { median(8, 6); },
         [&] {
             crossCheckDisparity(p(2), p(6), p(3), p(5), w, h, Pf, Pf, Pf, Pf, kFineCrossCheck);
         },
         [&] { filterSpeckles(c, p(2), p(3), w, h, Pf, Pf, kSpeckleDistance); },
         [&] {
             buildDtArmsRgba(c, f.rgbaRef(), f.rgbaOther(), w, h, c._widthRgbaPitchBytes,
                             c._widthRgbaPitchBytes, kRgbaArmRangeScale, kRgbaArmSpaceScale);
         },
         [&] { fillOcclusions(c, p(2), p(3), w, h, Pf, Pf); }, [&] { f.smoothness(0, 2, 5); },
         [&] {
             mFilterDisparity(c, p(2), p(3), p(5), p(2), w, h, Pf, Pf, Pf, Pf, r.minimum, r.maximum,
                              kBinSamplingRate);
         },
         [&] { applyWarpingConstraint(c, p(2), p(3), w, h, Pf, Pf, kWarpingThreshold, true); },
         [&] { median(3, 6); }, [&] { median(6, 3); },
         [&] { computeNdMap(p(2), p(6), w, h, Pf, Pf); },
         // Speckles of the inverse-disparity map are marked in the occlusion map.
         [&] { filterSpeckles(c, p(6), p(3), w, h, Pf, Pf, kInverseSpeckleDistance); }});
}

// Copies the score p9 and the disparity (plus the occlusion map when asked) to the frame's
// planes.
bool writeOutputs(const FlashFrame& f, FrameErrors& e)
{
    return (!f.param._activScoreDownload || writeScoreOutput(f, e, 9)) &&
           writeDisparityOutput(f, e, 2, 3, 6);
}

}  // namespace

int computeFlashDisparity(StereoDispGpu* ctx, ComputeParam* param, FrameOutput* frame)
{
    FrameErrors e;
    if (!ctx || !param || !frame || !frameFits(*ctx, *frame)) return cudaErrorInvalidValue;
    const FlashFrame f(*ctx, *param, *frame);
    (void)(runSteps(e, {[&] { buildImagePyramidPair(*ctx); }}) && runLevel3(f, e) &&
           runLevel2(f, e) && runLevel1(f, e) && runLevel0(f, e) && writeOutputs(f, e));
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
