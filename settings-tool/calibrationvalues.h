// CalibrationValues: the settings tool's record of one camera's calibration.
#pragma once

#include <array>
#include <cstring>
#include <iterator>

// Single-precision floats addressed by index, in this order: for each resolution r (0 to 3: 2K,
// FHD, HD, VGA) a block of kFieldsPerResolution entries (fx, fy, cx, cy of the left sensor, fx,
// fy, cx, cy of the right sensor, k1, k2 of the left sensor and k1, k2 of the right sensor); the
// baseline; then, one entry per resolution each, the convergences, the rotations about X and the
// rotations about Z. Each part starts where the one before it ends.
struct CalibrationValues {
    static constexpr int kResolutions = 4;

    // Offsets inside one resolution's block.
    enum ResolutionField {
        FxLeft = 0,
        FyLeft,
        CxLeft,
        CyLeft,
        FxRight,
        FyRight,
        CxRight,
        CyRight,
        K1Left,
        K2Left,
        K1Right,
        K2Right,
        kFieldsPerResolution
    };

    // Where each part of the record starts.
    static constexpr int kResolutionBlocks = 0;
    static constexpr int kBaseline = kResolutionBlocks + kResolutions * kFieldsPerResolution;
    static constexpr int kConvergences = kBaseline + 1;
    static constexpr int kRotationsX = kConvergences + kResolutions;
    static constexpr int kRotationsZ = kRotationsX + kResolutions;
    static constexpr int kCount = kRotationsZ + kResolutions;

    static constexpr int resolutionIndex(int r, ResolutionField field)
    {
        return kResolutionBlocks + kFieldsPerResolution * r + field;
    }
    static constexpr int convergenceIndex(int r) { return kConvergences + r; }
    static constexpr int rxIndex(int r) { return kRotationsX + r; }
    static constexpr int rzIndex(int r) { return kRotationsZ + r; }

    // Every entry NaN: the bytes all ones, as the window's record starts.
    static CalibrationValues allNaN()
    {
        CalibrationValues record;
        std::memset(record.values.data(), 0xFF, sizeof(float) * kCount);
        return record;
    }

    float& operator[](int index) { return values[index]; }
    const float& operator[](int index) const { return values[index]; }

    std::array<float, kCount> values{};
};

// The settings file holds one key per entry and the factory row one column per entry, at the
// indices above: a change of the layout changes what the stored files and the database mean. The
// total is stated here once; docs/architecture.md ("Add a key to the settings file") lists what
// else a new entry needs.
static_assert(CalibrationValues::kCount == 61,
              "a new layout changes the stored files: see docs/architecture.md");

// The resolution tags in index order, as the settings file's groups and keys and the factory
// database's columns spell them.
inline constexpr const char* kResolutionTags[] = {"2K", "FHD", "HD", "VGA"};
static_assert(std::size(kResolutionTags) == CalibrationValues::kResolutions,
              "one tag per resolution");
