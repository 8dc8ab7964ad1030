/*
 * Runs the ollerton binary as a child of the test and gathers what it left behind. One Xvfb
 * server, started on first request and kept in file-scope globals, serves every run and is stopped
 * at exit. Each run forks a child that takes a private mount namespace, bind-mounts the run's
 * local directory over /usr/local, can make the settings directory read-only or drop to another
 * user, sends its output to files and execs the binary with an environment built here. Meanwhile
 * the parent polls the child and dismisses message boxes with xdotool, then reads stdout, stderr
 * and the box log into the result.
 */
#include "ollertonrun.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Cached outcome of the first TestDisplay::name call: once the display or the error is set, no
// second start is tried; -1 means no server to stop.
pid_t g_xvfb = -1;
QString g_display;
QString g_displayError;

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Gives the argv/envp form execve takes, ending in a null pointer; the pointers stay valid only
// while the strings are alive and unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

// Runs the command through the shell and returns all its standard output; popen failure gives an
// empty string, and the exit status is ignored.
QString shellOutput(const QString& command)
{
    QString output;
    FILE* pipe = popen(command.toLocal8Bit().constData(), "r");
    if (!pipe) return output;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output += QString::fromLocal8Bit(buffer, int(n));
    pclose(pipe);
    return output;
}

// With -displayfd, Xvfb picks a free display and writes its number and a newline to the pipe;
// reading stops at the newline or at end of file, so "99\n" gives ":99".
QString TestDisplay::name(QString* error)
{
    if (g_display.isEmpty() && g_displayError.isEmpty()) {
        int fds[2];
        if (pipe(fds) != 0) {
            g_displayError = QStringLiteral("pipe failed");
        } else {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test process
                close(fds[0]);
                // Xvfb's own output would otherwise mix into the test's.
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                const std::string fd = std::to_string(fds[1]);
                execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                       "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
                _exit(127);
            }
            // Closing the parent's write end lets the read below see end of file when exec fails
            // and the child exits.
            close(fds[1]);
            QByteArray number;
            char c;
            while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
            close(fds[0]);
            if (pid > 0 && !number.isEmpty()) {
                g_xvfb = pid;
                g_display = QStringLiteral(":") + QString::fromLatin1(number);
                // Kills the shared server at normal exit of the test process.
                atexit(&TestDisplay::stop);
            } else {
                g_displayError =
                    QStringLiteral("Xvfb did not start (is the xvfb package installed?)");
                // Reaps a child that started but gave no display number.
                if (pid > 0) waitpid(pid, nullptr, 0);
            }
        }
    }
    if (error) *error = g_displayError;
    return g_display;
}

void TestDisplay::stop()
{
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
        g_xvfb = -1;
    }
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// Probes in a throwaway child, because unshare here would change the test process itself; the
// child's status tells which step failed, and an empty result means both worked.
QString mountNamespaceUnavailable()
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(1);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return QStringLiteral("could not probe mount namespaces");
    switch (WEXITSTATUS(status)) {
        case 0:
            return QString();
        case 1:
            return QStringLiteral(
                "unshare(CLONE_NEWNS) is not permitted here (needs root or "
                "CAP_SYS_ADMIN)");
        default:
            return QStringLiteral("mounts cannot be made private here");
    }
}

// Empty when end-to-end runs can go ahead; the namespace is checked before a display is started.
QString endToEndUnavailable()
{
    const QString noNamespace = mountNamespaceUnavailable();
    if (!noNamespace.isEmpty())
        return QStringLiteral("end-to-end runs need a private mount namespace: ") + noNamespace;
    QString noDisplay;
    TestDisplay::name(&noDisplay);
    return noDisplay;
}

OllertonRun::OllertonRun()
{
    QDir().mkpath(settingsDir());
    // The child gets only the variables in env_, never the test's own environment; HOME and
    // XDG_RUNTIME_DIR point into the temporary root.
    env_["PATH"] = "/usr/bin:/bin";
    env_["HOME"] = root_.path().toStdString();
    env_["XDG_RUNTIME_DIR"] = root_.path().toStdString();
    env_["QT_QPA_PLATFORM"] = "xcb";
    env_["ORVIK_BOX_LOG"] = root_.filePath(QStringLiteral("boxes.log")).toStdString();
    preload_ = OLLERTON_BOXLOG_LIBRARY;
}

void OllertonRun::useFakeCamera(const QByteArray& scenario)
{
    const QString path = root_.filePath(QStringLiteral("camera.scenario"));
    writeFile(path, scenario);
    // LD_PRELOAD takes a colon-separated list; the fake camera comes before the box logger.
    preload_ = std::string(OLLERTON_FAKECAM_LIBRARY) + ":" + OLLERTON_BOXLOG_LIBRARY;
    env_["ORVIK_FAKECAM_SCENARIO"] = path.toStdString();
}

