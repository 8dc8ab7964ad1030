// The image-function subset as kernels on the GPU layer: 32 x 8 blocks over the region for the
// per-pixel functions; the means sum each row in one block, then one block sums the rows.
#include "gpu/npp.h"
#include "gpu/phases.h"

namespace {

constexpr int kRowThreads = 128;

inline unsigned blocks(int n, int per)
{
    return static_cast<unsigned>((static_cast<long long>(n) + per - 1) / per);
}

template <class T>
__device__ __forceinline__ T* rowAt(T* base, int step, int y)
{
    return reinterpret_cast<T*>(reinterpret_cast<char*>(base) + static_cast<size_t>(y) * step);
}
template <class T>
__device__ __forceinline__ const T* rowAt(const T* base, int step, int y)
{
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) +
                                      static_cast<size_t>(y) * step);
}

template <int kBytes>
__global__ void copyPixelsKernel(const Npp8u* src, int srcStep, Npp8u* dst, int dstStep, int width,
                                 int height)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    const Npp8u* s = rowAt(src, srcStep, y) + kBytes * x;
    Npp8u* d = rowAt(dst, dstStep, y) + kBytes * x;
    for (int c = 0; c < kBytes; ++c) d[c] = s[c];
}

__global__ void addKernel(const Npp32f* a, int aStep, const Npp32f* b, int bStep, Npp32f* dst,
                          int dstStep, int width, int height)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    rowAt(dst, dstStep, y)[x] = rowAt(a, aStep, y)[x] + rowAt(b, bStep, y)[x];
}

template <class T>
__global__ void setKernel(T value, T* dst, int dstStep, int width, int height)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    rowAt(dst, dstStep, y)[x] = value;
}

// The C channel sums of the values valueAt(i, c), i = 0 .. count - 1, into out[c] (as
// finish(total)), in phases (gpu/phases.h): every thread adds its share into shared memory, then
// after the barrier thread c adds the threads' shares of channel c. The sums are integers, so the
// result does not depend on the order of the additions.
template <int C, class Value, class Out>
__device__ void channelSums(int count, Value valueAt, Out out)
{
    __shared__ unsigned long long shares[C][kRowThreads];
    GPU_THREAD_LOOP
    {
        unsigned long long s[C] = {};
        for (int i = threadIdx.x; i < count; i += kRowThreads)
            for (int c = 0; c < C; ++c) s[c] += valueAt(i, c);
        for (int c = 0; c < C; ++c) shares[c][threadIdx.x] = s[c];
    }
    GPU_BARRIER();
    GPU_THREAD_LOOP
    {
        if (threadIdx.x >= unsigned(C)) continue;
        unsigned long long total = 0;
        for (int t = 0; t < kRowThreads; ++t) total += shares[threadIdx.x][t];
        out(int(threadIdx.x), total);
    }
}

// Row y's channel sums into rowSums[y * C + c].
template <int C>
__global__ void rowSumsKernel(const Npp8u* src, int step, int width, unsigned long long* rowSums)
{
    GPU_PHASES();
    const int y = blockIdx.x;
    const Npp8u* row = rowAt(src, step, y);
    channelSums<C>(
        width, [&](int x, int c) { return row[C * x + c]; },
        [&](int c, unsigned long long total) { rowSums[static_cast<size_t>(y) * C + c] = total; });
}

template <int C>
__global__ void meanKernel(const unsigned long long* rowSums, int height, double pixels,
                           Npp64f* mean)
{
    GPU_PHASES();
    channelSums<C>(
        height, [&](int y, int c) { return rowSums[static_cast<size_t>(y) * C + c]; },
        [&](int c, unsigned long long total) { mean[c] = static_cast<double>(total) / pixels; });
}

NppStatus checkRegion(NppiSize roi)
{
    return roi.width <= 0 || roi.height <= 0 ? NPP_SIZE_ERROR : NPP_SUCCESS;
}

// True when a step of `step` bytes holds a row of `width` pixels of `pixelBytes` bytes; the row's
// size is computed without int overflow, so a huge width cannot pass for a short row.
bool holdsRow(int step, int width, int pixelBytes)
{
    return static_cast<long long>(width) * pixelBytes <= step;
}

