// Helpers shared by the toolkit's tests.
#pragma once

#include <string>
#include <vector>

#include "MCharImage.h"

namespace kqtest {

// A death-test pattern that matches the assertion message of exactly this condition text.
inline std::string assertionText(const std::string& text)
{
    std::string out = "Assertion `";
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out + "' failed";
}

// An image of w x h pixels filled row by row from values.
inline MCharImage charImage(int w, int h, const std::vector<int>& values)
{
    std::vector<uchar> bytes(values.begin(), values.end());
    bytes.resize(static_cast<std::size_t>(w) * h);
    MCharImage img;
    img.ConvertFrom(bytes.data(), w, h);
    return img;
}

inline std::vector<int> pixels(const MCharImage& img)
{
    return std::vector<int>(img.GetData(), img.GetData() + img.pixelCount());
}

}  // namespace kqtest
