// Scans of adjacent pixels stepped together, one pixel a lane.
#pragma once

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
// neighbour tracking, its updates written as selects. On the CPU device the lanes are one vector
// of the compiler's vector extensions, so that a step of the four scans is a handful of vector
// instructions; the operations per lane are those of the scalar scans (the Flash tests of the
// fused passes compare the two).
#if defined(__CUDACC__)
template <LaneRule kRule>
struct LaneScans {
    float best[kLanes], previous[kLanes], lower[kLanes], upper[kLanes];
    int winner[kLanes], found[kLanes], previousMet[kLanes], lowerMet[kLanes], upperMet[kLanes];

    __device__ explicit LaneScans(int kMinimumDisparity)
    {
        for (int l = 0; l < kLanes; ++l) {
            best[l] = kRule == LaneRule::kStrictEnergy ? INFINITY : kNoCost;
            previous[l] = lower[l] = upper[l] = kMissingLowerCost;
            winner[l] = kMinimumDisparity;
            found[l] = previousMet[l] = lowerMet[l] = upperMet[l] = 0;
        }
    }
    // The costs c of disparity d, one a lane.
    __device__ void meet(int d, const float (&c)[kLanes], float preEcart)
    {
        for (int l = 0; l < kLanes; ++l) {
            const bool significant = fabsf(c[l] - best[l]) * preEcart >= kSignificantDifference;
            const bool won = kRule == LaneRule::kStrictEnergy ? c[l] < best[l]
                             : kRule == LaneRule::kRightLeft  ? (c[l] <= best[l]) & significant
                                                              : (c[l] < best[l]) | !significant;
            const bool next = found[l] & (d == winner[l] + 1);
            lower[l] = won ? previous[l] : lower[l];
            upper[l] = won ? previous[l] : (next ? c[l] : upper[l]);
            lowerMet[l] = won ? previousMet[l] : lowerMet[l];
            upperMet[l] = won ? 0 : (next ? 1 : upperMet[l]);
            previous[l] = c[l];
            previousMet[l] = 1;
            winner[l] = won ? d : winner[l];
            best[l] = won ? c[l] : best[l];
            found[l] = won ? 1 : found[l];
        }
    }
    __device__ float disparity(int l) const { return laneDisparity<kRule>(*this, l); }
};
#else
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
#endif
