// The fused passes of the Flash pipeline against the stages they stand for, run in turn: the
// level-0 pass against the census score, the multi-hypothesis rescoring and the selection (the
// same volume and maps), the coarse-level pass against the census score and the 4-hypothesis
// selection (the same maps), bit for bit, on rows wider than a block, at the clamped ends of the
// range, with the ambiguity wanted or not, with a zero coupling and with missing hypotheses, and
// on rows of the halved Aloe pair at the default range with the pipeline's own hypotheses. Each
// pass in both of its forms: the lanes of the CPU device and one pixel a thread (the CUDA
// build's).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

#include "Modules/Correlation/correlation.h"
#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Wta/wta.h"
#include "arm_test_support.h"
#include "fixtures/aloe_pair.h"
#include "flash_test_support.h"
#include "kq_depthcommon.h"
#include "kq_flash.h"

namespace {

bool sameBits(const HostImage<float>& a, const HostImage<float>& b)
{
    return a.data.size() == b.data.size() &&
           std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

struct Case {
    uint32_t w, h;
    int32_t min, max;
    bool zeroCoupling, ambiguity;
    float hypothesesFrom, hypothesesTo;  // the hypotheses' spread, from min, to max
};

const Case kCases[] = {
    // a row of many blocks of lanes, the last one partial; hypotheses across the range
    {301, 9, -20, 7, false, true, -5, 5},
    {301, 9, -20, 7, false, false, -5, 5},  // the ambiguity not wanted
    // more than one pass of the block's threads over a row; hypotheses near the minimum, so that
    // most chunks of disparities are far from all of them
    {1030, 8, -40, 3, false, true, 0, -41},
    {43, 8, -3, 50, false, true, -5, 5},  // most candidate columns clamped to the last one
    {43, 8, -3, 50, true, true, -5, 5},   // zero coupling: any distance prohibitive
};

// The two forms of each pass, with the same parameters.
using Level0Pass = decltype(&selectFlashLevel0);
using HypothesisLevelPass = decltype(&selectFlashHypothesisLevel);
struct Form {
    const char* name;
    Level0Pass level0;
    HypothesisLevelPass hypothesisLevel;
};
const Form kForms[] = {
    {"lanes", &selectFlashLevel0, &selectFlashHypothesisLevel},
    {"pixels", &selectFlashLevel0Pixels, &selectFlashHypothesisLevelPixels},
};

// A context of the case's size and range with a frame's grey images, the case's hypotheses in
// D(24) .. D(27) (some missing: the row fill's mark, on every 11th pixel all four) and its preset.
struct CaseSetup {
    DepthContext depth;
    ComputeParam q = flashParam();
    float* hyp[4] = {};
    explicit CaseSetup(const Case& t) : depth{t.w, t.h, t.min, t.max}
    {
        if (depth.status() != 0) return;
        const StereoDispGpu& c = depth.ctx();
        if (t.zeroCoupling) q._tetaCouplingAdCensus = 0.0f;
        const kq::fixtures::StereoPair pair = unrelatedBlocksPair(t.w, t.h);
        EXPECT_EQ(unchecked([&] {
                      return runFlashFromHost(const_cast<StereoDispGpu&>(c), q, pair.leftBgra,
                                              pair.rightBgra);
                  }).status,
                  0);
        for (uint32_t i = 0; i < 4; ++i) {
            hyp[i] = workPlane(c, 24 + i);
            HostImage<float> h = randomImage<float>(
                t.w, t.h, 3 + i, float(t.min) + t.hypothesesFrom, float(t.max) + t.hypothesesTo);
            for (size_t j = i; j < h.data.size(); j += 7) h.data[j] = 30000.0f;
            for (size_t j = 5; j < h.data.size(); j += 11) h.data[j] = 30000.0f;
            upload(h, hyp[i], c._widthPitchFloatBytes);
        }
    }
};

// The passes' inputs: a context's level-0 grey images, its size and range, the hypotheses (in
// D(24) .. D(27)) and the preset. Outputs go to D(28) .. D(33).
struct PassInputs {
    const StereoDispGpu& c;
    const ComputeParam& q;
    float* const* hyp;
    uint32_t w, h;
    int32_t min, max;
};

// The level-0 pass in both forms against the census score, the rescoring and the selection run in
// turn: the same volume and maps, bit for bit.
void expectLevel0EqualsTheStages(const PassInputs& in, bool ambiguity)
{
    const StereoDispGpu& c = in.c;
    const ComputeParam& q = in.q;
    float* const* hyp = in.hyp;
    const uint32_t w = in.w, h = in.h;
    const uint32_t P = c._widthPitchFloatBytes, F = P / 4;
    const uint32_t nb = uint32_t(in.max - in.min + 1);
    const uint8_t *left = c.leftImageLvlPtr[0], *right = c.rightImageLvlPtr[0];
    float* dsi = c.d_pTemporalDsi;
    const auto volume = [&] { return download<float>(dsi, P, w, h * nb); };
    const auto map = [&](uint32_t k) { return download<float>(workPlane(c, k), P, w, h); };
    const float sigma = 1.7f;

    computeFlashScore(c, left, right, nullptr, nullptr, dsi, w, h, c.leftImageLvlPitch[0],
                      c.rightImageLvlPitch[0], P, P, P, P * h, in.min, in.max);
    computeMultiHypothesisScore(dsi, hyp[0], hyp[1], hyp[2], hyp[3], w, h, F, F * h, F, in.max,
                                in.min, q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                                uint32_t(q._offsetDisparityRefinement));
    const HostImage<float> expectedVolume = volume();
    selectDisparityWtaSigma(dsi, workPlane(c, 28), workPlane(c, 29),
                            ambiguity ? workPlane(c, 30) : nullptr, w, h, F, F, F, F, in.max,
                            in.min, sigma, q._ecartTypeFindMin);

    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        cudaMemset2D(dsi, P, 0, w * 4, h * nb);
        for (uint32_t k = 31; k <= 33; ++k) cudaMemset2D(workPlane(c, k), P, 0, w * 4, h);
        form.level0(c, left, right, c.leftImageLvlPitch[0], c.rightImageLvlPitch[0], dsi, hyp[0],
                    hyp[1], hyp[2], hyp[3], workPlane(c, 31), workPlane(c, 32),
                    ambiguity ? workPlane(c, 33) : nullptr, w, h, F, in.max, in.min,
                    q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                    uint32_t(q._offsetDisparityRefinement), sigma, q._ecartTypeFindMin);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_TRUE(sameBits(expectedVolume, volume())) << "volume";
        EXPECT_TRUE(sameBits(map(28), map(31))) << "left-right map";
        EXPECT_TRUE(sameBits(map(29), map(32))) << "right-left map";
        if (ambiguity) {
            EXPECT_TRUE(sameBits(map(30), map(33))) << "ambiguity";
        }
    }
}

// The coarse-level pass in both forms against the census score and the 4-hypothesis selection run
// in turn: the same maps, bit for bit.
void expectHypothesisLevelEqualsTheStages(const PassInputs& in)
{
    const StereoDispGpu& c = in.c;
    const ComputeParam& q = in.q;
    float* const* hyp = in.hyp;
    const uint32_t w = in.w, h = in.h;
    const uint32_t P = c._widthPitchFloatBytes, F = P / 4;
    const auto map = [&](uint32_t k) { return download<float>(workPlane(c, k), P, w, h); };
    const uint8_t *left = c.leftImageLvlPtr[0], *right = c.rightImageLvlPtr[0];
    const uint32_t leftPitch = c.leftImageLvlPitch[0], rightPitch = c.rightImageLvlPitch[0];

    computeFlashScore(c, left, right, nullptr, nullptr, c.d_pTemporalDsi, w, h, leftPitch,
                      rightPitch, P, P, P, P * h, in.min, in.max);
    selectDisparity4HypothesisOcclusion(c.d_pTemporalDsi, hyp[0], hyp[1], hyp[2], hyp[3],
                                        workPlane(c, 28), workPlane(c, 29), w, h, F, F, F, F,
                                        q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                                        q._offsetDisparityRefinement, in.max, in.min);
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        for (uint32_t k = 31; k <= 32; ++k) cudaMemset2D(workPlane(c, k), P, 0, w * 4, h);
        form.hypothesisLevel(c, left, right, leftPitch, rightPitch, hyp[0], hyp[1], hyp[2], hyp[3],
                             workPlane(c, 31), workPlane(c, 32), w, h, F, in.max, in.min,
                             q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                             q._offsetDisparityRefinement);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_TRUE(sameBits(map(28), map(31))) << "disparity";
        EXPECT_TRUE(sameBits(map(29), map(32))) << "occlusion";
    }
}

