// The libraries that carry kernels work whether the host links them or loads them with dlopen.
// `__shared__` variables are thread-local storage; with TLS descriptors (the CPU device's
// model) both ways work, while the initial-exec model cannot be loaded with dlopen once the
// variables outgrow the process's spare static TLS.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

extern "C" int kqTlsRotate(int* host, int blocks);

namespace {

using Rotate = int (*)(int*, int);

void checkRotate(Rotate rotate)
{
    const int blocks = 40;  // enough threads for the worker pool
    std::vector<int> v(blocks * 256);
    std::iota(v.begin(), v.end(), 0);
    ASSERT_EQ(rotate(v.data(), blocks), 0);
    for (int b = 0; b < blocks; ++b)
        for (int t = 0; t < 256; ++t) ASSERT_EQ(v[b * 256 + t], b * 256 + (t + 1) % 256);
}

TEST(TlsModels, LinkedLibrary) { checkRotate(&kqTlsRotate); }

TEST(TlsModels, LibraryLoadedWithDlopen)
{
    void* lib = dlopen(KQ_TLS_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto rotate = reinterpret_cast<Rotate>(dlsym(lib, "kqTlsRotate"));
    ASSERT_NE(rotate, nullptr);
    checkRotate(rotate);
    dlclose(lib);
}

TEST(TlsModels, InitialExecCannotBeLoadedWithDlopen)
{
    void* lib = dlopen(KQ_TLS_MODULE_INITIAL_EXEC, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) dlclose(lib);
    ASSERT_EQ(lib, nullptr);
    EXPECT_NE(std::string(dlerror()).find("static TLS"), std::string::npos);
}

}  // namespace
