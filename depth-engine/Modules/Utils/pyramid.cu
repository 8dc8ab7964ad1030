#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/pyramid.h"
#include "gpu/phases.h"
#include "symetricBord.h"

namespace {

constexpr int kPyramidThreads = 256;
// Destination columns a block writes: half its source columns.
constexpr int kPyramidOutputs = kPyramidThreads / 2;
constexpr int kHalo = 2;

// One destination row segment of the 5 x 5 binomial reduction: every thread filters one source
// column vertically into shared memory (with two halo columns on each side), then the first half
// of the block filters horizontally and writes one destination pixel each (in phases).
__device__ void pyramidDownRow(float* column, const uint8_t* src, uint8_t* dst,
                               SymmetricBorder<uint8_t> border, int dstWidth, int srcPitch,
                               int dstPitch)
{
    const int y = blockIdx.y;
    const int firstColumn = blockIdx.x * kPyramidThreads;
    const size_t rows[5] = {
        size_t(border.idx_row(2 * y - 2)) * srcPitch, size_t(border.idx_row(2 * y - 1)) * srcPitch,
        size_t(border.idx_row(2 * y)) * srcPitch, size_t(border.idx_row(2 * y + 1)) * srcPitch,
        size_t(border.idx_row(2 * y + 2)) * srcPitch};
    const auto vertical = [&](int x) {
        const int c = border.idx_col(x);
        return 0.0625f * src[rows[0] + c] + 0.25f * src[rows[1] + c] + 0.375f * src[rows[2] + c] +
               0.25f * src[rows[3] + c] + 0.0625f * src[rows[4] + c];
    };
    GPU_THREAD_LOOP
    {
        const int t = threadIdx.x;
        column[t + kHalo] = vertical(firstColumn + t);
        if (t < kHalo) {
            column[t] = vertical(firstColumn - kHalo + t);
            column[kPyramidThreads + kHalo + t] = vertical(firstColumn + kPyramidThreads + t);
        }
    }
    GPU_BARRIER();
    GPU_THREAD_LOOP
    {
        const int t = threadIdx.x;
        const int x = blockIdx.x * kPyramidOutputs + t;
        if (t < kPyramidOutputs && x < dstWidth) {
            const float* c = column + 2 * t;
            const float sum = 0.0625f * c[0] + 0.25f * c[1] + 0.375f * c[2] + 0.25f * c[3] +
                              0.0625f * c[4] + 0.5f;
            dst[size_t(y) * dstPitch + x] = static_cast<uint8_t>(sum < 255.0f ? sum : 255.0f);
        }
    }
}

dim3 pyramidGrid(uint32_t srcWidth, uint32_t dstHeight, uint32_t depth)
{
    return dim3(divUp(srcWidth, kPyramidThreads), dstHeight, depth);
}

}  // namespace

__global__ void pyramidDownKernel(const uint8_t* d_pSrc, uint8_t* d_pDst,
                                  SymmetricBorder<uint8_t> border, int dstWidth, int srcPitch,
                                  int dstPitch)
{
    GPU_PHASES();
    __shared__ float column[kPyramidThreads + 2 * kHalo];
    pyramidDownRow(column, d_pSrc, d_pDst, border, dstWidth, srcPitch, dstPitch);
}

// z = 0 reduces the left image, z = 1 the right.
__global__ void pyramidDownPairKernel(const uint8_t* d_pLeftSrc, const uint8_t* d_pRightSrc,
                                      uint8_t* d_pLeftDst, uint8_t* d_pRightDst,
                                      SymmetricBorder<uint8_t> border, int dstWidth,
                                      int leftSrcPitch, int rightSrcPitch, int leftDstPitch,
                                      int rightDstPitch)
{
    GPU_PHASES();
    __shared__ float column[kPyramidThreads + 2 * kHalo];
    if (blockIdx.z == 0)
        pyramidDownRow(column, d_pLeftSrc, d_pLeftDst, border, dstWidth, leftSrcPitch,
                       leftDstPitch);
    else
        pyramidDownRow(column, d_pRightSrc, d_pRightDst, border, dstWidth, rightSrcPitch,
                       rightDstPitch);
}

