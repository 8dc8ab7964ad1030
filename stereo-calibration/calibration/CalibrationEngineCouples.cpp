// The engine's image preparation: grey pyramid, interest points and descriptors per level,
// matching, sub-pixel refinement, the couple list with its selection, and the frame-to-frame
// check.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "CalibrationEngine.h"
#include "DetecteurFastHarris.h"
#include "KqAssert.h"
#include "MCharImage.h"
#include "MCorrelation.h"
#include "Matcher.h"
#include "SubpixelCorrelator.h"

namespace {

// Half-width of the integer correlation search around a matched right point.
constexpr int kSearchRadius = 3;

// Luminance of one pixel, channel 0 weighted as red; the caller divides the sum.
inline double luminance(const uchar* p, double sum)
{
    // The three weights sum to 1.0, so one white pixel adds 255. The sum argument lets two pixels
    // be chained into one total.
    sum += 0.587 * p[1];
    sum += 0.299 * p[0];
    sum += 0.114 * p[2];
    return sum;
}

}  // namespace

void CalibrationEngine::convertToGrey(const uchar* input, uchar* grey) const
{
    // With halfRes, output pixel (x, y) reads input pixels (2x, 2y) and (2x+1, 2y), and odd input
    // rows are never read. For example, x = 3 reads pixels 6 and 7 of input row 2y.
    const int w0 = _levelWidth[0], h0 = _levelHeight[0];
    const std::size_t bpp = static_cast<std::size_t>(_bytesPerPixel);
    // With halfRes every even row gives one row of pairs of horizontal neighbours.
    const std::size_t rowBytes = static_cast<std::size_t>(_width) * bpp;
    for (int y = 0; y < h0; ++y) {
        uchar* out = grey + static_cast<std::size_t>(y) * w0;
        for (int x = 0; x < w0; ++x) {
            double mean;
            if (_halfRes) {
                const uchar* p = input + 2 * y * rowBytes + 2 * x * bpp;
                // The inner call starts from 0 on the left pixel, and the outer call adds its
                // right neighbour to that total.
                mean = luminance(p + bpp, luminance(p, 0.0)) / 6.0;
            } else {
                const uchar* p = input + y * rowBytes + x * bpp;
                mean = luminance(p, 0.0) / 3.0;
            }
            // The check holds the range before the narrowing cast, which truncates: 84.9 becomes
            // 84.
            KQ_ASSERT_TEXT(mean >= 0. && mean <= 255., "mean >= 0. && mean <= 255.");
            out[x] = static_cast<uchar>(mean);
        }
    }
}

bool CalibrationEngine::prepareImages(const uchar* left, const uchar* right)
{
    // Returns before touching any buffer when an image is null or the engine is not usable.
    if (!left || !right || !usable()) return false;
    const int w0 = _levelWidth[0], h0 = _levelHeight[0];
    const std::size_t area = static_cast<std::size_t>(w0) * h0;
    for (int k = 0; k < kMaxLevels; ++k) {
        // Every level's buffer is sized to the level-0 area, and a smaller level uses only the
        // start of it. A buffer is reallocated, and zeroed, only when the area changes, so buffers
        // survive from frame to frame.
        if (_greyLeft[k].size() != area) _greyLeft[k].assign(area, 0);
        if (_greyRight[k].size() != area) _greyRight[k].assign(area, 0);
    }
    convertToGrey(left, _greyLeft[0].data());
    convertToGrey(right, _greyRight[0].data());
    // Equalization runs in place on level 0 through cv::Mat headers over the vectors' memory.
    // Upper levels inherit it through pyrDown.
    if (_histogramEqualization) {
        for (auto* g : {&_greyLeft[0], &_greyRight[0]}) {
            cv::Mat m(h0, w0, CV_8UC1, g->data());
            cv::equalizeHist(m, m);
        }
    }
    // Level k is built from level k-1, so the levels must be produced in increasing order. The
    // arrays decay to pointers, so g[k] indexes a level of one side. The destination header
    // already has the requested size and type, so pyrDown writes straight into the vector.
    for (int k = 1; k < _pyramidLevels; ++k) {
        const cv::Size above(_levelWidth[k - 1], _levelHeight[k - 1]);
        const cv::Size size(_levelWidth[k], _levelHeight[k]);
        for (auto* g : {_greyLeft, _greyRight}) {
            const cv::Mat src(above, CV_8UC1, g[k - 1].data());
            cv::Mat dst(size, CV_8UC1, g[k].data());
            cv::pyrDown(src, dst, size);
        }
    }
    return true;
}

