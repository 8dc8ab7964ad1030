/*
 * Renders synthetic stereo pairs from layers whose disparity is a plane in left-image coordinates,
 * with disparity and occlusion ground truth for both views. A Renderer checks the scene, builds
 * one dead-leaves texture per layer addressed by left column and row, and reports which layer each
 * view sees at a point; the smallest disparity wins. A right point xr shows the layer point whose
 * left column u satisfies u + d(u, y) = xr. renderStereoPair renders and degrades both views, then
 * marks pixels whose match is not seen on the same layer by the other view.
 */
#include "fixtures/stereo_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "render_support.h"

namespace kq::fixtures {
namespace {

// Keeping dx above -0.9 holds 1 + dx at 0.1 or more, so leftColumnOf never divides by zero and the
// map from right to left columns keeps increasing.
constexpr double kMinSlant = -0.9;

bool unbounded(const Layer& layer)
{
    // A region without width or height makes the layer cover the whole plane.
    return layer.region.width <= 0.0 || layer.region.height <= 0.0;
}

bool inside(const Layer& layer, double x, double y)
{
    if (unbounded(layer)) return true;
    const cv::Rect2d& r = layer.region;
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// Left column of the layer's point seen at right column xr on row y: u + d(u, y) = xr.
double leftColumnOf(const Plane& p, double xr, double y)
{
    // Example: d0 -10, dx 0 and dy 0 map right column 90 to left column 100.
    return (xr - p.d0 - p.dy * y) / (1.0 + p.dx);
}

struct Hit {
    int layer = -1;
    double d = 0.0;
    double u = 0.0;  // left column of the point
};

class Renderer {
public:
    // The Renderer keeps a reference to the scene, so the scene must outlive it; textures are
    // built only after every check passes.
    explicit Renderer(const Scene& scene) : scene_(scene)
    {
        if (scene.size.width <= 0 || scene.size.height <= 0)
            throw std::invalid_argument("empty scene size");
        if (scene.layers.empty()) throw std::invalid_argument("scene without layers");
        if (scene.supersampling < 1 || scene.supersampling > 8)
            throw std::invalid_argument("supersampling outside 1..8");
        for (const Layer& layer : scene.layers)
            if (!(layer.plane.dx > kMinSlant))
                throw std::invalid_argument("layer slant dx <= -0.9");
        for (size_t k = 0; k < scene.layers.size(); ++k) textures_.push_back(makeTexture(k));
    }

    // The layer seen at left-image point (x, y); ties go to the later layer.
    Hit seenLeft(double x, double y) const
    {
        Hit best;
        for (int k = 0; k < static_cast<int>(scene_.layers.size()); ++k) {
            const Layer& layer = scene_.layers[k];
            if (!inside(layer, x, y)) continue;
            const double d = layer.plane.at(x, y);
            // Using <= gives ties to the later layer; u is the left column, which here is the
            // query x itself.
            if (best.layer < 0 || d <= best.d) best = {k, d, x};
        }
        return best;
    }

    // The layer seen at right-image point (xr, y).
    Hit seenRight(double xr, double y) const
    {
        Hit best;
        for (int k = 0; k < static_cast<int>(scene_.layers.size()); ++k) {
            const Layer& layer = scene_.layers[k];
            const double u = leftColumnOf(layer.plane, xr, y);
            // The region test uses the layer's left coordinates, after the right column has been
            // mapped back.
            if (!inside(layer, u, y)) continue;
            const double d = layer.plane.at(u, y);
            if (best.layer < 0 || d <= best.d) best = {k, d, u};
        }
        return best;
    }

    // Box average of the view's samples over pixel (x, y), as BGRA.
    cv::Vec4b pixel(bool leftView, int x, int y) const
    {
        const int s = scene_.supersampling;
        int sum[3] = {0, 0, 0};
        for (int j = 0; j < s; ++j) {
            const double ys = y - 0.5 + (j + 0.5) / s;
            for (int i = 0; i < s; ++i) {
                const double xs = x - 0.5 + (i + 0.5) / s;
                const Hit hit = leftView ? seenLeft(xs, ys) : seenRight(xs, ys);
                if (hit.layer < 0) continue;
                // Textures are addressed by left column and row for both views, so a surface point
                // has one colour in each view.
                const cv::Vec3b c = textures_[hit.layer].sample(hit.u, ys);
                for (int ch = 0; ch < 3; ++ch) sum[ch] += c[ch];
            }
        }
        // Samples that hit no layer still count in s * s and darken the pixel.
        return detail::averageColour(sum, s * s);
    }

    const Scene& scene() const { return scene_; }

private:
    // The texture spans every left column that either view samples on the layer, aligned so
    // that pixel boundaries fall on texel boundaries.
    detail::Texture makeTexture(size_t k) const
    {
        const Layer& layer = scene_.layers[k];
        const double w = scene_.size.width, h = scene_.size.height;
        // The range starts from the left image's pixel edges. The right image's four corners,
        // mapped to left columns, can widen it; because the map is linear in xr and y, its
        // extremes lie at those corners.
        double u0 = -0.5, u1 = w - 0.5;
        for (double xr : {-0.5, w - 0.5})
            for (double y : {-0.5, h - 0.5}) {
                const double u = leftColumnOf(layer.plane, xr, y);
                u0 = std::min(u0, u);
                u1 = std::max(u1, u);
            }
        double v0 = -0.5, v1 = h - 0.5;
        if (!unbounded(layer)) {
            u0 = std::max(u0, layer.region.x);
            u1 = std::min(u1, layer.region.x + layer.region.width);
            v0 = std::max(v0, layer.region.y);
            v1 = std::min(v1, layer.region.y + layer.region.height);
        }
        // The start is rounded to a pixel edge at least one pixel further out, so -0.5 becomes
        // -1.5. With supersampling texels per pixel, each left-view sample then falls in the
        // middle of a texel.
        u0 = std::floor(u0 + 0.5) - 1.5;
        v0 = std::floor(v0 + 0.5) - 1.5;
        // max keeps the end past the start when clipping has crossed them, and +2 adds a margin.
        u1 = std::max(u1, u0) + 2.0;
        v1 = std::max(v1, v0) + 2.0;
        detail::Texture t =
            detail::makeDeadLeaves(u0, v0, u1, v1, scene_.supersampling, scene_.minRectangle,
                                   scene_.maxRectangle, detail::mixSeed(scene_.seed, k));
        // Flat patches are painted over the leaves in left-image coordinates, so they stay uniform
        // in both views.
        for (const cv::Rect2d& patch : layer.flatPatches) t.paint(patch, layer.flatColour);
        return t;
    }

    const Scene& scene_;
    std::vector<detail::Texture> textures_;
};

cv::Mat renderView(const Renderer& r, bool leftView)
{
    const cv::Size size = r.scene().size;
    cv::Mat image(size, CV_8UC4);
    // Rows are rendered in parallel; pixel only reads the Renderer.
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y)
            for (int x = 0; x < size.width; ++x)
                image.at<cv::Vec4b>(y, x) = r.pixel(leftView, x, y);
    });
    return image;
}

}  // namespace

