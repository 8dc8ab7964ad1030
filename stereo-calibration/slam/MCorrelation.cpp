/*
 * Builds and compares signatures of image positions. The window kind computes an 11 x 11 grey
 * window in InitPrecalculs, removes its mean and scales it to unit length, then scores by dot
 * product. The label kind only carries an integer and scores by equality. Both kinds save and load
 * through the kq::record helpers, and CalculeScore asserts that the other signature has the same
 * dynamic type.
 */
#include "MCorrelation.h"

#include <algorithm>
#include <cmath>

#include "BinaryRecord.h"
#include "KqAssert.h"
#include "MCharImage.h"

namespace {

// Normalised window entries lie in [-1, 1]; division rounding can take one a few ulps past it.
constexpr float kMaxEntry = 1.0f + 1e-4f;

// Truncation toward zero of a position; positions that far out cover no pixel anyway.
int truncatePosition(float v)
{
    // 2^30 is exact in float; clamping keeps the int cast defined for infinities and huge values.
    // The caller rules out NaN first.
    constexpr float kLimit = 1 << 30;
    return static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

}  // namespace

MCorrelationCentreeNormee::MCorrelationCentreeNormee() : m_window{}, m_mean(0.0f) {}

std::unique_ptr<MCorrelation> MCorrelationCentreeNormee::clone() const
{
    return std::make_unique<MCorrelationCentreeNormee>(*this);
}

void MCorrelationCentreeNormee::InitPrecalculs(float x, float y, const MCharImage& image)
{
    // Reset first, so every early return leaves an all-zero window that scores 0.
    m_window.fill(0.0f);
    m_mean = 0.0f;
    if (std::isnan(x) || std::isnan(y) || image.pixelCount() == 0) return;
    const int xi = truncatePosition(x);
    const int yi = truncatePosition(y);
    // Example: x = 2.7 gives xi = 2 and columns 0..7, stored from index 3 of each window row; the
    // three entries left of the image stay 0.
    const int x0 = std::max(xi - kRadius, 0);
    const int x1 = std::min(xi + kRadius, image.x() - 1);
    const int y0 = std::max(yi - kRadius, 0);
    const int y1 = std::min(yi + kRadius, image.y() - 1);
    if (x0 > x1 || y0 > y1) return;  // the window lies outside the image

    float sum = 0.0f;
    for (int r = y0; r <= y1; ++r)
        for (int c = x0; c <= x1; ++c) sum += image.pixel(c, r);
    // The mean counts only covered pixels, and entries outside the image stay 0 rather than minus
    // the mean, so they add nothing to the norm or the score.
    m_mean = sum / static_cast<float>((x1 - x0 + 1) * (y1 - y0 + 1));

    for (int r = y0; r <= y1; ++r)
        for (int c = x0; c <= x1; ++c)
            m_window[(r - yi + kRadius) * kSide + (c - xi + kRadius)] = image.pixel(c, r) - m_mean;

    float squares = 0.0f;
    for (float v : m_window) squares += v * v;
    const float norm = std::sqrt(squares);
    if (norm == 0.0f) return;  // no contrast: the window stays all zeros
    for (float& v : m_window) v /= norm;
}

float MCorrelationCentreeNormee::CalculeScore(const MCorrelation* other) const
{
    const auto* o = dynamic_cast<const MCorrelationCentreeNormee*>(other);
    KQ_ASSERT(o != nullptr);
    float score = 0.0f;
    // Both windows have unit length, so this dot product is the cosine between them.
    for (int k = 0; k < kSize; ++k) score += m_window[k] * o->m_window[k];
    return score;
}

void MCorrelationCentreeNormee::WriteToBinaryFile(std::ostream& out) const
{
    const int32_t present = 1;
    kq::record::put(out, &present, 1);
    kq::record::put(out, m_window.data(), m_window.size());
}

void MCorrelationCentreeNormee::ReadFromBinaryFile(std::istream& in)
{
    int32_t present = 0;
    // A record with present 0 leaves the signature unchanged and the stream good.
    if (!kq::record::get(in, &present, 1) || present == 0) return;
    std::array<float, kSize> w;
    // Reading into a copy keeps m_window untouched when the record is short or refused.
    if (!kq::record::get(in, w.data(), w.size())) return;
    // Written so that NaN is refused too.
    if (!std::all_of(w.begin(), w.end(), [](float v) { return std::fabs(v) <= kMaxEntry; })) {
        in.setstate(std::ios::failbit);
        return;
    }
    // m_mean keeps its previous value.
    m_window = w;
}

std::unique_ptr<MCorrelation> MCorrelationEtiquette::clone() const
{
    return std::make_unique<MCorrelationEtiquette>(*this);
}

void MCorrelationEtiquette::InitPrecalculs(float, float, const MCharImage&) {}

float MCorrelationEtiquette::CalculeScore(const MCorrelation* other) const
{
    const auto* o = dynamic_cast<const MCorrelationEtiquette*>(other);
    KQ_ASSERT(o != nullptr);
    return m_label == o->m_label ? 1.0f : 0.0f;
}

void MCorrelationEtiquette::WriteToBinaryFile(std::ostream& out) const
{
    kq::record::put(out, &m_label, 1);
}

void MCorrelationEtiquette::ReadFromBinaryFile(std::istream& in)
{
    int32_t label;
    if (kq::record::get(in, &label, 1)) m_label = label;
}
