// The grey pyramid (5 x 5 binomial reduction with mirrored borders) and nearest-neighbour
// enlargement of disparity maps between levels.
#pragma once

#include <cstdint>

#include "fennick.h"

// Grey levels 1 to 3 of both images from level 0: one launch per image and level.
void buildImagePyramid(const StereoDispGpu& ctx);

// The same pyramid with one launch per level serving both images.
void buildImagePyramidPair(const StereoDispGpu& ctx);

// One 8-bit image to half size (lWidth x lHeight, normally (hWidth + 1) / 2 x (hHeight + 1) / 2).
// Pitches in bytes.
void downsampleImage(const uint8_t* d_pHighResolution, uint8_t* d_pLowResolution, uint32_t hWidth,
                     uint32_t hHeight, uint32_t lWidth, uint32_t lHeight, uint32_t highResPitch,
                     uint32_t lowResPitch);

// Nearest-neighbour enlargement of a float map; values doubled when disparityUpDate (a level's
// disparities are half those of the next finer level), except occlusion marks (25000 and above),
// which stay as they are.
void upsampleDisparity(const float* d_pLowResolutionImage, float* d_pHighResolutionImage,
                       uint32_t lowResolutionWidth, uint32_t lowResolutionHeight,
                       uint32_t highResolutionWidth, uint32_t highResolutionHeight,
                       uint32_t widthLowResolutionPitchBytes,
                       uint32_t widthHighResolutionPitchBytes, bool disparityUpDate);
