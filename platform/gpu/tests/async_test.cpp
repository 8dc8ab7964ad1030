// Asynchronous mode: launches wait on their stream until a synchronising call, as on a GPU, and
// a resource freed or destroyed while a queued launch uses it is a fault. Device memory of the
// CPU device is host memory, so the tests read it directly to see whether a launch has run.
#include <functional>
#include <string>
#include <vector>

#include "kernels.h"
#include "test_support.h"

namespace kqtest {
namespace {

namespace control = kqgpu::control;

__constant__ float unusedSymbol[4];

class AsyncMode : public DeviceTest {
protected:
    void SetUp() override { control::setAsync(true); }
    void TearDown() override
    {
        control::setAsync(false);
        DeviceTest::TearDown();
    }

    // A zeroed int in device memory, read without a copy.
    int* zeroedInt(DeviceBuffer<int>& b)
    {
        *b.get() = 0;
        return b.get();
    }
};

// A 4 x 2 float texture over device memory of its own (values 10 * y + x).
struct FloatTexture {
    void* plane = nullptr;
    size_t pitch = 0;
    cudaTextureObject_t object =
        texturePlane(std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13}, 4, 2, cudaFilterModePoint,
                     cudaReadModeElementType, &plane, &pitch);
};

TEST_F(AsyncMode, LaunchesRunAtTheNextSynchronisingCall)
{
    DeviceBuffer<int> other(4);
    std::vector<float> coefficients(16, 0.0f);
    int host = 0;
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const struct {
        const char* name;
        std::function<cudaError_t()> call;
    } calls[] = {
        {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
        {"cudaStreamSynchronize", [] { return cudaStreamSynchronize(0); }},
        {"cudaStreamQuery", [] { return cudaStreamQuery(0); }},
        {"cuCtxSynchronize", [] { return cudaError_t(cuCtxSynchronize()); }},
        {"cudaMemcpy", [&] { return cudaMemcpy(&host, other.get(), 4, cudaMemcpyDeviceToHost); }},
        {"cudaMemset", [&] { return cudaMemset(other.get(), 0, 4); }},
        {"cudaMemset2D", [&] { return cudaMemset2D(other.get(), 8, 0, 4, 2); }},
        {"cudaMemcpyToSymbol",
         [&] { return cudaMemcpyToSymbol(unusedSymbol, coefficients.data(), 4); }},
        {"a copy on a blocking stream",
         [&] { return cudaMemcpyAsync(&host, other.get(), 4, cudaMemcpyDeviceToHost, stream); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        DeviceBuffer<int> flag(1);
        launchMarker(1, 1, 0, 0, zeroedInt(flag));
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(control::queuedLaunchCount(), 1u);
        EXPECT_EQ(*flag.get(), 0) << "ran before a synchronising call";
        EXPECT_EQ(c.call(), cudaSuccess);
        EXPECT_EQ(*flag.get(), 1);
        EXPECT_EQ(control::queuedLaunchCount(), 0u);
    }
    // Calls that do not wait leave the launch queued.
    DeviceBuffer<int> flag(1);
    const FloatTexture texture;
    launchMarker(1, 1, 0, 0, zeroedInt(flag));
    void* more = nullptr;
    EXPECT_EQ(cudaMalloc(&more, 64), cudaSuccess);
    cudaStream_t another = nullptr;
    EXPECT_EQ(cudaStreamCreate(&another), cudaSuccess);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    EXPECT_EQ(*flag.get(), 0);
    EXPECT_EQ(cudaStreamDestroy(another), cudaSuccess);
    EXPECT_EQ(cudaDestroyTextureObject(texture.object), cudaSuccess);
    EXPECT_EQ(cudaFree(texture.plane), cudaSuccess);
    EXPECT_EQ(cudaFree(more), cudaSuccess);
    EXPECT_EQ(*flag.get(), 0);
    // Leaving the mode runs what is queued.
    control::setAsync(false);
    EXPECT_EQ(*flag.get(), 1);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// CUDA's order: a stream's work in issue order; the legacy default stream and the blocking
// streams wait for each other's earlier work; a non-blocking stream waits for nothing else.
TEST_F(AsyncMode, StreamsFollowCudasOrder)
{
    cudaStream_t blocking = nullptr, nonBlocking = nullptr;
    ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&nonBlocking, cudaStreamNonBlocking), cudaSuccess);
    DeviceBuffer<int> a(1), b(1);
    const auto reset = [&] {
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        *a.get() = 0;
        *b.get() = 0;
    };

    // The default stream's launch follows the blocking stream's, and takes it along.
    reset();
    appendDigit(a.get(), 1, blocking);
    appendDigit(a.get(), 2, 0);
    appendDigit(b.get(), 3, nonBlocking);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    EXPECT_EQ(*a.get(), 12);
    EXPECT_EQ(*b.get(), 0) << "the non-blocking stream's launch ran with the default stream";

    // A blocking stream's launch follows the default stream's earlier work.
    reset();
    appendDigit(a.get(), 1, 0);
    appendDigit(a.get(), 2, blocking);
    appendDigit(a.get(), 3, 0);
    EXPECT_EQ(cudaStreamSynchronize(blocking), cudaSuccess);
    EXPECT_EQ(*a.get(), 12) << "the default stream's later launch ran too early";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(*a.get(), 123);

    // A stream's own synchronisation runs its work only.
    reset();
    appendDigit(a.get(), 1, nonBlocking);
    appendDigit(b.get(), 2, blocking);
    EXPECT_EQ(cudaStreamSynchronize(nonBlocking), cudaSuccess);
    EXPECT_EQ(*a.get(), 1);
    EXPECT_EQ(*b.get(), 0);
    int host = -1;
    EXPECT_EQ(cudaMemcpyAsync(&host, b.get(), 4, cudaMemcpyDeviceToHost, nonBlocking), cudaSuccess);
    EXPECT_EQ(host, 0) << "a copy on the non-blocking stream waited for the blocking stream";
    EXPECT_EQ(cudaMemcpy(&host, b.get(), 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host, 2);

    // A destroyed stream's queued work still runs, in its order (CUDA releases the stream once
    // its work is done).
    reset();
    appendDigit(a.get(), 4, nonBlocking);
    appendDigit(a.get(), 5, nonBlocking);
    EXPECT_EQ(cudaStreamDestroy(nonBlocking), cudaSuccess);
    EXPECT_EQ(*a.get(), 0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(*a.get(), 45);
    EXPECT_TRUE(control::takeFaults().empty());
    EXPECT_EQ(cudaStreamDestroy(blocking), cudaSuccess);
}

TEST_F(AsyncMode, ResourcesThatAQueuedLaunchUsesCannotGo)
{
    control::setRecordFaults(true);
    DeviceBuffer<float> xs(std::vector<float>{1.5f, 2.5f}), ys(std::vector<float>{0.5f, 1.5f});
    const auto expectFault = [](const char* call, const char* kernel) {
        const std::vector<std::string> faults = control::takeFaults();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find(call), std::string::npos) << faults[0];
        EXPECT_NE(faults[0].find(kernel), std::string::npos) << faults[0];
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalState);
    };

    // A texture object destroyed under a queued launch: reported, and the launch runs first.
    {
        FloatTexture texture;
        DeviceBuffer<float> out(2);
        sampleFloat(texture.object, xs.get(), ys.get(), out.get(), 2);
        EXPECT_EQ(cudaDestroyTextureObject(texture.object), cudaErrorIllegalState);
        expectFault("cudaDestroyTextureObject", "sampleKernel");
        EXPECT_EQ(out.download(), (std::vector<float>{1.0f, 12.0f}));
        EXPECT_EQ(cudaFree(texture.plane), cudaSuccess);
    }
    // The memory a queued launch reads through a texture, or writes.
    {
        FloatTexture texture;
        DeviceBuffer<float> out(2);
        sampleFloat(texture.object, xs.get(), ys.get(), out.get(), 2);
        EXPECT_EQ(cudaFree(texture.plane), cudaErrorIllegalState);
        expectFault("cudaFree", "sampleKernel");
        EXPECT_EQ(cudaDestroyTextureObject(texture.object), cudaSuccess);
    }
    {
        float* out = nullptr;
        ASSERT_EQ(cudaMalloc(&out, 2 * sizeof(float)), cudaSuccess);
        const FloatTexture texture;
        sampleFloat(texture.object, xs.get(), ys.get(), out + 1, 1);
        EXPECT_EQ(cudaFree(out), cudaErrorIllegalState);
        expectFault("cudaFree", "sampleKernel");
        EXPECT_EQ(control::queuedLaunchCount(), 0u);
        EXPECT_EQ(cudaDestroyTextureObject(texture.object), cudaSuccess);
        EXPECT_EQ(cudaFree(texture.plane), cudaSuccess);
    }
    // Resources no queued launch uses go without a fault, and leave the queue as it is.
    {
        DeviceBuffer<int> flag(1);
        FloatTexture texture;
        launchMarker(1, 1, 0, 0, zeroedInt(flag));
        EXPECT_EQ(cudaDestroyTextureObject(texture.object), cudaSuccess);
        EXPECT_EQ(cudaFree(texture.plane), cudaSuccess);
        EXPECT_TRUE(control::takeFaults().empty());
        EXPECT_EQ(control::queuedLaunchCount(), 1u);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(AsyncMode, ErrorsOfALaunchShowWhereTheyWouldOnAGpu)
{
    DeviceBuffer<int> flag(1);
    // A bad configuration is refused at the launch, and nothing is queued.
    launchMarker(dim3(1), dim3(2048), 0, 0, zeroedInt(flag));
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(control::queuedLaunchCount(), 0u);
    // A fault while running shows at the synchronising call.
    control::setChecked(true);
    control::setRecordFaults(true);
    DeviceBuffer<int> out(64);
    faultHalfWarpShuffle(out.get(), 64);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(control::takeFaults().empty());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_FALSE(control::takeFaults().empty());
}

}  // namespace
}  // namespace kqtest
