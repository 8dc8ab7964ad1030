#include "MParamsIntrinseques.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <locale>
#include <new>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "BinaryRecord.h"
#include "RegularFile.h"

namespace {

// Largest radial table: a corrected radius of a million pixels is far beyond any real lens.
constexpr std::size_t kMaxTableSize = std::size_t{1} << 20;
// Per-pixel tables are limited to 16384 pixels a side, more than any sensor the model serves (the
// largest table then holds 2 x 2 GiB of values); their values to 100000 pixels in magnitude.
constexpr int32_t kMaxLutSide = 16384;
constexpr double kMaxLutValue = 100000.0;
// Both readers of intrinsics take image centres in [0, 50000] and focal lengths of at least one
// pixel (a zero or denormal focal length makes every correction divide by it).
constexpr double kMaxCentre = 50000.0;
constexpr double kMinFocal = 1.0;
constexpr std::size_t kRecordValues = 13;

// Horner form of a1 r2 + a2 r2^2 + a3 r2^3 + a4 r2^4 + a5 r2^5.
double polynomial5(const MParamsIntrinseques& p, double r2)
{
    return ((((p.a5 * r2 + p.a4) * r2 + p.a3) * r2 + p.a2) * r2 + p.a1) * r2;
}

// Moves a pixel by the radial factor f(r2) of its normalised position.
template <class F>
void correctRadial(const MParamsIntrinseques& p, double& x, double& y, F f)
{
    const double xn = (x - p.cx) / p.fx;
    const double yn = (y - p.cy) / p.fy;
    const double fr = f(xn * xn + yn * yn);
    x = p.cx + p.fx * (xn + xn * fr);
    y = p.cy + p.fy * (yn + yn * fr);
}

// One round of the fast inverse square root, in single precision.
float fastInverseSqrt(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits = 0x5f3759dfu - (bits >> 1);
    float s;
    std::memcpy(&s, &bits, sizeof s);
    return s * (1.5f - 0.5f * v * s * s);
}

// Real root of k t^3 + t = d nearest to d (Cardano's formula, or the trigonometric form when the
// cubic has three real roots).
double solveCubicNearest(double k, double d)
{
    const double p = 1.0 / k;
    const double q = -d / k;
    const double delta = p * p * p / 27.0 + q * q / 4.0;
    if (delta >= 0.0) {
        const double s = std::sqrt(delta);
        return std::cbrt(-q / 2.0 - s) + std::cbrt(-q / 2.0 + s);
    }
    constexpr double kPi = 3.141592654;
    const double a = std::fabs(p) / 3.0;
    const double m = 2.0 * std::sqrt(a);
    // The argument lies in [-1, 1] up to rounding.
    const double c = std::clamp(-q / (2.0 * std::pow(a, 1.5)), -1.0, 1.0);
    const double phi = std::acos(c);
    const double t1 = m * std::cos(phi / 3.0);
    const double t2 = -m * std::cos((phi - kPi) / 3.0);
    const double t3 = -m * std::cos((phi + kPi) / 3.0);
    const double u = std::fabs(t1 - d);
    const double v = std::fabs(t2 - d);
    const double w = std::fabs(t3 - d);
    if (u < v) return u < w ? t1 : t3;
    return v < w ? t2 : t3;
}

// floor(v) as an int, saturated well inside the int range (NaN gives 0), for sizes derived from
// arbitrary parameters: anything that large is refused by the table limit anyway.
int floorToInt(double v)
{
    constexpr double kLimit = 1e8;
    if (!(v == v)) return 0;
    return static_cast<int>(std::floor(std::clamp(v, -kLimit, kLimit)));
}

// A whole token as a number (a leading "+" allowed; a floating-point value must be finite),
// independently of the locale.
template <class T>
bool parseNumber(const std::string& token, T& value)
{
    const char* first = token.data();
    const char* last = first + token.size();
    if (first != last && *first == '+') ++first;
    T v{};
    const auto res = std::from_chars(first, last, v);
    if (res.ec != std::errc() || res.ptr != last) return false;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(v)) return false;
    }
    value = v;
    return true;
}

