#include "fennick.h"

uint32_t getDepthEngineVersion()
{
    return 1153004u;
}
