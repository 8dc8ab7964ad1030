// Calibration couples built by hand for the tests of their consumers.
#pragma once

#include "CalibCouple.h"

namespace kqtest {

// A valid, selected couple from (xl, yl) to (xr, yr), raw = undistorted.
inline CalibCouple selectedCouple(double xl, double yl, double xr, double yr)
{
    CalibCouple c;
    c.xL = c.xLu = xl;
    c.yL = c.yLu = yl;
    c.xR = c.xRu = xr;
    c.yR = c.yRu = yr;
    c.valid = c.selected = true;
    return c;
}

}  // namespace kqtest
