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
    if (count == 1) return buffer[0];
    if (count == 2) return (buffer[0] + buffer[1]) * 0.5;
    std::vector<double> values(buffer.begin(), buffer.begin() + count);
    const double med = select(count / 2, count, values.data());
    std::vector<double> deviations(count);
    for (int k = 0; k < count; ++k) deviations[k] = std::fabs(buffer[k] - med);
    const double mad = select(count / 2, count, deviations.data());
    const double band = 1.4826 * mad + 0.001;
    double sum = 0.0;
    int nbValeursValides = 0;
    for (int k = 0; k < count; ++k) {
        if (std::fabs(buffer[k] - med) < band) {
            sum += buffer[k];
            ++nbValeursValides;
        }
    }
    KQ_ASSERT(nbValeursValides > 0);
    return sum / nbValeursValides;
}
