// The device buffers of a depth context: their sizes, allocation order and pyramid layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fennick.h"

// The device buffers in allocation order (which is also the order in which they are freed).
enum DeviceBuffer : int {
    kPyrBuffer,
    kImageCensusLeft,
    kImageCensusRight,
    kDsiAdCensus,
    kDsi,
    kTemporalDsi,
    kPrevImageDisparity,
    kTransposeDsi,
    kImageLeftRgba,
    kImageRightRgba,
    kImageLeftPrevRgba,
    kImageCbaArmRow,
    kImageCbaArmCol,
    kImageCbaArmRow16,
    kImageCbaArmCol16,
    kXGradientLeftImage,
    kYGradientLeftImage,
    kXGradientRightImage,
    kYGradientRightImage,
    kDeviceBufferCount
};

// Row width in bytes and number of rows of one pitched allocation.
struct BufferExtent {
    size_t widthBytes;
    size_t rows;
};

// Level sizes 0 to 3 from the level-0 size: each level is (size + 1) >> 1 of the one above.
void computeLevelSizes(uint32_t width, uint32_t height, uint32_t widthLvl[4],
                       uint32_t heightLvl[4]);

// Extents of the 19 buffers in allocation order for a level-0 size, a disparity range and the
// device's texture alignment (the pyramid's side-by-side levels start on it).
void computeBufferExtents(uint32_t width, uint32_t height, int32_t minDisparity,
                          int32_t maxDisparity, size_t textureAlignment,
                          BufferExtent extents[kDeviceBufferCount]);

// Whether the kernels can serve a context of this size and disparity range: a non-zero size
// (as signed values), minimum <= maximum, bounds within +-kDepthDisparityBound, at most 65535
// disparities (what the selections serve), line kernels within the shared memory of a block and
// every buffer addressable with 32-bit byte offsets (before the pitches' padding, which
// initDepthContext checks once the buffers are allocated).
bool depthGeometrySupported(const InitParam& p);

// Calls f(pointer) on each of the 19 device buffer pointers of ctx, in the order of DeviceBuffer.
template <class F>
void forEachDeviceBuffer(StereoDispGpu& c, F&& f)
{
    f(c.d_pPyrBuffer);
    f(c.d_pImageCensusLeft);
    f(c.d_pImageCensusRight);
    f(c.d_pDsiAdCensus);
    f(c.d_pDsi);
    f(c.d_pTemporalDsi);
    f(c.d_pfPrevImageDisprity_0);
    f(c.d_pTransposeDsi);
    f(c.d_pImageLeftRgba);
    f(c.d_pImageRightRgba);
    f(c.d_pImageLeftPrevRgba);
    f(c.d_pImageCbaArmRow);
    f(c.d_pImageCbaArmCol);
    f(c.d_pImageCbaArmRow16);
    f(c.d_pImageCbaArmCol16);
    f(c.d_pxGradientLeftImage);
    f(c.d_pyGradientLeftImage);
    f(c.d_pxGradientRightImage);
    f(c.d_pyGradientRightImage);
}

// Disables a handle that is about to be freed: its buffers and texture objects are released when
// its context is current on the calling thread; otherwise they stay with that context (and go
// when it does).
void retireDepthHandle(StereoDispGpu& ctx);

// The number of enabled handles in the process.
int enabledDepthHandleCount();
