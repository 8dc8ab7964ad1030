// End-to-end runs of the real ollerton opening its settings window under Xvfb: without argument
// and with an argument that names no option. The window's size is read from the X server and a
// screenshot is kept as a test artefact. A run types into the window as a user does (xdotool).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "calibrationfile.h"
#include "ollertonrun.h"
#include "testdatabase.h"

namespace {

struct WindowSeen {
    QString id;
    QString geometry;  // xdotool's WIDTH=..., HEIGHT=... lines
    QString title;
};

class OllertonWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureCoreApplication(); }

    void SetUp() override
    {
        const QString unavailable = endToEndUnavailable();
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        display_ = TestDisplay::name();
        run_.setDatabaseConfig(testDatabaseConfig(QStringLiteral("good")));
        run_.useFakeCamera("");  // no camera: Manual Mode, nothing downloaded
    }

    // Runs ollerton until its window shows, then reads the window and, when `screenshot` is not
    // empty, saves a picture of it there; then the program is ended.
    OllertonResult runUntilWindow(const QStringList& arguments, WindowSeen& seen,
                                  const QString& screenshot = QString())
    {
        const QString xdo = QStringLiteral("DISPLAY=%1 timeout 5 xdotool ").arg(display_);
        run_.whileRunning([&](pid_t pid) {
            const QString id =
                shellOutput(xdo +
                            QStringLiteral("search --onlyvisible --pid %1 2>/dev/null").arg(pid))
                    .section(QLatin1Char('\n'), 0, 0)
                    .trimmed();
            if (id.isEmpty()) return false;
            seen.id = id;
            seen.geometry = shellOutput(
                xdo + QStringLiteral("getwindowgeometry --shell %1 2>/dev/null").arg(id));
            seen.title =
                shellOutput(xdo + QStringLiteral("getwindowname %1 2>/dev/null").arg(id)).trimmed();
            if (!screenshot.isEmpty())
                shellOutput(QStringLiteral("DISPLAY=%1 timeout 10 import -window %2 '%3' 2>&1")
                                .arg(display_, id, screenshot));
            return true;
        });
        return run_.run(arguments, 20000);
    }

    QString display_;
    OllertonRun run_;
};

TEST_F(OllertonWindow, WithoutArgumentsTheFixedSizeWindowOpens)
{
    const QString artefacts = QStringLiteral(OLLERTON_ARTEFACT_DIR);
    ASSERT_TRUE(QDir().mkpath(artefacts));
    const QString screenshot = artefacts + QStringLiteral("/ollerton-window.png");
    QFile::remove(screenshot);
    WindowSeen seen;
    const OllertonResult result = runUntilWindow({}, seen, screenshot);
    EXPECT_FALSE(result.timedOut) << "no window showed; stderr: " << result.err.toStdString();
    EXPECT_TRUE(result.endedByCheck);
    EXPECT_TRUE(seen.geometry.contains(QStringLiteral("WIDTH=834\n")))
        << seen.geometry.toStdString();
    EXPECT_TRUE(seen.geometry.contains(QStringLiteral("HEIGHT=454\n")))
        << seen.geometry.toStdString();
    EXPECT_TRUE(result.boxes.isEmpty()) << result.boxes.join('\n').toStdString();
    EXPECT_TRUE(QFileInfo(screenshot).size() > 0)
        << "no screenshot at " << screenshot.toStdString();
    // The window's start created nothing but the settings directory, which existed already.
    EXPECT_TRUE(QDir(run_.settingsDir()).entryList(QDir::Files).isEmpty());
}

TEST_F(OllertonWindow, AnArgumentThatNamesNoOptionOpensTheWindow)
{
    WindowSeen seen;
    const OllertonResult result = runUntilWindow({QStringLiteral("-h")}, seen);
    EXPECT_FALSE(result.timedOut) << "no window showed; stderr: " << result.err.toStdString();
    EXPECT_TRUE(result.endedByCheck);
    EXPECT_TRUE(seen.geometry.contains(QStringLiteral("WIDTH=834\n")))
        << seen.geometry.toStdString();
    EXPECT_FALSE(result.err.contains(QStringLiteral("** Options :")))
        << "the usage was printed instead";
}

