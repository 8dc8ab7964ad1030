#include "Modules/Filter/domainTransform.h"
#include "Modules/Filter/kq_dtArms.h"
#include "Modules/Filter/kq_dtScratch.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/transpose.h"

namespace {

// Stages kLines lines into shared memory (widthSmem apart), forms their prefix sums and writes
// into each output line the mean over every pixel's first-image arm segment (in phases). An output
// may be its input: every line is read completely before anything is written.
template <int kThreads, int kLines>
__device__ void armMeanLines(float* shared, const float* const* in, float* const* out,
                             const uint64_t* arms, int width, int widthSmem)
{
    for (int l = 0; l < kLines; ++l)
        lineLoop<kThreads>(width, [&](int x) { shared[l * widthSmem + x] = in[l][x]; });
    GPU_BARRIER();
    scanLines<kThreads>(shared, kLines, width, widthSmem, shared + kLines * widthSmem);
    lineLoop<kThreads>(width, [&](int x) {
        const ArmSegment s = armSegment(x, firstArmWord(arms[x]), width);
        for (int l = 0; l < kLines; ++l)
            out[l][x] = segmentSum(shared + l * widthSmem, s.low, s.high) / float(s.count());
    });
}

template <typename T>
__device__ inline T* lineOf(T* plane, int pitch)
{
    return plane + size_t(blockIdx.y) * pitch;
}

// Weight of the masked filter: n = how many of the ten nearest positions of the line (indices
// clamped into the line, so an edge pixel may count more than once and the pixel itself never)
// differ from v(i) by more than 1; marked values weigh 0.
__device__ inline float maskedWeight(const float* v, int i, int length)
{
    if (!(v[i] < kOcclusionTestThreshold)) return 0.0f;
    int n = 0;
    for (int o = 1; o <= 5; ++o) {
        n += fabsf(v[max(i - o, 0)] - v[i]) > 1.0f;
        n += fabsf(v[min(i + o, length - 1)] - v[i]) > 1.0f;
    }
    const float q = float(n) / 11.0f;
    return expf(-(q * q) / 0.080000006f);
}

}  // namespace

template <int kThreads>
__global__ void armFilterKernel(const float* d_pInput, float* d_pOutput, int width, int widthSmem,
                                const uint64_t* d_pArms, int inputPitch, int outputPitch,
                                int armPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, shared);
    const float* in[1] = {lineOf(d_pInput, inputPitch)};
    float* out[1] = {lineOf(d_pOutput, outputPitch)};
    armMeanLines<kThreads, 1>(shared, in, out, lineOf(d_pArms, armPitch), width, widthSmem);
}

template <int kThreads>
__global__ void armFilterPairKernel(float* d_pU, float* d_pV, int width, int widthSmem,
                                    const uint64_t* d_pArms, int uPitch, int vPitch, int armPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, shared);
    float* lines[2] = {lineOf(d_pU, uPitch), lineOf(d_pV, vPitch)};
    armMeanLines<kThreads, 2>(shared, lines, lines, lineOf(d_pArms, armPitch), width, widthSmem);
}

// In place over one line of s·u, s·v and the score s: each becomes its arm mean, and all three
// are 0 where the segment holds no pixel with a score. Whether it holds one is decided on an exact
// count (weightedPixel): a rounding residue of the score's prefix sums would otherwise become the
// divisor of the normalisation. The count line takes the third line's
// place until the first two are written; the score is then staged and summed in the first.
template <int kThreads>
__global__ void armFilterTripleKernel(float* d_pA, float* d_pB, float* d_pC, int width,
                                      int widthSmem, const uint64_t* d_pArms, int aPitch,
                                      int bPitch, int cPitch, int armPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, shared);
    float* a = lineOf(d_pA, aPitch);
    float* b = lineOf(d_pB, bPitch);
    float* c = lineOf(d_pC, cPitch);
    const uint64_t* arms = lineOf(d_pArms, armPitch);
    float* first = shared;
    float* second = shared + widthSmem;
    float* counts = shared + 2 * widthSmem;
    float* scanStorage = shared + 3 * widthSmem;
    lineLoop<kThreads>(width, [&](int x) {
        first[x] = a[x];
        second[x] = b[x];
        counts[x] = weightedPixel(c[x]);
    });
    GPU_BARRIER();
    scanLines<kThreads>(shared, 3, width, widthSmem, scanStorage);
    lineLoop<kThreads>(width, [&](int x) {
        const ArmSegment s = armSegment(x, firstArmWord(arms[x]), width);
        const bool scored = segmentCounts(counts, s.low, s.high);
        a[x] = scored ? segmentSum(first, s.low, s.high) / float(s.count()) : 0.0f;
        b[x] = scored ? segmentSum(second, s.low, s.high) / float(s.count()) : 0.0f;
    });
    GPU_BARRIER();  // the first line's sums are read
    lineLoop<kThreads>(width, [&](int x) { first[x] = c[x]; });
    GPU_BARRIER();
    scanLines<kThreads>(first, 1, width, widthSmem, scanStorage);
    lineLoop<kThreads>(width, [&](int x) {
        const ArmSegment s = armSegment(x, firstArmWord(arms[x]), width);
        c[x] = segmentCounts(counts, s.low, s.high)
                   ? segmentSum(first, s.low, s.high) / float(s.count())
                   : 0.0f;
    });
}

