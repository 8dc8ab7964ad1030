// Cross-based arms: of a colour image (buildCbaArms), of a colour pair (buildCbaArmsStereo) and
// of a disparity map (cbaOcclusionCheck). Rows are handled directly, columns as rows of
// transposed copies in the square planes.
#include "Modules/Filter/colorRefinement.h"
#include "Modules/Filter/kq_cbaArms.h"
#include "Modules/Filter/kq_dtScratch.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/transpose.h"
#include "gpu/phases.h"
#include "kq_depthcommon.h"
#include "kq_scratch.h"

namespace {

// Colour of pixels outside the image: far from every colour, so no arm reaches past the edge
// through the colour test alone (the walks are also bounded by the edge).
constexpr unsigned short kCbaBorderColour = 1000;

__device__ inline ushort4 widen(uchar4 c) { return make_ushort4(c.x, c.y, c.z, c.w); }

// Distance of the three colour channels (bytes 0, 1, 2) below the threshold, compared as floats.
__device__ inline bool similarColour(ushort4 a, ushort4 b, float colorThreshold)
{
    const int d0 = int(a.x) - int(b.x), d1 = int(a.y) - int(b.y), d2 = int(a.z) - int(b.z);
    return sqrtf(float(d0 * d0 + d1 * d1 + d2 * d2)) < colorThreshold;
}

// Length of the walk from `centre` in steps of `dir` while the colours stay similar, at most
// `limit` steps.
__device__ inline int colourArm(const ushort4* centre, int dir, int limit, float colorThreshold)
{
    int k = 0;
    while (k < limit && similarColour(*centre, centre[(k + 1) * dir], colorThreshold)) ++k;
    return k;
}

}  // namespace

// Arm sets (negative << 8 | positive) of the lines of a colour image read through `image`
// (`length` x `lines` texels): each block stages kCbaBlockRows lines of tilePitch colours as
// 4 x 16-bit values, halo pixels on either side of its blockDim.x columns, the border colour
// outside the image. armLimit <= halo. With minSize false each arm is raised to minArm, never
// past the edge. In phases.
__global__ void cbaArmKernel(cudaTextureObject_t image, uint32_t* d_pArms, int length, int lines,
                             int armPitch, ushort4 border, int halo, int tilePitch,
                             float colorThreshold, int armLimit, bool minSize, int minArm)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(ushort4, colourTile);
    const int first = int(blockIdx.x * blockDim.x) - halo;
    GPU_THREAD_LOOP
    {
        const int line = blockIdx.y * blockDim.y + threadIdx.y;
        ushort4* row = colourTile + threadIdx.y * tilePitch;
        for (int i = threadIdx.x; i < tilePitch; i += blockDim.x) {
            const int x = first + i;
            row[i] = x >= 0 && x < length && line < lines
                         ? widen(tex2D<uchar4>(image, x + 0.5f, line + 0.5f))
                         : border;
        }
    }
    GPU_BARRIER();

    GPU_THREAD_LOOP
    {
        const int line = blockIdx.y * blockDim.y + threadIdx.y;
        const int x = blockIdx.x * blockDim.x + threadIdx.x;
        if (x >= length || line >= lines) continue;
        const ushort4* centre = colourTile + threadIdx.y * tilePitch + halo + threadIdx.x;
        const int toStart = x, toEnd = length - 1 - x;
        int negative = colourArm(centre, -1, min(armLimit, toStart), colorThreshold);
        int positive = colourArm(centre, 1, min(armLimit, toEnd), colorThreshold);
        if (!minSize) {
            negative = max(negative, min(minArm, toStart));
            positive = max(positive, min(minArm, toEnd));
        }
        d_pArms[size_t(line) * armPitch + x] = cbaArmSet(negative, positive);
    }
}

// Every word a of a line (one block per line) becomes (a << 16) | a: both halves hold the set.
__global__ void cbaArmRefineKernel(uint32_t* d_pArms, int length, int armPitch)
{
    uint32_t* row = d_pArms + size_t(blockIdx.y) * armPitch;
    for (int x = threadIdx.x; x < length; x += blockDim.x) row[x] = cbaArmWord(row[x], row[x]);
}

// Every word of a line becomes (first set << 16) | second set.
__global__ void cbaArmMergeKernel(uint32_t* d_pArms, const uint32_t* d_pSecondArms, int length,
                                  int armPitch, int secondPitch)
{
    uint32_t* row = d_pArms + size_t(blockIdx.y) * armPitch;
    const uint32_t* second = d_pSecondArms + size_t(blockIdx.y) * secondPitch;
    for (int x = threadIdx.x; x < length; x += blockDim.x) row[x] = cbaArmWord(row[x], second[x]);
}