void degrade(cv::Mat& bgra, const Degradation& g, std::uint64_t seed)
{
    CV_Assert(bgra.type() == CV_8UC4);
    const bool identity = g.blurSigma <= 0.0 && g.gain == cv::Vec3d(1, 1, 1) &&
                          g.offset == cv::Vec3d(0, 0, 0) && g.noiseSigma <= 0.0;
    // An identity degradation returns the image untouched, alpha included.
    if (identity) return;
    cv::Mat f;
    bgra.convertTo(f, CV_32FC4);
    // Blur runs before gain, offset and noise, on all four channels.
    if (g.blurSigma > 0.0)
        cv::GaussianBlur(f, f, cv::Size(0, 0), g.blurSigma, g.blurSigma, cv::BORDER_REFLECT_101);
    detail::Rng rng(seed);
    // Noise is drawn in row order from one generator, so a given seed always gives the same noise.
    for (int y = 0; y < f.rows; ++y)
        for (int x = 0; x < f.cols; ++x) {
            cv::Vec4f& p = f.at<cv::Vec4f>(y, x);
            for (int c = 0; c < 3; ++c) {
                double v = p[c] * g.gain[c] + g.offset[c];
                // Example: value 100 with gain 1.1 and offset 5 gives 115 before noise.
                if (g.noiseSigma > 0.0) v += g.noiseSigma * rng.gaussian();
                p[c] = static_cast<float>(v);
            }
            // Alpha is set to 255 whatever the blur left there.
            p[3] = 255.0f;
        }
    f.convertTo(bgra, CV_8UC4);  // rounds to nearest and saturates
}

