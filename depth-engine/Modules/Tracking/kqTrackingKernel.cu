// Photometric tracking blocks: gradients, strong-gradient selection, points and Jacobians,
// residuals, robust weights and lambda.
#include <cstddef>

#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Tracking/kq_trackingElements.h"
#include "Modules/Tracking/tracking.h"
#include "Modules/Utils/compact.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/kq_texel.h"

namespace {

// A map small enough for refineDisparityWithGradient's plain threshold.
constexpr uint64_t kSmallMapPixels = 468;

// Pose, photometric model and intrinsics of the residual kernels.
struct TrackingPose {
    float r[9];  // row-major rotation
    float t[3];
    float colorGain, colorOffset;
    float fx, fy, cx, cy;
};

TrackingPose makePose(float r00, float r01, float r02, float r10, float r11, float r12, float r20,
                      float r21, float r22, float t0, float t1, float t2, float colorGain,
                      float colorOffset, float fx, float fy, float cx, float cy)
{
    return {{r00, r01, r02, r10, r11, r12, r20, r21, r22},
            {t0, t1, t2},
            colorGain,
            colorOffset,
            fx,
            fy,
            cx,
            cy};
}

// The prediction colorGain * s + colorOffset of a point of the previous frame, where s is the
// current image sampled bilinearly at the point's projection; false when the point lies behind
// the camera or projects outside the image.
__device__ inline bool predictIntensity(const TrackingPose& p, float4 point,
                                        cudaTextureObject_t image, uint32_t width, uint32_t height,
                                        float& prediction)
{
    const float X = p.r[0] * point.x + p.r[1] * point.y + p.r[2] * point.z + p.t[0];
    const float Y = p.r[3] * point.x + p.r[4] * point.y + p.r[5] * point.z + p.t[1];
    const float Z = p.r[6] * point.x + p.r[7] * point.y + p.r[8] * point.z + p.t[2];
    if (!(Z > 0.0f)) return false;
    const float u = p.fx * X / Z + p.cx;
    const float v = p.fy * Y / Z + p.cy;
    if (!(u >= 0.0f && u < float(width) && v >= 0.0f && v < float(height))) return false;
    const float s = 255.0f * tex2D<float>(image, u + 0.5f, v + 0.5f);
    prediction = p.colorGain * s + p.colorOffset;
    return true;
}

}  // namespace

// ---- Gradients and strong-gradient selection ----------------------------------------------

__global__ void trackingGradientKernel(cudaTextureObject_t image, float* norm, float* xGradient,
                                       float* yGradient, uint32_t width, uint32_t height,
                                       uint32_t normPitch, uint32_t gradientPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= int(width) || y >= int(height)) return;
    const float gx =
        float(int(texelAt<uint8_t>(image, x + 1, y)) - int(texelAt<uint8_t>(image, x - 1, y))) /
        2.0f;
    const float gy =
        float(int(texelAt<uint8_t>(image, x, y + 1)) - int(texelAt<uint8_t>(image, x, y - 1))) /
        2.0f;
    xGradient[size_t(y) * gradientPitch + x] = gx;
    yGradient[size_t(y) * gradientPitch + x] = gy;
    // The norm is the mean of the two absolute components, each already a halved difference.
    norm[size_t(y) * normPitch + x] = (fabsf(gx) + fabsf(gy)) / 2.0f;
}

template <bool kSmallMap>
__global__ void gradientDisparityKernel(cudaTextureObject_t gradient, const float* input,
                                        float* output, uint32_t width, uint32_t height,
                                        uint32_t inputPitch, uint32_t outputPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= int(width) || y >= int(height)) return;
    const float g = texelAt<float>(gradient, x, y);
    bool keep;
    if (kSmallMap) {
        keep = g > 1.0f;
    } else {
        float largest = g;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                largest = fmaxf(largest, texelAt<float>(gradient, x + dx, y + dy));
        keep = g > 3.0f && g == largest;
    }
    output[size_t(y) * outputPitch + x] = keep ? input[size_t(y) * inputPitch + x] : kOccluded;
}

void computeTrackingGradient(const uint8_t* d_pInputImage, float* d_pOutputGradientNorm,
                             float* d_pxGradientImage, float* d_pyGradientImage, uint32_t width,
                             uint32_t height, uint32_t inputImagePitchBytes,
                             uint32_t outputGradientNormPitch, uint32_t outputGradientPitch)
{
    if (width == 0 || height == 0) return;
    PlaneTexture image(d_pInputImage, width, height, inputImagePitchBytes);
    if (!image) return;
    GPU_LAUNCH(trackingGradientKernel, grid2D(width, height), block2D(), 0, 0)
    (image.get(), d_pOutputGradientNorm, d_pxGradientImage, d_pyGradientImage, width, height,
     outputGradientNormPitch, outputGradientPitch);
}

