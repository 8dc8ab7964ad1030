// The factory download against the real test MariaDB server (scripts/test-services), and the
// reading of the connection settings file.
#include "factorydownload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <cmath>
#include <cstdlib>

#include "messagecapture.h"
#include "seededrows.h"
#include "test_support.h"
#include "testdatabase.h"

namespace {

class FactoryDatabaseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureCoreApplication(); }

    void SetUp() override
    {
        // The skip comes before addDatabase, so a skipped test leaves db_ invalid and TearDown
        // then does nothing.
        SKIP_WITHOUT_TEST_DATABASE();
        // Called without a name, addDatabase registers the default connection, which is why
        // TearDown removes defaultConnection and no other name.
        db_ = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"));
    }

    void TearDown() override
    {
        if (db_.isValid()) {
            db_.close();
            // db_ drops its handle before removeDatabase: Qt warns and keeps the connection
            // registered while a QSqlDatabase object still refers to it.
            db_ = QSqlDatabase();
            QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
        }
    }

    // Reads one of the test database's named settings files. The check is EXPECT rather than
    // ASSERT, so a failed read marks the test failed but still returns the default settings to the
    // caller.
    static FactoryConnectionSettings settingsOf(const char* name)
    {
        FactoryConnectionSettings settings;
        EXPECT_TRUE(
            readFactoryConnectionSettings(testDatabaseConfig(QLatin1String(name)), settings));
        return settings;
    }

    // Runs the whole download on db_, opening the connection from the named settings. The
    // connection is never closed here; the tests check it themselves.
    FactoryOutcome fetch(const char* config, int serial, CalibrationValues& values)
    {
        return fetchFactoryCalibration(db_, settingsOf(config), serial, values);
    }

    // Tests fill the record with a marker value and then compare against it, so any entry the
    // download wrote or left alone is visible.
    static CalibrationValues filledWith(float value)
    {
        CalibrationValues values;
        values.values.fill(value);
        return values;
    }

    QSqlDatabase db_;
};

// Serial 12345 is a seeded row whose expected values sit in kRow12345, one per entry in the same
// order.
TEST_F(FactoryDatabaseTest, MapsEveryColumnOfTheRowToItsEntry)
{
    CalibrationValues values = filledWith(7.0f);
    ASSERT_EQ(fetch("good", 12345, values), FactoryOutcome::Success);
    for (int i = 0; i < CalibrationValues::kCount; ++i)
        EXPECT_FLOAT_EQ(values[i], kRow12345[i]) << "entry " << i;
    // A success leaves the connection open; closing it is left to TearDown.
    EXPECT_TRUE(db_.isOpen()) << "the caller closes the connection after a success";
}

TEST_F(FactoryDatabaseTest, RowOfNullsMapsToZeros)
{
    CalibrationValues values = filledWith(7.0f);
    // Every column of serial 33333 is NULL, so each entry of 7.0 must be overwritten with 0, not
    // skipped.
    ASSERT_EQ(fetch("good", 33333, values), FactoryOutcome::Success);
    for (int i = 0; i < CalibrationValues::kCount; ++i) EXPECT_EQ(values[i], 0.0f) << "entry " << i;
}

TEST_F(FactoryDatabaseTest, TwoRowsForOneSerialUseTheFirst)
{
    CalibrationValues values;
    // Serial 44444 has two seeded rows; the baseline 44.5 and first resolution FxLeft 1444.5 are
    // the values of the row that must be taken.
    ASSERT_EQ(fetch("good", 44444, values), FactoryOutcome::Success);
    EXPECT_FLOAT_EQ(values[CalibrationValues::kBaseline], 44.5f);
    EXPECT_FLOAT_EQ(values[CalibrationValues::resolutionIndex(0, CalibrationValues::FxLeft)],
                    1444.5f);
}

TEST_F(FactoryDatabaseTest, MissingAndNonNumericColumnsReadZero)
{
    CalibrationValues values = filledWith(7.0f);
    // The partial settings point the download at a table that holds only some of the columns.
    // Every entry not set below must read 0, replacing the 7.0 markers, not keep them.
    ASSERT_EQ(fetch("partial", 12345, values), FactoryOutcome::Success);
    CalibrationValues expected = filledWith(0.0f);
    expected[CalibrationValues::kBaseline] = 63.5f;
    expected[CalibrationValues::resolutionIndex(0, CalibrationValues::K1Left)] = -0.17f;
    expected[CalibrationValues::resolutionIndex(0, CalibrationValues::K1Right)] = -0.17f;
    expected[CalibrationValues::resolutionIndex(0, CalibrationValues::FxLeft)] = 1400.5f;
    expected[CalibrationValues::rzIndex(3)] = 0.25f;
    // FHD_fx_left holds the text "n/a": it reads 0.
    for (int i = 0; i < CalibrationValues::kCount; ++i)
        EXPECT_FLOAT_EQ(values[i], expected[i]) << "entry " << i;
}