// Reads count doubles, growing the buffer only as the data arrives: a stream whose length is not
// known never makes it allocate more than it holds.
bool readDoubles(std::istream& in, std::vector<double>& out, std::size_t count)
{
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    while (out.size() < count) {
        const std::size_t done = out.size();
        const std::size_t n = std::min(kChunk, count - done);
        out.resize(done + n);
        if (!kq::record::get(in, out.data() + done, n)) return false;
    }
    return true;
}

bool knownModele(int m) { return m == -1 || m == 0 || m == 1 || m == 2 || m == 5; }

// The rule both readers apply to what they read (the values are finite): focal lengths of at
// least one pixel and an image centre in [0, kMaxCentre].
bool plausibleIntrinsics(double fx, double fy, double xc, double yc)
{
    return fx >= kMinFocal && fy >= kMinFocal && xc >= 0.0 && xc <= kMaxCentre && yc >= 0.0 &&
           yc <= kMaxCentre;
}

}  // namespace

MParamsIntrinseques::MParamsIntrinseques()
    : initialised(false),
      fx(0),
      fy(0),
      cx(0),
      cy(0),
      a1(0),
      a2(0),
      a3(0),
      a4(0),
      a5(0),
      p1(0),
      p2(0),
      Xcentre(0),
      Ycentre(0),
      modele(0),
      distortion{},
      imageWidth(0),
      imageHeight(0),
      lutWidth(0),
      lutHeight(0),
      precalculsValides(false),
      tailleTabApplication(0)
{
}

void MParamsIntrinseques::setCoefficient(double& coefficient, double v, int minModele)
{
    const int m = std::max(modele, minModele);
    // A NaN never equals itself: it always counts as a change.
    if (!(coefficient == v) || m != modele) precalculsValides = false;
    coefficient = v;
    modele = m;
}

void MParamsIntrinseques::Seta1(double v) { setCoefficient(a1, v, 1); }

void MParamsIntrinseques::Seta2(double v) { setCoefficient(a2, v, 2); }

void MParamsIntrinseques::Seta3(double v) { setCoefficient(a3, v, 5); }

void MParamsIntrinseques::Seta4(double v) { setCoefficient(a4, v, 5); }

void MParamsIntrinseques::Seta5(double v) { setCoefficient(a5, v, 5); }

void MParamsIntrinseques::SetAll(double fx_, double fy_, double cx_, double cy_, int modele_,
                                 double a1_, double a2_, double a3_, double a4_, double a5_,
                                 double p1_, double p2_, double Xcentre_, double Ycentre_)
{
    // The tables depend on the intrinsics, the radial coefficients and the model.
    const double before[] = {fx, fy, cx, cy, a1, a2, a3, a4, a5};
    const double after[] = {fx_, fy_, cx_, cy_, a1_, a2_, a3_, a4_, a5_};
    if (modele != modele_ || !std::equal(std::begin(before), std::end(before), std::begin(after)))
        precalculsValides = false;
    fx = fx_;
    fy = fy_;
    cx = cx_;
    cy = cy_;
    modele = modele_;
    a1 = a1_;
    a2 = a2_;
    a3 = a3_;
    a4 = a4_;
    a5 = a5_;
    p1 = p1_;
    p2 = p2_;
    Xcentre = Xcentre_;
    Ycentre = Ycentre_;
    initialised = true;
}

void MParamsIntrinseques::clearTables()
{
    tabCorrection.clear();
    tabApplication.clear();
    tailleTabApplication = 0;
    precalculsValides = false;
}

void MParamsIntrinseques::SetDistortionNulle()
{
    modele = 0;
    a1 = a2 = a3 = a4 = a5 = 0.0;
    p1 = p2 = 0.0;
    clearTables();
}

cv::Matx33d MParamsIntrinseques::computeK() const
{
    return cv::Matx33d(fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0);
}

void MParamsIntrinseques::CorrigeDistortionReperePixel_1(double& x, double& y) const
{
    correctRadial(*this, x, y, [this](double r2) { return a1 * r2; });
}

void MParamsIntrinseques::CorrigeDistortionReperePixel_2(double& x, double& y) const
{
    correctRadial(*this, x, y, [this](double r2) { return (a1 + a2 * r2) * r2; });
}

