// libfennick: the GPU stereo depth engine's interface for host programs.
//
// A host creates a handle, makes a CUDA context current and binds the handle to it with
// initDepthContext: one image size, one disparity range, every device buffer allocated once.
// A preset then fills a ComputeParam, and one frame call runs per rectified pair.
// Nothing is printed and nothing throws.
#pragma once

#include <cstdint>

// The driver API's context handle, as the CUDA driver declares it.
typedef struct CUctx_st* CUcontext;
// The texture objects a context keeps over its buffers (private to the library).
struct DepthTextures;

// What the handle's calls return (create, init, release, the presets, the version and the
// guarded frame calls runFlashPipeline and runDragonPipeline). destroyDepthHandle returns its
// device reset's CUDA error code instead (8 for null). The unguarded frame calls on a
// StereoDispGpu (compute*, processFlash*, processDragon*) return a CUDA error code (cudaError_t,
// 0 = success).
enum DepthStatus : uint32_t {
    kDepthSuccess = 0,
    // A CUDA call failed, no CUDA context was current at initialisation, or the handle could not
    // be allocated.
    kDepthCudaFailure = 1,
    // The handle is null or not enabled, the device, driver or parameters are not supported, or
    // the calling thread's current CUDA context is not the one recorded at initialisation.
    kDepthRefused = 8,
    // Initialisation was refused and at least one CUDA query failed.
    kDepthQueryFailed = 9,
};

// The context behind a handle: per-level sizes and pitches, every device buffer (with the texture
// objects kept over them) and the CUDA context current during initialisation. Every pitch is in
// bytes. Filled by initDepthContext; host programs pass it to the calls and do not write it.
// Part of the interface: it is declared to hosts, which may read its fields at the offsets they
// compiled, so its fields keep their order and types; only createDepthHandle allocates it, so a
// field may be appended.
struct StereoDispGpu {
    uint32_t widthLvl[4];
    uint32_t heightLvl[4];
    uint32_t leftImageLvlPitch[4];
    uint32_t rightImageLvlPitch[4];
    uint32_t _width, _height;
    uint32_t _width1, _height1, _width2, _height2, _width3, _height3;
    uint32_t _widthLevel1PitchBytes, _widthLevel2PitchBytes, _widthLevel3PitchBytes;
    uint32_t _widthCensusPitchBytes;
    uint32_t _squareWidthDsiPitchBytes;
    uint32_t _widthPitchFloatBytes;
    uint32_t _squareWidth;
    uint32_t _dsiTransposePitchBytes;
    uint32_t _widthRgbaPitchBytes;
    uint32_t _widthCbaArmRowPitchBytes, _widthCbaArmColPitchBytes;
    uint32_t _widthCbaArmRow16PitchBytes, _widthCbaArmCol16PitchBytes;
    uint32_t _widthPitchBytes;
    uint32_t _horizontalCbaSize, _verticalCbaSize;
    int32_t _maxDisparity, _minDisparity;
    uint8_t* leftImageLvlPtr[4];
    uint8_t* rightImageLvlPtr[4];
    uint8_t* d_pPyrBuffer;
    uint8_t* d_pImageLeftRgba;
    uint8_t* d_pImageRightRgba;
    uint8_t* d_pImageLeftPrevRgba;
    int8_t* d_pxGradientLeftImage;
    int8_t* d_pyGradientLeftImage;
    int8_t* d_pxGradientRightImage;
    int8_t* d_pyGradientRightImage;
    uint8_t* d_pImageLeft;
    uint8_t* d_pImageRight;
    uint8_t* d_pImageLeftLevel1;
    uint8_t* d_pImageRightLevel1;
    uint8_t* d_pImageLeftLevel2;
    uint8_t* d_pImageRightLevel2;
    uint8_t* d_pImageLeftLevel3;
    uint8_t* d_pImageRightLevel3;
    uint32_t* d_pImageCbaArmRow;
    uint32_t* d_pImageCbaArmCol;
    uint64_t* d_pImageCensusLeft;
    uint64_t* d_pImageCensusRight;
    uint64_t* d_pImageCbaArmRow16;
    uint64_t* d_pImageCbaArmCol16;
    float* d_pDsiAdCensus;
    float* d_pDsi;
    float* d_pTemporalDsi;
    float* d_pTransposeDsi;
    float* d_pfPrevImageDisprity_0;
    bool _enable;
    bool init;
    CUcontext _threadsCtx;
    DepthTextures* _textures;
};