void CalibrationEngine::extrairePointsImages(int maxPoints)
{
    for (int k = 0; k < _pyramidLevels; ++k) {
        const int w = _levelWidth[k], h = _levelHeight[k];
        uchar* left = _greyLeft[k].data();
        uchar* right = _greyRight[k].data();
        DetecteurFastHarris* contour[2] = {_leftContourDetector.get(), _rightContourDetector.get()};
        DetecteurFastHarris* main[2] = {_leftDetector.get(), _rightDetector.get()};
        // When contour couples are off, this level's contour lists and couples are cleared, so
        // results from an earlier frame are not appended later.
        if (_useContourCouples) {
            contour[0]->setListePointsInteret(&_leftContourPoints[k]);
            contour[0]->setImage(left, w, h);
            contour[1]->setListePointsInteret(&_rightContourPoints[k]);
            contour[1]->setImage(right, w, h);
            for (DetecteurFastHarris* d : contour) {
                d->nbPointsMax = maxPoints;
                d->setMode(1);
            }
        } else {
            _leftContourPoints[k].clear();
            _rightContourPoints[k].clear();
            _contourCouples[k].clear();
        }
        main[0]->setListePointsInteret(&_leftPoints[k]);
        main[0]->setImage(left, w, h);
        main[1]->setListePointsInteret(&_rightPoints[k]);
        main[1]->setImage(right, w, h);
        for (DetecteurFastHarris* d : main) {
            d->nbPointsMax = maxPoints;
            d->setMode(1);
        }

        // The detectors run in two passes: first all of them with mode 1, then all of them with
        // mode 2. In the second pass the contour detectors run before the main ones.
        main[0]->update();
        main[1]->update();
        if (_useContourCouples) {
            contour[0]->update();
            contour[1]->update();
        }
        // Upright descriptors.
        if (_useContourCouples) {
            for (DetecteurFastHarris* d : contour) {
                d->setMode(2);
                d->update();
            }
        }
        for (DetecteurFastHarris* d : main) {
            d->setMode(2);
            d->update();
        }

        _leftPoints[k].convertToPreciseKeyPoint();
        _rightPoints[k].convertToPreciseKeyPoint();
        _leftContourPoints[k].convertToPreciseKeyPoint();
        _rightContourPoints[k].convertToPreciseKeyPoint();
    }
}

bool CalibrationEngine::getConvertedImages(uchar*& left, uchar*& right, int& width, int& height,
                                           int level)
{
    // The pointers refer to the vectors' storage and stay valid until prepareImages reallocates
    // the buffers after a size change.
    if (level < 0 || level >= kMaxLevels) return false;
    left = _greyLeft[level].data();
    right = _greyRight[level].data();
    width = _levelWidth[level];
    height = _levelHeight[level];
    return true;
}

void CalibrationEngine::matchLevel(int k, double verticalRange)
{
    ListeCouplesPoints& couples = _stereoCouples[k];
    // The horizontal range halves at each level, so 64 gives 16 at level 2. The vertical range is
    // not scaled.
    _mainMatcher->setParameters(static_cast<int>(_matcherSearchRange / std::pow(2.0, k)),
                                static_cast<int>(verticalRange), _matcherThreshold, 4, true, true);
    _mainMatcher->setListesPoints(&_leftPoints[k], &_rightPoints[k]);
    _mainMatcher->setCouplePointsInteret(&couples);
    const int accepted = _mainMatcher->apparier();
    const int leftPoints = static_cast<int>(_leftPoints[k].lstXYDesc.size());
    // The fallback runs when fewer than a quarter of the left points were accepted, using integer
    // division: with 100 points, 24 accepted triggers it. It uses the unscaled horizontal range, a
    // vertical range of 200, and writes into the same couple list.
    if (accepted < leftPoints / 4) {
        _fallbackMatcher->setParameters(_matcherSearchRange, 200, _matcherThreshold, 4, true, true);
        _fallbackMatcher->setListesPoints(&_leftPoints[k], &_rightPoints[k]);
        _fallbackMatcher->setCouplePointsInteret(&couples);
        _fallbackMatcher->apparier();
    }
    _mainMatcher->filterMatchsMedian(_levelWidth[k], _levelHeight[k]);
}

