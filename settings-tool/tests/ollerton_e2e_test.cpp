// End-to-end runs of the real ollerton binary: the command line, the headless installer against
// the test factory database, the message boxes and the exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "calibrationfile.h"
#include "ollertonrun.h"
#include "seededrows.h"
#include "testdatabase.h"

namespace {

const QString kUsage = QStringLiteral(
    "** ollerton : Control of ORVIK Camera Parameters\n\n"
    "** Options :\n"
    " -help : Display current help.\n"
    " -factory : ORVIK must be connected. Detect Serial Number and download settings file from "
    "database (it will erase existing one).\n"
    " -sn <XXXXX> : No need to have ORVIK connected. Download settings file regarding XXX serial "
    "number from database (it will erase existing one).\n"
    "** Database settings : read from /etc/orvik/ollerton.conf, or from the file that the "
    "environment variable OLLERTON_DB_CONFIG names (keys host, user, password, database, "
    "connect_timeout, read_timeout).\n");

const QString kSuccessLine =
    QStringLiteral("- SUCCESS : Managed to save ORVIK Camera configuration file");
const QString kFailureLine = QStringLiteral(
    "- FAILURE : Failed to save ORVIK Camera configuration file. Did you run in sudo mode?");

class OllertonEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureCoreApplication(); }

    void SetUp() override
    {
        const QString unavailable = endToEndUnavailable();
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        run_.setDatabaseConfig(testDatabaseConfig(QStringLiteral("good")));
    }

    // What every run must hold: it ended by itself and never showed the database password.
    void expectClean(const OllertonResult& result)
    {
        EXPECT_FALSE(result.timedOut)
            << "ollerton did not end; stderr: " << result.err.toStdString();
        const QString password = testDatabasePassword();
        if (!password.isEmpty()) {
            EXPECT_FALSE(result.all().contains(password)) << "the password was printed";
        }
        // Each box was found on the display and dismissed.
        QStringList titles;
        for (const QString& box : result.boxes) titles << box.section(QLatin1Char('\t'), 0, 0);
        EXPECT_EQ(result.titlesSeen, titles);
    }

    void expectNoSettingsFile()
    {
        EXPECT_TRUE(QDir(run_.settingsDir()).entryList(QDir::Files).isEmpty())
            << QDir(run_.settingsDir()).entryList(QDir::Files).join(' ').toStdString();
    }

    void expectRow12345In(const QString& path)
    {
        ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        CalibrationValues values = CalibrationValues::allNaN();
        ASSERT_TRUE(readCalibrationFile(path, values));
        for (int i = 0; i < CalibrationValues::kCount; ++i)
            EXPECT_FLOAT_EQ(values[i], kRow12345[i]) << "entry " << i;
    }

    OllertonRun run_;
};

TEST_F(OllertonEndToEnd, HelpPrintsTheUsageAndEnds)
{
    for (const char* argument : {"-help", "--help", "helpme"}) {
        SCOPED_TRACE(argument);
        const OllertonResult result = run_.run({QLatin1String(argument)});
        expectClean(result);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, kUsage);
        EXPECT_TRUE(result.boxes.isEmpty());
    }
}

// The usage needs no display: with neither DISPLAY nor a platform set it is printed all the same,
// while anything else stops at once for want of a display.
TEST_F(OllertonEndToEnd, HelpNeedsNoDisplay)
{
    run_.withoutDisplay();
    const OllertonResult help = run_.run({QStringLiteral("-help")});
    expectClean(help);
    EXPECT_EQ(help.exitCode, 0) << help.err.toStdString();
    EXPECT_EQ(help.err, kUsage);
    const OllertonResult install = run_.run({QStringLiteral("-sn"), QStringLiteral("12345")});
    EXPECT_NE(install.exitCode, 0);
    EXPECT_TRUE(install.err.contains(QLatin1String("could not connect to display")))
        << install.err.toStdString();
}

// The serial number is read in decimal whatever its leading zeros: "012345" is 12345, not the
// octal 5349.
TEST_F(OllertonEndToEnd, SerialNumberWithLeadingZerosIsDecimal)
{
    SKIP_WITHOUT_TEST_DATABASE();
    const OllertonResult result = run_.run({QStringLiteral("-sn"), QStringLiteral("012345")});
    expectClean(result);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QStringLiteral("- Configuration for Serial Number : 12345\n")))
        << result.err.toStdString();
    expectRow12345In(run_.settingsDir() + QStringLiteral("/SN12345.conf"));
}

