// Helpers shared by the settings tool's tests.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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

}  // namespace settings_test
