// Four-hypothesis selection, Bayesian merge and correlation regression against references.
#include <gtest/gtest.h>

#include "Modules/Occlusion/kq_occlusion.h"
#include "Modules/Wta/kq_selection.h"
#include "Modules/Wta/wta.h"
#include "arm_test_support.h"

namespace {

constexpr uint32_t kW = 26, kH = 5;

// Four hypothesis images kept on the host as the reference input, with device copies in d; after
// editing h, call upload() again before a launch. In the constructor each image gets marks at a
// different residue of the flat index j mod 7 (j = 0, 7, … for the first, 5, 12, … for the second,
// then 3 and 1 for the last two), so no pixel starts with more than one marked hypothesis.
struct Hypotheses {
    HostImage<float> h[4];
    DevicePlane<float> d[4]{{kW, kH}, {kW, kH}, {kW, kH}, {kW, kH}};
    explicit Hypotheses(uint32_t seed, float low, float high)
    {
        for (int i = 0; i < 4; ++i) {
            h[i] = randomImage<float>(kW, kH, seed + i, low, high);
            for (uint32_t j = 0; j < h[i].data.size(); ++j)
                if ((j * 5 + i * 3) % 7 == 0) h[i].data[j] = kOccluded;
        }
        upload();
    }
    void upload()
    {
        for (int i = 0; i < 4; ++i) d[i].upload(h[i]);
    }
    // The pitch in float elements, taken from d[0] for all four planes, which works because they
    // all have the same size.
    uint32_t pitch() const { return d[0].pitchBytes() / 4; }
};

TEST(FourHypotheses, OcclusionVariantMatchesTheReference)
{
    CurrentContext context;
    // Disparities -1 … 7: nine levels, so min + nb - 1 = 7 is passed as the maximum.
    const uint32_t nb = 9;
    const int min = -1;
    const HostVolume vol = randomVolume(kW, kH, nb, 81, 0.0f, 1.0f);
    DeviceVolume v(vol);
    Hypotheses hyp(82, -1.0f, 8.0f);
    // The random marks never cover all four hypotheses at a pixel, so one pixel is forced to have
    // none valid.
    for (int i = 0; i < 4; ++i) hyp.h[i].at(3, 2) = kOccluded;  // no valid hypothesis
    hyp.upload();
    DevicePlane<float> disp(kW, kH), occ(kW, kH);
    const float coupling = 0.6f, lambda = 2.0f;
    const int offset = 3;
    selectDisparity4HypothesisOcclusion(v.get(), hyp.d[0].get(), hyp.d[1].get(), hyp.d[2].get(),
                                        hyp.d[3].get(), disp.get(), occ.get(), kW, kH, v.pitch(),
                                        hyp.pitch(), disp.pitchBytes() / 4, occ.pitchBytes() / 4,
                                        coupling, lambda, offset, min + nb - 1, min);
    const HostImage<float> d = disp.download(), o = occ.download();
    // The coupling factor 1 / (2 · 0.6) ≈ 0.833 applied to the log term of the reference energy.
    const double pc = 1.0 / (2.0 * coupling);
    for (int y = 0; y < int(kH); ++y)
        for (int x = 0; x < int(kW); ++x) {
            int n = 0;
            // A value under 25000 counts as a valid hypothesis; kOccluded lies above that.
            for (auto& h : hyp.h) n += h.at(x, y) < 25000.0f;
            if (n == 0) {
                ASSERT_EQ(d.at(x, y), 0.0f);
                ASSERT_EQ(o.at(x, y), kOccluded);
                continue;
            }
            std::vector<float> e(nb);
            int win = 0;
            for (int k = 0; k < int(nb); ++k) {
                double s = 0;
                for (auto& h : hyp.h) {
                    // The distance is capped at offset 3, so even a marked or far hypothesis still
                    // adds exp(-9).
                    const double t = std::min<double>(std::fabs(h.at(x, y) - (min + k)), offset);
                    s += std::exp(-t * t);
                }
                // The 4 / n factor rescales the sum as if all four were valid: with n = 3
                // hypotheses exactly at k, s ≈ 3 and the log term is ln 4.
                e[k] = float(lambda * vol.at(x, y, k) - pc * std::log(4.0 / n * s));
                // A strict comparison, so on equal energies the lower disparity stays the winner.
                if (e[k] < e[win]) win = k;
            }
            // Any pixel with at least one valid hypothesis must come out not occluded.
            ASSERT_EQ(o.at(x, y), 0.0f);
            ASSERT_NEAR(d.at(x, y), min + win + stepFromCurve(e, win, true), 2e-4f)
                << x << "," << y;
        }

    // All four marked: disparity 0 and occlusion 50000 whatever the costs.
    for (auto& h : hyp.h) h = HostImage<float>(kW, kH, kOccluded);
    // Only the host images changed, so they are uploaded again before the second launch.
    hyp.upload();
    selectDisparity4HypothesisOcclusion(v.get(), hyp.d[0].get(), hyp.d[1].get(), hyp.d[2].get(),
                                        hyp.d[3].get(), disp.get(), occ.get(), kW, kH, v.pitch(),
                                        hyp.pitch(), disp.pitchBytes() / 4, occ.pitchBytes() / 4,
                                        coupling, lambda, offset, min + nb - 1, min);
    for (float x : disp.download().data) ASSERT_EQ(x, 0.0f);
    for (float x : occ.download().data) ASSERT_EQ(x, kOccluded);
}

// Hypotheses far from the range with a large offset: exp(-t²) underflows for every one, and the
// log-sum-exp form keeps the energies finite, so the data term still decides.
TEST(FourHypotheses, FarHypothesesFallBackToTheLogSumExpForm)
{
    CurrentContext context;
    // The cost minimum is at index 2 (0.1), between 0.4 and 0.6, which sets the expected sub-pixel
    // step.
    const std::vector<float> curve = {0.9f, 0.4f, 0.1f, 0.6f, 0.8f};
    HostVolume vol(kW, kH, 5);
    for (uint32_t k = 0; k < 5; ++k)
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) vol.at(x, y, k) = curve[k];
    DeviceVolume v(vol);
    Hypotheses hyp(83, 0.0f, 1.0f);
    // 20000 stays under 25000, so these count as valid, yet every distance to 0 … 4 is capped at
    // 50 and exp(-2500) is 0 in double.
    for (auto& h : hyp.h) h = HostImage<float>(kW, kH, 20000.0f);
    hyp.upload();
    DevicePlane<float> disp(kW, kH), occ(kW, kH);
    selectDisparity4HypothesisOcclusion(v.get(), hyp.d[0].get(), hyp.d[1].get(), hyp.d[2].get(),
                                        hyp.d[3].get(), disp.get(), occ.get(), kW, kH, v.pitch(),
                                        hyp.pitch(), disp.pitchBytes() / 4, occ.pitchBytes() / 4,
                                        0.5f, 1.0f, 50, 4, 0);
    // Every d sits at the same capped distance 50: the energies are the costs plus a constant.
    const float expected = 2.0f + equiangularStep(0.4f, 0.1f, 0.6f);
    for (float x : disp.download().data) ASSERT_NEAR(x, expected, 1e-3f);
    for (float x : occ.download().data) ASSERT_EQ(x, 0.0f);
}

