// Sub-pixel refinement of a match: the 11 x 11 window around a point of image 1 is compared with
// a bilinearly resampled 11 x 11 window around the shifted point of image 2, and the shift is
// fitted by Levenberg-Marquardt (two solver steps) on the difference of the two windows after
// removing each window's mean and dividing by its norm (so brightness offset and contrast do not
// matter).
#pragma once

#include <Eigen/Core>

#include "Optimization.h"

// The 121 residuals V1 - V2(shift) of one match.
struct FunctorSubpixelCorrelation : Optimization::Functor<double> {
    static constexpr int _largeur = 11;
    static constexpr int _largeurlargeur = _largeur * _largeur;

    FunctorSubpixelCorrelation() = default;
    // Stores the images (row-major, one byte a pixel, width x height each), the reference
    // position (x, y) in image 1 and the starting position (u, v) in image 2, and fills V1.
    FunctorSubpixelCorrelation(const unsigned char* image1, const unsigned char* image2, int width,
                               int height, double x, double y, double u, double v);

    // Fills V1 with the normalised window of image 1 at (x, y).
    void initV1();
    // The normalised window of image 2 at (u + dx, v + dy); false, with V2 all NaN, when that
    // window leaves the image or is uniform.
    bool calculeV2(Eigen::Matrix<double, 121, 1>& V2, const InputType& shift) const;
    int operator()(const InputType& shift, ValueType& r) const;

    // True when the window centred at (px, py), with the right and lower neighbours of its
    // bilinear samples, lies inside a width x height image.
    static bool windowInside(double px, double py, int width, int height);

    const unsigned char* image1 = nullptr;
    const unsigned char* image2 = nullptr;
    int width = 0, height = 0;
    double x = 0, y = 0;
    double u = 0, v = 0;
    Eigen::VectorXd V1;
    // False when V1 could not be formed (window outside image 1, or uniform).
    bool referenceValid = false;
};

class SubpixelCorrelator {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    // Refines (u, v) in image 2 for the point (x, y) of image 1, in place. The point keeps its
    // position when either window leaves the images (at the start or after the fit), when the
    // reference window or the matched one is uniform, when an image is missing, or when the fit
    // fails.
    void estim(double x, double y, double& u, double& v) const;

    // Set by the caller: the grey image of the reference point, the grey image of the point to
    // refine (row-major, one byte a pixel) and their common size in pixels.
    const unsigned char* image1 = nullptr;
    const unsigned char* image2 = nullptr;
    int width = 0;
    int height = 0;
};