void buildImagePyramid(const StereoDispGpu& ctx)
{
    for (int l = 0; l < 3; ++l) {
        const SymmetricBorder<uint8_t> border(ctx.heightLvl[l], ctx.widthLvl[l]);
        const dim3 grid = pyramidGrid(ctx.widthLvl[l], ctx.heightLvl[l + 1], 1);
        GPU_LAUNCH(pyramidDownKernel, grid, dim3(kPyramidThreads), 0, 0)
        (ctx.leftImageLvlPtr[l], ctx.leftImageLvlPtr[l + 1], border, int(ctx.widthLvl[l + 1]),
         int(ctx.leftImageLvlPitch[l]), int(ctx.leftImageLvlPitch[l + 1]));
        GPU_LAUNCH(pyramidDownKernel, grid, dim3(kPyramidThreads), 0, 0)
        (ctx.rightImageLvlPtr[l], ctx.rightImageLvlPtr[l + 1], border, int(ctx.widthLvl[l + 1]),
         int(ctx.rightImageLvlPitch[l]), int(ctx.rightImageLvlPitch[l + 1]));
    }
}

void buildImagePyramidPair(const StereoDispGpu& ctx)
{
    for (int l = 0; l < 3; ++l) {
        const SymmetricBorder<uint8_t> border(ctx.heightLvl[l], ctx.widthLvl[l]);
        GPU_LAUNCH(pyramidDownPairKernel, pyramidGrid(ctx.widthLvl[l], ctx.heightLvl[l + 1], 2),
                   dim3(kPyramidThreads), 0, 0)
        (ctx.leftImageLvlPtr[l], ctx.rightImageLvlPtr[l], ctx.leftImageLvlPtr[l + 1],
         ctx.rightImageLvlPtr[l + 1], border, int(ctx.widthLvl[l + 1]),
         int(ctx.leftImageLvlPitch[l]), int(ctx.rightImageLvlPitch[l]),
         int(ctx.leftImageLvlPitch[l + 1]), int(ctx.rightImageLvlPitch[l + 1]));
    }
}

void downsampleImage(const uint8_t* d_pHighResolution, uint8_t* d_pLowResolution, uint32_t hWidth,
                     uint32_t hHeight, uint32_t lWidth, uint32_t lHeight, uint32_t highResPitch,
                     uint32_t lowResPitch)
{
    const SymmetricBorder<uint8_t> border(hHeight, hWidth);
    GPU_LAUNCH(pyramidDownKernel, pyramidGrid(hWidth, lHeight, 1), dim3(kPyramidThreads), 0, 0)
    (d_pHighResolution, d_pLowResolution, border, int(lWidth), int(highResPitch), int(lowResPitch));
}

__global__ void upsampleDisparityKernel(cudaTextureObject_t lowResolutionTexture,
                                        float* d_pHighResolution, int highWidth, int highHeight,
                                        uint32_t ratioX, uint32_t ratioY, int highPitch,
                                        bool disparityUpDate)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= highWidth || y >= highHeight) return;
    // 16.16 fixed point; the product is formed in 64 bits so that wide maps do not wrap.
    const float lx = float((uint64_t(x) * ratioX) >> 16) + 0.5f;
    const float ly = float((uint64_t(y) * ratioY) >> 16) + 0.5f;
    const float v = tex2D<float>(lowResolutionTexture, lx, ly);
    // An occlusion mark stays the mark: doubled, it would read as neither a disparity nor a mark.
    d_pHighResolution[size_t(y) * highPitch + x] = disparityUpDate && isValidSum(v) ? 2.0f * v : v;
}

void upsampleDisparity(const float* d_pLowResolutionImage, float* d_pHighResolutionImage,
                       uint32_t lowResolutionWidth, uint32_t lowResolutionHeight,
                       uint32_t highResolutionWidth, uint32_t highResolutionHeight,
                       uint32_t widthLowResolutionPitchBytes,
                       uint32_t widthHighResolutionPitchBytes, bool disparityUpDate)
{
    // An empty map has nothing to sample or to fill (and would divide by zero below).
    if (lowResolutionWidth == 0 || lowResolutionHeight == 0 || highResolutionWidth == 0 ||
        highResolutionHeight == 0)
        return;
    const PlaneTexture low(d_pLowResolutionImage, lowResolutionWidth, lowResolutionHeight,
                           widthLowResolutionPitchBytes);
    if (!low) return;
    const uint32_t ratioX = (lowResolutionWidth << 16) / highResolutionWidth + 1;
    const uint32_t ratioY = (lowResolutionHeight << 16) / highResolutionHeight + 1;
    GPU_LAUNCH(upsampleDisparityKernel, grid2D(highResolutionWidth, highResolutionHeight),
               block2D(), 0, 0)
    (low.get(), d_pHighResolutionImage, int(highResolutionWidth), int(highResolutionHeight), ratioX,
     ratioY, int(widthHighResolutionPitchBytes / 4), disparityUpDate);
}
