// The image-function subset that the project uses, with NPP's names, types and status codes:
// pitched image allocation, channel means, copies, addition and constant fill of 2-D regions.
// The functions are the project's own kernels (platform/npp/npp.cu) and run on the default
// stream; both builds use the same code. Steps (pitches) are in bytes.
#pragma once

#include <cstddef>

#include "gpu/runtime.h"

typedef unsigned char Npp8u;
typedef signed int Npp32s;
typedef float Npp32f;
typedef double Npp64f;

struct NppiSize {
    int width;
    int height;
};

enum NppStatus {
    NPP_CUDA_KERNEL_EXECUTION_ERROR = -1000,
    NPP_STEP_ERROR = -14,
    NPP_MEMORY_ALLOCATION_ERR = -12,
    NPP_NULL_POINTER_ERROR = -8,
    NPP_SIZE_ERROR = -6,
    NPP_NO_ERROR = 0,
    NPP_SUCCESS = NPP_NO_ERROR,
};

extern "C" {

// Pitched device images of width x height pixels; *pStepBytes receives the pitch. Null on
// failure (or for an empty size). Free with nppiFree.
Npp8u* nppiMalloc_8u_C3(int nWidthPixels, int nHeightPixels, int* pStepBytes);
Npp8u* nppiMalloc_8u_C4(int nWidthPixels, int nHeightPixels, int* pStepBytes);
Npp32f* nppiMalloc_32f_C1(int nWidthPixels, int nHeightPixels, int* pStepBytes);
void nppiFree(void* pData);

// Size of the device scratch buffer that the means of a region need.
NppStatus nppiMeanGetBufferHostSize_8u_C3R(NppiSize oSizeROI, int* hpBufferSize);
NppStatus nppiMeanGetBufferHostSize_8u_C4R(NppiSize oSizeROI, int* hpBufferSize);
// Mean of each channel over the region, written as doubles to device memory aMean (3 or 4).
// Exact: the sums are integers.
NppStatus nppiMean_8u_C3R(const Npp8u* pSrc, int nSrcStep, NppiSize oSizeROI, Npp8u* pDeviceBuffer,
                          Npp64f* aMean);
NppStatus nppiMean_8u_C4R(const Npp8u* pSrc, int nSrcStep, NppiSize oSizeROI, Npp8u* pDeviceBuffer,
                          Npp64f* aMean);

NppStatus nppiCopy_8u_C3R(const Npp8u* pSrc, int nSrcStep, Npp8u* pDst, int nDstStep,
                          NppiSize oSizeROI);
NppStatus nppiCopy_8u_C4R(const Npp8u* pSrc, int nSrcStep, Npp8u* pDst, int nDstStep,
                          NppiSize oSizeROI);
// pDst = pSrc1 + pSrc2 per pixel (single precision).
NppStatus nppiAdd_32f_C1R(const Npp32f* pSrc1, int nSrc1Step, const Npp32f* pSrc2, int nSrc2Step,
                          Npp32f* pDst, int nDstStep, NppiSize oSizeROI);
NppStatus nppiSet_32f_C1R(Npp32f nValue, Npp32f* pDst, int nDstStep, NppiSize oSizeROI);
NppStatus nppiSet_32s_C1R(Npp32s nValue, Npp32s* pDst, int nDstStep, NppiSize oSizeROI);

}  // extern "C"

// The same buffer-size queries with a size_t result, as in later versions of the library.
NppStatus nppiMeanGetBufferHostSize_8u_C3R(NppiSize oSizeROI, size_t* hpBufferSize);
NppStatus nppiMeanGetBufferHostSize_8u_C4R(NppiSize oSizeROI, size_t* hpBufferSize);