TEST_F(OllertonEndToEnd, SerialNumberInstallWritesTheRow)
{
    SKIP_WITHOUT_TEST_DATABASE();
    // The first argument decides by the words it contains: "sn" wins over "factory".
    for (const char* option : {"-sn", "-factory-sn"}) {
        SCOPED_TRACE(option);
        QFile::remove(run_.settingsDir() + QStringLiteral("/SN12345.conf"));
        const OllertonResult result = run_.run({QLatin1String(option), QStringLiteral("12345")});
        expectClean(result);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_TRUE(result.boxes.isEmpty()) << result.boxes.join('\n').toStdString();
        EXPECT_TRUE(
            result.err.contains(QStringLiteral("- Configuration for Serial Number : 12345\n")))
            << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(kSuccessLine + QLatin1Char('\n')));
        expectRow12345In(run_.settingsDir() + QStringLiteral("/SN12345.conf"));
    }
}

TEST_F(OllertonEndToEnd, PluginsAreNeverLookedUpInTheCurrentDirectory)
{
    SKIP_WITHOUT_TEST_DATABASE();
    // A "platforms" directory where the program starts: the SQL driver, loaded after the plugin
    // paths are set, must not be looked for there.
    QTemporaryDir start;
    ASSERT_TRUE(QDir(start.path()).mkpath(QStringLiteral("platforms/sqldrivers")));
    run_.setWorkingDirectory(start.path());
    run_.setEnv("QT_DEBUG_PLUGINS", "1");
    const OllertonResult result = run_.run({QStringLiteral("-sn"), QStringLiteral("12345")});
    expectClean(result);
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_TRUE(result.err.contains(QLatin1String("sqldrivers"))) << "no plugin lookup was logged";
    EXPECT_FALSE(result.err.contains(start.path() + QStringLiteral("/platforms")))
        << result.err.toStdString();
}

TEST_F(OllertonEndToEnd, FactoryInstallReadsTheCamerasSerialNumber)
{
    SKIP_WITHOUT_TEST_DATABASE();
    run_.useFakeCamera("[video0]\nserial = 12345\n");
    const OllertonResult result = run_.run({QStringLiteral("-factory")});
    expectClean(result);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.boxes.isEmpty()) << result.boxes.join('\n').toStdString();
    EXPECT_TRUE(result.err.contains(kSuccessLine));
    expectRow12345In(run_.settingsDir() + QStringLiteral("/SN12345.conf"));
}

TEST_F(OllertonEndToEnd, FactoryWithoutCameraGivesTheNotice)
{
    run_.useFakeCamera("");  // no /dev/video node at all
    // Arguments after -factory are ignored.
    for (const QStringList& arguments :
         {QStringList{QStringLiteral("-factory")},
          QStringList{QStringLiteral("-factory"), QStringLiteral("12345"), QStringLiteral("x")}}) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        const OllertonResult result = run_.run(arguments);
        expectClean(result);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.boxes,
                  QStringList(QStringLiteral(
                      "Notice\tThe ORVIK Camera has not been detected during setup. The required "
                      "calibration file has not been downloaded.\\nAfter restart, please launch "
                      "the ollerton with -factory parameter.")));
        expectNoSettingsFile();
    }
}

const char kIncorrect[] = "Failure\tIncorrect parameters";
const char kErr0001[] =
    "Failure\t** FAILURE : Err0001 : Failed to reset - Connection to database failed, please "
    "check your Internet connection or proxy/firewall configuration";
const char kErr0002[] =
    "Failure\t** FAILURE : Err0002 : Failed to reset - Connection to database failed, please "
    "check your proxy/firewall configuration";
const char kErr0003[] =
    "Failure\t** FAILURE : Err0003 : Failed to reset - Invalid Serial Number or connection to "
    "database failed due to proxy/firewall issue";
const char kErr005[] = "Failure\t** FAILURE : Err005 : Cannot extract ORVIK serial number..";

TEST_F(OllertonEndToEnd, FactoryWithUnreadableSerialNumberFails)
{
    SKIP_WITHOUT_TEST_DATABASE();
    run_.useFakeCamera("[video0]\nfail = set_cur 5\n");  // the serial request fails with EIO
    const OllertonResult result = run_.run({QStringLiteral("-factory")});
    expectClean(result);
    EXPECT_EQ(result.exitCode, 251);
    EXPECT_EQ(result.boxes, QStringList(QString::fromLatin1(kErr005)));
    expectNoSettingsFile();
}