// Status of the launches just made.
NppStatus launched()
{
    return cudaPeekAtLastError() == cudaSuccess ? NPP_SUCCESS : NPP_CUDA_KERNEL_EXECUTION_ERROR;
}

template <class T>
T* mallocImage(int width, int height, int bytesPerPixel, int* step)
{
    if (step != nullptr) *step = 0;
    if (width <= 0 || height <= 0 || step == nullptr) return nullptr;
    void* p = nullptr;
    size_t pitch = 0;
    if (cudaMallocPitch(&p, &pitch, static_cast<size_t>(width) * bytesPerPixel, height) !=
            cudaSuccess ||
        pitch > 2147483647u) {
        cudaFree(p);
        return nullptr;
    }
    *step = static_cast<int>(pitch);
    return static_cast<T*>(p);
}

template <int C>
NppStatus meanBufferSize(NppiSize roi, size_t* size)
{
    if (size == nullptr) return NPP_NULL_POINTER_ERROR;
    if (NppStatus s = checkRegion(roi)) return s;
    *size = static_cast<size_t>(roi.height) * C * sizeof(unsigned long long);
    return NPP_SUCCESS;
}

template <int C>
NppStatus meanBufferSizeInt(NppiSize roi, int* size)
{
    if (size == nullptr) return NPP_NULL_POINTER_ERROR;
    size_t s = 0;
    if (NppStatus e = meanBufferSize<C>(roi, &s)) return e;
    if (s > 2147483647u) return NPP_SIZE_ERROR;
    *size = static_cast<int>(s);
    return NPP_SUCCESS;
}

template <int C>
NppStatus mean(const Npp8u* src, int step, NppiSize roi, Npp8u* buffer, Npp64f* result)
{
    if (src == nullptr || buffer == nullptr || result == nullptr) return NPP_NULL_POINTER_ERROR;
    if (NppStatus s = checkRegion(roi)) return s;
    if (!holdsRow(step, roi.width, C)) return NPP_STEP_ERROR;
    auto* rowSums = reinterpret_cast<unsigned long long*>(buffer);
    GPU_LAUNCH(rowSumsKernel<C>, roi.height, kRowThreads, 0, 0)(src, step, roi.width, rowSums);
    const double pixels = static_cast<double>(roi.width) * roi.height;
    GPU_LAUNCH(meanKernel<C>, 1, kRowThreads, 0, 0)(rowSums, roi.height, pixels, result);
    return launched();
}

template <int C>
NppStatus copy(const Npp8u* src, int srcStep, Npp8u* dst, int dstStep, NppiSize roi)
{
    if (src == nullptr || dst == nullptr) return NPP_NULL_POINTER_ERROR;
    if (NppStatus s = checkRegion(roi)) return s;
    if (!holdsRow(srcStep, roi.width, C) || !holdsRow(dstStep, roi.width, C)) return NPP_STEP_ERROR;
    const dim3 grid(blocks(roi.width, 32), blocks(roi.height, 8));
    GPU_LAUNCH(copyPixelsKernel<C>, grid, dim3(32, 8), 0, 0)
    (src, srcStep, dst, dstStep, roi.width, roi.height);
    return launched();
}

template <class T>
NppStatus set(T value, T* dst, int step, NppiSize roi)
{
    if (dst == nullptr) return NPP_NULL_POINTER_ERROR;
    if (NppStatus s = checkRegion(roi)) return s;
    if (!holdsRow(step, roi.width, sizeof(T))) return NPP_STEP_ERROR;
    const dim3 grid(blocks(roi.width, 32), blocks(roi.height, 8));
    GPU_LAUNCH(setKernel<T>, grid, dim3(32, 8), 0, 0)(value, dst, step, roi.width, roi.height);
    return launched();
}

}  // namespace