// At the ends of the range the winner's missing neighbour follows the cost selections' rule:
// below the first disparity stands 100 (a winner of energy 100 or more there gets no step), above
// the last the winner's lower neighbour. Every hypothesis lies beyond the offset 2, so each
// energy is lambda·C plus the same constant.
TEST(FourHypotheses, RangeEndsTakeTheTrackedNeighbours)
{
    CurrentContext context;
    // Hypotheses at 10 are 6 or more from every disparity, so t = 2 and the sum is 4·exp(-4); its
    // negative log is 4 - ln 4 ≈ 2.61.
    const float coupling = 0.5f;  // pre_coupling 1
    const int offset = 2;
    const float constant = float(4.0 - std::log(4.0));  // -ln(exp(-4) + ... four times)
    struct Case {
        const char* name;
        std::vector<float> curve;
        float lambda;
        int winner;
        float step;
    };
    const float lowest = 0.1f + constant, next = 0.3f + constant;
    // "first" wins at 0 and steps toward 1 because the neighbour below counts as 100; "last" wins
    // at 4 and its upper neighbour equals the lower one, so the step is 0; in the third case 200 ·
    // 0.6 plus the constant is above 100, so no step.
    const Case cases[] = {
        {"first", {0.1f, 0.3f, 0.6f, 0.8f, 0.9f}, 1.0f, 0, equiangularStep(100.0f, lowest, next)},
        {"last", {0.9f, 0.8f, 0.6f, 0.3f, 0.1f}, 1.0f, 4, equiangularStep(next, lowest, next)},
        {"first, energy above 100", {0.6f, 0.9f, 0.9f, 0.9f, 0.9f}, 200.0f, 0, 0.0f},
    };
    EXPECT_GT(cases[0].step, 0.49f);  // toward d + 1, unlike -0.5 with the winner's own energy
    EXPECT_EQ(cases[1].step, 0.0f);
    for (const Case& c : cases) {
        HostVolume vol(kW, kH, 5);
        for (uint32_t k = 0; k < 5; ++k)
            for (uint32_t y = 0; y < kH; ++y)
                for (uint32_t x = 0; x < kW; ++x) vol.at(x, y, k) = c.curve[k];
        DeviceVolume v(vol);
        Hypotheses hyp(88, 0.0f, 1.0f);
        // 10 is under 25000, so all four hypotheses count as valid and n = 4 makes the 4 / n
        // factor 1.
        for (auto& h : hyp.h) h = HostImage<float>(kW, kH, 10.0f);
        hyp.upload();
        DevicePlane<float> disp(kW, kH), occ(kW, kH);
        selectDisparity4HypothesisOcclusion(v.get(), hyp.d[0].get(), hyp.d[1].get(), hyp.d[2].get(),
                                            hyp.d[3].get(), disp.get(), occ.get(), kW, kH,
                                            v.pitch(), hyp.pitch(), disp.pitchBytes() / 4,
                                            occ.pitchBytes() / 4, coupling, c.lambda, offset, 4, 0);
        for (float x : disp.download().data)
            ASSERT_NEAR(x, float(c.winner) + c.step, 1e-4f) << c.name;
        // With ecart 1e-6 the plain variant's threshold only needs an energy drop of about 2.3e-6,
        // so it picks the same winner as the occlusion variant.
        selectDisparity4Hypothesis(v.get(), hyp.d[0].get(), hyp.d[1].get(), hyp.d[2].get(),
                                   hyp.d[3].get(), disp.get(), kW, kH, v.pitch(), hyp.pitch(),
                                   disp.pitchBytes() / 4, coupling, c.lambda, offset, 4, 0, 1e-6f);
        for (float x : disp.download().data)
            ASSERT_NEAR(x, float(c.winner) + c.step, 1e-4f) << c.name << ", plain variant";
    }
}

