// Gradient stages of 8-bit and float images. Samples beyond the image repeat the edge pixel.
// Pitches ending in PitchBytes are bytes; the other output pitches are element strides. An empty
// image (width or height 0) launches nothing.
#pragma once

#include <cstdint>

// Robust gradient: each component of the 5-tap derivatives (2, 1 weights) compressed by a
// sigmoid into a signed byte of magnitude at most 56, and the Euclidean norm of the two bytes as
// float.
void computeRobustGradient(const uint8_t* d_pInputImage, float* d_pOutputGradientNorm,
                           int8_t* d_pxGradientImage, int8_t* d_pyGradientImage, uint32_t width,
                           uint32_t height, uint32_t inputImagePitchBytes,
                           uint32_t outputGradientNormPitch, uint32_t outputGradientPitch);

// Central horizontal derivative 0.5 * (I(x + 1) - I(x - 1)) of an 8-bit image, as float.
void computeGradientX(const uint8_t* d_pInputImage, float* d_pxGradientImage, uint32_t width,
                      uint32_t height, uint32_t inputImagePitchBytes, uint32_t outputGradientPitch);

// The same derivative of a float image.
void computeGradientXFloat(const float* d_pInputImage, float* d_pxGradientImage, uint32_t width,
                           uint32_t height, uint32_t inputImagePitchBytes,
                           uint32_t outputGradientPitch);

// Horizontal Sobel response divided by 4 (arithmetic shift), as float. Despite the output's name
// no vertical term and no norm are formed.
void computeSobelNorm(const uint8_t* d_pInputImage, float* d_pOutputGradientNorm, uint32_t width,
                      uint32_t height, uint32_t inputImagePitchBytes,
                      uint32_t outputGradientNormPitch);