// Each failure: its box, its exit status as a shell sees it, and no settings file.
struct FailureCase {
    const char* name;
    QStringList arguments;
    const char* config;  // test database case, or an absolute path
    const char* box;     // "title<TAB>text"
    int shellStatus;
    const char* alsoPrinted;
};

// The case's name, for the test's name in ctest and in failure messages (the default would
// print the bytes of the record, pointers included).
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class OllertonFailure : public OllertonEndToEnd,
                        public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OllertonFailure, ShowsItsBoxAndExitsWithItsStatus)
{
    const FailureCase& c = GetParam();
    // Incorrect parameters are refused before any connection.
    if (c.box != kIncorrect) SKIP_WITHOUT_TEST_DATABASE();
    const QString config = QString::fromLatin1(c.config);
    run_.setDatabaseConfig(config.startsWith(QLatin1Char('/')) ? config
                                                               : testDatabaseConfig(config));
    const OllertonResult result = run_.run(c.arguments);
    expectClean(result);
    EXPECT_EQ(result.exitCode, c.shellStatus) << result.err.toStdString();
    EXPECT_EQ(result.boxes, QStringList(QString::fromUtf8(c.box)));
    if (c.alsoPrinted) {
        EXPECT_TRUE(result.err.contains(QLatin1String(c.alsoPrinted))) << result.err.toStdString();
    }
    EXPECT_FALSE(result.err.contains(kSuccessLine));
    expectNoSettingsFile();
}

INSTANTIATE_TEST_SUITE_P(
    Installer, OllertonFailure,
    ::testing::Values(
        FailureCase{"SnAlone", {"-sn"}, "good", kIncorrect, 254, nullptr},
        FailureCase{"SnTwoValues", {"-sn", "1", "2"}, "good", kIncorrect, 254, nullptr},
        FailureCase{"SnNotAnInteger", {"-sn", "abc"}, "good", kIncorrect, 254, nullptr},
        FailureCase{"WrongPassword",
                    {"-sn", "12345"},
                    "badpass",
                    kErr0001,
                    255,
                    "ollerton: cannot connect to the factory database halvorna_orvikdb on "
                    "127.0.0.1: Access denied for user 'orvik_reader'@'127.0.0.1' (using "
                    "password: YES) (error 1045)\n"},
        FailureCase{"UnknownDatabase",
                    {"-sn", "12345"},
                    "nodb",
                    kErr0001,
                    255,
                    "ollerton: cannot connect to the factory database orvik_absent on 127.0.0.1: "
                    "Access denied for user 'orvik_reader'@'127.0.0.1' to database "
                    "'orvik_absent' (error 1044)\n"},
        FailureCase{"NoSettingsFile",
                    {"-sn", "12345"},
                    "/nonexistent/ollerton.conf",
                    kErr0001,
                    255,
                    "ollerton: the database settings file /nonexistent/ollerton.conf does not "
                    "exist (named by OLLERTON_DB_CONFIG)\n"},
        FailureCase{"NoTable", {"-sn", "12345"}, "notable", kErr0002, 253, "err : QSqlError("},
        FailureCase{"UnknownSerial",
                    {"-sn", "99999"},
                    "good",
                    kErr0003,
                    252,
                    "- Configuration for Serial Number : 99999"},
        FailureCase{"NegativeSerial", {"-sn", "-7"}, "good", kErr005, 251, nullptr},
        // The serial number is examined only once the connection is open.
        FailureCase{
            "NegativeSerialWithoutConnection", {"-sn", "-7"}, "badpass", kErr0001, 255, nullptr},
        FailureCase{"SerialZero", {"-sn", "0"}, "good", kErr005, 251, nullptr}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(OllertonEndToEnd, UnwritableSettingsKeepTheOldFileAndFail)
{
    SKIP_WITHOUT_TEST_DATABASE();
    const QString path = run_.settingsDir() + QStringLiteral("/SN12345.conf");
    ASSERT_TRUE(writeFile(path, "[STEREO]\nBaseLine=63\n"));
    run_.setSettingsReadOnly(true);
    const OllertonResult result = run_.run({QStringLiteral("-sn"), QStringLiteral("12345")});
    expectClean(result);
    EXPECT_EQ(result.exitCode, 250);
    EXPECT_TRUE(result.boxes.isEmpty());
    EXPECT_TRUE(result.err.contains(kFailureLine + QLatin1Char('\n'))) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains(kSuccessLine));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("[STEREO]\nBaseLine=63\n"));
}

