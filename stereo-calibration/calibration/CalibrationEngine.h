// The working object of one stereo self-calibration: the grey image pyramid, the interest
// points, descriptors and matches of every level, the camera models of both cameras at full
// resolution and per level, the solver with its estimators and poses, the list of matched
// calibration couples, the estimation results and the running-statistics banks.
//
// Calling order: construct; give the camera models and the reference pose (setK_Left,
// setK_Right, setDistorsion_Left, setDistorsion_Right, setR, setT); change settings; then per
// stereo pair addImage, estimateStereoPose and optionally getValidCouples and
// estimateFocalRatio. One thread at a time per engine.
#pragma once

#include <memory>
#include <vector>

#include "Accumulateur.h"
#include "CalibCouple.h"
#include "ListeCouplesPoints.h"
#include "ListePointsInteret.h"
#include "MParamsIntrinseques.h"
#include "MUtils.h"

class CalibSolver;
class DetecteurFastHarris;
class Matcher;

class CalibrationEngine {
public:
    // ---- Construction (CalibrationEngine.cpp) ----
    // Storage exists for this many pyramid levels; the level count says how many are used.
    static constexpr int kMaxLevels = 3;
    // Couples index their points with 16 bits.
    static constexpr int kMaxPointsPerImage = 32767;
    // The point lists hold 16-bit positions: the largest level-0 width and height.
    static constexpr int kMaxLevelSide = 32767;

    // Images of width x height pixels (halved when halfRes is set); ignored has no effect;
    // meanErrorThreshold is the acceptance bound of the mean epipolar error at 640 pixels of
    // width (scaled with the level-0 width). Silences the three loggers. An engine built with a
    // level-0 size that is not positive, or wider or taller than kMaxLevelSide (said once on the
    // standard error stream), has no pixels and refuses every image (addImage returns false).
    // Within the limit a failed allocation raises std::bad_alloc.
    CalibrationEngine(int width, int height, bool halfRes, int ignored, double meanErrorThreshold);
    ~CalibrationEngine();
    CalibrationEngine(const CalibrationEngine&) = delete;
    CalibrationEngine& operator=(const CalibrationEngine&) = delete;

    // ---- Settings (inline; the checked setters in CalibrationEngine.cpp) ----
    // 3 or 4 (channel 0 first); false, with the setting unchanged, for any other value.
    bool setBytesPerPixel(int bytes);
    // x extent of the matchers, in level-0 pixels.
    void setMatcherSearchRange(int range) { _matcherSearchRange = range; }
    // Descriptor threshold factor of every matching.
    void setMatcherThreshold(float threshold) { _matcherThreshold = threshold; }
    // Number of level-0 couples that the estimators use.
    void setMaxSelectedCouples(int n) { _maxSelectedCouples = n; }
    // n above 3 gives 3, n of 0 or below gives 1. False, with the count unchanged, when the
    // level-0 size is not a multiple of 2^(n-1) in both directions (each level halves it).
    bool setPyramidLevels(int n);
    int getPyramidLevels() const { return _pyramidLevels; }
    // Frame-to-frame check of addImage and smoothing of the focal ratio.
    void setTemporalCheck(bool on) { _temporalCheck = on; }
    void setSubpixelRefinement(bool on) { _subpixelRefinement = on; }
    void setContourCouples(bool on) { _useContourCouples = on; }
    void setHistogramEqualization(bool on) { _histogramEqualization = on; }
    // Spreads the detected points over the detectors' grid (all four detectors).
    void setBucketSelection(bool on);
    // Option bits: 3 when on (fundamental-matrix filter and rejection loop), 2 when off.
    void setOutlierLoop(bool on) { _optionBits = on ? 3 : 2; }
    // Weight of the rectification term of the pose estimator (0 switches it off).
    void setRectificationWeight(double w) { _rectificationWeight = w; }
    // automatic: rotation first, then rotation and baseline direction when the errors ask for
    // it; otherwise bit i of the optimisation mask is free flag pi.
    void setFreeParameters(bool automatic, bool p0, bool p1, bool p2, bool p3, bool p4);
    // Stores nothing. Kept, as displayValues is, for host programs that set the engine's options
    // through KQCalibration::engine() (this header is installed): their calls still build and link.
    void setIgnoredOption(int) {}
    // Does nothing.
    void displayValues() {}

