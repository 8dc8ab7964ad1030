// Paths that name no regular file (a directory, a device, a FIFO without a writer, a FIFO that
// holds readable bytes), and a guard that tells whether a reader given one of them returns
// instead of blocking.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace kqtest {

class NonRegularFiles {
public:
    NonRegularFiles() : m_fifo(testing::TempDir() + "kq_" + std::to_string(getpid()) + "_fifo")
    {
        std::remove(m_fifo.c_str());
        m_made = mkfifo(m_fifo.c_str(), 0600) == 0;
        EXPECT_TRUE(m_made) << m_fifo;
    }
    ~NonRegularFiles()
    {
        if (m_made) std::remove(m_fifo.c_str());
        for (const Full& f : m_full) {
            if (f.fd >= 0) ::close(f.fd);
            std::remove(f.path.c_str());
        }
    }
    NonRegularFiles(const NonRegularFiles&) = delete;
    NonRegularFiles& operator=(const NonRegularFiles&) = delete;

    std::vector<std::string> paths() const { return {testing::TempDir(), "/dev/zero", m_fifo}; }

    // A FIFO of its own that already holds bytes and has a writer (this object), so that a
    // reader that opened it would read the bytes as if from a file.
    std::string fifoHolding(const std::string& bytes)
    {
        const std::string path = m_fifo + "_full";
        std::remove(path.c_str());
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        // Read and write, so that the open does not wait for a reader.
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        m_full.push_back({path, fd});
        return path;
    }

    // Runs read on another thread and returns its result. A read still running after a few
    // seconds is a failure of the test; a writer then opens the FIFO, which releases an open
    // that waits for one. A read that still does not end (an endless device) ends the program.
    bool readWithoutBlocking(const std::function<bool()>& read) const
    {
        std::future<bool> result = std::async(std::launch::async, read);
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the read blocked";
            const int fd = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                std::fprintf(stderr, "the read never ends\n");
                std::_Exit(1);
            }
        }
        return result.get();
    }

private:
    struct Full {
        std::string path;
        int fd;
    };
    std::string m_fifo;
    bool m_made = false;
    std::vector<Full> m_full;
};

}  // namespace kqtest
