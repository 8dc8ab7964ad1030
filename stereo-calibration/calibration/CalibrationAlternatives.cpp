/*
 * Closed-form alternatives to the iterative estimators: linear least-squares fits of small
 * rotation, shift, scale and homography models in normalised camera coordinates, a linear fit of
 * the seven rig parameters, statistics of how couples cover the image and of their disparities,
 * and a two-frame rematching that measures how much stereo disparity changed. The model fits share
 * solve, which stacks two rows per used couple and solves them with a thin SVD, and fitNormalised,
 * which feeds solve each couple's normalised left point and displacement and copies the solution
 * out. The couple-list functions only read the couples.
 */
#include "CalibrationAlternatives.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>

#include "Accumulateur.h"
#include "ListeCouplesPoints.h"
#include "MParamsIntrinseques.h"
#include "Matcher.h"
#include "MathUtils.h"

namespace kq::alternatives {
namespace {

// Widest row of the least-squares family.
constexpr int kMaxColumns = 9;

// Two selection rules: the estimators' one (valid and selected) and the one of the affine and
// homography fits, which ignores selection but leaves out contour couples.
bool validSelected(const CalibCouple& c) { return c.valid && c.selected; }
bool validNotContour(const CalibCouple& c) { return c.valid && !c.contour; }

// The two rows of one couple: coefficients of the dx row and of the dy row (zeroed before the
// call) and their right sides.
struct Rows {
    // Zero-initialised, so a model writes only its nonzero coefficients; entries at or past the
    // model's column count are never read.
    double x[kMaxColumns] = {};
    double y[kMaxColumns] = {};
    double bx = 0.0, by = 0.0;
};

// Normalised left point and displacement of a couple.
struct Normalised {
    double xl, yl, dx, dy;
};

Normalised normalise(const CalibCouple& c, const CameraPair& k)
{
    // Each camera uses its own intrinsics: with fx 800 and cx 640, a left x of 720 normalises to
    // 0.1; dx and dy are right minus left in these units.
    const double xl = (c.xLu - k.left.cx) / k.left.fx, yl = (c.yLu - k.left.cy) / k.left.fy;
    const double xr = (c.xRu - k.right.cx) / k.right.fx, yr = (c.yRu - k.right.cy) / k.right.fy;
    return {xl, yl, xr - xl, yr - yl};
}

enum class Fit { TooFew, Solved, Failed };

// Least-squares solution of the 2n x m system whose rows makeRows gives for each used couple,
// in list order. TooFew with no couple or 4 used couples or fewer; Failed when the solution is
// not finite.
template <class Used, class MakeRows>
Fit solve(const std::vector<CalibCouple>& couples, Used used, int m, MakeRows makeRows,
          Eigen::VectorXd& a)
{
    const long n = std::count_if(couples.begin(), couples.end(), used);
    if (n <= 4) return Fit::TooFew;
    // Rows interleave: row 2k holds couple k's dx equation, row 2k + 1 its dy equation.
    Eigen::MatrixXd A(2 * n, m);
    Eigen::VectorXd b(2 * n);
    long k = 0;
    for (const CalibCouple& c : couples) {
        if (!used(c)) continue;
        Rows r;
        makeRows(c, r);
        for (int j = 0; j < m; ++j) {
            A(2 * k, j) = r.x[j];
            A(2 * k + 1, j) = r.y[j];
        }
        b[2 * k] = r.bx;
        b[2 * k + 1] = r.by;
        ++k;
    }
    // The decomposition does not terminate on entries that are not finite.
    if (!A.allFinite() || !b.allFinite()) return Fit::Failed;
    // The thin SVD gives the least-squares solution, and the one of minimum norm when columns are
    // dependent or all zero.
    a = A.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b);
    return a.allFinite() ? Fit::Solved : Fit::Failed;
}

// The fits whose rows come from the normalised points: out receives the solution, the components
// listed in negated with their sign changed.
template <class Used, class MakeRows>
bool fitNormalised(const std::vector<CalibCouple>& couples, const CameraPair& cameras, Used used,
                   int m, MakeRows makeRows, double* out, std::initializer_list<int> negated = {})
{
    Eigen::VectorXd a;
    const Fit fit = solve(
        couples, used, m,
        [&](const CalibCouple& c, Rows& r) {
            const Normalised p = normalise(c, cameras);
            r.bx = p.dx;
            r.by = p.dy;
            makeRows(c, p.xl, p.yl, r);
        },
        a);
    // Too few couples is not a failure: true is returned with out unchanged, so the caller keeps
    // its previous values.
    if (fit == Fit::TooFew) return true;
    if (fit == Fit::Failed) return false;
    for (int j = 0; j < m; ++j) out[j] = a[j];
    // Runs after the copy, so only the listed components change sign.
    for (int j : negated) out[j] = -a[j];
    return true;
}

// The linearised image motion of a small rotation by three angles.
void rotationRows(double xl, double yl, Rows& r)
{
    // At the principal point (xl = yl = 0) only the constant terms remain: dx = -a1 and dy = a0,
    // while the third angle moves points only away from it.
    r.x[0] = xl * yl;
    r.x[1] = -(1.0 + xl * xl);
    r.x[2] = yl;
    r.y[0] = 1.0 + yl * yl;
    r.y[1] = -xl * yl;
    r.y[2] = -xl;
}

}  // namespace

