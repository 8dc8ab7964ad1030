// GPU image kernels of the toolkit: remap with bilinear interpolation and per-channel gains,
// packing of three planes into 4-byte pixels, and the difference of two images' first channel.
// Each launcher starts one kernel on the caller's stream and returns at once; it reports
// nothing itself: a launch that fails (an empty image, for instance, gives an invalid launch
// configuration) leaves the destination untouched and is seen through cudaGetLastError.
// Pitches (Step) are in bytes for images and in elements for maps.
#pragma once

#include "gpu/npp.h"
#include "gpu/runtime.h"

extern "C" {

// imgDst(x, y) = imgSrc sampled bilinearly at (mx(x, y), my(x, y)), channels 0, 1, 2 multiplied
// by r_coeff, g_coeff, b_coeff, truncated and saturated to 0..255. channels 4: 4-byte pixels,
// the fourth byte written 0; otherwise 3-byte pixels. A map position whose floor lies outside
// the image gives a zero pixel. Both images use imgSrcStep, both maps mxStep; the source must
// not be the destination.
void KqCuRectification(unsigned char* imgSrc, unsigned char* imgDst, float* mx, float* my,
                       unsigned imgSrcStep, unsigned mxStep, NppiSize imagesize, int channels,
                       float r_coeff, float g_coeff, float b_coeff, cudaStream_t stream);

// imgDst(x, y) = (R(x, y), G(x, y), B(x, y), 255) from three 1-byte planes of pitch imgSrcStep.
void KqMergerRGBA(unsigned char* imgSrcR, unsigned char* imgSrcG, unsigned char* imgSrcB,
                  unsigned char* imgDst, unsigned imgSrcStep, unsigned imgDstStep,
                  NppiSize imagesize, cudaStream_t stream);

// imgDst(x, y) = float(first byte of imgSrcL(x, y)) - float(first byte of imgSrcR(x, y)), from
// 4-byte pixels, in -255 .. 255. indice is accepted and not used.
void KqTestOverlap(unsigned char* imgSrcL, unsigned char* imgSrcR, float* imgDst,
                   unsigned imgSrcStep, unsigned imgDstStep, NppiSize imagesize, int indice,
                   cudaStream_t stream);

}  // extern "C"
