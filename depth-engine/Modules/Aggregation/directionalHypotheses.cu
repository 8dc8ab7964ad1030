#include "Modules/Aggregation/aggregation.h"
#include "Modules/Filter/kq_dtArms.h"
#include "Modules/Filter/kq_dtScratch.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Utils/kq_stage.h"
#include "Modules/Utils/transpose.h"
#include "gpu/phases.h"

namespace {

constexpr uint32_t kHypothesisBytes = 12;
constexpr float kMinimumWeight = 0.0001f;

// Score-weighted mean disparity over [low, high], the mark where the weight is too small. A
// segment without any scored pixel (an exact count) has the weight 0.
__device__ inline float weightedMean(const float* weighted, const float* weights,
                                     const float* counts, int low, int high)
{
    const float w = segmentCounts(counts, low, high) ? segmentSum(weights, low, high) : 0.0f;
    return w <= kMinimumWeight ? kOccluded : segmentSum(weighted, low, high) / w;
}

}  // namespace

// One line per block: the weighted means over the first image's left (up) arm segment, the pixel
// included, into the first output and over the right (down) one into the second.
template <int kThreads>
__global__ void directionalHypothesisKernel(const float* d_pInputDisparity, const float* d_pScore,
                                            float* d_pFirst, float* d_pSecond, int width,
                                            int widthSmem, const uint64_t* d_pArms,
                                            int inputDisparityPitch, int scorePitch, int armPitch,
                                            int directionPitch)
{
    GPU_PHASES();
    GPU_DYNAMIC_SHARED(float, shared);
    const size_t line = blockIdx.y;
    const float* disparity = d_pInputDisparity + line * inputDisparityPitch;
    const float* score = d_pScore + line * scorePitch;
    const uint64_t* arms = d_pArms + line * armPitch;
    float* weighted = shared;
    float* weights = shared + widthSmem;
    float* counts = shared + 2 * widthSmem;
    GPU_THREAD_LOOP
    {
        for (int x = threadIdx.x; x < width; x += kThreads) {
            weighted[x] = score[x] * disparity[x];
            weights[x] = score[x];
            counts[x] = weightedPixel(score[x]);
        }
    }
    GPU_BARRIER();
    scanLines<kThreads>(shared, 3, width, widthSmem, shared + 3 * widthSmem);
    GPU_THREAD_LOOP
    {
        for (int x = threadIdx.x; x < width; x += kThreads) {
            const ArmSegment s = armSegment(x, firstArmWord(arms[x]), width);
            d_pFirst[line * directionPitch + x] = weightedMean(weighted, weights, counts, s.low, x);
            d_pSecond[line * directionPitch + x] =
                weightedMean(weighted, weights, counts, x, s.high);
        }
    }
}

void computeDirectionalHypotheses(const StereoDispGpu& stereoDispGpuSL,
                                  const float* d_pInputDisparity, const float* d_pScore,
                                  float* d_pLeft, float* d_pRight, float* d_pTop, float* d_pBottom,
                                  uint32_t width, uint32_t height, uint32_t inputDisparityPitch,
                                  uint32_t scorePitch, uint32_t directionPitch)
{
    const StereoDispGpu& ctx = stereoDispGpuSL;
    if (!servesArmPlanes(ctx, width, height)) return;
    const DtScratch s(ctx);
    const int qPitch = int(s.qPitch);
    const NppiSize roi{int(width), int(height)};
    const LineLaunch<kLineThreadsRows> rows(height, width, kHypothesisBytes);
    GPU_LAUNCH(directionalHypothesisKernel<kLineThreadsRows>, rows.grid, rows.block,
               rows.sharedBytes, 0)
    (d_pInputDisparity, d_pScore, d_pLeft, d_pRight, int(width), rows.widthSmem,
     ctx.d_pImageCbaArmRow16, int(inputDisparityPitch), int(scorePitch),
     int(ctx._widthCbaArmRow16PitchBytes / 8), int(directionPitch));
    transposeFloat(d_pInputDisparity, inputDisparityPitch * 4, s.q[0], s.qPitchBytes, roi);
    transposeFloat(d_pScore, scorePitch * 4, s.q[1], s.qPitchBytes, roi);
    const LineLaunch<kLineThreadsColumns> columns(width, height, kHypothesisBytes);
    GPU_LAUNCH(directionalHypothesisKernel<kLineThreadsColumns>, columns.grid, columns.block,
               columns.sharedBytes, 0)
    (s.q[0], s.q[1], s.q[2], s.q[3], int(height), columns.widthSmem, ctx.d_pImageCbaArmCol16,
     qPitch, qPitch, int(ctx._widthCbaArmCol16PitchBytes / 8), qPitch);
    const NppiSize transposedRoi{int(height), int(width)};
    transposeFloat(s.q[2], s.qPitchBytes, d_pTop, directionPitch * 4, transposedRoi);
    transposeFloat(s.q[3], s.qPitchBytes, d_pBottom, directionPitch * 4, transposedRoi);
}