extern "C" {

Npp8u* nppiMalloc_8u_C3(int nWidthPixels, int nHeightPixels, int* pStepBytes)
{
    return mallocImage<Npp8u>(nWidthPixels, nHeightPixels, 3, pStepBytes);
}
Npp8u* nppiMalloc_8u_C4(int nWidthPixels, int nHeightPixels, int* pStepBytes)
{
    return mallocImage<Npp8u>(nWidthPixels, nHeightPixels, 4, pStepBytes);
}
Npp32f* nppiMalloc_32f_C1(int nWidthPixels, int nHeightPixels, int* pStepBytes)
{
    return mallocImage<Npp32f>(nWidthPixels, nHeightPixels, 4, pStepBytes);
}
void nppiFree(void* pData) { cudaFree(pData); }

NppStatus nppiMeanGetBufferHostSize_8u_C3R(NppiSize oSizeROI, int* hpBufferSize)
{
    return meanBufferSizeInt<3>(oSizeROI, hpBufferSize);
}
NppStatus nppiMeanGetBufferHostSize_8u_C4R(NppiSize oSizeROI, int* hpBufferSize)
{
    return meanBufferSizeInt<4>(oSizeROI, hpBufferSize);
}
NppStatus nppiMean_8u_C3R(const Npp8u* pSrc, int nSrcStep, NppiSize oSizeROI, Npp8u* pDeviceBuffer,
                          Npp64f* aMean)
{
    return mean<3>(pSrc, nSrcStep, oSizeROI, pDeviceBuffer, aMean);
}
NppStatus nppiMean_8u_C4R(const Npp8u* pSrc, int nSrcStep, NppiSize oSizeROI, Npp8u* pDeviceBuffer,
                          Npp64f* aMean)
{
    return mean<4>(pSrc, nSrcStep, oSizeROI, pDeviceBuffer, aMean);
}
NppStatus nppiCopy_8u_C3R(const Npp8u* pSrc, int nSrcStep, Npp8u* pDst, int nDstStep,
                          NppiSize oSizeROI)
{
    return copy<3>(pSrc, nSrcStep, pDst, nDstStep, oSizeROI);
}
NppStatus nppiCopy_8u_C4R(const Npp8u* pSrc, int nSrcStep, Npp8u* pDst, int nDstStep,
                          NppiSize oSizeROI)
{
    return copy<4>(pSrc, nSrcStep, pDst, nDstStep, oSizeROI);
}
NppStatus nppiAdd_32f_C1R(const Npp32f* pSrc1, int nSrc1Step, const Npp32f* pSrc2, int nSrc2Step,
                          Npp32f* pDst, int nDstStep, NppiSize oSizeROI)
{
    if (pSrc1 == nullptr || pSrc2 == nullptr || pDst == nullptr) return NPP_NULL_POINTER_ERROR;
    if (NppStatus s = checkRegion(oSizeROI)) return s;
    const int w = oSizeROI.width, pixel = sizeof(Npp32f);
    if (!holdsRow(nSrc1Step, w, pixel) || !holdsRow(nSrc2Step, w, pixel) ||
        !holdsRow(nDstStep, w, pixel))
        return NPP_STEP_ERROR;
    const dim3 grid(blocks(oSizeROI.width, 32), blocks(oSizeROI.height, 8));
    GPU_LAUNCH(addKernel, grid, dim3(32, 8), 0, 0)
    (pSrc1, nSrc1Step, pSrc2, nSrc2Step, pDst, nDstStep, oSizeROI.width, oSizeROI.height);
    return launched();
}
NppStatus nppiSet_32f_C1R(Npp32f nValue, Npp32f* pDst, int nDstStep, NppiSize oSizeROI)
{
    return set(nValue, pDst, nDstStep, oSizeROI);
}
NppStatus nppiSet_32s_C1R(Npp32s nValue, Npp32s* pDst, int nDstStep, NppiSize oSizeROI)
{
    return set(nValue, pDst, nDstStep, oSizeROI);
}

}  // extern "C"

NppStatus nppiMeanGetBufferHostSize_8u_C3R(NppiSize oSizeROI, size_t* hpBufferSize)
{
    return meanBufferSize<3>(oSizeROI, hpBufferSize);
}
NppStatus nppiMeanGetBufferHostSize_8u_C4R(NppiSize oSizeROI, size_t* hpBufferSize)
{
    return meanBufferSize<4>(oSizeROI, hpBufferSize);
}