TEST(FourHypotheses, PlainVariantMatchesTheReference)
{
    CurrentContext context;
    const uint32_t nb = 7;
    const int min = 0;
    const HostVolume vol = randomVolume(kW, kH, nb, 84, 0.0f, 1.0f);
    DeviceVolume v(vol);
    Hypotheses hyp(85, 0.0f, 6.0f);
    DevicePlane<float> disp(kW, kH);
    const float coupling = 0.5f, lambda = 3.0f, ecart = 0.05f;
    const int offset = 2;
    selectDisparity4Hypothesis(v.get(), hyp.d[0].get(), hyp.d[1].get(), hyp.d[2].get(),
                               hyp.d[3].get(), disp.get(), kW, kH, v.pitch(), hyp.pitch(),
                               disp.pitchBytes() / 4, coupling, lambda, offset, min + nb - 1, min,
                               ecart);
    const HostImage<float> d = disp.download();
    // pe = 1 / (0.05 · 1.4142) ≈ 14.1, so a new best must be at least 1.64 / pe ≈ 0.116 lower.
    const float pe = 1.0f / (ecart * 1.4142f);
    for (int y = 0; y < int(kH); ++y)
        for (int x = 0; x < int(kW); ++x) {
            std::vector<float> e(nb);
            int win = 0;
            float b = 1e10f;
            for (int k = 0; k < int(nb); ++k) {
                double s = 0;
                for (auto& h : hyp.h) {
                    const double t = std::min<double>(std::fabs(h.at(x, y) - (min + k)), offset);
                    s += std::exp(-t * t);
                }
                // The plain reference energy is lambda·C - ln s, with no coupling factor and no 4
                // / n scaling.
                e[k] = float(lambda * vol.at(x, y, k) - std::log(s));
                // b starts at 1e10, so k = 0 always wins first; an energy lower by less than about
                // 0.116 never replaces the best, so a later, slightly deeper minimum is passed
                // over.
                if (e[k] <= b && std::fabs(b - e[k]) * pe >= 1.64f) b = e[k], win = k;
            }
            ASSERT_NEAR(d.at(x, y), min + win + stepFromCurve(e, win, true), 2e-4f)
                << x << "," << y;
        }
}

