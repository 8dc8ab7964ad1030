// The soft minimum of the squared distances to four hypotheses of the 4-hypothesis selections.
#pragma once

#include <cfloat>
#include <cmath>

#include "gpu/runtime.h"

constexpr int kHypotheses = 4;

// ln(factor·Σ exp(-t(h)²)), t(h) = min(|h - d|, offset), a soft minimum of the squared distances
// to the hypotheses, from the four t². Where the direct sum underflows (every hypothesis far away
// with a large offset) the same value is formed as factor·exp(-m)·Σ exp(-(t² - m)), m the
// smallest t².
__device__ inline float logSoftSumOfSquares(const float (&t2)[kHypotheses], float factor)
{
    float sum = 0.0f;
    for (int i = 0; i < kHypotheses; ++i) sum += expf(-t2[i]);
    if (sum >= FLT_MIN) return logf(factor * sum);
    float m = t2[0];
    for (int i = 1; i < kHypotheses; ++i) m = fminf(m, t2[i]);
    float shifted = 0.0f;
    for (int i = 0; i < kHypotheses; ++i) shifted += expf(-(t2[i] - m));
    return logf(factor) - m + logf(shifted);
}

// The soft sum of one pixel over its scan. Where every hypothesis lies offset or more away from
// d (or is not a number), each t is offset itself and the sum is the pixel's constant `far`,
// formed once with the same operations; near a hypothesis, the terms of the far ones are the
// pixel's constant exp(-offset²).
struct SoftSum {
    float h[kHypotheses];
    float offset, factor, farTerm, far;
    SoftSum() = default;
    __device__ SoftSum(const float (&hyp)[kHypotheses], float offset_, float factor_)
        : SoftSum(hyp, offset_, factor_, farTermOf(offset_), farOf(offset_, factor_))
    {
    }
    // With the constants formed beforehand (they depend on the offset and the factor only).
    __device__ SoftSum(const float (&hyp)[kHypotheses], float offset_, float factor_,
                       float farTerm_, float far_)
        : h{hyp[0], hyp[1], hyp[2], hyp[3]},
          offset(offset_),
          factor(factor_),
          farTerm(farTerm_),
          far(far_)
    {
    }
    __device__ static float farTermOf(float offset) { return expf(-(offset * offset)); }
    __device__ static float farOf(float offset, float factor)
    {
        const float o2 = offset * offset;
        const float t2[kHypotheses] = {o2, o2, o2, o2};
        return logSoftSumOfSquares(t2, factor);
    }
    __device__ float at(float d) const
    {
        float t2[kHypotheses];
        bool near[kHypotheses];
        bool anyNear = false;
        for (int i = 0; i < kHypotheses; ++i) {
            const float a = fabsf(h[i] - d);
            near[i] = a < offset;
            anyNear |= near[i];
            const float t = fminf(a, offset);
            t2[i] = t * t;
        }
        if (!anyNear) return far;
        // logSoftSumOfSquares, its terms of far hypotheses taken from farTerm.
        float sum = 0.0f;
        for (int i = 0; i < kHypotheses; ++i) sum += near[i] ? expf(-t2[i]) : farTerm;
        if (sum >= FLT_MIN) return logf(factor * sum);
        return logSoftSumOfSquares(t2, factor);
    }
};
