// The two presets over a sentinel-filled ComputeParam: every field the table sets holds its
// value, every other field keeps the sentinel bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "fennick.h"

namespace {

// Before each preset runs, every byte of the ComputeParam is set to this value, so a field the
// preset leaves alone reads back as this byte repeated over the field's whole size.
constexpr unsigned char kSentinel = 0xA5;

// One row per ComputeParam field. Offset and size locate the field's bytes; flash and dragon hold
// the exact bytes each preset must write, or nullopt when that preset must leave the sentinel
// bytes in place.
struct FieldExpectation {
    const char* name;
    size_t offset;
    size_t size;
    std::optional<std::vector<unsigned char>> flash;
    std::optional<std::vector<unsigned char>> dragon;
};

// Copies the value's object representation, so floats are compared bit for bit rather than by
// value; 0.2f, for example, becomes its four bytes in host order.
template <typename T>
std::optional<std::vector<unsigned char>> bytes(T value)
{
    std::vector<unsigned char> b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    return b;
}

// Marks a field that a preset leaves as it was.
struct NotSet {};
// Called with T fixed to the field's type, this overload is an exact match for a NotSet argument,
// so kNotSet yields nullopt rather than any bytes.
template <typename T>
std::optional<std::vector<unsigned char>> bytes(NotSet)
{
    return std::nullopt;
}

// Stringizes the field name and takes the offset and size from ComputeParam. Both expectations go
// through bytes with the field's declared type, so a literal such as 62 or true is stored in that
// field's type and size, not as an int.
#define FIELD(name, flash, dragon)                                       \
    FieldExpectation                                                     \
    {                                                                    \
#name, offsetof(ComputeParam, name), sizeof(ComputeParam::name), \
            bytes < decltype(ComputeParam::name)>(flash),                \
            bytes < decltype(ComputeParam::name)>(dragon)                \
    }

const NotSet kNotSet;

// Built once on first use. The rows must follow declaration order and cover the struct, which
// TableHasEveryFieldInOrder checks.
const std::vector<FieldExpectation>& fields()
{
    static const std::vector<FieldExpectation> table = {
        FIELD(_threadId, kNotSet, kNotSet),
        FIELD(h_pOutputDisparity, kNotSet, kNotSet),
        FIELD(h_pLeftImage, kNotSet, kNotSet),
        FIELD(h_pRightImage, kNotSet, kNotSet),
        FIELD(_outputDisparityPitchBytes, kNotSet, kNotSet),
        FIELD(_leftImagePitchBytes, kNotSet, kNotSet),
        FIELD(_rightImagePitchBytes, kNotSet, kNotSet),
        FIELD(_lambdaAbsoluteDifference, 254.99666f, 54.312866f),
        FIELD(_lambdaCensusScore, 14.8959875f, 47.665874f),
        FIELD(_lambdaAbsoluteDifferenceGradient, 122.83982f, 172.0073f),
        FIELD(_colorThreshold, 62, 99),
        FIELD(_activCrossAggregationLine, true, true),
        FIELD(_nbIterationTv, kNotSet, kNotSet),
        FIELD(_offsetDisparityRefinement, 5, 39),
        FIELD(_tetaCouplingTv, 0.2f, 0.08675f),
        FIELD(_tetaCouplingAdCensus, 0.76577616f, 2.7883577f),
        FIELD(_lambdaDataTv, 70.0f, 5.390594f),
        FIELD(_lambdaDataAdCensus, 93.52293f, 31.412436f),
        FIELD(_offsetRadius, kNotSet, kNotSet),
        FIELD(_epsilonHuberTv, 0.005f, 0.0805129f),
        FIELD(_useAlphaBetaTv, true, true),
        FIELD(_alphaTv, 4.818672f, 7.5996933f),
        FIELD(_betaTv, 4.995409f, 5497.395f),
        FIELD(_activtemporalFiltering, false, true),
        FIELD(_activMedianFilterTv, true, false),
        FIELD(_occlusionThreshold, 2.1f, 1.9f),
        FIELD(_activOcclusionDetection, true, false),
        FIELD(_activOpticalFlowPrediction, kNotSet, kNotSet),
        FIELD(_colorInputImage, true, true),
        FIELD(_scoreSelection, kNotSet, kNotSet),
        FIELD(_activCbaFilter, false, true),
        FIELD(_nbIterCbaFilter, kNotSet, kNotSet),
        FIELD(_colorThresholdCbaFilter, 16, 16),
        FIELD(_horizontalSpaceThresholdCbaFilter, 9746, 8330),
        FIELD(_verticalSpaceThresholdCbaFilter, 5, 5),
        FIELD(_activTvFilter, false, false),
        FIELD(_useAlphaBetaTvFilter, kNotSet, kNotSet),
        FIELD(_nbIterTvFilter, kNotSet, kNotSet),
        FIELD(_epsilonHuberTvFilter, kNotSet, kNotSet),
        FIELD(_tetaCouplingTvFilter, 0.2f, 0.500146f),
        FIELD(_lambdaDataTvFilter, 3.0f, 3.000595f),
        FIELD(_alphaTvFilter, 16.16724f, 1.0f),
        FIELD(_betaTvFilter, 11036.497f, kNotSet),
        FIELD(_uScaleTvFilter, 8.0f, 39.362465f),
        FIELD(_vScaleTvFilter, 8.0f, 14127.586f),
        FIELD(_activMedianFilterTvFilter, kNotSet, kNotSet),
        FIELD(h_pScore, kNotSet, kNotSet),
        FIELD(_scorePitchBytes, kNotSet, kNotSet),
        FIELD(_activScoreDownload, true, true),
        FIELD(_radiusEPROF, kNotSet, kNotSet),
        FIELD(_lambdaDataEPROF, 7.0f, 18.9921f),
        FIELD(_tetaCouplingEPROF, kNotSet, kNotSet),
        FIELD(_epsilonEPROF, 20.0f, 28.874306f),
        FIELD(_nbIterationEPROF, kNotSet, kNotSet),
        FIELD(_activeCTMF, false, true),
        FIELD(h_pLeftImageRemap, kNotSet, kNotSet),
        FIELD(h_pRightImageRemap, kNotSet, kNotSet),
        FIELD(_leftImageRemapPitchBytes, kNotSet, kNotSet),
        FIELD(_rightImageRemapPitchBytes, kNotSet, kNotSet),
        FIELD(_gainRemap, kNotSet, kNotSet),
        FIELD(_offsetRemap, kNotSet, kNotSet),
        FIELD(_ecartTypeCensus, 0.712225f, 0.016319f),
        FIELD(_ecartTypeImage, 0.1586796f, 1.081473f),
        FIELD(_ecartTypeFindMin, 0.0008455247f, 0.07374922f),
        FIELD(rigthShifted, kNotSet, kNotSet),
        FIELD(PitchRightShift, kNotSet, kNotSet),
        FIELD(_scaleLevel3, 33.395298f, 95.31945f),
        FIELD(_scaleLevel2, 70.48109f, 100.13347f),
        FIELD(_scaleLevel1, 6.037607f, 64.86206f),
        FIELD(_scaleLevel0, 591.5195f, 11.146837f),
        FIELD(_odomRt4x4, kNotSet, kNotSet),
    };
    return table;
}

// Checks each listed field against the preset's expected bytes or against the sentinel. Bytes
// outside the listed fields, such as padding, are not checked.
void expectPreset(const ComputeParam& p, bool dragon)
{
    const auto* raw = reinterpret_cast<const unsigned char*>(&p);
    for (const FieldExpectation& f : fields()) {
        const auto& value = dragon ? f.dragon : f.flash;
        // Copies the raw bytes at the field's offset, so a field of any type compares as a byte
        // vector.
        const std::vector<unsigned char> actual(raw + f.offset, raw + f.offset + f.size);
        if (value)
            EXPECT_EQ(actual, *value) << f.name;
        else
            EXPECT_EQ(actual, std::vector<unsigned char>(f.size, kSentinel)) << f.name << " set";
    }
}

// A count of 71 together with strictly rising offsets rules out duplicate rows and rows out of
// declaration order.
TEST(Presets, TableHasEveryFieldInOrder)
{
    ASSERT_EQ(fields().size(), 71u);
    for (size_t i = 1; i < fields().size(); ++i)
        EXPECT_GT(fields()[i].offset, fields()[i - 1].offset) << fields()[i].name;
}

TEST(Presets, FlashAndDragonOverSentinels)
{
    for (bool dragon : {false, true}) {
        ComputeParam p;
        // Every byte is filled first, so any write the table does not expect shows up as a changed
        // sentinel.
        std::memset(&p, kSentinel, sizeof p);
        // Both presets return 0 here; the Dragon one is called with true and the Flash one with
        // false.
        EXPECT_EQ(dragon ? setComputeParamDefaultsDragon(&p, true)
                         : setComputeParamDefaultsFlash(&p, false),
                  0u);
        expectPreset(p, dragon);
    }
}

// The Dragon preset leaves _betaTvFilter alone, so Flash's 11036.497f survives. It does write
// _alphaTvFilter, so Flash's 16.16724f becomes 1.0f.
TEST(Presets, DragonAfterFlashKeepsTheFlashBetaTvFilter)
{
    ComputeParam p;
    std::memset(&p, kSentinel, sizeof p);
    setComputeParamDefaultsFlash(&p, false);
    setComputeParamDefaultsDragon(&p, false);
    EXPECT_EQ(p._betaTvFilter, 11036.497f);
    EXPECT_EQ(p._alphaTvFilter, 1.0f);
}

TEST(Presets, NullParametersAreRefused)
{
    // A null ComputeParam gets the same status, 8, from both presets.
    EXPECT_EQ(setComputeParamDefaultsFlash(nullptr, false), 8u);
    EXPECT_EQ(setComputeParamDefaultsDragon(nullptr, false), 8u);
    uint32_t version = 0;
    // The version query returns 0 and writes the number through the pointer; a null pointer gets
    // 8, like the presets.
    EXPECT_EQ(getDepthEngineVersion(&version), 0u);
    EXPECT_EQ(version, 1153004u);
    EXPECT_EQ(getDepthEngineVersion(nullptr), 8u);
}

}  // namespace
