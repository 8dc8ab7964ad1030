// Rules shared by the disparity selections: the significance of a cost difference, the
// equiangular sub-pixel step with the winner's neighbours tracked during the scan, and the
// entropy of the weights met.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "Modules/Utils/kq_stage.h"
#include "gpu/runtime.h"

// A difference Δ = |c - b|·pre_ecart is significant when Δ >= 1.64; pre_ecart is
// 1 / (ecartScoreRisk·1.4142), ecartScoreRisk the deviation of the cost noise.
constexpr float kSignificantDifference = 1.64f;
constexpr float kSqrtTwo = 1.4142f;
// Cost of the lower neighbour of a winner that has none in a cost scan.
constexpr float kMissingLowerCost = 100.0f;
// Relative tolerance under which a difference of two costs counts as 0.
constexpr float kRelativeZero = 0.0001f;

inline float preEcartOf(float ecartScoreRisk) { return 1.0f / (ecartScoreRisk * kSqrtTwo); }

// pre_coupling = 1 / (2·couplingParamater), computed in double precision.
inline float preCouplingOf(float couplingParamater)
{
    return float(1.0 / (2.0 * double(couplingParamater)));
}

__host__ __device__ inline bool significantDifference(float c, float b, float preEcart)
{
    return fabsf(c - b) * preEcart >= kSignificantDifference;
}

// c0 - c, or 0 when it is within the relative tolerance of the larger of the two costs.
__host__ __device__ inline float costDifference(float c0, float c)
{
    const float d = c0 - c;
    return fabsf(d) <= kRelativeZero * fmaxf(fabsf(c0), fabsf(c)) ? 0.0f : d;
}

// Equiangular sub-pixel step of a winner of cost c0 between the costs cLower (d - 1) and
// cUpper (d + 1): 0 when neither neighbour lies above the winner, else toward the lower of the
// two neighbours, 0.5 when that neighbour equals the winner, beyond 0.5 when it lies below (not
// clamped). The divisor is the larger neighbour's difference, never 0 where it is used.
__host__ __device__ inline float equiangularStep(float cLower, float c0, float cUpper)
{
    const float a = costDifference(c0, cLower);
    const float b = costDifference(c0, cUpper);
    if (!(a < 0.0f || b < 0.0f)) return 0.0f;
    if (cLower <= cUpper) return b != 0.0f ? 0.5f * (a / b - 1.0f) : 0.0f;
    return a != 0.0f ? 0.5f * (1.0f - b / a) : 0.0f;
}

// The winner's neighbours during an upward scan over the disparities. Call meet() once per cost
// met, in scan order, telling whether it became the winner and whether it lies at the current
// winner's d + 1.
//
// Edge rules: with kCostScan (the cost selections), a winner without a cost met before it gets
// the lower neighbour 100.0 and every new winner provisionally gets an upper neighbour equal to
// its lower one, so a winner at the end of the range has a step of 0; when the lower neighbour is
// that 100.0 and the winner's own cost is 100 or more the step is 0, since it would otherwise be
// unbounded. Without kCostScan (the energy and weight selections) a neighbour outside the range
// counts as the winner's own value.
template <bool kCostScan>
struct NeighbourTracker {
    float previous = kMissingLowerCost;
    bool previousMet = false;
    float lower = kMissingLowerCost, upper = kMissingLowerCost;
    bool lowerMet = false, upperMet = false;

    __host__ __device__ void meet(float cost, bool won, bool nextToWinner)
    {
        if (won) {
            lower = upper = previous;
            lowerMet = previousMet;
            upperMet = false;
        } else if (nextToWinner) {
            upper = cost;
            upperMet = true;
        }
        previous = cost;
        previousMet = true;
    }

    // The neighbours of a winner of value c0 under the edge rule.
    __host__ __device__ float lowerOf(float c0) const { return kCostScan || lowerMet ? lower : c0; }
    __host__ __device__ float upperOf(float c0) const { return kCostScan || upperMet ? upper : c0; }

