// KQCalibration per frame: GPU rectification of both images through the uploaded tables, the
// right image's colour gains, and their update from the channel means of the rectified pair.
#include <algorithm>
#include <cmath>

#include "KQCalibration.h"
#include "KqGpuKernels.h"
#include "gpu/npp.h"
#include "gpu/runtime.h"

namespace kq::calib {

namespace {

// The CUDA error that stands for an image-function failure.
int nppError(NppStatus status)
{
    // Image-function errors are negative. Each one is mapped to a CUDA code so that both frame
    // calls return one kind of error, and anything unlisted becomes cudaErrorUnknown.
    if (status >= NPP_SUCCESS) return cudaSuccess;  // positive values are warnings
    switch (status) {
        case NPP_MEMORY_ALLOCATION_ERR:
            return cudaErrorMemoryAllocation;
        case NPP_NULL_POINTER_ERROR:
        case NPP_SIZE_ERROR:
        case NPP_STEP_ERROR:
            return cudaErrorInvalidValue;
        case NPP_CUDA_KERNEL_EXECUTION_ERROR: {
            // Reading the pending launch error also clears it, so the frame's later
            // cudaGetLastError calls do not report it a second time. When nothing is pending, a
            // generic launch failure stands in.
            const cudaError_t e = cudaGetLastError();
            return e != cudaSuccess ? e : cudaErrorLaunchFailure;
        }
        default:
            return cudaErrorUnknown;
    }
}

// The first error of a frame; later ones are dropped.
struct FrameStatus {
    // Holds the first non-zero code of a frame. For example, cuda(0), then cuda(2), then cuda(700)
    // leaves first at 2.
    int first = cudaSuccess;
    void cuda(int e)
    {
        if (first == cudaSuccess) first = e;
    }
    void npp(NppStatus s) { cuda(nppError(s)); }
    bool ok() const { return first == cudaSuccess; }
};

// The gain as the kernel takes it: a value that is not finite as a float never reaches it.
float kernelGain(double g)
{
    // A double can be finite and still overflow a float. For example, 1e39 casts to infinity and
    // is sent as 1.0, so the right image is not wiped by an infinite gain.
    const float f = static_cast<float>(g);
    return std::isfinite(f) ? f : 1.0f;
}

}  // namespace

void KQCalibration::updateGains()
{
    // Each frame closes a fifth of the relative difference of the means, by at most 10 %.
    for (int c = 0; c < 3; ++c) {
        // Zero and NaN means are both skipped, because the comparison is false for each.
        if (!(rightMean_[c] > 0.0)) continue;  // a black channel gives no ratio
        // Worked examples: left 120 and right 100 give (0.2 / 5) + 1 = 1.04. Left 200 and right
        // 100 give 1.2, clamped to 1.1. Left 0 gives 0.8, clamped to 0.9.
        const double r = std::clamp((leftMean_[c] / rightMean_[c] - 1.0) / 5.0 + 1.0, 0.9, 1.1);
        const double g = gains_[c] * r;
        // The old gain is kept when the product would no longer fit a float, so kernelGain never
        // has to fall back to 1.
        if (std::isfinite(g) && std::isfinite(static_cast<float>(g))) gains_[c] = g;
    }
}

int KQCalibration::ProcessImages_GPUInOut(unsigned char* left, unsigned char* right,
                                          bool updateGainsFlag, bool /*ignored*/)
{
    if (!initialised_) return kNotInitialised;
    if (left == nullptr || right == nullptr || left == right) return cudaErrorInvalidValue;
    // An error left pending by earlier work is not this frame's.
    cudaGetLastError();
    FrameStatus status;
    status.cuda(makeCurrent());
    if (!status.ok()) return status.first;

    const NppiSize roi{width_, height_};
    // tablePitch_ is in bytes, but the kernel steps in floats. For example, a 2048-byte pitch
    // gives a step of 512.
    const unsigned mapStep = static_cast<unsigned>(tablePitch_ / sizeof(float));
    // Both images are rectified into the object's buffers, not in place. The left one keeps unit
    // gains, because only the right image is matched to the left.
    KqCuRectification(left, leftBuffer_, leftX_, leftY_, leftPitch_, mapStep, roi, channels_, 1.0f,
                      1.0f, 1.0f, 0);
    status.cuda(cudaGetLastError());
    KqCuRectification(right, rightBuffer_, rightX_, rightY_, rightPitch_, mapStep, roi, channels_,
                      kernelGain(gains_[0]), kernelGain(gains_[1]), kernelGain(gains_[2]), 0);
    status.cuda(cudaGetLastError());

    // The means come from this frame's rectified buffers. The new gains therefore take effect from
    // the next frame, since this right image was already scaled with the old ones.
    if (updateGainsFlag && status.ok()) {
        const bool four = channels_ == 4;
        status.npp(
            four ? nppiMean_8u_C4R(leftBuffer_, leftPitch_, roi, leftScratch_, leftMeanDevice_)
                 : nppiMean_8u_C3R(leftBuffer_, leftPitch_, roi, leftScratch_, leftMeanDevice_));
        status.npp(
            four
                ? nppiMean_8u_C4R(rightBuffer_, rightPitch_, roi, rightScratch_, rightMeanDevice_)
                : nppiMean_8u_C3R(rightBuffer_, rightPitch_, roi, rightScratch_, rightMeanDevice_));
        // The 3-channel mean writes 3 doubles and the 4-channel mean writes 4. Only those bytes
        // are copied, and updateGains reads channels 0 to 2.
        const size_t bytes = channels_ * sizeof(double);
        if (status.ok())
            status.cuda(cudaMemcpy(leftMean_, leftMeanDevice_, bytes, cudaMemcpyDeviceToHost));
        if (status.ok())
            status.cuda(cudaMemcpy(rightMean_, rightMeanDevice_, bytes, cudaMemcpyDeviceToHost));
        if (status.ok()) updateGains();
    }

    // The caller's images are overwritten only when every earlier step succeeded. The copies use
    // the buffers' pitches, so the caller's device images must have those pitches.
    if (status.ok()) {
        const bool four = channels_ == 4;
        status.npp(four ? nppiCopy_8u_C4R(leftBuffer_, leftPitch_, left, leftPitch_, roi)
                        : nppiCopy_8u_C3R(leftBuffer_, leftPitch_, left, leftPitch_, roi));
        status.npp(four ? nppiCopy_8u_C4R(rightBuffer_, rightPitch_, right, rightPitch_, roi)
                        : nppiCopy_8u_C3R(rightBuffer_, rightPitch_, right, rightPitch_, roi));
    }
    // Catches launch errors raised asynchronously by the copies.
    status.cuda(cudaGetLastError());
    return status.first;
}

int KQCalibration::ensureStaging()
{
    // The staging images are allocated on the first host-image frame and kept for later ones.
    if (leftStaging_ != nullptr && rightStaging_ != nullptr) return cudaSuccess;
    int leftPitch = 0, rightPitch = 0;
    if (leftStaging_ == nullptr)
        leftStaging_ = channels_ == 4 ? nppiMalloc_8u_C4(width_, height_, &leftPitch)
                                      : nppiMalloc_8u_C3(width_, height_, &leftPitch);
    if (rightStaging_ == nullptr)
        rightStaging_ = channels_ == 4 ? nppiMalloc_8u_C4(width_, height_, &rightPitch)
                                       : nppiMalloc_8u_C3(width_, height_, &rightPitch);
    int result = cudaSuccess;
    if (leftStaging_ == nullptr || rightStaging_ == nullptr) result = cudaErrorMemoryAllocation;
    // The rectification reads and writes the staging images with the buffers' pitches.
    else if (leftPitch != leftPitch_ || rightPitch != rightPitch_)
        result = cudaErrorInvalidPitchValue;
    // Both images are dropped together, so the next call retries the pair from scratch.
    if (result != cudaSuccess) {
        nppiFree(leftStaging_);
        nppiFree(rightStaging_);
        leftStaging_ = rightStaging_ = nullptr;
    }
    return result;
}

int KQCalibration::ProcessImages_CPUInOut(unsigned char* left, unsigned char* right)
{
    if (!initialised_) return kNotInitialised;
    if (left == nullptr || right == nullptr || left == right) return cudaErrorInvalidValue;
    cudaGetLastError();
    FrameStatus status;
    status.cuda(makeCurrent());
    if (status.ok()) status.cuda(ensureStaging());
    if (!status.ok()) return status.first;

    // Host rows are packed. For example, 3 channels at width 640 give 1920 bytes per row, which
    // cudaMemcpy2D spreads onto the pitched device rows.
    const size_t row = static_cast<size_t>(channels_) * width_;
    status.cuda(
        cudaMemcpy2D(leftStaging_, leftPitch_, left, row, row, height_, cudaMemcpyHostToDevice));
    if (status.ok())
        status.cuda(cudaMemcpy2D(rightStaging_, rightPitch_, right, row, row, height_,
                                 cudaMemcpyHostToDevice));
    // The nested call repeats the context and pointer checks, and always updates the gains.
    if (status.ok()) status.cuda(ProcessImages_GPUInOut(leftStaging_, rightStaging_, true, false));
    // Results reach the host only after the device frame succeeded.
    if (status.ok())
        status.cuda(cudaMemcpy2D(left, row, leftStaging_, leftPitch_, row, height_,
                                 cudaMemcpyDeviceToHost));
    if (status.ok())
        status.cuda(cudaMemcpy2D(right, row, rightStaging_, rightPitch_, row, height_,
                                 cudaMemcpyDeviceToHost));
    status.cuda(cudaGetLastError());
    return status.first;
}

}  // namespace kq::calib
