#include <cfloat>
#include <cmath>
#include <type_traits>

#include "Modules/Filter/domainTransform.h"
#include "Modules/Filter/kq_dtArms.h"
#include "Modules/Filter/kq_dtScratch.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/kq_texel.h"
#include "Modules/Utils/transpose.h"
#include "gpu/phases.h"

namespace {

__device__ inline float intensityDistance(uint8_t a, uint8_t b)
{
    return fabsf(float(a) - float(b));
}

// Colour bytes 0, 1, 2; the alpha byte is not read.
__device__ inline float intensityDistance(uchar4 a, uchar4 b)
{
    return float(abs(int(a.x) - int(b.x)) + abs(int(a.y) - int(b.y)) + abs(int(a.z) - int(b.z)));
}

// X(x, y) = 1 + ratio·|I(x, y) - I(x - 1, y)| and Y(x, y) = 1 + ratio·|I(x, y) - I(x, y - 1)|;
// the clamped texture repeats the edge pixel, so the first column of X and row of Y are 1.
template <typename T>
__device__ inline float dtDerivative(T centre, T neighbour, float ratio)
{
    return 1.0f + ratio * intensityDistance(centre, neighbour);
}

// The derivatives of the block's pixels (in phases). The CPU device's loop expansion walks the
// block row by row, each texel read once and kept for its right and lower neighbours.
template <typename T>
__device__ void dtDerivativeAt(cudaTextureObject_t image, float* xPlane, float* yPlane, int width,
                               int height, float ratio, int pitch)
{
    const int x0 = blockIdx.x * blockDim.x, y0 = blockIdx.y * blockDim.y;
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion() && blockDim.x <= kBlock2DX) {
        const int n = min(x0 + int(blockDim.x), width) - x0;
        const int yEnd = min(y0 + int(blockDim.y), height);
        T above[kBlock2DX], row[kBlock2DX + 1];  // row[0] is the texel left of the block
        for (int i = 0; i < n; ++i) above[i] = texelAt<T>(image, x0 + i, y0 - 1);
        for (int y = y0; y < yEnd; ++y) {
            for (int i = -1; i < n; ++i) row[i + 1] = texelAt<T>(image, x0 + i, y);
            float* xLine = xPlane + size_t(y) * pitch + x0;
            float* yLine = yPlane + size_t(y) * pitch + x0;
            for (int i = 0; i < n; ++i) {
                xLine[i] = dtDerivative(row[i + 1], row[i], ratio);
                yLine[i] = dtDerivative(row[i + 1], above[i], ratio);
                above[i] = row[i + 1];
            }
        }
        return;
    }
#endif
    GPU_THREAD_LOOP
    {
        const int x = x0 + int(threadIdx.x), y = y0 + int(threadIdx.y);
        if (x >= width || y >= height) continue;
        const T centre = texelAt<T>(image, x, y);
        const size_t i = size_t(y) * pitch + x;
        xPlane[i] = dtDerivative(centre, texelAt<T>(image, x - 1, y), ratio);
        yPlane[i] = dtDerivative(centre, texelAt<T>(image, x, y - 1), ratio);
    }
}

// The prefix sums ct of one line of `length` derivative values, in shared memory (in phases).
template <int kThreads>
__device__ void derivativePrefix(float* ctShared, const float* line, int length, int widthSmem)
{
    lineLoop<kThreads>(length, [&](int i) { ctShared[i] = line[i]; });
    GPU_BARRIER();
    scanLines<kThreads>(ctShared, 1, length, widthSmem, ctShared + widthSmem);
}

}  // namespace

// Left arm x - l0, l0 the smallest i <= x with ct(x) - ct(i) <= radius (0 when even i = x
// fails, as for a negative radius).
__device__ inline int16_t leftArmConstructionAggEx(const float* ctShared, int x, float radius)
{
    const float cx = ctShared[x];
    int low = 0, high = x;
    while (low < high) {
        const int mid = (low + high) >> 1;
        if (cx - ctShared[mid] <= radius)
            high = mid;
        else
            low = mid + 1;
    }
    return int16_t(x - low);
}

// Right arm r0 - x, r0 the largest j >= x with ct(j) < ct(x) + radius (x itself when none).
__device__ inline int16_t rightArmConstructionAggEx(const float* ctShared, int x, int width,
                                                    float radius)
{
    const float limit = ctShared[x] + radius;
    int low = x, high = width - 1;
    while (low < high) {
        const int mid = (low + high + 1) >> 1;
        if (ctShared[mid] < limit)
            low = mid;
        else
            high = mid - 1;
    }
    return int16_t(low - x);
}