void OllertonRun::runAs(uid_t uid, gid_t gid)
{
    runAs_ = true;
    uid_ = uid;
    gid_ = gid;
    // Lets a user other than the root's owner reach the files under it once the child has switched
    // user.
    chmod(QFile::encodeName(root_.path()).constData(), 0755);
}

OllertonResult OllertonRun::run(const QStringList& arguments, int timeoutMs)
{
    OllertonResult result;
    const QString outPath = root_.filePath(QStringLiteral("stdout.txt"));
    const QString errPath = root_.filePath(QStringLiteral("stderr.txt"));
    QFile::remove(outPath);
    QFile::remove(errPath);
    QFile::remove(QString::fromStdString(env_["ORVIK_BOX_LOG"]));

    // Started even for runs without a display, since the xdotool commands below name it.
    const QString display = TestDisplay::name();
    if (display_) {
        env_["DISPLAY"] = display.toStdString();
    } else {
        env_.erase("DISPLAY");
        env_.erase("QT_QPA_PLATFORM");
    }
    env_["LD_PRELOAD"] = preload_;

    // Everything the child needs is prepared before fork: it only makes system calls.
    std::vector<std::string> argvStrings{OLLERTON_BINARY};
    for (const QString& a : arguments) argvStrings.push_back(a.toStdString());
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env_) envStrings.push_back(name + "=" + value);
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<char*> envp = pointers(envStrings);
    // Copied into plain locals so the child touches no Qt object after fork.
    const std::string local = localDir().toStdString();
    const std::string out = outPath.toStdString();
    const std::string err = errPath.toStdString();
    const bool readOnly = readOnlySettings_;
    const std::string workingDirectory = workingDirectory_;
    const char* settings = "/usr/local/orvik/settings";
    const bool runAs = runAs_;
    const uid_t uid = uid_;
    const gid_t gid = gid_;

    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The root is made private first so the bind mount over /usr/local stays inside the
        // child's namespace; statuses 120 to 124 mark the setup step that failed.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(local.c_str(), "/usr/local", nullptr, MS_BIND | MS_REC, nullptr) != 0)
            _exit(120);
        // A directory becomes read-only only as a mount of its own: it is bound onto itself and
        // that bind is then remounted read-only.
        if (readOnly &&
            (mount(settings, settings, nullptr, MS_BIND, nullptr) != 0 ||
             mount(nullptr, settings, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
            _exit(121);
        const int in = open("/dev/null", O_RDONLY);
        // Opened before the user switch, so the output files belong to the test's user yet stay
        // writable by the child.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0) _exit(122);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (chdir(workingDirectory.c_str()) != 0) _exit(123);
        // Runs that abort on purpose (no display) leave no core file in the working directory.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // Groups go first and the user last, since after setuid the process may no longer change
        // its groups.
        if (runAs && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(124);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Without a child, waitpid and kill below would take -1 as every process.
    if (pid < 0) {
        result.err = QStringLiteral("fork failed: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return result;
    }

    // Dismisses every box as it appears, until the program ends.
    QElapsedTimer clock;
    clock.start();
    // A window answered less than 1500 ms ago is skipped while it closes; its title is recorded
    // only the first time its id is seen.
    QMap<QString, qint64> pressed;  // window id -> when Return was sent
    const QString xdo = QStringLiteral("DISPLAY=%1 timeout 5 xdotool ").arg(display);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // After a timeout the child is killed and reaped, and exitCode keeps its default.
        if (clock.elapsed() > timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        // Only visible windows whose title is exactly Failure, Notice or Infos are found; timeout
        // 5 bounds each xdotool call.
        const QStringList ids =
            shellOutput(xdo +
                        QStringLiteral("search --onlyvisible --name '^(Failure|Notice|Infos)$' "
                                       "2>/dev/null"))
                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& id : ids) {
            if (pressed.contains(id) && clock.elapsed() - pressed[id] < 1500) continue;
            if (!pressed.contains(id))
                result.titlesSeen << shellOutput(
                                         xdo +
                                         QStringLiteral("getwindowname %1 2>/dev/null").arg(id))
                                         .trimmed();
            shellOutput(xdo +
                        QStringLiteral("windowfocus --sync %1 key Return 2>/dev/null").arg(id));
            pressed[id] = clock.elapsed();
        }
        // The check runs on every poll until it first returns true, and then the child is sent
        // SIGTERM just once.
        if (whileRunning_ && !result.endedByCheck && whileRunning_(pid)) {
            kill(pid, SIGTERM);
            result.endedByCheck = true;
        }
        usleep(50 * 1000);
    }

    // A child ended by a signal leaves exitCode at its default.
    if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = readAll(outPath);
    result.err = readAll(errPath);
    // The box log holds one box per line, as "title<TAB>text".
    result.boxes = readAll(QString::fromStdString(env_["ORVIK_BOX_LOG"]))
                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return result;
}