// Arms of a disparity map along its lines: the staged value is disparity + occlusion, and an arm
// counts the consecutive pixels whose value differs from the centre's by at most threshold
// (at most kCbaDisparityArmLimit, never past the edge). The word written holds the set in its
// high half and 0 in its low half. `minCount` is accepted and not read. In phases.
__global__ void cbaPairLineKernel(uint32_t* d_pArms, const float* d_pDisparity,
                                  const float* d_pOcclusion, int length, int lines, int armPitch,
                                  int disparityPitch, int occlusionPitch, int halo, int tilePitch,
                                  int minCount, float threshold)
{
    GPU_PHASES();
    (void)minCount;
    GPU_DYNAMIC_SHARED(float, valueTile);
    const int first = int(blockIdx.x * blockDim.x) - halo;
    GPU_THREAD_LOOP
    {
        const int line = blockIdx.y * blockDim.y + threadIdx.y;
        float* row = valueTile + threadIdx.y * tilePitch;
        for (int i = threadIdx.x; i < tilePitch; i += blockDim.x) {
            const int x = first + i;
            row[i] = x >= 0 && x < length && line < lines
                         ? d_pDisparity[size_t(line) * disparityPitch + x] +
                               d_pOcclusion[size_t(line) * occlusionPitch + x]
                         : 0.0f;
        }
    }
    GPU_BARRIER();

    GPU_THREAD_LOOP
    {
        const int line = blockIdx.y * blockDim.y + threadIdx.y;
        const int x = blockIdx.x * blockDim.x + threadIdx.x;
        if (x >= length || line >= lines) continue;
        const float* centre = valueTile + threadIdx.y * tilePitch + halo + threadIdx.x;
        const int negativeLimit = min(kCbaDisparityArmLimit, x);
        const int positiveLimit = min(kCbaDisparityArmLimit, length - 1 - x);
        int negative = 0, positive = 0;
        while (negative < negativeLimit && fabsf(centre[-(negative + 1)] - *centre) <= threshold)
            ++negative;
        while (positive < positiveLimit && fabsf(centre[positive + 1] - *centre) <= threshold)
            ++positive;
        d_pArms[size_t(line) * armPitch + x] = cbaArmWord(cbaArmSet(negative, positive), 0u);
    }
}

namespace {

// Sizes beyond the tile are served as the largest the tile holds; below 1 as 1 (no arm).
int32_t clampCbaSize(int32_t size)
{
    return size < 1 ? 1 : (size > kCbaMaxSize ? kCbaMaxSize : size);
}

// Arm sets of the lines of one colour plane (length x lines texels) into `arms`.
void launchColourArms(const uchar4* plane, uint32_t pitchBytes, uint32_t length, uint32_t lines,
                      uint32_t* arms, uint32_t armPitch, int32_t colorThreshold, int32_t size,
                      bool minSize, uint8_t minArm, cudaStream_t stream)
{
    const PlaneTexture image(plane, length, lines, pitchBytes);
    if (!image) return;
    const ushort4 border =
        make_ushort4(kCbaBorderColour, kCbaBorderColour, kCbaBorderColour, kCbaBorderColour);
    GPU_LAUNCH(cbaArmKernel, dim3(divUp(length, kCbaBlockWidth), divUp(lines, kCbaBlockRows)),
               dim3(kCbaBlockWidth, kCbaBlockRows), sizeof(ushort4) * kCbaTilePitch * kCbaBlockRows,
               stream)
    (image.get(), arms, int(length), int(lines), int(armPitch), border, kCbaHalo, kCbaTilePitch,
     float(colorThreshold), int(size) - 1, minSize, int(minArm));
}

void refineArms(uint32_t* arms, uint32_t length, uint32_t lines, uint32_t armPitch)
{
    GPU_LAUNCH(cbaArmRefineKernel, dim3(1, lines), dim3(kCbaWordThreads), 0, 0)
    (arms, int(length), int(armPitch));
}

void mergeArms(uint32_t* arms, const uint32_t* second, uint32_t length, uint32_t lines,
               uint32_t armPitch, uint32_t secondPitch)
{
    GPU_LAUNCH(cbaArmMergeKernel, dim3(1, lines), dim3(kCbaWordThreads), 0, 0)
    (arms, second, int(length), int(armPitch), int(secondPitch));
}

uchar4* squareColourPlane(const StereoDispGpu& ctx, uint32_t k)
{
    return reinterpret_cast<uchar4*>(squarePlane(ctx, k));
}

}  // namespace

