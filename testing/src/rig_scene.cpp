/*
 * Renders a calibrated stereo rig looking at textured planar surfaces by ray casting, for one or
 * many rig positions, with per-pixel depth for the left view. renderRigSequence builds a RigRays
 * per motion, then one dead-leaves texture per surface covering what every frame's views see, so a
 * surface point keeps its colour across frames and views. Each pixel averages supersampled rays
 * that hit the nearest surface, and the degradation step follows. makeRig, projectPoint and
 * pixelRay define the camera model with one radial coefficient.
 */
#include "fixtures/rig_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <stdexcept>

#include "render_support.h"

namespace kq::fixtures {
namespace {

struct Ray {
    cv::Vec3d origin, direction;  // world (left camera) frame
};

// Rays of both cameras in the world frame, for the rig at its first place or moved by a motion.
class RigRays {
public:
    // RigRays keeps a reference to the rig, so the rig must outlive it. rightCentre_ is the right
    // camera centre in the left frame, -R^T T, and moved_ lets an identity motion skip the
    // transform.
    explicit RigRays(const Rig& rig, const RigMotion& motion = {})
        : rig_(rig),
          motion_(motion),
          moved_(motion.R != cv::Matx33d::eye() || motion.t != cv::Vec3d(0, 0, 0)),
          rightCentre_(-(rig.R.t() * rig.T))
    {
    }
    Ray ray(bool leftView, double x, double y) const
    {
        const Camera& c = leftView ? rig_.left : rig_.right;
        const cv::Vec3d d = pixelRay(c, {x, y});
        // In the (moved) left camera's frame.
        const Ray local = leftView ? Ray{cv::Vec3d(0, 0, 0), d} : Ray{rightCentre_, rig_.R.t() * d};
        if (!moved_) return local;
        // A motion maps a point p of the moved frame to the world as R^T (p - t), and maps
        // directions by R^T alone.
        return {motion_.R.t() * (local.origin - motion_.t), motion_.R.t() * local.direction};
    }

private:
    const Rig& rig_;
    RigMotion motion_;
    bool moved_;
    cv::Vec3d rightCentre_;
};

// Distance along the ray to the surface, or infinity; (s, t) are the surface coordinates.
double intersect(const Surface& f, const Ray& r, double& s, double& t)
{
    // The plane normal is u x v; a ray almost parallel to the plane misses.
    const cv::Vec3d n = f.u.cross(f.v);
    const double denom = n.dot(r.direction);
    if (std::fabs(denom) < 1e-12) return std::numeric_limits<double>::infinity();
    const double lambda = n.dot(f.origin - r.origin) / denom;
    // Hits at or behind the ray origin are rejected.
    if (lambda <= 0.0) return std::numeric_limits<double>::infinity();
    const cv::Vec3d p = r.origin + lambda * r.direction - f.origin;
    // s and t are the projections of the hit, relative to the surface origin, onto u and v.
    s = p.dot(f.u);
    t = p.dot(f.v);
    // A width or height of zero or less leaves the surface unbounded along that axis.
    if (f.width > 0.0 && (s < 0.0 || s >= f.width)) return std::numeric_limits<double>::infinity();
    if (f.height > 0.0 && (t < 0.0 || t >= f.height))
        return std::numeric_limits<double>::infinity();
    return lambda;
}

struct Hit {
    int surface = -1;
    double lambda = std::numeric_limits<double>::infinity(), s = 0.0, t = 0.0;
};

Hit castRay(const RigScene& scene, const Ray& r)
{
    Hit best;
    for (int k = 0; k < static_cast<int>(scene.surfaces.size()); ++k) {
        double s = 0.0, t = 0.0;
        const double lambda = intersect(scene.surfaces[k], r, s, t);
        // The strict comparison keeps the earlier surface when distances are equal; surface stays
        // -1 when nothing is hit.
        if (lambda < best.lambda) best = {k, lambda, s, t};
    }
    return best;
}

// The texture of a surface spans the (s, t) points that rays through the borders of both images
// of every frame reach, with a margin; its texels are about 1 / supersampling left pixels at the
// origin's depth.
detail::Texture makeSurfaceTexture(const Rig& rig, const RigScene& scene,
                                   const std::vector<RigRays>& frames, int k)
{
    const Surface& f = scene.surfaces[k];
    // Size of a left pixel at the origin's depth, with the depth floored at 1e-6. Example: depth 2
    // and fx 500 give 0.004 per pixel.
    const double metresPerPixel = std::max(f.origin[2], 1e-6) / rig.left.fx;
    double s0 = std::numeric_limits<double>::infinity(), t0 = s0, s1 = -s0, t1 = -s0;
    const int steps = 16;
    for (const RigRays& rays : frames)
        for (bool leftView : {true, false})
            for (int i = 0; i <= steps; ++i)
                for (int j = 0; j <= steps; ++j) {
                    // Only the 17 points along each image border are traced; interior grid points
                    // are skipped.
                    if (i != 0 && i != steps && j != 0 && j != steps) continue;
                    // Sample points run from the pixel edge -0.5 to width - 0.5.
                    const double x = -0.5 + rig.size.width * static_cast<double>(i) / steps;
                    const double y = -0.5 + rig.size.height * static_cast<double>(j) / steps;
                    Surface unbounded = f;
                    // Bounds are dropped so that border rays missing the rectangle still extend
                    // the range; the range is clipped to the surface's extent afterwards.
                    unbounded.width = unbounded.height = 0.0;
                    double s = 0.0, t = 0.0;
                    if (!std::isfinite(intersect(unbounded, rays.ray(leftView, x, y), s, t)))
                        continue;
                    s0 = std::min(s0, s), s1 = std::max(s1, s), t0 = std::min(t0, t),
                    t1 = std::max(t1, t);
                }
    // If no border ray meets the plane, s0 stays infinite and s1 minus infinite, and a square one
    // pixel wide is used instead.
    if (!(s0 <= s1)) s0 = t0 = 0.0, s1 = t1 = metresPerPixel;  // the surface is never seen
    if (f.width > 0.0) s0 = std::max(s0, 0.0), s1 = std::min(s1, f.width);
    if (f.height > 0.0) t0 = std::max(t0, 0.0), t1 = std::min(t1, f.height);
    const double margin = 4.0 * metresPerPixel;
    // Clipping can put the end before the start; this keeps the extent non-negative.
    s1 = std::max(s0, s1);
    t1 = std::max(t0, t1);
    // Texels per unit are supersampling per left pixel, rectangle sides given in pixels are
    // converted to units, and the surface index selects the seed stream.
    return detail::makeDeadLeaves(
        s0 - margin, t0 - margin, s1 + margin, t1 + margin, scene.supersampling / metresPerPixel,
        scene.minRectangle * metresPerPixel, scene.maxRectangle * metresPerPixel,
        detail::mixSeed(scene.seed, k));
}

cv::Mat renderView(const Rig& rig, const RigScene& scene, const RigRays& rays,
                   const std::vector<detail::Texture>& textures, bool leftView)
{
    cv::Mat image(rig.size, CV_8UC4);
    const int n = scene.supersampling;
    // Rows are split across threads; each thread writes only its own rows and only reads the
    // shared data.
    cv::parallel_for_(cv::Range(0, rig.size.height), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y)
            for (int x = 0; x < rig.size.width; ++x) {
                int sum[3] = {0, 0, 0};
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) {
                        // Sample points sit at the centres of an n-by-n grid inside the pixel,
                        // which spans x - 0.5 to x + 0.5.
                        const Hit hit = castRay(scene, rays.ray(leftView, x - 0.5 + (i + 0.5) / n,
                                                                y - 0.5 + (j + 0.5) / n));
                        // Missed samples add nothing but still count in n * n, which darkens
                        // pixels toward black at scene edges.
                        if (hit.surface < 0) continue;
                        const cv::Vec3b c = textures[hit.surface].sample(hit.s, hit.t);
                        for (int ch = 0; ch < 3; ++ch) sum[ch] += c[ch];
                    }
                image.at<cv::Vec4b>(y, x) = detail::averageColour(sum, n * n);
            }
    });
    return image;
}

}  // namespace