void refineDisparityWithGradient(const float* d_pGradient, const float* d_pInputDisparity,
                                 float* d_pOutputDisparity, uint32_t width, uint32_t height,
                                 uint32_t gradientPitch, uint32_t inputDisparityPitch,
                                 uint32_t outputDisparityPitch)
{
    if (width == 0 || height == 0) return;
    PlaneTexture gradient(d_pGradient, width, height, size_t(gradientPitch) * 4);
    if (!gradient) return;
    if (uint64_t(width) * height <= kSmallMapPixels) {
        GPU_LAUNCH(gradientDisparityKernel<true>, grid2D(width, height), block2D(), 0, 0)
        (gradient.get(), d_pInputDisparity, d_pOutputDisparity, width, height, inputDisparityPitch,
         outputDisparityPitch);
    } else {
        GPU_LAUNCH(gradientDisparityKernel<false>, grid2D(width, height), block2D(), 0, 0)
        (gradient.get(), d_pInputDisparity, d_pOutputDisparity, width, height, inputDisparityPitch,
         outputDisparityPitch);
    }
}

// ---- Points and Jacobians -----------------------------------------------------------------

__global__ void trackingJacobianKernel(const float2* compacted, float4* refPoint,
                                       const uint8_t* previousImage, const float* previousXGradient,
                                       const float* previousYGradient, float* J0, float* J1,
                                       float* J2, float* J3, float* J4, float* J5, float* J6,
                                       uint32_t nbElements, uint32_t imagePitch,
                                       uint32_t xGradientPitch, uint32_t yGradientPitch, float fx,
                                       float fy, float cx, float cy, float baseline)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    const float2 entry = compacted[e];
    const uint32_t index = __float_as_uint(entry.x);
    const uint32_t row = packedRow(index), column = packedColumn(index);
    const float fxBaseline = fx * baseline;
    const float magnitude = fabsf(entry.y);
    const float inverseDepth = magnitude / fxBaseline;
    const float Z = fxBaseline / magnitude;
    const float xn = (float(column) - cx) / fx;
    const float yn = (float(row) - cy) / fy;
    float4& point = refPoint[e];
    point.x = xn * Z;
    point.y = yn * Z;
    point.z = Z;

    const float gx = previousXGradient[size_t(row) * xGradientPitch + column] * fx;
    const float gy = previousYGradient[size_t(row) * yGradientPitch + column] * fy;
    J0[e] = gx * inverseDepth;
    J1[e] = gy * inverseDepth;
    J2[e] = -(gx * xn + gy * yn) * inverseDepth;
    J3[e] = -(gx * xn * yn + gy * (1.0f + yn * yn));
    J4[e] = gx * (1.0f + xn * xn) + gy * xn * yn;
    J5[e] = gy * xn - gx * yn;
    J6[e] = float(previousImage[size_t(row) * imagePitch + column]);
}

void computeTrackingJacobians(const float2* d_pCompactedDisparityMap, float4* refPoint,
                              const uint8_t* d_pPreviousImage, const float* d_pPreviousXGradient,
                              const float* d_pPreviousYGradient, float* J0, float* J1, float* J2,
                              float* J3, float* J4, float* J5, float* J6, uint32_t nbElements,
                              uint32_t previousImagePitch, uint32_t previousXGradientPitch,
                              uint32_t previousYGradientPitch, uint32_t /*jacobienPitch*/, float fx,
                              float fy, float cx, float cy, float baseline, dim3 dimGrid,
                              dim3 dimBlock)
{
    GPU_LAUNCH(trackingJacobianKernel, dimGrid, dimBlock, 0, 0)
    (d_pCompactedDisparityMap, refPoint, d_pPreviousImage, d_pPreviousXGradient,
     d_pPreviousYGradient, J0, J1, J2, J3, J4, J5, J6, nbElements, previousImagePitch,
     previousXGradientPitch, previousYGradientPitch, fx, fy, cx, cy, baseline);
}

// ---- Residuals, weights and lambda --------------------------------------------------------

__global__ void trackingResidualKernel(const float4* refPointCloud, const float* previous,
                                       float* sqrResidu, float* residuMask,
                                       cudaTextureObject_t trackingImageTexture, uint32_t width,
                                       uint32_t height, TrackingPose pose, uint32_t nbElements)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    float prediction;
    if (!predictIntensity(pose, refPointCloud[e], trackingImageTexture, width, height,
                          prediction)) {
        sqrResidu[e] = 0.0f;
        residuMask[e] = 0.0f;
        return;
    }
    const float r = prediction - previous[e];
    sqrResidu[e] = r * r;
    residuMask[e] = 1.0f;
}

