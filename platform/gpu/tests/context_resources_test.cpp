// Allocations, textures and streams belong to the context current at their creation: a device
// reset or a context's destruction takes only what its context owns.
#include <ostream>
#include <thread>

#include "test_support.h"

namespace kqtest {
namespace {

namespace control = kqgpu::control;

// One resource of each kind, created in the calling thread's current context.
struct Resources {
    void* linear = nullptr;
    void* pitched = nullptr;
    cudaTextureObject_t texture = 0;
    cudaStream_t stream = nullptr;
};

Resources createResources()
{
    Resources r;
    size_t pitch = 0;
    EXPECT_EQ(cudaMalloc(&r.linear, 256), cudaSuccess);
    EXPECT_EQ(cudaMallocPitch(&r.pitched, &pitch, 64, 8), cudaSuccess);
    cudaResourceDesc res{};
    res.resType = cudaResourceTypePitch2D;
    res.res.pitch2D.devPtr = r.pitched;
    res.res.pitch2D.desc = cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindUnsigned);
    res.res.pitch2D.width = 64;
    res.res.pitch2D.height = 8;
    res.res.pitch2D.pitchInBytes = pitch;
    cudaTextureDesc tex{};
    EXPECT_EQ(cudaCreateTextureObject(&r.texture, &res, &tex, nullptr), cudaSuccess);
    EXPECT_EQ(cudaStreamCreate(&r.stream), cudaSuccess);
    return r;
}

// Checks that all of r is alive (or that all of it is gone), and frees what is alive.
void expectAliveAndRelease(const Resources& r, bool alive, const char* whose)
{
    SCOPED_TRACE(whose);
    EXPECT_EQ(control::isDeviceMemory(r.linear, 256), alive);
    EXPECT_EQ(control::isDeviceMemory(r.pitched, 1), alive);
    const cudaError_t gone = cudaErrorInvalidValue;
    EXPECT_EQ(cudaStreamSynchronize(r.stream),
              alive ? cudaSuccess : cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaDestroyTextureObject(r.texture), alive ? cudaSuccess : gone);
    EXPECT_EQ(cudaStreamDestroy(r.stream), alive ? cudaSuccess : cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaFree(r.linear), alive ? cudaSuccess : gone);
    EXPECT_EQ(cudaFree(r.pitched), alive ? cudaSuccess : gone);
    cudaGetLastError();
}

enum class Teardown { ResetInCreatedContext, ResetInPrimaryContext, DestroyCreatedContext };

struct TeardownCase {
    const char* what;
    Teardown teardown;
    // Which resources outlive it: those of another created context, those of the thread's own
    // created context, those of the primary context.
    bool otherSurvives, ownSurvives, primarySurvives;
};

// Test names and failure messages show the case's name (not its bytes, padding included).
void PrintTo(const TeardownCase& c, std::ostream* os) { *os << c.what; }

class ContextResources : public DeviceTest, public ::testing::WithParamInterface<TeardownCase> {};

// Three owners: a created context on one thread, the primary context on another, and the thread
// that tears down with a created context of its own.
TEST_P(ContextResources, TeardownTakesOnlyWhatItsContextOwns)
{
    const TeardownCase& c = GetParam();
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    Resources other, primary, own;
    CUcontext otherContext = nullptr;
    std::thread([&] {
        ASSERT_EQ(cuCtxCreate(&otherContext, nullptr, 0, 0), CUDA_SUCCESS);
        other = createResources();
    }).join();
    std::thread([&] {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        primary = createResources();
    }).join();
    const size_t before = control::liveAllocationCount();
    std::thread([&] {
        CUcontext ownContext = nullptr;
        ASSERT_EQ(cuCtxCreate(&ownContext, nullptr, 0, 0), CUDA_SUCCESS);
        own = createResources();
        switch (c.teardown) {
            case Teardown::ResetInCreatedContext:
                EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
                break;
            case Teardown::ResetInPrimaryContext:
                ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
                EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
                ASSERT_EQ(cuCtxSetCurrent(ownContext), CUDA_SUCCESS);
                break;
            case Teardown::DestroyCreatedContext:
                EXPECT_EQ(cuCtxDestroy(ownContext), CUDA_SUCCESS);
                ownContext = nullptr;
                break;
        }
        expectAliveAndRelease(own, c.ownSurvives, "own");
        if (ownContext != nullptr) cuCtxDestroy(ownContext);
    }).join();
    EXPECT_EQ(control::liveAllocationCount(),
              before - (c.otherSurvives ? 0 : 2) - (c.primarySurvives ? 0 : 2));
    expectAliveAndRelease(other, c.otherSurvives, "other");
    expectAliveAndRelease(primary, c.primarySurvives, "primary");
    std::thread([&] { EXPECT_EQ(cuCtxDestroy(otherContext), CUDA_SUCCESS); }).join();
}

INSTANTIATE_TEST_SUITE_P(
    Teardowns, ContextResources,
    ::testing::Values(
        // A created context's runtime state only: its resources stay until cuCtxDestroy.
        TeardownCase{"ResetInCreatedContext", Teardown::ResetInCreatedContext, true, true, true},
        TeardownCase{"ResetInPrimaryContext", Teardown::ResetInPrimaryContext, true, true, false},
        TeardownCase{"DestroyCreatedContext", Teardown::DestroyCreatedContext, true, false, true}),
    [](const ::testing::TestParamInfo<TeardownCase>& info) { return info.param.what; });

// A destroyed context's resources are gone even though other threads still had it current.
using ContextDestroy = DeviceTest;

TEST_F(ContextDestroy, TakesItsResourcesFromEveryThread)
{
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    CUcontext shared = nullptr;
    Resources r;
    std::thread([&] {
        ASSERT_EQ(cuCtxCreate(&shared, nullptr, 0, 0), CUDA_SUCCESS);
        std::thread([&] {
            ASSERT_EQ(cuCtxSetCurrent(shared), CUDA_SUCCESS);
            r = createResources();
        }).join();
        EXPECT_EQ(cuCtxDestroy(shared), CUDA_SUCCESS);
    }).join();
    expectAliveAndRelease(r, false, "shared");
}

}  // namespace
}  // namespace kqtest