void MParamsIntrinseques::CorrigeDistortionReperePixel_5(double& x, double& y) const
{
    correctRadial(*this, x, y, [this](double r2) { return polynomial5(*this, r2); });
}

void MParamsIntrinseques::CorrigeDistortionReperePixel_pp(double& x, double& y) const
{
    CorrigeDistortionReperePixel_5(x, y);
}

void MParamsIntrinseques::CorrigeDistortionReperePixel_Precalculs(double& x, double& y) const
{
    const double dx = x - cx;
    const double dy = y - cy;
    const float r2 = static_cast<float>(dx * dx + dy * dy);
    const float r = r2 * fastInverseSqrt(r2);
    // Written so that a NaN radius also leaves the point unchanged.
    if (!(r > 0.01f) || !(r < static_cast<double>(tabCorrection.size()) - 1.0)) return;
    const int i = static_cast<int>(r);
    const float t = r - static_cast<float>(i);
    const double factor = (t * tabCorrection[i + 1] + (1.0f - t) * tabCorrection[i]) / r;
    x = cx + dx * factor;
    y = cy + dy * factor;
}

void MParamsIntrinseques::AppliqueDistortionReperePixel_1_M(double& x, double& y) const
{
    const double dx = x - cx;
    const double dy = y - cy;
    const double g = 1.0 + a1 * (dx * dx + dy * dy) / (4.0 * cy * cy);
    // cy = 0 leaves the model undefined (a division by zero): the point stays, as the
    // correction leaves it.
    if (!std::isfinite(g)) return;
    x = cx + g * dx;
    y = cy + g * dy;
}

void MParamsIntrinseques::CorrigeDistortionReperePixel_1_M(double& x, double& y) const
{
    const double dx = x - cx;
    const double dy = y - cy;
    if (dy != 0.0) {
        const double k = (dx * dx / (dy * dy) + 1.0) * a1 / (4.0 * cy * cy);
        if (k == 0.0 || !std::isfinite(k)) return;
        const double t = solveCubicNearest(k, dy);
        if (!std::isfinite(t))
            return;  // a1 so small that the cubic overflows: the correction is the identity
        x = cx + dx * t / dy;
        y = cy + t;
    } else if (dx != 0.0) {
        // On the horizontal through the principal point the same cubic is solved along x.
        const double k = a1 / (4.0 * cy * cy);
        if (k == 0.0 || !std::isfinite(k)) return;
        const double t = solveCubicNearest(k, dx);
        if (std::isfinite(t)) x = cx + t;
    }
}

int MParamsIntrinseques::PrecalculCorrection()
{
    precalculsValides = false;
    for (std::size_t i = 0; i < tabCorrection.size(); ++i) {
        double x = cx + static_cast<double>(i);
        double y = cy;
        CorrigeDistortionReperePixel(x, y);
        tabCorrection[i] = x - cx;
    }
    return static_cast<int>(tabCorrection.size());
}

bool MParamsIntrinseques::buildApplication()
{
    tabApplication.clear();
    tailleTabApplication = 0;
    if (tabCorrection.empty()) return false;
    const double last = tabCorrection.back();
    if (!(last >= 0.0 && last < static_cast<double>(kMaxTableSize))) return false;
    const std::size_t n = static_cast<std::size_t>(last);
    const std::vector<double>& T = tabCorrection;

    // Entry i comes from the first segment [T[j-1], T[j]] that brackets it (T[j-1] <= i < T[j] on a
    // rising segment, T[j-1] >= i > T[j] on a falling one). The segments are visited in order and
    // each fills the radii it brackets that are still free; `nextFree` skips the filled ones, so
    // the work stays linear whatever the shape of the table.
    std::vector<double> inverse(n, 0.0);
    std::vector<std::size_t> nextFree(n + 1);
    std::iota(nextFree.begin(), nextFree.end(), std::size_t{0});
    auto findFree = [&nextFree](std::size_t i) {
        std::size_t root = i;
        while (nextFree[root] != root) root = nextFree[root];
        while (nextFree[i] != root) {
            const std::size_t up = nextFree[i];
            nextFree[i] = root;
            i = up;
        }
        return root;
    };
    std::size_t filled = 0;
    for (std::size_t j = 1; j < T.size() && filled < n; ++j) {
        const double lo = T[j - 1];
        const double hi = T[j];
        double first;  // smallest integer radius bracketed
        double end;    // one past the largest
        if (lo < hi) {
            first = std::ceil(lo);
            end = std::ceil(hi);
        } else if (lo > hi) {
            first = std::floor(hi) + 1.0;
            end = std::floor(lo) + 1.0;
        } else {
            continue;  // a flat segment brackets nothing (and NaN entries neither)
        }
        first = std::max(first, 0.0);
        end = std::min(end, static_cast<double>(n));
        if (!(first < end)) continue;
        const std::size_t stop = static_cast<std::size_t>(end);
        for (std::size_t i = findFree(static_cast<std::size_t>(first)); i < stop; i = findFree(i)) {
            inverse[i] = static_cast<double>(j - 1) + (static_cast<double>(i) - lo) / (hi - lo);
            nextFree[i] = i + 1;
            ++filled;
        }
    }
    if (filled < n) return false;
    tabApplication = std::move(inverse);
    tailleTabApplication = static_cast<int>(n);
    return true;
}