TEST_F(OllertonWindow, TheWindowInstallsTheFileOfTheAttachedCamera)
{
    if (!testDatabaseUnavailable().isEmpty()) GTEST_SKIP() << "the test database is not running";
    run_.useFakeCamera("[video0]\nserial = 12345\n");
    const QString file = run_.settingsDir() + QStringLiteral("/SN12345.conf");
    WindowSeen seen;
    const OllertonResult result = runUntilWindow({}, seen);
    EXPECT_TRUE(result.endedByCheck) << result.err.toStdString();
    EXPECT_TRUE(result.boxes.isEmpty()) << result.boxes.join('\n').toStdString();
    CalibrationValues values = CalibrationValues::allNaN();
    ASSERT_TRUE(readCalibrationFile(file, values))
        << "the window did not install " << file.toStdString();
    EXPECT_FLOAT_EQ(values[CalibrationValues::kBaseline], 119.875f);
}

// A servicer types a decimal comma into a focal length and presses "Save configuration": the real
// window refuses, with its box naming the field, and the file keeps the value.
TEST_F(OllertonWindow, ATypedTextThatIsNoNumberIsNotSaved)
{
    const QString file = run_.settingsDir() + QStringLiteral("/SN0.conf");
    CalibrationValues values;
    for (int i = 0; i < CalibrationValues::kCount; ++i) values[i] = 100.5f + float(i);
    ASSERT_TRUE(writeCalibrationFile(file, values));
    QFile before(file);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray bytes = before.readAll();

    const QString xdo = QStringLiteral("DISPLAY=%1 timeout 5 xdotool ").arg(display_);
    const auto failureBoxShown = [&] {
        return !shellOutput(xdo + QStringLiteral("search --onlyvisible --name '^Failure$' "
                                                 "2>/dev/null"))
                    .trimmed()
                    .isEmpty();
    };
    int polls = 0;
    bool boxSeen = false;
    QString id;
    run_.whileRunning([&](pid_t pid) {
        if (id.isEmpty()) {
            id = shellOutput(xdo +
                             QStringLiteral("search --onlyvisible --pid %1 2>/dev/null").arg(pid))
                     .section(QLatin1Char('\n'), 0, 0)
                     .trimmed();
            return false;
        }
        // A few polls after the window shows, so that it takes input.
        if (++polls < 10) return false;
        if (polls == 10) {
            // In the window: the left sensor's fx field (selected whole by a triple click), then
            // the save button, as the form places them.
            shellOutput(xdo + QStringLiteral("mousemove --window %1 155 152 click --repeat 3 1 "
                                             "2>/dev/null")
                                  .arg(id));
            shellOutput(xdo + QStringLiteral("type --delay 10 '1400,75' 2>/dev/null"));
            shellOutput(
                xdo + QStringLiteral("mousemove --window %1 245 420 click 1 2>/dev/null").arg(id));
            // The box, before the run dismisses it.
            for (int wait = 0; wait < 100 && !boxSeen; ++wait) {
                boxSeen = failureBoxShown();
                if (!boxSeen) usleep(50 * 1000);
            }
            return false;
        }
        // Ends the program once its box is gone.
        return boxSeen && !failureBoxShown();
    });
    const OllertonResult result = run_.run({}, 20000);
    EXPECT_TRUE(result.endedByCheck) << result.err.toStdString();
    EXPECT_EQ(result.boxes.join('\n').toStdString(),
              "Failure\tUnable to save configuration - not a number in Left Sensor FX at 2208 x "
              "1242 (\"1400,75\"): type a number, with a point before its decimals");
    QFile after(file);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), bytes);
}

}  // namespace
