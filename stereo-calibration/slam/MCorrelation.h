// Signatures of image positions and their similarity scores, with their binary records.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

class MCharImage;

// A signature of one image position, compared with another of the same kind by a score.
class MCorrelation {
public:
    virtual ~MCorrelation() = default;
    // A new object of the same kind holding a copy of this signature.
    virtual std::unique_ptr<MCorrelation> clone() const = 0;
    // Computes the signature at (x, y) of an image.
    virtual void InitPrecalculs(float x, float y, const MCharImage& image) = 0;
    // Score against a signature of the same kind (a contract of the caller, checked).
    virtual float CalculeScore(const MCorrelation* other) const = 0;
    // The signature's binary record, on a stream the caller opened; the stream's state tells
    // whether the transfer worked.
    virtual void WriteToBinaryFile(std::ostream& out) const = 0;
    virtual void ReadFromBinaryFile(std::istream& in) = 0;
};

// The 11 x 11 grey-level window around a position, less its mean and scaled to unit length: the
// score of two windows is their normalised cross-correlation, in [-1, 1], 1 for windows equal up
// to brightness and contrast. A window without contrast (all its pixels equal) is all zeros and
// scores 0 against any other.
class MCorrelationCentreeNormee : public MCorrelation {
public:
    static constexpr int kRadius = 5;
    static constexpr int kSide = 2 * kRadius + 1;
    static constexpr int kSize = kSide * kSide;

    MCorrelationCentreeNormee();

    std::unique_ptr<MCorrelation> clone() const override;
    // The window covers the pixels within 5 of (x, y) truncated to integers, clipped at the
    // image's borders; entries outside the image stay 0.
    void InitPrecalculs(float x, float y, const MCharImage& image) override;
    // Sum of the products of the 121 entries, in index order, in single precision.
    float CalculeScore(const MCorrelation* other) const override;
    // Record: int32 1, then the 121 entries as float32, row by row (488 bytes, little-endian).
    void WriteToBinaryFile(std::ostream& out) const override;
    // Reads a record: int32 present, then the window when present is not 0. A short record, or
    // a window entry that is not finite or lies beyond 1 in magnitude (more than rounding allows),
    // changes nothing and sets the stream's failbit. The mean is not stored.
    void ReadFromBinaryFile(std::istream& in) override;

    // Entry (dx + 5) + 11 (dy + 5) for the offset (dx, dy) from the position.
    const std::array<float, kSize>& window() const { return m_window; }
    // Mean grey level of the pixels the window covered.
    float mean() const { return m_mean; }

private:
    std::array<float, kSize> m_window;
    float m_mean;
};

// An integer label: scores 1 against an equal label, 0 otherwise. Its record is the label as
// int32.
class MCorrelationEtiquette : public MCorrelation {
public:
    explicit MCorrelationEtiquette(int32_t label = 0) : m_label(label) {}

    std::unique_ptr<MCorrelation> clone() const override;
    // Nothing to compute: the label is the signature.
    void InitPrecalculs(float x, float y, const MCharImage& image) override;
    float CalculeScore(const MCorrelation* other) const override;
    void WriteToBinaryFile(std::ostream& out) const override;
    // A short record changes nothing.
    void ReadFromBinaryFile(std::istream& in) override;

    int32_t label() const { return m_label; }

private:
    int32_t m_label;
};
