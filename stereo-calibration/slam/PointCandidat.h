// A corner candidate of the detector: integer position and response.
#pragma once

#include <cstdint>

struct PointCandidat {
    int16_t x = 0;
    int16_t y = 0;
    float score = 0.0f;
};

// Orders candidates by decreasing response.
inline bool compareScore(const PointCandidat& a, const PointCandidat& b)
{
    return a.score > b.score;
}