TEST(FlashLevel0, EqualsTheScoreTheRescoringAndTheSelectionInTurn)
{
    CurrentContext cuda;
    for (const Case& t : kCases) {
        SCOPED_TRACE(testing::Message() << t.w << "x" << t.h << " " << t.min << ".." << t.max);
        const CaseSetup setup(t);
        ASSERT_EQ(setup.depth.status(), 0u);
        expectLevel0EqualsTheStages({setup.depth.ctx(), setup.q, setup.hyp, t.w, t.h, t.min, t.max},
                                    t.ambiguity);
    }
}

TEST(FlashHypothesisLevel, EqualsTheScoreAndTheFourHypothesisSelectionInTurn)
{
    CurrentContext cuda;
    for (const Case& t : kCases) {
        if (!t.ambiguity) continue;  // the same case for this pass
        SCOPED_TRACE(testing::Message() << t.w << "x" << t.h << " " << t.min << ".." << t.max);
        const CaseSetup setup(t);
        ASSERT_EQ(setup.depth.status(), 0u);
        expectHypothesisLevelEqualsTheStages(
            {setup.depth.ctx(), setup.q, setup.hyp, t.w, t.h, t.min, t.max});
    }
}

// Rows of the halved Aloe pair (641 x 555), a real textured scene, at the pipeline's default
// range -128 .. 0: 129 disparities, eight chunks of 16 and a last one of a single disparity, so
// that every chunk's last disparity is some pixels' winner or near a hypothesis. Rows of 641 px
// leave the lanes' last group one pixel and the one-pixel form's 224 threads a third pass of 193
// (six warps and one thread); rows of 289 px leave a group of one and two passes of 160 threads,
// the second 129 (four warps and one thread).
struct AloeRows {
    int x, y, width, height;
};
const AloeRows kAloeRows[] = {{0, 200, 641, 16}, {176, 388, 289, 16}};