#if !defined(__CUDACC__)
// Whether the prefix sums of a line are finite and never decrease. Then the searches' tests are
// monotone both in the searched index and in the position: cx - ct(i) <= radius fails for every
// i below the left arm's start at x - 1 also at x, and ct(j) < ct(x) + radius holds for every j up
// to the right arm's end at x - 1 also at x. The searches' results never move back along the line.
__device__ inline bool sweepableLine(const float* ct, int length)
{
    if (length == 0) return true;
    bool monotone = ct[0] >= -FLT_MAX && ct[length - 1] <= FLT_MAX;
    for (int i = 1; i < length; ++i) monotone &= ct[i] >= ct[i - 1];
    return monotone;
}

// The arm words of leftArmConstructionAggEx and rightArmConstructionAggEx for a whole sweepable
// line, in one pass that moves both ends forward instead of searching.
__device__ inline void sweepArms(const float* ct, uint32_t* out, int width, float radius)
{
    int low = 0, high = 0;
    for (int x = 0; x < width; ++x) {
        const float cx = ct[x];
        while (low < x && !(cx - ct[low] <= radius)) ++low;
        const float limit = cx + radius;
        if (high < x) high = x;
        while (high + 1 < width && ct[high + 1] < limit) ++high;
        out[x] = armWord(int16_t(x - low), int16_t(high - x));
    }
}
#endif

// The same arms, without a search where the support reaches the line's start or end.
__device__ inline int16_t leftArmConstruction(const float* ctShared, int x, float radius)
{
    return ctShared[x] < radius ? int16_t(x) : leftArmConstructionAggEx(ctShared, x, radius);
}

__device__ inline int16_t rightArmConstruction(const float* ctShared, int x, int width,
                                               float radius)
{
    return ctShared[x] + radius > ctShared[width - 1]
               ? int16_t(width - 1 - x)
               : rightArmConstructionAggEx(ctShared, x, width, radius);
}

__global__ void dtDerivativeGrayKernel(cudaTextureObject_t leftImage,
                                       cudaTextureObject_t rightImage, float* xFirst, float* yFirst,
                                       float* xSecond, float* ySecond, int width, int height,
                                       float ratio, int pitch)
{
    GPU_PHASES();
    if (blockIdx.z == 0)
        dtDerivativeAt<uint8_t>(leftImage, xFirst, yFirst, width, height, ratio, pitch);
    else
        dtDerivativeAt<uint8_t>(rightImage, xSecond, ySecond, width, height, ratio, pitch);
}

__global__ void dtDerivativeRgbaKernel(cudaTextureObject_t leftImage,
                                       cudaTextureObject_t rightImage, float* xFirst, float* yFirst,
                                       float* xSecond, float* ySecond, int width, int height,
                                       float ratio, int pitch)
{
    GPU_PHASES();
    if (blockIdx.z == 0)
        dtDerivativeAt<uchar4>(leftImage, xFirst, yFirst, width, height, ratio, pitch);
    else
        dtDerivativeAt<uchar4>(rightImage, xSecond, ySecond, width, height, ratio, pitch);
}

// The single-image derivatives of the minimum-arm builder, with both scales.
__global__ void dtDerivativeLeftKernel(cudaTextureObject_t leftImage, float* xPlane, float* yPlane,
                                       int width, int height, float rangeScale, float spaceScale,
                                       int pitch)
{
    GPU_PHASES();
    dtDerivativeAt<uchar4>(leftImage, xPlane, yPlane, width, height, spaceScale / rangeScale,
                           pitch);
}

__global__ void dtDerivativeRightKernel(cudaTextureObject_t rightImage, float* xPlane,
                                        float* yPlane, int width, int height, float rangeScale,
                                        float spaceScale, int pitch)
{
    GPU_PHASES();
    dtDerivativeAt<uchar4>(rightImage, xPlane, yPlane, width, height, spaceScale / rangeScale,
                           pitch);
}

// One line of the z-selected derivative plane per block: the arm words of its pixels.
template <int kThreads>
__global__ void dtArmKernel(const float* xFirst, const float* xSecond, uint32_t* armsFirst,
                            uint32_t* armsSecond, int width, int widthSmem, int xPitch,
                            int armPitch, float radius)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, ctShared);
    const size_t line = blockIdx.y;
    const float* in = (blockIdx.z == 0 ? xFirst : xSecond) + line * xPitch;
    uint32_t* out = (blockIdx.z == 0 ? armsFirst : armsSecond) + line * armPitch;
    derivativePrefix<kThreads>(ctShared, in, width, widthSmem);
#if !defined(__CUDACC__)
    if (::kqgpu::loopExpansion() && sweepableLine(ctShared, width)) {
        sweepArms(ctShared, out, width, radius);
        return;
    }
