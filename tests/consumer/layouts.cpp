// The layouts of the public structs of the installed headers, as a host program compiled against
// them sees them. Host programs fill ComputeParam, InitParam, FrameOutput, StereoParameters and
// arrays of CalibCouple in objects of their own (aggregate initialisation is positional), and the
// libraries read them at the offsets they were built with; a changed type, order, size or
// alignment breaks such a host without a build error of its own, so it fails this build.
//
// Each table lists a struct's fields in declaration order with their declared types and their
// offsets on x86-64 Linux (LP64). On every ABI the build checks the types, the order, that each
// field starts at the first byte after the previous one that its alignment allows (no field
// inserted or removed between them), that the size is the last field's end rounded up to the
// struct's alignment (none appended), and that an aggregate initialisation takes one value per
// field and array element (none put into padding). On x86-64 Linux it also checks the offsets,
// sizes and alignments as numbers.
#include <CalibCouple.h>
#include <KQCalibration.h>
#include <fennick.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace {

#if defined(__x86_64__) && defined(__LP64__) && defined(__linux__)
constexpr bool kPinLp64 = true;
#else
constexpr bool kPinLp64 = false;
#endif

using kq::calib::CameraParameters;
using kq::calib::StereoParameters;

// A field: its offset, size and alignment, and the number of values it takes in an aggregate
// initialisation (one, or one per element of an array).
struct Field {
    std::size_t offset, size, align, values;
};

template <bool kDeclaredType, std::size_t kOffset, std::size_t kLp64Offset>
constexpr Field field(std::size_t size, std::size_t align, std::size_t extent)
{
    static_assert(kDeclaredType, "the field's declared type is not the pinned one");
    static_assert(!kPinLp64 || kOffset == kLp64Offset, "the field is not at its pinned offset");
    return {kOffset, size, align, extent == 0 ? 1 : extent};
}

// One row of a table: the struct, the field, its declared type and its offset on x86-64 Linux.
#define KQ_FIELD(T, name, type, lp64Offset)                                        \
    field<std::is_same_v<decltype(T::name), type>, offsetof(T, name), lp64Offset>( \
        sizeof(T::name), alignof(decltype(T::name)), std::extent_v<decltype(T::name)>)

constexpr std::size_t alignUp(std::size_t n, std::size_t align)
{
    return (n + align - 1) / align * align;
}

// The table describes the struct whole: -1. Otherwise the index of the first field that does not
// start where the previous one's end and its own alignment place it, or the number of fields when
// the struct is larger than its last field's end rounded up to its alignment.
constexpr int kWhole = -1;
template <std::size_t N>
constexpr int firstMisplaced(const Field (&fields)[N], std::size_t size, std::size_t align)
{
    std::size_t end = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].offset != alignUp(end, fields[i].align)) return static_cast<int>(i);
        end = fields[i].offset + fields[i].size;
    }
    return size == alignUp(end, align) ? kWhole : static_cast<int>(N);
}

// Becomes a value of any field's type (an array's elements one by one), in unevaluated operands.
struct AnyValue {
    template <class U>
    operator U() const;
};

template <class T, class Values, class = void>
struct Initialisable : std::false_type {
};
template <class T, std::size_t... kI>
struct Initialisable<T, std::index_sequence<kI...>,
                     std::void_t<decltype(T{(void(kI), AnyValue())...})>> : std::true_type {
};

// True when T{...} takes kValues values and no more: T has exactly the fields of a table that
// takes kValues.
template <class T, std::size_t kValues>
constexpr bool kTakesValues = Initialisable<T, std::make_index_sequence<kValues>>::value &&
                              !Initialisable<T, std::make_index_sequence<kValues + 1>>::value;

template <std::size_t N>
constexpr std::size_t values(const Field (&fields)[N])
{
    std::size_t n = 0;
    for (const Field& f : fields) n += f.values;
    return n;
}