void buildCbaArms(StereoDispGpu& ctx, const uint8_t* d_pLeftImage, const float* d_pScore,
                  uint32_t width, uint32_t height, uint32_t widthLeftImagePitchBytes,
                  uint32_t scorePitchBytes, int32_t colorThreshold, int32_t rowCbaSize,
                  int32_t colCbaSize, uint8_t horizontalMinArm, uint8_t verticalMinArm,
                  bool minSize)
{
    (void)d_pScore;
    (void)scorePitchBytes;
    if (!servesArmPlanes(ctx, width, height) || d_pLeftImage == nullptr) return;
    rowCbaSize = clampCbaSize(rowCbaSize);
    colCbaSize = clampCbaSize(colCbaSize);
    const auto* image = reinterpret_cast<const uchar4*>(d_pLeftImage);
    const uint32_t rowPitch = ctx._widthCbaArmRowPitchBytes / 4;
    const uint32_t colPitch = ctx._widthCbaArmColPitchBytes / 4;

    launchColourArms(image, widthLeftImagePitchBytes, width, height, ctx.d_pImageCbaArmRow,
                     rowPitch, colorThreshold, rowCbaSize, minSize, horizontalMinArm, 0);
    refineArms(ctx.d_pImageCbaArmRow, width, height, rowPitch);

    uchar4* transposed = squareColourPlane(ctx, scratch::kCbaTransposedLeft);
    transposeRgba(image, widthLeftImagePitchBytes, transposed, ctx._squareWidthDsiPitchBytes,
                  NppiSize{int(width), int(height)});
    launchColourArms(transposed, ctx._squareWidthDsiPitchBytes, height, width,
                     ctx.d_pImageCbaArmCol, colPitch, colorThreshold, colCbaSize, minSize,
                     verticalMinArm, 0);
    refineArms(ctx.d_pImageCbaArmCol, height, width, colPitch);

    ctx._horizontalCbaSize = uint32_t(rowCbaSize);
    ctx._verticalCbaSize = uint32_t(colCbaSize);
}

namespace {

// Two streams of one call, forked from the default stream and joined back to it with events, so
// that the order holds whatever the default stream is (legacy or per thread). They are
// non-blocking: nothing but the events orders them. Destroyed with the call; their queued work
// still runs.
class StreamPair {
public:
    StreamPair()
    {
        for (int i = 0; i < 2; ++i)
            if (cudaStreamCreateWithFlags(&streams_[i], cudaStreamNonBlocking) != cudaSuccess)
                streams_[i] = nullptr;
        for (int i = 0; i < 3; ++i)
            if (cudaEventCreateWithFlags(&events_[i], cudaEventDisableTiming) != cudaSuccess)
                events_[i] = nullptr;
    }
    ~StreamPair()
    {
        for (cudaStream_t s : streams_)
            if (s) cudaStreamDestroy(s);
        for (cudaEvent_t e : events_)
            if (e) cudaEventDestroy(e);
    }
    StreamPair(const StreamPair&) = delete;
    StreamPair& operator=(const StreamPair&) = delete;

    explicit operator bool() const
    {
        return streams_[0] && streams_[1] && events_[0] && events_[1] && events_[2];
    }
    cudaStream_t operator[](int i) const { return streams_[i]; }

    // Both streams' next work follows the default stream's work issued so far.
    void fork() const
    {
        cudaEventRecord(events_[2], 0);
        for (cudaStream_t s : streams_) cudaStreamWaitEvent(s, events_[2], 0);
    }
    // The default stream's next work follows both streams' work issued so far.
    void join() const
    {
        for (int i = 0; i < 2; ++i) {
            cudaEventRecord(events_[i], streams_[i]);
            cudaStreamWaitEvent(0, events_[i], 0);
        }
    }

private:
    cudaStream_t streams_[2] = {nullptr, nullptr};
    cudaEvent_t events_[3] = {nullptr, nullptr, nullptr};  // done on stream 0, 1; fork
};

}  // namespace