// A root install into a settings directory that every user may write (1777) does not follow a link
// that another user planted there: the file it names stays as it was, and the install fails.
TEST_F(OllertonEndToEnd, RootInstallRefusesAnotherUsersLinkInAWorldWritableDirectory)
{
    SKIP_WITHOUT_TEST_DATABASE();
    if (geteuid() != 0) GTEST_SKIP() << "the link is given to another user: run as root";
    constexpr uid_t kNobody = 65534;
    const QString victim = run_.localDir() + QStringLiteral("/root-only");
    ASSERT_TRUE(writeFile(victim, "root's own file\n"));
    const QByteArray link = QFile::encodeName(run_.settingsDir() + QStringLiteral("/SN12345.conf"));
    ASSERT_EQ(chmod(QFile::encodeName(run_.settingsDir()).constData(), 01777), 0);
    ASSERT_EQ(symlink("../../root-only", link.constData()), 0);
    ASSERT_EQ(lchown(link.constData(), kNobody, kNobody), 0);
    const OllertonResult result = run_.run({QStringLiteral("-sn"), QStringLiteral("12345")});
    expectClean(result);
    EXPECT_EQ(result.exitCode, 250) << result.err.toStdString();
    EXPECT_TRUE(
        result.err.contains(QStringLiteral("ollerton: the symbolic link /usr/local/orvik/"
                                           "settings/SN12345.conf is not followed")))
        << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(kFailureLine));
    QFile kept(victim);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("root's own file\n"));
}

// Installs by a user who is not root, into a settings directory that the user may write, over a
// file of the user's: a read-only one is refused (status 250, the file kept); one of a group that
// the user is not in is replaced, keeping its owner and mode, but for the group's rights, which
// the user's own group does not get.
TEST_F(OllertonEndToEnd, UnprivilegedInstallReplacesWhatTheUserMayWrite)
{
    SKIP_WITHOUT_TEST_DATABASE();
    if (geteuid() != 0) GTEST_SKIP() << "the files are given to another user: run as root";
    constexpr uid_t kNobody = 65534;
    const struct {
        const char* what;
        gid_t group;
        mode_t mode;
        int status;
        mode_t modeAfter;
    } cases[] = {
        {"own read-only file", kNobody, 0444, 250, 0444},
        {"own file of a group the user is not in", 0, 0640, 0, 0600},
    };
    // The user reads the database settings from a copy of its own.
    const QString config = QFileInfo(run_.localDir()).path() + QStringLiteral("/db.conf");
    ASSERT_TRUE(QFile::copy(testDatabaseConfig(QStringLiteral("good")), config));
    ASSERT_EQ(chown(QFile::encodeName(config).constData(), kNobody, kNobody), 0);
    run_.setDatabaseConfig(config);
    run_.runAs(kNobody, kNobody);
    ASSERT_EQ(chown(QFile::encodeName(run_.settingsDir()).constData(), kNobody, kNobody), 0);
    const QString path = run_.settingsDir() + QStringLiteral("/SN12345.conf");
    const QByteArray name = QFile::encodeName(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeFile(path, "[STEREO]\nBaseLine=63\n"));
        ASSERT_EQ(chown(name.constData(), kNobody, c.group), 0);
        ASSERT_EQ(chmod(name.constData(), c.mode), 0);
        const OllertonResult result = run_.run({QStringLiteral("-sn"), QStringLiteral("12345")});
        expectClean(result);
        EXPECT_EQ(result.exitCode, c.status) << result.err.toStdString();
        EXPECT_TRUE(result.boxes.isEmpty()) << result.boxes.join('\n').toStdString();
        struct stat st;
        ASSERT_EQ(stat(name.constData(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_mode & 07777, c.modeAfter);
        if (c.status == 0) {
            EXPECT_TRUE(result.err.contains(kSuccessLine)) << result.err.toStdString();
            expectRow12345In(path);
        } else {
            EXPECT_TRUE(result.err.contains(kFailureLine)) << result.err.toStdString();
            QFile old(path);
            ASSERT_TRUE(old.open(QIODevice::ReadOnly));
            EXPECT_EQ(old.readAll(), QByteArray("[STEREO]\nBaseLine=63\n"));
        }
        ASSERT_TRUE(QFile::remove(path));
    }
}

}  // namespace
