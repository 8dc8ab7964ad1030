// The settings window's poll: camera detection, Auto and Manual Mode, the load or install of the
// settings file whenever the serial number in use changes, and the boxes that a load shows.
#include <dirent.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QtTest/QTest>
#include <algorithm>
#include <functional>
#include <vector>

#include "calibrationfile.h"
#include "fakecam.h"
#include "mainwindow_test_support.h"
#include "seededrows.h"
#include "test_support.h"

namespace {

const QString kAutoMode = QStringLiteral("ORVIK Detected (Auto Mode)");
const QString kManualMode = QStringLiteral("No ORVIK Detected (Manual Mode)");
const QString kErr0001 = QStringLiteral(
    "Infos| Err0001 : Failed to reset - Connection to database failed, please check your Internet "
    "connection or proxy/firewall configuration");

int openFileDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

using MainWindowPoll = MainWindowTest;

TEST_F(MainWindowPoll, StartsWithoutCameraAndFilesInManualMode)
{
    openWindow();
    EXPECT_TRUE(QFileInfo(settingsDirectory()).isDir()) << "the settings directory is created";
    EXPECT_EQ(w->serial->text(), QStringLiteral("0"));
    EXPECT_FALSE(w->serial->isReadOnly());
    EXPECT_TRUE(w->firmware->text().isEmpty());
    expectNotAvailable();
    EXPECT_TRUE(w->rx->text().isEmpty());
    EXPECT_TRUE(w->rz->text().isEmpty());
    EXPECT_EQ(w->status->text(), QStringLiteral("-"));
    tick(3);
    EXPECT_EQ(w->status->text(), QStringLiteral("-"));
    EXPECT_TRUE(QDir(settingsDirectory()).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(answerer.boxes().empty()) << answerer.texts().join('\n').toStdString();
    EXPECT_EQ(window->size(), QSize(834, 454));
    EXPECT_EQ(window->minimumSize(), QSize(834, 454));
    EXPECT_EQ(window->maximumSize(), QSize(834, 454));

    // The fonts of the form take the buttons' point size.
    const int buttonSize = QFontInfo(w->save->font()).pointSize();
    EXPECT_EQ(window->findChild<QGroupBox*>(QStringLiteral("groupBox"))->font().pointSize(),
              buttonSize);
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("label_11"))->font().pointSize(),
              buttonSize);
}

