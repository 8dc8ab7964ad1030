// Texture objects of the CPU device: 2-D pitched (and 1-D linear) resources of 8-, 16- or 32-bit
// channels, point or linear filtering, clamp, border, wrap and mirror addressing, element or
// normalised-float reads. Linear filtering uses the GPU's weights in 9-bit fixed point (8
// fractional bits), so interpolated values match the texture unit.
#pragma once

#ifndef KQGPU_RUNTIME_H
#error "gpu/cpu/texture.h is part of the CPU device: include gpu/runtime.h instead"
#endif

#include <cmath>
#include <cstring>
#include <type_traits>

#include "gpu/cpu/types.h"

namespace kqgpu {

// What a cudaTextureObject_t designates (the handle is the address of one of these).
struct TextureState {
    const unsigned char* base;
    size_t pitch;       // bytes between rows
    int width, height;  // in texels
    int channels;       // 1, 2 or 4
    int channelBytes;   // 1, 2 or 4
    cudaChannelFormatKind kind;
    cudaTextureAddressMode address[2];
    bool linear;
    bool normalizedRead;
    bool normalizedCoords;
    float border[4];
};

inline const TextureState& textureState(cudaTextureObject_t tex)
{
    return *reinterpret_cast<const TextureState*>(static_cast<uintptr_t>(tex));
}

#define KQGPU_TEXTURE_INLINE inline __attribute__((always_inline))

// Texel coordinate floor(f) as an int, limited so that far or NaN coordinates stay defined.
KQGPU_TEXTURE_INLINE int floorIndex(float f)
{
    if (!(f > -1.0e9f)) return f != f ? 0 : -1000000000;
    if (f > 1.0e9f) return 1000000000;
    return static_cast<int>(floorf(f));
}

// Weight of the upper texel at filter coordinate f: its fraction in 9-bit fixed point with 8
// fractional bits, as the texture unit computes it. Taken from f itself, not from the limited
// index, so that far coordinates read the edge (or the border); NaN and infinities give 0.
KQGPU_TEXTURE_INLINE float filterWeight(float f)
{
    const float fraction = f - floorf(f);  // 1 when a tiny negative f rounds up
    return fraction >= 0.0f && fraction <= 1.0f ? nearbyintf(fraction * 256.0f) / 256.0f : 0.0f;
}

// Index of a texel along one axis, or -1 for a border texel.
KQGPU_TEXTURE_INLINE int texelIndex(int i, int n, cudaTextureAddressMode mode,
                                    bool normalizedCoords)
{
    if (normalizedCoords && mode == cudaAddressModeWrap) {
        i %= n;
        return i < 0 ? i + n : i;
    }
    if (normalizedCoords && mode == cudaAddressModeMirror) {
        const int period = 2 * n;
        i %= period;
        if (i < 0) i += period;
        return i < n ? i : period - 1 - i;
    }
    if (mode == cudaAddressModeBorder) return (i < 0 || i >= n) ? -1 : i;
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// The texel's channels as floats: element values, or normalised to [0, 1] / [-1, 1].
KQGPU_TEXTURE_INLINE void texelAsFloat(const TextureState& t, int x, int y, float out[4])
{
    if (x < 0 || y < 0) {
        for (int c = 0; c < 4; ++c) out[c] = t.border[c];
        return;
    }
    const unsigned char* p = t.base + static_cast<size_t>(y) * t.pitch +
                             static_cast<size_t>(x) * t.channels * t.channelBytes;
    for (int c = 0; c < t.channels; ++c, p += t.channelBytes) {
        float v;
        if (t.kind == cudaChannelFormatKindFloat) {
            std::memcpy(&v, p, 4);
        } else if (t.kind == cudaChannelFormatKindUnsigned) {
            unsigned u = *p;
            if (t.channelBytes == 2) {
                unsigned short h;
                std::memcpy(&h, p, 2);
                u = h;
            } else if (t.channelBytes == 4) {
                std::memcpy(&u, p, 4);
            }
            v = t.normalizedRead ? (t.channelBytes == 1 ? u / 255.0f : u / 65535.0f)
                                 : static_cast<float>(u);
        } else {
            int s = static_cast<signed char>(*p);
            if (t.channelBytes == 2) {
                short h;
                std::memcpy(&h, p, 2);
                s = h;
            } else if (t.channelBytes == 4) {
                std::memcpy(&s, p, 4);
            }
            v = t.normalizedRead ? fmaxf(t.channelBytes == 1 ? s / 127.0f : s / 32767.0f, -1.0f)
                                 : static_cast<float>(s);
        }
        out[c] = v;
    }
    for (int c = t.channels; c < 4; ++c) out[c] = 0.0f;
}

// Filtered read in texel-space coordinates (u, v).
KQGPU_TEXTURE_INLINE void sampleFloat(const TextureState& t, float u, float v, float out[4])
{
    if (t.normalizedCoords) {
        u *= static_cast<float>(t.width);
        v *= static_cast<float>(t.height);
    }
    if (!t.linear) {
        texelAsFloat(t, texelIndex(floorIndex(u), t.width, t.address[0], t.normalizedCoords),
                     texelIndex(floorIndex(v), t.height, t.address[1], t.normalizedCoords), out);
        return;
    }
    const float xb = u - 0.5f, yb = v - 0.5f;
    const int i = floorIndex(xb), j = floorIndex(yb);
    const float a = filterWeight(xb), b = filterWeight(yb);
    const int x0 = texelIndex(i, t.width, t.address[0], t.normalizedCoords);
    const int x1 = texelIndex(i + 1, t.width, t.address[0], t.normalizedCoords);
    const int y0 = texelIndex(j, t.height, t.address[1], t.normalizedCoords);
    const int y1 = texelIndex(j + 1, t.height, t.address[1], t.normalizedCoords);
    float t00[4], t10[4], t01[4], t11[4];
    texelAsFloat(t, x0, y0, t00);
    texelAsFloat(t, x1, y0, t10);
    texelAsFloat(t, x0, y1, t01);
    texelAsFloat(t, x1, y1, t11);
    for (int c = 0; c < 4; ++c) {
        out[c] = (1.0f - a) * (1.0f - b) * t00[c] + a * (1.0f - b) * t10[c] +
                 (1.0f - a) * b * t01[c] + a * b * t11[c];
    }
}

template <class T>
struct IsFloatVector : std::false_type {
};
template <>
struct IsFloatVector<float> : std::true_type {
};
template <>
struct IsFloatVector<float1> : std::true_type {
};
template <>
struct IsFloatVector<float2> : std::true_type {
};
template <>
struct IsFloatVector<float4> : std::true_type {
};

template <class T>
inline T floatResult(const float f[4])
{
    T r;
    std::memcpy(&r, f, sizeof(T));
    return r;
}

// Element read of texel (x, y) after addressing; border texels read as zero.
template <class T>
KQGPU_TEXTURE_INLINE T elementAt(const TextureState& t, int x, int y)
{
    T r;
    if (x < 0 || y < 0) {
        std::memset(&r, 0, sizeof(T));
        return r;
    }
    std::memcpy(&r, t.base + static_cast<size_t>(y) * t.pitch + static_cast<size_t>(x) * sizeof(T),
                sizeof(T));
    return r;
}

}  // namespace kqgpu

// Reads a 2-D texture at (x, y): texel (i, j) is at (i + 0.5, j + 0.5). T is the element type
// (point filtering, element read mode) or float/float2/float4 (any filter, float or normalised).
template <class T>
KQGPU_TEXTURE_INLINE T tex2D(cudaTextureObject_t tex, float x, float y)
{
    const kqgpu::TextureState& t = kqgpu::textureState(tex);
    if constexpr (kqgpu::IsFloatVector<T>::value) {
        // Point reads of float texels with clamped unnormalised coordinates are element reads.
        if (!t.linear && !t.normalizedCoords && t.kind == cudaChannelFormatKindFloat &&
            sizeof(T) == size_t(t.channels) * 4 && t.address[0] == cudaAddressModeClamp &&
            t.address[1] == cudaAddressModeClamp) {
            const int i = kqgpu::floorIndex(x), j = kqgpu::floorIndex(y);
            return kqgpu::elementAt<T>(t, i < 0 ? 0 : (i >= t.width ? t.width - 1 : i),
                                       j < 0 ? 0 : (j >= t.height ? t.height - 1 : j));
        }
        if (t.linear || t.normalizedRead || t.kind == cudaChannelFormatKindFloat) {
            float f[4];
            kqgpu::sampleFloat(t, x, y, f);
            return kqgpu::floatResult<T>(f);
        }
    }
    float u = x, v = y;
    if (t.normalizedCoords) {
        u *= static_cast<float>(t.width);
        v *= static_cast<float>(t.height);
    }
    return kqgpu::elementAt<T>(
        t, kqgpu::texelIndex(kqgpu::floorIndex(u), t.width, t.address[0], t.normalizedCoords),
        kqgpu::texelIndex(kqgpu::floorIndex(v), t.height, t.address[1], t.normalizedCoords));
}

// Reads element i of a linear texture (no filtering, no addressing beyond the bounds: clamp).
template <class T>
KQGPU_TEXTURE_INLINE T tex1Dfetch(cudaTextureObject_t tex, int i)
{
    const kqgpu::TextureState& t = kqgpu::textureState(tex);
    return kqgpu::elementAt<T>(t, i < 0 ? 0 : (i >= t.width ? t.width - 1 : i), 0);
}
