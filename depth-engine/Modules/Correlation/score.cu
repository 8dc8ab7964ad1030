// Composite score stages of the coarse-to-fine pipelines: the flash score (census pair and census
// cost) and the multi-hypothesis score, with its temporal form and the hypothesis blend.
#include <cfloat>

#include "Modules/Correlation/correlation.h"
#include "Modules/Correlation/kq_cost.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/kq_stage.h"
#include "gpu/phases.h"
#include "kq_depthcommon.h"

namespace {

// Every cell of the block's pixels, plane after plane (in phases): c = lambda·c + coupling·penalty
// of d against the pixel's hypotheses, read by hypotheses(x, y).
template <bool kTemporal, class Read>
__device__ void rescoreVolume(float* dsi, uint32_t width, uint32_t height, uint32_t dsiPitch,
                              uint32_t offsetDsi, Read hypotheses, int32_t kMinimumDisparity,
                              int32_t kMaximumDisparity, float pre_coupling, float lambdaDataTerm,
                              uint32_t offsetRaffinement)
{
    GPU_PHASES();
    constexpr unsigned kThreads = kBlock2DX * kBlock2DY;
    const float offset = float(offsetRaffinement);
    const int64_t count = int64_t(kMaximumDisparity) - kMinimumDisparity + 1;
    gpu::PerThread<Hypotheses<kTemporal>, kThreads> h;
    GPU_THREAD_LOOP
    {
        const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
        const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
        if (x < width && y < height) GPU_MINE(h) = hypotheses(x, y);
    }
    for (int64_t k = 0; k < count; ++k) {
        const float d = float(kMinimumDisparity + k);
        float* plane = dsi + size_t(k) * offsetDsi;
        GPU_THREAD_LOOP
        {
            const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
            const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
            if (x >= width || y >= height) continue;
            float& c = plane[size_t(y) * dsiPitch + x];
            c = lambdaDataTerm * c + pre_coupling * GPU_MINE(h).penalty(d, offset);
        }
    }
}

}  // namespace

__global__ void multiHypothesisScoreKernel(float* d_pDsi, const float* d_pLeft,
                                           const float* d_pRight, const float* d_pTop,
                                           const float* d_pBottom, uint32_t width, uint32_t height,
                                           uint32_t dsiPitch, uint32_t offsetDsi,
                                           uint32_t directionPitch, int32_t kMinimumDisparity,
                                           int32_t kMaximumDisparity, float pre_coupling,
                                           float lambdaDataTerm, uint32_t offsetRaffinement)
{
    rescoreVolume<false>(
        d_pDsi, width, height, dsiPitch, offsetDsi,
        [&](uint32_t x, uint32_t y) {
            const size_t i = size_t(y) * directionPitch + x;
            return Hypotheses<false>{d_pLeft[i], d_pRight[i], d_pTop[i], d_pBottom[i], 0.0f};
        },
        kMinimumDisparity, kMaximumDisparity, pre_coupling, lambdaDataTerm, offsetRaffinement);
}

__global__ void multiHypothesisScoreTemporalKernel(
    float* d_pDsi, const float* d_pLeft, const float* d_pRight, const float* d_pTop,
    const float* d_pBottom, const float* d_pPrevious, uint32_t width, uint32_t height,
    uint32_t dsiPitch, uint32_t offsetDsi, uint32_t directionPitch, uint32_t previousPitch,
    int32_t kMinimumDisparity, int32_t kMaximumDisparity, float pre_coupling, float lambdaDataTerm,
    uint32_t offsetRaffinement)
{
    rescoreVolume<true>(
        d_pDsi, width, height, dsiPitch, offsetDsi,
        [&](uint32_t x, uint32_t y) {
            const size_t i = size_t(y) * directionPitch + x;
            return Hypotheses<true>{d_pLeft[i], d_pRight[i], d_pTop[i], d_pBottom[i],
                                    d_pPrevious[size_t(y) * previousPitch + x]};
        },
        kMinimumDisparity, kMaximumDisparity, pre_coupling, lambdaDataTerm, offsetRaffinement);
}

