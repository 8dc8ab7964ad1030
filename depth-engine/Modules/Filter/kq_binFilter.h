// The disparity bins of the bin filter.
#pragma once

#include <cstdint>

#include "fennick.h"

// `count` bin centres start + b * step, b = 0 .. count - 1.
struct BinLayout {
    int count;
    float start, step;
};

// (int)((kMaximumDisparity - kMinimumDisparity) * samplingRate + 0.5) bins spread over the range
// (kept between 2 and what the context's cost volume holds with two more), then one more bin a
// step below the range and one a step above it. A range of one disparity has a single bin on it,
// the outer bins 40 away (twice the distance at which the bin costs are truncated).
BinLayout mFilterBinLayout(const StereoDispGpu& ctx, int32_t kMinimumDisparity,
                           int32_t kMaximumDisparity, float samplingRate);
