// Context ids: unique to one context over the process's life, where a handle may outlive what it
// named (the primary context's handle stays across a reset).
#include <set>
#include <thread>

#include "test_support.h"

namespace kqtest {
namespace {

unsigned long long idOf(CUcontext ctx)
{
    unsigned long long id = 0;
    EXPECT_EQ(cuCtxGetId(ctx, &id), CUDA_SUCCESS);
    return id;
}

using ContextId = DeviceTest;

// A reset keeps the primary context's handle and gives it a new id; a created context takes an id
// no context had before, and a destroyed one has none.
TEST_F(ContextId, NewForEachContextAndEachReset)
{
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    std::thread([] {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
        CUcontext primary = nullptr;
        ASSERT_EQ(cuCtxGetCurrent(&primary), CUDA_SUCCESS);
        ASSERT_NE(primary, nullptr);
        std::set<unsigned long long> seen;
        const unsigned long long first = idOf(nullptr);
        EXPECT_EQ(idOf(primary), first);
        EXPECT_EQ(idOf(primary), first) << "the id changes only with the context";
        seen.insert(first);

        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        CUcontext afterReset = nullptr;
        ASSERT_EQ(cuCtxGetCurrent(&afterReset), CUDA_SUCCESS);
        EXPECT_EQ(afterReset, primary);
        const unsigned long long second = idOf(primary);
        EXPECT_TRUE(seen.insert(second).second) << "a reset primary context kept its id";

        CUcontext created = nullptr;
        ASSERT_EQ(cuCtxCreate(&created, nullptr, 0, 0), CUDA_SUCCESS);
        const unsigned long long third = idOf(nullptr);
        EXPECT_EQ(idOf(created), third);
        EXPECT_TRUE(seen.insert(third).second) << "a created context took an id in use";
        // A reset with a created context current frees none of the primary context's resources.
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        EXPECT_EQ(idOf(created), third);
        EXPECT_EQ(idOf(primary), second);

        ASSERT_EQ(cuCtxDestroy(created), CUDA_SUCCESS);
        unsigned long long id = 7;
        EXPECT_EQ(cuCtxGetId(created, &id), CUDA_ERROR_INVALID_CONTEXT);
        EXPECT_EQ(id, 7u);
        CUcontext another = nullptr;
        ASSERT_EQ(cuCtxCreate(&another, nullptr, 0, 0), CUDA_SUCCESS);
        EXPECT_TRUE(seen.insert(idOf(another)).second) << "a later context took a dead one's id";
        EXPECT_EQ(cuCtxDestroy(another), CUDA_SUCCESS);
        cuCtxSetCurrent(nullptr);
    }).join();
}

// The current context's id: none without one, none when the current context is dead, and no
// output argument refused.
TEST_F(ContextId, RefusedWithoutALiveContext)
{
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    std::thread([] {
        unsigned long long id = 7;
        EXPECT_EQ(cuCtxGetId(nullptr, &id), CUDA_ERROR_INVALID_CONTEXT);
        CUcontext shared = nullptr;
        std::thread([&] { ASSERT_EQ(cuCtxCreate(&shared, nullptr, 0, 0), CUDA_SUCCESS); }).join();
        ASSERT_EQ(cuCtxSetCurrent(shared), CUDA_SUCCESS);
        EXPECT_NE(idOf(nullptr), 0u);
        EXPECT_EQ(cuCtxGetId(nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
        // Destroyed elsewhere: still current here, but dead.
        std::thread([&] { EXPECT_EQ(cuCtxDestroy(shared), CUDA_SUCCESS); }).join();
        EXPECT_EQ(cuCtxGetId(nullptr, &id), CUDA_ERROR_INVALID_CONTEXT);
        EXPECT_EQ(id, 7u);
    }).join();
}

}  // namespace
}  // namespace kqtest
