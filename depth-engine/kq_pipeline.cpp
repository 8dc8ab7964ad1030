// The entry points' common parts and the output steps shared by the pipelines.
#include "kq_pipeline.h"

#include "Modules/Utils/colorConversion.h"

// Each step runs before the pending launch error is read, so a kernel failure is charged to the
// step that launched it; after the first error no later step runs, and an empty list returns true.
bool runSteps(FrameErrors& errors, std::initializer_list<std::function<void()>> steps)
{
    for (const auto& step : steps) {
        step();
        // note() without an argument only picks up and clears the pending launch error, since
        // stage launches return nothing.
        if (!errors.note()) return false;
    }
    return true;
}

bool frameFits(const StereoDispGpu& ctx, const FrameOutput& frame)
{
    // A zero width or height is refused, as is a frame larger than level 0 or a scratch index that
    // would leave too few work planes for the pipeline planes.
    return frame._width > 0 && frame._height > 0 && frame._width <= ctx.widthLvl[0] &&
           frame._height <= ctx.heightLvl[0] &&
           frame._scratchIndex <= kWorkPlaneCount - kFirstEntryPlane - kPipelinePlaneCount;
}

bool writeScoreOutput(const PipelineFrame& f, FrameErrors& e, uint32_t scorePlane)
{
    // Copies width floats per row, so a 640-wide frame copies 2560 bytes per row; the source pitch
    // is the shared plane pitch P.
    return e.note(cudaMemcpy2D(f.out.d_pScore, f.out._scorePitchBytes, f.p(scorePlane), f.P,
                               size_t(f.out._width) * sizeof(float), f.out._height,
                               cudaMemcpyDeviceToDevice));
}

bool writeDisparityOutput(const PipelineFrame& f, FrameErrors& e, uint32_t disparityPlane,
                          uint32_t occlusionPlane, uint32_t sumPlane)
{
    const uint32_t w = f.out._width, h = f.out._height;
    const float* result = f.p(disparityPlane);
    // With occlusion detection, the NPP add writes disparity plus occlusion into sumPlane, and
    // that sum becomes the output. NPP takes its step as an int, hence the casts.
    if (f.param._activOcclusionDetection) {
        const int step = static_cast<int>(f.P);
        const NppiSize roi{static_cast<int>(w), static_cast<int>(h)};
        if (!e.noteNpp(nppiAdd_32f_C1R(f.p(disparityPlane), step, f.p(occlusionPlane), step,
                                       f.p(sumPlane), step, roi)))
            return false;
        result = f.p(sumPlane);
    }
    return e.note(cudaMemcpy2D(f.out.d_pOutputDisparity, f.out._outputDisparityPitchBytes, result,
                               f.P, size_t(w) * sizeof(float), h, cudaMemcpyDeviceToDevice));
}

namespace {

// Copies both colour images into the context and converts them to grey level 0.
bool loadImages(const StereoDispGpu& ctx, const ComputeParam& param, cudaMemcpyKind kind,
                GrayConversion conversion, FrameErrors& e)
{
    // RGBA rows are 4 bytes per pixel, so a 640-wide image copies 2560 bytes per row.
    const size_t row = size_t(ctx.widthLvl[0]) * 4;
    const uint32_t h = ctx.heightLvl[0];
    // The && chain stops at the first failed copy, so grey conversion only runs on fully loaded
    // images.
    return e.note(cudaMemcpy2D(ctx.d_pImageLeftRgba, ctx._widthRgbaPitchBytes, param.h_pLeftImage,
                               param._leftImagePitchBytes, row, h, kind)) &&
           e.note(cudaMemcpy2D(ctx.d_pImageRightRgba, ctx._widthRgbaPitchBytes, param.h_pRightImage,
                               param._rightImagePitchBytes, row, h, kind)) &&
           runSteps(e, {[&] {
                        if (conversion == GrayConversion::kTexture)
                            convertColorToGrayTexture(ctx, 0, 0);
                        else
                            convertColorToGray(ctx, 0, 0);
                    }});
}

}  // namespace

