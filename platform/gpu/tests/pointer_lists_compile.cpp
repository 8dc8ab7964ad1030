// Launches whose struct parameters would hide a device buffer from the checked and asynchronous
// modes do not compile. Compiled (syntax only) once per case by ctest: KQ_CASE_ACCEPTED must
// compile, every other case must fail with the launcher's message.
#include "gpu/runtime.h"

namespace {

struct Listed {
    int* p;
};
GPU_DEVICE_POINTERS(Listed, p);
struct Numbers {
    double a, b;
};
GPU_NO_DEVICE_POINTERS(Numbers);
struct Unlisted {
    int* p;
};

#if defined(KQ_CASE_ACCEPTED)
// Every form a list may hold.
struct Parameter {
    Listed one;
    Listed two[2];
    Numbers numbers;
    volatile int* flag;
    const float* in[3];
    cudaTextureObject_t textures[2];
    int n;
};
GPU_DEVICE_POINTERS(Parameter, one, two, numbers, flag, in, textures);
#elif defined(KQ_CASE_NESTED_WITHOUT_LIST)
struct Parameter {
    Unlisted inner;
    int n;
};
GPU_DEVICE_POINTERS(Parameter, inner);
#elif defined(KQ_CASE_ARRAY_OF_UNLISTED)
struct Parameter {
    Unlisted inner[2];
};
GPU_DEVICE_POINTERS(Parameter, inner);
#elif defined(KQ_CASE_LISTED_NUMBER)
struct Parameter {
    int* p;
    int n;
};
GPU_DEVICE_POINTERS(Parameter, p, n);
#elif defined(KQ_CASE_PARAMETER_WITHOUT_LIST)
using Parameter = Unlisted;
#else
#error "no case chosen"
#endif

__global__ void kernel(Parameter) {}

}  // namespace

void launch(const Parameter& p) { GPU_LAUNCH(kernel, 1, 1, 0, 0)(p); }