// One row per block: s·u and s·v.
template <int kThreads>
__global__ void scoreWeightDisparityKernel(const float* d_pU, const float* d_pV,
                                           const float* d_pScore, float* d_pSU, float* d_pSV,
                                           int width, int uPitch, int vPitch, int scorePitch,
                                           int outputPitch)
{
    const float* u = lineOf(d_pU, uPitch);
    const float* v = lineOf(d_pV, vPitch);
    const float* s = lineOf(d_pScore, scorePitch);
    float* su = lineOf(d_pSU, outputPitch);
    float* sv = lineOf(d_pSV, outputPitch);
    for (int x = threadIdx.x; x < width; x += kThreads) {
        su[x] = s[x] * u[x];
        sv[x] = s[x] * v[x];
    }
}

// One row per block: the weighted sums divided by the filtered score, 0 where it is not above 0.
template <int kThreads>
__global__ void normalizeWeightedDisparityKernel(const float* d_pSU, const float* d_pSV,
                                                 const float* d_pScore, float* d_pU, float* d_pV,
                                                 int width, int inputPitch, int scorePitch,
                                                 int uPitch, int vPitch)
{
    const float* su = lineOf(d_pSU, inputPitch);
    const float* sv = lineOf(d_pSV, inputPitch);
    const float* s = lineOf(d_pScore, scorePitch);
    float* u = lineOf(d_pU, uPitch);
    float* v = lineOf(d_pV, vPitch);
    for (int x = threadIdx.x; x < width; x += kThreads) {
        const bool weighed = s[x] > 0.0f;
        u[x] = weighed ? su[x] / s[x] : 0.0f;
        v[x] = weighed ? sv[x] / s[x] : 0.0f;
    }
}

// In place over one line of the map and the score: s becomes its arm mean and v the score-
// weighted arm mean Σ s·v / Σ s, or 0 where the mean score is not above 0. A segment without any
// scored pixel, decided on an exact count, has the mean score 0. `left` is not read.
template <int kThreads>
__global__ void armFilterWeightedKernel(float* d_pMap, float* d_pScore, int width, int widthSmem,
                                        const uint64_t* d_pArms, int mapPitch, int scorePitch,
                                        int armPitch, bool left)
{
    GPU_PHASES();
    (void)left;
    GPU_DYNAMIC_SHARED(float, shared);
    float* map = lineOf(d_pMap, mapPitch);
    float* score = lineOf(d_pScore, scorePitch);
    const uint64_t* arms = lineOf(d_pArms, armPitch);
    float* weighted = shared;
    float* weights = shared + widthSmem;
    float* counts = shared + 2 * widthSmem;
    lineLoop<kThreads>(width, [&](int x) {
        weighted[x] = score[x] * map[x];
        weights[x] = score[x];
        counts[x] = weightedPixel(score[x]);
    });
    GPU_BARRIER();
    scanLines<kThreads>(shared, 3, width, widthSmem, shared + 3 * widthSmem);
    lineLoop<kThreads>(width, [&](int x) {
        const ArmSegment s = armSegment(x, firstArmWord(arms[x]), width);
        const float sum =
            segmentCounts(counts, s.low, s.high) ? segmentSum(weights, s.low, s.high) : 0.0f;
        score[x] = sum / float(s.count());
        map[x] = sum / float(s.count()) > 0.0f ? segmentSum(weighted, s.low, s.high) / sum : 0.0f;
    });
}