bool fitModel2Params(const std::vector<CalibCouple>& couples, const CameraPair& cameras,
                     double* out, double s)
{
    // Column 0 repeats rotationRows' second column for dx and dy, column 1 is a horizontal shift
    // weighted by s; out[1] holds that shift with its sign changed.
    return fitNormalised(couples, cameras, validSelected, 2,
                         [s](const CalibCouple&, double xl, double yl, Rows& r) {
                             r.x[0] = -(1.0 + xl * xl);
                             r.x[1] = s;
                             r.y[0] = -xl * yl;
                         },
                         out, {1});
}

bool fitAffine2D(const std::vector<CalibCouple>& couples, const CameraPair& cameras, double* out,
                 double z)
{
    // After the three angles, columns 3 and 4 shift x and y and column 5 moves points radially
    // from the principal point, all divided by z; z = 0 makes the rows infinite or NaN, and with
    // more than four couples the call returns false.
    return fitNormalised(
        couples, cameras, validNotContour, 6,
        [z](const CalibCouple&, double xl, double yl, Rows& r) {
            rotationRows(xl, yl, r);
            r.x[3] = -1.0 / z;
            r.x[5] = xl / z;
            r.y[4] = -1.0 / z;
            r.y[5] = yl / z;
        },
        out);
}

bool fitHomographyDLT(const std::vector<CalibCouple>& couples, const CameraPair& cameras,
                      double* out)
{
    // Columns 2 and 3 stay free; offsets of groups 3 and 4 would take columns 2, 3 (x) and
    // 7, 8 (y), where the perspective terms are.
    const long n = std::count_if(couples.begin(), couples.end(), validNotContour);
    // With more than four used couples, any of them outside groups 1 and 2 makes the call return
    // false; with four or fewer the check is skipped and the call returns true with out unchanged.
    if (n > 4)
        for (const CalibCouple& c : couples)
            if (validNotContour(c) && c.group != 1 && c.group != 2) return false;
    return fitNormalised(
        couples, cameras, validNotContour, 9,
        [](const CalibCouple& c, double xl, double yl, Rows& r) {
            // Group 1 puts its x and y offsets in columns 0 and 5, group 2 in columns 1 and 6;
            // column 4 repeats rotationRows' third column and columns 7 and 8 are shared. Columns
            // 2 and 3 stay zero, so the minimum-norm solution gives them 0.
            r.x[c.group - 1] = 1.0;
            r.x[4] = yl;
            r.x[7] = xl * xl;
            r.x[8] = xl * yl;
            r.y[c.group + 4] = 1.0;
            r.y[4] = -xl;
            r.y[7] = xl * yl;
            r.y[8] = yl * yl;
        },
        out);
}

