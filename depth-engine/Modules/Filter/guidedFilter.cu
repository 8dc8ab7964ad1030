// Guided image filter of a disparity map p with a colour guide I = (r, g, b) (bytes 2, 1, 0):
// per window a = (cov(I) + epsilon)^-1 cov(I, p) and b = mean(p) - a mean(I), and the output
// mean(a) I + mean(b). Window sums are separable box sums cut at the image edges; each sum is
// divided by the number of window pixels inside the image.
//
// Planes: D(0)..D(5) the sums of rr, gg, bb, rg, rb, gb, then the entries of the inverse
// covariance; D(6)..D(8) the sums of r, g, b; D(9)..D(11) the sums of r p, g p, b p; D(12) the
// sum of p; Q(2)..Q(5) the coefficients a_r, a_g, a_b, b and then their means. The covariances
// are formed from the sums in double precision as (S_uv - S_u S_v / n) / n, so a constant
// disparity gives a = 0 exactly and comes back unchanged.
#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/kq_dtScratch.h"
#include "Modules/Utils/boxSum.h"
#include "Modules/Utils/kq_stage.h"
#include "kq_depthcommon.h"
#include "kq_scratch.h"

namespace {

constexpr uint32_t kBoxMeanThreads = 128;

struct Rgb {
    float r, g, b;
};

__device__ inline Rgb guideAt(const uchar4* guide, int pitch, int x, int y)
{
    const uchar4 c = guide[size_t(y) * pitch + x];
    return {float(c.z), float(c.y), float(c.x)};
}

// Pixels of the window of radius `radius` around x that lie inside 0 .. length - 1.
__host__ __device__ inline int windowSpan(int x, int radius, int length)
{
    const int low = x - radius < 0 ? 0 : x - radius;
    const int high = x + radius > length - 1 ? length - 1 : x + radius;
    return high - low + 1;
}

__device__ inline double windowCount(int x, int y, int width, int height, int radius)
{
    return double(windowSpan(x, radius, width)) * windowSpan(y, radius, height);
}

// a_r r + a_g g + a_b b + b at (x, y), evaluated in double precision.
__device__ inline float guidedValue(const float* a_r, const float* a_g, const float* a_b,
                                    const float* b, int coefficientPitch, const uchar4* guide,
                                    int guidePitch, int x, int y)
{
    const size_t i = size_t(y) * coefficientPitch + x;
    const Rgb c = guideAt(guide, guidePitch, x, y);
    return float(double(a_r[i]) * c.r + double(a_g[i]) * c.g + double(a_b[i]) * c.b + double(b[i]));
}

__device__ inline float& at(float* plane, int pitch, int x, int y)
{
    return plane[size_t(y) * pitch + x];
}

// The work planes D(0)..D(12) as the kernels receive them: D(0) and the stride between planes.
struct GuidedPlanes {
    float* base;
    size_t stride;  // floats
    __device__ float* operator[](int k) const { return base + k * stride; }
};

}  // namespace

__global__ void guidedProductsKernel(const uchar4* d_pGuide, const float* d_pInput,
                                     float* d_pPlanes, size_t planeStride, int width, int height,
                                     int guidePitch, int inputPitch, int planePitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const Rgb c = guideAt(d_pGuide, guidePitch, x, y);
    const float p = d_pInput[size_t(y) * inputPitch + x];
    const GuidedPlanes d{d_pPlanes, planeStride};
    at(d[0], planePitch, x, y) = c.r * c.r;
    at(d[1], planePitch, x, y) = c.g * c.g;
    at(d[2], planePitch, x, y) = c.b * c.b;
    at(d[3], planePitch, x, y) = c.r * c.g;
    at(d[4], planePitch, x, y) = c.r * c.b;
    at(d[5], planePitch, x, y) = c.g * c.b;
    at(d[6], planePitch, x, y) = c.r;
    at(d[7], planePitch, x, y) = c.g;
    at(d[8], planePitch, x, y) = c.b;
    at(d[9], planePitch, x, y) = c.r * p;
    at(d[10], planePitch, x, y) = c.g * p;
    at(d[11], planePitch, x, y) = c.b * p;
}

