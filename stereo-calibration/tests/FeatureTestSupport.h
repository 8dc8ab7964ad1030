// Images of the detector and descriptor tests.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "MUtils.h"

namespace kqtest {

// A w x h grey image held in a buffer of exactly w*h bytes, so that any read past it is seen by
// the address sanitizer.
struct ByteImage {
    int w, h;
    std::vector<uchar> px;
    ByteImage(int width, int height, int fill = 0)
        : w(width), h(height), px(static_cast<std::size_t>(width) * height, uchar(fill))
    {
    }
    uchar& at(int x, int y) { return px[static_cast<std::size_t>(y) * w + x]; }
    void fillRect(int x0, int y0, int x1, int y1, uchar v)
    {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) at(x, y) = v;
    }
};

// Uniformly random bytes from the seed.
inline ByteImage noiseImage(int w, int h, unsigned seed)
{
    ByteImage img(w, h);
    std::mt19937 rng(seed);
    for (uchar& v : img.px) v = static_cast<uchar>(rng() & 0xFF);
    return img;
}

}  // namespace kqtest