    __host__ __device__ float step(float c0) const
    {
        if (kCostScan && !lowerMet && c0 >= kMissingLowerCost) return 0.0f;
        return equiangularStep(lowerOf(c0), c0, upperOf(c0));
    }
};

// An exponent below which exp() of a float is 0.
constexpr float kWeightUnderflow = -104.0f;

// S = Σ e and T = Σ e·ln e over the weights e met, 0·ln 0 counting as 0. The entropy in nats of
// p = e / S is ln S - T / S; with no weight at all (S = 0) the distribution is undefined and the
// entropy of the uniform one, ln n, is returned (0 for fewer than two disparities).
struct EntropySums {
    float S = 0.0f, T = 0.0f;

    __host__ __device__ void add(float e)
    {
        S += e;
        T += e > 0.0f ? e * logf(e) : 0.0f;
    }
    __host__ __device__ float entropy(int count) const { return entropyOf(S, T, count); }
    __host__ __device__ static float entropyOf(float S, float T, int count)
    {
        if (S > 0.0f) return logf(S) - T / S;
        return count > 1 ? logf(float(count)) : 0.0f;
    }
};

// The same entropy for weights e = exp(x) given by their exponents x, as the selections form
// them: ln e is x itself (where e does not underflow the two differ by the rounding of e; where
// it does, x is the exact value).
struct ExponentEntropySums {
    float S = 0.0f, T = 0.0f;

    __host__ __device__ void addExponent(float x) { addWeight(weightOf(x), x); }
    __host__ __device__ void addWeight(float e, float x)
    {
        S += e;
        T += e > 0.0f ? e * x : 0.0f;
    }
    __host__ __device__ float entropy(int count) const
    {
        return EntropySums::entropyOf(S, T, count);
    }
    // exp(x): 0 below -104 (where exp underflows), +infinity above 88.8, not a number for not a
    // number. On the CPU device a form without calls, which the compiler vectorises over a chunk
    // of costs: x is clamped to -104 .. 88.8 (whose ends give 0 and +infinity), x = n·ln 2 + r
    // with |r| <= ln 2 / 2 (the high part of ln 2 exact in its product with n), a degree-7 Taylor
    // polynomial of e^r, and 2^n applied in two exact steps, so that a result below FLT_MIN is
    // rounded once; within 1 ulp of the library's expf.
    __host__ __device__ static float weightOf(float x)
    {
#if defined(__CUDACC__)
        return x < kWeightUnderflow ? 0.0f : expf(x);
#else
        float clamped = x > 88.8f ? 88.8f : x;
        clamped = clamped < kWeightUnderflow ? kWeightUnderflow : clamped;
        constexpr float kRound = 12582912.0f;  // 1.5·2^23: added, it rounds to an integer
        const float shifted = clamped * 1.44269504f + kRound;
        uint32_t bits;
        __builtin_memcpy(&bits, &shifted, 4);
        const int32_t n = int32_t(bits - 0x4B400000u);  // the integer, in -150 .. 128
        const float k = shifted - kRound;
        const float r = (clamped - k * 0.693359375f) - k * -2.12194440e-4f;
        float p = 1.0f / 5040.0f;
        p = p * r + 1.0f / 720.0f;
        p = p * r + 1.0f / 120.0f;
        p = p * r + 1.0f / 24.0f;
        p = p * r + 1.0f / 6.0f;
        p = p * r + 0.5f;
        p = p * r + 1.0f;
        p = p * r + 1.0f;
        const int32_t n1 = n >> 1, n2 = n - n1;  // each in -75 .. 64
        const uint32_t b1 = uint32_t(n1 + 127) << 23, b2 = uint32_t(n2 + 127) << 23;
        float s1, s2;
        __builtin_memcpy(&s1, &b1, 4);
        __builtin_memcpy(&s2, &b2, 4);
        return (p * s1) * s2;
#endif
    }
};