// Output, reference and entropy planes for the Bayes merge; run passes the maximum before the
// minimum, in the order the call takes them.
struct BayesRun {
    DevicePlane<float> ref{kW, kH}, out{kW, kH}, entropy{kW, kH};
    void run(const DeviceVolume& v, int min, int max, float fausse, float sigma)
    {
        mergeDisparityBayes(v.get(), ref.get(), out.get(), entropy.get(), kW, kH, v.pitch(),
                            ref.pitchBytes() / 4, out.pitchBytes() / 4, entropy.pitchBytes() / 4,
                            max, min, fausse, sigma);
    }
};

TEST(BayesMerge, EqualWeightsAndAFirstDisparityMaximum)
{
    CurrentContext context;
    BayesRun b;
    b.ref.upload(HostImage<float>(kW, kH, 2.0f));
    DeviceVolume flat(HostVolume(kW, kH, 6, 0.3f));
    // fausse 1 makes the Gaussian part of the prior zero and leaves 1 / nb for every disparity, so
    // the reference 2 has no effect and all weights are equal.
    b.run(flat, -2, 3, 1.0f, 1.0f);  // uniform prior: equal weights everywhere
    for (float x : b.out.download().data) ASSERT_EQ(x, -2.0f);
    // For six equal weights, ln S - T / S = ln(6w) - ln w = ln 6.
    for (float x : b.entropy.download().data) ASSERT_NEAR(x, std::log(6.0f), 1e-5f);

    // With the lowest cost at the first disparity its weight is the largest, exp(0) = 1, against
    // exp(-0.625) ≈ 0.54 next to it; the result lies half a disparity below -2.
    HostVolume falling(kW, kH, 6, 0.5f);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) falling.at(x, y, 0) = 0.0f, falling.at(x, y, 1) = 0.2f;
    DeviceVolume f(falling);
    b.run(f, -2, 3, 1.0f, 1.0f);
    for (float x : b.out.download().data) ASSERT_EQ(x, -2.5f);
}