Rig makeRig(cv::Size size, double focal, double baseline, const cv::Vec3d& rotationVector,
            double focalRatio, double k1)
{
    Rig rig;
    rig.size = size;
    // The principal point sits at the centre of the pixel grid, e.g. 319.5 for width 640.
    const double cx = 0.5 * (size.width - 1), cy = 0.5 * (size.height - 1);
    rig.left = {focal, focal, cx, cy, k1};
    // The right focal length is divided by focalRatio; both cameras share k1 and the principal
    // point.
    rig.right = {focal / focalRatio, focal / focalRatio, cx, cy, k1};
    cv::Rodrigues(rotationVector, rig.R);
    // With T = (-baseline, 0, 0) and R the identity, the right centre -R^T T lies at +baseline on
    // the left x axis, so nearer points get more negative disparity.
    rig.T = {-baseline, 0.0, 0.0};
    return rig;
}

cv::Point2d projectPoint(const Camera& c, const cv::Vec3d& p)
{
    const double x = p[0] / p[2], y = p[1] / p[2];
    // The radial factor 1 + k1 r^2 scales the normalised coordinates before focal length and
    // principal point are applied.
    const double g = 1.0 + c.k1 * (x * x + y * y);
    return {c.fx * x * g + c.cx, c.fy * y * g + c.cy};
}

cv::Vec3d pixelRay(const Camera& c, const cv::Point2d& pixel)
{
    const double xd = (pixel.x - c.cx) / c.fx, yd = (pixel.y - c.cy) / c.fy;
    // Fixed-point inversion of the radial factor, as cv::undistortPoints does; it converges for
    // the moderate coefficients of real lenses.
    double x = xd, y = yd;
    // Each pass divides the distorted point by the factor evaluated at the current estimate; the
    // loop always runs 30 passes with no stopping test.
    for (int i = 0; i < 30; ++i) {
        const double g = 1.0 + c.k1 * (x * x + y * y);
        x = xd / g;
        y = yd / g;
    }
    return {x, y, 1.0};
}