TEST_F(FactoryDatabaseTest, FailuresLeaveTheRecordUnchanged)
{
    struct Case {
        const char* config;
        int serial;
        FactoryOutcome outcome;
        bool openAfter;
    };
    // A case records the outcome and whether the connection is open afterwards. NoRow and
    // QueryFailed happen after a successful open, so the connection stays open; a wrong password
    // or missing database fails the open itself.
    const Case cases[] = {
        {"good", 99999, FactoryOutcome::NoRow, true},
        {"notable", 12345, FactoryOutcome::QueryFailed, true},
        {"badpass", 12345, FactoryOutcome::ConnectionFailed, false},
        {"nodb", 12345, FactoryOutcome::ConnectionFailed, false},
    };
    for (const Case& c : cases) {
        // The config name and serial are attached to any failure inside this iteration.
        SCOPED_TRACE(std::string(c.config) + " " + std::to_string(c.serial));
        CalibrationValues values = filledWith(7.0f);
        EXPECT_EQ(fetch(c.config, c.serial, values), c.outcome);
        EXPECT_EQ(db_.isOpen(), c.openAfter);
        for (int i = 0; i < CalibrationValues::kCount; ++i)
            ASSERT_EQ(values[i], 7.0f) << "entry " << i;
        // Closed so the next case starts from a closed connection and its open-state check means
        // something.
        db_.close();
    }
}

TEST_F(FactoryDatabaseTest, QueryFailureReportsTheServersError)
{
    // Uses the two-step API: open first, then fetch on the open connection, which also hands back
    // the server's error through the last argument.
    ASSERT_TRUE(openFactoryConnection(db_, settingsOf("notable")));
    QSqlError error;
    CalibrationValues values;
    ASSERT_EQ(fetchOpenFactoryCalibration(db_, 12345, values, &error), FactoryOutcome::QueryFailed);
    EXPECT_TRUE(error.isValid());
    // The server's own text names the table it could not query; the message is streamed out so a
    // mismatch shows the server's actual wording.
    EXPECT_TRUE(error.databaseText().contains(QLatin1String("calibration_table")))
        << error.databaseText().toStdString();
}

TEST_F(FactoryDatabaseTest, ProgressIsReportedAfterTheQueryAndTheRow)
{
    ASSERT_TRUE(openFactoryConnection(db_, settingsOf("good")));
    CalibrationValues values;
    std::vector<int> steps;
    const auto record = [&steps](int percent) { steps.push_back(percent); };
    // The callback gets 30 once the query has run and 70 once the row has been read.
    EXPECT_EQ(fetchOpenFactoryCalibration(db_, 12345, values, nullptr, record),
              FactoryOutcome::Success);
    EXPECT_EQ(steps, (std::vector<int>{30, 70}));
    // The same open connection is reused; a serial with no row stops after the query, so only 30
    // is reported.
    steps.clear();
    EXPECT_EQ(fetchOpenFactoryCalibration(db_, 99999, values, nullptr, record),
              FactoryOutcome::NoRow);
    EXPECT_EQ(steps, (std::vector<int>{30}));
}

TEST_F(FactoryDatabaseTest, UnloadedSettingsNeverReachTheDriver)
{
    FactoryConnectionSettings settings;
    {
        // The scope captures the warning about the missing file so it is not printed; the capture
        // ends before the fetch.
        MessageCapture capture;
        EXPECT_FALSE(
            readFactoryConnectionSettings(QStringLiteral("/nonexistent/ollerton.conf"), settings));
    }
    CalibrationValues values = filledWith(7.0f);
    // The settings were never loaded, so the download must refuse before any open is attempted:
    // db_ stays closed and the first entry keeps its 7.0.
    EXPECT_EQ(fetchFactoryCalibration(db_, settings, 12345, values),
              FactoryOutcome::ConnectionFailed);
    EXPECT_FALSE(db_.isOpen());
    EXPECT_EQ(values[0], 7.0f);
}

