// Mirrored border indexing for image kernels: an index outside the image is reflected about the
// edge pixel, which is never repeated (-1 gives 1, last + 1 gives last - 1). Indices stay inside
// the image for any offset, so kernels may read far outside small pyramid levels: the reflection
// repeats with period 2 * last, and a one-pixel dimension always maps to 0.
#pragma once

#include <cstdint>

#include "gpu/runtime.h"

template <typename Pixel>
struct SymmetricBorder {
    const int32_t last_row;
    const int32_t last_col;
    const int32_t width2;
    const int32_t height2;

    __host__ __device__ SymmetricBorder(int32_t height, int32_t width)
        : last_row(height - 1),
          last_col(width - 1),
          width2(2 * (width - 1)),
          height2(2 * (height - 1))
    {
    }

    __host__ __device__ int32_t idx_row_low(int32_t y) const
    {
        return y < 0 ? reflect(y, last_row, height2) : y;
    }
    __host__ __device__ int32_t idx_row_high(int32_t y) const
    {
        return y > last_row ? reflect(y, last_row, height2) : y;
    }
    __host__ __device__ int32_t idx_row(int32_t y) const { return idx_row_low(idx_row_high(y)); }

    __host__ __device__ int32_t idx_col_low(int32_t x) const
    {
        return x < 0 ? reflect(x, last_col, width2) : x;
    }
    __host__ __device__ int32_t idx_col_high(int32_t x) const
    {
        return x > last_col ? reflect(x, last_col, width2) : x;
    }
    __host__ __device__ int32_t idx_col(int32_t x) const { return idx_col_low(idx_col_high(x)); }

private:
    // i reflected into 0..last: -i below 0 and period - i above last, repeated with the period
    // 2 * last, so that any offset lands inside.
    __host__ __device__ static int32_t reflect(int32_t i, int32_t last, int32_t period)
    {
        if (last <= 0) return 0;
        int32_t m = i % period;
        if (m < 0) m += period;
        return m <= last ? m : period - m;
    }
};