    int getBytesPerPixel() const { return _bytesPerPixel; }
    int getMatcherSearchRange() const { return _matcherSearchRange; }
    float getMatcherThreshold() const { return _matcherThreshold; }
    int getMaxSelectedCouples() const { return _maxSelectedCouples; }
    bool getTemporalCheck() const { return _temporalCheck; }
    bool getSubpixelRefinement() const { return _subpixelRefinement; }
    bool getContourCouples() const { return _useContourCouples; }
    bool getHistogramEqualization() const { return _histogramEqualization; }
    bool getBucketSelection() const { return _bucketSelection; }
    int getOptionBits() const { return _optionBits; }
    double getRectificationWeight() const { return _rectificationWeight; }
    bool getAutomaticFreeParameters() const { return _automaticFreeParameters; }
    // Free flag i (0 to 4); false for any other index.
    bool getFreeParameter(int i) const { return i >= 0 && i < 5 && _freeParameters[i]; }
    double getMeanErrorThreshold() const { return _meanErrorThreshold; }

    // ---- Camera models, reference pose and pyramid geometry (CalibrationEngine.cpp) ----
    // K: 3 x 3 camera matrix, row-major (fx = K[0], cx = K[2], fy = K[4], cy = K[5]), in
    // full-resolution pixels; the level models get it divided by the subsampling factor and
    // halved per level. False, with the models unchanged, for a null pointer, a value that is
    // not finite or a focal length below 1 pixel.
    bool setK_Left(const double* K);
    bool setK_Right(const double* K);
    // d: the direct distortion coefficients k1, k2, p1, p2, k3. Stores them and gives every model
    // of that camera the fitted inverse radial model (so that correcting a detected position
    // undistorts it). False, with the models unchanged, for a null pointer or a value that is
    // not finite.
    bool setDistorsion_Left(const double* d);
    bool setDistorsion_Right(const double* d);
    // R: rotation from the left to the right camera, row-major; T: translation. Both set the
    // current and the reference pose of the solver. False, with the poses unchanged, for a null
    // pointer or a value that is not finite.
    bool setR(const double* R);
    bool setT(const double* T);

    // The solver's current and reference poses: three angles (radians, R = Rx Ry Rz), then the
    // translation; six doubles each.
    void getCurrentPose(double* p) const;
    void getReferencePose(double* p) const;

    bool isHalfResolution() const { return _halfRes; }
    // Size of a pyramid level (0 to 2; 0 for any other level).
    int getLevelWidth(int level) const;
    int getLevelHeight(int level) const;
    // Level-0 width / 640.
    double getScale() const { return _scale; }
    // Camera models: full resolution (level -1) or of a level (0 to 2); null for any other.
    const MParamsIntrinseques* getLeftCamera(int level = -1) const;
    const MParamsIntrinseques* getRightCamera(int level = -1) const;

    // ---- Couples from a stereo pair (CalibrationEngineCouples.cpp) ----
    // Fills the grey pyramid from two packed images of bytes-per-pixel bytes per pixel, rows of
    // the constructor's width. False, with nothing changed, for a null image or an engine
    // without pixels.
    bool prepareImages(const uchar* left, const uchar* right);
    // Detects and describes the points of every used level (at most maxPoints per image).
    void extrairePointsImages(int maxPoints);
    // The grey buffers and size of a level; false, with the outputs unchanged, for a level
    // outside 0 to 2.
    bool getConvertedImages(uchar*& left, uchar*& right, int& width, int& height, int level);
    // One stereo pair to the couple list: grey pyramid, points, matches per level, optional
    // sub-pixel refinement, full-resolution coordinates, sorting (largest descriptor distance
    // first), selection of the level-0 couples, and the frame-to-frame check. False, with the
    // engine unchanged, for a null image, an engine without pixels or maxPoints outside 1 to
    // 32767; otherwise true (too few points give a short or empty list).
    bool addImage(const uchar* left, const uchar* right, int maxPoints, double verticalRange);
    // Replaces the couple list with copies of couples[0..n-1], sorted; no flag is changed.
    void setMatchedPoints(const CalibCouple* couples, unsigned n);

