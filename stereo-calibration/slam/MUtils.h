// Process-wide selection of the SIMD code paths. The flag is kept for the callers that set and
// read it, but every image operation computes the same result at every value: the plain code
// is the only path.
#pragma once

#include <atomic>
#include <limits>

typedef unsigned char uchar;

// The flag itself: 0 at load, 1 after MCheckCpu, 2 after building a fast Harris detector.
extern std::atomic<int> WithMmxSseUse;

// Returns the flag.
int MWithMmxSseUse();
// Stores the flag and returns the value.
int MSetWithMmxSseUse(int value);
// Stores 1.
void MCheckCpu();
// End of a SIMD section: nothing to do.
void Memms();

// v truncated toward zero and saturated to the range of Int; NaN gives 0. Defined for every
// double, unlike a plain conversion, so coordinates from outside stay harmless.
template <typename Int>
constexpr Int truncateSaturated(double v)
{
    if (!(v == v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    if (v >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}
