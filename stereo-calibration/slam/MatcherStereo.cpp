/*
 * Pairs stereo points by descriptor distance under an epipolar constraint, and checks a
 * fundamental matrix against unconstrained matches. apparierStereo reuses the base class's run
 * setup, candidate ranking and couple recording. It replaces the vertical window with the distance
 * to the epipolar line that F gives for each point of list 1. verifierMatriceFondamentale runs the
 * base matcher, then measures how far the undistorted partners lie from those lines. Both write
 * into the shared couple list.
 */
#include "MatcherStereo.h"

#include <cmath>
#include <cstdint>
#include <iostream>

#include "Chrono.h"
#include "Descripteur.h"
#include "KqAssert.h"
#include "SplitCout.h"

namespace {

// The fewest couples that allow a verdict, and the smallest share, in percent, that must lie
// within the epipolar limit.
constexpr int kMinCouplesVerified = 10;
constexpr int kMinPercentVerified = 80;

// Distance from (x, y) to the line a x + b y + c = 0. A zero line (F = 0) gives NaN, which no
// limit test rejects.
double distanceToLine(const Eigen::Vector3d& line, double x, double y)
{
    // The line's value at the point is divided by the length of its normal. Example: the line (1,
    // 0, -100), that is x = 100, is 3 away from (103, 7).
    return std::abs(line[0] * x + line[1] * y + line[2]) /
           std::sqrt(line[0] * line[0] + line[1] * line[1]);
}

Eigen::Vector3d epipolarLine(const Eigen::Matrix3d& F, double x, double y)
{
    // The homogeneous product (a, b, c) is the line a x + b y + c = 0 in image 2.
    return F * Eigen::Vector3d(x, y, 1.0);
}

// Truncation toward zero to a signed 16-bit coordinate, saturated at its range.
int16_t toCoordinate(double v)
{
    // Example: 123.9 gives 123 and -0.7 gives 0. Values at or past the 16-bit range stay at its
    // ends, so a far-off position still compares without overflow.
    const double t = std::trunc(v);
    if (t <= INT16_MIN) return INT16_MIN;
    if (t >= INT16_MAX) return INT16_MAX;
    return static_cast<int16_t>(t);
}

}  // namespace

// getUnique keeps the base default for the one-couple-per-point rule.
MatcherStereo::MatcherStereo() { setParameters(1000000, 1000000, 2.0f, 4, true, getUnique()); }

void MatcherStereo::setIntrinsicAndExtrinsicParameters(const Eigen::Matrix3d& f) { F = f; }

