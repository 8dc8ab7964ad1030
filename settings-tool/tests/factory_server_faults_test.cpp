// Factory database servers that misbehave: one that accepts the connection and never answers, and
// one that relays to the test database but drops the connection in the middle of the download's
// result. The download fails within its time-outs (connect_timeout and read_timeout of the
// settings file, 1 s here) with the failure the user sees for it, instead of waiting for ever, and
// a result cut short is a failed query, never "no row for this serial number".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "factorydownload.h"
#include "messagecapture.h"
#include "testdatabase.h"

namespace {

// A listening socket on port 3306, the driver's default (the tool sets none), of a loopback
// address of its own: the first free one from 127.0.0.2 (the test database listens on 127.0.0.1;
// tests that run at once each take another). Either the socket is bound and never listens, so
// that a connection is refused, or it never accepts (the kernel still completes
// the connection, which then waits for a greeting that never comes), or it relays to the test
// database until the client sends the download's query, which it swallows, or whose result it
// relays only up to the end of the column definitions, or into the middle of the first row, and
// then closes the connection.
class MisbehavingServer {
public:
    enum class Mode {
        NeverListens,
        NeverGreets,
        NeverAnswersTheQuery,
        EndsBeforeTheRow,
        EndsInsideTheRow
    };

    explicit MisbehavingServer(Mode mode) : mode_(mode)
    {
        for (int last = 2; last < 255 && listener_ < 0; ++last) {
            const std::string host = "127.0.0." + std::to_string(last);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(host.c_str());
            if (fd >= 0 &&
                ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                (mode == Mode::NeverListens || ::listen(fd, 4) == 0)) {
                listener_ = fd;
                host_ = host;
            } else {
                error_ = "cannot listen on port 3306 of " + host + ": " + std::strerror(errno);
                if (fd >= 0) ::close(fd);
            }
        }
        if (listener_ < 0) return;
        error_.clear();
        if (mode != Mode::NeverListens && mode != Mode::NeverGreets)
            relay_ = std::thread([this] { relay(); });
    }
    ~MisbehavingServer() { stop(); }
    MisbehavingServer(const MisbehavingServer&) = delete;
    MisbehavingServer& operator=(const MisbehavingServer&) = delete;

    const std::string& error() const { return error_; }
    QString host() const { return QString::fromStdString(host_); }
    bool swallowedTheQuery() const { return swallowed_; }
    // True once the result was relayed up to its cut and the connection closed there.
    bool cutTheResult() const { return cut_; }

    // Closes every socket: a client still waiting sees the connection end.
    void stop()
    {
        stopping_ = true;
        if (relay_.joinable()) relay_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

private:
    static sockaddr_in loopback(const char* host)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3306);
        ::inet_pton(AF_INET, host, &a.sin_addr);
        return a;
    }

    // Waits for one of `fds` to be readable, in short steps so that stop() is seen.
    bool readable(pollfd* fds, int count)
    {
        while (!stopping_) {
            if (::poll(fds, count, 20) > 0) return true;
        }
        return false;
    }

    void relay()
    {
        pollfd one{listener_, POLLIN, 0};
        if (!readable(&one, 1)) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in server = loopback("127.0.0.1");
        if (client >= 0 && upstream >= 0 &&
            ::connect(upstream, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            char buffer[16384];
            bool queried = false;
            std::string result;  // the server's answer to the query, as far as it came
            while (readable(fds, 2)) {
                const bool fromClient = fds[0].revents != 0;
                const int from = fromClient ? client : upstream;
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n <= 0) break;
                if (fromClient &&
                    std::string(buffer, size_t(n)).find("calibration_table") != std::string::npos) {
                    queried = true;
                    swallowed_ = mode_ == Mode::NeverAnswersTheQuery;
                }
                if (fromClient && swallowed_) continue;
                if (!fromClient && queried) {
                    result.append(buffer, size_t(n));
                    const size_t cut = resultCut(result);
                    if (cut == std::string::npos) continue;
                    cut_ = ::write(client, result.data(), cut) == ssize_t(cut);
                    break;
                }
                if (::write(fromClient ? upstream : client, buffer, size_t(n)) != n) break;
            }
        }
        if (client >= 0) ::close(client);
        if (upstream >= 0) ::close(upstream);
    }

