// The factory download against the real test MariaDB server (scripts/test-services), and the
// reading of the connection settings file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>

#include "factorydownload.h"
#include "testdatabase.h"

namespace {

// Captures Qt's messages while alive.
class MessageCapture
{
public:
    MessageCapture()
    {
        captured().clear();
        previous_ = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture() { qInstallMessageHandler(previous_); }
    static QString text() { return captured(); }

private:
    static QString& captured()
    {
        static QString all;
        return all;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        captured() += message + QLatin1Char('\n');
    }
    QtMessageHandler previous_;
};

class FactoryDatabaseTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "factorydownload_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        SKIP_WITHOUT_TEST_DATABASE();
        db_ = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"));
    }

    void TearDown() override
    {
        if (db_.isValid()) {
            db_.close();
            db_ = QSqlDatabase();
            QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
        }
    }

    static FactoryConnectionSettings settingsOf(const char* name)
    {
        FactoryConnectionSettings settings;
        EXPECT_TRUE(readFactoryConnectionSettings(testDatabaseConfig(QLatin1String(name)), settings));
        return settings;
    }

    FactoryOutcome fetch(const char* config, int serial, CalibrationValues& values)
    {
        return fetchFactoryCalibration(db_, settingsOf(config), serial, values);
    }

    static CalibrationValues filledWith(float value)
    {
        CalibrationValues values;
        values.values.fill(value);
        return values;
    }

    QSqlDatabase db_;
};

// The seeded row of serial 12345, by record index (scripts/db/seed.sql).
const float kRow12345[CalibrationValues::kCount] = {
    // 2K: fx, fy, cx, cy left; fx, fy, cx, cy right; k1, k2 left; k1, k2 right
    1400.5f, 1400.75f, 1104.5f, 621.25f, 1398.5f, 1398.75f, 1103.5f, 620.75f,
    -0.171f, 0.0271f, -0.171f /* the right k1 of 0 takes the left k1 */, 0.0f,
    // FHD
    1401.5f, 1401.75f, 960.5f, 540.25f, 1399.5f, 1399.75f, 959.5f, 539.75f,
    -0.172f, 0.0272f, -0.162f, 0.0282f,
    // HD
    700.25f, 700.75f, 640.5f, 360.25f, 699.25f, 699.75f, 639.5f, 359.75f,
    -0.173f, 0.0273f, -0.163f, 0.0283f,
    // VGA
    350.125f, 350.375f, 320.5f, 240.25f, 349.125f, 349.375f, 319.5f, 239.75f,
    -0.174f, 0.0274f, -0.164f, 0.0284f,
    // baseline; convergence, Rx, Rz of 2K, FHD, HD, VGA
    119.875f,
    0.0011f, 0.0012f, 0.0013f, 0.0014f,
    0.0021f, 0.0022f, 0.0023f, 0.0024f,
    -0.0031f, -0.0032f, -0.0033f, -0.0034f};

TEST_F(FactoryDatabaseTest, MapsEveryColumnOfTheRowToItsEntry)
{
    CalibrationValues values = filledWith(7.0f);
    ASSERT_EQ(fetch("good", 12345, values), FactoryOutcome::Success);
    for (int i = 0; i < CalibrationValues::kCount; ++i)
        EXPECT_FLOAT_EQ(values[i], kRow12345[i]) << "entry " << i;
    EXPECT_TRUE(db_.isOpen()) << "the caller closes the connection after a success";
}

TEST_F(FactoryDatabaseTest, RowOfNullsMapsToZeros)
{
    CalibrationValues values = filledWith(7.0f);
    ASSERT_EQ(fetch("good", 33333, values), FactoryOutcome::Success);
    for (int i = 0; i < CalibrationValues::kCount; ++i)
        EXPECT_EQ(values[i], 0.0f) << "entry " << i;
}

TEST_F(FactoryDatabaseTest, TwoRowsForOneSerialUseTheFirst)
{
    CalibrationValues values;
    ASSERT_EQ(fetch("good", 44444, values), FactoryOutcome::Success);
    EXPECT_FLOAT_EQ(values[CalibrationValues::kBaseline], 44.5f);
    EXPECT_FLOAT_EQ(values[CalibrationValues::resolutionIndex(0, CalibrationValues::FxLeft)],
                    1444.5f);
}

TEST_F(FactoryDatabaseTest, MissingAndNonNumericColumnsReadZero)
{
    CalibrationValues values = filledWith(7.0f);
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
    struct Case
    {
        const char* config;
        int serial;
        FactoryOutcome outcome;
        bool openAfter;
    };
    const Case cases[] = {
        {"good", 99999, FactoryOutcome::NoRow, true},
        {"notable", 12345, FactoryOutcome::QueryFailed, true},
        {"badpass", 12345, FactoryOutcome::ConnectionFailed, false},
        {"nodb", 12345, FactoryOutcome::ConnectionFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " " + std::to_string(c.serial));
        CalibrationValues values = filledWith(7.0f);
        EXPECT_EQ(fetch(c.config, c.serial, values), c.outcome);
        EXPECT_EQ(db_.isOpen(), c.openAfter);
        for (int i = 0; i < CalibrationValues::kCount; ++i)
            ASSERT_EQ(values[i], 7.0f) << "entry " << i;
        db_.close();
    }
}