#endif
    lineLoop<kThreads>(width, [&](int x) {
        out[x] = armWord(leftArmConstructionAggEx(ctShared, x, radius),
                         rightArmConstructionAggEx(ctShared, x, width, radius));
    });
}

// One line of one image per block; arms shorter than minimumArm are raised to it within the line.
template <int kThreads>
__global__ void dtArmMinKernel(const float* xPlane, uint32_t* arms, int width, int xPitch,
                               int armPitch, int widthSmem, float radius, int minimumArm)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, ctShared);
    const size_t line = blockIdx.y;
    uint32_t* out = arms + line * armPitch;
    derivativePrefix<kThreads>(ctShared, xPlane + line * xPitch, width, widthSmem);
    GPU_THREAD_LOOP
    {
        for (int x = threadIdx.x; x < width; x += kThreads) {
            int left = leftArmConstruction(ctShared, x, radius);
            int right = rightArmConstruction(ctShared, x, width, radius);
            if (left < minimumArm) left = min(minimumArm, x);
            if (right < minimumArm) right = min(minimumArm, width - 1 - x);
            out[x] = armWord(left, right);
        }
    }
}

__global__ void packArms16Kernel(const uint32_t* armsFirst, const uint32_t* armsSecond,
                                 uint64_t* packed, int width, int height, int firstPitch,
                                 int secondPitch, int packedPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    packed[size_t(y) * packedPitch + x] = packArmWords(armsFirst[size_t(y) * firstPitch + x],
                                                       armsSecond[size_t(y) * secondPitch + x]);
}

namespace {

constexpr uint32_t kDerivativeBytes = 4;

float armRadius(float spaceScale) { return sqrtf(3.0f) * spaceScale; }

void packArms(const uint32_t* first, const uint32_t* second, uint64_t* packed, uint32_t width,
              uint32_t height, uint32_t firstPitch, uint32_t secondPitch, uint32_t packedPitch)
{
    GPU_LAUNCH(packArms16Kernel, grid2D(width, height), block2D(), 0, 0)
    (first, second, packed, int(width), int(height), int(firstPitch), int(secondPitch),
     int(packedPitch));
}

// Steps 5 to 9 of both pair builders, from the derivative planes in Q(0) to Q(3): row arms into
// D(0), D(1), the row map, the transposed Y planes into Q(0), Q(1), column arms into Q(4), Q(5) and
// the column map. With one image (the first: Q(0), Q(2)) its words fill both halves of the maps.
void buildPairArms(const StereoDispGpu& ctx, const DtScratch& s, uint32_t width, uint32_t height,
                   float radius, uint32_t images)
{
    const int second = images == 2 ? 1 : 0;
    const LineLaunch<kLineThreadsRows> rows(height, width, kDerivativeBytes, images);
    GPU_LAUNCH(dtArmKernel<kLineThreadsRows>, rows.grid, rows.block, rows.sharedBytes, 0)
    (s.q[0], s.q[1], s.rowArms[0], s.rowArms[1], int(width), rows.widthSmem, int(s.qPitch),
     int(s.dPitch), radius);
    packArms(s.rowArms[0], s.rowArms[second], ctx.d_pImageCbaArmRow16, width, height, s.dPitch,
             s.dPitch, ctx._widthCbaArmRow16PitchBytes / 8);
    transposePlanes(s.q[2], s.qPitchBytes, s.q[0], s.qPitchBytes, images, s.qStrideBytes,
                    s.qStrideBytes, NppiSize{int(width), int(height)});
    const LineLaunch<kLineThreadsColumns> columns(width, height, kDerivativeBytes, images);
    GPU_LAUNCH(dtArmKernel<kLineThreadsColumns>, columns.grid, columns.block, columns.sharedBytes,
               0)
    (s.q[0], s.q[1], s.columnArms[0], s.columnArms[1], int(height), columns.widthSmem,
     int(s.qPitch), int(s.qPitch), radius);
    packArms(s.columnArms[0], s.columnArms[second], ctx.d_pImageCbaArmCol16, height, width,
             s.qPitch, s.qPitch, ctx._widthCbaArmCol16PitchBytes / 8);
}

template <typename T>
void buildDtArms(const StereoDispGpu& ctx, const T* d_pLeftImage, const T* d_pRightImage,
                 uint32_t width, uint32_t height, uint32_t leftImagePitchBytes,
                 uint32_t rightImagePitchBytes, float rangeScale, float spaceScale)
{
    if (!servesArmPlanes(ctx, width, height)) return;
    const DtScratch s(ctx);
    const uint32_t images = d_pRightImage != nullptr ? 2 : 1;
    {
        const PlaneTexture left(d_pLeftImage, width, height, leftImagePitchBytes);
        // With one image the right texture is never read.
        const PlaneTexture right(images == 2 ? d_pRightImage : d_pLeftImage, width, height,
                                 images == 2 ? rightImagePitchBytes : leftImagePitchBytes);
        const float ratio = spaceScale / rangeScale;
        const dim3 grid = grid2D(width, height, images);
        if (!left || !right) {
        } else if constexpr (std::is_same_v<T, uchar4>) {
            GPU_LAUNCH(dtDerivativeRgbaKernel, grid, block2D(), 0, 0)
            (left.get(), right.get(), s.q[0], s.q[2], s.q[1], s.q[3], int(width), int(height),
             ratio, int(s.qPitch));
        } else {
            GPU_LAUNCH(dtDerivativeGrayKernel, grid, block2D(), 0, 0)
            (left.get(), right.get(), s.q[0], s.q[2], s.q[1], s.q[3], int(width), int(height),
             ratio, int(s.qPitch));
        }
    }
    buildPairArms(ctx, s, width, height, armRadius(spaceScale), images);
}

}  // namespace