void buildCbaArmsStereo(StereoDispGpu& ctx, int32_t colorThreshold, int32_t rowCbaSize,
                        int32_t colCbaSize, const uint8_t* d_pLeftImage,
                        const uint8_t* d_pRightImage, uint32_t width, uint32_t height,
                        uint32_t widthLeftImagePitchBytes, uint32_t widthRightImagePitchBytes,
                        bool minSize, uint8_t horizontalMinArm, uint8_t verticalMinArm)
{
    if (d_pLeftImage == nullptr || d_pRightImage == nullptr) {
        d_pLeftImage = ctx.d_pImageLeftRgba;
        d_pRightImage = ctx.d_pImageRightRgba;
        width = ctx._width;
        height = ctx._height;
        widthLeftImagePitchBytes = widthRightImagePitchBytes = ctx._widthRgbaPitchBytes;
    }
    if (!servesArmPlanes(ctx, width, height)) return;
    const StreamPair streams;
    if (!streams) return;
    rowCbaSize = clampCbaSize(rowCbaSize);
    colCbaSize = clampCbaSize(colCbaSize);
    const auto* left = reinterpret_cast<const uchar4*>(d_pLeftImage);
    const auto* right = reinterpret_cast<const uchar4*>(d_pRightImage);
    const uint32_t rowPitch = ctx._widthCbaArmRowPitchBytes / 4;
    const uint32_t colPitch = ctx._widthCbaArmColPitchBytes / 4;
    const uint32_t qPitchBytes = ctx._squareWidthDsiPitchBytes;
    // The right image's unmerged sets, first of the rows and then of the columns.
    auto* secondArms = reinterpret_cast<uint32_t*>(squarePlane(ctx, scratch::kCbaSecondArms));

    // The two images' arms of one direction run on the two streams; their merge on the default
    // stream once both are done.
    streams.fork();
    launchColourArms(left, widthLeftImagePitchBytes, width, height, ctx.d_pImageCbaArmRow, rowPitch,
                     colorThreshold, rowCbaSize, minSize, horizontalMinArm, streams[0]);
    launchColourArms(right, widthRightImagePitchBytes, width, height, secondArms, qPitchBytes / 4,
                     colorThreshold, rowCbaSize, minSize, horizontalMinArm, streams[1]);
    streams.join();
    mergeArms(ctx.d_pImageCbaArmRow, secondArms, width, height, rowPitch, qPitchBytes / 4);

    uchar4* leftT = squareColourPlane(ctx, scratch::kCbaTransposedLeft);
    uchar4* rightT = squareColourPlane(ctx, scratch::kCbaTransposedRight);
    const NppiSize roi{int(width), int(height)};
    transposeRgba(left, widthLeftImagePitchBytes, leftT, qPitchBytes, roi);
    transposeRgba(right, widthRightImagePitchBytes, rightT, qPitchBytes, roi);
    // After the transposes, and after the row merge has read the right image's row sets.
    streams.fork();
    launchColourArms(leftT, qPitchBytes, height, width, ctx.d_pImageCbaArmCol, colPitch,
                     colorThreshold, colCbaSize, minSize, verticalMinArm, streams[0]);
    launchColourArms(rightT, qPitchBytes, height, width, secondArms, qPitchBytes / 4,
                     colorThreshold, colCbaSize, minSize, verticalMinArm, streams[1]);
    streams.join();
    mergeArms(ctx.d_pImageCbaArmCol, secondArms, height, width, colPitch, qPitchBytes / 4);

    ctx._horizontalCbaSize = uint32_t(rowCbaSize);
    ctx._verticalCbaSize = uint32_t(colCbaSize);
}

namespace {

void launchDisparityArms(uint32_t* arms, uint32_t armPitch, const float* disparity,
                         uint32_t disparityPitch, const float* occlusion, uint32_t occlusionPitch,
                         uint32_t length, uint32_t lines, float threshold)
{
    GPU_LAUNCH(cbaPairLineKernel, dim3(divUp(length, kCbaBlockWidth), divUp(lines, kCbaBlockRows)),
               dim3(kCbaBlockWidth, kCbaBlockRows), sizeof(float) * kCbaTilePitch * kCbaBlockRows,
               0)
    (arms, disparity, occlusion, int(length), int(lines), int(armPitch), int(disparityPitch),
     int(occlusionPitch), kCbaHalo, kCbaTilePitch, 0, threshold);
}

}  // namespace

void cbaOcclusionCheck(const StereoDispGpu& ctx, const float* d_pinputDisparity,
                       const float* d_pOcclusionMap, uint32_t width, uint32_t height,
                       uint32_t inputDisparityPitch, uint32_t occlusionMapPitch, float threshold)
{
    if (!servesArmPlanes(ctx, width, height)) return;
    launchDisparityArms(ctx.d_pImageCbaArmRow, ctx._widthCbaArmRowPitchBytes / 4, d_pinputDisparity,
                        inputDisparityPitch, d_pOcclusionMap, occlusionMapPitch, width, height,
                        threshold);

    float* occlusionT = squarePlane(ctx, scratch::kCbaCheckOcclusionT);
    float* disparityT = squarePlane(ctx, scratch::kCbaCheckDisparityT);
    const uint32_t qPitchBytes = ctx._squareWidthDsiPitchBytes;
    const NppiSize roi{int(width), int(height)};
    transposeFloat(d_pOcclusionMap, occlusionMapPitch * 4, occlusionT, qPitchBytes, roi);
    transposeFloat(d_pinputDisparity, inputDisparityPitch * 4, disparityT, qPitchBytes, roi);
    launchDisparityArms(ctx.d_pImageCbaArmCol, ctx._widthCbaArmColPitchBytes / 4, disparityT,
                        qPitchBytes / 4, occlusionT, qPitchBytes / 4, height, width, threshold);
}