void CalibrationEngine::refineSubpixel(int k)
{
    const int w = _levelWidth[k], h = _levelHeight[k];
    MCharImage left, right;
    left.ConvertFrom(_greyLeft[k].data(), w, h);
    right.ConvertFrom(_greyRight[k].data(), w, h);
    MCorrelationCentreeNormee first, second;
    ListeCouplesPoints& couples = _stereoCouples[k];
    const int n = couples.getNbCouples();

    for (int c = 0; c < n; ++c) {
        double xl, yl, xr, yr;
        couples.GetCoords(c, xl, yl, xr, yr);
        first.InitPrecalculs(static_cast<float>(xl), static_cast<float>(yl), left);
        // The low start means the first score is always taken. A strict comparison keeps the
        // earliest of equal scores among the 7×7 = 49 positions, scanned with dx in the outer
        // loop.
        float best = -1000000.0f;
        double bx = xr, by = yr;
        for (int dx = -kSearchRadius; dx <= kSearchRadius; ++dx) {
            for (int dy = -kSearchRadius; dy <= kSearchRadius; ++dy) {
                second.InitPrecalculs(static_cast<float>(xr + dx), static_cast<float>(yr + dy),
                                      right);
                const float score = second.CalculeScore(&first);
                if (score > best) {
                    best = score;
                    bx = xr + dx;
                    by = yr + dy;
                }
            }
        }
        // Only the right point moves, and only by whole-pixel offsets; the left point is written
        // back unchanged.
        couples.SetCoords(c, xl, yl, bx, by);
    }

    // The correlator keeps a point whose window would leave the images.
    auto correlator = std::make_unique<SubpixelCorrelator>();
    correlator->image1 = _greyLeft[k].data();
    correlator->image2 = _greyRight[k].data();
    correlator->width = w;
    correlator->height = h;
    // Whatever estim leaves in the four variables is written back, so couples it does not change
    // keep their integer positions.
    for (int c = 0; c < n; ++c) {
        double xl, yl, xr, yr;
        couples.GetCoords(c, xl, yl, xr, yr);
        correlator->estim(xl, yl, xr, yr);
        couples.SetCoords(c, xl, yl, xr, yr);
    }
}

void CalibrationEngine::appendCouples(const ListeCouplesPoints& couples, int level, bool contour)
{
    // Scales back to full resolution: level 2 with halfRes gives 4 × 2 = 8, so x = 10 becomes 80.
    const double s = std::pow(2.0, level) * (_halfRes ? 2.0 : 1.0);
    const int n = couples.getNbCouples();
    for (int c = 0; c < n; ++c) {
        CalibCouple cc;
        couples.GetCoords(c, cc.xL, cc.yL, cc.xR, cc.yR);
        couples.GetCoordsNonDistordues(c, cc.xLu, cc.yLu, cc.xRu, cc.yRu);
        cc.xL *= s;
        cc.yL *= s;
        cc.xR *= s;
        cc.yR *= s;
        cc.xLu *= s;
        cc.yLu *= s;
        cc.xRu *= s;
        cc.yRu *= s;
        // The other fields keep the record's creation values.
        cc.score = couples.getScoreQ(c);
        cc.contour = contour;
        // Coarser levels count less: level 0 gets 1.0 and level 3 gets 0.25.
        cc.weight = 1.0 / (level + 1);
        cc.level = level;
        _lstCouples.push_back(cc);
    }
}

