// End-to-end runs of the real ollerton opening its settings window under Xvfb: without argument
// and with an argument that names no option. The window's size is read from the X server and a
// screenshot is kept as a test artefact.
#include <gtest/gtest.h>

#include <QDir>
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

}  // namespace
