// Numeric helpers: quickselect, random index triples and the angle between two directions.
#pragma once

#include <Eigen/Core>

// The k-th smallest (0-based) of a[0..n-1], 0 <= k < n; reorders a in place.
double select(int k, int n, double* a);
// Three pairwise different random indices in 0..n-1 (n >= 3), from the C library's generator.
void Tirage3Indices(int n, int* out);
// Angle in radians, in [0, pi/2], between the lines of a and b (a and -a give 0); NaN when a
// vector is zero.
double angularDeviation(Eigen::Vector3d a, const Eigen::Vector3d& b);
