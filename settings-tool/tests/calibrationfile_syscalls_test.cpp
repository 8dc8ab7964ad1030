// The settings file's save as the kernel sees it: the order of its system calls, and what it does
// when the settings store cannot remove its own lock file. The calls are interposed in this test
// program (the core library is linked in statically), recorded or failed while a case asks for
// it, and passed on to the C library otherwise.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "calibrationfile.h"
#include "test_support.h"

namespace {

std::atomic<bool> g_recording{false};
std::atomic<int> g_lockRemovalsToFail{0};
std::mutex g_mutex;
std::vector<std::string> g_events;

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string pathOf(int fd)
{
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, size_t(n)) : link;
}

void record(const std::string& event)
{
    if (!g_recording) return;
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event);
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    record("fsync " + pathOf(fd));
    return real(fd);
}

extern "C" int rename(const char* from, const char* to)
{
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    record(std::string("rename ") + from + " " + to);
    return real(from, to);
}

extern "C" int unlink(const char* path)
{
    static const auto real = next<int (*)(const char*)>("unlink");
    if (endsWith(path, ".tmp.lock") && g_lockRemovalsToFail.fetch_sub(1) > 0) {
        errno = EBUSY;
        return -1;
    }
    return real(path);
}

namespace {

class SaveSystemCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        g_lockRemovalsToFail = 0;
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_events.clear();
    }
    void TearDown() override
    {
        g_recording = false;
        g_lockRemovalsToFail = 0;
    }
    QString path(const char* name) const { return dir_.path() + '/' + QLatin1String(name); }
    QStringList entries() const
    {
        return QDir(dir_.path())
            .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    }

    QTemporaryDir dir_;
};

// The new file reaches the disk before it replaces the old one, and the directory after: a crash
// at any point leaves the old file or the new one, whole.
TEST_F(SaveSystemCalls, NewFileIsFlushedBeforeTheRenameAndTheDirectoryAfter)
{
    const QString file = path("SN50.conf");
    ASSERT_TRUE(writeCalibrationFile(file, CalibrationValues::allNaN()));
    g_recording = true;
    ASSERT_TRUE(writeCalibrationFile(file, CalibrationValues::allNaN()));
    g_recording = false;

    const std::string target = file.toStdString();
    const std::string directory = dir_.path().toStdString();
    std::vector<std::string> events;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        events = g_events;
    }
    auto find = [&](auto matches) {
        for (size_t i = 0; i < events.size(); ++i)
            if (matches(events[i])) return int(i);
        return -1;
    };
    const int renamed = find([&](const std::string& e) {
        return e.rfind("rename " + directory + "/.SN50.conf.", 0) == 0 && endsWith(e, " " + target);
    });
    ASSERT_GE(renamed, 0) << "no rename of a temporary file onto the settings file";
    const std::string temporary =
        events[size_t(renamed)].substr(7, events[size_t(renamed)].size() - 7 - target.size() - 1);
    const int flushed = find([&](const std::string& e) { return e == "fsync " + temporary; });
    EXPECT_GE(flushed, 0) << "the new file was never flushed";
    EXPECT_LT(flushed, renamed) << "the new file was flushed only after the rename";
    int directoryFlushed = -1;
    for (size_t i = size_t(renamed) + 1; i < events.size(); ++i)
        if (events[i] == "fsync " + directory) directoryFlushed = int(i);
    EXPECT_GT(directoryFlushed, renamed) << "the directory was not flushed after the rename";
}

// A save that fails (files may not grow past 200 bytes) while the settings store cannot remove its
// lock file leaves nothing behind all the same: the save removes that lock file itself.
TEST_F(SaveSystemCalls, FailedSaveLeavesNoLockFile)
{
    const QString file = path("SN51.conf");
    ASSERT_TRUE(writeCalibrationFile(file, CalibrationValues::allNaN()));
    EXPECT_TRUE(settings_test::runInChild([&] {
        const rlimit limit = {200, 200};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        g_lockRemovalsToFail = 1;
        return !writeCalibrationFile(file, CalibrationValues::allNaN()) &&
               g_lockRemovalsToFail < 1;  // the store's own removal was refused
    }));
    EXPECT_EQ(entries(), QStringList{"SN51.conf"});
}

}  // namespace
