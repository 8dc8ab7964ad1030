// Disparity selection from a cost volume: winner-take-all maps with ambiguity and scores, the
// coupled refinement near a reference disparity, the four-hypothesis selection, the Bayesian
// merge and the correlation regression of four hypotheses.
//
// The cost of disparity d at (x, y) is the float at y·widthDsiPitch + x + k·offset_dsi of the
// volume, k = d - kMinimumDisparity, offset_dsi = height·widthDsiPitch (or offsetDsi where given).
// Left-right maps refer to the right column x + d, right-left maps to the left column x - d.
// Pitches are float strides unless they end in PitchBytes. Nothing is reported; a call with an
// empty size, more than 65535 disparities or bounds beyond ±2^24 does nothing.
#pragma once

#include <cstdint>

#include "fennick.h"
#include "gpu/runtime.h"

// Left-right map (the lowest cost, a later cost within the noise band taking over, refined by
// the equiangular step), its ambiguity (entropy in nats of exp(-C²/sigma²); a null
// d_pAmbiguityScore is not wanted and costs nothing), and the right-left map (the first
// significantly lower cost wins; kMinimumDisparity where no column x - d is in the image).
void selectDisparityWtaSigma(const float* d_pDisparitySpaceImage, float* d_pOutputLRDisparity,
                             float* d_pOutputRLDisparity, float* d_pAmbiguityScore, uint32_t width,
                             uint32_t height, uint32_t widthDsiPitch, uint32_t lrDisparityPitch,
                             uint32_t rlDisparityPitch, uint32_t ambiguityScorePitch,
                             int32_t kMaximumDisparity, int32_t kMinimumDisparity, float sigma,
                             float ecartScoreRisk);

// The same with the weights exp(-C).
void selectDisparityWta(const float* d_pDisparitySpaceImage, float* d_pOutputLRDisparity,
                        float* d_pOutputRLDisparity, float* d_pAmbiguityScore, uint32_t width,
                        uint32_t height, uint32_t widthDsiPitch, uint32_t lrDisparityPitch,
                        uint32_t rlDisparityPitch, uint32_t ambiguityScorePitch,
                        int32_t kMaximumDisparity, int32_t kMinimumDisparity, float ecartScoreRisk);

// Left-right map by the plain lowest cost (the last of equal minima), the excess cost of the
// previous frame's disparity over the best into d_pTemporalRatio (1e11 - best when it lies outside
// the range), and the right-left map with a noise deviation of 0.01. The ambiguity is not written.
void selectDisparityWtaTemporal(const float* d_pDisparitySpaceImage, float* d_pOutputLRDisparity,
                                float* d_pOutputRLDisparity, float* d_pAmbiguityScore,
                                float* d_pTemporalRatio, const float* d_pTemporalDisparity,
                                uint32_t width, uint32_t height, uint32_t widthDsiPitch,
                                uint32_t lrDisparityPitch, uint32_t rlDisparityPitch,
                                uint32_t ambiguityScorePitch, uint32_t temporalRatioPitch,
                                uint32_t temporalDisparityPitch, int32_t kMaximumDisparity,
                                int32_t kMinimumDisparity);

// Integer winner (the first minimum) and score (c2 - c1) / c2 of the two lowest costs, with the
// caller's launch geometry.
void selectLeftRightDisparity(const float* d_pDisparitySpaceImage, float* d_pLRDisparity,
                              float* d_pLRScore, uint32_t width, uint32_t height,
                              uint32_t widthDsiPitch, uint32_t offsetDsi, uint32_t lrDisparityPitch,
                              uint32_t lrScorePitch, int32_t kMinimumDisparity,
                              int32_t kMaximumDisparity, dim3 dimGrid, dim3 dimBlock);

// The same for the right image (columns x - d inside the image; kMinimumDisparity and score 0
// where there is none).
void selectRightLeftDisparity(const float* d_pDisparitySpaceImage, float* d_pRLDisparity,
                              float* d_pRLScore, uint32_t width, uint32_t height,
                              uint32_t widthDsiPitch, uint32_t offsetDsi, uint32_t rlDisparityPitch,
                              uint32_t rlScorePitch, int32_t kMinimumDisparity,
                              int32_t kMaximumDisparity, dim3 dimGrid, dim3 dimBlock);

// Integer disparity minimising lambdaDataTerm·C(d) + min(|r - d|, offsetRaffinement)² /
// (2·couplingParamater) over the range, a later disparity winning only with a significantly lower
// energy.
void refineDisparityCoupled(const float* d_pDisparitySpaceImage, const float* d_pReferenceDisparity,
                            float* d_pOutputDisparity, uint32_t width, uint32_t height,
                            uint32_t widthDsiPitch, uint32_t widthReferenceDisparityPitch,
                            uint32_t widthOutputDisparityPitch, float couplingParamater,
                            float lambdaDataTerm, int32_t offsetRaffinement,
                            int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                            float ecartScoreRisk);

