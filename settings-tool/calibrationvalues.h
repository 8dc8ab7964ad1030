// CalibrationValues: the settings tool's record of one camera's calibration.
#pragma once

#include <array>
#include <cstring>

// 61 single-precision floats addressed by index. For each resolution r (0 to 3: 2K, FHD, HD,
// VGA) the 12 entries 12r + 0 to 12r + 11 are, in this order, fx, fy, cx, cy of the left sensor,
// fx, fy, cx, cy of the right sensor, k1, k2 of the left sensor and k1, k2 of the right sensor;
// then the baseline (48), and per resolution the convergence (49 + r), the rotation about X
// (53 + r) and the rotation about Z (57 + r).
struct CalibrationValues {
    static constexpr int kCount = 61;
    static constexpr int kResolutions = 4;

    // Offsets inside one resolution's block of 12 entries.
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

    static constexpr int resolutionIndex(int r, ResolutionField field) { return 12 * r + field; }
    static constexpr int kBaseline = 48;
    static constexpr int convergenceIndex(int r) { return 49 + r; }
    static constexpr int rxIndex(int r) { return 53 + r; }
    static constexpr int rzIndex(int r) { return 57 + r; }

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

// The resolution tags in index order, as the settings file's groups and keys and the factory
// database's columns spell them.
inline constexpr const char* kResolutionTags[CalibrationValues::kResolutions] = {"2K", "FHD", "HD",
                                                                                 "VGA"};