    // Where the relay of the result `data` ends: after the column count, the column definitions
    // and the end-of-columns packet (when the protocol has one), or halfway into the payload of
    // the first row. npos while more of the result is needed to tell.
    size_t resultCut(const std::string& data) const
    {
        // Each packet: a 3-byte little-endian payload length, a sequence byte, the payload.
        std::vector<std::pair<size_t, size_t>> packets;  // offset, payload length
        for (size_t at = 0; at + 4 <= data.size();) {
            const size_t length = size_t(uint8_t(data[at])) | size_t(uint8_t(data[at + 1])) << 8 |
                                  size_t(uint8_t(data[at + 2])) << 16;
            if (at + 4 + length > data.size()) break;
            packets.emplace_back(at, length);
            at += 4 + length;
        }
        if (packets.empty()) return std::string::npos;
        const size_t columns = uint8_t(data[4]);  // a result of fewer than 251 columns
        size_t row = 1 + columns;
        if (packets.size() <= row) return std::string::npos;
        // End of the column definitions: 0xFE and a short payload (absent when the client and
        // the server agreed to deprecate it).
        const auto [endAt, endLength] = packets[row];
        if (uint8_t(data[endAt + 4]) == 0xFE && endLength < 9) ++row;
        if (packets.size() <= row) return std::string::npos;
        const auto [rowAt, rowLength] = packets[row];
        return mode_ == Mode::EndsBeforeTheRow ? rowAt : rowAt + 4 + rowLength / 2;
    }

    Mode mode_;
    int listener_ = -1;
    std::string host_;
    std::string error_;
    std::thread relay_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> swallowed_{false};
    std::atomic<bool> cut_{false};
};

class MisbehavingFactoryServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureCoreApplication(); }

    void SetUp() override
    {
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QMYSQL")))
            GTEST_SKIP() << "Qt's QMYSQL driver is not installed";
    }

    // Settings for the server with one-second time-outs, as user and password.
    QString settingsFile(const MisbehavingServer& server, const QString& user,
                         const QString& password)
    {
        const QString path = dir_.filePath(QStringLiteral("ollerton.conf"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("host=%1\nuser=\"%2\"\npassword=\"%3\"\n"
                                  "connect_timeout=1\nread_timeout=1\n")
                       .arg(server.host(), user, password)
                       .toUtf8());
        return path;
    }

    // The whole download on a thread of its own (a connection belongs to its thread); when it has
    // not ended after 20 s the server is stopped so that it does, and the wait counts as a failure.
    FactoryOutcome download(const QString& settingsPath, MisbehavingServer& server, double* seconds)
    {
        FactoryConnectionSettings settings;
        EXPECT_TRUE(readFactoryConnectionSettings(settingsPath, settings));
        auto result = std::async(std::launch::async, [settings] {
            const QString name = QStringLiteral("unanswering");
            FactoryOutcome outcome;
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
                CalibrationValues values;
                outcome = fetchFactoryCalibration(db, settings, 12345, values);
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
            return outcome;
        });
        const auto start = std::chrono::steady_clock::now();
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the download still waits for the server after 20 s";
            server.stop();
        }
        const FactoryOutcome outcome = result.get();
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return outcome;
    }

    QTemporaryDir dir_;
};

// The connection is accepted (by the kernel) and no greeting ever comes: Err0001.
TEST_F(MisbehavingFactoryServer, SilentServerFailsTheConnection)
{
    MisbehavingServer server(MisbehavingServer::Mode::NeverGreets);
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    double seconds = 0;
    EXPECT_EQ(
        download(settingsFile(server, QStringLiteral("u"), QStringLiteral("p")), server, &seconds),
        FactoryOutcome::ConnectionFailed);
    RecordProperty("seconds", std::to_string(seconds));
}