// In place over one line: the weighted arm mean Σ w·v / Σ w with the weights of maskedWeight,
// 50000 where the segment has no weight. Whether it has any is decided on an exact count of its
// valid pixels: a difference of two prefix sums of weights leaves a rounding residue where the
// weights are all 0, which must not pass for a weight.
template <int kThreads>
__global__ void armFilterInPlaceKernel(float* d_pMap, int width, int widthSmem,
                                       const uint64_t* d_pArms, int mapPitch, int armPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, shared);
    float* map = lineOf(d_pMap, mapPitch);
    const uint64_t* arms = lineOf(d_pArms, armPitch);
    float* values = shared;  // then the valid-pixel counts
    float* weighted = shared + widthSmem;
    float* weights = shared + 2 * widthSmem;
    lineLoop<kThreads>(width, [&](int x) { values[x] = map[x]; });
    GPU_BARRIER();
    lineLoop<kThreads>(width, [&](int x) {
        const float w = maskedWeight(values, x, width);
        weighted[x] = w * values[x];
        weights[x] = w;
    });
    GPU_BARRIER();  // every neighbour's value is read
    lineLoop<kThreads>(width, [&](int x) { values[x] = isValidSum(values[x]) ? 1.0f : 0.0f; });
    GPU_BARRIER();
    scanLines<kThreads>(shared, 3, width, widthSmem, shared + 3 * widthSmem);
    const float* counts = values;
    lineLoop<kThreads>(width, [&](int x) {
        const ArmSegment s = armSegment(x, firstArmWord(arms[x]), width);
        const float sum = segmentSum(weights, s.low, s.high);
        const bool weighed = segmentCounts(counts, s.low, s.high) && sum > 0.0f;
        map[x] = weighed ? segmentSum(weighted, s.low, s.high) / sum : kOccluded;
    });
}

__global__ void dtMaskKernel(const float* d_pMap, float* d_pOcclusionMap, int width, int height,
                             int mapPitch, int occlusionMapPitch)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    d_pOcclusionMap[size_t(y) * occlusionMapPitch + x] =
        d_pMap[size_t(y) * mapPitch + x] > kOcclusionTestThreshold ? kOccluded : kOcclusionValid;
}

namespace {

constexpr uint32_t kPairBytes = 8;
constexpr uint32_t kTripleBytes = 12;

// The row and column launches of an arm filter over a width x height map.
struct ArmFilterPasses {
    ArmFilterPasses(const StereoDispGpu& ctx, uint32_t width, uint32_t height,
                    uint32_t bytesPerPixel)
        : rows(height, width, bytesPerPixel),
          columns(width, height, bytesPerPixel),
          rowArms(ctx.d_pImageCbaArmRow16),
          columnArms(ctx.d_pImageCbaArmCol16),
          rowArmPitch(int(ctx._widthCbaArmRow16PitchBytes / 8)),
          columnArmPitch(int(ctx._widthCbaArmCol16PitchBytes / 8)),
          roi{int(width), int(height)},
          transposedRoi{int(height), int(width)}
    {
    }
    LineLaunch<kLineThreadsRows> rows;
    LineLaunch<kLineThreadsColumns> columns;
    const uint64_t* rowArms;
    const uint64_t* columnArms;
    int rowArmPitch, columnArmPitch;
    NppiSize roi, transposedRoi;
};

}  // namespace

void dtFilterDisparity(const StereoDispGpu& stereoDispGpuSL, float* d_pInputDisparity,
                       uint32_t width, uint32_t height, uint32_t inputDisparityPitch,
                       int32_t nbIterations, bool left)
{
    (void)left;
    const StereoDispGpu& ctx = stereoDispGpuSL;
    if (!servesArmPlanes(ctx, width, height)) return;
    const DtScratch s(ctx);
    const ArmFilterPasses p(ctx, width, height, kPairBytes);
    const int pitch = int(inputDisparityPitch);
    for (int32_t i = 0; i < nbIterations; ++i) {
        GPU_LAUNCH(armFilterKernel<kLineThreadsRows>, p.rows.grid, p.rows.block, p.rows.sharedBytes,
                   0)
        (d_pInputDisparity, s.q[0], int(width), p.rows.widthSmem, p.rowArms, pitch, int(s.qPitch),
         p.rowArmPitch);
        transposeFloat(s.q[0], s.qPitchBytes, s.q[1], s.qPitchBytes, p.roi);
        GPU_LAUNCH(armFilterKernel<kLineThreadsColumns>, p.columns.grid, p.columns.block,
                   p.columns.sharedBytes, 0)
        (s.q[1], s.q[0], int(height), p.columns.widthSmem, p.columnArms, int(s.qPitch),
         int(s.qPitch), p.columnArmPitch);
        transposeFloat(s.q[0], s.qPitchBytes, d_pInputDisparity, inputDisparityPitch * 4,
                       p.transposedRoi);
    }
}

