// Initialisation and release of a depth context: the device gate, the 19 pitched allocations and
// the texture objects kept over them.
#include "kq_depthorvikmemory.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <type_traits>

#include "Modules/Utils/colorConversion.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Wta/kq_selection.h"
#include "gpu/runtime.h"
#include "kq_depthcommon.h"
#include "kq_depthtextures.h"

namespace {

constexpr size_t kMaxOffset = std::numeric_limits<uint32_t>::max();

size_t alignUp(size_t x, size_t alignment) { return (x + alignment - 1) / alignment * alignment; }

// Remembers whether any CUDA call of an initialisation failed.
struct CallLog {
    bool failed = false;
    void note(cudaError_t e) { failed = failed || e != cudaSuccess; }
};

// Whether the engine can run on the device. The CPU device keeps the rule of the original
// target (a 7.0.x runtime no newer than the driver, compute capability 2.0 to 5.3); with the
// CUDA toolkit the runtime must be no newer than the driver and the library must carry code
// for the device of the current context.
bool deviceSupported(int device, CallLog& log)
{
    int driver = 0;
    int runtime = 0;
    log.note(cudaDriverGetVersion(&driver));
    log.note(cudaRuntimeGetVersion(&runtime));
    if (runtime > driver) return false;
#if GPU_CPU_DEVICE
    if (runtime / 1000 != 7 || (runtime % 100) / 10 != 0) return false;
#endif
    cudaDeviceProp prop{};
    log.note(cudaGetDeviceProperties(&prop, device));
    int mode = cudaComputeModeDefault;
    log.note(cudaDeviceGetAttribute(&mode, cudaDevAttrComputeMode, device));
    if (mode == cudaComputeModeProhibited) return false;
#if GPU_CPU_DEVICE
    const int capability = prop.major * 16 + prop.minor;
    if (capability < 0x20 || capability > 0x53) return false;
#else
    const cudaError_t image = probeDepthKernelImage();
    // The probe's own answer, not a failure: the refusal clears the error it leaves pending.
    if (image == cudaErrorNoKernelImageForDevice || image == cudaErrorInvalidDeviceFunction)
        return false;
    log.note(image);
#endif
    return true;
}

}  // namespace

bool depthGeometrySupported(const InitParam& p)
{
    if (static_cast<int32_t>(p._width) <= 0 || static_cast<int32_t>(p._height) <= 0) return false;
    if (p._minDisparity > p._maxDisparity) return false;
    if (p._minDisparity < -kDepthDisparityBound || p._maxDisparity > kDepthDisparityBound)
        return false;
    // The level-0 range is the widest one the pipelines select over.
    if (!servesSelection(p._width, p._height, p._minDisparity, p._maxDisparity)) return false;
    if (lineSharedBytes<kLineThreadsRows>(p._width, kMaxLineBytesPerPixel) >
            kMaxSharedBytesPerBlock ||
        lineSharedBytes<kLineThreadsColumns>(p._height, kMaxLineBytesPerPixel) >
            kMaxSharedBytesPerBlock)
        return false;
    // Without padding: the pitches, known after allocation, are checked again then.
    BufferExtent extents[kDeviceBufferCount];
    computeBufferExtents(p._width, p._height, p._minDisparity, p._maxDisparity, 1, extents);
    for (const BufferExtent& e : extents)
        if (e.widthBytes * e.rows > kMaxOffset) return false;
    return true;
}