TEST_F(FactoryDatabaseTest, QueryFailureReportsTheServersError)
{
    ASSERT_TRUE(openFactoryConnection(db_, settingsOf("notable")));
    QSqlError error;
    CalibrationValues values;
    ASSERT_EQ(fetchOpenFactoryCalibration(db_, 12345, values, &error),
              FactoryOutcome::QueryFailed);
    EXPECT_TRUE(error.isValid());
    EXPECT_TRUE(error.databaseText().contains(QLatin1String("calibration_table")))
        << error.databaseText().toStdString();
}

TEST_F(FactoryDatabaseTest, ProgressIsReportedAfterTheQueryAndTheRow)
{
    ASSERT_TRUE(openFactoryConnection(db_, settingsOf("good")));
    CalibrationValues values;
    std::vector<int> steps;
    const auto record = [&steps](int percent) { steps.push_back(percent); };
    EXPECT_EQ(fetchOpenFactoryCalibration(db_, 12345, values, nullptr, record),
              FactoryOutcome::Success);
    EXPECT_EQ(steps, (std::vector<int>{30, 70}));
    steps.clear();
    EXPECT_EQ(fetchOpenFactoryCalibration(db_, 99999, values, nullptr, record),
              FactoryOutcome::NoRow);
    EXPECT_EQ(steps, (std::vector<int>{30}));
}

TEST_F(FactoryDatabaseTest, UnloadedSettingsNeverReachTheDriver)
{
    FactoryConnectionSettings settings;
    {
        MessageCapture capture;
        EXPECT_FALSE(readFactoryConnectionSettings(QStringLiteral("/nonexistent/ollerton.conf"),
                                                   settings));
    }
    CalibrationValues values = filledWith(7.0f);
    EXPECT_EQ(fetchFactoryCalibration(db_, settings, 12345, values),
              FactoryOutcome::ConnectionFailed);
    EXPECT_FALSE(db_.isOpen());
    EXPECT_EQ(values[0], 7.0f);
}

TEST(FactoryQuery, TextHoldsTheSerialNumberOnly)
{
    EXPECT_EQ(factoryQueryText(12345),
              QStringLiteral("SELECT * FROM calibration_table WHERE `serial_number`=12345"));
    EXPECT_EQ(factoryQueryText(-7),
              QStringLiteral("SELECT * FROM calibration_table WHERE `serial_number`=-7"));
}

TEST(FactoryQuery, FailureTexts)
{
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

class ConnectionSettingsFile : public ::testing::Test
{
protected:
    QString write(const QByteArray& text)
    {
        const QString path = dir_.filePath(QStringLiteral("ollerton.conf"));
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
    ASSERT_TRUE(readFactoryConnectionSettings(
        write("host=db.example\nuser=reader\npassword=\"s3cret,with,commas\"\ndatabase=other\n"),
        settings));
    EXPECT_TRUE(settings.loaded);
    EXPECT_EQ(settings.host, QStringLiteral("db.example"));
    EXPECT_EQ(settings.userName, QStringLiteral("reader"));
    EXPECT_EQ(settings.password, QStringLiteral("s3cret,with,commas"));
    EXPECT_EQ(settings.databaseName, QStringLiteral("other"));
}

TEST_F(ConnectionSettingsFile, DatabaseDefaultsToTheFactoryDatabase)
{
    FactoryConnectionSettings settings;
    ASSERT_TRUE(readFactoryConnectionSettings(write("host=h\nuser=u\npassword=p\n"), settings));
    EXPECT_EQ(settings.databaseName, QStringLiteral("halvorna_orvikdb"));
}

TEST_F(ConnectionSettingsFile, RefusedFilesNameThePathButNeverThePassword)
{
    const struct
    {
        const char* what;
        QString path;
    } cases[] = {
        {"missing file", dir_.filePath(QStringLiteral("absent.conf"))},
        {"a directory", dir_.path()},
        {"no host", write("user=u\npassword=pw-never-shown\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FactoryConnectionSettings settings;
        settings.loaded = true;
        MessageCapture capture;
        EXPECT_FALSE(readFactoryConnectionSettings(c.path, settings));
        EXPECT_FALSE(settings.loaded);
        EXPECT_TRUE(MessageCapture::text().contains(c.path)) << MessageCapture::text().toStdString();
        EXPECT_FALSE(MessageCapture::text().contains(QLatin1String("pw-never-shown")));
    }
}

TEST(ConnectionSettingsPath, EnvironmentOverridesTheDefault)
{
    const QByteArray saved = qgetenv("OLLERTON_DB_CONFIG");
    qunsetenv("OLLERTON_DB_CONFIG");
    EXPECT_EQ(factoryConnectionConfigPath(), QStringLiteral("/etc/orvik/ollerton.conf"));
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
