// Texture reads at and beyond the edges of a plane: each axis with its own address mode, point
// and linear filtering, element and normalised-float reads, one to four channels, and the
// direct element read of float textures, against a reference sampler written from CUDA's rules.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>

#include "kernels.h"
#include "test_support.h"
#include "texture_kernels.h"

namespace kqtest {
namespace {

namespace control = kqgpu::control;

using Texel = std::array<float, 4>;

// What a texture is made of: its addressing, filtering and read mode.
struct Sampling {
    cudaTextureAddressMode x, y;
    cudaTextureFilterMode filter;
    bool normalizedCoords;
    Texel border;
};

const char* modeName(cudaTextureAddressMode m)
{
    switch (m) {
        case cudaAddressModeClamp:
            return "clamp";
        case cudaAddressModeBorder:
            return "border";
        case cudaAddressModeWrap:
            return "wrap";
        case cudaAddressModeMirror:
            return "mirror";
    }
    return "?";
}

std::string describe(const Sampling& s)
{
    std::ostringstream o;
    o << modeName(s.x) << " on x, " << modeName(s.y) << " on y, "
      << (s.filter == cudaFilterModeLinear ? "linear" : "point")
      << (s.normalizedCoords ? ", normalised coordinates" : "");
    return o.str();
}

// A w x h pitched plane of T (its padding left as allocated) and a texture object over it.
template <class T>
class TexturePlane {
public:
    TexturePlane(const std::vector<T>& host, int w, int h, const Sampling& s,
                 cudaTextureReadMode read)
    {
        EXPECT_EQ(cudaMallocPitch(&plane_, &pitch_, w * sizeof(T), h), cudaSuccess);
        EXPECT_GT(pitch_, w * sizeof(T));  // reads past the last column would find the padding
        EXPECT_EQ(cudaMemcpy2D(plane_, pitch_, host.data(), w * sizeof(T), w * sizeof(T), h,
                               cudaMemcpyHostToDevice),
                  cudaSuccess);
        cudaResourceDesc res{};
        res.resType = cudaResourceTypePitch2D;
        res.res.pitch2D.devPtr = plane_;
        res.res.pitch2D.desc = cudaCreateChannelDesc<T>();
        res.res.pitch2D.width = w;
        res.res.pitch2D.height = h;
        res.res.pitch2D.pitchInBytes = pitch_;
        cudaTextureDesc tex{};
        tex.addressMode[0] = s.x;
        tex.addressMode[1] = s.y;
        tex.filterMode = s.filter;
        tex.readMode = read;
        tex.normalizedCoords = s.normalizedCoords ? 1 : 0;
        for (int c = 0; c < 4; ++c) tex.borderColor[c] = s.border[c];
        EXPECT_EQ(cudaCreateTextureObject(&tex_, &res, &tex, nullptr), cudaSuccess);
    }
    TexturePlane(const TexturePlane&) = delete;
    TexturePlane& operator=(const TexturePlane&) = delete;
    ~TexturePlane()
    {
        cudaDestroyTextureObject(tex_);
        cudaFree(plane_);
    }
    cudaTextureObject_t get() const { return tex_; }

private:
    void* plane_ = nullptr;
    size_t pitch_ = 0;
    cudaTextureObject_t tex_ = 0;
};

// CUDA's sampler over texels already in read units (element values or normalised floats).
class Reference {
public:
    Reference(std::vector<Texel> texels, int w, int h, const Sampling& s)
        : texels_(std::move(texels)), w_(w), h_(h), s_(s)
    {
    }

    Texel sample(float x, float y) const
    {
        double u = x, v = y;
        if (s_.normalizedCoords) {
            u *= w_;
            v *= h_;
        }
        // Far coordinates, infinities too, are only far: the planes are small.
        u = std::clamp(u, -1e6, 1e6);
        v = std::clamp(v, -1e6, 1e6);
        if (s_.filter == cudaFilterModePoint) return texel(floorOf(u), floorOf(v));
        const double xb = u - 0.5, yb = v - 0.5;
        const int i = floorOf(xb), j = floorOf(yb);
        // The weights in 8-bit fixed point (the test coordinates hold no ties).
        const double a = std::round((xb - std::floor(xb)) * 256) / 256;
        const double b = std::round((yb - std::floor(yb)) * 256) / 256;
        const Texel t00 = texel(i, j), t10 = texel(i + 1, j), t01 = texel(i, j + 1),
                    t11 = texel(i + 1, j + 1);
        Texel out;
        for (int c = 0; c < 4; ++c)
            out[c] = static_cast<float>((1 - a) * (1 - b) * t00[c] + a * (1 - b) * t10[c] +
                                        (1 - a) * b * t01[c] + a * b * t11[c]);
        return out;
    }

private:
    static int floorOf(double f) { return static_cast<int>(std::floor(f)); }
    // Index along one axis, -1 for the border.
    int address(int i, int n, cudaTextureAddressMode mode) const
    {
        if (s_.normalizedCoords && mode == cudaAddressModeWrap) return ((i % n) + n) % n;
        if (s_.normalizedCoords && mode == cudaAddressModeMirror) {
            const int m = ((i % (2 * n)) + 2 * n) % (2 * n);
            return m < n ? m : 2 * n - 1 - m;
        }
        if (mode == cudaAddressModeBorder) return i < 0 || i >= n ? -1 : i;
        return std::min(std::max(i, 0), n - 1);
    }
    Texel texel(int i, int j) const
    {
        const int x = address(i, w_, s_.x), y = address(j, h_, s_.y);
        if (x < 0 || y < 0) return s_.border;
        return texels_[static_cast<size_t>(y) * w_ + x];
    }

