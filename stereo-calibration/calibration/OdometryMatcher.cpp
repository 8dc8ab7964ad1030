/*
 * Turns a stream of same-size images into frame-to-frame point tracks. addImage moves the current
 * points into previousList, converts the new image to grey (the old grey image becoming
 * previousGrey) and detects new points into currentList. Tracker follows previousList's points
 * from previousGrey into currentGrey and rebuilds couples, trackedList and indexMap from the
 * tracks it keeps. The median filter only clears selected flags, and the fundamental filter then
 * sets valid flags on the couples still selected, so their order matters. Tracker has nothing to
 * track until addImage has been called twice.
 */
#include "OdometryMatcher.h"

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "DetecteurFastHarris.h"
#include "FastSurf.h"
#include "KqAssert.h"
#include "MathUtils.h"
#include "SplitCout.h"

namespace {

// Neighbourhoods of the median filter are gathered from a grid of square cells.
struct BinnedTrack {
    // Integer start position and integer displacement of a couple, kept as float for the distance
    // test and the median buffers.
    float x, y;
    float dx, dy;
};

// Integer part of a position; values beyond any image are clamped first so that couples given
// from outside cannot leave int's range (NaN gives 0).
int truncated(double v) { return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, -1e9, 1e9)); }

}  // namespace

// width and height are initialised before the body, so isSupportedSize can check them there.
OdometryMatcher::OdometryMatcher(int w, int h)
    : previousList(std::make_unique<ListePointsInteret>(true, 400)),
      currentList(std::make_unique<ListePointsInteret>(true, 400)),
      trackedList(std::make_unique<ListePointsInteret>(true, 400)),
      width(w),
      height(h)
{
    // The loggers stay silent until setConsoleVerbosity raises them.
    getCalibLogFile().setLevel(0);
    getChronoLogFile().setLevel(0);
    getLogFile().setLevel(0);
    // An unsupported size leaves detector null, which also makes extrairePointsImages and the
    // detector part of setBucketSelection do nothing.
    if (!isSupportedSize()) return;
    detector = std::make_unique<DetecteurFastHarris>(width, height, 10, nullptr);
    MSetWithMmxSseUse(0);
    detector->setAlgoDescripteur(new FastSurf());
    detector->setMode(1);
    // Overwritten by maxPoints on every extrairePointsImages call.
    detector->nbPointsMax = 4000;
    // Negated response: edge-like points, as the engine's contour detectors use.
    detector->negate = true;
    detector->buckets = bucketSelection;
}

OdometryMatcher::~OdometryMatcher() = default;

bool OdometryMatcher::isSupportedSize() const
{
    return width >= kMinWidth && height >= kMinHeight && width <= kMaxSide && height <= kMaxSide;
}

void OdometryMatcher::setBucketSelection(bool on)
{
    bucketSelection = on;
    // Without a detector only the stored flag changes.
    if (detector) detector->buckets = on;
}

void OdometryMatcher::setConsoleVerbosity(int calibLevel, int chronoLevel)
{
    getCalibLogFile().setLevel(calibLevel);
    getLogFile().setLevel(calibLevel);
    getChronoLogFile().setLevel(chronoLevel);
}

bool OdometryMatcher::addImage(const unsigned char* image, int maxPoints)
{
    if (!image || !isSupportedSize()) return false;
    if (bytesPerPixel != 1 && bytesPerPixel != 3 && bytesPerPixel != 4) return false;
    // The clone comes before detection overwrites currentList, so the next Tracker follows the
    // points of the image before this one.
    previousList->clone(*currentList);
    prepareImages(image);
    extrairePointsImages(maxPoints);
    return true;
}

