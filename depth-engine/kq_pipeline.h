// Machinery shared by the pipelines: the record of a frame's first error, the step runner, the
// planes and sizes of one frame and the check of its output descriptor, and the common parts of
// the entry points (image upload, the descriptors of the host and device paths, the output
// copies, the guarded call).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "fennick.h"
#include "gpu/npp.h"
#include "gpu/runtime.h"
#include "kq_depthcommon.h"

// The first error of one frame. Construction clears any error left pending by earlier calls, so
// that only the frame's own errors are reported. Stage launches report nothing themselves: each
// note() reads (and clears) the pending launch error as well.
class FrameErrors {
public:
    FrameErrors() { cudaGetLastError(); }

    // Records the result of a runtime call (or only the pending launch errors); true while the
    // frame has met no error.
    bool note(cudaError_t result = cudaSuccess)
    {
        const cudaError_t pending = cudaGetLastError();
        if (first_ == cudaSuccess) first_ = result != cudaSuccess ? result : pending;
        return first_ == cudaSuccess;
    }

    // An image function's status: its launch error when one is pending, else a refused call
    // (null pointer, bad step or size) counts as an invalid value.
    bool noteNpp(NppStatus status)
    {
        const cudaError_t pending = cudaGetLastError();
        if (pending != cudaSuccess) return note(pending);
        return note(status == NPP_SUCCESS ? cudaSuccess : cudaErrorInvalidValue);
    }

    cudaError_t first() const { return first_; }

private:
    cudaError_t first_ = cudaSuccess;
};

// Runs the steps in order, reading the launch errors after each; stops at the first error.
bool runSteps(FrameErrors& errors, std::initializer_list<std::function<void()>> steps);

// Whether a frame descriptor fits the context: a non-empty size within level 0 and pipeline
// planes within the work planes. The pipelines refuse any other with cudaErrorInvalidValue.
bool frameFits(const StereoDispGpu& ctx, const FrameOutput& frame);

// The planes and sizes one frame works with. Level 0 has the frame's size, the coarser levels
// the context's; every float plane has the pitch P.
struct PipelineFrame {
    const StereoDispGpu& ctx;
    const ComputeParam& param;
    const FrameOutput& out;
    uint32_t P;   // pitch of every float plane, bytes
    uint32_t Pf;  // the same in floats

    PipelineFrame(const StereoDispGpu& c, const ComputeParam& p, const FrameOutput& f)
        : ctx(c), param(p), out(f), P(c._widthPitchFloatBytes), Pf(c._widthPitchFloatBytes / 4)
    {
    }
    // Pipeline plane p_k.
    float* p(uint32_t k) const { return pipelinePlane(ctx, out, k); }
    float* volume() const { return ctx.d_pTemporalDsi; }
    uint32_t width(int level) const { return level == 0 ? out._width : ctx.widthLvl[level]; }
    uint32_t height(int level) const { return level == 0 ? out._height : ctx.heightLvl[level]; }
    // Plane stride of the level's cost volume, bytes and floats.
    uint32_t strideBytes(int level) const { return P * height(level); }
    uint32_t strideFloats(int level) const { return Pf * height(level); }

    // The level-0 images of the reference view and of the other view: the left ones unless the
    // frame takes the right view as reference (levels 1 to 3 are never swapped).
    const uint8_t* grayRef() const { return gray(out._leftReference); }
    const uint8_t* grayOther() const { return gray(!out._leftReference); }
    uint32_t grayRefPitch() const { return grayPitch(out._leftReference); }
    uint32_t grayOtherPitch() const { return grayPitch(!out._leftReference); }
    const uchar4* rgbaRef() const { return rgba(out._leftReference); }
    const uchar4* rgbaOther() const { return rgba(!out._leftReference); }

private:
    const uint8_t* gray(bool left) const
    {
        return left ? ctx.leftImageLvlPtr[0] : ctx.rightImageLvlPtr[0];
    }
    uint32_t grayPitch(bool left) const
    {
        return left ? ctx.leftImageLvlPitch[0] : ctx.rightImageLvlPitch[0];
    }
    const uchar4* rgba(bool left) const
    {
        return reinterpret_cast<const uchar4*>(left ? ctx.d_pImageLeftRgba : ctx.d_pImageRightRgba);
    }
};

// The planes of the four directional hypotheses of a level (pipeline plane indices).
struct HypothesisPlanes {
    uint32_t left, right, top, bottom;
};

// The pipeline's last step: the disparity plane, or its sum with the occlusion plane (into
// `sumPlane`) when _activOcclusionDetection is set, copied into the frame's disparity output.
bool writeDisparityOutput(const PipelineFrame& f, FrameErrors& e, uint32_t disparityPlane,
                          uint32_t occlusionPlane, uint32_t sumPlane);

// Copies plane p_k into the frame's score output.
bool writeScoreOutput(const PipelineFrame& f, FrameErrors& e, uint32_t scorePlane);

// How an entry point turns the colour pair into grey level 0.
enum class GrayConversion { kDirect, kTexture };

using PipelineFunction = int (*)(StereoDispGpu*, ComputeParam*, FrameOutput*);

// The descriptor of a frame from host memory: the context's level-0 size, work planes D(21)
// (disparity), D(22), D(23) (score), pipeline planes from D(24), the left view as reference.
FrameOutput hostFrameOutput(const StereoDispGpu& ctx);

// One frame from host memory: both colour images copied in and converted, the pipeline run on
// hostFrameOutput(), then the outputs copied to the caller's host buffers. Returns the frame's
// first error.
int processFrameFromHost(StereoDispGpu* ctx, ComputeParam* param, GrayConversion conversion,
                         PipelineFunction pipeline);

// The same from device memory: the pipeline writes the caller's device buffers directly and its
// planes start at D(21). Does not wait for the device.
int processFrameOnDevice(StereoDispGpu* ctx, ComputeParam* param, GrayConversion conversion,
                         PipelineFunction pipeline);

// The guarded call: 8 when the handle is refused (checkDepthCaller), else runs the device-memory
// frame and returns 1 when it failed, 0 otherwise.
uint32_t runGuardedFrame(void* handle, ComputeParam* param,
                         int (*processOnDevice)(StereoDispGpu*, ComputeParam*));