    // ---- Synthetic couples (CalibrationEngineSynthetic.cpp) ----
    // Replaces the couple list with synthetic couples of a known pose (rotation 0, translation
    // (1, 0, 0)) seen by the full-resolution models, with unit normal noise rounded to whole
    // pixels; the current pose becomes that pose. Returns true.
    bool addImageSynthetique();

    // ---- Couple exports and point correction (CalibrationEngine.cpp) ----
    // Undistorted positions of every point of the used levels, from their sub-pixel positions.
    void undistortAllPoints();
    // Copies of the valid couples, in list order (the buffer belongs to the engine and stays
    // valid until the next call of either export); n receives their number.
    const CalibCouple* getValidCouples(unsigned& n);
    // The same for the couples that are both selected and valid.
    const CalibCouple* getInlierCouples(unsigned& n);
    // The selected and valid level-0 couples, in list order.
    std::vector<CalibCouple> getInlierCouples() const;
    const std::vector<CalibCouple>& getCouples() const { return _lstCouples; }

    // ---- Stereo pose and focal estimation (CalibrationEnginePose.cpp) ----
    // The full estimation: rotation first (automatic mode) and, when fewer than 80 % of the
    // selected couples lie within 4 pixels of their epipolar lines, rotation and baseline
    // direction; otherwise one pass with the free flags' mask. R: nine doubles, row-major; T:
    // three doubles; angles: three doubles, degrees. True when the pose is accepted (mean error
    // below the threshold times the scale, baseline direction within 30 degrees of the
    // reference) and 80 % of the selected couples lie within 4 pixels. A pass that ran writes R, T
    // and angles whatever its acceptance. When no pass could estimate (fewer than 10 couples, the
    // filter failed, a fit that failed or is not finite) it returns false, keeps the previous pose,
    // leaves R, T and angles untouched, hasPoseEstimate() is false and getEpipolarError() is NaN,
    // so that no acceptance test passes on it.
    // The 80 % rule is counted exactly in integers (5 x within 4 pixels >= 4 x selected), so
    // that exactly 80 % passes whatever the rounding of a fraction.
    bool estimateStereoPose(double* R, double* T, double* angles);
    // One estimation pass with the given mask (bit i frees pose parameter i) and option bits
    // (bit 0 fundamental-matrix filter, bit 1 rejection loop); the bool has no effect. R, T and
    // angles are written only when the pass got an estimate.
    bool estimateStereoPose(double* R, double* T, double* angles, int mask, bool ignored,
                            int optionBits);
    // Symmetric epipolar error of every couple with the current pose; returns their mean, or
    // -1.0 for an empty list.
    double computeEpipolarsErrors();
    // Clears valid of every valid couple whose error is above threshold; returns how many of
    // them were selected, and whether there was at least one.
    int rejectCouplesAbove(double threshold, bool& selectedRejected);
    // RANSAC fundamental-matrix filter of the selected couples (valid = inlier); false for fewer
    // than 10 selected couples or no matrix.
    bool filterCouplesByFundamental(int& inliers);
    // Ratio of the left to the right focal length with the current pose, smoothed over the last
    // ten calls with the temporal check on; 1.0 for fewer than 10 couples or a ratio that is
    // not finite.
    double estimateFocalRatio(double initialRatio);

    // ---- Estimation results (inline; getParameterBlock in CalibrationEngine.cpp) ----
    // Mean epipolar error of the selected couples of the last pose estimation, pixels (NaN when
    // it produced no estimate).
    double getEpipolarError() const { return _meanEpipolarError; }
    // False when the last full pose estimation produced no estimate (see estimateStereoPose).
    bool hasPoseEstimate() const { return _poseEstimated; }
    // Five standard deviations of the last pose estimation, from the pose estimator's
    // covariance over its free parameters: the three angles in degrees, then the two baseline
    // angles in radians; 0 for a fixed parameter, -1 before any estimation and for a free
    // parameter that no used couple constrains (its variance is infinite).
    const double* getEcartType() const { return _ecartType; }
    // The ten values of the error histogram.
    void getParameterBlock(double* out) const;
    // The fundamental matrix of the last filter, column-major.
    const double* getFundamentalMatrix() const { return _F; }

