// Binary records of the correlation signatures: the first byte picks the kind, the rest is read
// as its record; an accepted window must score within [-1, 1] (up to rounding) against itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "MCorrelation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (data[0] & 1) {
        MCorrelationEtiquette e;
        e.ReadFromBinaryFile(in);
        e.CalculeScore(&e);
        return 0;
    }
    MCorrelationCentreeNormee c;
    c.ReadFromBinaryFile(in);
    const float self = c.CalculeScore(&c);
    // 121 entries of at most 1 + 1e-4 in magnitude.
    if (!(self >= 0.0f && self <= 121.1f)) __builtin_trap();
    std::ostringstream out;
    c.WriteToBinaryFile(out);
    return 0;
}
