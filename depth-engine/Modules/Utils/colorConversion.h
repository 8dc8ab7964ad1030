// Conversion of the context's colour pair to the grey level-0 images.
#pragma once

#include <cstdint>

#include "fennick.h"
#include "gpu/runtime.h"

// Both colour images of the context (bytes blue, green, red, alpha) to grey level 0, one launch:
// grey = truncation of 0.299 red + 0.587 green + 0.114 blue + 0.5. A width or height of 0 selects
// the context's size; larger sizes are limited to it.
void convertColorToGray(const StereoDispGpu& ctx, uint32_t width, uint32_t height);

// The same through a texture over each colour image, one launch per image.
void convertColorToGrayTexture(const StereoDispGpu& ctx, uint32_t width, uint32_t height);

#if !GPU_CPU_DEVICE
// The result of querying a kernel of the library on the current device: cudaSuccess when the
// binary carries code the device can run.
cudaError_t probeDepthKernelImage();
#endif