void CalibrationEngine::selectCouples()
{
    int selected = 0;
    for (CalibCouple& c : _lstCouples) {
        // Only level-0 couples are selected, in the sorted list order, up to _maxSelectedCouples.
        // Contour couples are appended after this step, so they keep their creation value of
        // selected.
        c.selected = c.level == 0 && selected < _maxSelectedCouples;
        if (c.selected) {
            KQ_ASSERT_TEXT(!c.contour, "! _lstCouples[m].contour");
            ++selected;
        }
    }
}

void CalibrationEngine::checkTemporalConsistency()
{
    // Matches the previous frame's left points to the current level-0 left points, within 50
    // pixels both ways, into _temporalCouples.
    _fallbackMatcher->setParameters(50, 50, _matcherThreshold, 4, true, true);
    _fallbackMatcher->setListesPoints(&_previousLeft, &_leftPoints[0]);
    _fallbackMatcher->setCouplePointsInteret(&_temporalCouples);
    _fallbackMatcher->apparier();
    _fallbackMatcher->filterMatchsMedian(_levelWidth[0], _levelHeight[0]);
    const double previous = static_cast<double>(_previousLeft.lstXYDesc.size());
    // Few points of the last frame found again: the scene changed, the statistics restart.
    if (static_cast<double>(_temporalCouples.getNbCouples()) < 0.1 * previous) resetAccumulators();
}

bool CalibrationEngine::addImage(const uchar* left, const uchar* right, int maxPoints,
                                 double verticalRange)
{
    if (!left || !right || !usable()) return false;
    if (maxPoints < 1 || maxPoints > kMaxPointsPerImage) return false;

    // The previous points must be saved here, before extraction overwrites the level-0 lists.
    _previousLeft.clone(_leftPoints[0]);
    _previousRight.clone(_rightPoints[0]);

    // The result is ignored because the same conditions were already checked above.
    prepareImages(left, right);
    extrairePointsImages(maxPoints);
    undistortAllPoints();

    for (int k = 0; k < _pyramidLevels; ++k) {
        matchLevel(k, verticalRange);
        if (_subpixelRefinement) refineSubpixel(k);
    }
    // Refinement moved right points.
    undistortAllPoints();

    // No parameters are set here, so each matcher keeps the values it was last given. For the main
    // matcher, that is the highest level's scaled range.
    if (_useContourCouples) {
        for (int i = 0; i < _pyramidLevels; ++i) {
            ListeCouplesPoints& couples = _contourCouples[i];
            _mainMatcher->setListesPoints(&_leftContourPoints[i], &_rightContourPoints[i]);
            _mainMatcher->setCouplePointsInteret(&couples);
            const int accepted = _mainMatcher->apparier();
            const int leftPoints = static_cast<int>(_leftContourPoints[i].lstXYDesc.size());
            if (accepted < leftPoints / 4) {
                _fallbackMatcher->setListesPoints(&_leftContourPoints[i], &_rightContourPoints[i]);
                _fallbackMatcher->setCouplePointsInteret(&couples);
                _fallbackMatcher->apparier();
            }
            _mainMatcher->filterMatchsMedian(_levelWidth[i], _levelHeight[i]);
        }
    }

    // The list is rebuilt every frame. The stable sort keeps equal couples in level order, and
    // contour couples are appended unsorted after selection.
    _lstCouples.clear();
    for (int d = 0; d < _pyramidLevels; ++d) appendCouples(_stereoCouples[d], d, false);
    std::stable_sort(_lstCouples.begin(), _lstCouples.end(), CouplesSortPredicate);
    selectCouples();
    if (_useContourCouples)
        for (int i = 0; i < _pyramidLevels; ++i) appendCouples(_contourCouples[i], i, true);

    if (_temporalCheck) checkTemporalConsistency();
    return true;
}

void CalibrationEngine::setMatchedPoints(const CalibCouple* couples, unsigned n)
{
    _lstCouples.clear();
    // A null pointer leaves the list empty whatever n is. The records are copied as given, and no
    // selection is run on them here.
    if (couples) _lstCouples.assign(couples, couples + n);
    std::stable_sort(_lstCouples.begin(), _lstCouples.end(), CouplesSortPredicate);
}