bool fitRotationAndShift(const std::vector<CalibCouple>& couples, const CameraPair& cameras,
                         double* out)
{
    return fitNormalised(
        couples, cameras, validSelected, 4,
        [](const CalibCouple&, double xl, double yl, Rows& r) {
            rotationRows(xl, yl, r);
            // Column 3 is a vertical shift: a value t adds -t to the modelled dy.
            r.y[3] = -1.0;
        },
        out);
}

bool fitModel4Params(const std::vector<CalibCouple>& couples, const CameraPair& cameras,
                     double* out, double s)
{
    return fitNormalised(couples, cameras, validSelected, 4,
                         [s](const CalibCouple&, double xl, double yl, Rows& r) {
                             rotationRows(xl, yl, r);
                             // Column 3 is a horizontal shift weighted by s; out[3] receives it
                             // negated.
                             r.x[3] = s;
                         },
                         out, {3});
}

bool fitModel3Params(const std::vector<CalibCouple>& couples, const CameraPair& cameras,
                     double* out)
{
    return fitNormalised(
        couples, cameras, validSelected, 3,
        [](const CalibCouple&, double xl, double yl, Rows& r) { rotationRows(xl, yl, r); }, out);
}

double fitModelResidual(const std::vector<CalibCouple>& couples)
{
    Eigen::VectorXd a;
    const Fit fit = solve(
        couples, validSelected, 4,
        [](const CalibCouple& c, Rows& r) {
            // Fits xR - xL = a0 + a2 xL and yR - yL = a1 + a3 yL in raw pixels: if the right image
            // is the left scaled by 1 + e about any point, a2 = a3 = e and the result is 1 - e.
            r.x[0] = 1.0;
            r.x[2] = c.xLu;
            r.bx = c.xRu - c.xLu;
            r.y[1] = 1.0;
            r.y[3] = c.yLu;
            r.by = c.yRu - c.yLu;
        },
        a);
    // Too few couples or a failed fit give 1, the value for no scale change.
    return fit == Fit::Solved ? 1.0 - (a[2] + a[3]) * 0.5 : 1.0;
}

bool fitRigLinear(const std::vector<CalibCouple>& couples, int width, int height,
                  Eigen::Matrix<double, 7, 1>& p)
{
    const long n = std::count_if(couples.begin(), couples.end(), validSelected);
    // One row per couple here, and at least ten used couples for the seven unknowns.
    if (n < 10) return false;
    // Integer halves, as in FunctorCalibRig.
    const double cx = width / 2, cy = height / 2;
    Eigen::MatrixXd A(n, 7);
    Eigen::VectorXd b(n);
    long k = 0;
    for (const CalibCouple& c : couples) {
        if (!validSelected(c)) continue;
        const double u = c.xLu - cx, v = c.yLu - cy, ur = c.xRu - cx, vr = c.yRu - cy;
        A.row(k) << 1.0, u, vr, ur - u, ur * v, v * vr, u * vr - ur * v;
        b[k] = vr - v;
        ++k;
    }
    if (!A.allFinite() || !b.allFinite()) return false;
    const Eigen::VectorXd a = A.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b);
    if (!a.allFinite()) return false;
    // p is written only after a finite solution.
    p = a;
    return true;
}

