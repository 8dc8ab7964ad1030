// Asynchronous mode: launches wait on their stream until a synchronising call, as on a GPU, and
// a texture object destroyed while a queued launch reads it is a fault (memory freed under one is
// not: cudaFree waits for the device). Device memory of the CPU device is host memory, so the
// tests read it directly to see whether a launch has run.
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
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
    cudaEvent_t event = nullptr;
    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
    const struct {
        const char* name;
        std::function<cudaError_t()> call;
    } calls[] = {
        {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
        {"cudaStreamSynchronize", [] { return cudaStreamSynchronize(0); }},
        {"cuCtxSynchronize", [] { return cudaError_t(cuCtxSynchronize()); }},
        {"cudaEventSynchronize",
         [&] {
             EXPECT_EQ(cudaEventRecord(event, 0), cudaSuccess);
             return cudaEventSynchronize(event);
         }},
        {"cudaMemcpy", [&] { return cudaMemcpy(&host, other.get(), 4, cudaMemcpyDeviceToHost); }},
        {"cudaMemcpyToSymbol",
         [&] { return cudaMemcpyToSymbol(unusedSymbol, coefficients.data(), 4); }},
        {"a copy into pageable memory on a blocking stream",
         [&] { return cudaMemcpyAsync(&host, other.get(), 4, cudaMemcpyDeviceToHost, stream); }},
        {"cudaFree",
         [] {
             void* p = nullptr;
             EXPECT_EQ(cudaMalloc(&p, 4), cudaSuccess);
             return cudaFree(p);
         }},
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
    // A query runs what it asks about, says it was not ready (not a last error), then complete.
    const struct {
        const char* name;
        std::function<cudaError_t()> query;
    } queries[] = {
        {"cudaStreamQuery", [] { return cudaStreamQuery(0); }},
        {"cudaEventQuery", [&] { return cudaEventQuery(event); }},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.name);
        DeviceBuffer<int> flag(1);
        launchMarker(1, 1, 0, 0, zeroedInt(flag));
        ASSERT_EQ(cudaEventRecord(event, 0), cudaSuccess);
        EXPECT_EQ(q.query(), cudaErrorNotReady);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(*flag.get(), 1);
        EXPECT_EQ(q.query(), cudaSuccess);
    }
    // Calls that do not wait leave the launch queued.
    DeviceBuffer<int> flag(1), copy(1);
    const FloatTexture texture;
    launchMarker(1, 1, 0, 0, zeroedInt(flag));
    void* more = nullptr;
    EXPECT_EQ(cudaMalloc(&more, 64), cudaSuccess);
    cudaStream_t another = nullptr;
    EXPECT_EQ(cudaStreamCreate(&another), cudaSuccess);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(another), cudaSuccess);
    EXPECT_EQ(cudaDestroyTextureObject(texture.object), cudaSuccess);
    EXPECT_EQ(cudaMemset(other.get(), 0, 4), cudaSuccess);
    EXPECT_EQ(cudaMemset2D(other.get(), 8, 0, 4, 2), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(copy.get(), flag.get(), 4, cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(event, stream), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(stream, event, 0), cudaSuccess);
    EXPECT_EQ(*flag.get(), 0);
    EXPECT_EQ(control::queuedLaunchCount(), 1u);
    // Leaving the mode runs what is queued.
    control::setAsync(false);
    EXPECT_EQ(*flag.get(), 1);
    EXPECT_EQ(*copy.get(), 1) << "the queued copy ran before the launch it follows";
    EXPECT_EQ(cudaFree(texture.plane), cudaSuccess);
    EXPECT_EQ(cudaFree(more), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Copies and fills as CUDA's runtime runs them: each form of copy reads and writes in its
// stream's order, after a launch that writes the source and before one that reads the result;
// the host waits only for a copy into pageable memory.
TEST_F(AsyncMode, CopiesAndFillsAreOrderedOnTheirStream)
{
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    int* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, 2 * sizeof(int)), cudaSuccess);
    int pageable[2] = {};
    DeviceBuffer<int> source(2), target(2);
    const auto deviceToDevice = [&](cudaStream_t s) {
        return [&, s](bool async) {
            return async
                       ? cudaMemcpyAsync(target.get(), source.get(), 4, cudaMemcpyDeviceToDevice, s)
                       : cudaMemcpy(target.get(), source.get(), 4, cudaMemcpyDeviceToDevice);
        };
    };
    const auto deviceToDevice2D = [&](cudaStream_t s) {
        return [&, s](bool async) {
            return async ? cudaMemcpy2DAsync(target.get(), 4, source.get(), 4, 4, 1,
                                             cudaMemcpyDeviceToDevice, s)
                         : cudaMemcpy2D(target.get(), 4, source.get(), 4, 4, 1,
                                        cudaMemcpyDeviceToDevice);
        };
    };
    const struct {
        const char* name;
        cudaStream_t stream;
        std::function<cudaError_t(bool)> copy;
        bool async;
    } copies[] = {
        {"cudaMemcpy device to device", 0, deviceToDevice(0), false},
        {"cudaMemcpyAsync device to device", stream, deviceToDevice(stream), true},
        {"cudaMemcpy2D device to device", 0, deviceToDevice2D(0), false},
        {"cudaMemcpy2DAsync device to device", stream, deviceToDevice2D(stream), true},
    };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.name);
        *source.get() = 0;
        *target.get() = 0;
        appendDigit(source.get(), 7, c.stream);
        ASSERT_EQ(c.copy(c.async), cudaSuccess);
        appendDigit(target.get(), 1, c.stream);
        EXPECT_EQ(*target.get(), 0) << "the copy ran at the call";
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(*target.get(), 71);
    }
    // Fills: queued, before the launch issued after them.
    const struct {
        const char* name;
        cudaStream_t stream;
        std::function<cudaError_t()> fill;
    } fills[] = {
        {"cudaMemset", 0, [&] { return cudaMemset(target.get(), 0, 4); }},
        {"cudaMemsetAsync", stream, [&] { return cudaMemsetAsync(target.get(), 0, 4, stream); }},
        {"cudaMemset2D", 0, [&] { return cudaMemset2D(target.get(), 4, 0, 4, 1); }},
        {"cudaMemset2DAsync", stream,
         [&] { return cudaMemset2DAsync(target.get(), 4, 0, 4, 1, stream); }},
    };
    for (const auto& f : fills) {
        SCOPED_TRACE(f.name);
        *target.get() = 5;
        appendDigit(target.get(), 1, f.stream);
        ASSERT_EQ(f.fill(), cudaSuccess);
        appendDigit(target.get(), 2, f.stream);
        EXPECT_EQ(*target.get(), 5) << "the fill ran at the call";
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(*target.get(), 2);
    }

    // From pageable memory: read at the call (the caller may reuse its buffer at once), written
    // in the stream's order.
    *target.get() = 0;
    pageable[0] = 3;
    appendDigit(target.get(), 1, stream);
    ASSERT_EQ(cudaMemcpyAsync(target.get(), pageable, 4, cudaMemcpyHostToDevice, stream),
              cudaSuccess);
    pageable[0] = 4;
    appendDigit(target.get(), 2, stream);
    EXPECT_EQ(*target.get(), 0);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(*target.get(), 32);
    // From page-locked memory: read when the copy runs.
    pinned[0] = 3;
    ASSERT_EQ(cudaMemcpyAsync(target.get(), pinned, 4, cudaMemcpyHostToDevice, stream),
              cudaSuccess);
    pinned[0] = 4;
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(*target.get(), 4);
    // Into page-locked memory: written when the copy runs.
    pinned[1] = 0;
    appendDigit(target.get(), 5, stream);
    ASSERT_EQ(cudaMemcpyAsync(pinned + 1, target.get(), 4, cudaMemcpyDeviceToHost, stream),
              cudaSuccess);
    EXPECT_EQ(pinned[1], 0) << "the host waited for a copy into page-locked memory";
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(pinned[1], 45);
    // Into pageable memory: the host waits for the stream and the copy.
    appendDigit(target.get(), 6, stream);
    ASSERT_EQ(cudaMemcpyAsync(pageable + 1, target.get(), 4, cudaMemcpyDeviceToHost, stream),
              cudaSuccess);
    EXPECT_EQ(pageable[1], 456);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// A pitched copy into page-locked memory is queued when the rows it writes (by the destination's