FrameOutput hostFrameOutput(const StereoDispGpu& ctx)
{
    // The three outputs take consecutive work planes from kFirstEntryPlane, all with the float
    // pitch P.
    const uint32_t P = ctx._widthPitchFloatBytes;
    FrameOutput frame{};
    frame._width = ctx.widthLvl[0];
    frame._height = ctx.heightLvl[0];
    frame.d_pOutputDisparity = workPlane(ctx, kFirstEntryPlane);
    frame._outputDisparityPitchBytes = P;
    frame.d_pAux = workPlane(ctx, kFirstEntryPlane + 1);
    frame._auxPitchBytes = P;
    frame.d_pScore = workPlane(ctx, kFirstEntryPlane + 2);
    frame._scorePitchBytes = P;
    frame._leftReference = true;
    frame._scratchIndex = kScratchIndexHost;
    frame._hostTransfer = true;
    return frame;
}

int processFrameFromHost(StereoDispGpu* ctx, ComputeParam* param, GrayConversion conversion,
                         PipelineFunction pipeline)
{
    FrameErrors e;
    if (!ctx || !param) return cudaErrorInvalidValue;
    if (!loadImages(*ctx, *param, cudaMemcpyHostToDevice, conversion, e)) return e.first();
    const uint32_t P = ctx->_widthPitchFloatBytes;
    FrameOutput frame = hostFrameOutput(*ctx);
    // The pipeline's int result is read as a runtime error code, so a refused frame returns
    // cudaErrorInvalidValue here.
    if (!e.note(cudaError_t(pipeline(ctx, param, &frame)))) return e.first();
    const size_t row = size_t(frame._width) * sizeof(float);
    if (!e.note(cudaMemcpy2D(param->h_pOutputDisparity, param->_outputDisparityPitchBytes,
                             frame.d_pOutputDisparity, P, row, frame._height,
                             cudaMemcpyDeviceToHost)))
        return e.first();
    // The score is downloaded only on request; if that copy fails, it is still recorded as the
    // frame's first error.
    if (param->_activScoreDownload)
        e.note(cudaMemcpy2D(param->h_pScore, param->_scorePitchBytes, frame.d_pScore, P, row,
                            frame._height, cudaMemcpyDeviceToHost));
    return e.first();
}

int processFrameOnDevice(StereoDispGpu* ctx, ComputeParam* param, GrayConversion conversion,
                         PipelineFunction pipeline)
{
    FrameErrors e;
    if (!ctx || !param) return cudaErrorInvalidValue;
    if (!loadImages(*ctx, *param, cudaMemcpyDeviceToDevice, conversion, e)) return e.first();
    FrameOutput frame{};
    frame._width = ctx->widthLvl[0];
    frame._height = ctx->heightLvl[0];
    // The caller's h_ pointers are used as device buffers here, and the auxiliary output is
    // absent.
    frame.d_pOutputDisparity = param->h_pOutputDisparity;
    frame._outputDisparityPitchBytes = param->_outputDisparityPitchBytes;
    frame.d_pAux = nullptr;
    frame._auxPitchBytes = 0;
    frame.d_pScore = param->h_pScore;
    frame._scorePitchBytes = param->_scorePitchBytes;
    frame._leftReference = true;
    frame._scratchIndex = kScratchIndexDevice;
    frame._hostTransfer = false;
    // The pipeline's result is returned as is, without a synchronisation, so errors from kernels
    // still running can surface later.
    return pipeline(ctx, param, &frame);
}

uint32_t runGuardedFrame(void* handle, ComputeParam* param,
                         int (*processOnDevice)(StereoDispGpu*, ComputeParam*))
{
    StereoDispGpu* ctx = static_cast<StereoDispGpu*>(handle);
    if (const uint32_t refused = checkDepthCaller(ctx)) return refused;
    const int result = processOnDevice(ctx, param);
    // Reads any launch error left pending after the frame; a failure reported either way becomes
    // kDepthCudaFailure, while a refused handle returns checkDepthCaller's code before anything
    // runs.
    const cudaError_t pending = cudaGetLastError();
    return result != cudaSuccess || pending != cudaSuccess ? kDepthCudaFailure : kDepthSuccess;
}