void dtFilterDisparityPair(const StereoDispGpu& stereoDispGpuSL, float* d_pUInputDisparity,
                           float* d_pVInputDisparity, uint32_t width, uint32_t height,
                           uint32_t uInputDisparityPitchBytes, uint32_t vInputDisparityPitchBytes,
                           int32_t nbIterations, bool left)
{
    (void)nbIterations;
    (void)left;
    const StereoDispGpu& ctx = stereoDispGpuSL;
    if (!servesArmPlanes(ctx, width, height)) return;
    const DtScratch s(ctx);
    const ArmFilterPasses p(ctx, width, height, kPairBytes);
    GPU_LAUNCH(armFilterPairKernel<kLineThreadsRows>, p.rows.grid, p.rows.block, p.rows.sharedBytes,
               0)
    (d_pUInputDisparity, d_pVInputDisparity, int(width), p.rows.widthSmem, p.rowArms,
     int(uInputDisparityPitchBytes / 4), int(vInputDisparityPitchBytes / 4), p.rowArmPitch);
    transposeFloat(d_pUInputDisparity, uInputDisparityPitchBytes, s.q[0], s.qPitchBytes, p.roi);
    transposeFloat(d_pVInputDisparity, vInputDisparityPitchBytes, s.q[1], s.qPitchBytes, p.roi);
    GPU_LAUNCH(armFilterPairKernel<kLineThreadsColumns>, p.columns.grid, p.columns.block,
               p.columns.sharedBytes, 0)
    (s.q[0], s.q[1], int(height), p.columns.widthSmem, p.columnArms, int(s.qPitch), int(s.qPitch),
     p.columnArmPitch);
    transposeFloat(s.q[0], s.qPitchBytes, d_pUInputDisparity, uInputDisparityPitchBytes,
                   p.transposedRoi);
    transposeFloat(s.q[1], s.qPitchBytes, d_pVInputDisparity, vInputDisparityPitchBytes,
                   p.transposedRoi);
}

void dtFilterDisparityPairWeighted(const StereoDispGpu& stereoDispGpuSL, float* d_pUInputDisparity,
                                   float* d_pVInputDisparity, float* d_pScore, uint32_t width,
                                   uint32_t height, uint32_t uInputDisparityPitch,
                                   uint32_t vInputDisparityPitch, uint32_t scorePitch,
                                   int32_t nbIterations, bool left)
{
    (void)nbIterations;
    (void)left;
    const StereoDispGpu& ctx = stereoDispGpuSL;
    if (!servesArmPlanes(ctx, width, height)) return;
    const DtScratch s(ctx);
    const ArmFilterPasses p(ctx, width, height, kTripleBytes);
    const int qPitch = int(s.qPitch);
    const dim3 rowGrid(1, height);
    GPU_LAUNCH(scoreWeightDisparityKernel<kLineThreadsRows>, rowGrid, dim3(kLineThreadsRows), 0, 0)
    (d_pUInputDisparity, d_pVInputDisparity, d_pScore, s.q[2], s.q[3], int(width),
     int(uInputDisparityPitch), int(vInputDisparityPitch), int(scorePitch), qPitch);
    GPU_LAUNCH(armFilterTripleKernel<kLineThreadsRows>, p.rows.grid, p.rows.block,
               p.rows.sharedBytes, 0)
    (s.q[2], s.q[3], d_pScore, int(width), p.rows.widthSmem, p.rowArms, qPitch, qPitch,
     int(scorePitch), p.rowArmPitch);
    transposeFloat(s.q[2], s.qPitchBytes, s.q[0], s.qPitchBytes, p.roi);
    transposeFloat(s.q[3], s.qPitchBytes, s.q[1], s.qPitchBytes, p.roi);
    transposeFloat(d_pScore, scorePitch * 4, s.q[4], s.qPitchBytes, p.roi);
    GPU_LAUNCH(armFilterTripleKernel<kLineThreadsColumns>, p.columns.grid, p.columns.block,
               p.columns.sharedBytes, 0)
    (s.q[0], s.q[1], s.q[4], int(height), p.columns.widthSmem, p.columnArms, qPitch, qPitch, qPitch,
     p.columnArmPitch);
    transposeFloat(s.q[0], s.qPitchBytes, s.q[2], s.qPitchBytes, p.transposedRoi);
    transposeFloat(s.q[1], s.qPitchBytes, s.q[3], s.qPitchBytes, p.transposedRoi);
    transposeFloat(s.q[4], s.qPitchBytes, d_pScore, scorePitch * 4, p.transposedRoi);
    GPU_LAUNCH(normalizeWeightedDisparityKernel<kLineThreadsRows>, rowGrid, dim3(kLineThreadsRows),
               0, 0)
    (s.q[2], s.q[3], d_pScore, d_pUInputDisparity, d_pVInputDisparity, int(width), qPitch,
     int(scorePitch), int(uInputDisparityPitch), int(vInputDisparityPitch));
}