    // ---- Alternative estimations and statistics (CalibrationEngineAlternatives.cpp) ----
    // Linear least-squares fits of small-motion models between the left and the right points of
    // the couple list, normalised by the full-resolution camera models (each model and its
    // outputs: CalibrationAlternatives.h). True with out unchanged for 4 used couples or fewer;
    // false with out unchanged for what cannot be placed or solved.
    bool fitModel2Params(double* out, double s);
    bool fitAffine2D(double* out, double z);
    bool fitHomographyDLT(double* out);
    bool fitRotationAndShift(double* out);
    bool fitModel4Params(double* out, double s);
    bool fitModel3Params(double* out);
    double fitModelResidual();
    // Seven parameters of the linearised rig matrix (CalibRigEstimator.h) of the selected valid
    // couples: a linear start refined by the rig estimator, each passed through bank A with the
    // temporal check on. False, out unchanged, with fewer than 10 such couples or a fit that is
    // not finite.
    bool estimateRigParameters(double* out);
    // Spread of the selected valid couples over the image (1.0 even, near 0 gathered).
    double computeRatioStatistics(double& meanX, double& meanY, double& spreadX, double& spreadY,
                                  double& fifth);
    // Displacement statistics of the selected valid couples, optionally compensated for a
    // rotation (degrees) and a scale; the vertical deviation, the horizontal spread and the
    // vertical mean pass through bank C with the temporal check on.
    bool accumulateRotationStatistics(double& meanAbsDeviationY, int* counts, double& deviationX,
                                      double& meanY, double& meanX, double angleDegrees,
                                      double scale, bool compensate);
    // Robust means of the largest and the smallest horizontal disparities, through bank D with
    // the temporal check on.
    void computeDisparityStatistics(double& high, double& low);
    // Change of the stereo displacement of the level-0 points since the previous frame, pixels
    // beyond 4 (0 when small or unmeasured). Leaves the fallback matcher at level 0.
    double rematchCouples();

    // ---- Loggers and statistics banks (CalibrationEngine.cpp; the readers inline) ----
    // The calibration and general loggers get calibLevel, the timing logger chronoLevel.
    void setConsoleVerbosity(int calibLevel, int chronoLevel);
    // Clears bank A, bank B and the focal-ratio accumulator.
    void reset();
    // Clears every bank.
    void resetAccumulators();
    const Accumulateur& getFocalRatioAccumulator() const { return _focalRatioStats; }
    // The statistics banks A, C and D, for reading the smoothed values.
    const std::vector<Accumulateur>& getStatisticsBankA() const { return _statsA; }
    const std::vector<Accumulateur>& getStatisticsBankC() const { return _statsC; }
    const std::vector<Accumulateur>& getStatisticsBankD() const { return _statsD; }

    // ---- Accessors for tests: points of the last pair (CalibrationEngine.cpp) ----
    // The main point list of a level (0 to 2); null for any other level.
    ListePointsInteret* getLeftPointList(int level);
    ListePointsInteret* getRightPointList(int level);
    // Points of the level-0 main lists.
    int getNbLeftPoints() const;
    int getNbRightPoints() const;
    // Couples of the last frame-to-frame check (previous left points against the current ones).
    int getNbTemporalCouples() const { return _temporalCouples.getNbCouples(); }
    // Points of the previous frame's level-0 left list.
    int getNbPreviousLeftPoints() const { return static_cast<int>(_previousLeft.lstXYDesc.size()); }

private:
    // ---- Pyramid geometry, fixed at construction (CalibrationEngine.cpp) ----
    int _width, _height;
    bool _halfRes;
    int _subsampling;
    int _levelWidth[kMaxLevels], _levelHeight[kMaxLevels];
    double _scale;
    bool usable() const { return _levelWidth[0] > 0 && _levelHeight[0] > 0; }

    // ---- Settings ----
    double _meanErrorThreshold;
    int _bytesPerPixel = 3;
    int _matcherSearchRange = 300;
    float _matcherThreshold = 1.4f;
    int _maxSelectedCouples = 300;
    int _pyramidLevels = 1;
    bool _temporalCheck = true;
    bool _subpixelRefinement = true;
    bool _useContourCouples = false;
    bool _histogramEqualization = false;
    bool _bucketSelection = true;
    int _optionBits = 3;
    double _rectificationWeight = 0.0;
    bool _automaticFreeParameters = true;
    bool _freeParameters[5] = {true, true, true, true, false};

