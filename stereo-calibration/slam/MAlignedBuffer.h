// Pixel buffers of the toolkit's images: 16-byte aligned so that block-wise code can work in
// 16-byte blocks, sized in size_t, zero-filled so that pixels a filter leaves unwritten are
// never read uninitialised.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

namespace kq {

constexpr std::size_t kImageAlignment = 16;

// Number of pixels of a w x h image: 0 unless both sizes are positive.
inline std::size_t pixelCount(int w, int h)
{
    return (w > 0 && h > 0) ? static_cast<std::size_t>(w) * static_cast<std::size_t>(h) : 0;
}

// A zeroed buffer of n elements of T, or null when n is 0. Throws std::bad_alloc on failure.
template <class T>
T* allocatePixels(std::size_t n)
{
    if (n == 0) return nullptr;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = ::operator new[](n * sizeof(T), std::align_val_t(kImageAlignment));
    std::memset(p, 0, n * sizeof(T));
    return static_cast<T*>(p);
}

template <class T>
void freePixels(T* p)
{
    if (p) ::operator delete[](static_cast<void*>(p), std::align_val_t(kImageAlignment));
}

}  // namespace kq
