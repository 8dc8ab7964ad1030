#include "CLAHE.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr unsigned kMinDivs = 2;
constexpr unsigned kMaxDivs = 16;
constexpr unsigned kMinBins = 2;
constexpr unsigned kMaxBins = 256;
constexpr uint64_t kDefaultClip = 16384;

[[noreturn]] void raise(int code, const char* message, int line)
{
    cv::error(code, message, "CLAHE code", __FILE__, line);
}

// Counts, clips and redistributes the histogram of one tile, then turns it into a grey mapping in
// [minGrey, maxGrey]. All counts are 64-bit: the excess arithmetic relies on unsigned wrap-around
// where the average increment exceeds the clip limit (no bin then counts as a high bin).
void clipAndMap(uint64_t* hist, unsigned bins, uint64_t clip, uint64_t pixels, int minGrey,
                int maxGrey)
{
    uint64_t excess = 0;
    for (unsigned i = 0; i < bins; ++i) {
        if (hist[i] > clip) excess += hist[i] - clip;
    }
    const uint64_t incr = excess / bins;
    const uint64_t upper = clip - incr;
    for (unsigned i = 0; i < bins; ++i) {
        if (hist[i] > clip) {
            hist[i] = clip;
        } else if (hist[i] > upper) {
            excess -= hist[i] - upper;
            hist[i] = clip;
        } else {
            excess -= incr;
            hist[i] += incr;
        }
    }

    // Hand out what is left one pixel at a time, spread over the bins that are below the limit,
    // in passes that go on only while they make progress.
    uint64_t before;
    do {
        before = excess;
        for (unsigned start = 0; start < bins && excess > 0; ++start) {
            const uint64_t step = std::max<uint64_t>(1, bins / excess);
            for (uint64_t b = start; b < bins && excess > 0; b += step) {
                if (hist[b] < clip) {
                    ++hist[b];
                    --excess;
                }
            }
        }
    } while (excess > 0 && excess < before);

    const float scale = static_cast<float>(maxGrey - minGrey) / static_cast<float>(pixels);
    uint64_t sum = 0;
    for (unsigned i = 0; i < bins; ++i) {
        sum += hist[i];
        const uint64_t v = static_cast<uint64_t>(minGrey) +
                           static_cast<uint64_t>(std::floor(static_cast<float>(sum) * scale));
        hist[i] = std::min<uint64_t>(v, static_cast<uint64_t>(maxGrey));
    }
}

// Maps the w x h pixels at (x0, y0) by bilinear interpolation between four tile mappings: the
// weights run from the upper-left mapping at the block's first pixel towards the lower-right one.
void interpolate(cv::Mat& img, int x0, int y0, uint64_t w, uint64_t h, const uint64_t* lu,
                 const uint64_t* ru, const uint64_t* lb, const uint64_t* rb,
                 const std::array<uint8_t, 256>& binOf)
{
    const uint64_t area = w * h;
    for (uint64_t y = 0; y < h; ++y) {
        uint8_t* row = img.ptr<uint8_t>(y0 + static_cast<int>(y)) + x0;
        for (uint64_t x = 0; x < w; ++x) {
            const uint8_t b = binOf[row[x]];
            const uint64_t v =
                ((h - y) * ((w - x) * lu[b] + x * ru[b]) + y * ((w - x) * lb[b] + x * rb[b])) /
                area;
            row[x] = static_cast<uint8_t>(v);
        }
    }
}

}  // namespace

