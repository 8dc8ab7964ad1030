// A host program that uses the installed libraries the way a camera application would.
#include <Chrono.h>
#include <fennick.h>

#include <cstdio>

int main()
{
    uint32_t version = 0;
    if (getDepthEngineVersion(&version) != 0) return 1;
    Chrono watch;
    const float ms = watch.elapsed();
    std::printf("depth engine %u, stopwatch %.3f ms\n", version, ms);
    return version != 0 && ms >= 0.0f ? 0 : 1;
}
