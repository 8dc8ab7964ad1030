#include "Accumulateur.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "KqAssert.h"
#include "MathUtils.h"

Accumulateur::Accumulateur(int cap) : capacity(cap)
{
    KQ_ASSERT(capacity > 0);
    buffer.assign(static_cast<std::size_t>(capacity), 0.0);
}

double Accumulateur::addValue(double x)
{
    buffer[total % capacity] = x;
    // Past INT_MAX additions the total restarts at an equal ring position instead of wrapping.
    total = total < std::numeric_limits<int>::max() ? total + 1 : total % capacity + 1 + capacity;
    count = std::min(count + 1, capacity);
    switch (mode) {
        case 0:
            return mean();
        case 1: {
            if (count == 1) return buffer[0];
            // select reorders its input: it works on a copy so that the ring keeps its order.
            std::vector<double> values(buffer.begin(), buffer.begin() + count);
            return select(count / 2, count, values.data());
        }
        case 2:
            return robustMean();
        default:
            return 0.0;
    }
}

double Accumulateur::mean() const
{
    double sum = 0.0;
    for (int k = 0; k < count; ++k) sum += buffer[k];
    return sum / count;
}

double Accumulateur::robustMean() const
{
    // Non-finite values are left out; when nothing is left, the statistic is the median of all.
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
        if (std::isfinite(buffer[k])) values.push_back(buffer[k]);
    const int n = static_cast<int>(values.size());
    if (n == 0) {
        std::vector<double> all(buffer.begin(), buffer.begin() + count);
        return select(count / 2, count, all.data());
    }
    if (n == 1) return values[0];
    if (n == 2) return (values[0] + values[1]) * 0.5;
    const std::vector<double> kept = values;
    const double med = select(n / 2, n, values.data());
    std::vector<double> deviations(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) deviations[k] = std::fabs(kept[k] - med);
    const double mad = select(n / 2, n, deviations.data());
    const double band = 1.4826 * mad + 0.001;
    double sum = 0.0;
    int nbValeursValides = 0;
    for (double v : kept) {
        if (std::fabs(v - med) < band) {
            sum += v;
            ++nbValeursValides;
        }
    }
    // The median is within its own band, so some value is kept; the median stands in otherwise.
    return nbValeursValides > 0 ? sum / nbValeursValides : med;
}