    std::vector<Texel> texels_;
    int w_, h_;
    Sampling s_;
};

// The coordinates of every pair of xs and ys.
struct Points {
    std::vector<float> x, y;
};
Points grid(const std::vector<float>& xs, const std::vector<float>& ys)
{
    Points p;
    for (float y : ys)
        for (float x : xs) {
            p.x.push_back(x);
            p.y.push_back(y);
        }
    return p;
}

// Compares every read with the reference; `tolerance` 0 asks for the exact value.
void expectReads(const std::vector<Texel>& got, const Reference& ref, const Points& p, int channels,
                 float tolerance)
{
    int wrong = 0;
    for (size_t i = 0; i < p.x.size(); ++i) {
        const Texel want = ref.sample(p.x[i], p.y[i]);
        for (int c = 0; c < channels; ++c) {
            const bool ok =
                tolerance == 0 ? got[i][c] == want[c] : std::fabs(got[i][c] - want[c]) <= tolerance;
            if (!ok && ++wrong <= 4)
                ADD_FAILURE() << "read at (" << p.x[i] << ", " << p.y[i] << "), channel " << c
                              << ": " << got[i][c] << ", expected " << want[c];
        }
    }
    EXPECT_EQ(wrong, 0);
}

// How a test plane is read: its texel type and the type of the read.
enum class Read { FloatElement, U8Normalised, U8Element, Uchar4Normalised, Uchar4Element };

// Reads the points from a w x h plane whose texel k has the channel values values[k][c], and
// checks them against the reference.
void checkPlane(Read read, const std::vector<Texel>& values, int w, int h, const Sampling& s,
                const Points& p)
{
    const int n = static_cast<int>(p.x.size());
    DeviceBuffer<float> xs(p.x), ys(p.y);
    std::vector<Texel> got(n), units(values.size());
    int channels = 1;
    if (read == Read::FloatElement) {
        std::vector<float> host(values.size());
        for (size_t k = 0; k < values.size(); ++k) host[k] = values[k][0];
        TexturePlane<float> tex(host, w, h, s, cudaReadModeElementType);
        DeviceBuffer<float> out(n);
        sampleFloat(tex.get(), xs.get(), ys.get(), out.get(), n);
        const std::vector<float> r = out.download();
        for (int i = 0; i < n; ++i) got[i] = Texel{r[i], 0, 0, 0};
        units = values;
    } else if (read == Read::U8Normalised || read == Read::U8Element) {
        std::vector<unsigned char> host(values.size());
        for (size_t k = 0; k < values.size(); ++k)
            host[k] = static_cast<unsigned char>(values[k][0]);
        const bool normalised = read == Read::U8Normalised;
        TexturePlane<unsigned char> tex(
            host, w, h, s, normalised ? cudaReadModeNormalizedFloat : cudaReadModeElementType);
        if (normalised) {
            DeviceBuffer<float> out(n);
            sampleFloat(tex.get(), xs.get(), ys.get(), out.get(), n);
            const std::vector<float> r = out.download();
            for (int i = 0; i < n; ++i) got[i] = Texel{r[i], 0, 0, 0};
        } else {
            DeviceBuffer<unsigned char> out(n);
            sampleUchar(tex.get(), xs.get(), ys.get(), out.get(), n);
            const std::vector<unsigned char> r = out.download();
            for (int i = 0; i < n; ++i) got[i] = Texel{float(r[i]), 0, 0, 0};
        }
        for (size_t k = 0; k < values.size(); ++k)
            units[k] = Texel{normalised ? values[k][0] / 255.0f : values[k][0], 0, 0, 0};
    } else {
        channels = 4;
        std::vector<uchar4> host(values.size());
        for (size_t k = 0; k < values.size(); ++k)
            host[k] = make_uchar4(
                static_cast<unsigned char>(values[k][0]), static_cast<unsigned char>(values[k][1]),
                static_cast<unsigned char>(values[k][2]), static_cast<unsigned char>(values[k][3]));
        const bool normalised = read == Read::Uchar4Normalised;
        TexturePlane<uchar4> tex(
            host, w, h, s, normalised ? cudaReadModeNormalizedFloat : cudaReadModeElementType);
        if (normalised) {
            DeviceBuffer<float4> out(n);
            sampleFloat4(tex.get(), xs.get(), ys.get(), out.get(), n);
            const std::vector<float4> r = out.download();
            for (int i = 0; i < n; ++i) got[i] = Texel{r[i].x, r[i].y, r[i].z, r[i].w};
        } else {
            DeviceBuffer<uchar4> out(n);
            sampleUchar4(tex.get(), xs.get(), ys.get(), out.get(), n);
            const std::vector<uchar4> r = out.download();
            for (int i = 0; i < n; ++i)
                got[i] = Texel{float(r[i].x), float(r[i].y), float(r[i].z), float(r[i].w)};
        }
        for (size_t k = 0; k < values.size(); ++k)
            for (int c = 0; c < 4; ++c)
                units[k][c] = normalised ? values[k][c] / 255.0f : values[k][c];
    }
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const bool exact = s.filter == cudaFilterModePoint;
    expectReads(got, Reference(units, w, h, s), p, channels, exact ? 0.0f : 2e-5f);
}

class TextureAddressing : public DeviceTest {
protected:
    void SetUp() override { control::setRecordFaults(true); }
    void TearDown() override
    {
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_TRUE(control::takeFaults().empty());
        DeviceTest::TearDown();
    }
};

// Distinct texel values below 256, different in each channel.
std::vector<Texel> testValues(int w, int h)
{
    std::vector<Texel> v(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[static_cast<size_t>(y) * w + x] =
                Texel{float(10 + 20 * x + 3 * y), float(200 - 9 * x - 5 * y), float(7 * x + 40 * y),
                      float(255 - 30 * y - x)};
    return v;
}

// Around every edge: beyond it, at the texel centres next to it, half a texel and a quarter
// inside, on the edge itself.
std::vector<float> edgeCoordinates(int n)
{
    const float f = static_cast<float>(n);
    return {-1.25f,   -0.5f,     0.25f, 0.5f,      1.75f,   f - 0.75f,
            f - 0.5f, f - 0.25f, f,     f + 0.25f, f + 2.5f};
}

// Each axis keeps its own address mode (clamp on one, border on the other, and both alike),
// whatever the filter and the read mode.
TEST_F(TextureAddressing, EachAxisHasItsOwnAddressMode)
{
    const int w = 8, h = 4;  // unequal, so that an axis read with the other's size shows
    const std::vector<Texel> values = testValues(w, h);
    const Points p = grid(edgeCoordinates(w), edgeCoordinates(h));
    const cudaTextureAddressMode C = cudaAddressModeClamp, B = cudaAddressModeBorder;
    const std::pair<cudaTextureAddressMode, cudaTextureAddressMode> modes[] = {
        {C, B}, {B, C}, {C, C}, {B, B}};
    const struct {
        Read read;
        const char* name;
        Texel border;  // element reads of integer texels return zero at the border
    } reads[] = {{Read::FloatElement, "float element", {-2.5f, 0, 0, 0}},
                 {Read::U8Normalised, "u8 normalised", {0.25f, 0, 0, 0}},
                 {Read::Uchar4Normalised, "uchar4 normalised", {0.25f, 0.5f, 0.75f, 1.0f}},
                 {Read::U8Element, "u8 element", {0, 0, 0, 0}},
                 {Read::Uchar4Element, "uchar4 element", {0, 0, 0, 0}}};
    for (const auto& r : reads)
        for (const auto& [mx, my] : modes)
            for (cudaTextureFilterMode filter : {cudaFilterModePoint, cudaFilterModeLinear}) {
                const bool element = r.read == Read::U8Element || r.read == Read::Uchar4Element;
                if (element && filter == cudaFilterModeLinear) continue;  // not allowed
                const Sampling s{mx, my, filter, false, r.border};
                SCOPED_TRACE(std::string(r.name) + ", " + describe(s));
                checkPlane(r.read, values, w, h, s, p);
            }
}

// With normalised coordinates, wrap and mirror on one axis and clamp or border on the other.
TEST_F(TextureAddressing, NormalisedCoordinatesMixWrapAndMirrorWithClampAndBorder)
{
    const int w = 8, h = 4;
    const std::vector<Texel> values = testValues(w, h);
    std::vector<float> xs = edgeCoordinates(w), ys = edgeCoordinates(h);
    for (float& x : xs) x /= w;  // exact: powers of two
    for (float& y : ys) y /= h;
    const Points p = grid(xs, ys);
    const cudaTextureAddressMode C = cudaAddressModeClamp, B = cudaAddressModeBorder,
                                 W = cudaAddressModeWrap, M = cudaAddressModeMirror;
    const std::pair<cudaTextureAddressMode, cudaTextureAddressMode> modes[] = {
        {W, B}, {B, W}, {M, C}, {C, M}, {W, M}, {M, B}};
    for (const auto& [mx, my] : modes)
        for (cudaTextureFilterMode filter : {cudaFilterModePoint, cudaFilterModeLinear}) {
            const Sampling s{mx, my, filter, true, {-2.5f, 0, 0, 0}};
            SCOPED_TRACE(describe(s));
            checkPlane(Read::FloatElement, values, w, h, s, p);
        }
}

// Float textures of one, two and four channels read at and around the last column and row (and
// the first), far beyond them and at infinity, with clamp, border and mixed addressing: the direct
// element read that clamped point reads of float texels take must give the sampler's texel, never
// the padding after a row or a row after the plane.
template <class T, int kChannels>
void checkFloatEdges(const Sampling& s)
{
    const int w = 5, h = 3;
    const std::vector<Texel> values = testValues(w, h);
    const float fw = w, fh = h;
    // Just below the first texel centre, the filter's fraction rounds up to a whole texel.
    const float belowCentre = std::nextafter(0.5f, 0.0f);
    const float inf = std::numeric_limits<float>::infinity();
    const Points p = grid({-inf, -1.0e10f, -0.5f, -0.001f, 0.0f, belowCentre, 0.5f, fw - 1.0f,
                           fw - 0.5f, fw - 0.001f, fw, fw + 0.5f, 1.0e10f, inf},
                          {-inf, -1.0e10f, -0.001f, belowCentre, 0.5f, fh - 1.0f, fh - 0.5f,
                           fh - 0.001f, fh, fh + 0.5f, 1.0e10f, inf});
    std::vector<T> host(values.size());
    std::vector<Texel> units(values.size());
    for (size_t k = 0; k < values.size(); ++k) {
        float f[4] = {values[k][0], values[k][1], values[k][2], values[k][3]};
        std::memcpy(&host[k], f, sizeof(T));
        for (int c = 0; c < kChannels; ++c) units[k][c] = f[c];
    }
    TexturePlane<T> tex(host, w, h, s, cudaReadModeElementType);
    const int n = static_cast<int>(p.x.size());
    DeviceBuffer<float> xs(p.x), ys(p.y);
    DeviceBuffer<T> out(n);
    if constexpr (kChannels == 1) sampleFloat(tex.get(), xs.get(), ys.get(), out.get(), n);
    if constexpr (kChannels == 2) sampleFloat2(tex.get(), xs.get(), ys.get(), out.get(), n);
    if constexpr (kChannels == 4) sampleFloat4(tex.get(), xs.get(), ys.get(), out.get(), n);
    const std::vector<T> r = out.download();
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<Texel> got(n, Texel{0, 0, 0, 0});
    for (int i = 0; i < n; ++i) std::memcpy(got[i].data(), &r[i], sizeof(T));
    expectReads(got, Reference(units, w, h, s), p, kChannels,
                s.filter == cudaFilterModePoint ? 0.0f : 2e-5f);
}

TEST_F(TextureAddressing, FloatTexturesAtTheLastColumnAndRow)
{
    const cudaTextureAddressMode C = cudaAddressModeClamp, B = cudaAddressModeBorder;
    const std::pair<cudaTextureAddressMode, cudaTextureAddressMode> modes[] = {
        {C, C}, {B, B}, {C, B}, {B, C}};
    for (const auto& [mx, my] : modes)
        for (cudaTextureFilterMode filter : {cudaFilterModePoint, cudaFilterModeLinear}) {
            const Sampling s{mx, my, filter, false, {-1.0f, -2.0f, -3.0f, -4.0f}};
            SCOPED_TRACE(describe(s));
            checkFloatEdges<float, 1>(s);
            checkFloatEdges<float2, 2>(s);
            checkFloatEdges<float4, 4>(s);
        }
}

}  // namespace
}  // namespace kqtest
