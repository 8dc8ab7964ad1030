// The Dragon pipeline: a cost volume of census (on Gabor responses), gradient-orientation and
// absolute-difference costs, winner-take-all at level 3, a coupled refinement around the enlarged
// coarser disparity at levels 2 and 1, a Bayesian merge of the full-range volume with that
// disparity at level 0, then colour-guided filters of which one blends in the previous frame.
// All work goes to the default stream.
#include "kq_dragon.h"

#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/domainTransform.h"
#include "Modules/Filter/smallFilters.h"
#include "Modules/Occlusion/occlusion.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/pyramid.h"
#include "Modules/Wta/wta.h"
#include "dragonScore.h"
#include "fennick.h"
#include "kq_pipeline.h"

using namespace dragon;

DisparityRange dragonLevelRange(const StereoDispGpu& ctx, int level)
{
    if (level == 0) return {ctx._minDisparity, ctx._maxDisparity};
    const DisparityRange coarse = levelDisparityRange(ctx, 3);
    const int32_t scale = 1 << (3 - level);
    return {coarse.minimum * scale, coarse.maximum * scale};
}

int32_t dragonRefinementOffset(int32_t offset, int level) { return offset / (1 << level); }

namespace {

struct DragonFrame : PipelineFrame {
    StereoDispGpu& context;  // the arm builder records its sizes in it
    DragonFrame(StereoDispGpu& c, const ComputeParam& p, const FrameOutput& f)
        : PipelineFrame(c, p, f), context(c)
    {
    }
    DisparityRange range(int level) const { return dragonLevelRange(ctx, level); }

