// The kernels behind the launchers of KqGpuKernels.h, one thread per pixel (x, y); threads
// beyond width or height do nothing. KQRectif, the nearest-neighbour remap, has no launcher.
#pragma once

#include "gpu/runtime.h"

__global__ void KQRemapInterpol(const unsigned char* imgSrc, unsigned char* imgDst, const float* mx,
                                const float* my, unsigned imgSrcStep, unsigned mxStep, int width,
                                int height, int channels, float r_coeff, float g_coeff,
                                float b_coeff);
__global__ void KQMerger(const unsigned char* imgSrcR, const unsigned char* imgSrcG,
                         const unsigned char* imgSrcB, unsigned char* imgDst, unsigned imgSrcStep,
                         unsigned imgDstStep, int width, int height);
__global__ void KQOverlap(const unsigned char* imgSrcL, const unsigned char* imgSrcR, float* imgDst,
                          unsigned imgSrcStep, unsigned imgDstStep, int width, int height,
                          int indice);
// imgDst(x, y) = the 4 bytes of src at (mx, my) rounded to the nearest (ties to even), or zeros
// when that lies outside the image; both images use pitch, both maps mapStep.
__global__ void KQRectif(const unsigned char* src, unsigned char* dst, const float* mx,
                         const float* my, unsigned pitch, unsigned mapStep, int width, int height);