void OdometryMatcher::prepareImages(const unsigned char* image)
{
    if (!image || !isSupportedSize()) return;
    const int area = width * height;
    // greySize starts at 0, so the first image allocates the buffers at the fixed width x height.
    if (area != greySize) {
        currentGrey.assign(static_cast<std::size_t>(area), 0);
        previousGrey.assign(static_cast<std::size_t>(area), 0);
        indexMap.assign(static_cast<std::size_t>(area), 0.0);
        greySize = area;
    }
    // Copied before currentGrey is overwritten; on the first image this makes previousGrey all
    // zero.
    previousGrey = currentGrey;
    if (bytesPerPixel == 1) {
        std::copy(image, image + area, currentGrey.begin());
    } else {
        for (int k = 0; k < area; ++k) {
            const unsigned char* p = image + static_cast<std::size_t>(k) * bytesPerPixel;
            // The division by 3 belongs to the conversion (the engine's grey scale).
            const double mean = (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 3.0;
            KQ_ASSERT_TEXT(mean >= 0. && mean <= 255., "mean >= 0. && mean <= 255.");
            currentGrey[k] = static_cast<unsigned char>(mean);
        }
    }
    if (histogramEqualization) {
        // The Mat wraps currentGrey's buffer without copying, so equalizeHist works in place.
        cv::Mat grey(height, width, CV_8UC1, currentGrey.data());
        cv::equalizeHist(grey, grey);
    }
}

void OdometryMatcher::extrairePointsImages(int maxPoints)
{
    if (!detector || currentGrey.empty()) return;
    detector->nbPointsMax = maxPoints;
    // The detector writes its points into currentList.
    detector->setListePointsInteret(currentList.get());
    detector->setImage(currentGrey.data(), width, height);
    detector->setMode(1);
    detector->update();
    currentList->convertToPreciseKeyPoint();
}

int OdometryMatcher::Tracker(const unsigned char* mask)
{
    // At most 15 iterations or a move under 0.015 pixels, shared by the flow and both sub-pixel
    // refinements.
    const cv::TermCriteria criterion(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 15, 0.015);
    std::fill(indexMap.begin(), indexMap.end(), 0.0);
    // Without previous points nothing was tracked: no couple of an older frame stays.
    if (previousList->lstPreciseKeyPoint.empty() || previousGrey.empty()) {
        couples.clear();
        trackedList->clear();
        return 0;
    }
    std::vector<cv::Point2f> start;
    start.reserve(previousList->lstPreciseKeyPoint.size());
    for (const PreciseKeyPoint& p : previousList->lstPreciseKeyPoint)
        start.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));

    // Both Mats wrap the grey vectors without copying.
    const cv::Mat previous(height, width, CV_8UC1, previousGrey.data());
    const cv::Mat current(height, width, CV_8UC1, currentGrey.data());
    // cornerSubPix takes half-sizes: {2, 2} searches a 5 x 5 window here, {5, 5} an 11 x 11 one
    // below.
    if (cornerRefinement) cv::cornerSubPix(previous, start, {2, 2}, {-1, -1}, criterion);
    std::vector<cv::Point2f> tracked;
    std::vector<unsigned char> status;
    std::vector<float> errors;
    // Example: 640 x 480 gives a 32 x 16 window; the smallest supported 76 x 90 gives 3 x 3.
    const cv::Size window(static_cast<int>(width / 20.0), static_cast<int>(height / 30.0));
    // Maximum level 2 means three pyramid levels; flags 0 and a minimum eigenvalue threshold of
    // 1e-4.
    cv::calcOpticalFlowPyrLK(previous, current, start, tracked, status, errors, window, 2,
                             criterion, 0, 1e-4);
    if (cornerRefinement) cv::cornerSubPix(current, tracked, {5, 5}, {-1, -1}, criterion);

    couples.clear();
    trackedList->clear();
    int count = 0;
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        const cv::Point2f& t = tracked[i];
        if (!status[i] || !std::isfinite(t.x) || !std::isfinite(t.y)) continue;
        // Clamping to [-1, size] before the cast keeps huge values inside int; -1 and the size
        // itself then fail the range test. A value such as -0.5 truncates to 0 and is kept.
        const int tx = static_cast<int>(std::max(-1.0f, std::min(t.x, float(width))));
        const int ty = static_cast<int>(std::max(-1.0f, std::min(t.y, float(height))));
        if (tx < 0 || tx >= width || ty < 0 || ty >= height) continue;
        const std::size_t at = static_cast<std::size_t>(tx) + static_cast<std::size_t>(width) * ty;
        if (mask && mask[at] == 0) continue;
        // i is the track's index in previousList's points, not in couples, since dropped tracks
        // take no couple.
        indexMap[at] = static_cast<double>(i);
        PreciseKeyPoint reached;
        reached.x = t.x;
        reached.y = t.y;
        trackedList->lstPreciseKeyPoint.push_back(reached);

        // Left is the position in the previous image, right the tracked one in the current image.
        CalibCouple c;
        c.xL = start[i].x;
        c.yL = start[i].y;
        c.xR = t.x;
        c.yR = t.y;
        // The matcher has no camera model: the undistorted positions are the tracked ones.
        c.xLu = c.xL;
        c.yLu = c.yL;
        c.xRu = c.xR;
        c.yRu = c.yR;
        c.spareValue = 1.0;
        c.error = -1.0;
        c.score = 1.0;
        c.valid = true;
        c.selected = true;
        c.spareFlag = true;
        c.contour = false;
        c.spareInt = 0;
        c.weight = 1.0;
        c.depth = 1.0;
        c.group = 1;
        c.level = 1;
        couples.push_back(c);
        ++count;
    }
    // Stays count when the fundamental filter refuses, as it then leaves its argument untouched.
    int result = count;
    // The median filter runs first so the fundamental fit uses only the couples it left selected.
    if (medianFilter) filterMatchsMedian();
    if (fundamentalFilter) filterCouplesByFundamental(result);
    return result;
}