int MatcherStereo::apparierStereo()
{
    Chrono timer;
    const Debut d = commencerAppariement();

    SplitCout& log = getLogFile();
    if (log.getLevel() > 2) {
        log << "Appariemment stereo avec le descripteur : " << descripteur << ", seuil: " << seuil
            << ", ambiguitie: " << (ambiguite ? "on" : "off") << ", xRoi: " << xRoi
            << ", yRoi: " << yRoi << ", level : " << level
            << "(distance epip. max : " << distanceEpipolaireMax << ")" << std::endl;
    }

    int accepted = 0, aboveThreshold = 0, ambiguous = 0;
    const std::vector<PreciseKeyPoint>& precise2 = _listePI2->lstPreciseKeyPoint;
    for (std::size_t i = 0; i < d.count1; ++i) {
        const PointXYDesc& p1 = liste1->lstXYDesc[i];
        const int x1 = p1.x;
        // Computed once per point of list 1, from its integer position, and used for every
        // candidate.
        const Eigen::Vector3d line = epipolarLine(F, p1.x, p1.y);
        Candidats c;
        for (std::size_t j = 0; j < d.count2; ++j) {
            KQ_ASSERT_TEXT(j < precise2.size(), "j < (int)_listePI2->lstPreciseKeyPoint.size()");
            const PreciseKeyPoint& q = precise2[j];
            // List 2 must hold an undistorted record for each indexable point, and the assertion
            // rejects a coordinate of exactly -1.
            KQ_ASSERT_TEXT(q.x_norm != -1. && q.y_norm != -1.,
                           "_listePI2->lstPreciseKeyPoint[j].x_norm != -1. && "
                           "_listePI2->lstPreciseKeyPoint[j].y_norm != -1.");
            // An undistorted position that is not a number lies nowhere.
            if (std::isnan(q.x_norm) || std::isnan(q.y_norm)) continue;
            // Both tests below use the truncated undistorted position of list 2 against list 1's
            // integer position.
            const int x2 = toCoordinate(q.x_norm);
            const int y2 = toCoordinate(q.y_norm);
            // There is no y window here; the epipolar distance takes its place.
            if (!(x1 - d.wx < x2 && x2 < x1 + d.wx)) continue;
            if (distanceToLine(line, x2, y2) > distanceEpipolaireMax) continue;
            c.proposer(distanceDescripteurs(p1.desc, _listePI2->lstXYDesc[j].desc),
                       static_cast<int>(j));
        }
        // Points without a candidate are not counted here; the log derives them as hors ROI from
        // the other counts.
        if (c.bestIndex < 0) continue;
        if (c.best > d.maxDist) {
            ++aboveThreshold;
            continue;
        }
        // This is the same 1.5 ratio test as in the base matcher.
        if (ambiguite && c.best * 1.5 > static_cast<double>(c.second)) {
            ++ambiguous;
            continue;
        }
        ++accepted;
        garderCouple(c.best, static_cast<int>(i), c.bestIndex);
    }

    if (log.getLevel() > 1) {
        const std::size_t size1 = liste1->lstXYDesc.size();
        log << "Nb de points testes : " << size1 << " (I1 ou IG) <-> "
            << _listePI2->lstXYDesc.size() << " (I2 ou ID), acceptes : " << accepted
            << ", Sup. seuil : " << aboveThreshold << ", ambigus : " << ambiguous
            << ", hors ROI : " << (size1 - accepted - aboveThreshold - ambiguous) << std::endl;
        log << "Nb de couples trouves : " << accepted << std::endl;
    }
    // Printed on standard output at every log level.
    std::cout << "Chrono matching : " << timer.elapsed() << std::endl;
    return accepted;
}

bool MatcherStereo::verifierMatriceFondamentale()
{
    SplitCout& log = getLogFile();
    if (log.getLevel() > 4) log << "Stereo : Verification de la matrice fondamentale" << std::endl;
    // apparier does not use F, so F plays no part in choosing the couples it is measured on.
    apparier();

    const int n = couples->getNbCouples();
    double sum = 0.0;
    int within = 0;
    for (int k = 0; k < n; ++k) {
        double x1, y1, x2, y2;
        // The partners' undistorted positions are measured against the line of list 1's
        // undistorted point.
        couples->GetCoordsNonDistordues(k, x1, y1, x2, y2);
        const double d = distanceToLine(epipolarLine(F, x1, y1), x2, y2);
        sum += d;
        // A NaN distance, as when F is all zero, does not count as within the limit.
        if (d < distanceEpipolaireMax) ++within;
    }
    if (log.getLevel() > 1) {
        // Without couples there is no distance to average: the mean is printed as 0.
        log << "Stereo : distanceMoyenne entre les points apparies et leur reprojection sur la "
               "droite epipolaire : "
            << (n > 0 ? sum / n : 0.0) << std::endl;
    }
    if (n < kMinCouplesVerified) {
        if (log.getLevel() != 0) {
            log << "Stereo: trop peu d'appariemments (" << n
                << ") pour verifier la matrice fondamentale..." << std::endl;
        }
        return false;
    }
    // The percentage is truncated: 17 of 21 gives 80 and passes, while 16 of 21 gives 76 and
    // fails.
    const int pct = 100 * within / n;
    if (log.getLevel() != 0) {
        log << "Stereo: verification de la matrice fondamentale : " << pct
            << " % des couples verifient la contrainte epipolaire." << std::endl;
    }
    if (pct >= kMinPercentVerified) return true;
    // Written at every log level, followed by F.
    log << "Stereo: moins de 80%% des appariemments (" << pct
        << ") verifient la contrainte epipolaire... Il faut verifier la matrice fondamentale : "
        << std::endl
        << F << std::endl;
    return false;
}