// Read once by initDepthContext. Note the order: minimum disparity first.
// Part of the interface: hosts fill it in objects of their own, positionally too ({width, height,
// minimum, maximum, device}), so no field is added, moved or retyped.
struct InitParam {
    uint32_t _width;
    uint32_t _height;
    int32_t _minDisparity;
    int32_t _maxDisparity;
    int32_t _deviceId;  // CUDA device ordinal
};

// Per-frame parameters, owned by the caller. The presets set the weights, thresholds and
// switches; the caller fills the image and output pointers and pitches before each frame.
// Part of the interface: the library reads the caller's object at the offsets it was built with,
// so no field is moved, retyped, given a new meaning or added, not even at the end (an older
// host's object would be too small); the fields that nothing reads keep their places.
struct ComputeParam {
    int32_t _threadId;
    float* h_pOutputDisparity;
    uint8_t* h_pLeftImage;
    uint8_t* h_pRightImage;
    uint32_t _outputDisparityPitchBytes;
    uint32_t _leftImagePitchBytes;
    uint32_t _rightImagePitchBytes;
    float _lambdaAbsoluteDifference;
    float _lambdaCensusScore;
    float _lambdaAbsoluteDifferenceGradient;
    int32_t _colorThreshold;
    bool _activCrossAggregationLine;
    int32_t _nbIterationTv;
    int32_t _offsetDisparityRefinement;
    float _tetaCouplingTv;
    float _tetaCouplingAdCensus;
    float _lambdaDataTv;
    float _lambdaDataAdCensus;
    int32_t _offsetRadius;
    float _epsilonHuberTv;
    bool _useAlphaBetaTv;
    float _alphaTv;
    float _betaTv;
    bool _activtemporalFiltering;
    bool _activMedianFilterTv;
    float _occlusionThreshold;
    bool _activOcclusionDetection;
    bool _activOpticalFlowPrediction;
    bool _colorInputImage;
    int32_t _scoreSelection;
    bool _activCbaFilter;
    int32_t _nbIterCbaFilter;
    int32_t _colorThresholdCbaFilter;
    int32_t _horizontalSpaceThresholdCbaFilter;
    int32_t _verticalSpaceThresholdCbaFilter;
    bool _activTvFilter;
    bool _useAlphaBetaTvFilter;
    int32_t _nbIterTvFilter;
    float _epsilonHuberTvFilter;
    float _tetaCouplingTvFilter;
    float _lambdaDataTvFilter;
    float _alphaTvFilter;
    float _betaTvFilter;
    float _uScaleTvFilter;
    float _vScaleTvFilter;
    float _activMedianFilterTvFilter;
    float* h_pScore;
    uint32_t _scorePitchBytes;
    bool _activScoreDownload;
    int32_t _radiusEPROF;
    float _lambdaDataEPROF;
    float _tetaCouplingEPROF;
    float _epsilonEPROF;
    int32_t _nbIterationEPROF;
    bool _activeCTMF;
    uint8_t* h_pLeftImageRemap;
    uint8_t* h_pRightImageRemap;
    uint32_t _leftImageRemapPitchBytes;
    uint32_t _rightImageRemapPitchBytes;
    float _gainRemap;
    float _offsetRemap;
    float _ecartTypeCensus;
    float _ecartTypeImage;
    float _ecartTypeFindMin;
    uint8_t* rigthShifted;
    uint32_t PitchRightShift;
    float _scaleLevel3;
    float _scaleLevel2;
    float _scaleLevel1;
    float _scaleLevel0;
    float* _odomRt4x4;
};

// The output descriptor an entry point builds for one pipeline run.
// Part of the interface, as ComputeParam: hosts build it too, for the compute*Disparity calls.
struct FrameOutput {
    uint32_t _width, _height;
    float* d_pOutputDisparity;
    uint32_t _outputDisparityPitchBytes;
    float* d_pAux;
    uint32_t _auxPitchBytes;
    float* d_pScore;
    uint32_t _scorePitchBytes;
    bool _leftReference;     // false: the pipelines swap the level-0 left and right images
    uint32_t _scratchIndex;  // the pipeline planes start at work plane 21 + _scratchIndex
    bool _hostTransfer;
};

