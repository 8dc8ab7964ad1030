// Helpers shared by the settings tool's tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace settings_test {

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process and returns its result.
inline bool runInChild(const std::function<bool()>& body)
{
    const pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` without privileges and returns its result: in a child process that became
// "nobody" when the tests run as root (root ignores file permissions), directly otherwise.
inline bool runUnprivileged(const std::function<bool()>& body)
{
    if (geteuid() != 0) return body();
    return runInChild([&] {
        return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 && body();
    });
}

inline bool runningAsRoot() { return geteuid() == 0; }

// Keeps a test that reads the FIFO at `path` from hanging: after `graceMs` it opens the FIFO for
// writing again and again until it is destroyed, which lets a reader blocked in its open go on.
// `blocked()` tells whether that was needed.
class FifoUnblocker {
public:
    explicit FifoUnblocker(std::string path, int graceMs = 3000)
        : path_(std::move(path)), thread_([this, graceMs] { run(graceMs); })
    {
    }
    ~FifoUnblocker()
    {
        done_ = true;
        thread_.join();
    }
    FifoUnblocker(const FifoUnblocker&) = delete;
    FifoUnblocker& operator=(const FifoUnblocker&) = delete;
    bool blocked() const { return blocked_; }

private:
    void run(int graceMs)
    {
        for (int waited = 0; waited < graceMs && !done_; waited += 10) usleep(10000);
        for (; !done_; usleep(10000)) {
            // Succeeds only while a reader has the FIFO open, or waits in its open.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                blocked_ = true;
                ::close(fd);
            }
        }
    }
    std::string path_;
    std::atomic<bool> done_{false};
    std::atomic<bool> blocked_{false};
    std::thread thread_;
};

}  // namespace settings_test