TEST(BayesMerge, RandomVolumeMatchesTheReference)
{
    CurrentContext context;
    const uint32_t nb = 8;
    const int min = -1;
    const HostVolume vol = randomVolume(kW, kH, nb, 86, 0.0f, 2.0f);
    DeviceVolume v(vol);
    BayesRun b;
    const HostImage<float> ref = randomImage<float>(kW, kH, 87, -1.0f, 6.0f);
    b.ref.upload(ref);
    const float fausse = 0.2f, sigma = 1.5f;
    b.run(v, min, min + nb - 1, fausse, sigma);
    const HostImage<float> out = b.out.download(), ent = b.entropy.download();
    // The prior is a Gaussian around the reference, 1 / (2σ²) in the exponent and 2.5066 ≈ √(2π)
    // in the normalisation, weighted 1 - fausse, plus fausse spread evenly over nb levels; with σ
    // = 1.5 and fausse 0.2, ap ≈ 0.213 and bp = 0.025.
    const float denom = 1.0f / ((sigma + sigma) * sigma), ap = (1 - fausse) / (sigma * 2.5066f),
                bp = fausse / nb;
    for (int y = 0; y < int(kH); ++y)
        for (int x = 0; x < int(kW); ++x) {
            std::vector<float> w(nb), neg(nb);
            double S = 0, T = 0;
            int win = 0;
            for (int k = 0; k < int(nb); ++k) {
                const float o = float(min + k) - ref.at(x, y);
                w[k] = std::exp(-3.1249998f * vol.at(x, y, k)) *
                       (ap * std::exp(-(o * o) * denom) + bp);
                neg[k] = -w[k];
                // Summed in double so that ln S - T / S gives the entropy of the normalised
                // weights w / S.
                S += w[k], T += w[k] * std::log(double(w[k]));
                // A later disparity takes over only if its weight is not smaller and differs by
                // more than 1e-4 relative to both weights, so near-ties keep the earlier
                // disparity.
                const float diff = std::fabs(w[k] - w[win]);
                if (k > 0 && w[k] >= w[win] && diff > 1e-4f * std::fabs(w[k]) &&
                    diff > 1e-4f * std::fabs(w[win]))
                    win = k;
            }
            // The weights are negated so that the helper, which works on minima, can find the step
            // around the maximum.
            ASSERT_NEAR(out.at(x, y), min + win + stepFromCurve(neg, win, false), 1e-4f)
                << x << "," << y;
            ASSERT_NEAR(ent.at(x, y), std::log(S) - T / S, 1e-4f);
        }
}

