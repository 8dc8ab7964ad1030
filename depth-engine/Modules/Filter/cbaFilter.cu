// Cross-based disparity filter: weighted means over the cross-shaped support regions of the
// cross-based arms, with an optional temporal blend against the previous frame first; and the
// entropy confidence.
#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/kq_cbaArms.h"
#include "Modules/Filter/kq_dtArms.h"
#include "Modules/Filter/kq_dtScratch.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/transpose.h"
#include "gpu/block_scan.cuh"
#include "kq_depthcommon.h"
#include "kq_scratch.h"

namespace {

// Disparities closer than this are averaged by the temporal blend; farther ones are weighed.
constexpr float kTemporalAgreement = 2.0f;
// exp(-D2 / kTemporalColourScale), D2 the squared colour change of the pixel.
constexpr float kTemporalColourScale = 200.0f;
// A mean weight below this leaves no usable mean.
constexpr float kCbaMinimumWeight = 0.001f;
// Bytes a line kernel keeps per pixel: weighted disparity, weight and arm word.
constexpr uint32_t kCbaLineBytes = 12;

__device__ inline int squaredColourChange(uchar4 a, uchar4 b)
{
    const int d0 = int(a.x) - int(b.x), d1 = int(a.y) - int(b.y), d2 = int(a.z) - int(b.z);
    return d0 * d0 + d1 * d1 + d2 * d2;
}

// Arm truncated after scaling by coef, kept at 1 when a non-zero arm would vanish.
__device__ inline int scaledArm(int arm, float coef)
{
    const int scaled = int(float(arm) * coef);
    return scaled == 0 && arm != 0 ? 1 : scaled;
}

}  // namespace

// Blends the current disparity dc with the previous dp: their mean when they agree within 2,
// else weighted by the colour constancy t = exp(-D2 / 200) and the current weight w (taken as 0
// when negative; t counts as 1 when both are 0). Written into both maps.
__global__ void temporalWeightKernel(float* d_pPrevious, int previousPitch,
                                     const uchar4* d_pPreviousImage, int previousImagePitch,
                                     const uchar4* d_pCurrentImage, int currentImagePitch,
                                     const float* d_pWeight, int weightPitch, float* d_pDisparity,
                                     int disparityPitch, int width, int height)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    float& previous = d_pPrevious[size_t(y) * previousPitch + x];
    float& current = d_pDisparity[size_t(y) * disparityPitch + x];
    const float dp = previous, dc = current;
    float value;
    if (fabsf(dc - dp) < kTemporalAgreement) {
        value = (dp + dc) * 0.5f;
    } else {
        const int d2 = squaredColourChange(d_pCurrentImage[size_t(y) * currentImagePitch + x],
                                           d_pPreviousImage[size_t(y) * previousImagePitch + x]);
        float t = expf(-float(d2) / kTemporalColourScale);
        const float w = fmaxf(d_pWeight[size_t(y) * weightPitch + x], 0.0f);
        if (t == 0.0f && w == 0.0f) t = 1.0f;
        value = (dp * t * (w + 1.0f) + dc * (w + t + 1.0f)) / (t * (w + 1.0f) + w + t + 1.0f);
    }
    previous = value;
    current = value;
}

__global__ void cbaWeightInitKernel(float* d_pDisparity, int disparityPitch, const float* d_pWeight,
                                    int weightPitch, int width, int height)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    d_pDisparity[size_t(y) * disparityPitch + x] *= d_pWeight[size_t(y) * weightPitch + x];
}