void cvCLAdaptEqualize(cv::Mat& src, cv::Mat& dst, unsigned xdivs, unsigned ydivs, unsigned bins,
                       float limit, int range)
{
    if (src.type() != CV_8UC1)
        raise(cv::Error::StsUnsupportedFormat, "Only 8uC1 images are supported", __LINE__);
    if (dst.type() != CV_8UC1)
        raise(cv::Error::StsUnsupportedFormat, "Only 8uC1 images are supported", __LINE__);
    if (src.size() != dst.size())
        raise(cv::Error::StsUnmatchedSizes, "src and dst images must be equal sizes", __LINE__);
    if (xdivs < kMinDivs || xdivs > kMaxDivs || ydivs < kMinDivs || ydivs > kMaxDivs)
        raise(cv::Error::StsBadFlag, "xdivs and ydivs must in range (MIN=2 MAX = 16)", __LINE__);
    if (bins < kMinBins || bins > kMaxBins)
        raise(cv::Error::StsBadFlag, "bins must in range (MIN=2 MAX = 256)", __LINE__);

    src.copyTo(dst);
    const unsigned width = static_cast<unsigned>(dst.cols);
    const unsigned height = static_cast<unsigned>(dst.rows);
    if (width % xdivs != 0)
        raise(cv::Error::StsBadFlag, "xdiv must be an integer multiple of image width ", __LINE__);
    if (height % ydivs != 0)
        raise(cv::Error::StsBadFlag, "ydiv must be an integer multiple of image height ", __LINE__);
    if (dst.empty()) return;

    int minGrey = 0;
    int maxGrey = 255;
    if (range == 1) {
        double lo = 0.0;
        double hi = 0.0;
        cv::minMaxLoc(dst, &lo, &hi);
        if (lo >= hi) return;
        minGrey = static_cast<int>(lo);
        maxGrey = static_cast<int>(hi);
    }
    if (limit == 1.0f) return;

    const unsigned tileW = width / xdivs;
    const unsigned tileH = height / ydivs;
    const uint64_t pixels = uint64_t{tileW} * tileH;

    uint64_t clip = kDefaultClip;
    if (limit > 0.0f) {
        // Any limit at or above the tile's pixel count clips nothing; capping there keeps the
        // conversion in range for huge limits without changing a result.
        const float c = std::floor(limit * static_cast<float>(pixels) / static_cast<float>(bins));
        clip = c >= static_cast<float>(pixels) ? pixels : static_cast<uint64_t>(c);
        clip = std::max<uint64_t>(clip, 1);
    }

    std::array<uint8_t, 256> binOf{};
    const int binSize = 1 + (maxGrey - minGrey) / static_cast<int>(bins);
    for (int g = minGrey; g <= maxGrey; ++g)
        binOf[g] = static_cast<uint8_t>((g - minGrey) / binSize);

    std::vector<uint64_t> maps(std::size_t{xdivs} * ydivs * bins, 0);
    for (unsigned ty = 0; ty < ydivs; ++ty) {
        for (unsigned tx = 0; tx < xdivs; ++tx) {
            uint64_t* hist = &maps[(std::size_t{ty} * xdivs + tx) * bins];
            for (unsigned y = ty * tileH; y < (ty + 1) * tileH; ++y) {
                const uint8_t* row = dst.ptr<uint8_t>(static_cast<int>(y)) + tx * tileW;
                for (unsigned x = 0; x < tileW; ++x) ++hist[binOf[row[x]]];
            }
            clipAndMap(hist, bins, clip, pixels, minGrey, maxGrey);
        }
    }

    // (ydivs + 1) x (xdivs + 1) sub-blocks: half tiles along the borders, whole tiles between,
    // each interpolating between the mappings of the tiles whose centres surround it. With an odd
    // tile size the last row and column of sub-blocks take the leftover pixel, so every pixel is
    // mapped; with even tile sizes they are exactly half a tile.
    auto tileOf = [&](unsigned tx, unsigned ty) {
        return &maps[(std::size_t{ty} * xdivs + tx) * bins];
    };
    unsigned y0 = 0;
    for (unsigned r = 0; r <= ydivs; ++r) {
        const unsigned h = r == 0 ? tileH / 2 : (r == ydivs ? height - y0 : tileH);
        const unsigned upper = r == 0 ? 0 : r - 1;
        const unsigned lower = r == ydivs ? ydivs - 1 : r;
        unsigned x0 = 0;
        for (unsigned c = 0; c <= xdivs; ++c) {
            const unsigned w = c == 0 ? tileW / 2 : (c == xdivs ? width - x0 : tileW);
            const unsigned left = c == 0 ? 0 : c - 1;
            const unsigned right = c == xdivs ? xdivs - 1 : c;
            if (w > 0 && h > 0) {
                interpolate(dst, static_cast<int>(x0), static_cast<int>(y0), w, h,
                            tileOf(left, upper), tileOf(right, upper), tileOf(left, lower),
                            tileOf(right, lower), binOf);
            }
            x0 += w;
        }
        y0 += h;
    }
}

void cvAdaptEqualize(cv::Mat& src, cv::Mat& dst, unsigned xdivs, unsigned ydivs, unsigned bins,
                     int range)
{
    cvCLAdaptEqualize(src, dst, xdivs, ydivs, bins, -1.0f, range);
}