    // The level's cost volume from its two grey images (the reference view's pair at level 0),
    // aggregated along the arms when `aggregate`.
    void score(int level, bool aggregate) const
    {
        const DisparityRange r = range(level);
        const uint8_t* first = level == 0 ? grayRef() : ctx.leftImageLvlPtr[level];
        const uint8_t* second = level == 0 ? grayOther() : ctx.rightImageLvlPtr[level];
        const uint32_t firstPitch = level == 0 ? grayRefPitch() : ctx.leftImageLvlPitch[level];
        const uint32_t secondPitch = level == 0 ? grayOtherPitch() : ctx.rightImageLvlPitch[level];
        (aggregate ? generateDragonDsi : computeDragonScore)(
            ctx, first, second, p(kGradientNormFirst), p(kGradientNormSecond),
            ctx.d_pxGradientLeftImage, ctx.d_pyGradientLeftImage, ctx.d_pxGradientRightImage,
            ctx.d_pyGradientRightImage, volume(), width(level), height(level), firstPitch,
            secondPitch, ctx._widthPitchBytes, P, P, strideBytes(level), r.maximum, r.minimum,
            &param);
    }
    void grayArms(int level, float rangeScale, float spaceScale) const
    {
        buildDtArmsGray(ctx, level == 0 ? grayRef() : ctx.leftImageLvlPtr[level],
                        level == 0 ? grayOther() : ctx.rightImageLvlPtr[level], width(level),
                        height(level), level == 0 ? grayRefPitch() : ctx.leftImageLvlPitch[level],
                        level == 0 ? grayOtherPitch() : ctx.rightImageLvlPitch[level], rangeScale,
                        spaceScale);
    }
    void dtFilter(int level) const
    {
        dtFilterDisparity(ctx, p(kDisparity), width(level), height(level), Pf, kDtFilterIterations,
                          true);
    }
    // The level's disparity enlarged into the reference plane of the next finer level, doubled.
    void upsample(int level) const
    {
        upsampleDisparity(p(kDisparity), p(kReference), width(level), height(level),
                          width(level - 1), height(level - 1), P, P, true);
    }
    void fillWeighted(uint32_t from, uint32_t to) const
    {
        fillOcclusionsWeighted(p(from), p(to), p(kScore), p(kScore), p(kOcclusion), width(0),
                               height(0), Pf, Pf, Pf, Pf, Pf);
    }
};

bool runLevel3(const DragonFrame& f, FrameErrors& e)
{
    const int L = 3;
    const uint32_t w = f.width(L), h = f.height(L), Pf = f.Pf;
    const DisparityRange r = f.range(L);
    const ComputeParam& q = f.param;
    const dim3 grid(divUp(w, kLevel3BlockWidth), divUp(h, kLevel3BlockHeight), 1);
    const dim3 block(kLevel3BlockWidth, kLevel3BlockHeight, 1);
    const auto p = [&](uint32_t k) { return f.p(k); };
    return runSteps(
        e,
        {[&] {
             f.grayArms(L, float(q._colorThreshold),
                        float(q._horizontalSpaceThresholdCbaFilter >> 3));
         },
         [&] { f.score(L, true); },
         [&] {
             selectLeftRightDisparity(f.volume(), p(kDisparity), p(kScore), w, h, Pf,
                                      f.strideFloats(L), Pf, Pf, r.minimum, r.maximum, grid, block);
         },
         [&] {
             selectRightLeftDisparity(f.volume(), p(kRightLeft), p(kRightLeftScore), w, h, Pf,
                                      f.strideFloats(L), Pf, Pf, r.minimum, r.maximum, grid, block);
         },
         [&] {
             crossCheckDisparity(p(kDisparity), p(kRightLeft), p(kOcclusion),
                                 p(kRightLeftOcclusion), w, h, Pf, Pf, Pf, Pf, kCoarseCrossCheck);
         },
         [&] {
             filterSpeckles(f.ctx, p(kDisparity), p(kOcclusion), w, h, Pf, Pf, kSpeckleDistance);
         },
         [&] {
             e.noteNpp(
                 nppiSet_32f_C1R(0.0f, p(kRightLeftOcclusion), int(f.P), NppiSize{int(w), int(h)}));
         },
         [&] { fillOcclusions(f.ctx, p(kDisparity), p(kOcclusion), w, h, Pf, Pf); },
         [&] { f.dtFilter(L); }, [&] { f.upsample(L); }});
}

// Levels 2 and 1: the coupled refinement around the enlarged coarser disparity.
bool runRefinementLevel(const DragonFrame& f, int L, FrameErrors& e)
{
    const ComputeParam& q = f.param;
    const DisparityRange r = f.range(L);
    return runSteps(e, {[&] { f.score(L, false); },
                        [&] {
                            refineDisparityCoupled(
                                f.volume(), f.p(kReference), f.p(kDisparity), f.width(L),
                                f.height(L), f.Pf, f.Pf, f.Pf, q._tetaCouplingAdCensus,
                                q._lambdaDataAdCensus,
                                dragonRefinementOffset(q._offsetDisparityRefinement, L), r.maximum,
                                r.minimum, q._ecartTypeFindMin);
                        },
                        [&] { f.grayArms(L, q._alphaTv, q._betaTv); }, [&] { f.dtFilter(L); },
                        [&] { f.upsample(L); }});
}

// Level 0 up to the score: the Bayesian merge, the warping constraint and the speckle passes.
bool runMergeLevel(const DragonFrame& f, FrameErrors& e)
{
    const ComputeParam& q = f.param;
    const uint32_t w = f.width(0), h = f.height(0), Pf = f.Pf;
    const DisparityRange r = f.range(0);
    const auto p = [&](uint32_t k) { return f.p(k); };
    const auto speckles = [&] {
        filterSpeckles(f.ctx, p(kDisparity), p(kOcclusion), w, h, Pf, Pf, q._alphaTvFilter);
    };
    return runSteps(
        e, {[&] { f.grayArms(0, q._uScaleTvFilter, q._vScaleTvFilter); }, [&] { f.score(0, true); },
            [&] {
                mergeDisparityBayes(f.volume(), p(kReference), p(kDisparity), p(kScore), w, h, Pf,
                                    Pf, Pf, Pf, r.maximum, r.minimum, q._tetaCouplingTvFilter,
                                    q._lambdaDataTvFilter);
            },
            [&] {
                applyWarpingConstraint(f.ctx, p(kDisparity), p(kOcclusion), w, h, Pf, Pf,
                                       q._occlusionThreshold, true);
            },
            speckles, speckles});
}

// The first frame after initialisation is its own previous frame: its disparity and its left
// colour image seed the previous-frame buffers, so that its result never depends on what their
// allocation held.
bool seedPreviousFrame(const DragonFrame& f, FrameErrors& e)
{
    StereoDispGpu& c = f.context;
    if (c.init) return true;
    c.init = true;
    return e.note(cudaMemcpy2D(c.d_pfPrevImageDisprity_0, f.P, f.p(kDisparity), f.P,
                               size_t(f.width(0)) * sizeof(float), f.height(0),
                               cudaMemcpyDeviceToDevice)) &&
           e.note(cudaMemcpy2D(c.d_pImageLeftPrevRgba, c._widthRgbaPitchBytes, c.d_pImageLeftRgba,
                               c._widthRgbaPitchBytes, size_t(f.width(0)) * 4, f.height(0),
                               cudaMemcpyDeviceToDevice));
}

// Level 0 after the score: the colour-guided refinement with the temporal blend, then the
// current frame stored as the previous one (always the left colour image).
bool runGuidedLevel(const DragonFrame& f, ComputeParam& param, FrameErrors& e)
{
    StereoDispGpu& c = f.context;
    const uint32_t w = f.width(0), h = f.height(0), P = f.P, Pf = f.Pf;
    const DisparityRange r = f.range(0);
    const uint32_t rgbaPitch = c._widthRgbaPitchBytes;
    const auto* ref = reinterpret_cast<const uint8_t*>(f.rgbaRef());
    const auto p = [&](uint32_t k) { return f.p(k); };
    param._nbIterCbaFilter = kCbaFilterIterations;
    return runSteps(e, {[&] {
                            buildDtArmsRgba(c, f.rgbaRef(), f.rgbaOther(), w, h, rgbaPitch,
                                            rgbaPitch, kRgbaArmRangeScale, kRgbaArmSpaceScale);
                        },
                        [&] { f.fillWeighted(kDisparity, kFilled); },
                        [&] {
                            mFilterDisparity(c, p(kFilled), p(kOcclusion), p(kScore), p(kFilled), w,
                                             h, Pf, Pf, Pf, Pf, r.minimum, r.maximum,
                                             kBinSamplingRate);
                        },
                        [&] {
                            computeSmoothnessWeight(p(kFilled), p(kScore), w, h, Pf, Pf,
                                                    kSmoothnessDistance);
                        },
                        [&] { f.fillWeighted(kFilled, kDisparity); },
                        [&] {
                            buildCbaArms(c, ref, p(kScore), w, h, rgbaPitch, P,
                                         param._colorThresholdCbaFilter,
                                         param._verticalSpaceThresholdCbaFilter,
                                         param._verticalSpaceThresholdCbaFilter, 0, 0, false);
                        }}) &&
           seedPreviousFrame(f, e) &&
           runSteps(e, {[&] {
                            cbaFilterDisparity(
                                c, p(kDisparity), p(kDisparity), c.d_pfPrevImageDisprity_0,
                                c.d_pImageLeftPrevRgba, ref, p(kScore), p(kOcclusion), w, h, P, P,
                                P, rgbaPitch / 4, rgbaPitch / 4, Pf, Pf, float(r.minimum),
                                float(r.maximum), uint32_t(param._nbIterCbaFilter),
                                param._activtemporalFiltering);
                        },
                        [&] {
                            guidedFilterDisparity(c, ref, p(kDisparity), p(kDisparity), w, h,
                                                  kGuidedRadius, kGuidedEpsilon, rgbaPitch, P, P);
                        }}) &&
           // The guided filter's local linear fit to the colours can extrapolate past the values
           // it smooths: near depth edges, and on tiny images where its window holds a handful of
           // pixels (and where the bin filter's bins a step outside the range can win everywhere).
           // Its result is held within the margin before it becomes the output and the previous
           // frame.
           runSteps(e, {[&] {
                        clampDisparity(p(kDisparity), w, h, Pf, float(r.minimum) - kSubPixelMargin,
                                       float(r.maximum) + kSubPixelMargin);
                    }}) &&
           e.note(cudaMemcpy2D(c.d_pfPrevImageDisprity_0, P, p(kDisparity), P,
                               size_t(w) * sizeof(float), h, cudaMemcpyDeviceToDevice)) &&
           e.note(cudaMemcpy2D(c.d_pImageLeftPrevRgba, rgbaPitch, c.d_pImageLeftRgba, rgbaPitch,
                               size_t(w) * 4, h, cudaMemcpyDeviceToDevice));
}

}  // namespace