void dtFilterDisparityWeighted(const StereoDispGpu& stereoDispGpuSL, float* d_pInputDisparity,
                               float* d_pScore, uint32_t width, uint32_t height,
                               uint32_t inputDisparityPitch, uint32_t scorePitch,
                               int32_t nbIterations, bool left)
{
    const StereoDispGpu& ctx = stereoDispGpuSL;
    if (!servesArmPlanes(ctx, width, height)) return;
    const DtScratch s(ctx);
    const ArmFilterPasses p(ctx, width, height, kTripleBytes);
    const int qPitch = int(s.qPitch);
    for (int32_t i = 0; i < nbIterations; ++i) {
        transposeFloat(d_pInputDisparity, inputDisparityPitch * 4, s.q[0], s.qPitchBytes, p.roi);
        transposeFloat(d_pScore, scorePitch * 4, s.q[3], s.qPitchBytes, p.roi);
        GPU_LAUNCH(armFilterWeightedKernel<kLineThreadsColumns>, p.columns.grid, p.columns.block,
                   p.columns.sharedBytes, 0)
        (s.q[0], s.q[3], int(height), p.columns.widthSmem, p.columnArms, qPitch, qPitch,
         p.columnArmPitch, left);
        transposeFloat(s.q[0], s.qPitchBytes, d_pInputDisparity, inputDisparityPitch * 4,
                       p.transposedRoi);
        transposeFloat(s.q[3], s.qPitchBytes, d_pScore, scorePitch * 4, p.transposedRoi);
        GPU_LAUNCH(armFilterWeightedKernel<kLineThreadsRows>, p.rows.grid, p.rows.block,
                   p.rows.sharedBytes, 0)
        (d_pInputDisparity, d_pScore, int(width), p.rows.widthSmem, p.rowArms,
         int(inputDisparityPitch), int(scorePitch), p.rowArmPitch, left);
    }
}

void dtFilterDisparityMasked(const StereoDispGpu& stereoDispGpuSL, float* d_pInputDisparity,
                             float* d_pOcclusionMap, uint32_t width, uint32_t height,
                             uint32_t inputDisparityPitch, uint32_t occlusionMapPitch,
                             int32_t nbIterations)
{
    const StereoDispGpu& ctx = stereoDispGpuSL;
    if (!servesArmPlanes(ctx, width, height)) return;
    const DtScratch s(ctx);
    const ArmFilterPasses p(ctx, width, height, kTripleBytes);
    for (int32_t i = 0; i < nbIterations; ++i) {
        transposeFloat(d_pInputDisparity, inputDisparityPitch * 4, s.q[0], s.qPitchBytes, p.roi);
        GPU_LAUNCH(armFilterInPlaceKernel<kLineThreadsColumns>, p.columns.grid, p.columns.block,
                   p.columns.sharedBytes, 0)
        (s.q[0], int(height), p.columns.widthSmem, p.columnArms, int(s.qPitch), p.columnArmPitch);
        transposeFloat(s.q[0], s.qPitchBytes, d_pInputDisparity, inputDisparityPitch * 4,
                       p.transposedRoi);
        GPU_LAUNCH(armFilterInPlaceKernel<kLineThreadsRows>, p.rows.grid, p.rows.block,
                   p.rows.sharedBytes, 0)
        (d_pInputDisparity, int(width), p.rows.widthSmem, p.rowArms, int(inputDisparityPitch),
         p.rowArmPitch);
    }
    GPU_LAUNCH(dtMaskKernel, grid2D(width, height), block2D(), 0, 0)
    (d_pInputDisparity, d_pOcclusionMap, int(width), int(height), int(inputDisparityPitch),
     int(occlusionMapPitch));
}
