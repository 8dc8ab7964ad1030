/*
 * Fills the Gaussian table once, at construction, in row-major order: a size of 0 or less gives an
 * empty table, and each exponent is computed in float and exponentiated in double.
 */
#include "GaussPrecompute.h"

#include <cmath>

GaussPrecompute::GaussPrecompute(int n, float s) : sigma(s), _tailleFenetre(n > 0 ? n : 0)
{
    const std::size_t side = static_cast<std::size_t>(_tailleFenetre);
    _tabGaussienne.resize(side * side);
    // For n = 24, c = 12, so cell (12, 12) weighs exactly 1.
    const float c = static_cast<float>(_tailleFenetre) * 0.5f;
    const float denominator = sigma * 2.0f * sigma;
    for (int i = 0; i < _tailleFenetre; ++i) {
        for (int j = 0; j < _tailleFenetre; ++j) {
            const float di = static_cast<float>(i) - c;
            const float dj = static_cast<float>(j) - c;
            const float e = -(di * di + dj * dj) / denominator;
            _tabGaussienne[i * side + j] = static_cast<float>(std::exp(static_cast<double>(e)));
        }
    }
}
