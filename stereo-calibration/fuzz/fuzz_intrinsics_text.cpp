// Text form of the camera intrinsics: any text is parsed or refused; what is accepted must give a
// camera whose tables and corrections can be computed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MParamsIntrinseques.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MParamsIntrinseques c;
    if (!c.Read(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    c.Precalculs(640, 480);
    double x = 600.5, y = 17.25;
    c.CorrigeDistortionReperePixel(x, y);
    c.CorrigeDistortionReperePixel_1_M(x, y);
    c.Write();
    return 0;
}
