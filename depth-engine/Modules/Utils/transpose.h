// Transposes through 32 x 32 shared-memory tiles: output (y, x) = input (x, y), the output being
// inputRoi.height wide and inputRoi.width high. Pitches in bytes.
#pragma once

#include <cstdint>

#include "gpu/npp.h"
#include "gpu/runtime.h"

void transposeFloat(const float* d_pInput, uint32_t inputPitchBytes, float* d_pOutput,
                    uint32_t outputPitchBytes, NppiSize inputRoi);

// kNbDisparity stacked planes: plane k is read at d_pInput + k * kIndexSrc bytes and written at
// d_pOutput + k * kIndexDst bytes.
void transposePlanes(const float* d_pInput, uint32_t inputPitchBytes, float* d_pOutput,
                     uint32_t outputPitchBytes, uint32_t kNbDisparity, uint32_t kIndexSrc,
                     uint32_t kIndexDst, NppiSize inputRoi);

// As transposePlanes, but adds each transposed plane into the destination plane.
void transposePlanesBack(const float* d_pInput, uint32_t inputPitchBytes, float* d_pOutput,
                         uint32_t outputPitchBytes, uint32_t kNbDisparity, uint32_t kIndexSrc,
                         uint32_t kIndexDst, NppiSize inputRoi);

void transposeRgba(const uchar4* d_pInput, uint32_t inputPitchBytes, uchar4* d_pOutput,
                   uint32_t outputPitchBytes, NppiSize inputRoi);
