/*
 * Exercises the logger that duplicates each written item to standard output and to an optional log
 * file. Tests capture standard output and error through googletest and read the log file back
 * after the logger is destroyed. They cover the shared getter instances and their default level,
 * the line helpers, gating by level, and what happens when a file cannot be opened or when a
 * second file is set. Each file lives in the temporary directory under a name that includes the
 * process id.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "SplitCout.h"
#include "TempFile.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

std::string readFile(const std::string& path)
{
    // Reads the whole file, or an empty string if it cannot be opened.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A path in the tests' temporary directory that no other process running these tests uses.
std::string tempPath(const std::string& name)
{
    // The process id keeps concurrent runs of the tests from sharing a path.
    return testing::TempDir() + "kq_" + std::to_string(getpid()) + "_" + name;
}

TEST(SplitCout, GettersReturnOneLoggerEachAtLevelFive)
{
    // Each getter returns the same object on every call, and the three getters return distinct
    // loggers.
    EXPECT_EQ(&getLogFile(), &getLogFile());
    EXPECT_NE(&getLogFile(), &getCalibLogFile());
    EXPECT_NE(&getChronoLogFile(), &getCalibLogFile());
    EXPECT_EQ(getLogFile().getLevel(), 5u);
    EXPECT_FALSE(getLogFile().isOpen());
    EXPECT_EQ(SplitCout::CONSOLE_DEFAULT_WIDTH, 80u);
}

TEST(SplitCout, ItemsGoToTheConsoleAndTheFile)
{
    const kqtest::TempFile file("splitcout-items.log", "");
    const std::string& path = file.path();
    {
        SplitCout log;
        log.setLogFileName(path);
        ASSERT_TRUE(log.isOpen());
        CaptureStdout();
        log << "ratio " << 1.5 << std::endl;
        log.simpleLine(3);
        log.simpleLine(0);
        log.doubleLine(2);
        log.eol(2);
        // simpleLine(3) writes "---", simpleLine(0) writes only the newline, doubleLine(2) writes
        // "==" and eol(2) writes two newlines.
        EXPECT_EQ(GetCapturedStdout(), "ratio 1.5\n---\n\n==\n\n\n");
    }
    EXPECT_EQ(readFile(path), "ratio 1.5\n---\n\n==\n\n\n");
    EXPECT_TRUE(SplitCout::fileExists(path.c_str()));
    EXPECT_FALSE(SplitCout::fileExists(tempPath("no-such-file").c_str()));
}

// Call sites write only when the level is strictly above their threshold.
TEST(SplitCout, GatingAtTheThresholds)
{
    SplitCout log;
    // Captures stdout around one gated write and reports whether anything was printed.
    auto gated = [&log](unsigned threshold) {
        CaptureStdout();
        if (log.getLevel() > threshold) log << "m" << std::endl;
        return !GetCapturedStdout().empty();
    };
    // The default level 5 is above 4.
    EXPECT_TRUE(gated(4));
    log.setLevel(4);
    EXPECT_FALSE(gated(4));
    EXPECT_TRUE(gated(2));
    log.setLevel(1);
    EXPECT_TRUE(gated(0));
    EXPECT_FALSE(gated(1));
    log.setLevel(0);
    EXPECT_FALSE(gated(0));
}

TEST(SplitCout, AnUnwritableLogFileLeavesTheConsoleWorking)
{
    SplitCout log;
    CaptureStdout();
    CaptureStderr();
    // The failed open reports on stderr, prints a line beginning "Exception: " on stdout and
    // leaves no file open.
    log.setLogFileName("/nonexistent-directory/calib.log");
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    EXPECT_NE(err.find("The following error occurred"), std::string::npos) << err;
    EXPECT_EQ(out.rfind("Exception: ", 0), 0u) << out;
    EXPECT_FALSE(log.isOpen());

    CaptureStdout();
    log << "still here " << 3 << std::endl;
    EXPECT_EQ(GetCapturedStdout(), "still here 3\n");
}

// Items written while no file is open leave the file stream failed; a file set afterwards must
// open all the same and receive what follows.
TEST(SplitCout, AFileSetAfterConsoleOnlyLoggingOpens)
{
    const kqtest::TempFile file("splitcout-late.log", "");
    const std::string& path = file.path();
    struct Case {
        const char* name;
        void (*before)(SplitCout&);
    };
    // Each case puts the logger in a state where no file is open before the real file is set.
    const Case cases[] = {
        {"items written first", [](SplitCout& log) { log << "console only " << 1 << std::endl; }},
        {"an unwritable file first",
         [](SplitCout& log) { log.setLogFileName("/nonexistent-directory/calib.log"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitCout log;
        CaptureStdout();
        CaptureStderr();
        c.before(log);
        log.setLogFileName(path);
        log << "in the file" << std::endl;
        // Both captures are collected and discarded so the next iteration can start new ones.
        GetCapturedStderr();
        GetCapturedStdout();
        EXPECT_TRUE(log.isOpen());
        EXPECT_EQ(readFile(path), "in the file\n");
    }

    // A constructor given an unwritable path leaves the logger unopened, like a failed
    // setLogFileName.
    SplitCout unopened("/nonexistent-directory/calib.log", 80);
    EXPECT_FALSE(unopened.isOpen());
    unopened.setLogFileName(path);
    CaptureStdout();
    unopened << "second try" << std::endl;
    GetCapturedStdout();
    EXPECT_TRUE(unopened.isOpen());
    EXPECT_EQ(readFile(path), "second try\n");
}

TEST(SplitCout, ASecondFileIsRefusedAndTheFirstKeepsLogging)
{
    const kqtest::TempFile file("splitcout-first.log", "");
    const std::string& first = file.path();
    SplitCout log(first.c_str(), 100);
    ASSERT_TRUE(log.isOpen());
    CaptureStdout();
    CaptureStderr();
    // The second name is rejected with an "Exception: " message, and the first file must receive
    // everything written afterwards.
    log.setLogFileName(tempPath("splitcout-second.log"));
    GetCapturedStderr();
    EXPECT_NE(GetCapturedStdout().find("Exception: "), std::string::npos);
    CaptureStdout();
    log << "kept" << std::endl;
    GetCapturedStdout();
    EXPECT_EQ(readFile(first), "kept\n");
}

}  // namespace