int MParamsIntrinseques::PrecalculApplication()
{
    buildApplication();
    return tailleTabApplication;
}

int MParamsIntrinseques::Precalculs(int width, int height)
{
    precalculsValides = false;
    const double hx = width / 2;
    const double hy = height / 2;
    const double size = std::floor(std::sqrt(hy * hy + hx * hx) + 10.0);
    if (size > static_cast<double>(kMaxTableSize)) {
        clearTables();
        return 0;
    }
    tabCorrection.resize(static_cast<std::size_t>(size), 0.0);
    PrecalculCorrection();
    precalculsValides = buildApplication();
    return tailleTabApplication;
}

void MParamsIntrinseques::deepCopy(const MParamsIntrinseques* src)
{
    fx = src->fx;
    fy = src->fy;
    cx = src->cx;
    cy = src->cy;
    Seta1(src->a1);
    Seta2(src->a2);
    Seta3(src->a3);
    Seta4(src->a4);
    Seta5(src->a5);
    Xcentre = src->Xcentre;
    Ycentre = src->Ycentre;
    imageWidth = src->imageWidth;
    imageHeight = src->imageHeight;
    Precalculs((floorToInt(cx) + 10) * 2, (floorToInt(cy) + 10) * 2);
}

std::string MParamsIntrinseques::Write() const
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << '\n';
    for (double v : {fx, fy, cx, cy}) out << v << '\n';
    out << modele << '\n';
    for (double v : {a1, a2, a3, a4, a5, p1, p2, Xcentre, Ycentre}) out << v << '\n';
    return out.str();
}

// The labelled form: two leading tokens, then "label value" pairs for fx fy cx cy modele a1 a2 a3;
// then an optional group announced by its label, "p1=" (p1, p2) or "a4=" (a4, a5, p1, p2); then
// "Xcentre=" with Xcentre and Ycentre, or else the centre is the principal point. Any single token
// is a label; only "p1=", "a4=" and "Xcentre=" are compared. Values go into a copy that replaces
// this object only once everything parsed.
bool MParamsIntrinseques::Read(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    std::string token;
    auto next = [&]() { return static_cast<bool>(in >> token); };
    auto labelled = [&](double& value) { return next() && next() && parseNumber(token, value); };

    struct {
        double fx, fy, cx, cy, a1, a2, a3, a4, a5, p1, p2, Xcentre, Ycentre;
    } r{fx, fy, cx, cy, a1, a2, a3, a4, a5, p1, p2, Xcentre, Ycentre};
    int m = 0;
    if (!(next() && next())) return false;
    if (!(labelled(r.fx) && labelled(r.fy) && labelled(r.cx) && labelled(r.cy))) return false;
    if (!(next() && next() && parseNumber(token, m) && knownModele(m))) return false;
    if (!(labelled(r.a1) && labelled(r.a2) && labelled(r.a3))) return false;

    if (next()) {
        if (token == "p1=") {
            if (!(next() && parseNumber(token, r.p1) && labelled(r.p2))) return false;
        } else if (token == "a4=") {
            if (!(next() && parseNumber(token, r.a4) && labelled(r.a5) && labelled(r.p1) &&
                  labelled(r.p2)))
                return false;
        }
    }
    if (next() && token == "Xcentre=") {
        if (!(next() && parseNumber(token, r.Xcentre) && labelled(r.Ycentre))) return false;
        next();  // the trailing token, if any
    } else {
        r.Xcentre = r.cx;
        r.Ycentre = r.cy;
    }
    if (!plausibleIntrinsics(r.fx, r.fy, r.Xcentre, r.Ycentre)) return false;
    SetAll(r.fx, r.fy, r.cx, r.cy, m, r.a1, r.a2, r.a3, r.a4, r.a5, r.p1, r.p2, r.Xcentre,
           r.Ycentre);
    return true;
}