// One line per block, in place (in phases): the weighted disparity and the weight of every pixel
// become their means over the pixel's span of the first image's arms (scaled by coef), cut at the
// ends of the line; the divisor is the number of pixels of the span.
template <int kThreads>
__global__ void cbaWeightedLineKernel(float* d_pDisparity, float* d_pWeight,
                                      const uint32_t* d_pArms, int length, int disparityPitch,
                                      int weightPitch, int armPitch, int widthSmem, float coef)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, shared);
    float* sums = shared;
    float* weights = shared + widthSmem;
    uint32_t* arms = reinterpret_cast<uint32_t*>(shared + 2 * widthSmem);
    float* scanStorage = shared + 3 * widthSmem;
    float* disparity = d_pDisparity + size_t(blockIdx.y) * disparityPitch;
    float* weight = d_pWeight + size_t(blockIdx.y) * weightPitch;
    const uint32_t* armRow = d_pArms + size_t(blockIdx.y) * armPitch;
    lineLoop<kThreads>(widthSmem, [&](int x) {
        const bool inside = x < length;
        sums[x] = inside ? disparity[x] : 0.0f;
        weights[x] = inside ? weight[x] : 0.0f;
        arms[x] = inside ? armRow[x] : 0u;
    });
    GPU_BARRIER();
    gpu::BlockScan<kThreads>::inclusiveInPlace(sums, widthSmem, scanStorage);
    gpu::BlockScan<kThreads>::inclusiveInPlace(weights, widthSmem, scanStorage);

    lineLoop<kThreads>(length, [&](int x) {
        const int low = max(0, x - scaledArm(cbaFirstNegativeArm(arms[x]), coef));
        const int high = min(length - 1, x + scaledArm(cbaFirstPositiveArm(arms[x]), coef));
        const float count = float(high - low + 1);
        const float before = low > 0 ? sums[low - 1] : 0.0f;
        const float weightBefore = low > 0 ? weights[low - 1] : 0.0f;
        disparity[x] = (sums[high] - before) / count;
        weight[x] = (weights[high] - weightBefore) / count;
    });
}

// The mean disparity (weighted sum / weight) where it lies in lowLimit .. highLimit: occlusion 0,
// weight kept. Elsewhere (no weight, not a number, out of range) the reference disparity comes
// back with occlusion 50000 and weight 0.
__global__ void cbaFinalizeKernel(const float* d_pReference, float* d_pDisparity,
                                  float* d_pOcclusion, float* d_pWeight, int width, int height,
                                  int referencePitch, int disparityPitch, int occlusionPitch,
                                  int weightPitch, float lowLimit, float highLimit)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    float& disparity = d_pDisparity[size_t(y) * disparityPitch + x];
    float& occlusion = d_pOcclusion[size_t(y) * occlusionPitch + x];
    float& weight = d_pWeight[size_t(y) * weightPitch + x];
    const float w = weight;
    float v = w >= kCbaMinimumWeight ? disparity / w : kFillEmpty;
    if (isnan(v)) v = kFillEmpty;
    if (v > highLimit || v < lowLimit) {
        disparity = d_pReference[size_t(y) * referencePitch + x];
        occlusion = kOccluded;
        weight = 0.0f;
    } else {
        disparity = v;
        occlusion = kOcclusionValid;
    }
}

// value = exp(-value^2 / denominator) in place; a zero denominator gives the limit (1 at 0).
__global__ void entropyConfidenceKernel(float* d_pValues, int width, int height, int pitch,
                                        float denominator)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    float& v = d_pValues[size_t(y) * pitch + x];
    if (denominator > 0.0f)
        v = expf(-(v * v) / denominator);
    else
        v = v == 0.0f ? 1.0f : 0.0f;
}

namespace {

template <int kThreads>
void launchWeightedLines(float* disparity, uint32_t disparityPitch, float* weight,
                         uint32_t weightPitch, const uint32_t* arms, uint32_t armPitch,
                         uint32_t length, uint32_t lines)
{
    GPU_LAUNCH(cbaWeightedLineKernel<kThreads>, dim3(1, lines), dim3(kThreads),
               lineSharedBytes<kThreads>(length, kCbaLineBytes), 0)
    (disparity, weight, arms, int(length), int(disparityPitch), int(weightPitch), int(armPitch),
     int(alignUp32(length)), 1.0f);
}

}  // namespace

