// The engine's construction, settings, camera models, reference pose and accessors.
#include "CalibrationEngine.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "CalibSolver.h"
#include "DetecteurFastHarris.h"
#include "FastSurf.h"
#include "InverseDistortionEstimator.h"
#include "Matcher.h"
#include "SplitCout.h"

namespace {

constexpr int kHarrisThreshold = 10;
constexpr int kDetectorPoints = 4000;
constexpr int kStatsCapacity = 10;
constexpr int kModeMedian = 1;
constexpr int kModeRobustMean = 2;

// Builds count accumulators that share one capacity and one mode; banks A, B, C and D are all made
// here.
std::vector<Accumulateur> makeBank(int count, int capacity, int mode)
{
    std::vector<Accumulateur> bank(count, Accumulateur(capacity));
    for (Accumulateur& a : bank) a.setMode(mode);
    return bank;
}

// Each detector gets its own FastSurf descriptor object, the point cap kDetectorPoints and the
// given negate and bucket flags; the two contour detectors are the ones built with negate set.
std::unique_ptr<DetecteurFastHarris> makeDetector(int w, int h, bool negate, bool buckets)
{
    auto d = std::make_unique<DetecteurFastHarris>(w, h, kHarrisThreshold, nullptr);
    d->setAlgoDescripteur(new FastSurf);
    d->setMode(1);
    d->nbPointsMax = kDetectorPoints;
    d->negate = negate;
    d->buckets = buckets;
    return d;
}

// True only when all n values are finite, so an n of 0 gives true.
bool allFinite(const double* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

void setImageSize(MParamsIntrinseques& m, int w, int h)
{
    m.imageWidth = w;
    m.imageHeight = h;
}

}  // namespace

// With halfRes the level-0 size is half the image size, and each further level is half the one
// above, truncated. For example 1280 x 960 with halfRes gives level 0 of 640 x 480, level 1 of 320
// x 240 and level 2 of 160 x 120, with a scale of 1.0. A level-0 width of 641 gives 320 and then
// 160.
CalibrationEngine::CalibrationEngine(int width, int height, bool halfRes, int /*ignored*/,
                                     double meanErrorThreshold)
    : _width(width),
      _height(height),
      _halfRes(halfRes),
      _subsampling(halfRes ? 2 : 1),
      _meanErrorThreshold(meanErrorThreshold),
      _statsA(makeBank(7, kStatsCapacity, kModeMedian)),
      _statsB(makeBank(7, kStatsCapacity, kModeMedian)),
      _focalRatioStats(kStatsCapacity),
      _statsC(makeBank(3, kStatsCapacity, kModeRobustMean)),
      _statsD(makeBank(2, 5, kModeMedian))
{
    _focalRatioStats.setMode(kModeRobustMean);
    // A size that is not positive, or too large for the point lists' 16-bit positions, leaves
    // an engine without pixels, which refuses every image.
    const bool positive = width > 0 && height > 0;
    const bool fits =
        width / _subsampling <= kMaxLevelSide && height / _subsampling <= kMaxLevelSide;
    if (positive && !fits)
        std::cerr << "CalibrationEngine: images of " << width << " x " << height
                  << " pixels exceed the largest level size of " << kMaxLevelSide
                  << " pixels; every image is refused" << std::endl;
    // A refused size makes w0 and h0 both 0, so every level is 0 x 0 and _scale is 0, which is
    // what usable() tests.
    const int w0 = positive && fits ? width / _subsampling : 0;
    const int h0 = positive && fits ? height / _subsampling : 0;
    _levelWidth[0] = w0;
    _levelHeight[0] = h0;
    _levelWidth[1] = static_cast<int>(w0 * 0.5);
    _levelHeight[1] = static_cast<int>(h0 * 0.5);
    _levelWidth[2] = static_cast<int>(w0 * 0.25);
    _levelHeight[2] = static_cast<int>(h0 * 0.25);
    _scale = w0 / 640.0;

    // The detectors start from the default bucket setting; setBucketSelection later rewrites all
    // four.
    _leftContourDetector = makeDetector(w0, h0, true, _bucketSelection);
    _rightContourDetector = makeDetector(w0, h0, true, _bucketSelection);
    _leftDetector = makeDetector(w0, h0, false, _bucketSelection);
    _rightDetector = makeDetector(w0, h0, false, _bucketSelection);
    // Building a fast Harris detector selects the SIMD paths; the engine works without them.
    MSetWithMmxSseUse(0);

    _fallbackMatcher = std::make_unique<Matcher>();
    _fallbackMatcher->setParameters(300, 200, 1.4f, 4, true, true);
    _mainMatcher = std::make_unique<Matcher>();
    _mainMatcher->setParameters(300, 8, 1.4f, 4, true, true);
    _mainMatcher->setNbBuckets(4, 4);

    // The full-resolution models get the image size as given, without the subsampling; each level
    // model gets that level's size.
    setImageSize(_camLeft, width, height);
    setImageSize(_camRight, width, height);
    for (int k = 0; k < kMaxLevels; ++k) {
        setImageSize(_camLeftLevel[k], _levelWidth[k], _levelHeight[k]);
        setImageSize(_camRightLevel[k], _levelWidth[k], _levelHeight[k]);
    }

    _solver = std::make_unique<CalibSolver>();
    // Starts the export buffer at 2000 couples; exportCouples grows it when the couple list is
    // longer.
    _exportCouples.resize(2000);

    // The loggers stay silent until setConsoleVerbosity raises their levels.
    getCalibLogFile().setLevel(0);
    getChronoLogFile().setLevel(0);
    getLogFile().setLevel(0);
}

CalibrationEngine::~CalibrationEngine() = default;

// Every value is checked before any model is written, so a refusal changes nothing. The level
// factor starts at 1 / subsampling and halves per level: with halfRes, an fx of 800 gives 400, 200
// and 100 at levels 0 to 2; without it, 800, 400 and 200.
bool CalibrationEngine::setCameraMatrix(const double* K, MParamsIntrinseques& full,
                                        MParamsIntrinseques* levels)
{
    if (!K) return false;
    // Only these four entries of the row-major matrix are read; the skew and the third row are
    // ignored.
    const double fx = K[0], cx = K[2], fy = K[4], cy = K[5];
    const double values[4] = {fx, fy, cx, cy};
    if (!allFinite(values, 4) || fx < 1.0 || fy < 1.0) return false;
    full.fx = fx;
    full.fy = fy;
    full.cx = cx;
    full.cy = cy;
    double factor = 1.0 / _subsampling;
    for (int k = 0; k < kMaxLevels; ++k, factor *= 0.5) {
        levels[k].fx = fx * factor;
        levels[k].fy = fy * factor;
        levels[k].cx = cx * factor;
        levels[k].cy = cy * factor;
    }
    return true;
}

bool CalibrationEngine::setK_Left(const double* K)
{
    return setCameraMatrix(K, _camLeft, _camLeftLevel);
}

bool CalibrationEngine::setK_Right(const double* K)
{
    return setCameraMatrix(K, _camRight, _camRightLevel);
}

// All five direct coefficients must be finite, but only the first two inverse terms are checked
// and used. The full model stores the direct coefficients and the inverse a1, a2; the level models
// receive only a1 and a2.
bool CalibrationEngine::setCameraDistortion(const double* d, MParamsIntrinseques& full,
                                            MParamsIntrinseques* levels)
{
    if (!d || !allFinite(d, 5)) return false;
    double direct[5], inverse[5];
    std::copy(d, d + 5, direct);
    // The fit works on a copy: it rewrites the model's coefficients, and a failed fit must leave
    // the models as they were.
    MParamsIntrinseques fitted = full;
    if (!invertDistorsionModel(&fitted, direct, inverse, 2) || !allFinite(inverse, 2)) return false;
    std::copy(direct, direct + 5, full.distortion.begin());
    full.Seta1(inverse[0]);
    full.Seta2(inverse[1]);
    for (int k = 0; k < kMaxLevels; ++k) {
        levels[k].Seta1(inverse[0]);
        levels[k].Seta2(inverse[1]);
    }
    return true;
}

bool CalibrationEngine::setDistorsion_Left(const double* d)
{
    return setCameraDistortion(d, _camLeft, _camLeftLevel);
}

bool CalibrationEngine::setDistorsion_Right(const double* d)
{
    return setCameraDistortion(d, _camRight, _camRightLevel);
}

// Splits R into three angles and writes their negatives into both poses. When the first angle
// comes out positive it is moved down by pi and the second is taken with -l, which picks the other
// equivalent decomposition. The third angle is then found with the sine and cosine of the adjusted
// first angle. For the identity matrix, a = atan2(0, 1) = 0, l = 1, b = 0 and g = atan2(0, 1) = 0,
// so every angle is 0.
bool CalibrationEngine::setR(const double* R)
{
    if (!R || !allFinite(R, 9)) return false;
    double a = std::atan2(R[5], R[8]);
    const double l = std::sqrt(R[0] * R[0] + R[1] * R[1]);
    double b;
    if (a > 0) {
        b = std::atan2(-R[2], -l);
        a = a - M_PI;
    } else {
        b = std::atan2(-R[2], l);
    }
    const double s = std::sin(a), c = std::cos(a);
    const double g = std::atan2(R[6] * s - R[3] * c, R[4] * c - R[7] * s);
    for (auto* pose : {&_solver->currentPose, &_solver->referencePose}) {
        (*pose)[0] = -a;
        (*pose)[1] = -b;
        (*pose)[2] = -g;
    }
    return true;
}

// Writes only entries 3 to 5 of both poses; the angles stay as setR left them.
bool CalibrationEngine::setT(const double* T)
{
    if (!T || !allFinite(T, 3)) return false;
    for (auto* pose : {&_solver->currentPose, &_solver->referencePose})
        for (int i = 0; i < 3; ++i) (*pose)[3 + i] = T[i];
    return true;
}

void CalibrationEngine::getCurrentPose(double* p) const
{
    for (int i = 0; i < 6; ++i) p[i] = _solver->currentPose[i];
}

void CalibrationEngine::getReferencePose(double* p) const
{
    for (int i = 0; i < 6; ++i) p[i] = _solver->referencePose[i];
}

bool CalibrationEngine::setBytesPerPixel(int bytes)
{
    if (bytes != 3 && bytes != 4) return false;
    _bytesPerPixel = bytes;
    return true;
}

// Clamps n to 1 to 3 first. For level 0 of 640 x 480 and n = 3 the multiple is 4, and 640 and 480
// both divide by it, so the call succeeds; a width of 642 leaves a remainder of 2 and is refused.
// An engine without pixels has sizes of 0, which divide by any multiple.
bool CalibrationEngine::setPyramidLevels(int n)
{
    if (n > kMaxLevels) n = kMaxLevels;
    if (n <= 0) n = 1;
    // Each level halves the one above exactly, so that the pyramid and the level sizes agree.
    const int multiple = 1 << (n - 1);
    if (_levelWidth[0] % multiple != 0 || _levelHeight[0] % multiple != 0) return false;
    _pyramidLevels = n;
    return true;
}

// Stores the flag so that getBucketSelection reports it, and pushes it to all four detectors.
void CalibrationEngine::setBucketSelection(bool on)
{
    _bucketSelection = on;
    for (auto* d : {&_leftContourDetector, &_rightContourDetector, &_leftDetector, &_rightDetector})
        (*d)->buckets = on;
}

// The five flags are kept even in automatic mode, and getFreeParameter reads them.
void CalibrationEngine::setFreeParameters(bool automatic, bool p0, bool p1, bool p2, bool p3,
                                          bool p4)
{
    _automaticFreeParameters = automatic;
    const bool flags[5] = {p0, p1, p2, p3, p4};
    for (int i = 0; i < 5; ++i) _freeParameters[i] = flags[i];
}

int CalibrationEngine::getLevelWidth(int level) const
{
    return level >= 0 && level < kMaxLevels ? _levelWidth[level] : 0;
}

int CalibrationEngine::getLevelHeight(int level) const
{
    return level >= 0 && level < kMaxLevels ? _levelHeight[level] : 0;
}

// Level -1 is the full-resolution model; any other value outside 0 to 2 gives null.
const MParamsIntrinseques* CalibrationEngine::getLeftCamera(int level) const
{
    if (level == -1) return &_camLeft;
    return level >= 0 && level < kMaxLevels ? &_camLeftLevel[level] : nullptr;
}

const MParamsIntrinseques* CalibrationEngine::getRightCamera(int level) const
{
    if (level == -1) return &_camRight;
    return level >= 0 && level < kMaxLevels ? &_camRightLevel[level] : nullptr;
}

// Works only on the used levels. In each list it corrects only as many points as both the
// descriptor list and the sub-pixel list hold. Each point's normalised position starts from its
// sub-pixel position, and the level model of that point's camera then corrects it in place; the
// contour lists use the same models as the main lists.
void CalibrationEngine::undistortAllPoints()
{
    for (int k = 0; k < _pyramidLevels; ++k) {
        const struct {
            ListePointsInteret& list;
            const MParamsIntrinseques& camera;
        } lists[4] = {{_leftPoints[k], _camLeftLevel[k]},
                      {_leftContourPoints[k], _camLeftLevel[k]},
                      {_rightPoints[k], _camRightLevel[k]},
                      {_rightContourPoints[k], _camRightLevel[k]}};
        for (const auto& l : lists) {
            const std::size_t n =
                std::min(l.list.lstXYDesc.size(), l.list.lstPreciseKeyPoint.size());
            for (std::size_t j = 0; j < n; ++j) {
                PreciseKeyPoint& p = l.list.lstPreciseKeyPoint[j];
                p.x_norm = p.x;
                p.y_norm = p.y;
                l.camera.CorrigeDistortionReperePixel_pp(p.x_norm, p.y_norm);
            }
        }
    }
}

namespace {

// Copies the couples that pass into the buffer, grown to the list's size when it is smaller.
template <class Pass>
const CalibCouple* exportCouples(const std::vector<CalibCouple>& couples,
                                 std::vector<CalibCouple>& buffer, unsigned& n, Pass pass)
{
    // Growing the buffer first means n never runs past its end. The buffer never shrinks, but
    // growing it moves the storage, so a pointer from an earlier export is no longer valid.
    if (couples.size() > buffer.size()) buffer.assign(couples.size(), CalibCouple());
    n = 0;
    for (const CalibCouple& c : couples)
        if (pass(c)) buffer[n++] = c;
    return buffer.data();
}

}  // namespace

const CalibCouple* CalibrationEngine::getValidCouples(unsigned& n)
{
    return exportCouples(_lstCouples, _exportCouples, n,
                         [](const CalibCouple& c) { return c.valid; });
}

const CalibCouple* CalibrationEngine::getInlierCouples(unsigned& n)
{
    return exportCouples(_lstCouples, _exportCouples, n,
                         [](const CalibCouple& c) { return c.valid && c.selected; });
}

// Unlike the pointer export, this one also requires level 0 and leaves the engine's buffer alone.
std::vector<CalibCouple> CalibrationEngine::getInlierCouples() const
{
    std::vector<CalibCouple> out;
    for (const CalibCouple& c : _lstCouples)
        if (c.selected && c.valid && c.level == 0) out.push_back(c);
    return out;
}

ListePointsInteret* CalibrationEngine::getLeftPointList(int level)
{
    return level >= 0 && level < kMaxLevels ? &_leftPoints[level] : nullptr;
}

ListePointsInteret* CalibrationEngine::getRightPointList(int level)
{
    return level >= 0 && level < kMaxLevels ? &_rightPoints[level] : nullptr;
}

int CalibrationEngine::getNbLeftPoints() const
{
    // Counts the descriptors of the level-0 main list.
    return static_cast<int>(_leftPoints[0].lstXYDesc.size());
}

int CalibrationEngine::getNbRightPoints() const
{
    return static_cast<int>(_rightPoints[0].lstXYDesc.size());
}

// Copies all ten histogram values, including the three that stay 0.
void CalibrationEngine::getParameterBlock(double* out) const
{
    for (int i = 0; i < 10; ++i) out[i] = _errorHistogram[i];
}

// The calibration logger and the general logger share calibLevel.
void CalibrationEngine::setConsoleVerbosity(int calibLevel, int chronoLevel)
{
    getCalibLogFile().setLevel(calibLevel);
    getLogFile().setLevel(calibLevel);
    getChronoLogFile().setLevel(chronoLevel);
}

// Banks C and D survive this; resetAccumulators clears them too.
void CalibrationEngine::reset()
{
    for (Accumulateur& a : _statsA) a.reset();
    for (Accumulateur& a : _statsB) a.reset();
    _focalRatioStats.reset();
}

void CalibrationEngine::resetAccumulators()
{
    reset();
    for (Accumulateur& a : _statsD) a.reset();
    for (Accumulateur& a : _statsC) a.reset();
}