    // ---- Camera models (CalibrationEngine.cpp) ----
    // Sets a camera's full-resolution and level models from K or from direct coefficients.
    bool setCameraMatrix(const double* K, MParamsIntrinseques& full, MParamsIntrinseques* levels);
    bool setCameraDistortion(const double* d, MParamsIntrinseques& full,
                             MParamsIntrinseques* levels);
    // Camera models at full resolution (image size W x H) and per level (that level's size).
    MParamsIntrinseques _camLeft, _camRight;
    MParamsIntrinseques _camLeftLevel[kMaxLevels], _camRightLevel[kMaxLevels];

    // ---- Couples from a stereo pair (CalibrationEngineCouples.cpp) ----
    // Fills one level-0 grey image from a packed input image.
    void convertToGrey(const uchar* input, uchar* grey) const;
    // Matches one level's main lists into its stereo couple list.
    void matchLevel(int level, double verticalRange);
    // Moves the right points of a level's couples to the best correlation position.
    void refineSubpixel(int level);
    // Appends the couples of one couple list of a level, in full-resolution coordinates.
    void appendCouples(const ListeCouplesPoints& couples, int level, bool contour);
    // Marks the first couples of level 0 in list order as selected.
    void selectCouples();
    // Matches the previous left points against the current ones; restarts the statistics when
    // the scene changed.
    void checkTemporalConsistency();

    // Grey pyramid, left and right per level, each of the level-0 area.
    std::vector<uchar> _greyLeft[kMaxLevels], _greyRight[kMaxLevels];
    // Per level: main lists, stereo couples, contour lists and contour couples.
    ListePointsInteret _leftPoints[kMaxLevels];
    ListePointsInteret _rightPoints[kMaxLevels];
    ListeCouplesPoints _stereoCouples[kMaxLevels];
    ListePointsInteret _leftContourPoints[kMaxLevels];
    ListePointsInteret _rightContourPoints[kMaxLevels];
    ListeCouplesPoints _contourCouples[kMaxLevels];
    // The level-0 main points of the previous addImage, and their matches with the current ones.
    ListePointsInteret _previousLeft;
    ListePointsInteret _previousRight;
    ListeCouplesPoints _temporalCouples;

    std::unique_ptr<DetecteurFastHarris> _leftContourDetector, _rightContourDetector;
    std::unique_ptr<DetecteurFastHarris> _leftDetector, _rightDetector;
    // The fallback matcher also serves the frame-to-frame check.
    std::unique_ptr<Matcher> _fallbackMatcher;
    std::unique_ptr<Matcher> _mainMatcher;

    // The couples of the last addImage, and the export buffer of the pointer accessors.
    std::vector<CalibCouple> _lstCouples;
    std::vector<CalibCouple> _exportCouples;

    // ---- Stereo pose and focal estimation (CalibrationEnginePose.cpp) ----
    enum class PassResult { Failed, Rejected, Accepted };
    // One estimation pass; Failed (outputs untouched) when it stopped before estimating.
    PassResult estimationPass(double* R, double* T, double* angles, int mask, int optionBits);
    // The result of a full estimation; without an estimate the error reads NaN.
    bool finish(bool accepted, bool estimated);

    // Estimators with the current and the reference pose.
    std::unique_ptr<CalibSolver> _solver;
    double _F[9] = {};
    // Fractions of the selected couples with an error below 1, in [1, 2), ... [5, 6) and from
    // 6 pixels, then three values that stay 0.
    double _errorHistogram[10] = {};
    double _meanEpipolarError = 0.0;
    double _ecartType[5] = {-1.0, -1.0, -1.0, -1.0, -1.0};
    bool _poseEstimated = false;

    // ---- Statistics banks ----
    // A (7, median of 10), B (7, median of 10), the focal ratio (robust mean of 10), C (3, robust
    // mean of 10), D (2, median of 5).
    std::vector<Accumulateur> _statsA;
    std::vector<Accumulateur> _statsB;
    Accumulateur _focalRatioStats;
    std::vector<Accumulateur> _statsC;
    std::vector<Accumulateur> _statsD;
};
