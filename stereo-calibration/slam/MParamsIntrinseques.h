// One camera's pinhole intrinsics and radial lens-distortion model: pixel corrections (direct or
// through precomputed radial tables) and the three file forms (text, 104-byte binary record,
// per-pixel correction table).
#pragma once

#include <array>
#include <istream>
#include <opencv2/core/matx.hpp>
#include <string>
#include <vector>

class MParamsIntrinseques {
public:
    // Every number 0, model 0, no table.
    MParamsIntrinseques();

    // Each coefficient setter stores its coefficient and raises the model to at least 1 (a1),
    // 2 (a2) or 5 (a3, a4, a5); a changed coefficient or model invalidates the radial tables.
    void Seta1(double v);
    void Seta2(double v);
    void Seta3(double v);
    void Seta4(double v);
    void Seta5(double v);
    // Stores every parameter and marks the object initialised; changed coefficients invalidate the
    // radial tables (they are not rebuilt).
    void SetAll(double fx, double fy, double cx, double cy, int modele, double a1, double a2,
                double a3, double a4, double a5, double p1, double p2, double Xcentre,
                double Ycentre);
    // Model 0, every distortion coefficient 0, both radial tables emptied; the intrinsics and the
    // image centre are kept.
    void SetDistortionNulle();

    // Camera matrix [fx 0 cx; 0 fy cy; 0 0 1].
    cv::Matx33d computeK() const;

    // In-place corrections of a pixel position (pixels) by one radial model: with xn = (x-cx)/fx,
    // yn = (y-cy)/fy and r2 = xn^2 + yn^2, the point moves to cx + fx xn (1 + f), cy + fy yn (1 +
    // f). _1: f = a1 r2. _2: f = (a1 + a2 r2) r2. _5 and _pp: f = a1 r2 + a2 r2^2 + ... + a5 r2^5.
    void CorrigeDistortionReperePixel_1(double& x, double& y) const;
    void CorrigeDistortionReperePixel_2(double& x, double& y) const;
    void CorrigeDistortionReperePixel_5(double& x, double& y) const;
    void CorrigeDistortionReperePixel_pp(double& x, double& y) const;
    // The same radial correction read from the precomputed table (linear interpolation between
    // integer radii). A point within 0.01 pixel of the principal point, or beyond the table, is
    // left unchanged.
    void CorrigeDistortionReperePixel_Precalculs(double& x, double& y) const;
    // Model 1_M, in pixels around the principal point: the forward distortion scales the offset by
    // 1 + a1 r^2 / (4 cy^2); the correction inverts it along the ray through the principal point.
    // The principal point itself, a1 = 0 and an undefined model (cy = 0) leave the point unchanged.
    void AppliqueDistortionReperePixel_1_M(double& x, double& y) const;
    void CorrigeDistortionReperePixel_1_M(double& x, double& y) const;

    // Correction by the active model: the table when it is valid, otherwise model 1, 2 or 5; any
    // other model leaves the point unchanged.
    void CorrigeDistortionReperePixel(double& x, double& y) const
    {
        if (precalculsValides)
            CorrigeDistortionReperePixel_Precalculs(x, y);
        else if (modele == 1)
            CorrigeDistortionReperePixel_1(x, y);
        else if (modele == 2)
            CorrigeDistortionReperePixel_2(x, y);
        else if (modele == 5)
            CorrigeDistortionReperePixel_5(x, y);
    }

    // Rebuilds both radial tables for an image of width x height pixels and returns the size of
    // the inverse table. When the model cannot be tabulated (corrected radii that are not finite,
    // beyond the table limit, or without a bracket for some integer radius) the inverse table is
    // left empty, the tables are not marked valid and 0 is returned.
    int Precalculs(int width, int height);
    // The two steps of Precalculs. PrecalculCorrection fills the correction table at its current
    // size and returns that size; PrecalculApplication rebuilds the inverse table from it and
    // returns its size (0 when it cannot be built). Neither marks the tables valid.
    int PrecalculCorrection();
    int PrecalculApplication();

    // Copies the intrinsics, the coefficients (through the setters, so the model becomes at least
    // 5), the image centre and size from src, then rebuilds the tables for an image twice the
    // principal point plus a margin. p1, p2, the initialised flag and the per-pixel tables are not
    // copied.
    void deepCopy(const MParamsIntrinseques* src);

    // Text form: an empty line, then fx fy cx cy modele a1..a5 p1 p2 Xcentre Ycentre, one a line.
    std::string Write() const;
    // Parses the labelled text form (see the implementation). Returns false and changes nothing
    // when a value is missing, is not a finite number, the model is unknown, a focal length is
    // below 1 pixel or the image centre lies outside [0, 50000].
    bool Read(const std::string& text);

    // The 104-byte record: fx fy cx cy a1..a5 p1 p2 Xcentre Ycentre as little-endian doubles.
    void WriteToBinaryFile(std::ostream& out) const;
    // Reads one record and rebuilds the tables for the centre it holds; the model is kept. A short
    // record, a value that is not finite, a focal length below 1 pixel or a centre outside
    // [0, 50000] changes nothing and sets the stream's failbit.
    void ReadFromBinaryFile(std::istream& in);

    // Per-pixel table file: width, height, origin x, origin y (int32), then width x height X and
    // as many Y doubles, row by row. False, with nothing changed, for a file that cannot be
    // opened or is not a regular file (a directory, a device or a FIFO, refused without waiting
    // for a writer), a size outside 1..16384 (either side), an origin other than (1, 1), a file
    // shorter than its tables, a value that is not finite or beyond 100000 in magnitude, or tables
    // the memory cannot hold; never throws. On success the model is -1, a1..a5 are 0 and the centre
    // is the integer half of the table size.
    bool loadLUT(std::string path);
    bool loadLUT(std::istream& in);

    // Parameters (pixels): focal lengths, principal point, radial and tangential coefficients
    // (p1, p2 are stored and written but used by no correction) and the centre of the image.
    bool initialised;
    double fx, fy, cx, cy;
    double a1, a2, a3, a4, a5;
    double p1, p2;
    double Xcentre, Ycentre;
    // 0 none; 1, 2 or 5 radial; -1 per-pixel table.
    int modele;
    // Direct coefficients k1, k2, p1, p2, k3 of the lens model of the rectification routines.
    std::array<double, 5> distortion;
    // Size of the image this model describes.
    int imageWidth, imageHeight;
    // Per-pixel X and Y tables of the last loadLUT (lutWidth x lutHeight each, row-major).
    std::vector<double> lutX, lutY;
    int lutWidth, lutHeight;

    // Radial tables, rebuilt by Precalculs: the corrected radius at each integer radius, and its
    // inverse at each integer corrected radius.
    bool PrecalculsValides() const { return precalculsValides; }
    const std::vector<double>& TabCorrection() const { return tabCorrection; }
    const std::vector<double>& TabApplication() const { return tabApplication; }
    int TailleTabApplication() const { return tailleTabApplication; }

private:
    // Stores a coefficient and raises the model; invalidates the tables when either changed.
    void setCoefficient(double& coefficient, double v, int minModele);
    bool buildApplication();
    bool readLUT(std::istream& in);
    void clearTables();

    bool precalculsValides;
    std::vector<double> tabCorrection;
    std::vector<double> tabApplication;
    int tailleTabApplication;
};