const kq::fixtures::StereoPair& aloeHalf()
{
    static const kq::fixtures::StereoPair pair =
        kq::fixtures::loadAloePair(kq::fixtures::AloeScale::Half);
    return pair;
}

// A context of the rows' size at -128 .. 0 after a Flash frame of the rows, whose level-0
// disparity the pipeline's hypothesis stage turns into the four hypotheses, copied to D(24) ..
// D(27).
struct AloeSetup {
    static constexpr int32_t kMin = -128, kMax = 0;
    DepthContext depth;
    ComputeParam q = flashParam();
    float* hyp[4] = {};
    explicit AloeSetup(const AloeRows& r) : depth{uint32_t(r.width), uint32_t(r.height), kMin, kMax}
    {
        if (depth.status() != 0) return;
        const StereoDispGpu& c = depth.ctx();
        const cv::Rect rect(r.x, r.y, r.width, r.height);
        const cv::Mat left = aloeHalf().leftBgra(rect).clone();
        const cv::Mat right = aloeHalf().rightBgra(rect).clone();
        EXPECT_EQ(unchecked([&] {
                      return runFlashFromHost(const_cast<StereoDispGpu&>(c), q, left, right).status;
                  }),
                  0);
        FrameOutput out{};
        out._width = uint32_t(r.width);
        out._height = uint32_t(r.height);
        out._leftReference = true;
        out._scratchIndex = kScratchIndexHost;
        const FlashFrame frame(c, q, out);
        const HypothesisPlanes& planes = flash::kLevel0Hypotheses;
        unchecked([&] {
            frame.smoothness(0, flash::kDisparity, flash::kScore);
            frame.hypotheses(0, planes);
            return 0;
        });
        const uint32_t from[4] = {planes.left, planes.right, planes.top, planes.bottom};
        const uint32_t P = c._widthPitchFloatBytes;
        for (uint32_t i = 0; i < 4; ++i) {
            hyp[i] = workPlane(c, 24 + i);
            cudaMemcpy2D(hyp[i], P, frame.p(from[i]), P, size_t(r.width) * 4, size_t(r.height),
                         cudaMemcpyDeviceToDevice);
        }
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    PassInputs inputs() const
    {
        const StereoDispGpu& c = depth.ctx();
        return {c, q, hyp, c.widthLvl[0], c.heightLvl[0], kMin, kMax};
    }
};

TEST(FlashLevel0, EqualsTheStagesOnRowsOfTheAloePair)
{
    CurrentContext cuda;
    for (const AloeRows& r : kAloeRows) {
        SCOPED_TRACE(testing::Message()
                     << r.width << "x" << r.height << " at " << r.x << "," << r.y);
        const AloeSetup setup(r);
        ASSERT_EQ(setup.depth.status(), 0u);
        expectLevel0EqualsTheStages(setup.inputs(), true);
    }
}

// The level-0 pass's volume on the narrower Aloe rows against a plain loop over the rescoring's
// definition, in double precision: each cell lambda (1 - exp(-hamming / 32)) of the candidate
// column clamped to the row, plus sum over the four hypotheses of min(|h - d|, o)^2 / (2 theta)
// (a hypothesis that is not valid counts as o away).
TEST(FlashLevel0, VolumeMatchesAPlainLoopOnRowsOfTheAloePair)
{
    CurrentContext cuda;
    const AloeSetup setup(kAloeRows[1]);
    ASSERT_EQ(setup.depth.status(), 0u);
    const PassInputs in = setup.inputs();
    const StereoDispGpu& c = in.c;
    const ComputeParam& q = in.q;
    const uint32_t P = c._widthPitchFloatBytes, F = P / 4;
    const uint32_t nb = uint32_t(in.max - in.min + 1);
    const uint8_t *left = c.leftImageLvlPtr[0], *right = c.rightImageLvlPtr[0];
    const uint32_t leftPitch = c.leftImageLvlPitch[0], rightPitch = c.rightImageLvlPitch[0];
    const uint32_t censusPitch =
        computeFlashCensusPair(c, left, right, in.w, in.h, leftPitch, rightPitch);
    const HostImage<uint64_t> censusLeft =
        download<uint64_t>(c.d_pImageCensusLeft, censusPitch * 8, in.w, in.h);
    const HostImage<uint64_t> censusRight =
        download<uint64_t>(c.d_pImageCensusRight, censusPitch * 8, in.w, in.h);
    HostImage<float> hyp[4];
    for (int i = 0; i < 4; ++i) hyp[i] = download<float>(in.hyp[i], P, in.w, in.h);
    const double lambda = q._lambdaDataAdCensus, pc = 1.0 / (2.0 * q._tetaCouplingAdCensus);
    const double offset = q._offsetDisparityRefinement;
    float* dsi = c.d_pTemporalDsi;
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        cudaMemset2D(dsi, P, 0, in.w * 4, in.h * nb);
        form.level0(c, left, right, leftPitch, rightPitch, dsi, in.hyp[0], in.hyp[1], in.hyp[2],
                    in.hyp[3], workPlane(c, 31), workPlane(c, 32), workPlane(c, 33), in.w, in.h, F,
                    in.max, in.min, q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                    uint32_t(q._offsetDisparityRefinement), 1.7f, q._ecartTypeFindMin);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const HostImage<float> volume = download<float>(dsi, P, in.w, in.h * nb);
        for (uint32_t k = 0; k < nb; ++k)
            for (uint32_t y = 0; y < in.h; ++y)
                for (uint32_t x = 0; x < in.w; ++x) {
                    const int d = in.min + int(k);
                    const int column = std::clamp(int(x) + d, 0, int(in.w) - 1);
                    const int hamming = __builtin_popcountll(censusLeft.at(x, y) ^
                                                             censusRight.at(uint32_t(column), y));
                    double penalty = 0.0;
                    for (const HostImage<float>& h : hyp) {
                        const double a = std::fabs(double(h.at(x, y)) - d);
                        const double t = a < offset ? a : offset;
                        penalty += t * t;
                    }
                    const double expected =
                        lambda * (1.0 - std::exp(-double(hamming) / 32.0)) + pc * penalty;
                    const float cell = volume.at(x, y + k * in.h);
                    ASSERT_NEAR(cell, expected, 1e-5 * std::fabs(expected) + 1e-6)
                        << x << "," << y << " d " << d;
                }
    }
}