void buildDtArmsGray(const StereoDispGpu& stereoDispGpu, const uint8_t* d_pLeftImage,
                     const uint8_t* d_pRightImage, uint32_t width, uint32_t height,
                     uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes, float rangeScale,
                     float spaceScale)
{
    buildDtArms(stereoDispGpu, d_pLeftImage, d_pRightImage, width, height, leftImagePitchBytes,
                rightImagePitchBytes, rangeScale, spaceScale);
}

void buildDtArmsRgba(const StereoDispGpu& stereoDispGpu, const uchar4* d_pLeftImage,
                     const uchar4* d_pRightImage, uint32_t width, uint32_t height,
                     uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes, float rangeScale,
                     float spaceScale)
{
    buildDtArms(stereoDispGpu, d_pLeftImage, d_pRightImage, width, height, leftImagePitchBytes,
                rightImagePitchBytes, rangeScale, spaceScale);
}

void buildDtArmsRgbaMinArm(const StereoDispGpu& stereoDispGpu, const uchar4* d_pLeftImage,
                           const uchar4* d_pRightImage, uint32_t width, uint32_t height,
                           uint32_t leftImagePitchBytes, uint32_t rightImagePitchBytes,
                           float rangeScale, float spaceScale, int32_t minHorizontalArm,
                           int32_t minVerticalArm)
{
    const StereoDispGpu& ctx = stereoDispGpu;
    if (!servesArmPlanes(ctx, width, height)) return;
    const DtScratch s(ctx);
    const float radius = armRadius(spaceScale);
    const NppiSize roi{int(width), int(height)};
    {
        const PlaneTexture left(d_pLeftImage, width, height, leftImagePitchBytes);
        if (left) GPU_LAUNCH(dtDerivativeLeftKernel, grid2D(width, height), block2D(), 0, 0)
        (left.get(), s.q[0], s.q[2], int(width), int(height), rangeScale, spaceScale,
         int(s.qPitch));
    }
    {
        const PlaneTexture right(d_pRightImage, width, height, rightImagePitchBytes);
        if (right) GPU_LAUNCH(dtDerivativeRightKernel, grid2D(width, height), block2D(), 0, 0)
        (right.get(), s.q[1], s.q[3], int(width), int(height), rangeScale, spaceScale,
         int(s.qPitch));
    }
    const LineLaunch<kLineThreadsRows> rows(height, width, kDerivativeBytes);
    for (int image = 0; image < 2; ++image)
        GPU_LAUNCH(dtArmMinKernel<kLineThreadsRows>, rows.grid, rows.block, rows.sharedBytes, 0)
    (s.q[image], s.rowArms[image], int(width), int(s.qPitch), int(s.dPitch), rows.widthSmem, radius,
     minHorizontalArm);
    packArms(s.rowArms[0], s.rowArms[1], ctx.d_pImageCbaArmRow16, width, height, s.dPitch, s.dPitch,
             ctx._widthCbaArmRow16PitchBytes / 8);
    const LineLaunch<kLineThreadsColumns> columns(width, height, kDerivativeBytes);
    for (int image = 0; image < 2; ++image) {
        transposeFloat(s.q[2 + image], s.qPitchBytes, s.q[image], s.qPitchBytes, roi);
        GPU_LAUNCH(dtArmMinKernel<kLineThreadsColumns>, columns.grid, columns.block,
                   columns.sharedBytes, 0)
        (s.q[image], s.columnArms[image], int(height), int(s.qPitch), int(s.qPitch),
         columns.widthSmem, radius, minVerticalArm);
    }
    packArms(s.columnArms[0], s.columnArms[1], ctx.d_pImageCbaArmCol16, height, width, s.qPitch,
             s.qPitch, ctx._widthCbaArmCol16PitchBytes / 8);
}