std::vector<RigPair> renderRigSequence(const Rig& rig, const RigScene& scene,
                                       const std::vector<RigMotion>& motions)
{
    // All inputs are checked before any rays or textures are built.
    if (rig.size.width <= 0 || rig.size.height <= 0)
        throw std::invalid_argument("empty rig image size");
    if (scene.surfaces.empty()) throw std::invalid_argument("rig scene without surfaces");
    if (scene.supersampling < 1 || scene.supersampling > 8)
        throw std::invalid_argument("supersampling outside 1..8");
    if (motions.empty()) throw std::invalid_argument("rig sequence without frames");
    std::vector<RigRays> frames;
    // All frames are built first because every surface texture must cover what all frames see.
    for (const RigMotion& motion : motions) frames.emplace_back(rig, motion);
    std::vector<detail::Texture> textures;
    for (int k = 0; k < static_cast<int>(scene.surfaces.size()); ++k)
        textures.push_back(makeSurfaceTexture(rig, scene, frames, k));

    std::vector<RigPair> pairs;
    for (size_t frame = 0; frame < frames.size(); ++frame) {
        const RigRays& rays = frames[frame];
        RigPair pair;
        pair.rig = rig;
        pair.leftBgra = renderView(rig, scene, rays, textures, true);
        pair.rightBgra = renderView(rig, scene, rays, textures, false);
        // Each later frame draws its own noise.
        const std::uint64_t noiseSeed =
            frame == 0 ? scene.seed : detail::mixSeed(scene.seed, ~frame);
        detail::finishViews(pair.leftBgra, pair.rightBgra, pair.leftGray, pair.rightGray,
                            scene.left, scene.right, noiseSeed);

        // The camera-frame ray of a pixel has z = 1, so the distance along it is the depth.
        pair.depthLeft.create(rig.size, CV_32F);
        for (int y = 0; y < rig.size.height; ++y)
            for (int x = 0; x < rig.size.width; ++x) {
                // Depth uses one ray through each pixel centre, without supersampling; NaN marks
                // pixels that hit nothing.
                const Hit hit = castRay(scene, rays.ray(true, x, y));
                pair.depthLeft.at<float>(y, x) = hit.surface < 0
                                                     ? std::numeric_limits<float>::quiet_NaN()
                                                     : static_cast<float>(hit.lambda);
            }
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

RigPair renderRigPair(const Rig& rig, const RigScene& scene)
{
    // Uses a single identity motion and moves front() out of the temporary vector.
    return std::move(renderRigSequence(rig, scene, {RigMotion{}}).front());
}

RigScene wallAndBoxesScene(const Rig& rig, double wallDistance, std::uint64_t seed)
{
    RigScene scene;
    scene.seed = seed;
    Surface wall;
    // Apart from its origin, the wall keeps Surface's defaults.
    wall.origin = {0.0, 0.0, wallDistance};
    scene.surfaces.push_back(wall);
    // A rectangle at depth z covering the fractions [fx0, fx1) x [fy0, fy1) of the left view.
    auto box = [&](double fx0, double fy0, double fx1, double fy1, double z, double yaw) {
        const Camera& c = rig.left;
        // Image fractions map to world coordinates at depth z through the left camera's pinhole,
        // ignoring k1.
        auto worldX = [&](double f) { return (f * rig.size.width - c.cx) / c.fx * z; };
        auto worldY = [&](double f) { return (f * rig.size.height - c.cy) / c.fy * z; };
        Surface s;
        s.width = worldX(fx1) - worldX(fx0);
        s.height = worldY(fy1) - worldY(fy0);
        // Yaw turns u about the vertical axis while v stays vertical.
        s.u = {std::cos(yaw), 0.0, std::sin(yaw)};
        s.v = {0.0, 1.0, 0.0};
        // Centred on the requested area, turned about its vertical centre line.
        const cv::Vec3d centre(0.5 * (worldX(fx0) + worldX(fx1)), 0.5 * (worldY(fy0) + worldY(fy1)),
                               z);
        // The origin is moved back by half of each side so that the rectangle's centre lands on
        // centre.
        s.origin = centre - 0.5 * s.width * s.u - 0.5 * s.height * s.v;
        scene.surfaces.push_back(s);
    };
    // Box depths are fractions of the wall distance below 1, so all three boxes stand in front of
    // the wall; surface order sets each texture's seed stream.
    box(0.12, 0.15, 0.40, 0.50, 0.55 * wallDistance, 0.0);
    box(0.60, 0.20, 0.88, 0.55, 0.40 * wallDistance, 0.0);
    box(0.30, 0.60, 0.70, 0.90, 0.70 * wallDistance, 0.5);
    return scene;
}

}  // namespace kq::fixtures
