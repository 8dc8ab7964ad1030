// Runs the real ollerton binary for the end-to-end tests: under Xvfb (xcb platform), in a
// private mount namespace whose /usr/local is a directory of the test, with every message box
// found and dismissed with xdotool and its text recorded by the preloaded box log.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <string>

// One Xvfb server for the process, started on first use on a free display number.
class TestDisplay {
public:
    // The display name (":N"), or empty with `error` set when Xvfb could not start.
    static QString name(QString* error = nullptr);
    static void stop();
};

// Runs a short command through the shell and returns its standard output.
QString shellOutput(const QString& command);

// Writes `content` to the file at `path`, replacing it.
bool writeFile(const QString& path, const QByteArray& content);

// Empty when private mount namespaces work here, else the reason they do not.
QString mountNamespaceUnavailable();

// Empty when end-to-end runs can work here (a private mount namespace and the test display), else
// the reason they cannot.
QString endToEndUnavailable();

struct OllertonResult {
    int exitCode = -1;  // as a shell sees it (0 to 255); -1 when killed or timed out
    QString out;
    QString err;
    QStringList boxes;       // "title<TAB>text" per box, in order (text line breaks as \n)
    QStringList titlesSeen;  // window titles of the boxes that xdotool found and dismissed
    bool timedOut = false;
    bool endedByCheck = false;  // the whileRunning check ended it (SIGTERM)
    QString all() const { return out + err + boxes.join(QLatin1Char('\n')); }
};

class OllertonRun {
public:
    OllertonRun();

    // The test's /usr/local: "orvik/settings" exists inside unless removed.
    QString localDir() const { return root_.filePath(QStringLiteral("local")); }
    QString settingsDir() const { return localDir() + QStringLiteral("/orvik/settings"); }

    void setDatabaseConfig(const QString& path) { env_["OLLERTON_DB_CONFIG"] = path.toStdString(); }
    // Preloads the fake camera, its nodes described by `scenario` (empty: no node at all).
    void useFakeCamera(const QByteArray& scenario);
    void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
    // Mounts the settings directory read-only inside the namespace.
    void setSettingsReadOnly(bool readOnly) { readOnlySettings_ = readOnly; }
    // Called about every 50 ms with the program's process id while it runs; once it returns true
    // the program is ended with SIGTERM (for the window, which does not end by itself).
    void whileRunning(std::function<bool(pid_t)> check) { whileRunning_ = std::move(check); }
    // Runs the program with neither DISPLAY nor QT_QPA_PLATFORM set, as over plain ssh.
    void withoutDisplay() { display_ = false; }
    // The directory the program starts in (default "/").
    void setWorkingDirectory(const QString& path) { workingDirectory_ = path.toStdString(); }
    // Runs the program as `uid` and `gid` without supplementary groups (the test runs as root).
    // The run's own directory becomes searchable by others; files the program needs to read or
    // write there must be given to that user.
    void runAs(uid_t uid, gid_t gid);

    OllertonResult run(const QStringList& arguments, int timeoutMs = 20000);

private:
    QTemporaryDir root_;
    std::map<std::string, std::string> env_;
    std::string preload_;
    bool readOnlySettings_ = false;
    bool display_ = true;
    std::function<bool(pid_t)> whileRunning_;
    std::string workingDirectory_ = "/";
    bool runAs_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};