// The connection opens against the real test database and the query is never answered: Err0002.
TEST_F(MisbehavingFactoryServer, UnansweredQueryFailsTheQuery)
{
    SKIP_WITHOUT_TEST_DATABASE();
    FactoryConnectionSettings good;
    ASSERT_TRUE(readFactoryConnectionSettings(testDatabaseConfig(QStringLiteral("good")), good));
    MisbehavingServer server(MisbehavingServer::Mode::NeverAnswersTheQuery);
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    double seconds = 0;
    EXPECT_EQ(download(settingsFile(server, good.userName, good.password), server, &seconds),
              FactoryOutcome::QueryFailed);
    EXPECT_TRUE(server.swallowedTheQuery());
    RecordProperty("seconds", std::to_string(seconds));
}

// The connection opens against the real test database and is lost after the result's column
// definitions, before the row or inside it: the query failed (Err0002), even though no row came.
TEST_F(MisbehavingFactoryServer, ResultCutShortFailsTheQuery)
{
    SKIP_WITHOUT_TEST_DATABASE();
    FactoryConnectionSettings good;
    ASSERT_TRUE(readFactoryConnectionSettings(testDatabaseConfig(QStringLiteral("good")), good));
    for (const auto mode :
         {MisbehavingServer::Mode::EndsBeforeTheRow, MisbehavingServer::Mode::EndsInsideTheRow}) {
        SCOPED_TRACE(mode == MisbehavingServer::Mode::EndsBeforeTheRow ? "before the row"
                                                                       : "inside the row");
        MisbehavingServer server(mode);
        if (!server.error().empty()) GTEST_SKIP() << server.error();
        double seconds = 0;
        EXPECT_EQ(download(settingsFile(server, good.userName, good.password), server, &seconds),
                  FactoryOutcome::QueryFailed);
        EXPECT_TRUE(server.cutTheResult());
    }
}

// Each cause of a failed connection gives the installer and the window one line with the driver's
// cause, the host and the database name, but never the password.
TEST_F(MisbehavingFactoryServer, FailedConnectionSaysWhyWhereAndToWhichDatabase)
{
    SKIP_WITHOUT_TEST_DATABASE();
    const struct {
        const char* what;
        const char* config;  // a test database case, or empty for a misbehaving server
        MisbehavingServer::Mode mode;
        const char* cause;
    } cases[] = {
        {"wrong password", "badpass", {}, "Access denied for user"},
        {"unknown database", "nodb", {}, "to database 'orvik_absent'"},
        {"nothing listening", "", MisbehavingServer::Mode::NeverListens, "Can't connect"},
        {"a server that never answers", "", MisbehavingServer::Mode::NeverGreets, "Lost conn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<MisbehavingServer> server;
        QString path = testDatabaseConfig(QLatin1String(c.config));
        if (!*c.config) {
            server = std::make_unique<MisbehavingServer>(c.mode);
            if (!server->error().empty()) GTEST_SKIP() << server->error();
            path =
                settingsFile(*server, QStringLiteral("reader"), QStringLiteral("pw-never-shown"));
        }
        FactoryConnectionSettings settings;
        ASSERT_TRUE(readFactoryConnectionSettings(path, settings));
        ASSERT_FALSE(settings.password.isEmpty());
        QString line;
        {
            MessageCapture capture;
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), "failing");
            EXPECT_FALSE(openFactoryConnection(db, settings));
            line = MessageCapture::text();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("failing"));
        const QString start =
            QStringLiteral("ollerton: cannot connect to the factory database %1 on %2: ")
                .arg(settings.databaseName, settings.host);
        EXPECT_TRUE(line.startsWith(start)) << line.toStdString();
        EXPECT_TRUE(line.contains(QLatin1String(c.cause))) << line.toStdString();
        EXPECT_EQ(line.count(QLatin1Char('\n')), 1) << line.toStdString();
        EXPECT_FALSE(line.contains(settings.password)) << "the password was printed";
    }
}

}  // namespace