// Cost of a winner before any cost is met in the cost selections.
constexpr float kNoCost = 1e20f;

// Scans of one pixel's costs in the order of the disparities, with the winner's neighbours.
// Left-right (kRightLeft false): a cost replaces the winner when it is lower or within the noise
// band of the best (so among equivalent costs the larger disparity wins). Right-left (true), over
// the disparities d whose left column x - d is in the image (RightLeftRange): a candidate replaces
// the winner only when it is not higher and significantly different (the first always wins, and
// among costs within the noise band the smaller disparity stays); where no column is in the image
// the winner stays kMinimumDisparity with a step of 0.
template <bool kRightLeft>
struct CostScan {
    float best = kNoCost;
    int winner;
    bool found = false;
    NeighbourTracker<true> neighbours;

    __host__ __device__ explicit CostScan(int kMinimumDisparity) : winner(kMinimumDisparity) {}

    __host__ __device__ void meet(int d, float c, float preEcart)
    {
        const bool won = kRightLeft ? c <= best && significantDifference(c, best, preEcart)
                                    : c < best || !significantDifference(c, best, preEcart);
        neighbours.meet(c, won, found && d == winner + 1);
        if (won) {
            winner = d;
            best = c;
            found = true;
        }
    }
    __host__ __device__ float disparity() const { return float(winner) + neighbours.step(best); }
};
using LeftRightScan = CostScan<false>;
using RightLeftScan = CostScan<true>;

// The disparities d of the range whose left column x - d lies in 0 .. width - 1.
struct RightLeftRange {
    int first, last;
    __device__ RightLeftRange(int x, int width, int kMinimumDisparity, int kMaximumDisparity)
        : first(max(kMinimumDisparity, x - (width - 1))), last(min(kMaximumDisparity, x))
    {
    }
};

// Whether a selection can serve the size and range: an empty range is served (the kernels then
// write their defined values), one of more than 65535 disparities or with bounds beyond 2^24
// (where disparities stop being exact floats) is not.
inline bool servesSelection(uint32_t width, uint32_t height, int32_t kMinimumDisparity,
                            int32_t kMaximumDisparity)
{
    constexpr int32_t kLimit = 1 << 24;
    return width > 0 && height > 0 && kMinimumDisparity >= -kLimit && kMaximumDisparity <= kLimit &&
           int64_t(kMaximumDisparity) - kMinimumDisparity + 1 <= 65535;
}

// Number of disparities of a range (0 when empty).
__host__ __device__ inline int disparityCount(int32_t kMinimumDisparity, int32_t kMaximumDisparity)
{
    return kMaximumDisparity < kMinimumDisparity ? 0 : kMaximumDisparity - kMinimumDisparity + 1;
}

// Offset of the cost of plane k at (x, y) in a volume of planes offsetDsi floats apart.
__host__ __device__ inline size_t dsiIndex(int x, int y, int k, int widthDsiPitch, size_t offsetDsi)
{
    return size_t(y) * widthDsiPitch + x + size_t(k) * offsetDsi;
}

// The pixel of a one-thread-per-pixel kernel.
struct PixelIndex {
    int x, y;
    __device__ PixelIndex()
        : x(blockIdx.x * blockDim.x + threadIdx.x), y(blockIdx.y * blockDim.y + threadIdx.y)
    {
    }
    __device__ bool inside(int width, int height) const { return x < width && y < height; }
    __device__ size_t at(int pitch) const { return size_t(y) * pitch + x; }
};

// One thread per pixel in blocks of 192 x 2, so that the reads of one volume row coalesce.
inline dim3 selectionBlock() { return dim3(192, 2); }
inline dim3 selectionGrid(uint32_t width, uint32_t height)
{
    return dim3(divUp(width, 192), divUp(height, 2));
}
