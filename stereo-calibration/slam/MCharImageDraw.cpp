// Drawing operations of MCharImage: marks, lines and digits for diagnostic images.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "MCharImage.h"

namespace {

// True when the square of radius r >= 0 centred on (x, y) fits inside a w x h image.
bool squareFits(int x, int y, int r, int w, int h)
{
    // Both ends must lie inside: r <= x keeps column x-r at 0 or more, and x < w-r keeps x+r at
    // w-1 or less. For w = 10 and r = 2, x may be 2..7.
    return r >= 0 && r <= x && x < w - r && r <= y && y < h - r;
}

}  // namespace

// Writes (2r+1)² pixels row by row; r = 0 writes only (x, y).
void MCharImage::DrawFilledSquare(int x, int y, uchar v, int r)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    if (!squareFits(x, y, r, width, height)) return;
    for (int j = y - r; j <= y + r; ++j)
        for (int i = x - r; i <= x + r; ++i) setPixel(i, j, v);
}

void MCharImage::DrawSquare(int x, int y, uchar v, int r)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    if (!squareFits(x, y, r, width, height)) return;
    // The corners are written by both loops, with the same value.
    for (int i = x - r; i <= x + r; ++i) {
        setPixel(i, y - r, v);
        setPixel(i, y + r, v);
    }
    for (int j = y - r; j <= y + r; ++j) {
        setPixel(x - r, j, v);
        setPixel(x + r, j, v);
    }
}

void MCharImage::DrawCross(int x, int y, uchar v, int r, bool bold)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    if (!squareFits(x, y, r, width, height)) return;
    for (int j = y - r; j <= y + r; ++j) setPixel(x, j, v);
    for (int i = x - r; i <= x + r; ++i) setPixel(i, y, v);
    // The thick part needs one more pixel of room at the right and bottom; without it only the
    // plain cross is drawn.
    if (bold && r < x && x + 1 < width - r && r < y && y + 1 < height - r) {
        setPixel(x, y + r + 1, v);
        setPixel(x + r + 1, y, v);
        for (int j = y - r; j <= y + r + 1; ++j) setPixel(x + 1, j, v);
        for (int i = x - r; i <= x + r + 1; ++i) setPixel(i, y + 1, v);
    }
}

void MCharImage::DrawLargeCross(int x, int y, uchar v, bool full)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    // Only the centre must be inside, since each line spans the whole row or column.
    if (x < 0 || x >= width || y < 0 || y >= height) return;
    if (full) {
        for (int i = 0; i < width; ++i) setPixel(i, y, v);
        for (int j = 0; j < height; ++j) setPixel(x, j, v);
        return;
    }
    // DrawCross skips this when the centre is within 2 of a border; the dotted lines below are
    // drawn anyway.
    DrawCross(x, y, v, 2, false);
    // Starting at x % 3 puts a dot on every third pixel through x itself: x = 7 gives 1, 4, 7,
    // 10...
    for (int i = x % 3; i < width; i += 3) setPixel(i, y, v);
    for (int j = y % 3; j < height; j += 3) setPixel(x, j, v);
}

void MCharImage::DrawLine(int x0, int y0, int x1, int y1, uchar v)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    const int64_t dx = static_cast<int64_t>(x1) - x0;
    const int64_t dy = static_cast<int64_t>(y1) - y0;
    if (dx == 0 && dy == 0) {
        if (x0 >= 0 && x0 < width && y0 >= 0 && y0 < height) setPixel(x0, y0, v);
        return;
    }
    // Steps along the longer axis; only the steps inside the image can write a pixel.
    const bool alongX = std::llabs(dx) > std::llabs(dy);
    // On a tie (|dx| equal to |dy|) the loop steps along y. b0 is the other coordinate at the
    // endpoint with the smaller a, where stepping starts.
    const int a0 = alongX ? std::min(x0, x1) : std::min(y0, y1);
    const int a1 = alongX ? std::max(x0, x1) : std::max(y0, y1);
    const int b0 = alongX ? (x0 < x1 ? y0 : y1) : (y0 < y1 ? x0 : x1);
    const double slope = alongX ? static_cast<double>(dy) / static_cast<double>(dx)
                                : static_cast<double>(dx) / static_cast<double>(dy);
    const int limitA = alongX ? width : height;
    const int limitB = alongX ? height : width;
    // Clipping the stepped axis bounds the loop by the image size, however far out the endpoints
    // are.
    const int first = std::max(a0, 0);
    const int last = std::min(a1, limitA - 1);
    for (int a = first; a <= last; ++a) {
        // Truncated, not rounded: from (0, 0) to (4, 1) the slope is 0.25, and a = 0..4 gives b =
        // 0, 0, 0, 0, 1.
        const double b = std::trunc(b0 + (static_cast<double>(a) - a0) * slope);
        // Tested as a double, so a far-out b never reaches the int cast.
        if (b < 0.0 || b >= limitB) continue;
        if (alongX)
            setPixel(a, static_cast<int>(b), v);
        else
            setPixel(static_cast<int>(b), a, v);
    }
}

void MCharImage::AfficheChiffre(int n, int x, int y, uchar v, int large)
{
    KQ_ASSERT_TEXT(!ReadOnly, "ReadOnly==false");
    // The unsigned cast rejects negative n in the same test.
    if (static_cast<unsigned>(n) > 90000u) return;
    static const int kSegments[10] = {0x77, 0x12, 0x5D, 0x6D, 0x2E, 0x6B, 0x7B, 0x25, 0x7F, 0x6F};
    const int s = large ? 4 : 2;
    const int top = y + 2;
    const int middle = top + s;
    // The middle bar sits s below the top and the bottom bar 2s below. DrawLine clips any part
    // outside the image.
    const int bottom = top + (large ? 8 : 4);
    int c = x + 2;
    bool started = false;
    // Five digit places from ten thousands down. Leading zeros are skipped, but the units place is
    // always drawn, so n = 0 shows one 0.
    for (int divisor = 10000; divisor >= 1; divisor /= 10) {
        const int digit = (n / divisor) % 10;
        if (digit == 0 && !started && divisor > 1) continue;
        started = true;
        const int mask = kSegments[digit];
        if (mask & 0x01) DrawLine(c, top, c + s, top, v);
        if (mask & 0x02) DrawLine(c, top, c, middle, v);
        if (mask & 0x04) DrawLine(c + s, top, c + s, middle, v);
        if (mask & 0x08) DrawLine(c, middle, c + s, middle, v);
        if (mask & 0x10) DrawLine(c, middle, c, bottom, v);
        if (mask & 0x20) DrawLine(c + s, middle, c + s, bottom, v);
        if (mask & 0x40) DrawLine(c, bottom, c + s, bottom, v);
        // A wide digit spans s+1 columns, so the s+2 advance leaves a one-column gap.
        c += digit == 1 ? 2 : (large ? 6 : 4);
    }
}
