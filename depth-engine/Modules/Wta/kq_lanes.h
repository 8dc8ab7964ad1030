// Scans of adjacent pixels stepped together, one pixel a lane: a form for the CPU device, whose
// vectors step the lanes at once (the CUDA build runs one pixel a thread instead).
#pragma once

#if defined(__CUDACC__)
#error "the lanes are the CPU device's form; nvcc builds the one-pixel-a-thread kernels"
#endif

#include <cmath>
#include <cstdint>

#include "Modules/Wta/kq_selection.h"
#include "gpu/runtime.h"

// Adjacent pixels a thread takes at once, one a lane.
constexpr int kLanes = 4;

// The rule of a lane scan: that of LeftRightScan, of RightLeftScan, or of the 4-hypothesis
// selection's strict scan of energies (a strictly lower energy wins, from +infinity; no step when
// nothing won).
enum class LaneRule { kLeftRight, kRightLeft, kStrictEnergy };

// Lane l's result, as its scalar scan gives it: the winner plus the step from its neighbours.
template <LaneRule kRule, class Lanes>
__host__ __device__ float laneDisparity(const Lanes& s, int l)
{
    if (kRule == LaneRule::kStrictEnergy && !s.found[l]) return float(s.winner[l]);
    NeighbourTracker<true> n;
    n.previous = s.previous[l];
    n.previousMet = s.previousMet[l] != 0;
    n.lower = s.lower[l];
    n.upper = s.upper[l];
    n.lowerMet = s.lowerMet[l] != 0;
    n.upperMet = s.upperMet[l] != 0;
    return float(s.winner[l]) + n.step(s.best[l]);
}

// kLanes scans side by side, one pixel a lane, each exactly the scalar scan of its rule with its
// neighbour tracking, its updates written as selects. The lanes are one vector of the compiler's
// vector extensions, so that a step of the four scans is a handful of vector instructions; the
// operations per lane are those of the scalar scans (the Flash tests of the fused passes compare
// the two).
template <LaneRule kRule>
struct LaneScans {
    typedef float Floats __attribute__((vector_size(16)));
    typedef int32_t Ints __attribute__((vector_size(16)));  // masks: -1 true, 0 false
    static_assert(sizeof(Floats) == kLanes * sizeof(float), "one vector of lanes");

    Floats best, previous, lower, upper;
    Ints winner, found, previousMet, lowerMet, upperMet;

    explicit LaneScans(int kMinimumDisparity)
    {
        best = Floats{} + (kRule == LaneRule::kStrictEnergy ? INFINITY : kNoCost);
        previous = lower = upper = Floats{} + kMissingLowerCost;
        winner = Ints{} + kMinimumDisparity;
        found = previousMet = lowerMet = upperMet = Ints{};
    }
    void meet(int d, const float (&cost)[kLanes], float preEcart)
    {
        Floats c;
        __builtin_memcpy(&c, cost, sizeof(c));
        const Floats difference = c - best;
        const Floats magnitude = (Floats)((Ints)difference & 0x7fffffff);  // fabsf
        const Ints significant = magnitude * preEcart >= kSignificantDifference;
        const Ints won = kRule == LaneRule::kStrictEnergy ? Ints(c < best)
                         : kRule == LaneRule::kRightLeft  ? (c <= best) & significant
                                                          : (c < best) | ~significant;
        const Ints next = found & (winner + 1 == d);
        lower = won ? previous : lower;
        upper = won ? previous : (next ? c : upper);
        lowerMet = won ? previousMet : lowerMet;
        upperMet = won ? Ints{} : (next ? Ints{} - 1 : upperMet);
        previous = c;
        previousMet = Ints{} - 1;
        winner = won ? Ints{} + d : winner;
        best = won ? c : best;
        found = won ? Ints{} - 1 : found;
    }
    float disparity(int l) const { return laneDisparity<kRule>(*this, l); }
};
