// Square table of Gaussian weights, shared by the descriptor's sub-region weighting and the
// detector's orientation histogram.
#pragma once

#include <cstddef>
#include <vector>

#include "KqAssert.h"

class GaussPrecompute {
public:
    // An n x n table for the given sigma. Weight (i, j) is exp(-((i-c)² + (j-c)²) / (2 sigma²))
    // with c = n / 2 as a real number, so for odd n the centre lies half a cell past the middle
    // cell.
    GaussPrecompute(int n, float sigma);

    // Weight of row i, column j.
    float getGauss(int i, int j) const
    {
        KQ_ASSERT_TEXT(!_tabGaussienne.empty(), "_tabGaussienne");
        KQ_ASSERT_TEXT(i >= 0 && j >= 0 && i < _tailleFenetre && j < _tailleFenetre,
                       "i >= 0 && j >= 0 && i < _tailleFenetre && j < _tailleFenetre");
        return _tabGaussienne[static_cast<std::size_t>(i) * _tailleFenetre + j];
    }
    int getTaille() const { return _tailleFenetre; }
    float getSigma() const { return sigma; }
    // The middle row (row n / 2), null for an empty table.
    const float* getLigneCentrale() const
    {
        if (_tabGaussienne.empty()) return nullptr;
        return _tabGaussienne.data() +
               static_cast<std::size_t>(_tailleFenetre / 2) * _tailleFenetre;
    }

private:
    float sigma;
    int _tailleFenetre;
    std::vector<float> _tabGaussienne;
};
