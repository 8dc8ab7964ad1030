// Rows of the test factory database, as scripts/db/seed.sql writes them.
#pragma once

#include "calibrationvalues.h"

// The seeded row of serial 12345, by record index (scripts/db/seed.sql).
// clang-format off
inline const float kRow12345[CalibrationValues::kCount] = {
    // 2K: fx, fy, cx, cy left; fx, fy, cx, cy right; k1, k2 left; k1, k2 right
    1400.5f, 1400.75f, 1104.5f, 621.25f, 1398.5f, 1398.75f, 1103.5f, 620.75f,
    -0.171f, 0.0271f, -0.171f /* the right k1 of 0 takes the left k1 */, 0.0f,
    // FHD
    1401.5f, 1401.75f, 960.5f, 540.25f, 1399.5f, 1399.75f, 959.5f, 539.75f,
    -0.172f, 0.0272f, -0.162f, 0.0282f,
    // HD
    700.25f, 700.75f, 640.5f, 360.25f, 699.25f, 699.75f, 639.5f, 359.75f,
    -0.173f, 0.0273f, -0.163f, 0.0283f,
    // VGA
    350.125f, 350.375f, 320.5f, 240.25f, 349.125f, 349.375f, 319.5f, 239.75f,
    -0.174f, 0.0274f, -0.164f, 0.0284f,
    // baseline; convergence, Rx, Rz of 2K, FHD, HD, VGA
    119.875f,
    0.0011f, 0.0012f, 0.0013f, 0.0014f,
    0.0021f, 0.0022f, 0.0023f, 0.0024f,
    -0.0031f, -0.0032f, -0.0033f, -0.0034f};
// clang-format on

// kRow12345 as a record.
inline CalibrationValues row12345()
{
    CalibrationValues values;
    for (int i = 0; i < CalibrationValues::kCount; ++i) values[i] = kRow12345[i];
    return values;
}