// A value that is no finite number once a float counts as not numeric: 0.0, like a text.
TEST(FactoryRecord, NonFiniteValuesReadZero)
{
    // Each case builds a record with only the baseline column, typed as the variant, as a driver
    // might deliver it.
    const QString column = QStringLiteral("baseline");
    const struct {
        const char* what;
        QVariant value;
        float expected;
    } cases[] = {
        {"text nan", QStringLiteral("nan"), 0.0f},
        {"text inf", QStringLiteral("inf"), 0.0f},
        {"text -inf", QStringLiteral("-inf"), 0.0f},
        {"text 1e999", QStringLiteral("1e999"), 0.0f},
        {"text 1e300", QStringLiteral("1e300"), 0.0f},
        {"double 1e300", QVariant(1e300), 0.0f},
        {"double -1e300", QVariant(-1e300), 0.0f},
        {"double NaN", QVariant(std::nan("")), 0.0f},
        {"double 63.5", QVariant(63.5), 63.5f},
        {"text 2.5e3", QStringLiteral("2.5e3"), 2500.0f},
        {"float max", QVariant(double(3.4028234e38f)), 3.4028234e38f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QSqlRecord row;
        // The field's type is taken from the variant so that a string stays a string and a double
        // stays a double when the record is read.
        QSqlField field(column, c.value.type());
        field.setValue(c.value);
        row.append(field);
        CalibrationValues values;
        // Set to 7.0 so that an expected 0.0 proves the entry was written, not left alone.
        values.values.fill(7.0f);
        readFactoryCalibrationRecord(row, values);
        EXPECT_EQ(values[CalibrationValues::kBaseline], c.expected);
    }
}

TEST(FactoryQuery, TextHoldsTheSerialNumberOnly)
{
    // The serial is written as a plain decimal integer, a minus sign included, after the
    // backquoted column name.
    EXPECT_EQ(factoryQueryText(12345),
              QStringLiteral("SELECT * FROM calibration_table WHERE `serial_number`=12345"));
    EXPECT_EQ(factoryQueryText(-7),
              QStringLiteral("SELECT * FROM calibration_table WHERE `serial_number`=-7"));
}

TEST(FactoryQuery, FailureTexts)
{
    // Each failed outcome has its own error code, 0001 to 0003; a success has no text at all.
    EXPECT_EQ(factoryFailureText(FactoryOutcome::ConnectionFailed),
              QStringLiteral("** FAILURE : Err0001 : Failed to reset - Connection to database "
                             "failed, please check your Internet connection or proxy/firewall "
                             "configuration"));
    EXPECT_EQ(factoryFailureText(FactoryOutcome::QueryFailed),
              QStringLiteral("** FAILURE : Err0002 : Failed to reset - Connection to database "
                             "failed, please check your proxy/firewall configuration"));
    EXPECT_EQ(factoryFailureText(FactoryOutcome::NoRow),
              QStringLiteral("** FAILURE : Err0003 : Failed to reset - Invalid Serial Number or "
                             "connection to database failed due to proxy/firewall issue"));
    EXPECT_TRUE(factoryFailureText(FactoryOutcome::Success).isEmpty());
    // The window's texts drop the first twelve characters and start with a blank.
    EXPECT_TRUE(factoryFailureText(FactoryOutcome::NoRow).mid(12).startsWith(" Err0003 :"));
}

// Each test gets its own temporary directory. write creates the file or truncates it, so writing
// again under the same name replaces the earlier content.
class ConnectionSettingsFile : public ::testing::Test {
protected:
    QString write(const QByteArray& text, const QString& name = QStringLiteral("ollerton.conf"))
    {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return path;
    }
    QTemporaryDir dir_;
};

TEST_F(ConnectionSettingsFile, ReadsTheTopLevelKeys)
{
    FactoryConnectionSettings settings;
    // In the file the password reads "s3cret,with;\\odd\"signs " with two backslashes; unquoting
    // turns the pair into one backslash and the backslash-quote into a quote, keeping the trailing
    // blank.
    ASSERT_TRUE(readFactoryConnectionSettings(
        write("host=db.example\nuser=reader\npassword=\"s3cret,with;\\\\odd\\\"signs \"\n"
              "database=other\n"),
        settings));
    EXPECT_TRUE(settings.loaded);
    EXPECT_EQ(settings.host, QStringLiteral("db.example"));
    EXPECT_EQ(settings.userName, QStringLiteral("reader"));
    // Quoted, a value keeps commas, semicolons, backslashes, quotes and blanks (README.md).
    EXPECT_EQ(settings.password, QStringLiteral("s3cret,with;\\odd\"signs "));
    EXPECT_EQ(settings.databaseName, QStringLiteral("other"));
}

TEST_F(ConnectionSettingsFile, DatabaseDefaultsToTheFactoryDatabase)
{
    FactoryConnectionSettings settings;
    // Only the three required keys are given, so the database name and both timeouts take their
    // defaults: 10 seconds to connect, 30 to read.
    ASSERT_TRUE(readFactoryConnectionSettings(write("host=h\nuser=u\npassword=p\n"), settings));
    EXPECT_EQ(settings.databaseName, QStringLiteral("halvorna_orvikdb"));
    EXPECT_EQ(settings.connectTimeout, 10);
    EXPECT_EQ(settings.readTimeout, 30);
}

TEST_F(ConnectionSettingsFile, TimeOutsAreWholeSecondsFromOneToAnHour)
{
    FactoryConnectionSettings settings;
    ASSERT_TRUE(readFactoryConnectionSettings(
        write("host=h\nuser=u\npassword=p\nconnect_timeout=1\nread_timeout=3600\n"), settings));
    EXPECT_EQ(settings.connectTimeout, 1);
    EXPECT_EQ(settings.readTimeout, 3600);
    // Each value is zero, negative, fractional, not a number, above 3600 or empty. Any one of them
    // rejects the whole file.
    for (const char* bad : {"connect_timeout=0", "read_timeout=-5", "read_timeout=2.5",
                            "connect_timeout=ten", "read_timeout=3601", "connect_timeout="}) {
        SCOPED_TRACE(bad);
        MessageCapture capture;
        // Set to true first so the check below proves that a refused file clears the flag.
        settings.loaded = true;
        EXPECT_FALSE(readFactoryConnectionSettings(
            write(QByteArray("host=h\nuser=u\npassword=pw-never-shown\n") + bad + "\n"), settings));
        EXPECT_FALSE(settings.loaded);
        // The text before '=' is the key; the warning must name it and must not contain the
        // password.
        const QString key = QString::fromLatin1(bad).section(QLatin1Char('='), 0, 0);
        EXPECT_TRUE(MessageCapture::text().contains(key)) << MessageCapture::text().toStdString();
        EXPECT_FALSE(MessageCapture::text().contains(QLatin1String("pw-never-shown")));
    }
}

// A refused file is reported in one line that names the file, says what is wrong with it and
// names the variable that chose it or may choose another, so that an installer whose install
// fails with the connection box learns where the settings are looked for.
TEST_F(ConnectionSettingsFile, RefusedFilesNameThePathAndTheVariableButNeverThePassword)
{
    // The variable is saved and restored at the end because the cases set and unset it; isNull
    // tells an unset variable from an empty one.
    const QByteArray saved = qgetenv("OLLERTON_DB_CONFIG");
    const QString absent = dir_.filePath(QStringLiteral("absent.conf"));
    // A path that exists but cannot be followed to a file is not reported as missing.
    const QString loop = dir_.filePath(QStringLiteral("loop.conf"));
    // The link points at itself, so it exists but following it fails, and the error text of that
    // failure ends up in the message.
    ASSERT_TRUE(QFile::link(loop, loop));
    const struct {
        const char* what;
        QString path;
        bool namedByVariable;
        const char* problem;
    } cases[] = {
        {"missing file", absent, false, "does not exist"},
        {"missing file named by the variable", absent, true, "does not exist"},
        {"a directory", dir_.path(), false, "is not a regular file"},
        {"a link to itself", loop, false, "cannot be reached: Too many levels of symbolic links"},
        {"no host", write("user=u\npassword=pw-never-shown\n"), true, "has no host key"},
        {"no user", write("host=h\npassword=pw-never-shown\n", QStringLiteral("nouser.conf")), true,
         "has no user key"},
        // A file without a password is refused, not taken for an empty one.
        {"no password", write("host=h\nuser=u\n", QStringLiteral("nopassword.conf")), true,
         "has no password key"},
        {"a password in another group",
         write("host=h\nuser=u\n[client]\npassword=pw-never-shown\n",
               QStringLiteral("grouped.conf")),
         true, "has no password key"},
        {"a device", QStringLiteral("/dev/null"), false, "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last part of the message depends on this: whether the variable named the path or
        // could name another one.
        if (c.namedByVariable)
            qputenv("OLLERTON_DB_CONFIG", c.path.toLocal8Bit());
        else
            qunsetenv("OLLERTON_DB_CONFIG");
        FactoryConnectionSettings settings;
        settings.loaded = true;
        MessageCapture capture;
        EXPECT_FALSE(readFactoryConnectionSettings(c.path, settings));
        EXPECT_FALSE(settings.loaded);
        // The whole captured output must be exactly this one line, so nothing else may be logged.
        const QString expected =
            QStringLiteral("ollerton: the database settings file %1 %2 (%3)\n")
                .arg(c.path, QLatin1String(c.problem),
                     c.namedByVariable
                         ? QStringLiteral("named by OLLERTON_DB_CONFIG")
                         : QStringLiteral("OLLERTON_DB_CONFIG may name another file"));
        EXPECT_EQ(MessageCapture::text(), expected);
        EXPECT_FALSE(MessageCapture::text().contains(QLatin1String("pw-never-shown")));
    }
    if (saved.isNull())
        qunsetenv("OLLERTON_DB_CONFIG");
    else
        qputenv("OLLERTON_DB_CONFIG", saved);
}

// A FIFO where the file should be is refused at once: an ordinary open would wait for ever for a
// writer, and the installer would hang before any box.
TEST_F(ConnectionSettingsFile, FifoIsRefusedWithoutBlocking)
{
    const QString fifo = dir_.filePath(QStringLiteral("fifo.conf"));
    const QByteArray name = QFile::encodeName(fifo);
    // mkfifo returns 0 on success; the FIFO has no writer, so a blocking open for reading would
    // wait until one appears.
    ASSERT_EQ(mkfifo(name.constData(), 0600), 0);
    // Unset so the message ends with the "may name another file" wording.
    qunsetenv("OLLERTON_DB_CONFIG");
    FactoryConnectionSettings settings;
    bool read;
    bool blocked;
    QString messages;
    {
        const settings_test::FifoUnblocker unblocker(name.toStdString());
        MessageCapture capture;
        read = readFactoryConnectionSettings(fifo, settings);
        // Read while the unblocker is still alive, before its scope ends.
        blocked = unblocker.blocked();
        messages = MessageCapture::text();
    }
    EXPECT_FALSE(blocked) << "the read blocked in the open of the FIFO";
    EXPECT_FALSE(read);
    EXPECT_FALSE(settings.loaded);
    EXPECT_EQ(messages, QStringLiteral("ollerton: the database settings file %1 is not a regular "
                                       "file (OLLERTON_DB_CONFIG may name another file)\n")
                            .arg(fifo));
}

// A file saved with a UTF-8 byte-order mark reads as the same file without it, whatever its first
// line holds.
TEST_F(ConnectionSettingsFile, ByteOrderMarkIsNotPartOfTheFirstKey)
{
    // After the mark comes a plain first key, a group header or a comment line, so the mark must
    // be dropped before any line is parsed.
    for (const char* first : {"host=db.example\n", "[General]\nhost=db.example\n",
                              "; saved by an editor\nhost=db.example\n"}) {
        SCOPED_TRACE(first);
        FactoryConnectionSettings settings;
        ASSERT_TRUE(readFactoryConnectionSettings(
            write(QByteArray("\xEF\xBB\xBF") + first + "user=reader\npassword=p\n"), settings));
        EXPECT_EQ(settings.host, QStringLiteral("db.example"));
        EXPECT_EQ(settings.userName, QStringLiteral("reader"));
        EXPECT_EQ(settings.password, QStringLiteral("p"));
    }
}

TEST(ConnectionSettingsPath, EnvironmentOverridesTheDefault)
{
    const QByteArray saved = qgetenv("OLLERTON_DB_CONFIG");
    qunsetenv("OLLERTON_DB_CONFIG");
    EXPECT_EQ(factoryConnectionConfigPath(), QStringLiteral("/etc/orvik/ollerton.conf"));
    // An empty value counts as unset and gives the default path.
    qputenv("OLLERTON_DB_CONFIG", "");
    EXPECT_EQ(factoryConnectionConfigPath(), QStringLiteral("/etc/orvik/ollerton.conf"));
    qputenv("OLLERTON_DB_CONFIG", "/srv/orvik/db.conf");
    EXPECT_EQ(factoryConnectionConfigPath(), QStringLiteral("/srv/orvik/db.conf"));
    if (saved.isNull())
        qunsetenv("OLLERTON_DB_CONFIG");
    else
        qputenv("OLLERTON_DB_CONFIG", saved);
}

}  // namespace
