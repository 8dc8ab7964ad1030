// 104-byte binary record of the camera intrinsics, read after a model is chosen from the first
// byte: the record rebuilds the tables of that model.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "MParamsIntrinseques.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static const int kModeles[] = {0, 1, 2, 5, -1};
    MParamsIntrinseques c;
    c.modele = kModeles[data[0] % 5];
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    c.ReadFromBinaryFile(in);
    double x = 1000.5, y = -3.0;
    c.CorrigeDistortionReperePixel(x, y);
    c.CorrigeDistortionReperePixel_Precalculs(x, y);
    MParamsIntrinseques copy;
    copy.deepCopy(&c);
    return 0;
}