// Threads: the library starts none and takes one lock, over the texture tables of the enabled
// contexts (their buffers' ranges, owning CUDA context and texture objects). initDepthContext,
// releaseDepthContext, destroyDepthHandle and each stage's texture look-up take it. It is never
// held across a kernel launch or a wait for the device.

// Allocates a zeroed, disabled handle into *handle (null on failure). 1 when the allocation
// failed or handle is null, else 0.
uint32_t createDepthHandle(void** handle);

// Frees the handle (releasing its buffers first when it is still enabled and its context is
// current), then resets the current device (cudaDeviceReset) and returns that call's CUDA error
// code. With the device's primary context current the reset frees every buffer of that context,
// including other libraries' and other handles' on it; so while another handle of the process
// is enabled the reset is skipped (and 0 returned). With a created context current the reset
// frees nothing: that context's buffers go with cuCtxDestroy. 8 for null.
uint32_t destroyDepthHandle(void* handle);

// Writes the engine version, 1153004, into *version. 8 for null.
uint32_t getDepthEngineVersion(uint32_t* version);

// Store the preset values of the Flash or the Dragon pipeline into *param; the pointers and
// pitches are left as they were, and so is every field the pipeline does not read. The bool is
// not read. 8 for null.
uint32_t setComputeParamDefaultsFlash(ComputeParam* param, bool unused);
uint32_t setComputeParamDefaultsDragon(ComputeParam* param, bool unused);

// The largest image a context accepts. The line kernels hold a whole row (128 threads) or
// column (64 threads) in one block's 48 KiB of shared memory: 12 bytes a pixel, the row or column
// rounded up to a multiple of 32, plus the block scan's 836 (row) or 452 (column) bytes.
// 4000 columns fit (4000 x 12 + 836 <= 49152), 4001 do not (4032 x 12 + 836); likewise 4032 rows.
constexpr uint32_t kDepthMaxWidth = 4000;
constexpr uint32_t kDepthMaxHeight = 4032;

// The widest disparity bounds a context accepts: every pipeline computes disparities within
// -16384 .. 16384. Past +-25000 a disparity, or a disparity plus the occlusion mark 50000, falls on
// the wrong side of the 25000 that tells occluded pixels from valid ones (measured: the Flash
// pipeline fails at -32768, the regression at 32768), and the Dragon pipeline's float sums lose
// the sub-pixel part as the bounds grow (0.04 pixel at 16384, half a pixel at 65536).
constexpr int32_t kDepthDisparityBound = 16384;

// A context's buffers are addressed with 32-bit byte offsets, so each must stay below 4 GiB with
// its row padding. The largest holds width x height x max(disparities, 37) floats: at 1920 x 1080
// that allows 436 disparities on the CPU device (485 where rows are padded to 512 bytes only).

// Binds a disabled handle to the calling thread's current CUDA context (and its id), one image
// size and one disparity range, and allocates every device buffer. 0 on success; 1 when no live
// context is current or a CUDA call failed (nothing stays allocated); 8 when refused (null
// arguments, a handle already enabled, an unsupported device, driver or runtime, a zero size, a
// size beyond kDepthMaxWidth x kDepthMaxHeight, minimum > maximum, a bound beyond
// +-kDepthDisparityBound, a buffer beyond 32-bit offsets, or buffers whose start or pitch is not a
// multiple of the device's textureAlignment and texturePitchAlignment, so that the stages could
// not read them through textures: the buffers are then freed again); 9 when refused after a
// failed CUDA query. The CUDA
// errors behind a 1 or a 9 are not left pending for cudaGetLastError (an error pending before the
// call is). A range of one disparity (minimum = maximum) is accepted: the Flash and Dragon
// pipelines then give that disparity, with marks and fill values as over any range.
uint32_t initDepthContext(void* handle, const InitParam* param);

// Waits for the device, destroys the texture objects the stages read the buffers through, frees
// every device buffer and disables the handle. A handle whose CUDA context was reset or destroyed
// since its initialisation (told by the context's id, cuCtxGetId, which changes even where the
// handle is current again, as a reset primary context's is) destroys and frees nothing: its
// buffers and texture objects went with that context, and their addresses may be another's now;
// it is disabled and 0 returned. 8 when the handle is null or disabled or the calling thread's
// current context is not the recorded one; 1 when a free failed (its error is not left pending,
// as for initDepthContext).
uint32_t releaseDepthContext(void* handle);