// The checks of a table k<T> against T: where each field is, how many there are (on every ABI),
// and the size and alignment on x86-64 Linux.
#define KQ_LAYOUT(T, lp64Size, lp64Align)                                 \
    static_assert(firstMisplaced(k##T, sizeof(T), alignof(T)) == kWhole); \
    static_assert(kTakesValues<T, values(k##T)>);                         \
    static_assert(!kPinLp64 || (sizeof(T) == (lp64Size) && alignof(T) == (lp64Align)))

// The tables keep one row per field, which clang-format would set in columns.
// clang-format off

// fennick.h: the per-frame parameters, filled by the host in its own object.
constexpr Field kComputeParam[] = {
    KQ_FIELD(ComputeParam, _threadId, int32_t, 0),
    KQ_FIELD(ComputeParam, h_pOutputDisparity, float*, 8),
    KQ_FIELD(ComputeParam, h_pLeftImage, uint8_t*, 16),
    KQ_FIELD(ComputeParam, h_pRightImage, uint8_t*, 24),
    KQ_FIELD(ComputeParam, _outputDisparityPitchBytes, uint32_t, 32),
    KQ_FIELD(ComputeParam, _leftImagePitchBytes, uint32_t, 36),
    KQ_FIELD(ComputeParam, _rightImagePitchBytes, uint32_t, 40),
    KQ_FIELD(ComputeParam, _lambdaAbsoluteDifference, float, 44),
    KQ_FIELD(ComputeParam, _lambdaCensusScore, float, 48),
    KQ_FIELD(ComputeParam, _lambdaAbsoluteDifferenceGradient, float, 52),
    KQ_FIELD(ComputeParam, _colorThreshold, int32_t, 56),
    KQ_FIELD(ComputeParam, _activCrossAggregationLine, bool, 60),
    KQ_FIELD(ComputeParam, _nbIterationTv, int32_t, 64),
    KQ_FIELD(ComputeParam, _offsetDisparityRefinement, int32_t, 68),
    KQ_FIELD(ComputeParam, _tetaCouplingTv, float, 72),
    KQ_FIELD(ComputeParam, _tetaCouplingAdCensus, float, 76),
    KQ_FIELD(ComputeParam, _lambdaDataTv, float, 80),
    KQ_FIELD(ComputeParam, _lambdaDataAdCensus, float, 84),
    KQ_FIELD(ComputeParam, _offsetRadius, int32_t, 88),
    KQ_FIELD(ComputeParam, _epsilonHuberTv, float, 92),
    KQ_FIELD(ComputeParam, _useAlphaBetaTv, bool, 96),
    KQ_FIELD(ComputeParam, _alphaTv, float, 100),
    KQ_FIELD(ComputeParam, _betaTv, float, 104),
    KQ_FIELD(ComputeParam, _activtemporalFiltering, bool, 108),
    KQ_FIELD(ComputeParam, _activMedianFilterTv, bool, 109),
    KQ_FIELD(ComputeParam, _occlusionThreshold, float, 112),
    KQ_FIELD(ComputeParam, _activOcclusionDetection, bool, 116),
    KQ_FIELD(ComputeParam, _activOpticalFlowPrediction, bool, 117),
    KQ_FIELD(ComputeParam, _colorInputImage, bool, 118),
    KQ_FIELD(ComputeParam, _scoreSelection, int32_t, 120),
    KQ_FIELD(ComputeParam, _activCbaFilter, bool, 124),
    KQ_FIELD(ComputeParam, _nbIterCbaFilter, int32_t, 128),
    KQ_FIELD(ComputeParam, _colorThresholdCbaFilter, int32_t, 132),
    KQ_FIELD(ComputeParam, _horizontalSpaceThresholdCbaFilter, int32_t, 136),
    KQ_FIELD(ComputeParam, _verticalSpaceThresholdCbaFilter, int32_t, 140),
    KQ_FIELD(ComputeParam, _activTvFilter, bool, 144),
    KQ_FIELD(ComputeParam, _useAlphaBetaTvFilter, bool, 145),
    KQ_FIELD(ComputeParam, _nbIterTvFilter, int32_t, 148),
    KQ_FIELD(ComputeParam, _epsilonHuberTvFilter, float, 152),
    KQ_FIELD(ComputeParam, _tetaCouplingTvFilter, float, 156),
    KQ_FIELD(ComputeParam, _lambdaDataTvFilter, float, 160),
    KQ_FIELD(ComputeParam, _alphaTvFilter, float, 164),
    KQ_FIELD(ComputeParam, _betaTvFilter, float, 168),
    KQ_FIELD(ComputeParam, _uScaleTvFilter, float, 172),
    KQ_FIELD(ComputeParam, _vScaleTvFilter, float, 176),
    KQ_FIELD(ComputeParam, _activMedianFilterTvFilter, float, 180),
    KQ_FIELD(ComputeParam, h_pScore, float*, 184),
    KQ_FIELD(ComputeParam, _scorePitchBytes, uint32_t, 192),
    KQ_FIELD(ComputeParam, _activScoreDownload, bool, 196),
    KQ_FIELD(ComputeParam, _radiusEPROF, int32_t, 200),
    KQ_FIELD(ComputeParam, _lambdaDataEPROF, float, 204),
    KQ_FIELD(ComputeParam, _tetaCouplingEPROF, float, 208),
    KQ_FIELD(ComputeParam, _epsilonEPROF, float, 212),
    KQ_FIELD(ComputeParam, _nbIterationEPROF, int32_t, 216),
    KQ_FIELD(ComputeParam, _activeCTMF, bool, 220),
    KQ_FIELD(ComputeParam, h_pLeftImageRemap, uint8_t*, 224),
    KQ_FIELD(ComputeParam, h_pRightImageRemap, uint8_t*, 232),
    KQ_FIELD(ComputeParam, _leftImageRemapPitchBytes, uint32_t, 240),
    KQ_FIELD(ComputeParam, _rightImageRemapPitchBytes, uint32_t, 244),
    KQ_FIELD(ComputeParam, _gainRemap, float, 248),
    KQ_FIELD(ComputeParam, _offsetRemap, float, 252),
    KQ_FIELD(ComputeParam, _ecartTypeCensus, float, 256),
    KQ_FIELD(ComputeParam, _ecartTypeImage, float, 260),
    KQ_FIELD(ComputeParam, _ecartTypeFindMin, float, 264),
    KQ_FIELD(ComputeParam, rigthShifted, uint8_t*, 272),
    KQ_FIELD(ComputeParam, PitchRightShift, uint32_t, 280),
    KQ_FIELD(ComputeParam, _scaleLevel3, float, 284),
    KQ_FIELD(ComputeParam, _scaleLevel2, float, 288),
    KQ_FIELD(ComputeParam, _scaleLevel1, float, 292),
    KQ_FIELD(ComputeParam, _scaleLevel0, float, 296),
    KQ_FIELD(ComputeParam, _odomRt4x4, float*, 304),
};
KQ_LAYOUT(ComputeParam, 312, 8);

// fennick.h: the context's size and range, filled by the host (often positionally).
constexpr Field kInitParam[] = {
    KQ_FIELD(InitParam, _width, uint32_t, 0),
    KQ_FIELD(InitParam, _height, uint32_t, 4),
    KQ_FIELD(InitParam, _minDisparity, int32_t, 8),
    KQ_FIELD(InitParam, _maxDisparity, int32_t, 12),
    KQ_FIELD(InitParam, _deviceId, int32_t, 16),
};
KQ_LAYOUT(InitParam, 20, 4);

// fennick.h: the output descriptor a host builds for computeRegressionDisparity and the other
// pipelines.
constexpr Field kFrameOutput[] = {
    KQ_FIELD(FrameOutput, _width, uint32_t, 0),
    KQ_FIELD(FrameOutput, _height, uint32_t, 4),
    KQ_FIELD(FrameOutput, d_pOutputDisparity, float*, 8),
    KQ_FIELD(FrameOutput, _outputDisparityPitchBytes, uint32_t, 16),
    KQ_FIELD(FrameOutput, d_pAux, float*, 24),
    KQ_FIELD(FrameOutput, _auxPitchBytes, uint32_t, 32),
    KQ_FIELD(FrameOutput, d_pScore, float*, 40),
    KQ_FIELD(FrameOutput, _scorePitchBytes, uint32_t, 48),
    KQ_FIELD(FrameOutput, _leftReference, bool, 52),
    KQ_FIELD(FrameOutput, _scratchIndex, uint32_t, 56),
    KQ_FIELD(FrameOutput, _hostTransfer, bool, 60),
};
KQ_LAYOUT(FrameOutput, 64, 8);

// fennick.h: the context behind a handle. Only createDepthHandle allocates it, so a field may be
// appended (its row and the new size added here); the fields above keep their places.
constexpr Field kStereoDispGpu[] = {
    KQ_FIELD(StereoDispGpu, widthLvl, uint32_t[4], 0),
    KQ_FIELD(StereoDispGpu, heightLvl, uint32_t[4], 16),
    KQ_FIELD(StereoDispGpu, leftImageLvlPitch, uint32_t[4], 32),
    KQ_FIELD(StereoDispGpu, rightImageLvlPitch, uint32_t[4], 48),
    KQ_FIELD(StereoDispGpu, _width, uint32_t, 64),
    KQ_FIELD(StereoDispGpu, _height, uint32_t, 68),
    KQ_FIELD(StereoDispGpu, _width1, uint32_t, 72),
    KQ_FIELD(StereoDispGpu, _height1, uint32_t, 76),
    KQ_FIELD(StereoDispGpu, _width2, uint32_t, 80),
    KQ_FIELD(StereoDispGpu, _height2, uint32_t, 84),
    KQ_FIELD(StereoDispGpu, _width3, uint32_t, 88),
    KQ_FIELD(StereoDispGpu, _height3, uint32_t, 92),
    KQ_FIELD(StereoDispGpu, _widthLevel1PitchBytes, uint32_t, 96),
    KQ_FIELD(StereoDispGpu, _widthLevel2PitchBytes, uint32_t, 100),
    KQ_FIELD(StereoDispGpu, _widthLevel3PitchBytes, uint32_t, 104),
    KQ_FIELD(StereoDispGpu, _widthCensusPitchBytes, uint32_t, 108),
    KQ_FIELD(StereoDispGpu, _squareWidthDsiPitchBytes, uint32_t, 112),
    KQ_FIELD(StereoDispGpu, _widthPitchFloatBytes, uint32_t, 116),
    KQ_FIELD(StereoDispGpu, _squareWidth, uint32_t, 120),
    KQ_FIELD(StereoDispGpu, _dsiTransposePitchBytes, uint32_t, 124),
    KQ_FIELD(StereoDispGpu, _widthRgbaPitchBytes, uint32_t, 128),
    KQ_FIELD(StereoDispGpu, _widthCbaArmRowPitchBytes, uint32_t, 132),
    KQ_FIELD(StereoDispGpu, _widthCbaArmColPitchBytes, uint32_t, 136),
    KQ_FIELD(StereoDispGpu, _widthCbaArmRow16PitchBytes, uint32_t, 140),
    KQ_FIELD(StereoDispGpu, _widthCbaArmCol16PitchBytes, uint32_t, 144),
    KQ_FIELD(StereoDispGpu, _widthPitchBytes, uint32_t, 148),
    KQ_FIELD(StereoDispGpu, _horizontalCbaSize, uint32_t, 152),
    KQ_FIELD(StereoDispGpu, _verticalCbaSize, uint32_t, 156),
    KQ_FIELD(StereoDispGpu, _maxDisparity, int32_t, 160),
    KQ_FIELD(StereoDispGpu, _minDisparity, int32_t, 164),
    KQ_FIELD(StereoDispGpu, leftImageLvlPtr, uint8_t* [4], 168),
    KQ_FIELD(StereoDispGpu, rightImageLvlPtr, uint8_t* [4], 200),
    KQ_FIELD(StereoDispGpu, d_pPyrBuffer, uint8_t*, 232),
    KQ_FIELD(StereoDispGpu, d_pImageLeftRgba, uint8_t*, 240),
    KQ_FIELD(StereoDispGpu, d_pImageRightRgba, uint8_t*, 248),
    KQ_FIELD(StereoDispGpu, d_pImageLeftPrevRgba, uint8_t*, 256),
    KQ_FIELD(StereoDispGpu, d_pxGradientLeftImage, int8_t*, 264),
    KQ_FIELD(StereoDispGpu, d_pyGradientLeftImage, int8_t*, 272),
    KQ_FIELD(StereoDispGpu, d_pxGradientRightImage, int8_t*, 280),
    KQ_FIELD(StereoDispGpu, d_pyGradientRightImage, int8_t*, 288),
    KQ_FIELD(StereoDispGpu, d_pImageLeft, uint8_t*, 296),
    KQ_FIELD(StereoDispGpu, d_pImageRight, uint8_t*, 304),
    KQ_FIELD(StereoDispGpu, d_pImageLeftLevel1, uint8_t*, 312),
    KQ_FIELD(StereoDispGpu, d_pImageRightLevel1, uint8_t*, 320),
    KQ_FIELD(StereoDispGpu, d_pImageLeftLevel2, uint8_t*, 328),
    KQ_FIELD(StereoDispGpu, d_pImageRightLevel2, uint8_t*, 336),
    KQ_FIELD(StereoDispGpu, d_pImageLeftLevel3, uint8_t*, 344),
    KQ_FIELD(StereoDispGpu, d_pImageRightLevel3, uint8_t*, 352),
    KQ_FIELD(StereoDispGpu, d_pImageCbaArmRow, uint32_t*, 360),
    KQ_FIELD(StereoDispGpu, d_pImageCbaArmCol, uint32_t*, 368),
    KQ_FIELD(StereoDispGpu, d_pImageCensusLeft, uint64_t*, 376),
    KQ_FIELD(StereoDispGpu, d_pImageCensusRight, uint64_t*, 384),
    KQ_FIELD(StereoDispGpu, d_pImageCbaArmRow16, uint64_t*, 392),
    KQ_FIELD(StereoDispGpu, d_pImageCbaArmCol16, uint64_t*, 400),
    KQ_FIELD(StereoDispGpu, d_pDsiAdCensus, float*, 408),
    KQ_FIELD(StereoDispGpu, d_pDsi, float*, 416),
    KQ_FIELD(StereoDispGpu, d_pTemporalDsi, float*, 424),
    KQ_FIELD(StereoDispGpu, d_pTransposeDsi, float*, 432),
    KQ_FIELD(StereoDispGpu, d_pfPrevImageDisprity_0, float*, 440),
    KQ_FIELD(StereoDispGpu, _enable, bool, 448),
    KQ_FIELD(StereoDispGpu, init, bool, 449),
    KQ_FIELD(StereoDispGpu, _threadsCtx, CUcontext, 456),
    KQ_FIELD(StereoDispGpu, _textures, DepthTextures*, 464),
};
KQ_LAYOUT(StereoDispGpu, 472, 8);

// KQCalibration.h: one camera's intrinsics, inside StereoParameters.
constexpr Field kCameraParameters[] = {
    KQ_FIELD(CameraParameters, fx, float, 0),
    KQ_FIELD(CameraParameters, fy, float, 4),
    KQ_FIELD(CameraParameters, cx, float, 8),
    KQ_FIELD(CameraParameters, cy, float, 12),
    KQ_FIELD(CameraParameters, distortion, double[5], 16),
};
KQ_LAYOUT(CameraParameters, 56, 8);

// KQCalibration.h: the factory calibration a host passes by value.
constexpr Field kStereoParameters[] = {
    KQ_FIELD(StereoParameters, baseline, float, 0),
    KQ_FIELD(StereoParameters, rotationY, float, 4),
    KQ_FIELD(StereoParameters, left, CameraParameters, 8),
    KQ_FIELD(StereoParameters, right, CameraParameters, 64),
};
KQ_LAYOUT(StereoParameters, 120, 8);

// CalibCouple.h: the couple record, in arrays the host hands to setMatchedPoints and reads back
// from getValidCouples and getInlierCouples (the array stride is its size).
constexpr Field kCalibCouple[] = {
    KQ_FIELD(CalibCouple, xL, double, 0),
    KQ_FIELD(CalibCouple, yL, double, 8),
    KQ_FIELD(CalibCouple, xR, double, 16),
    KQ_FIELD(CalibCouple, yR, double, 24),
    KQ_FIELD(CalibCouple, xLu, double, 32),
    KQ_FIELD(CalibCouple, yLu, double, 40),
    KQ_FIELD(CalibCouple, xRu, double, 48),
    KQ_FIELD(CalibCouple, yRu, double, 56),
    KQ_FIELD(CalibCouple, spareValue, double, 64),
    KQ_FIELD(CalibCouple, error, double, 72),
    KQ_FIELD(CalibCouple, score, double, 80),
    KQ_FIELD(CalibCouple, valid, bool, 88),
    KQ_FIELD(CalibCouple, selected, bool, 89),
    KQ_FIELD(CalibCouple, spareFlag, bool, 90),
    KQ_FIELD(CalibCouple, contour, bool, 91),
    KQ_FIELD(CalibCouple, spareInt, int, 92),
    KQ_FIELD(CalibCouple, weight, double, 96),
    KQ_FIELD(CalibCouple, depth, double, 104),
    KQ_FIELD(CalibCouple, group, int, 112),
    KQ_FIELD(CalibCouple, level, int, 116),
};
KQ_LAYOUT(CalibCouple, 120, 8);

// clang-format on

#undef KQ_LAYOUT
#undef KQ_FIELD

}  // namespace
