// Per-pixel correction-table file of the camera intrinsics.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "MParamsIntrinseques.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MParamsIntrinseques c;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    // Any bytes go to loadLUT; when it accepts them, the X table must hold exactly lutWidth ×
    // lutHeight entries, or the run traps.
    if (c.loadLUT(in) && c.lutX.size() != static_cast<size_t>(c.lutWidth) * c.lutHeight)
        __builtin_trap();
    return 0;
}
