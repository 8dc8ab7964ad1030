// Internals of the Flash pipeline shared by the regression pipeline and the tests: the deviation
// of the level-0 selection and the steps of the coarse levels.
#pragma once

#include <cstdint>

#include "kq_pipeline.h"

// Deviation of the level-0 winner-take-all selection from the data weight lambda, the coupling
// theta and the hypothesis offset o: 1.4142 * sqrt((lambda + 4 o^2 / (2 theta)) * 81 / 6).
// 4 o^2 is formed in integers (without overflow for any offset), the bracket in single precision,
// the square root and the product in double precision; the result is rounded to single precision.
float flashLevel0Sigma(float lambdaData, float coupling, int32_t offset);