double computeRatioStatistics(const std::vector<CalibCouple>& couples, int width, int height,
                              double& meanX, double& meanY, double& spreadX, double& spreadY,
                              double& fifth)
{
    meanX = meanY = spreadX = spreadY = fifth = 0.0;
    const int cx = width / 2, cy = height / 2;
    // Half the shorter side: for 640 x 480 the inner disc has radius 240 around (320, 240).
    const double radius = std::min(cx, cy);
    int quadrants[4] = {0, 0, 0, 0};
    int inside = 0, outside = 0, n = 0;
    for (const CalibCouple& c : couples) {
        if (!validSelected(c)) continue;
        const double x = c.xLu, y = c.yLu;
        // Points on the centre lines count with the right or lower quadrants.
        if (y < cy && x < cx)
            ++quadrants[0];
        else if (y >= cy && x < cx)
            ++quadrants[1];
        else if (y < cy && x >= cx)
            ++quadrants[2];
        else
            ++quadrants[3];
        if (std::hypot(x - cx, y - cy) < radius)
            ++inside;
        else
            ++outside;
        meanX += x;
        meanY += y;
        ++n;
    }
    // With two used couples or fewer the ratio is 0.
    if (n <= 2) return 0.0;
    meanX /= n;
    meanY /= n;
    double sx = 0.0, sy = 0.0;
    for (const CalibCouple& c : couples) {
        if (!validSelected(c)) continue;
        sx += (meanX - c.xLu) * (meanX - c.xLu);
        sy += (meanY - c.yLu) * (meanY - c.yLu);
    }
    spreadX = 3.0 * std::sqrt(sx / n);
    spreadY = 3.0 * std::sqrt(sy / n);
    const auto [fewest, most] = std::minmax_element(quadrants, quadrants + 4);
    // The +1 keeps an empty region from dividing by zero: quadrant counts 3, 5, 8 and 0 give (0 +
    // 1) / (8 + 1) = 0.11, and a perfect balance gives 1.
    const double q = (*fewest + 1.0) / (*most + 1.0);
    const double ring = (std::min(inside, outside) + 1.0) / (std::max(inside, outside) + 1.0);
    return std::min(q, ring);
}

bool accumulateRotationStatistics(const std::vector<CalibCouple>& couples,
                                  const MParamsIntrinseques& left, double& meanAbsDeviationY,
                                  int* counts, double& deviationX, double& meanY, double& meanX,
                                  double angleDegrees, double scale, bool compensate)
{
    // counts is zeroed here but receives the bins only on success; the other outputs are written
    // only on success.
    std::fill(counts, counts + 4, 0);
    std::vector<double> dxs, dys;
    const double theta = angleDegrees * 3.14159 / 180.0;
    const double cosT = std::cos(theta), sinT = std::sin(theta);
    for (const CalibCouple& c : couples) {
        if (!validSelected(c)) continue;
        // Left minus right, the opposite sign from the fits above.
        double dx = c.xLu - c.xRu, dy = c.yLu - c.yRu;
        if (compensate) {
            const double u = c.xLu - left.cx, v = c.yLu - left.cy;
            // Adds the displacement of rotating the left point by theta about the left principal
            // point, then removes that of scaling it by 1 / scale: with scale 2 and u = 100 the x
            // term removes 50.
            dx += cosT * u - sinT * v - u;
            dy += sinT * u + cosT * v - v;
            dx -= u * (1.0 - 1.0 / scale);
            dy -= v * (1.0 - 1.0 / scale);
        }
        dxs.push_back(dx);
        dys.push_back(dy);
    }
    const int n = static_cast<int>(dxs.size());
    if (n < 5) return false;
    double mx = 0.0, my = 0.0;
    for (int k = 0; k < n; ++k) mx += dxs[k], my += dys[k];
    mx /= n;
    my /= n;
    double sx = 0.0, sumAbs = 0.0;
    int bins[4] = {0, 0, 0, 0};
    for (int k = 0; k < n; ++k) {
        sx += (dxs[k] - mx) * (dxs[k] - mx);
        const double a = std::fabs(dys[k] - my);
        // Absolute vertical deviations go to one-pixel bins, the last open-ended: 1.5 lands in bin
        // 1, 7 in bin 3.
        ++bins[a < 1.0 ? 0 : a < 2.0 ? 1 : a < 3.0 ? 2 : 3];
        sumAbs += a;
    }
    const double dev = std::sqrt(sx / n), mad = sumAbs / n;
    // Non-finite statistics return false with counts left at zero.
    if (!std::isfinite(mx) || !std::isfinite(my) || !std::isfinite(dev) || !std::isfinite(mad))
        return false;
    std::copy(bins, bins + 4, counts);
    meanX = mx;
    meanY = my;
    deviationX = dev;
    meanAbsDeviationY = mad;
    return true;
}