int computeDragonDisparity(StereoDispGpu* ctx, ComputeParam* param, FrameOutput* frame)
{
    FrameErrors e;
    if (!ctx || !param || !frame || !frameFits(*ctx, *frame)) return cudaErrorInvalidValue;
    const DragonFrame f(*ctx, *param, *frame);
    (void)(runSteps(e, {[&] { buildImagePyramid(*ctx); }}) && runLevel3(f, e) &&
           runRefinementLevel(f, 2, e) && runRefinementLevel(f, 1, e) && runMergeLevel(f, e) &&
           (!param->_activScoreDownload || writeScoreOutput(f, e, kScore)) &&
           runGuidedLevel(f, *param, e) &&
           writeDisparityOutput(f, e, kDisparity, kOcclusion, kOutputSum));
    return e.first();
}

int processDragonFromHost(StereoDispGpu* ctx, ComputeParam* param)
{
    return processFrameFromHost(ctx, param, GrayConversion::kTexture, computeDragonDisparity);
}

int processDragonOnDevice(StereoDispGpu* ctx, ComputeParam* param)
{
    return processFrameOnDevice(ctx, param, GrayConversion::kDirect, computeDragonDisparity);
}

uint32_t runDragonPipeline(void* handle, ComputeParam* param)
{
    return runGuardedFrame(handle, param, processDragonOnDevice);
}