namespace {

void freeDeviceBuffers(StereoDispGpu& ctx, CallLog& log)
{
    forEachDeviceBuffer(ctx, [&](auto*& ptr) {
        if (ptr) log.note(cudaFree(ptr));
        ptr = nullptr;
    });
}

// Makes the 19 allocations; on failure frees what was allocated.
bool allocateDeviceBuffers(StereoDispGpu& ctx, const BufferExtent* extents, size_t* pitches)
{
    forEachDeviceBuffer(ctx, [](auto*& ptr) { ptr = nullptr; });
    int i = 0;
    bool ok = true;
    forEachDeviceBuffer(ctx, [&](auto*& ptr) {
        void* raw = nullptr;
        pitches[i] = 0;
        if (ok && cudaMallocPitch(&raw, &pitches[i], extents[i].widthBytes, extents[i].rows) !=
                      cudaSuccess)
            ok = false;
        ptr = static_cast<std::remove_reference_t<decltype(ptr)>>(raw);
        ++i;
    });
    if (!ok) {
        CallLog ignored;
        freeDeviceBuffers(ctx, ignored);
    }
    return ok;
}

// Buffers that the context addresses with one stored pitch, first to last in allocation order.
struct SharedPitch {
    DeviceBuffer first, last;
};
constexpr SharedPitch kSharedPitches[] = {
    {kImageCensusLeft, kImageCensusRight},       // _widthCensusPitchBytes
    {kDsi, kPrevImageDisparity},                 // _widthPitchFloatBytes
    {kImageLeftRgba, kImageLeftPrevRgba},        // _widthRgbaPitchBytes
    {kXGradientLeftImage, kYGradientRightImage}  // _widthPitchBytes
};

// The context addresses buffers that share a row width with one pitch, stores pitches in 32
// bits and indexes every buffer with 32-bit byte offsets.
bool pitchesUsable(const BufferExtent* extents, const size_t* pitches)
{
    for (int i = 0; i < kDeviceBufferCount; ++i)
        if (pitches[i] > kMaxOffset || pitches[i] * extents[i].rows > kMaxOffset) return false;
    return std::all_of(std::begin(kSharedPitches), std::end(kSharedPitches),
                       [&](const SharedPitch& g) {
                           return std::all_of(pitches + g.first, pitches + g.last + 1,
                                              [&](size_t p) { return p == pitches[g.first]; });
                       });
}

// Stages read sub-buffers (pyramid levels, work, square and cost-volume planes) through texture
// objects, whose base must lie on the device's texture alignment: every buffer must start on it
// and every pitch be a multiple of it (and of the texture pitch alignment), which cudaMallocPitch
// does not promise.
bool texturesBindable(StereoDispGpu& ctx, const size_t* pitches, const cudaDeviceProp& prop)
{
    const size_t alignment = std::max<size_t>(prop.textureAlignment, 1);
    const size_t pitchAlignment = std::max<size_t>(prop.texturePitchAlignment, 1);
    bool bindable = true;
    int i = 0;
    forEachDeviceBuffer(ctx, [&](auto* ptr) {
        bindable = bindable && reinterpret_cast<uintptr_t>(ptr) % alignment == 0 &&
                   pitches[i] % alignment == 0 && pitches[i] % pitchAlignment == 0;
        ++i;
    });
    return bindable;
}

void fillContext(StereoDispGpu& c, const InitParam& p, size_t alignment, const size_t* pitches)
{
    computeLevelSizes(p._width, p._height, c.widthLvl, c.heightLvl);
    c._maxDisparity = p._maxDisparity;
    c._minDisparity = p._minDisparity;
    c._squareWidth = std::max(p._width + 1, p._height + 1);

    const auto pitch = [&](DeviceBuffer b) { return static_cast<uint32_t>(pitches[b]); };
    for (int l = 0; l < kPyramidLevels; ++l) {
        c.leftImageLvlPitch[l] = pitch(kPyrBuffer);
        c.rightImageLvlPitch[l] = pitch(kPyrBuffer);
    }
    c._widthLevel1PitchBytes = c._widthLevel2PitchBytes = c._widthLevel3PitchBytes =
        pitch(kPyrBuffer);
    c._widthCensusPitchBytes = pitch(kImageCensusRight);
    c._squareWidthDsiPitchBytes = pitch(kDsiAdCensus);
    c._widthPitchFloatBytes = pitch(kPrevImageDisparity);
    c._dsiTransposePitchBytes = pitch(kTransposeDsi);
    c._widthRgbaPitchBytes = pitch(kImageLeftPrevRgba);
    c._widthCbaArmRowPitchBytes = pitch(kImageCbaArmRow);
    c._widthCbaArmColPitchBytes = pitch(kImageCbaArmCol);
    c._widthCbaArmRow16PitchBytes = pitch(kImageCbaArmRow16);
    c._widthCbaArmCol16PitchBytes = pitch(kImageCbaArmCol16);
    c._widthPitchBytes = pitch(kYGradientRightImage);

    // Level 0 at byte column 0; levels 1 to 3 stacked beside it from the aligned column; the
    // right pyramid the same from row R.
    const size_t column = alignUp(c.widthLvl[0], alignment);
    const size_t rightRow =
        std::max<size_t>(size_t(c.heightLvl[1]) + c.heightLvl[2] + c.heightLvl[3], c.heightLvl[0]);
    size_t row = 0;
    for (int l = 0; l < kPyramidLevels; ++l) {
        const size_t offset = l == 0 ? 0 : row * pitches[kPyrBuffer] + column;
        if (l > 0) row += c.heightLvl[l];
        c.leftImageLvlPtr[l] = c.d_pPyrBuffer + offset;
        c.rightImageLvlPtr[l] = c.d_pPyrBuffer + rightRow * pitches[kPyrBuffer] + offset;
    }

    c._width = c.widthLvl[0];
    c._height = c.heightLvl[0];
    c._width1 = c.widthLvl[1];
    c._height1 = c.heightLvl[1];
    c._width2 = c.widthLvl[2];
    c._height2 = c.heightLvl[2];
    c._width3 = c.widthLvl[3];
    c._height3 = c.heightLvl[3];
    c.d_pImageLeft = c.leftImageLvlPtr[0];
    c.d_pImageRight = c.rightImageLvlPtr[0];
    c.d_pImageLeftLevel1 = c.leftImageLvlPtr[1];
    c.d_pImageRightLevel1 = c.rightImageLvlPtr[1];
    c.d_pImageLeftLevel2 = c.leftImageLvlPtr[2];
    c.d_pImageRightLevel2 = c.rightImageLvlPtr[2];
    c.d_pImageLeftLevel3 = c.leftImageLvlPtr[3];
    c.d_pImageRightLevel3 = c.rightImageLvlPtr[3];
    c.init = false;
}

}  // namespace

