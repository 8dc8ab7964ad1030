// Sub-pixel window optimiser: refines the position in a second image of a point known in a first
// image, by fitting a 2-D warp of the window around it (translation, per-axis scale, affine,
// homography, or a cascade of three) with a Levenberg-Marquardt loop on the sum of squared
// differences of the two zero-mean, unit-length windows. The images are not owned and must
// outlive the call to Optimise.
#pragma once

#include <vector>

#include "MCharImage.h"

class MCorrelationSubpixel {
public:
    // Initial parameters of the transform for a point (x1, y1) of image 1 first matched to
    // (x2, y2) of image 2: with them the transform maps (x1, y1) to (x2, y2).
    virtual void InitTransfo(double x1, double y1, double x2, double y2) = 0;
    // Maps the point (x, y) of image 1 into image 2 with the given parameters.
    virtual void AppliqueTransfo(const std::vector<double>& params, double x, double y, double& ox,
                                 double& oy) const = 0;
    virtual ~MCorrelationSubpixel();
    // Refines (x2, y2), the approximate match in im2 of (x1, y1) in im1, in place. A window of
    // constant grey level in im1 carries nothing to match: (x2, y2) are left as passed.
    virtual void Optimise(const MCharImage& im1, double x1, double y1, const MCharImage& im2,
                          double& x2, double& y2);
    // Maps (x, y) of image 1 with the fitted parameters.
    virtual void AppliqueTransformation(double x, double y, double& ox, double& oy) const;

    const std::vector<double>& parameters() const { return params; }

protected:
    // demiFenetre r >= 0: windows of (2r + 1)² samples.
    MCorrelationSubpixel(double seuilConvergence, double lambdaMax, int demiFenetre, int nbIterMax);
    MCorrelationSubpixel(const MCorrelationSubpixel&) = default;
    MCorrelationSubpixel& operator=(const MCorrelationSubpixel&) = default;

    // V1 = the centred, unit-length window of im1 around (x1, y1); returns its norm before
    // normalisation (0 for a flat window, which is left all zero).
    double InitV1();
    // out = the centred, unit-length window of im2 warped by params; returns its norm (0 for a
    // flat window, left all zero).
    double CalculeV2(std::vector<double>& out, const std::vector<double>& p);
    // Sum of squared differences between V1 and the warped window, which is left in V2.
    double Cout_LM(const std::vector<double>& p);
    double MoinsScore(const std::vector<double>& p) { return Cout_LM(p); }
    // Damped Gauss-Newton fit of params, at most nbIterMax + 2 steps. Leaves params unchanged
    // when V1 is flat.
    void Optimise_LM();
    // Steepest descent in nbIterMax rounds of a 20-step line search; a round with a zero
    // gradient leaves params unchanged and ends the descent.
    void Optimise_Gradient();

    std::vector<double> params;
    double x1 = 0.0;
    double y1 = 0.0;
    double cx1 = 0.0;
    double cy1 = 0.0;
    double cx2 = 0.0;
    double cy2 = 0.0;
    const MCharImage* im1 = nullptr;
    const MCharImage* im2 = nullptr;
    std::vector<double> V1;
    std::vector<double> V2;
    int demiFenetre;
    int nbIterMax;
    double seuilConvergence;
    double lambdaMax;

private:
    bool referenceIsFlat() const;
    // Window of image img at the points (x1 + i, y1 + j) mapped by map, centred and normalised.
    template <class Map>
    double sampleWindow(const MCharImage& img, std::vector<double>& out, Map map) const;
};

// ox = x + p0, oy = y + p1; starts at (x2 - x1, y2 - y1).
class MTransfoTranslation : public MCorrelationSubpixel {
public:
    explicit MTransfoTranslation(double seuilConvergence = 0.999, double lambdaMax = 1e12,
                                 int demiFenetre = 5, int nbIterMax = 40);
    void InitTransfo(double x1, double y1, double x2, double y2) override;
    void AppliqueTransfo(const std::vector<double>& params, double x, double y, double& ox,
                         double& oy) const override;
};

// Per-axis scale about the two reference points: ox = cx2 + p0 dx + p1, oy = cy2 + p2 dy + p3,
// with dx = x - cx1, dy = y - cy1; starts at (1, 0, 1, 0).
class MTransfoEchelle : public MCorrelationSubpixel {
public:
    explicit MTransfoEchelle(double seuilConvergence = 0.999, double lambdaMax = 1e12,
                             int demiFenetre = 5, int nbIterMax = 40);
    void InitTransfo(double x1, double y1, double x2, double y2) override;
    void AppliqueTransfo(const std::vector<double>& params, double x, double y, double& ox,
                         double& oy) const override;
};

// ox = cx2 + p0 dx + p1 dy + p2, oy = cy2 + p3 dx + p4 dy + p5; starts at (1, 0, 0, 0, 1, 0).
class MTransfoAffine : public MCorrelationSubpixel {
public:
    explicit MTransfoAffine(double seuilConvergence = 0.999, double lambdaMax = 1e12,
                            int demiFenetre = 5, int nbIterMax = 40);
    void InitTransfo(double x1, double y1, double x2, double y2) override;
    void AppliqueTransfo(const std::vector<double>& params, double x, double y, double& ox,
                         double& oy) const override;
};

// w = p6 dx + p7 dy + 1, ox = cx2 + (p0 dx + p1 dy + p2) / w, oy = cy2 + (p3 dx + p4 dy + p5) / w;
// starts at (1, 0, 0, 0, 1, 0, 0, 0).
class MTransfoHomographie : public MCorrelationSubpixel {
public:
    explicit MTransfoHomographie(double seuilConvergence = 0.999, double lambdaMax = 1e12,
                                 int demiFenetre = 5, int nbIterMax = 40);
    void InitTransfo(double x1, double y1, double x2, double y2) override;
    void AppliqueTransfo(const std::vector<double>& params, double x, double y, double& ox,
                         double& oy) const override;
};

// Translation, then affine, then homography, each started from the previous result; all three
// run with the cascade's settings. The fitted mapping is that of the homography.
class MTransfoCascade : public MCorrelationSubpixel {
public:
    explicit MTransfoCascade(double seuilConvergence = 0.999, double lambdaMax = 1e12,
                             int demiFenetre = 5, int nbIterMax = 40);
    // The stages initialise themselves; the cascade has no parameters of its own.
    void InitTransfo(double x1, double y1, double x2, double y2) override;
    // Leaves (ox, oy) as they are: the cascade has no parameters of its own.
    void AppliqueTransfo(const std::vector<double>& params, double x, double y, double& ox,
                         double& oy) const override;
    void Optimise(const MCharImage& im1, double x1, double y1, const MCharImage& im2, double& x2,
                  double& y2) override;
    void AppliqueTransformation(double x, double y, double& ox, double& oy) const override;

    const MTransfoTranslation& translation() const { return translationStage; }
    const MTransfoAffine& affine() const { return affineStage; }
    const MTransfoHomographie& homographie() const { return homographieStage; }

private:
    MTransfoTranslation translationStage;
    MTransfoAffine affineStage;
    MTransfoHomographie homographieStage;
};