// The window polls by itself, from the start, every 100 ms: nothing here calls the poll. A
// serial number typed, and a camera plugged in, after the window opened are noticed within two
// polls. Polls are counted by the discovery's open of /dev/video0, where no camera is.
TEST_F(MainWindowPoll, TheTimerPollsEveryHundredMillisecondsFromTheStart)
{
    writeSettings(321, numberedValues(321));
    writeSettings(4242, numberedValues(4242));
    openWindow();
    fakecam::clearCalls();
    const auto polls = [] {
        int count = 0;
        for (const fakecam::Call& call : fakecam::calls())
            if (call.op == "open" && call.node == 0) ++count;
        return count;
    };
    // Runs the event loop until `done` holds, at most 10 s; the times at which polls were seen.
    std::vector<qint64> seenAt;
    QElapsedTimer clock;
    clock.start();
    const auto runUntil = [&](const std::function<bool()>& done) {
        while (!done() && clock.elapsed() < 10000) {
            QTest::qWait(1);
            while (int(seenAt.size()) < polls()) seenAt.push_back(clock.elapsed());
        }
        return done();
    };

    ASSERT_TRUE(runUntil([&] { return polls() >= 11; })) << polls() << " polls in 10 s";
    // The median of ten periods: a tick that a loaded machine delays moves one or two periods,
    // not the median.
    std::vector<qint64> periods;
    for (size_t i = 1; i < seenAt.size() && i <= 10; ++i)
        periods.push_back(seenAt[i] - seenAt[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + 5, periods.end());
    const qint64 period = periods[5];
    EXPECT_GE(period, 60);
    EXPECT_LE(period, 150);

    w->serial->setText(QStringLiteral("321"));
    int before = polls();
    ASSERT_TRUE(runUntil([&] { return w->fxLeft->text() == QStringLiteral("321"); }));
    EXPECT_LE(polls() - before, 2);
    expectFieldsShow(numberedValues(321), 0);

    fakecam::plug(5, fakecam::orvikCamera(4242, 300));
    before = polls();
    ASSERT_TRUE(runUntil([&] { return w->status->text() == kAutoMode; }));
    EXPECT_LE(polls() - before, 2);
    EXPECT_EQ(w->serial->text(), QStringLiteral("4242"));
    expectFieldsShow(numberedValues(4242), 0);
    EXPECT_TRUE(answerer.boxes().empty()) << answerer.texts().join('\n').toStdString();
}

TEST_F(MainWindowPoll, CreatesOnlyTheLastLevelOfTheSettingsDirectory)
{
    ASSERT_TRUE(QDir(QStringLiteral("/usr/local/orvik")).removeRecursively());
    openWindow();
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/usr/local/orvik")));
}

TEST_F(MainWindowPoll, SlotsKeepTheirOrder)
{
    openWindow();
    const QMetaObject* meta = window->metaObject();
    EXPECT_STREQ(meta->className(), "MainWindow");
    const char* signatures[] = {"updateFileFromValues(bool)",
                                "updateValuesFromFactory(bool)",
                                "activateFct()",
                                "getFileConf()",
                                "MakeFactoryReset()",
                                "MakeSaveConf()",
                                "ExtractValuesFromFile()",
                                "PrintValues()",
                                "updateTmpValues()"};
    for (int i = 0; i < 9; ++i) {
        const QMetaMethod method = meta->method(meta->methodOffset() + i);
        EXPECT_EQ(method.methodSignature(), QByteArray(signatures[i]));
        EXPECT_EQ(method.access(), QMetaMethod::Private);
        EXPECT_EQ(method.methodType(), QMetaMethod::Slot);
    }
    EXPECT_EQ(meta->methodCount() - meta->methodOffset(), 9);
}

TEST_F(MainWindowPoll, PluggingACameraWithoutFileDownloadsAndWritesItOnce)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    openWindow();
    fakecam::plug(3, fakecam::orvikCamera(12345, 301));
    tick();
    EXPECT_TRUE(answerer.boxes().empty()) << answerer.texts().join('\n').toStdString();
    EXPECT_EQ(w->status->text(), kAutoMode);
    EXPECT_EQ(w->status->styleSheet(), QStringLiteral("color : rgb(60,180,60);"));
    EXPECT_EQ(w->serial->text(), QStringLiteral("12345"));
    EXPECT_EQ(w->firmware->text(), QStringLiteral("301"));
    EXPECT_TRUE(w->serial->isReadOnly());
    const CalibrationValues row = row12345();
    const CalibrationValues written = readSettings(12345);
    for (int i = 0; i < CalibrationValues::kCount; ++i)
        EXPECT_FLOAT_EQ(written[i], row[i]) << "entry " << i;
    expectFieldsShow(row, 0);

    // The serial number is handled: later ticks neither download nor write again.
    ASSERT_TRUE(QFile::remove(settingsFile(12345)));
    tick(20);
    EXPECT_FALSE(QFileInfo::exists(settingsFile(12345)));
    expectFieldsShow(row, 0);
    EXPECT_TRUE(answerer.boxes().empty());
}

TEST_F(MainWindowPoll, ACameraPresentAtStartIsLoadedByTheConstructor)
{
    fakecam::plug(0, fakecam::orvikCamera(4242, 300));
    writeSettings(4242, numberedValues(1000));
    openWindow();
    EXPECT_EQ(w->status->text(), kAutoMode);
    EXPECT_TRUE(w->serial->isReadOnly());
    EXPECT_EQ(w->serial->text(), QStringLiteral("4242"));
    expectFieldsShow(numberedValues(1000), 0);
}