void cbaFilterDisparity(const StereoDispGpu& ctx, const float* d_pInputDisparity,
                        float* d_pOutputDisparity, float* d_pPreviousDisparity,
                        const uint8_t* d_pPreviousImage, const uint8_t* d_pCurentImage,
                        float* d_pCurentWeight, float* d_pOcclusionMap, uint32_t width,
                        uint32_t height, uint32_t inputDisparityPitchBytes,
                        uint32_t outputDisparityPitchBytes, uint32_t previousDisparityPitchBytes,
                        uint32_t previousImagePitch, uint32_t curentImagePitch,
                        uint32_t curentWeightPitch, uint32_t occlusionMapPitch,
                        float kMinimumDisparity, float kMaximumDisparity, uint32_t nbIteration,
                        bool activTemporel)
{
    if (!servesArmPlanes(ctx, width, height)) return;
    const size_t rowBytes = size_t(width) * 4;
    if (d_pInputDisparity != nullptr && d_pInputDisparity != d_pOutputDisparity)
        cudaMemcpy2D(d_pOutputDisparity, outputDisparityPitchBytes, d_pInputDisparity,
                     inputDisparityPitchBytes, rowBytes, height, cudaMemcpyDeviceToDevice);
    const uint32_t qPitchBytes = ctx._squareWidthDsiPitchBytes;
    const uint32_t qPitch = qPitchBytes / 4;
    float* disparityT = squarePlane(ctx, scratch::kCbaFilterDisparityT);
    float* weightT = squarePlane(ctx, scratch::kCbaFilterWeightT);
    float* reference = squarePlane(ctx, scratch::kCbaFilterReference);
    cudaMemcpy2D(reference, qPitchBytes, d_pOutputDisparity, outputDisparityPitchBytes, rowBytes,
                 height, cudaMemcpyDeviceToDevice);

    const uint32_t disparityPitch = outputDisparityPitchBytes / 4;
    const NppiSize roi{int(width), int(height)}, roiT{int(height), int(width)};
    // Without a previous frame there is nothing to blend with: one plain pass, as without
    // temporal filtering.
    const bool temporal = activTemporel && d_pPreviousDisparity != nullptr &&
                          d_pPreviousImage != nullptr && d_pCurentImage != nullptr;
    const uint32_t passes = temporal ? nbIteration : 1;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        if (temporal) {
            GPU_LAUNCH(temporalWeightKernel, grid2D(width, height), block2D(), 0, 0)
            (d_pPreviousDisparity, int(previousDisparityPitchBytes / 4),
             reinterpret_cast<const uchar4*>(d_pPreviousImage), int(previousImagePitch),
             reinterpret_cast<const uchar4*>(d_pCurentImage), int(curentImagePitch),
             d_pCurentWeight, int(curentWeightPitch), d_pOutputDisparity, int(disparityPitch),
             int(width), int(height));
        }
        GPU_LAUNCH(cbaWeightInitKernel, grid2D(width, height), block2D(), 0, 0)
        (d_pOutputDisparity, int(disparityPitch), d_pCurentWeight, int(curentWeightPitch),
         int(width), int(height));

        launchWeightedLines<kLineThreadsRows>(d_pOutputDisparity, disparityPitch, d_pCurentWeight,
                                              curentWeightPitch, ctx.d_pImageCbaArmRow,
                                              ctx._widthCbaArmRowPitchBytes / 4, width, height);
        transposeFloat(d_pOutputDisparity, outputDisparityPitchBytes, disparityT, qPitchBytes, roi);
        transposeFloat(d_pCurentWeight, curentWeightPitch * 4, weightT, qPitchBytes, roi);
        launchWeightedLines<kLineThreadsColumns>(disparityT, qPitch, weightT, qPitch,
                                                 ctx.d_pImageCbaArmCol,
                                                 ctx._widthCbaArmColPitchBytes / 4, height, width);
        transposeFloat(disparityT, qPitchBytes, d_pOutputDisparity, outputDisparityPitchBytes,
                       roiT);
        transposeFloat(weightT, qPitchBytes, d_pCurentWeight, curentWeightPitch * 4, roiT);

        GPU_LAUNCH(cbaFinalizeKernel, grid2D(width, height), block2D(), 0, 0)
        (reference, d_pOutputDisparity, d_pOcclusionMap, d_pCurentWeight, int(width), int(height),
         int(qPitch), int(disparityPitch), int(occlusionMapPitch), int(curentWeightPitch),
         kMinimumDisparity - 1.0f, kMaximumDisparity + 1.0f);
    }
}

void computeEntropyConfidence(float* d_pEntropyConfidence, uint32_t width, uint32_t height,
                              uint32_t entropyPitch, float ecart)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(entropyConfidenceKernel, grid2D(width, height), block2D(), 0, 0)
    (d_pEntropyConfidence, int(width), int(height), int(entropyPitch), 2.0f * ecart * ecart);
}
