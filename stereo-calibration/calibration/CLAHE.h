// Contrast-limited adaptive histogram equalisation of 8-bit single-channel images.
#pragma once

#include <opencv2/core.hpp>

// Equalises src into dst, which must already have src's size and type (8-bit, one channel); dst
// may be a view into a larger image. The image is cut into xdivs x ydivs tiles (2..16 each,
// dividing the width and the height); each tile gets a histogram of `bins` bins (2..256) clipped at
// limit x (tile pixels) / bins (limit 1 leaves dst a copy of src, limit <= 0 clips at 16384), and
// every pixel is interpolated bilinearly between the mappings of its four nearest tiles. range 1
// maps into the image's own grey range [min, max] (a constant image stays as it is), any other
// value into [0, 255]. Bad arguments raise cv::Exception (function "CLAHE code"): -210 for a
// format other than 8-bit single-channel, -209 for different sizes, -206 for a tile count, a bin
// count or a tile size out of range.
void cvCLAdaptEqualize(cv::Mat& src, cv::Mat& dst, unsigned xdivs, unsigned ydivs, unsigned bins,
                       float limit, int range);

// cvCLAdaptEqualize with limit -1: every bin is clipped at 16384 pixels only.
void cvAdaptEqualize(cv::Mat& src, cv::Mat& dst, unsigned xdivs, unsigned ydivs, unsigned bins,
                     int range);