bool computeDisparityStatistics(const std::vector<CalibCouple>& couples, double& high, double& low)
{
    high = low = 0.0;
    std::vector<double> d;
    d.reserve(couples.size());
    // Every couple counts, valid or not, using its raw positions.
    for (const CalibCouple& c : couples)
        if (std::isfinite(c.xR - c.xL)) d.push_back(c.xR - c.xL);
    const int count = static_cast<int>(d.size());
    if (count < 100) return false;
    std::sort(d.begin(), d.end());
    // Five percent of the finite disparities, at most 15: 100 give 5, 400 give 15.
    const int m = std::min(count * 5 / 100, 15);
    // Mode 2 gives a robust mean; the capacity equals the number of values added, so none is
    // overwritten.
    Accumulateur smallest(m), largest(m);
    smallest.setMode(2);
    largest.setMode(2);
    for (int k = 0; k < m; ++k) {
        // Each call returns the statistic so far; low and high keep the last, over all m values.
        low = smallest.addValue(d[k]);
        high = largest.addValue(d[count - 1 - k]);
    }
    return true;
}

double rematchCouples(Matcher& matcher, ListePointsInteret& left, ListePointsInteret& right,
                      ListePointsInteret& previousLeft, ListePointsInteret& previousRight,
                      float threshold, int width, int height)
{
    // Each of the three matching passes must yield at least this many couples.
    constexpr int kMinCouples = 50;
    ListeCouplesPoints stereo, leftTrack, rightTrack;
    // Points the matcher at two point lists and an output list, matches, median-filters with the
    // image size and reports whether enough couples remain.
    auto match = [&](ListePointsInteret& l1, ListePointsInteret& l2, ListeCouplesPoints& out) {
        matcher.setListesPoints(&l1, &l2);
        matcher.setCouplePointsInteret(&out);
        matcher.apparier();
        matcher.filterMatchsMedian(width, height);
        return out.getNbCouples() >= kMinCouples;
    };
    // Extents of level 0 are not halved; the matcher keeps that level.
    matcher.setLevel(0);
    matcher.setParameters(200, 100, threshold, 4, true, true);
    bool enough = match(left, right, stereo);
    if (enough) {
        matcher.setParameters(50, 50, threshold, 4, true, true);
        // The tracking passes match previous points to current ones; the right pass runs only when
        // the left one succeeded.
        enough = match(previousLeft, left, leftTrack) && match(previousRight, right, rightTrack);
    }
    // The couple lists are local: the matcher keeps no pointer to them.
    matcher.setListesPoints(nullptr, nullptr);
    matcher.setCouplePointsInteret(nullptr);
    // Too few couples in any pass gives 0, after the matcher's pointers are cleared.
    if (!enough) return 0.0;

    std::vector<double> changes;
    // Chains previous left, current left, current right and previous right; a track with no stereo
    // partner or no right track is skipped.
    for (int k = 0; k < leftTrack.getNbCouples(); ++k) {
        short pLx, pLy, cLx, cLy;
        leftTrack.GetCoords(k, pLx, pLy, cLx, cLy);
        const int s = stereo.FindPoint1bis(cLx, cLy);
        if (s < 0) continue;
        const short cRx = stereo.getX2(s), cRy = stereo.getY2(s);
        const int r = rightTrack.FindPoint2(cRx, cRy);
        if (r < 0) continue;
        const short pRx = rightTrack.getX1(r), pRy = rightTrack.getY1(r);
        // Change of the disparity vector between frames: previous (30, 1) and current (25, 1) give
        // 5.
        changes.push_back(std::hypot((pRx - pLx) - (cRx - cLx), (pRy - pLy) - (cRy - cLy)));
    }
    std::vector<double> large;
    for (double e : changes)
        if (e > 4.0) large.push_back(e);
    std::sort(large.begin(), large.end());
    const unsigned i = static_cast<unsigned>(large.size());
    // Needs at least one large change and at least a tenth of all changes (integer division: 25
    // changes need 2); the result is their median, selected as in Accumulateur's mode 1, less the
    // 4-pixel threshold.
    if (i >= 1 && i >= changes.size() / 10)
        return select(static_cast<int>(std::floor(i * 0.5)), static_cast<int>(i), large.data()) -
               4.0;
    return 0.0;
}

}  // namespace kq::alternatives