StereoPair renderStereoPair(const Scene& scene)
{
    const Renderer r(scene);
    const int w = scene.size.width, h = scene.size.height;
    StereoPair pair;
    pair.leftBgra = renderView(r, true);
    pair.rightBgra = renderView(r, false);
    // Both views are degraded, with seeds derived from scene.seed, before the grey images are
    // made; the ground truth below comes from the geometry alone.
    detail::finishViews(pair.leftBgra, pair.rightBgra, pair.leftGray, pair.rightGray, scene.left,
                        scene.right, scene.seed);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    pair.disparityLeft.create(scene.size, CV_32F);
    pair.disparityRight.create(scene.size, CV_32F);
    pair.occludedLeft.create(scene.size, CV_8U);
    pair.occludedRight.create(scene.size, CV_8U);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    // A column is in frame when it lies between the pixel edges -0.5 and w - 0.5.
    auto inFrame = [w](double x) { return x >= -0.5 && x < w - 0.5; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Left view: the point at (x, y) is seen in the right view at (x + d, y) unless the
            // right view sees another layer there.
            const Hit left = r.seenLeft(x, y);
            bool hidden = true;
            if (left.layer >= 0) {
                const double xr = x + left.d;
                // The point is hidden when it maps outside the right image or when the right view
                // sees a different layer there; only the layer identity is compared.
                hidden = !inFrame(xr) || r.seenRight(xr, y).layer != left.layer;
            }
            // Disparity is written even for hidden pixels; it is NaN only where no layer is seen.
            pair.disparityLeft.at<float>(y, x) = left.layer >= 0 ? static_cast<float>(left.d) : nan;
            pair.occludedLeft.at<uchar>(y, x) = hidden ? 255 : 0;
            if (!hidden) lo = std::min(lo, left.d), hi = std::max(hi, left.d);

            const Hit right = r.seenRight(x, y);
            // The right pixel is checked the other way round, through its left column right.u.
            hidden =
                right.layer < 0 || !inFrame(right.u) || r.seenLeft(right.u, y).layer != right.layer;
            pair.disparityRight.at<float>(y, x) =
                right.layer >= 0 ? static_cast<float>(right.d) : nan;
            pair.occludedRight.at<uchar>(y, x) = hidden ? 255 : 0;
            if (!hidden) lo = std::min(lo, right.d), hi = std::max(hi, right.d);
        }
    // The range covers only visible pixels of both views and is widened to whole numbers by floor
    // and ceil. With no visible pixel, the pair keeps its default range.
    if (lo <= hi) {
        pair.minDisparity = static_cast<int>(std::floor(lo));
        pair.maxDisparity = static_cast<int>(std::ceil(hi));
    }
    return pair;
}

Scene frontoParallelScene(cv::Size size, double d, std::uint64_t seed)
{
    return slantedPlaneScene(size, d, 0.0, 0.0, seed);
}

Scene slantedPlaneScene(cv::Size size, double dCentre, double dx, double dy, std::uint64_t seed)
{
    Scene scene;
    scene.size = size;
    scene.seed = seed;
    const double cx = 0.5 * (size.width - 1), cy = 0.5 * (size.height - 1);
    Layer plane;
    // d0 is chosen so that d0 + dx * cx + dy * cy equals dCentre at the image centre.
    plane.plane = {dCentre - dx * cx - dy * cy, dx, dy};
    scene.layers.push_back(plane);
    return scene;
}

Scene layeredBoxesScene(cv::Size size, double backgroundD, double nearestD, std::uint64_t seed)
{
    const double w = size.width, h = size.height;
    const double span = nearestD - backgroundD;  // negative for a normal rig
    // Background: a tenth of the span of tilt from top to bottom, about backgroundD at the centre.
    Scene scene = slantedPlaneScene(size, backgroundD, 0.0, 0.1 * span / h, seed);
    // A flat patch in the lower left of the background.
    scene.layers[0].flatPatches.push_back({0.05 * w, 0.68 * h, 0.16 * w, 0.22 * h});

    auto box = [&](double fx, double fy, double fw, double fh, double dCentre, double dx) {
        Layer layer;
        layer.region = {fx * w, fy * h, fw * w, fh * h};
        const double cx = layer.region.x + 0.5 * layer.region.width;
        // d0 is chosen so that d0 + dx * cx equals dCentre at the box's centre column.
        layer.plane = {dCentre - dx * cx, dx, 0.0};
        scene.layers.push_back(layer);
    };
    // With the numbers above, these boxes sit at -30 and -50, and the slanted box is centred at
    // -38.
    box(0.15, 0.18, 0.25, 0.36, backgroundD + 0.5 * span, 0.0);
    box(0.58, 0.12, 0.28, 0.32, nearestD, 0.0);
    // Slanted box: its disparity changes by a fifth of the span across its width.
    box(0.36, 0.58, 0.30, 0.28, backgroundD + 0.7 * span, 0.2 * span / (0.30 * w));
    return scene;
}

}  // namespace kq::fixtures