// pitch) lie in it, whatever the source's pitch.
TEST_F(AsyncMode, APitchedCopyIntoPageLockedMemoryMeasuresTheDestination)
{
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    DeviceBuffer<unsigned char> source(std::vector<unsigned char>(64, 7));
    const struct {
        size_t dpitch, spitch, pinnedBytes;
    } cases[] = {
        {4, 32, 4 + 4},   // narrow destination rows, wide source rows
        {32, 4, 32 + 4},  // wide destination rows, exactly the bytes written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpitch << " " << c.spitch << " " << c.pinnedBytes);
        unsigned char* pinned = nullptr;
        ASSERT_EQ(cudaMallocHost(&pinned, c.pinnedBytes), cudaSuccess);
        std::memset(pinned, 0, c.pinnedBytes);
        ASSERT_EQ(cudaMemcpy2DAsync(pinned, c.dpitch, source.get(), c.spitch, 4, 2,
                                    cudaMemcpyDeviceToHost, stream),
                  cudaSuccess);
        EXPECT_EQ(pinned[c.dpitch], 0) << "the host waited for a copy into page-locked memory";
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        EXPECT_EQ(pinned[c.dpitch], 7);
        EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    }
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

// Work on streams that do not wait for each other runs in an order other than issue order: a
// consumer that reads another stream's result without a join reads it stale. An event joins them.
TEST_F(AsyncMode, IndependentStreamsNeedAJoin)
{
    cudaStream_t producer = nullptr, consumer = nullptr;
    ASSERT_EQ(cudaStreamCreate(&producer), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&consumer), cudaSuccess);
    cudaEvent_t done = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);
    DeviceBuffer<int> value(1), seen(1);
    // The consumer copies the producer's value; the result shows which ran first.
    const auto run = [&](bool join) {
        *value.get() = 0;
        *seen.get() = -1;
        appendDigit(value.get(), 8, producer);
        if (join) {
            EXPECT_EQ(cudaEventRecord(done, producer), cudaSuccess);
            EXPECT_EQ(cudaStreamWaitEvent(consumer, done, 0), cudaSuccess);
        }
        EXPECT_EQ(cudaMemcpyAsync(seen.get(), value.get(), 4, cudaMemcpyDeviceToDevice, consumer),
                  cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return *seen.get();
    };
    EXPECT_EQ(run(false), 0) << "the default order is not the newest first";
    EXPECT_EQ(run(true), 8);
    control::setQueueOrder(control::QueueOrder::IssueOrder);
    EXPECT_EQ(run(false), 8);
    // Seeded shuffles give both orders, and the join holds in each.
    std::set<int> results;
    for (unsigned seed = 1; seed <= 16; ++seed) {
        control::setQueueOrder(control::QueueOrder::Seeded, seed);
        results.insert(run(false));
        EXPECT_EQ(run(true), 8) << seed;
    }
    EXPECT_EQ(results, (std::set<int>{0, 8}));
    EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(producer), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(consumer), cudaSuccess);
}

