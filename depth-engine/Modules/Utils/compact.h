// Compaction stages: the packed pixel indices of a dense map and the marks of a sparse one. All
// launches go to the default stream; nothing is checked or reported. Nothing in the engine calls
// them.
#pragma once

#include <cstdint>

// Packed pixel index of element i of a row-major map `width` pixels wide: (row << 16) | column,
// in 32-bit unsigned arithmetic, so meaningful for maps up to 65536 pixels wide and 65536 rows.
__host__ __device__ inline uint32_t packedPixelIndex(uint32_t row, uint32_t column)
{
    return (row << 16) | column;
}
__host__ __device__ inline uint32_t packedRow(uint32_t index) { return index >> 16; }
__host__ __device__ inline uint32_t packedColumn(uint32_t index) { return index & 0xffffu; }

// Element i (i < numberElements) of d_pIndexArray receives the packed index of pixel
// (i mod width, i / width), its 32-bit pattern stored in the float slot. Blocks of 192 threads.
// A width or count of 0 launches nothing.
void fillIndexArray(float* d_pIndexArray, uint32_t numberElements, uint32_t width);

// d_pIsValidArray[y * width + x] (dense, row length width) = 1 where the sparse image holds a
// value greater than 25000 (a mark of the 50000 kind: a pixel the sparse map left out), else 0.
// A value of exactly 25000 gives 0. imageSparsePitch counts floats. Blocks of 192 x 1, one grid
// row per image row. An empty image launches nothing.
void markValidPixels(const float* d_pImageSparse, uint32_t* d_pIsValidArray, uint32_t width,
                     uint32_t height, uint32_t imageSparsePitch);
