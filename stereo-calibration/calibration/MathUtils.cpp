#include "MathUtils.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "KqAssert.h"

double select(int k, int n, double* a)
{
    KQ_ASSERT(n > 0 && k >= 0 && k < n);
    int l = 0;
    int r = n - 1;
    for (;;) {
        if (r <= l + 1) {
            if (r == l + 1 && a[r] < a[l]) std::swap(a[l], a[r]);
            return a[k];
        }
        // Median of three as the pivot, sentinels at both ends of the range.
        std::swap(a[(l + r) / 2], a[l + 1]);
        if (a[l] > a[r]) std::swap(a[l], a[r]);
        if (a[l + 1] > a[r]) std::swap(a[l + 1], a[r]);
        if (a[l] > a[l + 1]) std::swap(a[l], a[l + 1]);
        const double p = a[l + 1];
        int i = l + 1;
        int j = r;
        for (;;) {
            do ++i;
            while (a[i] < p);
            do --j;
            while (a[j] > p);
            if (j < i) break;
            std::swap(a[i], a[j]);
        }
        a[l + 1] = a[j];
        a[j] = p;
        if (j >= k) r = j - 1;
        if (j <= k) l = i;
    }
}

namespace {

// floor((n * rand()) * 2^-31), the product in single precision. A product that rounds up to
// n * 2^31 gives n, which is outside the range: that draw is made again.
int drawIndex(int n)
{
    for (;;) {
        const float product = static_cast<float>(n) * static_cast<float>(std::rand());
        const int v = static_cast<int>(static_cast<double>(product) * 4.656612873077393e-10);
        if (v < n) return v;
    }
}

}  // namespace

void Tirage3Indices(int n, int* out)
{
    KQ_ASSERT(n >= 3);
    out[0] = drawIndex(n);
    do out[1] = drawIndex(n);
    while (out[1] == out[0]);
    do out[2] = drawIndex(n);
    while (out[2] == out[0] || out[2] == out[1]);
}

double angularDeviation(Eigen::Vector3d a, const Eigen::Vector3d& b)
{
    const double ratio = a.cross(b).norm() / (b.norm() * a.norm());
    // Rounding can take the ratio of nearly perpendicular vectors just above 1.
    return std::asin(std::min(ratio, 1.0));
}