// D(0)..D(5) become the entries rr, gg, bb, rg, rb, gb of (cov(I) + epsilon·identity)^-1. A
// singular or non-finite matrix (epsilon 0 on a flat window) gives the zero matrix, so a = 0 and
// the output is the window mean of p there.
__global__ void guidedCovarianceKernel(float* d_pPlanes, size_t planeStride, int width, int height,
                                       float epsilon, int radius, int planePitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const GuidedPlanes d{d_pPlanes, planeStride};
    const double n = windowCount(x, y, width, height, radius);
    const double sr = at(d[6], planePitch, x, y), sg = at(d[7], planePitch, x, y),
                 sb = at(d[8], planePitch, x, y);
    auto cov = [&](int k, double su, double sv) {
        return (double(at(d[k], planePitch, x, y)) - su * sv / n) / n;
    };
    const double a = cov(0, sr, sr) + epsilon, e = cov(1, sg, sg) + epsilon,
                 f = cov(2, sb, sb) + epsilon;
    const double b = cov(3, sr, sg), c = cov(4, sr, sb), g = cov(5, sg, sb);
    // Cofactors of the symmetric matrix [a b c; b e g; c g f].
    const double irr = e * f - g * g, irg = c * g - b * f, irb = b * g - c * e;
    const double igg = a * f - c * c, igb = b * c - a * g, ibb = a * e - b * b;
    const double det = a * irr + b * irg + c * irb;
    const double scale = det != 0.0 && isfinite(det) ? 1.0 / det : 0.0;
    at(d[0], planePitch, x, y) = float(irr * scale);
    at(d[1], planePitch, x, y) = float(igg * scale);
    at(d[2], planePitch, x, y) = float(ibb * scale);
    at(d[3], planePitch, x, y) = float(irg * scale);
    at(d[4], planePitch, x, y) = float(irb * scale);
    at(d[5], planePitch, x, y) = float(igb * scale);
}

// a = inverse covariance x cov(I, p) into Q(2)..Q(4), b = mean(p) - a·mean(I) into Q(5).
__global__ void guidedCoefficientsKernel(float* d_pPlanes, size_t planeStride, float* d_pAr,
                                         float* d_pAg, float* d_pAb, float* d_pB, int width,
                                         int height, int radius, int planePitch,
                                         int coefficientPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const GuidedPlanes d{d_pPlanes, planeStride};
    auto v = [&](int k) { return double(at(d[k], planePitch, x, y)); };
    const double n = windowCount(x, y, width, height, radius);
    const double sp = v(12), sr = v(6), sg = v(7), sb = v(8);
    const double cr = (v(9) - sr * sp / n) / n, cg = (v(10) - sg * sp / n) / n,
                 cb = (v(11) - sb * sp / n) / n;
    const double ar = v(0) * cr + v(3) * cg + v(4) * cb;
    const double ag = v(3) * cr + v(1) * cg + v(5) * cb;
    const double ab = v(4) * cr + v(5) * cg + v(2) * cb;
    const double bk = sp / n - (ar * sr + ag * sg + ab * sb) / n;
    at(d_pAr, coefficientPitch, x, y) = float(ar);
    at(d_pAg, coefficientPitch, x, y) = float(ag);
    at(d_pAb, coefficientPitch, x, y) = float(ab);
    at(d_pB, coefficientPitch, x, y) = float(bk);
}

// Window sums into window means in place, one block per row.
template <int kThreads>
__global__ void boxSumToMeanKernel(const float* d_pSum, float* d_pMean, int width, int height,
                                   int radius, int imagePitch)
{
    const int y = blockIdx.y;
    const int rows = windowSpan(y, radius, height);
    for (int x = threadIdx.x; x < width; x += kThreads) {
        const size_t i = size_t(y) * imagePitch + x;
        d_pMean[i] = d_pSum[i] / float(rows * windowSpan(x, radius, width));
    }
}

// output = mean(a_r) r + mean(a_g) g + mean(a_b) b + mean(b), in double precision.
__global__ void guidedOutputKernel(const float* d_pAr, const float* d_pAg, const float* d_pAb,
                                   const float* d_pB, const uchar4* d_pGuide, float* d_pOutput,
                                   int width, int height, int coefficientPitch, int guidePitch,
                                   int outputPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    d_pOutput[size_t(y) * outputPitch + x] =
        guidedValue(d_pAr, d_pAg, d_pAb, d_pB, coefficientPitch, d_pGuide, guidePitch, x, y);
}

