// Normal deviates from the C library's generator (never seeded by the library, so a process
// draws the same sequence unless its host seeds it), and a radial distortion of pixel positions.
// Each generator caches its second deviate in a process-wide static.
#pragma once

#include <Eigen/Core>

// Normal deviate of the given mean and standard deviation, Box-Muller in its trigonometric
// form: two draws give two deviates, the second returned by the next call.
double randn_trig(double mean, double sigma);
// The same by the polar method.
double randn_notrig(double mean, double sigma);
// randn_trig(mean, sigma).
double SampleNormal(double mean, double sigma);

// Distorts the pixel position (p.x, p.y) in place by the radial model
// 1 + k1 r^2 + k2 r^4 + k3 r^6 of its normalised position; p.z is unchanged.
void appliquerDistorsion(Eigen::Vector3d& p, double fx, double fy, double cx, double cy, double k1,
                         double k2, double k3);
