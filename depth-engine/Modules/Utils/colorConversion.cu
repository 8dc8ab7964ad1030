#include "Modules/Utils/colorConversion.h"
#include "Modules/Utils/kq_stage.h"

namespace {

__device__ inline uint8_t grayOf(uchar4 bgra)
{
    return static_cast<uint8_t>(0.299f * bgra.z + 0.587f * bgra.y + 0.114f * bgra.x + 0.5f);
}

// Which part of the context a wrapper converts: the requested size within the context's.
struct GraySize {
    uint32_t width, height;
};

GraySize graySize(const StereoDispGpu& ctx, uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0) return {ctx._width, ctx._height};
    return {width < ctx._width ? width : ctx._width, height < ctx._height ? height : ctx._height};
}

}  // namespace

// z = 0 converts the left image, z = 1 the right.
__global__ void rgbaToGrayKernel(const uchar4* d_pLeftRgba, const uchar4* d_pRightRgba,
                                 uint8_t* d_pLeftGray, uint8_t* d_pRightGray, int width, int height,
                                 int leftRgbaPitch, int rightRgbaPitch, int leftGrayPitch,
                                 int rightGrayPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const bool right = blockIdx.z != 0;
    const uchar4* rgba = right ? d_pRightRgba : d_pLeftRgba;
    uint8_t* gray = right ? d_pRightGray : d_pLeftGray;
    const size_t rgbaPitch = right ? rightRgbaPitch : leftRgbaPitch;
    const size_t grayPitch = right ? rightGrayPitch : leftGrayPitch;
    gray[y * grayPitch + x] = grayOf(rgba[y * rgbaPitch + x]);
}

__global__ void rgbaToGrayTextureKernel(cudaTextureObject_t rgbaTexture, uint8_t* d_pGray,
                                        int width, int height, int grayPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    d_pGray[size_t(y) * grayPitch + x] = grayOf(tex2D<uchar4>(rgbaTexture, x + 0.5f, y + 0.5f));
}

void convertColorToGray(const StereoDispGpu& ctx, uint32_t width, uint32_t height)
{
    const GraySize s = graySize(ctx, width, height);
    const int rgbaPitch = static_cast<int>(ctx._widthRgbaPitchBytes / 4);
    GPU_LAUNCH(rgbaToGrayKernel, grid2D(s.width, s.height, 2), block2D(), 0, 0)
    (reinterpret_cast<const uchar4*>(ctx.d_pImageLeftRgba),
     reinterpret_cast<const uchar4*>(ctx.d_pImageRightRgba), ctx.leftImageLvlPtr[0],
     ctx.rightImageLvlPtr[0], static_cast<int>(s.width), static_cast<int>(s.height), rgbaPitch,
     rgbaPitch, static_cast<int>(ctx.leftImageLvlPitch[0]),
     static_cast<int>(ctx.rightImageLvlPitch[0]));
}

void convertColorToGrayTexture(const StereoDispGpu& ctx, uint32_t width, uint32_t height)
{
    const GraySize s = graySize(ctx, width, height);
    const uint8_t* colour[2] = {ctx.d_pImageLeftRgba, ctx.d_pImageRightRgba};
    uint8_t* gray[2] = {ctx.d_pImageLeft, ctx.d_pImageRight};
    for (int i = 0; i < 2; ++i) {
        const PlaneTexture rgba(reinterpret_cast<const uchar4*>(colour[i]), s.width, s.height,
                                ctx._widthRgbaPitchBytes);
        if (!rgba) continue;
        GPU_LAUNCH(rgbaToGrayTextureKernel, grid2D(s.width, s.height), block2D(), 0, 0)
        (rgba.get(), gray[i], static_cast<int>(s.width), static_cast<int>(s.height),
         static_cast<int>(ctx.leftImageLvlPitch[0]));
    }
}

#if !GPU_CPU_DEVICE
cudaError_t probeDepthKernelImage()
{
    cudaFuncAttributes attributes;
    return cudaFuncGetAttributes(&attributes, rgbaToGrayKernel);
}
#endif
