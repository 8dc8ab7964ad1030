// The transforms of the sub-pixel window optimiser.
#include "MCorrelationSubpixel.h"

namespace {

// The transforms about reference points start from the point of image 1 and its first match.
void setReferencePoints(double& cx1, double& cy1, double& cx2, double& cy2, double x1, double y1,
                        double x2, double y2)
{
    cx1 = x1;
    cy1 = y1;
    cx2 = x2;
    cy2 = y2;
}

}  // namespace

MTransfoTranslation::MTransfoTranslation(double seuilConvergence, double lambdaMax, int demiFenetre,
                                         int nbIterMax)
    : MCorrelationSubpixel(seuilConvergence, lambdaMax, demiFenetre, nbIterMax)
{
}

void MTransfoTranslation::InitTransfo(double px1, double py1, double x2, double y2)
{
    // The starting offset maps (px1, py1) exactly onto its match (x2, y2).
    params = {x2 - px1, y2 - py1};
}

void MTransfoTranslation::AppliqueTransfo(const std::vector<double>& p, double x, double y,
                                          double& ox, double& oy) const
{
    ox = x + p[0];
    oy = y + p[1];
}

MTransfoEchelle::MTransfoEchelle(double seuilConvergence, double lambdaMax, int demiFenetre,
                                 int nbIterMax)
    : MCorrelationSubpixel(seuilConvergence, lambdaMax, demiFenetre, nbIterMax)
{
}

void MTransfoEchelle::InitTransfo(double px1, double py1, double x2, double y2)
{
    setReferencePoints(cx1, cy1, cx2, cy2, px1, py1, x2, y2);
    // Both scales start at 1 and both offsets at 0, so (cx1, cy1) maps to (cx2, cy2), and a point
    // 3 pixels to the right of it maps to cx2 + 3.
    params = {1, 0, 1, 0};
}

void MTransfoEchelle::AppliqueTransfo(const std::vector<double>& p, double x, double y, double& ox,
                                      double& oy) const
{
    // The scales act on offsets from the image 1 reference point, so changing a scale leaves that
    // point's image unchanged.
    const double dx = x - cx1;
    const double dy = y - cy1;
    ox = cx2 + p[0] * dx + p[1];
    oy = cy2 + p[2] * dy + p[3];
}

MTransfoAffine::MTransfoAffine(double seuilConvergence, double lambdaMax, int demiFenetre,
                               int nbIterMax)
    : MCorrelationSubpixel(seuilConvergence, lambdaMax, demiFenetre, nbIterMax)
{
}

void MTransfoAffine::InitTransfo(double px1, double py1, double x2, double y2)
{
    setReferencePoints(cx1, cy1, cx2, cy2, px1, py1, x2, y2);
    // p[0] and p[4] form the diagonal, p[1] and p[3] the shear, and p[2] and p[5] the offsets;
    // these values give the identity about the reference points.
    params = {1, 0, 0, 0, 1, 0};
}

void MTransfoAffine::AppliqueTransfo(const std::vector<double>& p, double x, double y, double& ox,
                                     double& oy) const
{
    const double dx = x - cx1;
    const double dy = y - cy1;
    ox = cx2 + p[0] * dx + p[1] * dy + p[2];
    oy = cy2 + p[3] * dx + p[4] * dy + p[5];
}

MTransfoHomographie::MTransfoHomographie(double seuilConvergence, double lambdaMax, int demiFenetre,
                                         int nbIterMax)
    : MCorrelationSubpixel(seuilConvergence, lambdaMax, demiFenetre, nbIterMax)
{
}

void MTransfoHomographie::InitTransfo(double px1, double py1, double x2, double y2)
{
    setReferencePoints(cx1, cy1, cx2, cy2, px1, py1, x2, y2);
    params = {1, 0, 0, 0, 1, 0, 0, 0};
}

void MTransfoHomographie::AppliqueTransfo(const std::vector<double>& p, double x, double y,
                                          double& ox, double& oy) const
{
    const double dx = x - cx1;
    const double dy = y - cy1;
    // With p[6] = p[7] = 0, w is 1, so the starting homography equals the affine identity. For
    // example, p[6] = 0.001 and dx = 10 give w = 1.01.
    const double w = p[6] * dx + p[7] * dy + 1;
    ox = cx2 + (p[0] * dx + p[1] * dy + p[2]) / w;
    oy = cy2 + (p[3] * dx + p[4] * dy + p[5]) / w;
}

// Each stage is a complete optimiser built with the cascade's own convergence threshold, lambda
// limit, half-window and iteration cap.
MTransfoCascade::MTransfoCascade(double seuilConvergence, double lambdaMax, int demiFenetre,
                                 int nbIterMax)
    : MCorrelationSubpixel(seuilConvergence, lambdaMax, demiFenetre, nbIterMax),
      translationStage(seuilConvergence, lambdaMax, demiFenetre, nbIterMax),
      affineStage(seuilConvergence, lambdaMax, demiFenetre, nbIterMax),
      homographieStage(seuilConvergence, lambdaMax, demiFenetre, nbIterMax)
{
}

// The cascade fits no parameters of its own; the work happens in the stages, which Optimise runs
// in turn.
void MTransfoCascade::InitTransfo(double, double, double, double) {}

void MTransfoCascade::AppliqueTransfo(const std::vector<double>&, double, double, double&,
                                      double&) const
{
}

void MTransfoCascade::Optimise(const MCharImage& image1, double px1, double py1,
                               const MCharImage& image2, double& x2, double& y2)
{
    // Each stage leaves in (x2, y2) its own mapping of (x1, y1), where the next one starts.
    translationStage.Optimise(image1, px1, py1, image2, x2, y2);
    affineStage.Optimise(image1, px1, py1, image2, x2, y2);
    homographieStage.Optimise(image1, px1, py1, image2, x2, y2);
}

void MTransfoCascade::AppliqueTransformation(double x, double y, double& ox, double& oy) const
{
    // The returned mapping comes from the homography stage alone; the earlier stages reach it only
    // through the (x2, y2) they leave behind.
    homographieStage.AppliqueTransformation(x, y, ox, oy);
}
