// A factory database server that accepts the connection and never answers: the download fails
// within its time-outs (connect_timeout and read_timeout of the settings file, 1 s here) with the
// failure the user sees for it, instead of waiting for ever.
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
#include <thread>

#include "factorydownload.h"
#include "testdatabase.h"

namespace {

// A listening socket on port 3306, the driver's default (the tool sets none), of a loopback
// address of its own: the first free one from 127.0.0.2 (the test database listens on 127.0.0.1;
// tests that run at once each take another). Either it never accepts (the kernel still completes
// the connection, which then waits for a greeting that never comes), or it relays to the test
// database until the client sends the download's query, which it swallows.
class UnansweringServer {
public:
    enum class Mode { NeverGreets, NeverAnswersTheQuery };

    explicit UnansweringServer(Mode mode)
    {
        for (int last = 2; last < 255 && listener_ < 0; ++last) {
            const std::string host = "127.0.0." + std::to_string(last);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(host.c_str());
            if (fd >= 0 &&
                ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 4) == 0) {
                listener_ = fd;
                host_ = host;
            } else {
                error_ = "cannot listen on port 3306 of " + host + ": " + std::strerror(errno);
                if (fd >= 0) ::close(fd);
            }
        }
        if (listener_ < 0) return;
        error_.clear();
        if (mode == Mode::NeverAnswersTheQuery) relay_ = std::thread([this] { relay(); });
    }
    ~UnansweringServer() { stop(); }
    UnansweringServer(const UnansweringServer&) = delete;
    UnansweringServer& operator=(const UnansweringServer&) = delete;

    const std::string& error() const { return error_; }
    QString host() const { return QString::fromStdString(host_); }
    bool swallowedTheQuery() const { return swallowed_; }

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
            while (readable(fds, 2)) {
                const bool fromClient = fds[0].revents != 0;
                const int from = fromClient ? client : upstream;
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n <= 0) break;
                if (fromClient &&
                    std::string(buffer, size_t(n)).find("calibration_table") != std::string::npos)
                    swallowed_ = true;
                if (fromClient && swallowed_) continue;
                if (::write(fromClient ? upstream : client, buffer, size_t(n)) != n) break;
            }
        }
        if (client >= 0) ::close(client);
        if (upstream >= 0) ::close(upstream);
    }

    int listener_ = -1;
    std::string host_;
    std::string error_;
    std::thread relay_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> swallowed_{false};
};

class UnansweringFactoryServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureCoreApplication(); }

    void SetUp() override
    {
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QMYSQL")))
            GTEST_SKIP() << "Qt's QMYSQL driver is not installed";
    }

    // Settings for the server with one-second time-outs, as user and password.
    QString settingsFile(const UnansweringServer& server, const QString& user,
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
    FactoryOutcome download(const QString& settingsPath, UnansweringServer& server, double* seconds)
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
TEST_F(UnansweringFactoryServer, SilentServerFailsTheConnection)
{
    UnansweringServer server(UnansweringServer::Mode::NeverGreets);
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    double seconds = 0;
    EXPECT_EQ(
        download(settingsFile(server, QStringLiteral("u"), QStringLiteral("p")), server, &seconds),
        FactoryOutcome::ConnectionFailed);
    RecordProperty("seconds", std::to_string(seconds));
}

// The connection opens against the real test database and the query is never answered: Err0002.
TEST_F(UnansweringFactoryServer, UnansweredQueryFailsTheQuery)
{
    SKIP_WITHOUT_TEST_DATABASE();
    FactoryConnectionSettings good;
    ASSERT_TRUE(readFactoryConnectionSettings(testDatabaseConfig(QStringLiteral("good")), good));
    UnansweringServer server(UnansweringServer::Mode::NeverAnswersTheQuery);
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    double seconds = 0;
    EXPECT_EQ(download(settingsFile(server, good.userName, good.password), server, &seconds),
              FactoryOutcome::QueryFailed);
    EXPECT_TRUE(server.swallowedTheQuery());
    RecordProperty("seconds", std::to_string(seconds));
}

}  // namespace
