// The 11 x 11 Gabor filter of 8-bit images and its coefficient table.
//
// Each launch of the filter carries its own copy of the 121 taps as a kernel argument, so that
// frames of different contexts running at the same time from several threads never share a
// table. The uploaded table (uploadGaborKernel) is process-wide: it keeps the last uploaded
// values (zeros before the first upload) and serves the filter calls without a table of their
// own. Tap (dx, dy), dx and dy in -5 .. +5, is element (dy + 5) * 11 + (dx + 5).
#pragma once

#include <array>
#include <cstdint>

#include "fennick.h"

constexpr int kGaborRadius = 5;
constexpr int kGaborSize = 2 * kGaborRadius + 1;
constexpr int kGaborTaps = kGaborSize * kGaborSize;

// The taps of one filter, passed by value to the filter's kernel (484 bytes).
struct GaborBank {
    float taps[kGaborTaps];
};

// The bank of a table.
GaborBank gaborBank(const std::array<float, kGaborTaps>& table);

// The table of one real Gabor filter of orientation 0: wavelength lambda = _scaleLevel0, phase
// phi = _scaleLevel1, deviation sigma = _scaleLevel2, aspect ratio = _scaleLevel3. A zero sigma
// makes the envelope a unit impulse at the centre; a zero lambda leaves the carrier unmodulated
// (cos(phi) at every tap).
std::array<float, kGaborTaps> gaborTable(const ComputeParam& param);

// The built-in table: the sum of four filters at two orientations and two scales.
std::array<float, kGaborTaps> gaborTableDefault();

// Upload gaborTable(*pComputeParam), or the built-in table, into the process-wide table.
void uploadGaborKernel(const ComputeParam* pComputeParam);
void uploadGaborKernelDefault();

// out(x, y) = sum of tap(dx, dy) * in(x + dx, y + dy) over the window (a correlation), with
// source coordinates clamped into the image, with the taps of `bank`. inputImagePitch in bytes,
// outputImagePitch in floats.
void applyGaborFilter(const uint8_t* d_pInputImage, float* d_pOutputImage, uint32_t width,
                      uint32_t height, uint32_t inputImagePitch, uint32_t outputImagePitch,
                      const GaborBank& bank);

// The same with the uploaded process-wide table.
void applyGaborFilter(const uint8_t* d_pInputImage, float* d_pOutputImage, uint32_t width,
                      uint32_t height, uint32_t inputImagePitch, uint32_t outputImagePitch);