TEST_F(MainWindowPoll, DatabaseDownShowsOneBoxWhileTicksContinue)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    useDatabase(QStringLiteral("badpass"));
    writeSettings(777, numberedValues(7));
    openWindow();
    w->serial->setText(QStringLiteral("777"));
    tick();
    expectFieldsShow(numberedValues(7), 0);

    // The box stays open for a while: the window's timer and explicit polls run inside it.
    answerer.holdMs = 350;
    int ticksInside = 0;
    answerer.whileOpen = [&] {
        for (; ticksInside < 10; ++ticksInside) tick();
    };
    fakecam::plug(0, fakecam::orvikCamera(12345, 300));
    tick();
    ASSERT_EQ(answerer.boxes().size(), 1u) << answerer.texts().join('\n').toStdString();
    EXPECT_EQ(answerer.texts()[0], kErr0001);
    EXPECT_EQ(answerer.boxes()[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(answerer.boxes()[0].modal);
    EXPECT_TRUE(answerer.boxes()[0].parentlessWithOneOk);
    EXPECT_EQ(ticksInside, 10);
    tick(10);
    EXPECT_EQ(answerer.boxes().size(), 1u);
    EXPECT_FALSE(QFileInfo::exists(settingsFile(12345)));
    // Nothing is known for this camera: the previous serial number's values are gone from the
    // fields, and a save writes neither them nor anything else under 12345.
    expectNotAvailable();
    EXPECT_EQ(w->serial->text(), QStringLiteral("12345"));
    answerer.whileOpen = nullptr;
    answerer.holdMs = 0;
    invoke("MakeSaveConf");
    EXPECT_EQ(answerer.texts().last(), notLoadedBox());
    EXPECT_FALSE(QFileInfo::exists(settingsFile(12345)));
}

TEST_F(MainWindowPoll, ALoadInsideAnErrorBoxDecidesWhatTheWindowShows)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    useDatabase(QStringLiteral("badpass"));
    writeSettings(0, numberedValues(500));
    openWindow();
    // While the Err0001 box of camera 12345 is open, the camera goes away: the tick inside the
    // box loads SN0.conf, and the end of the failed install must not blank it.
    answerer.whileOpen = [&] {
        fakecam::unplug(0);
        tick();
    };
    fakecam::plug(0, fakecam::orvikCamera(12345, 300));
    tick();
    ASSERT_EQ(answerer.boxes().size(), 1u);
    EXPECT_EQ(w->serial->text(), QStringLiteral("0"));
    expectFieldsShow(numberedValues(500), 0);
}

TEST_F(MainWindowPoll, UnpluggingTheCameraReturnsToManualMode)
{
    fakecam::plug(2, fakecam::orvikCamera(4242, 300));
    writeSettings(4242, numberedValues(1000));
    openWindow();
    expectFieldsShow(numberedValues(1000), 0);
    fakecam::unplug(2);
    tick();
    EXPECT_EQ(w->firmware->text(), QStringLiteral("N/A"));
    EXPECT_EQ(w->serial->text(), QStringLiteral("0"));
    EXPECT_FALSE(w->serial->isReadOnly());
    expectNotAvailable();
    EXPECT_EQ(w->rx->text(), calibrationValueText(1000 + 53));  // Rx and Rz keep their text
    EXPECT_EQ(w->rz->text(), calibrationValueText(1000 + 57));
    EXPECT_EQ(w->status->text(), kManualMode);
    EXPECT_EQ(w->status->styleSheet(), QStringLiteral("color : rgb(180,180,60);"));
    EXPECT_TRUE(answerer.boxes().empty());

    // Nothing is loaded for serial number 0: camera 4242's values are not saved to SN0.conf.
    invoke("MakeSaveConf");
    EXPECT_EQ(answerer.texts(), QStringList{notLoadedBox()});
    EXPECT_FALSE(QFileInfo::exists(settingsFile(0)));
}

TEST_F(MainWindowPoll, UnpluggingShowsSN0WhenItExists)
{
    fakecam::plug(0, fakecam::orvikCamera(4242, 300));
    writeSettings(4242, numberedValues(1000));
    writeSettings(0, numberedValues(3));
    openWindow();
    fakecam::unplug(0);
    tick();
    EXPECT_EQ(w->serial->text(), QStringLiteral("0"));
    expectFieldsShow(numberedValues(3), 0);
}

TEST_F(MainWindowPoll, TypingASerialNumberInManualModeLoadsItsFileAtTheNextTick)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    writeSettings(123, numberedValues(123));
    openWindow();
    // Ticks between keystrokes look up the partial numbers, and rewrite the field with them.
    w->serial->setText(QStringLiteral("1"));
    tick();
    EXPECT_EQ(w->serial->text(), QStringLiteral("1"));
    expectNotAvailable();
    w->serial->setText(QStringLiteral("12"));
    tick();
    w->serial->setText(QStringLiteral("0123"));
    tick();
    EXPECT_EQ(w->serial->text(), QStringLiteral("123"));
    expectFieldsShow(numberedValues(123), 0);

    // 12345 has a factory row, but nothing is downloaded without a camera.
    w->serial->setText(QStringLiteral("12345"));
    tick();
    expectNotAvailable();
    EXPECT_FALSE(QFileInfo::exists(settingsFile(12345)));
    EXPECT_TRUE(answerer.boxes().empty());
    // A text that is no number is serial number 0.
    w->serial->setText(QStringLiteral("abc"));
    tick();
    EXPECT_EQ(w->serial->text(), QStringLiteral("0"));
}