// cudaMemcpyToSymbolAsync is ordered on its stream among the launches that read the symbol; a
// pageable source is read at the call, a page-locked or device one when the copy runs.
TEST_F(AsyncMode, AnAsynchronousSymbolCopyIsOrderedOnItsStream)
{
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    DeviceBuffer<int> v(1), deviceDigit(std::vector<int>{5});
    int* pinnedDigit = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinnedDigit, sizeof(int)), cudaSuccess);
    for (bool async : {true, false}) {
        SCOPED_TRACE(async);
        control::setAsync(async);
        *v.get() = 0;
        int digit = 1;
        EXPECT_EQ(setDigitSymbol(&digit, s), cudaSuccess);
        digit = 9;  // read at the call
        appendDigitSymbol(v.get(), s);
        digit = 2;
        EXPECT_EQ(setDigitSymbol(&digit, s), cudaSuccess);
        appendDigitSymbol(v.get(), s);
        *pinnedDigit = 9;
        EXPECT_EQ(setDigitSymbol(pinnedDigit, s), cudaSuccess);
        *pinnedDigit = async ? 3 : 9;  // read when the copy runs
        appendDigitSymbol(v.get(), s);
        EXPECT_EQ(setDigitSymbol(deviceDigit.get(), s), cudaSuccess);
        appendDigitSymbol(v.get(), s);
        EXPECT_EQ(*v.get(), async ? 0 : 1295);
        EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(*v.get(), async ? 1235 : 1295);
    }
    int digit = 1;
    EXPECT_EQ(setDigitSymbol(&digit, reinterpret_cast<cudaStream_t>(&digit)),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaFreeHost(pinnedDigit), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Events as the runtime defines them. The digits appended to one value show what ran, and in
// which order (the default order runs the newest ready work first).
TEST_F(AsyncMode, EventsCaptureWaitAndComplete)
{
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    DeviceBuffer<int> v(1);
    *v.get() = 0;

    // Never recorded: complete, and a wait for it orders nothing.
    EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
    EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(b, e, 0), cudaSuccess);
    EXPECT_EQ(control::queuedOperationCount(), 0u);

    // A record captures the work issued to its stream so far, not what comes after it.
    appendDigit(v.get(), 1, a);
    EXPECT_EQ(cudaEventRecord(e, a), cudaSuccess);
    appendDigit(v.get(), 2, a);
    EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(*v.get(), 1);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(*v.get(), 12);

    // A record again replaces what the first captured.
    *v.get() = 0;
    appendDigit(v.get(), 1, a);
    EXPECT_EQ(cudaEventRecord(e, a), cudaSuccess);
    appendDigit(v.get(), 2, a);
    EXPECT_EQ(cudaEventRecord(e, a), cudaSuccess);
    EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(*v.get(), 12);

    // A wait orders only the work issued to the waiting stream after it: 2 was issued before the
    // wait and runs first (newest first), 3 after and runs after 1.
    *v.get() = 0;
    appendDigit(v.get(), 1, a);
    EXPECT_EQ(cudaEventRecord(e, a), cudaSuccess);
    appendDigit(v.get(), 2, b);
    EXPECT_EQ(cudaStreamWaitEvent(b, e, cudaEventWaitDefault), cudaSuccess);
    appendDigit(v.get(), 3, b);
    EXPECT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(*v.get(), 213);

    // On the legacy default stream a record captures the blocking streams' earlier work too.
    cudaStream_t blocking = nullptr;
    ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
    *v.get() = 0;
    appendDigit(v.get(), 4, blocking);
    EXPECT_EQ(cudaEventRecord(e, 0), cudaSuccess);
    appendDigit(v.get(), 5, a);
    EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(*v.get(), 4);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    // Destroying an event whose work is pending is legal: the work still runs.
    *v.get() = 0;
    appendDigit(v.get(), 6, a);
    EXPECT_EQ(cudaEventRecord(e, a), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    EXPECT_EQ(*v.get(), 0);
    EXPECT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(*v.get(), 6);

    // Bad handles and flags.
    EXPECT_EQ(cudaEventRecord(e, a), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventQuery(e), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventDestroy(e), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventSynchronize(nullptr), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventCreateWithFlags(&e, cudaEventInterprocess), cudaErrorInvalidValue);
    EXPECT_EQ(cudaEventCreateWithFlags(&e, 0x80), cudaErrorInvalidValue);
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(a, e, 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaEventRecord(e, reinterpret_cast<cudaStream_t>(&v)),
              cudaErrorInvalidResourceHandle);
    cudaGetLastError();

    // In the default mode every call completes first: events are complete at once.
    control::setAsync(false);
    appendDigit(v.get(), 7, a);
    EXPECT_EQ(cudaEventRecord(e, a), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(b, e, 0), cudaSuccess);
    EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(*v.get(), 67);
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    for (cudaStream_t s : {a, b, blocking}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Work that one host thread is running (here it synchronises a stream whose kernel spins until
// the test releases it) is not complete for another: queries answer not ready without waiting,
// a record or a wait captures it, and a synchronisation waits for it.
TEST_F(AsyncMode, WorkRunningOnAnotherThreadIsNotComplete)
{
    // Checked mode runs a launch again with its buffers restored, which the host's flag cannot
    // follow: the kernel runs once here.
    control::setChecked(false);
    cudaStream_t s = nullptr, t = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&t, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t e = nullptr, later = nullptr;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&later), cudaSuccess);
    DeviceBuffer<int> started(1), release(1), done(1), copied(1);
    const auto load = [](const DeviceBuffer<int>& b) { return __atomic_load_n(b.get(), 0); };
    for (DeviceBuffer<int>* b : {&started, &release, &done, &copied}) *b->get() = 0;
    // The spin's bound (some seconds) only keeps a broken build from hanging.
    hold(started.get(), release.get(), done.get(), 20000000000LL, s);
    ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
    std::thread runner([&] { EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (load(started) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(load(started), 1);

    EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    EXPECT_EQ(cudaEventRecord(later, s), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(later), cudaErrorNotReady);
    EXPECT_EQ(cudaStreamWaitEvent(t, e, 0), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(t), cudaErrorNotReady) << "the wait for the running work was lost";
    EXPECT_EQ(cudaMemcpyAsync(copied.get(), done.get(), sizeof(int), cudaMemcpyDeviceToDevice, t),
              cudaSuccess);
    EXPECT_EQ(load(done), 0);

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        __atomic_store_n(release.get(), 1, __ATOMIC_SEQ_CST);
    });
    EXPECT_EQ(cudaEventSynchronize(later), cudaSuccess);
    EXPECT_EQ(load(done), 1) << "the synchronisation returned before the work it waits for ran";
    EXPECT_EQ(cudaStreamSynchronize(t), cudaSuccess);
    EXPECT_EQ(*copied.get(), 1);
    releaser.join();
    runner.join();
    EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(t), cudaSuccess);
    for (cudaEvent_t x : {e, later}) EXPECT_EQ(cudaEventDestroy(x), cudaSuccess);
    for (cudaStream_t x : {s, t}) EXPECT_EQ(cudaStreamDestroy(x), cudaSuccess);
}

// The per-thread default stream: one for each OS thread, which waits for the legacy default
// stream's earlier work (and it for its own) but not for another thread's.
TEST_F(AsyncMode, EachThreadHasItsOwnDefaultStream)
{
    DeviceBuffer<int> v(1), w(1);
    *v.get() = 0;
    *w.get() = 0;
    appendDigit(v.get(), 1, 0);
    appendDigit(v.get(), 2, cudaStreamPerThread);
    appendDigit(v.get(), 3, 0);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    EXPECT_EQ(*v.get(), 12);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamLegacy), cudaSuccess);
    EXPECT_EQ(*v.get(), 123);
    // Another thread's per-thread stream is another stream: synchronising it leaves ours.
    appendDigit(w.get(), 4, cudaStreamPerThread);
    std::thread other([&] {
        appendDigit(v.get(), 5, cudaStreamPerThread);
        EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    });
    other.join();
    EXPECT_EQ(*v.get(), 1235);
    EXPECT_EQ(*w.get(), 0);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    EXPECT_EQ(*w.get(), 4);
}