void MParamsIntrinseques::WriteToBinaryFile(std::ostream& out) const
{
    const double values[kRecordValues] = {fx, fy, cx, cy, a1,      a2,     a3,
                                          a4, a5, p1, p2, Xcentre, Ycentre};
    kq::record::put(out, values, kRecordValues);
}

void MParamsIntrinseques::ReadFromBinaryFile(std::istream& in)
{
    double v[kRecordValues];
    if (!kq::record::get(in, v, kRecordValues)) return;  // the stream's state tells the short read
    const bool finite =
        std::all_of(std::begin(v), std::end(v), [](double d) { return std::isfinite(d); });
    const double xc = v[11];
    const double yc = v[12];
    if (!finite || !plausibleIntrinsics(v[0], v[1], xc, yc)) {
        in.setstate(std::ios::failbit);
        return;
    }
    fx = v[0];
    fy = v[1];
    cx = v[2];
    cy = v[3];
    a1 = v[4];
    a2 = v[5];
    a3 = v[6];
    a4 = v[7];
    a5 = v[8];
    p1 = v[9];
    p2 = v[10];
    Xcentre = xc;
    Ycentre = yc;
    Precalculs(static_cast<int>(std::floor(2.0 * Xcentre)),
               static_cast<int>(std::floor(2.0 * Ycentre)));
}

bool MParamsIntrinseques::loadLUT(std::string path)
{
    kq::file::RegularFileReader reader;
    if (!reader.open(path.c_str())) return false;
    std::istream in(&reader);
    return loadLUT(in);
}

bool MParamsIntrinseques::loadLUT(std::istream& in)
{
    // A table the memory cannot hold is refused like any other bad file.
    try {
        return readLUT(in);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

bool MParamsIntrinseques::readLUT(std::istream& in)
{
    int32_t header[4];
    if (!kq::record::get(in, header, 4)) return false;
    const int32_t width = header[0];
    const int32_t height = header[1];
    const int32_t origineX = header[2];
    const int32_t origineY = header[3];
    if (width < 1 || width > kMaxLutSide || height < 1 || height > kMaxLutSide) return false;
    if (origineX != 1 || origineY != 1) return false;
    // Both tables must be in the file before anything is allocated for them.
    const int64_t count = int64_t{width} * height;
    const int64_t bytes = 2 * count * static_cast<int64_t>(sizeof(double));
    const int64_t available = kq::record::remaining(in);
    if (available >= 0 && available < bytes) return false;

    std::vector<double> x;
    std::vector<double> y;
    if (available >= 0) {
        x.reserve(static_cast<std::size_t>(count));
        y.reserve(static_cast<std::size_t>(count));
    }
    if (!readDoubles(in, x, static_cast<std::size_t>(count)) ||
        !readDoubles(in, y, static_cast<std::size_t>(count)))
        return false;
    auto valid = [](double v) { return std::fabs(v) <= kMaxLutValue; };  // false for NaN
    if (!std::all_of(x.begin(), x.end(), valid) || !std::all_of(y.begin(), y.end(), valid))
        return false;

    lutX = std::move(x);
    lutY = std::move(y);
    lutWidth = width;
    lutHeight = height;
    modele = -1;
    a1 = a2 = a3 = a4 = a5 = 0.0;
    Xcentre = width / 2;
    Ycentre = height / 2;
    precalculsValides = false;
    return true;
}