// The left derivative is written first; each pixel gets the candidate closest to all four
// hypotheses, so one valid hypothesis among three marks gives the mark. A hypothesis more than 2
// outside the range (a fill value doubled on its way up) counts as a mark, and a candidate stays
// within 1 of the range.
TEST(CorrelationRegression, MarksAndTheReference)
{
    CurrentContext context;
    DepthContext depth(kW, kH);
    ASSERT_EQ(depth.status(), 0u);
    const auto left = randomImage<uint8_t>(kW, kH, 91, 0, 255);
    const auto right = randomImage<uint8_t>(kW, kH, 92, 0, 255);
    DevicePlane<uint8_t> l(kW, kH), r(kW, kH);
    l.upload(left);
    r.upload(right);
    DevicePlane<float> grad(kW, kH), out(kW, kH);
    Hypotheses hyp(93, -2.0f, 4.0f);
    // At row 1 each marked candidate scores 25 (5² to the 1.3), while a candidate near 1.3 scores
    // 75 against the three marks, so a mark wins.
    for (uint32_t x = 0; x < kW; ++x)  // row 1: one valid hypothesis and three marks
        hyp.h[0].at(x, 1) = 1.3f,
                       hyp.h[1].at(x, 1) = hyp.h[2].at(x, 1) = hyp.h[3].at(x, 1) = kOccluded;
    // Row 2: the doubled fill value and hypotheses just inside and just outside the margin.
    for (uint32_t x = 0; x < kW; ++x)
        hyp.h[0].at(x, 2) = -19998.0f, hyp.h[1].at(x, 2) = 5.0f, hyp.h[2].at(x, 2) = -3.0f,
                       hyp.h[3].at(x, 2) = x % 2 ? 5.01f : -3.01f;
    hyp.upload();
    const int lo = -1, hi = 3;
    // Host model of the margin rule: a valid value outside the widened range becomes a mark, and a
    // mark stays a mark.
    const auto hypothesis = [&](int j, int x, int y) {
        const float h = hyp.h[j].at(x, y);
        return h < 25000.0f && !(h >= lo - 2.0f && h <= hi + 2.0f) ? kOccluded : h;
    };
    regressDisparityCorrelation(depth.ctx(), l.get(), r.get(), grad.get(), nullptr, hyp.d[0].get(),
                                hyp.d[1].get(), hyp.d[2].get(), hyp.d[3].get(), out.get(), kW, kH,
                                l.pitchBytes(), r.pitchBytes(), grad.pitchBytes(), 0,
                                hyp.d[0].pitchBytes(), out.pitchBytes(), lo, hi);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const HostImage<float> g = grad.download(), o = out.download();
    auto at = [](const auto& img, int x, int y) {
        return img.at(std::clamp(x, 0, int(kW) - 1), std::clamp(y, 0, int(kH) - 1));
    };
    for (int y = 0; y < int(kH); ++y)
        for (int x = 0; x < int(kW); ++x) {
            // A central difference of the left image with edge pixels repeated, so at x = 0 it is
            // 0.5 · (L(1) - L(0)).
            ASSERT_NEAR(g.at(x, y), 0.5f * (float(at(left, x + 1, y)) - float(at(left, x - 1, y))),
                        1e-6f);
            float best = 0, bestScore = 0;
            for (int j = 0; j < 4; ++j) {
                const float h = hypothesis(j, x, y);
                float c = h;
                if (h < 25000.0f) {
                    // Rounding by truncating h + 0.5, which for negative h moves toward zero: h =
                    // -1.7 gives -1.
                    const int d0 = int(std::trunc(h + 0.5f));
                    double mw = 0, mg = 0, mgg = 0, me = 0, mge = 0;
                    for (int dy = -2; dy <= 2; ++dy)
                        for (int dx = -2; dx <= 2; ++dx) {
                            const double gg = at(g, x + dx, y + dy);
                            const double e = double(at(left, x + dx, y + dy)) -
                                             double(at(right, x + d0 + dx, y + dy));
                            // Over a 5×5 window, differences of 50 or more get weight 0.01, so
                            // strong mismatches barely count.
                            const double w = std::fabs(e) < 50 ? 1.0 : 0.01;
                            mw += w / 25, mg += w * gg / 25, mgg += w * gg * gg / 25;
                            me += w * e / 25, mge += w * gg * e / 25;
                        }
                    // The shift is the slope of e against the gradient in a weighted fit e ≈
                    // slope·g + intercept, with 1e-4 added to both diagonal terms.
                    const double det = (mgg + 1e-4) * (mw + 1e-4) - mg * mg;
                    c = float(d0 + ((mw + 1e-4) * mge - mg * me) / det);
                    // Candidates are held within one disparity of the range, [-2, 4].
                    c = std::clamp(c, lo - 1.0f, hi + 1.0f);
                }
                float s = 0;
                // Each candidate is scored by its squared distance to all four hypotheses, capped
                // at 5, so a mark is always 25 away from any valid value.
                for (int k = 0; k < 4; ++k) {
                    const float t = std::min(std::fabs(hypothesis(k, x, y) - c), 5.0f);
                    s += t * t;
                }
                // A strict comparison, so on equal scores the earlier hypothesis stays the best.
                if (j == 0 || s < bestScore) best = c, bestScore = s;
            }
            if (y == 1) {
                ASSERT_EQ(o.at(x, y), kOccluded);
            }
            if (o.at(x, y) < 25000.0f) {
                ASSERT_GE(o.at(x, y), lo - 1.0f) << x << "," << y;
                ASSERT_LE(o.at(x, y), hi + 1.0f) << x << "," << y;
            }
            // The tolerance grows with the value, so it also covers a pixel whose expected output
            // is kOccluded.
            ASSERT_NEAR(o.at(x, y), best, 1e-3f * (1 + std::fabs(best))) << x << "," << y;
        }
}

}  // namespace