void computeLevelSizes(uint32_t width, uint32_t height, uint32_t widthLvl[4], uint32_t heightLvl[4])
{
    widthLvl[0] = width;
    heightLvl[0] = height;
    for (int l = 1; l < kPyramidLevels; ++l) {
        widthLvl[l] = nextLevelSize(widthLvl[l - 1]);
        heightLvl[l] = nextLevelSize(heightLvl[l - 1]);
    }
}

void computeBufferExtents(uint32_t width, uint32_t height, int32_t minDisparity,
                          int32_t maxDisparity, size_t textureAlignment,
                          BufferExtent extents[kDeviceBufferCount])
{
    uint32_t wl[4], hl[4];
    computeLevelSizes(width, height, wl, hl);
    const size_t w = width, h = height;
    const size_t sq = std::max(w + 1, h + 1);
    const size_t nbDisp = size_t(int64_t(maxDisparity) - minDisparity + 1);
    const size_t rows = std::max<size_t>(size_t(hl[1]) + hl[2] + hl[3], h);
    const size_t pyramidWidth = alignUp(w, textureAlignment) + alignUp(wl[1], textureAlignment);
    const BufferExtent table[kDeviceBufferCount] = {
        {pyramidWidth, 2 * rows},                   // d_pPyrBuffer
        {8 * w, h},                                 // d_pImageCensusLeft
        {8 * w, h},                                 // d_pImageCensusRight
        {4 * sq, 6 * sq},                           // d_pDsiAdCensus
        {4 * w, kWorkPlaneCount * h},               // d_pDsi
        {4 * w, std::max<size_t>(nbDisp, 9) * h},   // d_pTemporalDsi
        {4 * w, h},                                 // d_pfPrevImageDisprity_0
        {4 * h, std::max<size_t>(nbDisp, 22) * w},  // d_pTransposeDsi
        {4 * w, h},                                 // d_pImageLeftRgba
        {4 * w, h},                                 // d_pImageRightRgba
        {4 * w, h},                                 // d_pImageLeftPrevRgba
        {4 * w, h},                                 // d_pImageCbaArmRow
        {4 * h, w},                                 // d_pImageCbaArmCol
        {8 * w, h},                                 // d_pImageCbaArmRow16
        {8 * h, w},                                 // d_pImageCbaArmCol16
        {w, h},                                     // d_pxGradientLeftImage
        {w, h},                                     // d_pyGradientLeftImage
        {w, h},                                     // d_pxGradientRightImage
        {w, h},                                     // d_pyGradientRightImage
    };
    std::copy(table, table + kDeviceBufferCount, extents);
}

namespace {

// Keeps the texture table of ctx over its 19 buffers, owned by the CUDA context current now (its
// id `contextId`).
bool keepTextures(StereoDispGpu& ctx, unsigned long long contextId, const size_t* pitches,
                  const BufferExtent* extents)
{
    DeviceRange ranges[kDeviceBufferCount];
    int i = 0;
    forEachDeviceBuffer(ctx, [&](auto* ptr) {
        const auto begin = reinterpret_cast<uintptr_t>(ptr);
        ranges[i] = {begin, begin + pitches[i] * extents[i].rows};
        ++i;
    });
    return keepContextTextures(ctx, ctx._threadsCtx, contextId, ranges, kDeviceBufferCount);
}

}  // namespace