// q = a_r r + a_g g + a_b b + b; the output p becomes k q + (1 - k) p, k = 2 / (p - q + 2), and
// stays p where that divisor is 0.
__global__ void guidedApplyKernel(const float* a_r, const float* a_g, const float* a_b,
                                  const float* b, const uchar4* d_pGuide, float* d_pOutput,
                                  int width, int height, int paramPitch, int guidePitch,
                                  int outputPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const float q = guidedValue(a_r, a_g, a_b, b, paramPitch, d_pGuide, guidePitch, x, y);
    float& out = d_pOutput[size_t(y) * outputPitch + x];
    const float p = out;
    const float divisor = p - q + 2.0f;
    if (divisor == 0.0f) return;
    const float k = 2.0f / divisor;
    out = k * q + (1.0f - k) * p;
}

namespace {

void boxMeansInPlace(const StereoDispGpu& ctx, float* plane, uint32_t width, uint32_t height,
                     int32_t radius, uint32_t pitch)
{
    boxSumInPlace(ctx, plane, width, height, radius, pitch);
    GPU_LAUNCH(boxSumToMeanKernel<kBoxMeanThreads>, dim3(1, height), dim3(kBoxMeanThreads), 0, 0)
    (plane, plane, int(width), int(height), int(radius), int(pitch));
}

}  // namespace

void guidedFilterDisparity(const StereoDispGpu& ctx, const uint8_t* d_pImageReference,
                           const float* d_pInputDisparity, float* d_pOutputDisparity,
                           uint32_t width, uint32_t height, uint32_t radius, float epsilon,
                           uint32_t imageReferencePitchBytes, uint32_t inputDisparityPitchBytes,
                           uint32_t outputDisparityPitchBytes)
{
    if (!servesArmPlanes(ctx, width, height)) return;
    // A window wider than the image covers the image: the same sums.
    const uint32_t longest = width > height ? width : height;
    const int32_t r = int32_t(radius < longest ? radius : longest);
    const auto* guide = reinterpret_cast<const uchar4*>(d_pImageReference);
    const int guidePitch = int(imageReferencePitchBytes / 4);
    const uint32_t pitch = ctx._widthPitchFloatBytes / 4;
    float* planes = workPlane(ctx, scratch::kGuidedPlanes);
    const size_t stride = workPlaneBytes(ctx) / 4;

    GPU_LAUNCH(guidedProductsKernel, grid2D(width, height), block2D(), 0, 0)
    (guide, d_pInputDisparity, planes, stride, int(width), int(height), guidePitch,
     int(inputDisparityPitchBytes / 4), int(pitch));
    for (uint32_t k = scratch::kGuidedPlanes; k < scratch::kGuidedInputMean; ++k)
        boxSumInPlace(ctx, workPlane(ctx, k), width, height, r, pitch);
    boxSum(ctx, d_pInputDisparity, workPlane(ctx, scratch::kGuidedInputMean), width, height, r,
           inputDisparityPitchBytes / 4, pitch);
    GPU_LAUNCH(guidedCovarianceKernel, grid2D(width, height), block2D(), 0, 0)
    (planes, stride, int(width), int(height), epsilon, int(r), int(pitch));

    float* coefficients[4];
    for (uint32_t k = 0; k < 4; ++k)
        coefficients[k] = squarePlane(ctx, scratch::kGuidedCoefficients + k);
    const uint32_t qPitch = ctx._squareWidthDsiPitchBytes / 4;
    GPU_LAUNCH(guidedCoefficientsKernel, grid2D(width, height), block2D(), 0, 0)
    (planes, stride, coefficients[0], coefficients[1], coefficients[2], coefficients[3], int(width),
     int(height), int(r), int(pitch), int(qPitch));
    for (float* plane : coefficients) boxMeansInPlace(ctx, plane, width, height, r, qPitch);

    GPU_LAUNCH(guidedOutputKernel, grid2D(width, height), block2D(), 0, 0)
    (coefficients[0], coefficients[1], coefficients[2], coefficients[3], guide, d_pOutputDisparity,
     int(width), int(height), int(qPitch), guidePitch, int(outputDisparityPitchBytes / 4));
}

void applyGuidedCoefficients(const uint8_t* d_pImageReference, float* d_pOutputDisparity,
                             const float* a_r, const float* a_g, const float* a_b, const float* b,
                             uint32_t width, uint32_t height, uint32_t imageReferencePitch,
                             uint32_t outputDisparityPitch, uint32_t paramPitch)
{
    if (width == 0 || height == 0) return;
    GPU_LAUNCH(guidedApplyKernel, grid2D(width, height), block2D(), 0, 0)
    (a_r, a_g, a_b, b, reinterpret_cast<const uchar4*>(d_pImageReference), d_pOutputDisparity,
     int(width), int(height), int(paramPitch), int(imageReferencePitch), int(outputDisparityPitch));
}