// Flash pipeline: the census-based coarse-to-fine estimator (pyramid levels 3 to 0). Each frame
// call returns the first error the frame met (a CUDA error code, 0 = success): a failed input
// copy stops the frame before the pipeline runs, and any error already pending when the call
// starts is cleared first so that it is not reported as the frame's. The output is the
// disparity of the left view (right column = left column + d); with _activOcclusionDetection an
// occluded pixel reads its disparity plus 50000. A pixel for which the occlusion fill found no
// valid disparity along its row or its column holds the fill sentinel -9999 instead (40001 when
// it is marked occluded); with a range reaching down to -9999 it cannot be told from a disparity.
// The score map is the ambiguity (entropy, in nats) of the full-range selection, written only when
// _activScoreDownload is set. Frames of one context must not overlap.

// The pipeline itself on the context's grey pyramid level 0 and colour images, writing the
// frame's device disparity and score planes.
int computeFlashDisparity(StereoDispGpu* ctx, ComputeParam* param, FrameOutput* frame);

// One frame from host memory: h_pLeftImage and h_pRightImage (BGRA, 4 bytes a pixel, the
// context's size, pitches _leftImagePitchBytes and _rightImagePitchBytes) in, h_pOutputDisparity
// (and h_pScore) out, all host pointers. Returns after the results are in host memory.
int processFlashFromHost(StereoDispGpu* ctx, ComputeParam* param);

// The same with every image and output pointer of *param in device memory; does not wait for
// the device.
int processFlashOnDevice(StereoDispGpu* ctx, ComputeParam* param);

// The guarded frame call on device pointers (as processFlashOnDevice): 8 when the handle is null
// or not enabled or the calling thread's current CUDA context is not the recorded one, which a
// context reset or destroyed since is no longer, even at the same handle (nothing runs), 1 when
// the frame failed, else 0.
uint32_t runFlashPipeline(void* handle, ComputeParam* param);

// Dragon pipeline: a richer cost (census of Gabor responses, gradient orientation, absolute
// difference), a coupled refinement around the coarser disparity at levels 2 and 1, a Bayesian
// merge at level 0 and colour-guided filters, one of which blends in the previous frame's
// disparity (_activtemporalFiltering). The context keeps the previous frame: its final disparity
// (before the occlusion sum) and its left colour image; the first frame after initDepthContext is
// its own previous frame. The score map is the entropy (nats) of the merge, before any filtering.
// A frame sets _nbIterCbaFilter of *param to 5. Results, errors and outputs as for Flash; frames
// of one context must not overlap, frames of different contexts may run at the same time from
// different threads. Disparities lie within the range widened by the sub-pixel margin of 1, at
// every image size: a pixel that the last step, the guided filter (a local linear fit to the
// colour image), carries past that margin (near depth edges; on tiny images) is held at it.

// The pipeline itself on the context's grey pyramid level 0 and colour images, writing the
// frame's device disparity and score planes. With _leftReference false the right view is the
// reference: the level-0 grey and colour images of the two views trade places (the colour-guided
// filters follow the reference image); the previous-image buffer still receives the left image.
// A descriptor that does not fit the context (empty or larger than level 0, pipeline planes
// beyond the work planes) is refused with cudaErrorInvalidValue before anything runs.
int computeDragonDisparity(StereoDispGpu* ctx, ComputeParam* param, FrameOutput* frame);

// One frame from host memory, as processFlashFromHost.
int processDragonFromHost(StereoDispGpu* ctx, ComputeParam* param);

// One frame from device memory, as processFlashOnDevice.
int processDragonOnDevice(StereoDispGpu* ctx, ComputeParam* param);

// The guarded frame call on device pointers, as runFlashPipeline: 8, 1 or 0.
uint32_t runDragonPipeline(void* handle, ComputeParam* param);

// Regression pipeline: the Flash pipeline's coarse levels (a box aggregation at level 3), then a
// correlation regression of the four hypotheses at level 0 (no cost volume there). No entry point
// calls it: the caller converts the colour pair to grey level 0 and builds the descriptor (a
// descriptor that does not fit is refused with cudaErrorInvalidValue, as for Dragon). Reads the
// Flash preset's fields; the score output, when asked for, is cleared to 0. Returns the frame's
// first error. Outputs as for Flash, and a pixel most of whose four hypotheses found no disparity
// on the coarser levels holds the mark 50000 (100000 when the occlusion map marks it as well).
int computeRegressionDisparity(StereoDispGpu* ctx, ComputeParam* param, FrameOutput* frame);