// A texture object destroyed under a queued launch is undefined in CUDA: a fault here, whether
// the launch takes it as a parameter or inside a struct. Memory freed under one is legal, since
// cudaFree waits for the device: the launch runs first.
TEST_F(AsyncMode, ATextureCannotGoUnderAQueuedLaunchButMemoryCan)
{
    control::setRecordFaults(true);
    DeviceBuffer<float> xs(std::vector<float>{1.5f, 2.5f}), ys(std::vector<float>{0.5f, 1.5f});
    const auto expectFault = [](const char* kernel) {
        const std::vector<std::string> faults = control::takeFaults();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find("cudaDestroyTextureObject"), std::string::npos) << faults[0];
        EXPECT_NE(faults[0].find(kernel), std::string::npos) << faults[0];
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalState);
    };
    {
        FloatTexture texture;
        DeviceBuffer<float> out(2);
        sampleFloat(texture.object, xs.get(), ys.get(), out.get(), 2);
        EXPECT_EQ(cudaDestroyTextureObject(texture.object), cudaErrorIllegalState);
        expectFault("sampleKernel");
        EXPECT_EQ(out.download(), (std::vector<float>{1.0f, 12.0f})) << "ran without its texture";
        EXPECT_EQ(cudaFree(texture.plane), cudaSuccess);
    }
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        FloatTexture first, second;
        DeviceBuffer<float> out(2);
        sampleSumInStruct(first.object, second.object, xs.get(), ys.get(), out.get(), 2);
        const FloatTexture& gone = which == 0 ? first : second;
        EXPECT_EQ(cudaDestroyTextureObject(gone.object), cudaErrorIllegalState);
        expectFault("sampleSumInStructKernel");
        EXPECT_EQ(out.download(), (std::vector<float>{2.0f, 24.0f}));
        const FloatTexture& kept = which == 0 ? second : first;
        EXPECT_EQ(cudaDestroyTextureObject(kept.object), cudaSuccess);
        EXPECT_EQ(cudaFree(first.plane), cudaSuccess);
        EXPECT_EQ(cudaFree(second.plane), cudaSuccess);
    }
    // Memory that a queued launch reads through a texture, or writes: freed once it has run.
    {
        FloatTexture texture;
        float* out = nullptr;
        ASSERT_EQ(cudaMalloc(&out, 2 * sizeof(float)), cudaSuccess);
        DeviceBuffer<float> copy(1);
        sampleFloat(texture.object, xs.get(), ys.get(), out + 1, 1);
        ASSERT_EQ(cudaMemcpyAsync(copy.get(), out + 1, 4, cudaMemcpyDeviceToDevice, 0),
                  cudaSuccess);
        EXPECT_EQ(cudaFree(texture.plane), cudaSuccess);
        EXPECT_EQ(control::queuedOperationCount(), 0u);
        EXPECT_EQ(cudaFree(out), cudaSuccess);
        EXPECT_EQ(copy.download(), std::vector<float>{1.0f});
        EXPECT_EQ(cudaDestroyTextureObject(texture.object), cudaSuccess);
    }
    // A texture that no queued launch reads goes without a fault, and leaves the queue as it is.
    {
        DeviceBuffer<int> flag(1);
        FloatTexture texture;
        launchMarker(1, 1, 0, 0, zeroedInt(flag));
        EXPECT_EQ(cudaDestroyTextureObject(texture.object), cudaSuccess);
        EXPECT_EQ(control::queuedLaunchCount(), 1u);
        EXPECT_EQ(cudaFree(texture.plane), cudaSuccess);
        EXPECT_EQ(control::queuedLaunchCount(), 0u);
    }
    EXPECT_TRUE(control::takeFaults().empty());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(AsyncMode, ErrorsOfALaunchShowWhereTheyWouldOnAGpu)
{
    // cudaFree and cudaFreeHost wait for the device: an error of the work they ran is theirs, and
    // the memory is freed all the same (seen once a reset has ended the error, which stays).
    control::setChecked(true);
    control::setRecordFaults(true);
    void* pinned = nullptr;
    const struct {
        const char* name;
        std::function<cudaError_t()> free;
        std::function<void()> freed;
    } frees[] = {
        {"cudaFree",
         [] {
             void* p = nullptr;
             EXPECT_EQ(cudaMalloc(&p, 4), cudaSuccess);
             const size_t live = control::liveAllocationCount();
             const cudaError_t e = cudaFree(p);
             EXPECT_EQ(control::liveAllocationCount(), live - 1);
             return e;
         },
         [] {}},
        {"cudaFreeHost",
         [&pinned] {
             EXPECT_EQ(cudaMallocHost(&pinned, 4), cudaSuccess);
             return cudaFreeHost(pinned);
         },
         [&pinned] { EXPECT_EQ(cudaFreeHost(pinned), cudaErrorInvalidValue) << "not freed"; }},
    };
    for (const auto& f : frees) {
        SCOPED_TRACE(f.name);
        DeviceBuffer<int> out(64);
        faultHalfWarpShuffle(out.get(), 64);
        EXPECT_EQ(f.free(), cudaErrorLaunchFailure);
        EXPECT_FALSE(control::takeFaults().empty());
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
        f.freed();
    }
    control::setChecked(false);
    control::setRecordFaults(false);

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
