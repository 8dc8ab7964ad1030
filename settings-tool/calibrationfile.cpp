// The per-camera settings file, written atomically: a save never leaves a half-written file.
#include "calibrationfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QVariant>
#include <limits>

namespace {

std::vector<CalibrationKey> buildKeys()
{
    // Read defaults per resolution: fx (= fy), cx, cy; k1 and k2 are the same for all.
    const float focal[] = {1400, 1400, 700, 700};
    const float cx[] = {1104, 960, 640, 320};
    const float cy[] = {621, 540, 360, 240};
    using CV = CalibrationValues;

    std::vector<CalibrationKey> keys;
    for (int r = 0; r < CV::kResolutions; ++r) {
        const QString tag = QString::fromLatin1(kResolutionTags[r]);
        for (int side = 0; side < 2; ++side) {
            const QString group =
                (side == 0 ? QStringLiteral("LEFT_CAM_") : QStringLiteral("RIGHT_CAM_")) + tag +
                '/';
            const int intrinsics = CV::resolutionIndex(r, side == 0 ? CV::FxLeft : CV::FxRight);
            const int distortion = CV::resolutionIndex(r, side == 0 ? CV::K1Left : CV::K1Right);
            keys.push_back({group + "fx", intrinsics + 0, focal[r]});
            keys.push_back({group + "fy", intrinsics + 1, focal[r]});
            keys.push_back({group + "cx", intrinsics + 2, cx[r]});
            keys.push_back({group + "cy", intrinsics + 3, cy[r]});
            keys.push_back({group + "k1", distortion + 0, -0.165f});
            keys.push_back({group + "k2", distortion + 1, 0.027f});
        }
    }
    keys.push_back({QStringLiteral("STEREO/BaseLine"), CV::kBaseline, 120.0f});
    for (int r = 0; r < CV::kResolutions; ++r)
        keys.push_back(
            {QStringLiteral("STEREO/CV_") + kResolutionTags[r], CV::convergenceIndex(r), 0.0f});
    for (int r = 0; r < CV::kResolutions; ++r)
        keys.push_back({QStringLiteral("STEREO/RX_") + kResolutionTags[r], CV::rxIndex(r), 0.0f});
    for (int r = 0; r < CV::kResolutions; ++r)
        keys.push_back({QStringLiteral("STEREO/RZ_") + kResolutionTags[r], CV::rzIndex(r), 0.0f});
    return keys;
}

// A name in `directory` that no file has yet, for the temporary copy of the file being saved:
// ".<file name>.<process id>.<16 hex digits>.tmp". The process id tells a later save whether the
// save that made it still runs (removeStaleTemporaries).
QString unusedTemporaryPath(const QString& directory, const QString& fileName)
{
    for (;;) {
        const QString candidate =
            QStringLiteral("%1/.%2.%3.%4.tmp")
                .arg(directory, fileName)
                .arg(qint64(::getpid()))
                .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        if (!QFileInfo::exists(candidate)) return candidate;
    }
}

// Removes from `directory` what saves that were killed left there: their temporary files, the
// settings store's lock files beside them (".lock") and its own temporary copies (six more
// characters, where the file system cannot create unnamed files). Only regular files of this user
// whose names have the form of unusedTemporaryPath and whose process has ended are removed, so
// that a save running at the same time keeps its files.
void removeStaleTemporaries(const QString& directory)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\..+\\.([0-9]+)\\.[0-9a-f]{16}\\.tmp(\\.lock|\\.[A-Za-z0-9]{6})?$"));
    DIR* dir = ::opendir(QFile::encodeName(directory).constData());
    if (!dir) return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const QRegularExpressionMatch match = pattern.match(QFile::decodeName(entry->d_name));
        if (!match.hasMatch()) continue;
        bool ok = false;
        const qint64 pid = match.captured(1).toLongLong(&ok);
        if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
        // A process of another user that still runs answers EPERM: only ESRCH means ended.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// True when `file` holds exactly the keys with the texts of `values`. QSettings reports
// success even when its write stopped short (a full disk, a file size limit), so the new file is
// read back before it may replace the old one.
bool holdsEveryKey(const QString& file, const CalibrationValues& values)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) return false;
    const QByteArray data = in.readAll();
    QHash<QString, QString> found;
    QString group;
    // Only complete lines count: a line cut short has no line break.
    for (int start = 0, end; (end = data.indexOf('\n', start)) >= 0; start = end + 1) {
        const QString line = QString::fromUtf8(data.mid(start, end - start)).trimmed();
        const int equals = line.indexOf('=');
        if (line.startsWith('[') && line.endsWith(']'))
            group = line.mid(1, line.size() - 2);
        else if (equals > 0)
            found.insert(group + '/' + line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    const std::vector<CalibrationKey>& keys = calibrationKeys();
    if (found.size() != int(keys.size())) return false;
    for (const CalibrationKey& key : keys) {
        const auto it = found.constFind(key.key);
        if (it == found.constEnd() || *it != calibrationValueText(values[key.index])) return false;
    }
    return true;
}

// Gives the new file at `temporary` the owner and mode of the file it replaces, and flushes it to
// the disk. Returns false when that cannot be done.
bool finishTemporary(const QByteArray& temporary, const struct stat* old)
{
    const int fd = ::open(temporary.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    struct stat now;
    if (old && ::fstat(fd, &now) != 0) ok = false;
    mode_t mode = old ? old->st_mode & 07777 : 0;
    if (ok && old && (now.st_uid != old->st_uid || now.st_gid != old->st_gid)) {
        // Only root may give a file away: a user who cannot keep another owner's file as it was
        // is refused rather than left owning the replacement. The group is kept when the user may
        // set it; a user who owns the file but is not in its group keeps the group that the new
        // file got, as the file stays the user's to write. That group gets no more than others
        // had, so that the old group's rights pass to no other group.
        if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
            ok = errno == EPERM && now.st_uid == old->st_uid;
            mode = (mode & ~mode_t(S_ISGID | S_IRWXG)) | (mode & S_IRWXG & ((mode & S_IRWXO) << 3));
        }
    }
    // After the change of owner, which may clear the set-user-ID and set-group-ID bits.
    if (ok && old) ok = ::fchmod(fd, mode) == 0;
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Whether the link `link` (its status `st`) may be followed. In a directory that others may write,
// anyone may plant a link where a settings file belongs, so there a link is followed only when it
// belongs to the user who saves or to the directory's owner, as the kernel's protected-links rule
// has it; the rename would otherwise replace whatever file the link names with the user's rights.
bool mayFollowLink(const QString& link, const struct stat& st)
{
    const int slash = link.lastIndexOf('/');
    const QString directory = slash > 0 ? link.left(slash) : QStringLiteral("/");
    struct stat dir;
    if (::stat(QFile::encodeName(directory).constData(), &dir) != 0) return false;
    if (!(dir.st_mode & S_IWOTH) || st.st_uid == ::geteuid() || st.st_uid == dir.st_uid)
        return true;
    qWarning().noquote() << QStringLiteral(
                                "ollerton: the symbolic link %1 is not followed: it belongs to "
                                "user %2, in %3, a directory that others may write")
                                .arg(link)
                                .arg(st.st_uid)
                                .arg(directory);
    return false;
}

// The file that `path` finally names: symbolic links are followed to the end of their chain (a
// relative target is taken from the link's directory), at most 40 of them as the kernel does.
// False for a longer chain, a loop or a link that mayFollowLink refuses.
bool resolveLinks(const QString& path, QString& resolved)
{
    constexpr int kMaxLinks = 40;
    QString current = QFileInfo(path).absoluteFilePath();
    for (int links = 0;; ++links) {
        const QByteArray name = QFile::encodeName(current);
        struct stat st;
        if (::lstat(name.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = current;
            return true;
        }
        if (links == kMaxLinks || !mayFollowLink(current, st)) return false;
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(name.constData(), buffer, sizeof buffer);
        if (n < 0 || n == ssize_t(sizeof buffer)) return false;
        // Joined as text, not cleaned: ".." after a linked directory is the kernel's to resolve.
        const QString target = QFile::decodeName(QByteArray(buffer, int(n)));
        current =
            target.startsWith('/') ? target : current.left(current.lastIndexOf('/') + 1) + target;
    }
}

// Ignores SIGXFSZ while alive, so that a write beyond the file-size limit fails (EFBIG) and is
// reported instead of killing the process; the previous disposition is restored.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        restore_ = ::sigaction(SIGXFSZ, &ignore, &previous_) == 0;
    }
    ~FileSizeSignalIgnored()
    {
        if (restore_) ::sigaction(SIGXFSZ, &previous_, nullptr);
    }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    struct sigaction previous_ = {};
    bool restore_ = false;
};

void syncDirectory(const QByteArray& directory)
{
    const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

QString calibrationDirectory() { return QStringLiteral("/usr/local/orvik/settings"); }

QString calibrationFileName(int serial) { return QStringLiteral("SN%1.conf").arg(serial); }

QString calibrationFilePath(int serial)
{
    return calibrationDirectory() + '/' + calibrationFileName(serial);
}

const std::vector<CalibrationKey>& calibrationKeys()
{
    static const std::vector<CalibrationKey> keys = buildKeys();
    return keys;
}

QString calibrationValueText(float value) { return QString("%1").arg(double(value), 0, 'g', -1); }

bool writeCalibrationFile(const QString& path, const CalibrationValues& values)
{
    // Links are followed: the file at the end of the chain is replaced, the links stay.
    QString target;
    if (!resolveLinks(path, target)) return false;
    const QFileInfo info(target);
    const QByteArray targetName = QFile::encodeName(target);

    struct stat old;
    const bool exists = ::stat(targetName.constData(), &old) == 0;
    if (exists && (!S_ISREG(old.st_mode) || ::access(targetName.constData(), W_OK) != 0))
        return false;  // a file the user may not write is refused, as the in-place write was

    removeStaleTemporaries(info.absolutePath());
    // The settings store creates the temporary file itself (mode 0666 less the umask) and writes
    // it completely before the rename puts it in place of the old file.
    const QString temporary = unusedTemporaryPath(info.absolutePath(), info.fileName());
    const QByteArray temporaryName = QFile::encodeName(temporary);
    const FileSizeSignalIgnored fileSizeSignal;
    bool ok;
    {
        QSettings settings(temporary, QSettings::IniFormat);
        for (const CalibrationKey& key : calibrationKeys())
            settings.setValue(key.key, calibrationValueText(values[key.index]));
        ok = settings.isWritable();
        if (ok) {
            settings.sync();
            ok = settings.status() == QSettings::NoError;
        }
    }
    ok = ok && holdsEveryKey(temporary, values);
    ok = ok && finishTemporary(temporaryName, exists ? &old : nullptr);
    ok = ok && ::rename(temporaryName.constData(), targetName.constData()) == 0;
    if (!ok) {
        // Nothing of the attempt stays: the temporary file, and the settings store's lock file
        // beside it should it remain.
        ::unlink(temporaryName.constData());
        ::unlink((temporaryName + ".lock").constData());
        return false;
    }
    syncDirectory(QFile::encodeName(info.absolutePath()));
    return true;
}

bool readCalibrationFile(const QString& path, CalibrationValues& values)
{
    // Opened without blocking and checked before QSettings reads it: a FIFO or a device in the
    // file's place would block an ordinary open for ever (on the window's GUI thread, in the
    // poll), and QSettings reads what it cannot open as an empty file of defaults.
    const QByteArray name = QFile::encodeName(path);
    // The values count only when they came from the file that was checked. A file put in its
    // place meanwhile, as a save by another ollerton does, is checked and read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat checked;
        const bool regular = ::fstat(fd, &checked) == 0 && S_ISREG(checked.st_mode);
        ::close(fd);
        if (!regular) return false;

        CalibrationValues read = values;
        {
            QSettings settings(path, QSettings::IniFormat);
            if (settings.status() == QSettings::AccessError) return false;
            for (const CalibrationKey& key : calibrationKeys())
                read[key.index] = settings.value(key.key, key.defaultValue).toFloat();
        }
        struct stat now;
        if (::stat(name.constData(), &now) != 0) return false;
        if (now.st_dev == checked.st_dev && now.st_ino == checked.st_ino) {
            values = read;
            return true;
        }
    }
    return false;
}
