/*
 * Tests the centred, normalised correlation windows and the label correlations. Each test builds
 * small textured images, initialises windows at chosen positions, and checks the scores, clipping
 * at the image border, the zero-contrast cases and copying. It also checks the binary record
 * layout and that a bad record leaves the window as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "MCharImage.h"
#include "MCorrelation.h"
#include "TestSupport.h"

namespace {

// A textured 40 x 30 image, each pixel transformed by f.
template <class F>
MCharImage texture(F f)
{
    std::vector<int> v;
    // Before f, values run from 20 to 219. For example, x = 1 and y = 1 give (37 + 91 + 7) % 200 +
    // 20 = 155.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) v.push_back(f((x * 37 + y * 91 + x * y * 7) % 200 + 20));
    return kqtest::charImage(40, 30, v);
}

// A normalised window should give 1 here, and an all-zero window should give 0.
float sumOfSquares(const MCorrelationCentreeNormee& c)
{
    float s = 0;
    for (float v : c.window()) s += v * v;
    return s;
}

TEST(MCorrelationCentreeNormee, ScoresAreNormalisedCrossCorrelations)
{
    const MCharImage image = texture([](int v) { return v; });
    const MCharImage brighter = texture([](int v) { return v + 20; });
    const MCharImage negative = texture([](int v) { return 255 - v; });
    MCorrelationCentreeNormee a, b, n, other;
    a.InitPrecalculs(15.7f, 12.2f, image);
    b.InitPrecalculs(15.0f, 12.9f, brighter);  // the same integer position
    n.InitPrecalculs(15.0f, 12.0f, negative);
    other.InitPrecalculs(25.0f, 17.0f, image);

    EXPECT_NEAR(sumOfSquares(a), 1.0f, 1e-5f);
    EXPECT_NEAR(a.CalculeScore(&a), 1.0f, 1e-5f);
    // Centring takes out the +20 offset of the brighter copy, so it scores exactly like the
    // original.
    EXPECT_NEAR(a.CalculeScore(&b), 1.0f, 1e-5f);
    EXPECT_NEAR(b.mean(), a.mean() + 20.0f, 1e-3f);
    // 255 - v flips the sign of every centred value, so the score is -1.
    EXPECT_NEAR(a.CalculeScore(&n), -1.0f, 1e-5f);
    EXPECT_LT(std::fabs(a.CalculeScore(&other)), 0.9f);
    // Exact equality means the score must come out the same whichever window it is called on.
    EXPECT_EQ(a.CalculeScore(&other), other.CalculeScore(&a));
}

TEST(MCorrelationCentreeNormee, WindowClippedAtTheBorder)
{
    const MCharImage image = texture([](int v) { return v; });
    MCorrelationCentreeNormee c;
    // The window is 11 x 11 and centred on pixel (2, 2), so it reaches pixel 2 + dx for offsets dx
    // = -5..5.
    c.InitPrecalculs(2.0f, 2.0f, image);
    // Columns and rows 0..7 are covered: offsets -5..-3 stay 0.
    float sum = 0;
    for (int r = 0; r < 8; ++r)
        for (int col = 0; col < 8; ++col) sum += image.pixel(col, r);
    EXPECT_FLOAT_EQ(c.mean(), sum / 64.0f);
    for (int dy = -5; dy <= 5; ++dy) {
        for (int dx = -5; dx <= 5; ++dx) {
            // The window is stored row by row, so index (dy + 5) * 11 + dx + 5 puts offset (0, 0)
            // at entry 60.
            const float v = c.window()[(dy + 5) * 11 + dx + 5];
            if (dx < -2 || dy < -2) {
                EXPECT_EQ(v, 0.0f) << dx << "," << dy;
            } else {
                EXPECT_NE(v, 0.0f) << dx << "," << dy;
            }
        }
    }
    EXPECT_NEAR(sumOfSquares(c), 1.0f, 1e-5f);
}

TEST(MCorrelationCentreeNormee, WindowsWithoutContrastScoreZero)
{
    const MCharImage flat = kqtest::charImage(20, 20, std::vector<int>(400, 90));
    const MCharImage image = texture([](int v) { return v; });
    MCorrelationCentreeNormee f, t, outside, nan;
    f.InitPrecalculs(10, 10, flat);
    t.InitPrecalculs(10, 10, image);
    // A position far outside the image, or a NaN position, must give an all-zero window rather
    // than fail.
    outside.InitPrecalculs(-50, 10, image);
    nan.InitPrecalculs(std::numeric_limits<float>::quiet_NaN(), 10, image);
    EXPECT_EQ(f.mean(), 90.0f);
    for (const MCorrelationCentreeNormee* c : {&f, &outside, &nan}) {
        EXPECT_EQ(sumOfSquares(*c), 0.0f);
        EXPECT_EQ(c->CalculeScore(&t), 0.0f);
        EXPECT_EQ(t.CalculeScore(c), 0.0f);
    }
}

TEST(MCorrelationCentreeNormee, CloneAndAssignmentCopyTheSignature)
{
    const MCharImage image = texture([](int v) { return v; });
    MCorrelationCentreeNormee c;
    c.InitPrecalculs(20, 15, image);
    const std::unique_ptr<MCorrelation> copy = c.clone();
    const auto* typed = dynamic_cast<const MCorrelationCentreeNormee*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->window(), c.window());
    EXPECT_EQ(typed->mean(), c.mean());
    MCorrelationCentreeNormee assigned;
    assigned = c;
    EXPECT_EQ(assigned.window(), c.window());
}

std::string recordOf(const MCorrelation& c)
{
    std::ostringstream out;
    c.WriteToBinaryFile(out);
    return out.str();
}

TEST(MCorrelationCentreeNormee, Record)
{
    const MCharImage image = texture([](int v) { return v; });
    MCorrelationCentreeNormee c;
    c.InitPrecalculs(20, 15, image);
    const std::string bytes = recordOf(c);
    // The record is a 4-byte presence flag followed by 121 floats: 4 + 121 * 4 = 488 bytes.
    ASSERT_EQ(bytes.size(), 488u);
    int32_t present;
    std::memcpy(&present, bytes.data(), 4);
    EXPECT_EQ(present, 1);
    float entry;
    // Byte offset 4 + 4 * 60 = 244 holds the centre entry.
    std::memcpy(&entry, bytes.data() + 4 + 4 * 60, 4);
    EXPECT_EQ(entry, c.window()[60]);

    MCorrelationCentreeNormee r;
    std::istringstream in(bytes);
    r.ReadFromBinaryFile(in);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(r.window(), c.window());
    EXPECT_EQ(r.mean(), 0.0f);  // not stored
}

TEST(MCorrelationCentreeNormee, RecordRejectsWithoutChanging)
{
    const MCharImage image = texture([](int v) { return v; });
    MCorrelationCentreeNormee c;
    c.InitPrecalculs(20, 15, image);
    const std::string good = recordOf(c);
    auto withEntry = [&](int k, float v) {
        std::string s = good;
        std::memcpy(&s[4 + 4 * k], &v, 4);
        return s;
    };
    // The bad records are one byte short, a NaN entry, entry 120 set to 2.0, and an infinite first
    // entry. Each one must set the stream's fail bit.
    const std::string bad[] = {good.substr(0, 487), withEntry(3, std::nanf("")),
                               withEntry(120, 2.0f),
                               withEntry(0, std::numeric_limits<float>::infinity())};
    for (const std::string& bytes : bad) {
        MCorrelationCentreeNormee r;
        // The window is initialised first so the test can show that a rejected read leaves an
        // existing window untouched.
        r.InitPrecalculs(10, 10, image);
        const auto before = r.window();
        std::istringstream in(bytes);
        r.ReadFromBinaryFile(in);
        EXPECT_TRUE(in.fail());
        EXPECT_EQ(r.window(), before);
    }
    // present = 0: no window follows and nothing changes.
    MCorrelationCentreeNormee r;
    r.InitPrecalculs(10, 10, image);
    const auto before = r.window();
    // Four zero bytes make up a presence flag of 0 with nothing after it.
    std::istringstream absent(std::string(4, '\0'));
    r.ReadFromBinaryFile(absent);
    EXPECT_FALSE(absent.fail());
    EXPECT_EQ(r.window(), before);
}

TEST(MCorrelationCentreeNormee, ScoreAgainstAnotherKindIsAContractViolation)
{
    MCorrelationCentreeNormee c;
    MCorrelationEtiquette e(1);
    // Passing a label correlation must stop the run with this assertion text.
    EXPECT_DEATH(c.CalculeScore(&e), kqtest::assertionText("o != nullptr"));
}

TEST(MCorrelationEtiquette, LabelsAndRecord)
{
    MCorrelationEtiquette a(7), b(7), c(8);
    const MCharImage image = texture([](int v) { return v; });
    a.InitPrecalculs(1, 1, image);
    EXPECT_EQ(a.label(), 7);
    // Equal labels score exactly 1 and different labels score exactly 0, whatever image was given
    // to InitPrecalculs.
    EXPECT_EQ(a.CalculeScore(&b), 1.0f);
    EXPECT_EQ(a.CalculeScore(&c), 0.0f);
    EXPECT_EQ(a.clone()->CalculeScore(&b), 1.0f);

    const std::string bytes = recordOf(c);
    // A label record holds only the 4-byte label.
    ASSERT_EQ(bytes.size(), 4u);
    MCorrelationEtiquette r;
    std::istringstream in(bytes);
    r.ReadFromBinaryFile(in);
    EXPECT_EQ(r.label(), 8);
    // A 3-byte record is too short for a label. The read must fail and keep the label read
    // earlier.
    std::istringstream shortRecord(std::string(3, '\1'));
    r.ReadFromBinaryFile(shortRecord);
    EXPECT_TRUE(shortRecord.fail());
    EXPECT_EQ(r.label(), 8);
}

}  // namespace
