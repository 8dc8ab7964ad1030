// Alternative estimations over a list of calibration couples: linear least-squares fits of
// small-motion models between the left and the right points, the linear start of the
// seven-parameter rig fit, statistics of the couple geometry and of the disparities, and the
// frame-to-frame change of the stereo displacement. The calibration engine runs them on its own
// couples, camera models and point lists and smooths their outputs through its statistics banks.
//
// Notation for one couple, with the full-resolution camera models: normalised left point
// xl = (xLu - cxL) / fxL, yl = (yLu - cyL) / fyL, normalised right point likewise with the right
// model, dx = xr - xl, dy = yr - yl. Each fit solves its 2n x m system (two rows per used couple,
// in list order) in the least-squares sense by a singular value decomposition, with the
// minimum-norm solution for rank-deficient columns.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "CalibCouple.h"

class ListePointsInteret;
class Matcher;
class MParamsIntrinseques;

namespace kq::alternatives {

// The two full-resolution camera models whose fx, fy, cx, cy normalise the points.
struct CameraPair {
    const MParamsIntrinseques& left;
    const MParamsIntrinseques& right;
};

// Every fit below: with no couple, or 4 used couples or fewer, out is left as it is and the
// result is true. A solution that is not finite leaves out unchanged and gives false.
//
// Small rotation (three angles a0..a2 in the rows of fitModel3Params) and a horizontal shift
// scaled by s; used couples valid and selected. Rows (-(1 + xl^2), s) for dx and (-xl yl, 0)
// for dy; out[0] = a0, out[1] = -a1.
bool fitModel2Params(const std::vector<CalibCouple>& couples, const CameraPair& cameras,
                     double* out, double s);
// Small rotation and a translation over a plane at distance z; used couples valid and not
// contour. out[0..5] = a0..a5.
bool fitAffine2D(const std::vector<CalibCouple>& couples, const CameraPair& cameras, double* out,
                 double z);
// Rotation about the optical axis (out[4]), perspective terms (out[7], out[8]) and one x and one
// y offset per couple group: group 1 in out[0] and out[5], group 2 in out[1] and out[6]; used
// couples valid and not contour. The nine columns hold no offsets of further groups: a used
// couple whose group is not 1 or 2 makes the fit refuse (false, out unchanged).
bool fitHomographyDLT(const std::vector<CalibCouple>& couples, const CameraPair& cameras,
                      double* out);
// Small rotation (out[0..2]) and a vertical offset (out[3]); used couples valid and selected.
bool fitRotationAndShift(const std::vector<CalibCouple>& couples, const CameraPair& cameras,
                         double* out);
// Small rotation (out[0..2]) and a horizontal shift scaled by s (out[3] = -a3); used couples
// valid and selected.
bool fitModel4Params(const std::vector<CalibCouple>& couples, const CameraPair& cameras,
                     double* out, double s);
// Small rotation alone: rows (xl yl, -(1 + xl^2), yl) for dx and (1 + yl^2, -xl yl, -xl) for
// dy; out[0..2] = a0..a2; used couples valid and selected.
bool fitModel3Params(const std::vector<CalibCouple>& couples, const CameraPair& cameras,
                     double* out);
// An offset and a scale per axis in pixels: xRu - xLu = a0 + a2 xLu, yRu - yLu = a1 + a3 yLu
// over the valid and selected couples; returns 1 - (a2 + a3) / 2, and 1.0 with 4 used couples
// or fewer or a solution that is not finite.
double fitModelResidual(const std::vector<CalibCouple>& couples);

// Linear start of the rig fit over the valid and selected couples: with u = xLu - cx,
// v = yLu - cy, u' = xRu - cx, v' = yRu - cy and (cx, cy) = (width / 2, height / 2) in integers,
// one row (1, u, v', u' - u, u' v, v v', u v' - u' v) with right side v' - v per couple. False
// (p unchanged) with fewer than 10 used couples or a solution that is not finite.
bool fitRigLinear(const std::vector<CalibCouple>& couples, int width, int height,
                  Eigen::Matrix<double, 7, 1>& p);

// Spread of the valid and selected couples over an image of width x height pixels: returns
// min(q, c) with q = (smallest + 1) / (largest + 1) of the four quadrant counts around the
// centre and c the same of the counts inside and outside the centred circle of radius
// min(cx, cy): 1.0 for couples spread evenly, near 0 for couples gathered in one region.
// meanX, meanY are the mean left positions, spreadX, spreadY three standard deviations of
// them; fifth is 0. With no couple every output is 0; with 2 used couples or fewer the result
// is 0 and meanX, meanY hold the sums of the positions.
double computeRatioStatistics(const std::vector<CalibCouple>& couples, int width, int height,
                              double& meanX, double& meanY, double& spreadX, double& spreadY,
                              double& fifth);

// Displacements left minus right (pixels) of the valid and selected couples, optionally
// compensated for a rotation by angleDegrees about the left principal point and a scale
// (u, v = the left point relative to the left model's cx, cy): (dx, dy) += M (u, v) - (u, v),
// then minus (u, v) (1 - 1 / scale). meanX, meanY are their means, deviationX the standard
// deviation of dx; counts[0..3] count |dy - meanY| below 1, 2, 3 and the rest, and
// meanAbsDeviationY is its mean. False with fewer than 5 used couples or results that are not
// finite (counts are zeroed first in every case).
bool accumulateRotationStatistics(const std::vector<CalibCouple>& couples,
                                  const MParamsIntrinseques& left, double& meanAbsDeviationY,
                                  int* counts, double& deviationX, double& meanY, double& meanX,
                                  double angleDegrees, double scale, bool compensate);

// Robust means (median/MAD-filtered) of the m smallest (low) and the m largest (high)
// horizontal disparities xR - xL of all couples, m = min(count * 5 / 100, 15). False, both 0,
// with fewer than 100 couples; couples whose disparity is not finite are left out of the count.
bool computeDisparityStatistics(const std::vector<CalibCouple>& couples, double& high, double& low);

// How much the stereo displacement of the points changed since the previous frame: matches the
// current left and right lists (the matcher at level 0, which stays set) and each previous list
// with its current one, chains previous left -> current left -> current right -> previous right
// and returns the upper median of the changes above 4 pixels minus 4 when at least a tenth of
// the chains changed that much; 0 otherwise, and with fewer than 50 couples in any matching.
// Chains that break (a point without a couple) are skipped.
double rematchCouples(Matcher& matcher, ListePointsInteret& left, ListePointsInteret& right,
                      ListePointsInteret& previousLeft, ListePointsInteret& previousRight,
                      float threshold, int width, int height);

}  // namespace kq::alternatives