// The same with the reference truncated to hundredths and the winner refined by the parabola
// through its neighbours' energies where they differ significantly.
void refineDisparityCoupledShared(const float* d_pDisparitySpaceImage,
                                  const float* d_pReferenceDisparity, float* d_pOutputDisparity,
                                  uint32_t width, uint32_t height, uint32_t widthDsiPitch,
                                  uint32_t widthReferenceDisparityPitch,
                                  uint32_t widthOutputDisparityPitch, float couplingParamater,
                                  float lambdaDataTerm, int32_t offsetRaffinement,
                                  int32_t kMaximumDisparity, int32_t kMinimumDisparity,
                                  float ecartScoreRisk);

// The disparity minimising lambdaDataTerm·C(d) minus the coupling times the log of a soft minimum
// of the squared distances to the four hypotheses (values >= 25000 are marks), with the
// equiangular step; occlusion 0. Without any valid hypothesis: disparity 0, occlusion 50000.
void selectDisparity4HypothesisOcclusion(
    const float* d_pDisparitySpaceImage, const float* d_pLeftDirection,
    const float* d_pRightDirection, const float* d_pTopDirection, const float* d_pBottomDirection,
    float* d_pOutputDisparity, float* d_pOutputOcclusion, uint32_t width, uint32_t height,
    uint32_t widthDsiPitch, uint32_t directionPitch, uint32_t outputDisparityPitch,
    uint32_t outputOcclusionPitch, float couplingParamater, float lambdaDataTerm,
    int32_t offsetRaffinement, int32_t kMaximumDisparity, int32_t kMinimumDisparity);

// The same energy without the valid-hypothesis factor or test, a later disparity winning only
// with a significantly lower energy; writes only the disparity.
void selectDisparity4Hypothesis(const float* d_pDisparitySpaceImage, const float* d_pLeftDirection,
                                const float* d_pRightDirection, const float* d_pTopDirection,
                                const float* d_pBottomDirection, float* d_pOutputDisparity,
                                uint32_t width, uint32_t height, uint32_t widthDsiPitch,
                                uint32_t directionPitch, uint32_t widthOutputDisparityPitch,
                                float couplingParamater, float lambdaDataTerm,
                                int32_t offsetRaffinement, int32_t kMaximumDisparity,
                                int32_t kMinimumDisparity, float ecartScoreRisk);

// The disparity of the largest weight exp(-3.125·C(d))·(Gaussian prior of deviation kSigmaGauss
// around the reference with probability 1 - kTFausse, plus a uniform one with kTFausse), refined
// by the equiangular step, and the entropy of the weights.
void mergeDisparityBayes(const float* d_pDisparitySpaceImage, const float* d_pReferenceDisparity,
                         float* d_pOutputDisparity, float* d_pEntropy, uint32_t width,
                         uint32_t height, uint32_t widthDsiPitch,
                         uint32_t widthReferenceDisparityPitch, uint32_t widthOutputDisparityPitch,
                         uint32_t entropyPitch, int32_t kMaximumDisparity,
                         int32_t kMinimumDisparity, float kTFausse, float kSigmaGauss);

// Refines each of the four hypotheses by a 5 x 5 weighted least-squares fit of the intensity
// difference against the left x-derivative (written into d_pLeftGradientNormImage first) and
// writes the candidate closest to all four hypotheses. An occlusion mark stays a mark (it wins
// where most hypotheses are marks); a hypothesis more than 2 outside the range (a fill value
// enlarged from a coarser level) counts as a mark, and a refined candidate is limited to the
// range widened by 1, so that the output is a disparity of that margin or the mark 50000. The
// context and the right gradient plane are not read.
void regressDisparityCorrelation(
    const StereoDispGpu& stereoDispGpuSL, const uint8_t* d_pLeftImage, const uint8_t* d_pRightImage,
    float* d_pLeftGradientNormImage, const float* d_pRightGradientNormImage, const float* d_pLeft,
    const float* d_pRight, const float* d_pTop, const float* d_pBottom, float* d_pOutputDisparity,
    uint32_t width, uint32_t height, uint32_t widthLeftImagePitchBytes,
    uint32_t widthRightImagePitchBytes, uint32_t widthLeftGradientNormPitchBytes,
    uint32_t widthRightGradientNormPitchBytes, uint32_t hypothesisPitchBytes,
    uint32_t outputDisparityPitchBytes, int32_t minDisparity, int32_t maxDisparity);