namespace {

// Handles of the process that are enabled (initialised and not yet released).
std::atomic<int> enabledHandles{0};

// Runs a lifecycle step whose status code reports the failures of its own CUDA calls, and clears
// the runtime's pending error that those calls set, so that the next guarded frame call (which
// reports any pending error as a failed frame) does not report them a second time. An error that
// was pending before the step is left for the caller.
template <class Step>
uint32_t reportingOwnErrors(Step step)
{
    const bool errorPending = cudaPeekAtLastError() != cudaSuccess;
    const uint32_t status = step();
    if (status != kDepthSuccess && !errorPending) cudaGetLastError();
    return status;
}

uint32_t initialiseContext(void* handle, const InitParam* param)
{
    if (!handle || !param) return kDepthRefused;
    StereoDispGpu& ctx = *static_cast<StereoDispGpu*>(handle);
    // An enabled handle owns buffers: refusing leaves it as it is.
    if (ctx._enable) return kDepthRefused;
    const InitParam p = *param;

    CallLog log;
    int count = 0;
    log.note(cudaGetDeviceCount(&count));
    ctx._enable = true;
    const auto refuse = [&] {
        ctx._enable = false;
        cudaDeviceSynchronize();
        return log.failed ? kDepthQueryFailed : kDepthRefused;
    };
    if (p._deviceId < 0 || p._deviceId >= count) return refuse();
    if (!deviceSupported(p._deviceId, log)) return refuse();
    if (!depthGeometrySupported(p)) return refuse();
    // A failed query leaves the gate's answer unknown: refuse rather than guess.
    if (log.failed) return refuse();

    ctx._threadsCtx = nullptr;
    cuCtxGetCurrent(&ctx._threadsCtx);
    // The id tells this context from a later one at the same handle (a reset primary context).
    unsigned long long contextId = 0;
    if (!ctx._threadsCtx || cuCtxGetId(ctx._threadsCtx, &contextId) != CUDA_SUCCESS) {
        ctx._enable = false;
        return kDepthCudaFailure;
    }
    const auto fail = [&] {
        ctx._enable = false;
        cudaDeviceSynchronize();
        return kDepthCudaFailure;
    };

    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, p._deviceId) != cudaSuccess) return fail();
    const size_t alignment = std::max<size_t>(prop.textureAlignment, 1);
    BufferExtent extents[kDeviceBufferCount];
    computeBufferExtents(p._width, p._height, p._minDisparity, p._maxDisparity, alignment, extents);
    size_t pitches[kDeviceBufferCount];
    if (!allocateDeviceBuffers(ctx, extents, pitches)) return fail();
    if (!pitchesUsable(extents, pitches) || !texturesBindable(ctx, pitches, prop)) {
        CallLog ignored;
        freeDeviceBuffers(ctx, ignored);
        return refuse();
    }
    fillContext(ctx, p, alignment, pitches);
    if (!keepTextures(ctx, contextId, pitches, extents)) {
        CallLog ignored;
        freeDeviceBuffers(ctx, ignored);
        return fail();
    }
    cudaDeviceSynchronize();
    ++enabledHandles;
    return kDepthSuccess;
}

}  // namespace

uint32_t initDepthContext(void* handle, const InitParam* param)
{
    return reportingOwnErrors([&] { return initialiseContext(handle, param); });
}

namespace {

// 8 unless the handle is enabled and the calling thread's current CUDA context is the recorded
// handle.
uint32_t checkRecordedContext(const StereoDispGpu* ctx)
{
    if (!ctx || !ctx->_enable) return kDepthRefused;
    CUcontext current = nullptr;
    if (cuCtxGetCurrent(&current) != CUDA_SUCCESS || current != ctx->_threadsCtx)
        return kDepthRefused;
    return kDepthSuccess;
}

}  // namespace

uint32_t checkDepthCaller(const StereoDispGpu* ctx)
{
    if (const uint32_t refused = checkRecordedContext(ctx)) return refused;
    // A context reset or destroyed since took the buffers: a frame would write where another's
    // allocations may lie now, even though its handle is current again.
    return contextTexturesCurrent(*ctx) ? kDepthSuccess : kDepthRefused;
}

uint32_t releaseDepthContext(void* handle)
{
    StereoDispGpu* ctx = static_cast<StereoDispGpu*>(handle);
    // A dead context's handle is released without freeing (below).
    if (const uint32_t refused = checkRecordedContext(ctx)) return refused;
    return reportingOwnErrors([&] {
        // Queued kernels may still read the buffers and their texture objects.
        cudaDeviceSynchronize();
        // Buffers that went with a reset or destruction of their context may lie under another's
        // allocations now: only a live context's are freed.
        const bool live = dropContextTextures(*ctx, true);
        CallLog log;
        if (live)
            freeDeviceBuffers(*ctx, log);
        else
            forEachDeviceBuffer(*ctx, [](auto*& ptr) { ptr = nullptr; });
        ctx->_enable = false;
        --enabledHandles;
        return log.failed ? kDepthCudaFailure : kDepthSuccess;
    });
}

void retireDepthHandle(StereoDispGpu& ctx)
{
    if (!ctx._enable) return;
    if (releaseDepthContext(&ctx) == kDepthRefused) {
        dropContextTextures(ctx, false);
        ctx._enable = false;
        --enabledHandles;
    }
}

int enabledDepthHandleCount() { return enabledHandles.load(); }
