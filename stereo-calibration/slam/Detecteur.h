// Interest-point detector interface: input image, output point list, owned descriptor, corner
// candidates, dominant orientations and best-candidate selection.
#pragma once

#include <memory>
#include <vector>

#include "Descripteur.h"
#include "GaussPrecompute.h"
#include "ListePointsInteret.h"
#include "MUtils.h"
#include "PointCandidat.h"

class Detecteur {
public:
    // Side of the selection grid (8 x 8 cells).
    static constexpr int kBuckets = 8;
    static constexpr int kNbBins = 18;

    Detecteur();
    virtual ~Detecteur();
    Detecteur(const Detecteur&) = delete;
    Detecteur& operator=(const Detecteur&) = delete;

    // Fills the descriptors of the output list with the descriptor (upright ones unless
    // oriented, plus the oriented ones of full records); returns the number of points. 0 when
    // no descriptor, image or list is set.
    virtual int computeDescriptors(bool oriented);
    // Detects the points of the image into the output list; returns their number.
    virtual int extractInterestPoints() = 0;
    // extractInterestPoints() then computeDescriptors(false); returns the detection's result.
    virtual int extractInterestPointsWithDescriptor();

    // The grey input (w*h bytes, rows packed, not owned) and its size.
    void setImage(uchar* image, int w, int h);
    // Stored only.
    void setImageRGB(uchar* image, int w, int h);
    // The output list (not owned).
    void setListePointsInteret(ListePointsInteret* l) { liste = l; }
    void setMode(int m) { mode = m; }
    void setFlux(int f) { flux = f; }
    void setLevel(int l) { level = l; }
    // Owns d; the previous descriptor is destroyed unless it is d itself.
    void setAlgoDescripteur(Descripteur* d);
    Descripteur* getAlgoDescripteur() const { return algo.get(); }
    bool checkListePointsInteret() const { return true; }
    bool checkDescripteur() const { return true; }

    // Runs the steps of the mode: 1 detection, 2 upright descriptors, 3 both, 4 orientations of
    // the full records, 6 orientations then oriented descriptors, 7 detection, orientations and
    // upright descriptors; any other mode does nothing. 0 when no image is set.
    int update();

    // Up to 4 dominant gradient orientations (radians, in [-pi, pi)) around (x, y) of an image
    // of row stride w and h rows, from an 18-bin histogram weighted by the 13x13 Gaussian;
    // returns their number (0 for a flat patch, out untouched). Samples whose differences
    // would leave the image are skipped.
    int computeOrientation(const uchar* image, int w, int h, double x, double y, double scale,
                           double* out) const;
    // The orientations of a gradient histogram of 18 bins of 20 degrees from -pi: its peaks
    // (maxima of 7 circular bins), the 4 largest, those at least half of the largest, refined
    // by a parabola. Returns their number.
    static int orientationsFromHistogram(const double* histogram, double* out);
    // Up to 3 orientations of every full record of l, in orientation slots 1 .. k; the count
    // becomes k + 1. Missing records are skipped.
    void computeAllOrientations(const uchar* image, int w, int h, ListePointsInteret* l) const;
    // Moves the best candidates (all of them, or spread over the 8x8 grid) into the output list;
    // returns the number of points in the list.
    int selectBestInterestPoints(bool buckets);

    // Parabola A t² + B t + C through (-1, a), (0, b), (1, c); A must not be positive.
    static void ajusteParabole(double a, double b, double c, double& A, double& B, double& C);
    // Abscissa of the vertex of that parabola, in [-1, 1]; 0 when it is (nearly) flat.
    static double sommetParabole(double a, double b, double c);

    int bucketCounts[kBuckets * kBuckets] = {};
    int nbPointsMax = 200;
    ListePointsInteret* liste = nullptr;
    std::vector<PointCandidat> candidates;
    int width = 0;
    int height = 0;
    std::unique_ptr<GaussPrecompute> gauss;
    int mode = 3;
    int flux = 0;
    int level = 0;

protected:
    std::unique_ptr<Descripteur> algo;
    uchar* image = nullptr;
    uchar* imageRGB = nullptr;
};

// Fast arctangent of y / x in single precision (error below 0.005 rad), in [-pi, pi].
float fast_atan2f(float y, float x);