// A camera whose serial-number read succeeds but decodes to 0 (answer bytes 8, 9, 14, 15 =
// 00 A0 00 00) is no camera: Manual Mode on serial number 0, and nothing is downloaded or written
// though the factory database has a row for serial number 0. Attached at the start or later.
TEST_F(MainWindowPoll, ACameraWhoseSerialNumberReadsZeroIsManualMode)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    fakecam::Node camera = fakecam::orvikCamera(12345, 300);
    camera.serialAnswer = fakecam::Bytes64{};
    camera.serialAnswer[9] = 0xA0;
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "attached at the start" : "attached later");
        fakecam::unplug(2);
        if (atStart) fakecam::plug(2, camera);
        openWindow();
        if (!atStart) {
            fakecam::plug(2, camera);
            tick();
        }
        tick(3);
        EXPECT_EQ(w->status->text(), kManualMode);
        EXPECT_EQ(w->serial->text(), QStringLiteral("0"));
        EXPECT_FALSE(w->serial->isReadOnly());
        EXPECT_TRUE(w->firmware->text().isEmpty());
        expectNotAvailable();
        EXPECT_TRUE(answerer.boxes().empty()) << answerer.texts().join('\n').toStdString();
        EXPECT_TRUE(QDir(settingsDirectory()).entryList(QDir::Files).isEmpty());
        window.reset();
    }
}

TEST_F(MainWindowPoll, ACameraWithoutSerialNumberIsManualModeWithSerialMinusOne)
{
    fakecam::Node camera = fakecam::orvikCamera(12345, 300);
    camera.failures["get_cur"] = fakecam::Failure{5, 0, -1};
    fakecam::plug(1, camera);
    writeSettings(55, numberedValues(55));
    openWindow();
    EXPECT_EQ(w->status->text(), kManualMode);
    EXPECT_EQ(w->serial->text(), QStringLiteral("-1"));  // SN-1.conf looked up once
    EXPECT_FALSE(w->serial->isReadOnly());
    EXPECT_TRUE(w->firmware->text().isEmpty());
    expectNotAvailable();
    tick(3);
    EXPECT_TRUE(answerer.boxes().empty());

    // Once the camera answers, Auto Mode takes over.
    fakecam::modify(1, [](fakecam::Node& node) { node.failures.clear(); });
    writeSettings(12345, numberedValues(9));
    tick();
    EXPECT_EQ(w->status->text(), kAutoMode);
    EXPECT_TRUE(w->serial->isReadOnly());
    expectFieldsShow(numberedValues(9), 0);
}

// A directory or a FIFO where the settings file should be: the poll refuses it at once (a FIFO
// without a writer would block its open, and the window with it, for ever) and shows nothing of
// the previous serial number.
TEST_F(MainWindowPoll, AFileThatCannotBeReadShowsNothingOfAnotherCamera)
{
    writeSettings(10, numberedValues(10));
    ASSERT_TRUE(QDir().mkpath(settingsFile(11)));
    ASSERT_EQ(mkfifo(QFile::encodeName(settingsFile(12)).constData(), 0644), 0);
    openWindow();
    for (const char* serial : {"11", "12"}) {
        SCOPED_TRACE(serial);
        w->serial->setText(QStringLiteral("10"));
        tick();
        expectFieldsShow(numberedValues(10), 0);
        w->serial->setText(QString::fromLatin1(serial));
        {
            const settings_test::FifoUnblocker unblocker(settingsFile(12).toStdString());
            tick();
            EXPECT_FALSE(unblocker.blocked()) << "the poll blocked in the open of the FIFO";
        }
        expectNotAvailable();
        EXPECT_TRUE(answerer.boxes().empty()) << answerer.texts().join('\n').toStdString();
    }
}

TEST_F(MainWindowPoll, TicksReleaseEveryDescriptorTheyOpen)
{
    fakecam::plug(4, fakecam::orvikCamera(4242, 300));
    writeSettings(4242, numberedValues(1));
    openWindow();
    tick(10);
    const int before = openFileDescriptors();
    tick(1000);
    EXPECT_EQ(openFileDescriptors(), before);
    EXPECT_TRUE(fakecam::openDescriptors().empty());
    EXPECT_EQ(w->status->text(), kAutoMode);
}

}  // namespace