__global__ void copyPreviousHypothesisKernel(float* current, const float* previous, uint32_t width,
                                             uint32_t height, uint32_t currentPitch,
                                             uint32_t previousPitch)
{
    const uint32_t x = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    float& c = current[size_t(y) * currentPitch + x];
    const float p = previous[size_t(y) * previousPitch + x];
    if (fabsf(c - p) < 2.0f)
        c = (5.0f * p + c) / 6.0f;
    else if (c >= kOcclusionTestThreshold)
        c = p;
}

uint32_t computeFlashCensusPair(const StereoDispGpu& ctx, const uint8_t* d_pLeftImage,
                                const uint8_t* d_pRightImage, uint32_t width, uint32_t height,
                                uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes)
{
    const uint32_t censusPitch = ctx._widthCensusPitchBytes / 8;
    computeCensusTransformPair(d_pLeftImage, d_pRightImage, ctx.d_pImageCensusLeft,
                               ctx.d_pImageCensusRight, width, height, leftImagePitchBytes,
                               rightImagePitchBytes, censusPitch, kFlashCensusDeviation);
    return censusPitch;
}

void computeFlashScore(const StereoDispGpu& stereoDispGpuSL, const uint8_t* d_pLeftImage,
                       const uint8_t* d_pRightImage, const float*, const float*, float* d_pDsi,
                       uint32_t width, uint32_t height, uint32_t widthLeftImagePitchBytes,
                       uint32_t widthRightImagePitchBytes, uint32_t, uint32_t,
                       uint32_t dsiPitchBytes, uint32_t kIndexDsiBuffer, int32_t minDisparity,
                       int32_t maxDisparity)
{
    const StereoDispGpu& c = stereoDispGpuSL;
    if (!fitsLevel0Planes(c, width, height)) return;
    const uint32_t censusPitch =
        computeFlashCensusPair(c, d_pLeftImage, d_pRightImage, width, height,
                               widthLeftImagePitchBytes, widthRightImagePitchBytes);
    addCensusCost(d_pDsi, c.d_pImageCensusLeft, c.d_pImageCensusRight, width, dsiPitchBytes,
                  kIndexDsiBuffer, censusPitch, minDisparity, maxDisparity, kFlashCensusLambda,
                  dim3(1, height), dim3(kCostThreads, 1));
}

void computeMultiHypothesisScore(float* d_pDsi, const float* d_pLeft, const float* d_pRight,
                                 const float* d_pTop, const float* d_pBottom, uint32_t width,
                                 uint32_t height, uint32_t dsiPitch, uint32_t offsetDsi,
                                 uint32_t directionPitch, int32_t kMaximumDisparity,
                                 int32_t kMinimumDisparity, float couplingParamater,
                                 float lambdaDataTerm, uint32_t offsetRaffinement)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(multiHypothesisScoreKernel, grid2D(width, height), block2D(), 0, 0)
    (d_pDsi, d_pLeft, d_pRight, d_pTop, d_pBottom, width, height, dsiPitch, offsetDsi,
     directionPitch, kMinimumDisparity, kMaximumDisparity, preCoupling(couplingParamater),
     lambdaDataTerm, offsetRaffinement);
}

void computeMultiHypothesisScoreTemporal(float* d_pDsi, const float* d_pLeft, const float* d_pRight,
                                         const float* d_pTop, const float* d_pBottom,
                                         const float* d_pPrevious, uint32_t width, uint32_t height,
                                         uint32_t dsiPitch, uint32_t offsetDsi,
                                         uint32_t directionPitch, uint32_t previousPitch,
                                         int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                                         float couplingParamater, float lambdaDataTerm,
                                         uint32_t offsetRaffinement)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(multiHypothesisScoreTemporalKernel, grid2D(width, height), block2D(), 0, 0)
    (d_pDsi, d_pLeft, d_pRight, d_pTop, d_pBottom, d_pPrevious, width, height, dsiPitch, offsetDsi,
     directionPitch, previousPitch, kMinimumDisparity, kMaximumDisparity,
     preCoupling(couplingParamater), lambdaDataTerm, offsetRaffinement);
}

void copyPreviousHypothesis(float* d_pCurent, const float* d_pPrevious, uint32_t width,
                            uint32_t height, uint32_t curentPitch, uint32_t previousPitch)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(copyPreviousHypothesisKernel, grid2D(width, height), block2D(), 0, 0)
    (d_pCurent, d_pPrevious, width, height, curentPitch, previousPitch);
}