TEST(FlashHypothesisLevel, EqualsTheStagesOnRowsOfTheAloePair)
{
    CurrentContext cuda;
    for (const AloeRows& r : kAloeRows) {
        SCOPED_TRACE(testing::Message()
                     << r.width << "x" << r.height << " at " << r.x << "," << r.y);
        const AloeSetup setup(r);
        ASSERT_EQ(setup.depth.status(), 0u);
        expectHypothesisLevelEqualsTheStages(setup.inputs());
    }
}

// The coarse-level pass on the narrower Aloe rows against a plain loop over
// the selection's definition, in double precision: census cost 1 - exp(-hamming / 32) of the
// candidate column clamped to the row, energy lambda cost - ln(4 / n sum exp(-min(|h - d|, o)^2))
// / (2 theta), a sum over the n valid hypotheses whose invalid ones count as far (t = o), the
// first smallest energy's disparity and its equiangular step; no valid hypothesis: disparity 0,
// occluded. A winner within rounding of another disparity's energy may be either.
TEST(FlashHypothesisLevel, MatchesAPlainLoopOnRowsOfTheAloePair)
{
    CurrentContext cuda;
    const AloeSetup setup(kAloeRows[1]);
    ASSERT_EQ(setup.depth.status(), 0u);
    const PassInputs in = setup.inputs();
    const StereoDispGpu& c = in.c;
    const ComputeParam& q = in.q;
    const uint32_t P = c._widthPitchFloatBytes, F = P / 4, rows = in.h;
    const uint8_t *left = c.leftImageLvlPtr[0], *right = c.rightImageLvlPtr[0];
    const uint32_t leftPitch = c.leftImageLvlPitch[0], rightPitch = c.rightImageLvlPitch[0];
    const uint32_t censusPitch =
        computeFlashCensusPair(c, left, right, in.w, in.h, leftPitch, rightPitch);
    const HostImage<uint64_t> censusLeft =
        download<uint64_t>(c.d_pImageCensusLeft, censusPitch * 8, in.w, rows);
    const HostImage<uint64_t> censusRight =
        download<uint64_t>(c.d_pImageCensusRight, censusPitch * 8, in.w, rows);
    HostImage<float> hyp[4];
    for (int i = 0; i < 4; ++i) hyp[i] = download<float>(in.hyp[i], P, in.w, rows);
    const double lambda = q._lambdaDataAdCensus, pc = 1.0 / (2.0 * q._tetaCouplingAdCensus);
    const double offset = q._offsetDisparityRefinement;
    const int nb = in.max - in.min + 1;
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        form.hypothesisLevel(c, left, right, leftPitch, rightPitch, in.hyp[0], in.hyp[1], in.hyp[2],
                             in.hyp[3], workPlane(c, 31), workPlane(c, 32), in.w, in.h, F, in.max,
                             in.min, q._tetaCouplingAdCensus, q._lambdaDataAdCensus,
                             q._offsetDisparityRefinement);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const HostImage<float> d = download<float>(workPlane(c, 31), P, in.w, rows);
        const HostImage<float> o = download<float>(workPlane(c, 32), P, in.w, rows);
        uint32_t scanned = 0;
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < in.w; ++x) {
                int n = 0;
                for (const HostImage<float>& h : hyp) n += h.at(x, y) < 25000.0f;
                if (n == 0) {
                    ASSERT_EQ(d.at(x, y), 0.0f) << x << "," << y;
                    ASSERT_EQ(o.at(x, y), kOccluded) << x << "," << y;
                    continue;
                }
                std::vector<float> e(static_cast<size_t>(nb));
                int win = 0;
                for (int k = 0; k < nb; ++k) {
                    const int column = std::clamp(int(x) + in.min + k, 0, int(in.w) - 1);
                    const int hamming = __builtin_popcountll(censusLeft.at(x, y) ^
                                                             censusRight.at(uint32_t(column), y));
                    const double cost = 1.0 - std::exp(-double(hamming) / 32.0);
                    double sum = (4 - n) * std::exp(-offset * offset);
                    for (const HostImage<float>& h : hyp) {
                        if (!(h.at(x, y) < 25000.0f)) continue;
                        const double t =
                            std::min(std::fabs(double(h.at(x, y)) - (in.min + k)), offset);
                        sum += std::exp(-t * t);
                    }
                    e[size_t(k)] = float(lambda * cost - pc * std::log(4.0 / n * sum));
                    if (e[size_t(k)] < e[size_t(win)]) win = k;
                }
                ASSERT_EQ(o.at(x, y), 0.0f) << x << "," << y;
                bool matches = false;
                for (int k = 0; k < nb && !matches; ++k)
                    if (e[size_t(k)] - e[size_t(win)] <= 1e-5f * std::fabs(e[size_t(win)]))
                        matches = std::fabs(d.at(x, y) - (float(in.min + k) +
                                                          stepFromCurve(e, k, true))) <= 2e-3f;
                ASSERT_TRUE(matches) << x << "," << y << ": " << d.at(x, y) << ", expected "
                                     << float(in.min + win) + stepFromCurve(e, win, true);
                ++scanned;
            }
        EXPECT_GT(scanned, rows * in.w / 2);
    }
}

// A size beyond the context's level 0 writes nothing.
TEST(FlashLevel0, RefusesASizeBeyondLevel0)
{
    CurrentContext cuda;
    DepthContext depth{32, 8, 0, 7};
    ASSERT_EQ(depth.status(), 0u);
    const StereoDispGpu& c = depth.ctx();
    const uint32_t P = c._widthPitchFloatBytes, F = P / 4;
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        upload(HostImage<float>(32, 8, -1.0f), workPlane(c, 31), P);
        form.level0(c, c.leftImageLvlPtr[0], c.rightImageLvlPtr[0], c.leftImageLvlPitch[0],
                    c.rightImageLvlPitch[0], c.d_pTemporalDsi, workPlane(c, 24), workPlane(c, 25),
                    workPlane(c, 26), workPlane(c, 27), workPlane(c, 31), workPlane(c, 32), nullptr,
                    32, 4096, F, 7, 0, 1.0f, 1.0f, 2, 1.0f, 1.0f);
        for (float v : download<float>(workPlane(c, 31), P, 32, 8).data) ASSERT_EQ(v, -1.0f);
    }
}

}  // namespace