__global__ void weightedTrackingResidualKernel(const float4* refPointCloud, const float* previous,
                                               float* weightedSqrResidu, float* weightedResidu,
                                               float* residuMask, float* weight,
                                               cudaTextureObject_t trackingImageTexture,
                                               uint32_t width, uint32_t height, TrackingPose pose,
                                               float lambda, uint32_t nbElements)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    float prediction;
    if (!predictIntensity(pose, refPointCloud[e], trackingImageTexture, width, height,
                          prediction)) {
        weightedSqrResidu[e] = 0.0f;
        weightedResidu[e] = 0.0f;
        residuMask[e] = 0.0f;
        weight[e] = 0.0f;
        return;
    }
    const float r = previous[e] - prediction;
    const float w = 6.0f / (5.0f + lambda * r * r);
    weightedSqrResidu[e] = w * r * r;
    weightedResidu[e] = w * r;
    residuMask[e] = 1.0f;
    weight[e] = w;
}

__global__ void trackingLambdaKernel(const float* sqrResidu, float* lambda, uint32_t nbElements,
                                     float initLambda)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    const float r = sqrResidu[e];
    lambda[e] = r * 6.0f / (5.0f + initLambda * r);
}

namespace {

// The current image as trackingImageTexture samples it: normalised floats, bilinear.
PlaneTexture trackingImage(const uint8_t* image, uint32_t width, uint32_t height,
                           uint32_t pitchBytes)
{
    return PlaneTexture(image, width, height, pitchBytes, cudaFilterModeLinear,
                        cudaReadModeNormalizedFloat);
}

}  // namespace

void computeTrackingResiduals(const float4* refPointCloud, const float* d_pPreviousImage1D,
                              float* d_pSqrResidu, float* d_pResiduMask,
                              const uint8_t* d_pCurentImage, uint32_t width, uint32_t height,
                              uint32_t curentImagePitchBytes, float r00, float r01, float r02,
                              float r10, float r11, float r12, float r20, float r21, float r22,
                              float t0, float t1, float t2, float colorGain, float colorOffset,
                              float fx, float fy, float cx, float cy, uint32_t nbElements,
                              dim3 dimGrid, dim3 dimBlock)
{
    if (width == 0 || height == 0) return;
    const PlaneTexture trackingImageTexture =
        trackingImage(d_pCurentImage, width, height, curentImagePitchBytes);
    if (!trackingImageTexture) return;
    const TrackingPose pose = makePose(r00, r01, r02, r10, r11, r12, r20, r21, r22, t0, t1, t2,
                                       colorGain, colorOffset, fx, fy, cx, cy);
    GPU_LAUNCH(trackingResidualKernel, dimGrid, dimBlock, 0, 0)
    (refPointCloud, d_pPreviousImage1D, d_pSqrResidu, d_pResiduMask, trackingImageTexture.get(),
     width, height, pose, nbElements);
}

void computeWeightedTrackingResiduals(
    const float4* refPointCloud, const float* d_pPreviousImage1D, float* d_pWeightedSqrResidu,
    float* d_pWeightedResidu, float* d_pResiduMask, float* d_pWeight, const uint8_t* d_pCurentImage,
    uint32_t width, uint32_t height, uint32_t curentImagePitchBytes, float r00, float r01,
    float r02, float r10, float r11, float r12, float r20, float r21, float r22, float t0, float t1,
    float t2, float colorGain, float colorOffset, float fx, float fy, float cx, float cy,
    float lambda, uint32_t nbElements, dim3 dimGrid, dim3 dimBlock)
{
    if (width == 0 || height == 0) return;
    const PlaneTexture trackingImageTexture =
        trackingImage(d_pCurentImage, width, height, curentImagePitchBytes);
    if (!trackingImageTexture) return;
    const TrackingPose pose = makePose(r00, r01, r02, r10, r11, r12, r20, r21, r22, t0, t1, t2,
                                       colorGain, colorOffset, fx, fy, cx, cy);
    GPU_LAUNCH(weightedTrackingResidualKernel, dimGrid, dimBlock, 0, 0)
    (refPointCloud, d_pPreviousImage1D, d_pWeightedSqrResidu, d_pWeightedResidu, d_pResiduMask,
     d_pWeight, trackingImageTexture.get(), width, height, pose, lambda, nbElements);
}

void computeTrackingLambda(const float* d_pSqrResidu, float* d_pLambda, uint32_t nbElements,
                           float initLambda, dim3 dimGrid, dim3 dimBlock)
{
    GPU_LAUNCH(trackingLambdaKernel, dimGrid, dimBlock, 0, 0)
    (d_pSqrResidu, d_pLambda, nbElements, initLambda);
}
