// Device vector operators on colour pixels: the componentwise sum of two float4, and the scaling
// of a float4, or of the four bytes of a uchar4, by a float. No kernel of the engine uses them (the
// pyramid reduces grey bytes); they are kept for device code that blends colour pixels.
#pragma once

#include "gpu/runtime.h"

__device__ inline float4 operator+(float4 a, float4 b)
{
    return make_float4(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w);
}

// The four bytes of v as floats, scaled by s.
__device__ inline float4 operator*(float s, uchar4 v)
{
    return make_float4(s * v.x, s * v.y, s * v.z, s * v.w);
}

__device__ inline float4 operator*(float s, float4 v)
{
    return make_float4(s * v.x, s * v.y, s * v.z, s * v.w);
}
