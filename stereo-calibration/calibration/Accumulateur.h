// Fixed-capacity ring of the most recent values, giving on every addition their mean (mode 0),
// median (mode 1) or robust mean (mode 2: mean of the finite values within 1.4826 MAD + 0.001 of
// their median; NaN and infinities are left out, and when no finite value is stored the result
// is the median of all, as in mode 1).
#pragma once

#include <vector>

class Accumulateur {
public:
    // A ring of capacity (at least 1) doubles, empty, in mode 0.
    explicit Accumulateur(int capacity = 1);

    // Stores x in place of the oldest value once the ring is full and returns the statistic of
    // the stored values; 0 in an unknown mode.
    double addValue(double x);
    // Forgets the values (the ring's contents stay until overwritten).
    void reset()
    {
        total = 0;
        count = 0;
    }
    void setMode(int m) { mode = m; }
    int getMode() const { return mode; }
    int getCount() const { return count; }
    int getTotal() const { return total; }
    int getCapacity() const { return capacity; }

private:
    double mean() const;
    double robustMean() const;

    std::vector<double> buffer;
    int total = 0;
    int count = 0;
    int capacity;
    int mode = 0;
};