void OdometryMatcher::filterMatchsMedian()
{
    if (couples.size() < 100) return;
    // Example: width 640 gives cells of 15 pixels and a radius of 16. Positions are integers and
    // the distance test is strict, so a neighbour lies at most 15 pixels, one cell, away and the 3
    // x 3 cells around a track hold every neighbour.
    const int cell = width / 38 - 1;
    const float radius = static_cast<float>(width / 38);
    if (cell < 1) return;  // unsupported size
    // One extra cell on each axis holds the partial last cell and positions equal to the size.
    const int nx = width / cell, ny = height / cell;
    std::vector<std::vector<BinnedTrack>> grid(static_cast<std::size_t>(nx + 1) * (ny + 1));
    // Positions outside the image (only couples given from outside) go to the border cells.
    auto cellOf = [cell](int p, int n) { return std::max(0, std::min(p / cell, n)); };

    struct Track {
        int px, py, cx, cy;
        float dx, dy;
    };
    std::vector<Track> tracks;
    tracks.reserve(couples.size());
    // Every couple is binned, whatever its flags, so deselected couples still count as neighbours.
    for (const CalibCouple& c : couples) {
        Track t;
        t.px = truncated(c.xL);
        t.py = truncated(c.yL);
        t.dx = static_cast<float>(truncated(c.xR) - t.px);
        t.dy = static_cast<float>(truncated(c.yR) - t.py);
        t.cx = cellOf(t.px, nx);
        t.cy = cellOf(t.py, ny);
        grid[t.cx + (nx + 1) * t.cy].push_back(
            {static_cast<float>(t.px), static_cast<float>(t.py), t.dx, t.dy});
        tracks.push_back(t);
    }

    for (std::size_t m = 0; m < couples.size(); ++m) {
        const Track& t = tracks[m];
        const float px = static_cast<float>(t.px), py = static_cast<float>(t.py);
        // k also counts the track itself, found at distance 0.
        int k = 0;
        for (int j = std::max(0, t.cy - 1); j <= std::min(ny, t.cy + 1); ++j)
            for (int i = std::max(0, t.cx - 1); i <= std::min(nx, t.cx + 1); ++i)
                for (const BinnedTrack& b : grid[i + (nx + 1) * j]) {
                    const float ex = b.x - px, ey = b.y - py;
                    if (!(std::sqrt(ex * ex + ey * ey) < radius)) continue;
                    // The buffers grow with the largest neighbourhood instead of overflowing.
                    if (k == static_cast<int>(medianX.size())) {
                        medianX.resize(std::max<std::size_t>(2048, 2 * medianX.size()));
                        medianY.resize(medianX.size());
                    }
                    medianX[k] = b.dx;
                    medianY[k] = b.dy;
                    ++k;
                }
        if (k > 3) {
            // select reorders the buffers, which is harmless since they are refilled per track;
            // index k / 2 takes the upper median for even k, the third smallest of 4.
            const float mdx = static_cast<float>(select(k / 2, k, medianX.data()));
            const float mdy = static_cast<float>(select(k / 2, k, medianY.data()));
            const float e = std::sqrt((mdx - t.dx) * (mdx - t.dx) + (mdy - t.dy) * (mdy - t.dy));
            // Flags are only cleared here, never set, so a couple already deselected stays
            // deselected.
            if (e > 3.0f) couples[m].selected = false;
        } else {
            couples[m].selected = false;
        }
    }
}

bool OdometryMatcher::filterCouplesByFundamental(int& n)
{
    if (couples.empty()) return false;
    std::vector<cv::Point2f> left, right;
    std::vector<std::size_t> used;
    for (std::size_t m = 0; m < couples.size(); ++m) {
        const CalibCouple& c = couples[m];
        if (!c.selected) continue;
        // Contour couples must already be deselected before this filter.
        KQ_ASSERT_TEXT(!c.contour, "!_lstCouples[m].contour");
        left.emplace_back(static_cast<float>(c.xL), static_cast<float>(c.yL));
        right.emplace_back(static_cast<float>(c.xR), static_cast<float>(c.yR));
        used.push_back(m);
    }
    // At least 10 selected couples are needed.
    if (used.size() <= 9) return false;
    std::vector<unsigned char> mask;
    const cv::Mat F = cv::findFundamentalMat(left, right, cv::FM_RANSAC, 2.0, 0.989999, mask);
    // No matrix (degenerate points): nothing to judge the couples by.
    if (F.rows != 3 || F.cols != 3 || mask.size() != used.size()) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) fundamental[r + 3 * c] = F.at<double>(r, c);
    n = 0;
    for (std::size_t i = 0; i < used.size(); ++i) {
        // Only selected couples get a new valid flag; the others keep theirs.
        couples[used[i]].valid = mask[i] != 0;
        if (mask[i]) ++n;
    }
    return true;
}

const CalibCouple* OdometryMatcher::getMatchedPoints(unsigned& n)
{
    // The buffer only grows, so the returned pointer can change when a later call needs more room.
    if (couples.size() > exportBuffer.size()) exportBuffer.resize(couples.size());
    n = 0;
    for (const CalibCouple& c : couples)
        if (c.valid && c.selected) exportBuffer[n++] = c;
    return exportBuffer.data();
}
