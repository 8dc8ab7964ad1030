// The four typical kernels of the CPU device benchmark, each with a plain C++ loop that does the
// same work on the host. The transpose, the row scan and the census cost are written in phases
// (gpu/phases.h), as the depth engine's barrier kernels are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kqbench {

// out(x, y) = 0.299 r + 0.587 g + 0.114 b + 0.5 of a 4-byte pixel, as an 8-bit grey level.
void greyDevice(const unsigned char* rgba, size_t rgbaPitch, unsigned char* grey, size_t greyPitch,
                int width, int height);
void greyLoop(const unsigned char* rgba, size_t rgbaPitch, unsigned char* grey, size_t greyPitch,
              int width, int height);

// Float plane transpose through 32 x 32 tiles (blocks of 32 x 8 threads).
void transposeDevice(const float* in, size_t inPitch, float* out, size_t outPitch, int width,
                     int height);
void transposeLoop(const float* in, size_t inPitch, float* out, size_t outPitch, int width,
                   int height);

// Inclusive running sum of every row, one 128-thread block per row.
void rowScanDevice(const float* in, size_t inPitch, float* out, size_t outPitch, int width,
                   int height);
void rowScanLoop(const float* in, size_t inPitch, float* out, size_t outPitch, int width,
                 int height);

// Census cost volume: cost(x, y, d) = popcount(left(x, y) ^ right(x - d, y)) for d in 0 .. 63
// (64 where x - d < 0), one byte per cost, plane d at costs + d * planeBytes.
void censusCostDevice(const uint64_t* left, const uint64_t* right, size_t censusPitch,
                      unsigned char* costs, size_t costPitch, size_t planeBytes, int width,
                      int height);
void censusCostLoop(const uint64_t* left, const uint64_t* right, size_t censusPitch,
                    unsigned char* costs, size_t costPitch, size_t planeBytes, int width,
                    int height);

// Costs of the device's own operations: `rounds` barriers (each with a shared-memory exchange),
// or `rounds` shuffles (kind 0: up by one, read from a lane that came first; 1: xor by one,
// which makes lanes wait for each other), in `blocks` blocks of 256 threads; data holds one
// int per thread. With `phases`, the same kernels written in phases (gpu/phases.h).
void barrierRounds(int* data, int blocks, int rounds, bool phases);
void shuffleRounds(int* data, int blocks, int rounds, int kind, bool phases);

}  // namespace kqbench
