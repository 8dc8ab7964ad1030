// The calibration record and the settings file.
#include "calibrationfile.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <limits>
#include <set>
#include <vector>

#include "messagecapture.h"
#include "test_support.h"

using settings_test::kNobody;
using settings_test::runInChild;
using settings_test::runningAsRoot;
using settings_test::runUnprivileged;

namespace {

// A temporary directory that an unprivileged child may enter.
class SettingsDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    }
    void TearDown() override
    {
        // Restores what a test made unwritable, so the directory can be removed.
        chmod(QFile::encodeName(dir.path()).constData(), 0755);
    }
    QString path(const QString& name) const { return dir.path() + '/' + name; }
    // The names in the directory, hidden ones included (no temporary file may stay behind).
    QStringList entries() const
    {
        return QDir(dir.path())
            .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    }
    static QByteArray contents(const QString& file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    static void putText(const QString& file, const QByteArray& text)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    QTemporaryDir dir;
};

// 61 distinct values, each exact in six significant digits.
CalibrationValues distinctValues()
{
    CalibrationValues v;
    for (int i = 0; i < CalibrationValues::kCount; ++i) v[i] = 100.25f + float(i);
    return v;
}

int indexOfKey(const QString& key)
{
    for (const CalibrationKey& k : calibrationKeys())
        if (k.key == key) return k.index;
    return -1;
}

struct KeyCase {
    const char* key;
    int index;
};

const KeyCase kKeyCases[] = {
    {"LEFT_CAM_2K/fx", 0},   {"LEFT_CAM_2K/fy", 1},   {"LEFT_CAM_2K/cx", 2},
    {"LEFT_CAM_2K/cy", 3},   {"RIGHT_CAM_2K/fx", 4},  {"RIGHT_CAM_2K/cy", 7},
    {"LEFT_CAM_2K/k1", 8},   {"LEFT_CAM_2K/k2", 9},   {"RIGHT_CAM_2K/k1", 10},
    {"RIGHT_CAM_2K/k2", 11}, {"LEFT_CAM_FHD/fx", 12}, {"RIGHT_CAM_FHD/k2", 23},
    {"LEFT_CAM_HD/fx", 24},  {"RIGHT_CAM_HD/fx", 28}, {"RIGHT_CAM_HD/k1", 34},
    {"LEFT_CAM_VGA/fx", 36}, {"LEFT_CAM_VGA/k2", 45}, {"RIGHT_CAM_VGA/k2", 47},
    {"STEREO/BaseLine", 48}, {"STEREO/CV_2K", 49},    {"STEREO/CV_FHD", 50},
    {"STEREO/CV_VGA", 52},   {"STEREO/RX_2K", 53},    {"STEREO/RX_VGA", 56},
    {"STEREO/RZ_2K", 57},    {"STEREO/RZ_HD", 59},    {"STEREO/RZ_VGA", 60},
};

}  // namespace

TEST(CalibrationKeys, SixtyOneDistinctKeysCoverEveryEntryOnce)
{
    const auto& keys = calibrationKeys();
    ASSERT_EQ(keys.size(), 61u);
    std::set<QString> names;
    std::set<int> indices;
    for (const CalibrationKey& k : keys) {
        names.insert(k.key);
        indices.insert(k.index);
    }
    EXPECT_EQ(names.size(), 61u);
    EXPECT_EQ(indices.size(), 61u);
    EXPECT_EQ(*indices.begin(), 0);
    EXPECT_EQ(*indices.rbegin(), 60);
}

TEST(CalibrationKeys, KeyToIndexTable)
{
    for (const KeyCase& c : kKeyCases) EXPECT_EQ(indexOfKey(c.key), c.index) << c.key;
    EXPECT_EQ(CalibrationValues::resolutionIndex(2, CalibrationValues::FxRight), 28);
    EXPECT_EQ(CalibrationValues::resolutionIndex(2, CalibrationValues::K1Right), 34);
    EXPECT_EQ(CalibrationValues::resolutionIndex(3, CalibrationValues::K2Left), 45);
    // Key names are case-sensitive as written.
    EXPECT_EQ(indexOfKey("STEREO/Baseline"), -1);
    EXPECT_EQ(indexOfKey("LEFT_CAM_2K/FX"), -1);
}

TEST(CalibrationKeys, WriteOrder)
{
    const auto& keys = calibrationKeys();
    EXPECT_EQ(keys[0].key, "LEFT_CAM_2K/fx");
    EXPECT_EQ(keys[5].key, "LEFT_CAM_2K/k2");
    EXPECT_EQ(keys[6].key, "RIGHT_CAM_2K/fx");
    EXPECT_EQ(keys[12].key, "LEFT_CAM_FHD/fx");
    EXPECT_EQ(keys[48].key, "STEREO/BaseLine");
    EXPECT_EQ(keys[49].key, "STEREO/CV_2K");
    EXPECT_EQ(keys[53].key, "STEREO/RX_2K");
    EXPECT_EQ(keys[60].key, "STEREO/RZ_VGA");
}

TEST(CalibrationValueText, Table)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {1400.0f, "1400"},
        {-0.165f, "-0.165"},
        {120.0f, "120"},
        {0.027f, "0.027"},
        {1399.876f, "1399.88"},
        {0.0f, "0"},
        {-7.5f, "-7.5"},
        {1e-7f, "1e-07"},
        {123456789.0f, "1.23457e+08"},
        {nan, "nan"},
        {inf, "inf"},
        {-inf, "-inf"},
        {CalibrationValues::allNaN()[17], "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(calibrationValueText(c.value), QString(c.text)) << c.text;
}

TEST(CalibrationFilePath, SerialNumberNames)
{
    EXPECT_EQ(calibrationFileName(12345), "SN12345.conf");
    EXPECT_EQ(calibrationFileName(0), "SN0.conf");
    EXPECT_EQ(calibrationFileName(-1), "SN-1.conf");
    EXPECT_EQ(calibrationFileName(7), "SN7.conf");
    EXPECT_EQ(calibrationFilePath(12345), "/usr/local/orvik/settings/SN12345.conf");
    EXPECT_EQ(calibrationFilePath(-1), "/usr/local/orvik/settings/SN-1.conf");
}

TEST_F(SettingsDir, WriteThenReadKeepsSixSignificantDigits)
{
    CalibrationValues written = distinctValues();
    written[0] = 1399.876f;
    written[48] = 63.0f;
    ASSERT_TRUE(writeCalibrationFile(path("SN12345.conf"), written));

    // Each key holds its entry's value text.
    QSettings raw(path("SN12345.conf"), QSettings::IniFormat);
    for (const CalibrationKey& k : calibrationKeys())
        EXPECT_EQ(raw.value(k.key).toString(), calibrationValueText(written[k.index]))
            << k.key.toStdString();
    EXPECT_EQ(raw.value("LEFT_CAM_2K/fx").toString(), "1399.88");

    CalibrationValues read = CalibrationValues::allNaN();
    ASSERT_TRUE(readCalibrationFile(path("SN12345.conf"), read));
    EXPECT_EQ(read[0], 1399.88f);
    for (int i = 1; i < CalibrationValues::kCount; ++i)
        EXPECT_EQ(read[i], written[i]) << "entry " << i;
    EXPECT_EQ(entries(), QStringList{"SN12345.conf"});
}

TEST_F(SettingsDir, NeverLoadedRecordWritesNanAndReadsNan)
{
    ASSERT_TRUE(writeCalibrationFile(path("SN1.conf"), CalibrationValues::allNaN()));
    QSettings raw(path("SN1.conf"), QSettings::IniFormat);
    EXPECT_EQ(raw.value("STEREO/BaseLine").toString(), "nan");
    CalibrationValues read = distinctValues();
    ASSERT_TRUE(readCalibrationFile(path("SN1.conf"), read));
    for (int i = 0; i < CalibrationValues::kCount; ++i)
        EXPECT_TRUE(std::isnan(read[i])) << "entry " << i;
}

TEST_F(SettingsDir, MissingKeysReadTheirDefaults)
{
    putText(path("SN5.conf"), "[STEREO]\nBaseLine=63\n");
    CalibrationValues read = distinctValues();
    ASSERT_TRUE(readCalibrationFile(path("SN5.conf"), read));
    EXPECT_EQ(read[48], 63.0f);
    const float fx[] = {1400, 1400, 700, 700};
    const float cx[] = {1104, 960, 640, 320};
    const float cy[] = {621, 540, 360, 240};
    using CV = CalibrationValues;
    for (int r = 0; r < 4; ++r) {
        for (auto f : {CV::FxLeft, CV::FyLeft, CV::FxRight, CV::FyRight})
            EXPECT_EQ(read[CV::resolutionIndex(r, f)], fx[r]) << r;
        for (auto f : {CV::CxLeft, CV::CxRight})
            EXPECT_EQ(read[CV::resolutionIndex(r, f)], cx[r]) << r;
        for (auto f : {CV::CyLeft, CV::CyRight})
            EXPECT_EQ(read[CV::resolutionIndex(r, f)], cy[r]) << r;
        for (auto f : {CV::K1Left, CV::K1Right})
            EXPECT_EQ(read[CV::resolutionIndex(r, f)], -0.165f) << r;
        for (auto f : {CV::K2Left, CV::K2Right})
            EXPECT_EQ(read[CV::resolutionIndex(r, f)], 0.027f) << r;
        EXPECT_EQ(read[CV::convergenceIndex(r)], 0.0f);
        EXPECT_EQ(read[CV::rxIndex(r)], 0.0f);
        EXPECT_EQ(read[CV::rzIndex(r)], 0.0f);
    }
    EXPECT_EQ(read[CV::resolutionIndex(3, CV::CxLeft)], 320.0f);
}

TEST_F(SettingsDir, EmptyFileReadsEveryDefault)
{
    putText(path("SN6.conf"), "");
    CalibrationValues read = CalibrationValues::allNaN();
    ASSERT_TRUE(readCalibrationFile(path("SN6.conf"), read));
    EXPECT_EQ(read[0], 1400.0f);
    EXPECT_EQ(read[48], 120.0f);
    EXPECT_EQ(read[45], 0.027f);
}

TEST_F(SettingsDir, TextThatIsNoNumberReadsZeroNotTheDefault)
{
    putText(path("SN7.conf"),
            "[LEFT_CAM_2K]\nfx=abc\nfy=\ncx=12abc\nk1=nan\nk2=inf\n[STEREO]\nBaseLine=-inf\nCV_HD="
            "1e3\n");
    CalibrationValues read;
    ASSERT_TRUE(readCalibrationFile(path("SN7.conf"), read));
    EXPECT_EQ(read[0], 0.0f);
    EXPECT_EQ(read[1], 0.0f);
    EXPECT_EQ(read[2], 0.0f);
    EXPECT_TRUE(std::isnan(read[8]));
    EXPECT_EQ(read[9], std::numeric_limits<float>::infinity());
    EXPECT_EQ(read[48], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(read[51], 1000.0f);
    EXPECT_EQ(read[3], 621.0f);  // absent: default
}

TEST_F(SettingsDir, MissingFileGivesFalseAndLeavesTheRecord)
{
    CalibrationValues read = distinctValues();
    EXPECT_FALSE(readCalibrationFile(path("SN8.conf"), read));
    EXPECT_EQ(read.values, distinctValues().values);
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(SettingsDir, ExistingFileThatCannotBeReadGivesFalse)
{
    ASSERT_TRUE(writeCalibrationFile(path("SN9.conf"), distinctValues()));
    ASSERT_EQ(chmod(QFile::encodeName(path("SN9.conf")).constData(), 0), 0);
    const QString file = path("SN9.conf");
    EXPECT_TRUE(runUnprivileged([&] {
        CalibrationValues read = CalibrationValues::allNaN();
        return !readCalibrationFile(file, read) && std::isnan(read[0]) && std::isnan(read[60]);
    }));
    // A directory in place of the file cannot be read either.
    ASSERT_TRUE(QDir(dir.path()).mkdir("SN10.conf"));
    CalibrationValues read = distinctValues();
    EXPECT_FALSE(readCalibrationFile(path("SN10.conf"), read));
    EXPECT_EQ(read.values, distinctValues().values);
}

// Something other than a regular file at the path is refused at once: a FIFO without a writer
// would block an ordinary open for ever.
TEST_F(SettingsDir, FileThatIsNoRegularFileIsRefusedWithoutBlocking)
{
    const QString fifo = path("SN21.conf");
    const QByteArray fifoName = QFile::encodeName(fifo);
    ASSERT_EQ(mkfifo(fifoName.constData(), 0644), 0);
    CalibrationValues read = distinctValues();
    bool readFifo;
    bool blocked;
    {
        const settings_test::FifoUnblocker unblocker(fifoName.toStdString());
        readFifo = readCalibrationFile(fifo, read);
        blocked = unblocker.blocked();
    }
    EXPECT_FALSE(blocked) << "the read blocked in the open of the FIFO";
    EXPECT_FALSE(readFifo);
    EXPECT_EQ(read.values, distinctValues().values);
    // A character device is refused too.
    EXPECT_FALSE(readCalibrationFile(QStringLiteral("/dev/null"), read));
    EXPECT_EQ(read.values, distinctValues().values);
}

// A save over something that is no regular file is refused and leaves it as it was: a FIFO, a
// link to one, a link to a device node (one of the test's own, a copy of the null device: the
// rename would replace the node with the settings text). Nothing else is left in the directory.
TEST_F(SettingsDir, SaveOverAnythingButARegularFileIsRefused)
{
    const QByteArray fifo = QFile::encodeName(path("fifo"));
    ASSERT_EQ(mkfifo(fifo.constData(), 0644), 0);
    ASSERT_EQ(mkfifo(QFile::encodeName(path("SN22.conf")).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link("fifo", path("SN23.conf")));
    QStringList targets = {"SN22.conf", "SN23.conf"};
    const QByteArray device = QFile::encodeName(path("null"));
    if (mknod(device.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        ASSERT_TRUE(QFile::link(path("null"), path("SN24.conf")));
        targets << "SN24.conf";
    }
    const QStringList before = entries();
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        EXPECT_FALSE(writeCalibrationFile(path(target), distinctValues()));
        EXPECT_EQ(entries(), before);
    }
    struct stat st;
    ASSERT_EQ(lstat(fifo.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(QFile::encodeName(path("SN22.conf")).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (targets.size() == 3) {
        ASSERT_EQ(lstat(device.constData(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

// Reads while another process replaces the file again and again, as a save by another ollerton
// does: each read gives the whole of one version, never fails, never mixes two. A read that finds
// the file replaced under it reads the new one.
TEST_F(SettingsDir, ReadWhileAnotherProcessReplacesTheFileGivesOneWholeVersion)
{
    const QString file = path("SN25.conf");
    CalibrationValues first = distinctValues();
    CalibrationValues second = distinctValues();
    for (int i = 0; i < CalibrationValues::kCount; ++i) second[i] += 1000.0f;
    ASSERT_TRUE(writeCalibrationFile(file, first));
    const pid_t writer = fork();
    if (writer == 0) {
        // The writer ends with the test process, even when that one crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) _exit(1);
        for (int i = 0;; ++i)
            if (!writeCalibrationFile(file, i % 2 ? first : second)) _exit(1);
    }
    ASSERT_GT(writer, 0);
    int failed = 0;
    int mixed = 0;
    for (int i = 0; i < 3000; ++i) {
        CalibrationValues read = CalibrationValues::allNaN();
        if (!readCalibrationFile(file, read))
            ++failed;
        else if (read.values != first.values && read.values != second.values)
            ++mixed;
    }
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer's saves failed";
    EXPECT_EQ(failed, 0) << "reads that failed";
    EXPECT_EQ(mixed, 0) << "reads that mixed two versions";
}

TEST_F(SettingsDir, SaveDropsKeysAddedByHand)
{
    ASSERT_TRUE(writeCalibrationFile(path("SN11.conf"), distinctValues()));
    {
        QFile f(path("SN11.conf"));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("\n[EXTRA]\nnote=kept?\n");
    }
    {
        QSettings raw(path("SN11.conf"), QSettings::IniFormat);
        raw.setValue("LEFT_CAM_2K/zz", "1");
    }
    ASSERT_TRUE(writeCalibrationFile(path("SN11.conf"), distinctValues()));
    QSettings raw(path("SN11.conf"), QSettings::IniFormat);
    EXPECT_FALSE(raw.contains("EXTRA/note"));
    EXPECT_FALSE(raw.contains("LEFT_CAM_2K/zz"));
    EXPECT_EQ(raw.allKeys().size(), 61);
}

TEST_F(SettingsDir, SerialZeroAndMinusOneFiles)
{
    for (int serial : {0, -1}) {
        CalibrationValues v = distinctValues();
        v[48] = float(serial) + 60.0f;
        const QString file = path(calibrationFileName(serial));
        ASSERT_TRUE(writeCalibrationFile(file, v));
        CalibrationValues read;
        ASSERT_TRUE(readCalibrationFile(file, read));
        EXPECT_EQ(read[48], v[48]);
    }
    EXPECT_EQ(entries(), (QStringList{"SN-1.conf", "SN0.conf"}));
}

TEST_F(SettingsDir, UnwritableDirectoryIsRefusedAndCreatesNothing)
{
    if (!runningAsRoot()) {
        ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
    }
    // As root the directory stays root's 0755: unwritable for the unprivileged child.
    const QString file = path("SN12.conf");
    EXPECT_TRUE(runUnprivileged([&] { return !writeCalibrationFile(file, distinctValues()); }));
    chmod(QFile::encodeName(dir.path()).constData(), 0755);
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(SettingsDir, UnwritableDirectoryKeepsAWritableFileIntact)
{
    ASSERT_TRUE(writeCalibrationFile(path("SN13.conf"), distinctValues()));
    ASSERT_EQ(chmod(QFile::encodeName(path("SN13.conf")).constData(), 0666), 0);
    const QByteArray before = contents(path("SN13.conf"));
    if (!runningAsRoot()) {
        ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
    }
    const QString file = path("SN13.conf");
    EXPECT_TRUE(
        runUnprivileged([&] { return !writeCalibrationFile(file, CalibrationValues::allNaN()); }));
    chmod(QFile::encodeName(dir.path()).constData(), 0755);
    EXPECT_EQ(contents(path("SN13.conf")), before);
    EXPECT_EQ(entries(), QStringList{"SN13.conf"});
}

TEST_F(SettingsDir, UnwritableFileIsRefusedAndKeptIntact)
{
    const QString file = path("SN14.conf");
    ASSERT_TRUE(writeCalibrationFile(file, distinctValues()));
    const QByteArray before = contents(file);
    const QByteArray dirName = QFile::encodeName(dir.path());
    if (runningAsRoot()) {
        // The child may write the directory but not root's 0644 file.
        ASSERT_EQ(chown(dirName.constData(), kNobody, kNobody), 0);
        ASSERT_EQ(chmod(QFile::encodeName(file).constData(), 0644), 0);
    } else {
        ASSERT_EQ(chmod(QFile::encodeName(file).constData(), 0444), 0);
    }
    EXPECT_TRUE(
        runUnprivileged([&] { return !writeCalibrationFile(file, CalibrationValues::allNaN()); }));
    EXPECT_EQ(contents(file), before);
    EXPECT_EQ(entries(), QStringList{"SN14.conf"});
}

TEST_F(SettingsDir, ReplacementKeepsModeAndOwner)
{
    const QString file = path("SN15.conf");
    const QByteArray name = QFile::encodeName(file);
    const mode_t oldMask = umask(022);
    ASSERT_TRUE(writeCalibrationFile(file, distinctValues()));
    struct stat st;
    ASSERT_EQ(stat(name.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // a new file: 0666 less the umask

    ASSERT_EQ(chmod(name.constData(), 0640), 0);
    if (runningAsRoot()) {
        ASSERT_EQ(chown(name.constData(), kNobody, kNobody), 0);
    }
    const ino_t oldInode = st.st_ino;
    ASSERT_TRUE(writeCalibrationFile(file, CalibrationValues::allNaN()));
    ASSERT_EQ(stat(name.constData(), &st), 0);
    umask(oldMask);
    EXPECT_NE(st.st_ino, oldInode);  // replaced whole, not rewritten in place
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (runningAsRoot()) {
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNobody);
    }
}

// Saves by a user who is not root, in a directory that the user may write, of a file that the
// user owns or not. The user may replace a file that is the user's to write, keeping its owner
// and mode; a group that the user is not in cannot be given to the new file, which then has the
// user's group with no more rights than others had. A file the user may not write, or could not
// keep as another owner's, is refused and stays as it was.
TEST_F(SettingsDir, UnprivilegedSaveReplacesOnlyWhatTheUserMayWrite)
{
    if (!runningAsRoot()) GTEST_SKIP() << "the cases give files to other users: run as root";
    constexpr uid_t kRoot = 0;
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool saved;
        mode_t modeAfter;
    };
    const Case cases[] = {
        {"own file, read-only", kNobody, kNobody, 0444, false, 0444},
        {"own file, writable", kNobody, kNobody, 0640, true, 0640},
        // The user's group gets no more than others had.
        {"own file of a group the user is not in", kNobody, kRoot, 0664, true, 0644},
        {"own file of a group the user is not in, group-only access", kNobody, kRoot, 0660, true,
         0600},
        {"own file of a group the user is not in, open to all", kNobody, kRoot, 0666, true, 0666},
        {"own file of a group the user is not in, owner-only mode", kNobody, kRoot, 0600, true,
         0600},
        {"root's file, read-only for others", kRoot, kRoot, 0644, false, 0644},
        {"root's file, writable by all", kRoot, kRoot, 0666, false, 0666},
    };
    const QByteArray dirName = QFile::encodeName(dir.path());
    ASSERT_EQ(chown(dirName.constData(), kNobody, kNobody), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = path("SN20.conf");
        const QByteArray name = QFile::encodeName(file);
        ASSERT_TRUE(writeCalibrationFile(file, distinctValues()));
        ASSERT_EQ(chown(name.constData(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(name.constData(), c.mode), 0);
        const QByteArray before = contents(file);
        CalibrationValues changed = distinctValues();
        changed[CalibrationValues::kBaseline] = 63.5f;
        EXPECT_EQ(runUnprivileged([&] { return writeCalibrationFile(file, changed); }), c.saved);

        struct stat st;
        ASSERT_EQ(stat(name.constData(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, c.modeAfter);
        if (c.saved) {
            CalibrationValues read;
            ASSERT_TRUE(readCalibrationFile(file, read));
            EXPECT_EQ(read[CalibrationValues::kBaseline], 63.5f);
            EXPECT_EQ(st.st_gid, kNobody);  // the user's group where the old one was not theirs
        } else {
            EXPECT_EQ(contents(file), before);
            EXPECT_EQ(st.st_gid, c.group);
        }
        EXPECT_EQ(entries(), QStringList{"SN20.conf"});
        ASSERT_TRUE(QFile::remove(file));
    }
}

TEST_F(SettingsDir, LinkIsFollowed)
{
    const QString target = path("real.conf");
    ASSERT_TRUE(writeCalibrationFile(target, distinctValues()));
    ASSERT_TRUE(QFile::link(target, path("SN16.conf")));
    CalibrationValues v = distinctValues();
    v[48] = 64.0f;
    ASSERT_TRUE(writeCalibrationFile(path("SN16.conf"), v));
    EXPECT_TRUE(QFileInfo(path("SN16.conf")).isSymLink());
    CalibrationValues read;
    ASSERT_TRUE(readCalibrationFile(target, read));
    EXPECT_EQ(read[48], 64.0f);
}

// A chain of links is followed to its end: the last file is replaced (keeping its mode), every
// link stays a link. Relative and absolute targets, a linked directory on the way, and the
// longest chain the kernel follows (40 links).
TEST_F(SettingsDir, LinkChainIsFollowedToItsEnd)
{
    for (const int links : {2, 3, 40}) {
        SCOPED_TRACE(links);
        const QString sub = path(QStringLiteral("chain%1").arg(links));
        ASSERT_TRUE(QDir().mkpath(sub + "/real"));
        ASSERT_TRUE(QFile::link(sub + "/real", sub + "/linked"));
        const QString end = sub + "/real/end.conf";
        ASSERT_TRUE(writeCalibrationFile(end, distinctValues()));
        ASSERT_EQ(chmod(QFile::encodeName(end).constData(), 0600), 0);
        // link1 -> link2 -> ... -> linked/end.conf, alternately relative and absolute.
        for (int i = links; i >= 1; --i) {
            const QString to = i == links ? QStringLiteral("linked/end.conf")
                                          : QStringLiteral("link%1").arg(i + 1);
            const QString target = i % 2 ? to : sub + '/' + to;
            ASSERT_EQ(
                symlink(QFile::encodeName(target).constData(),
                        QFile::encodeName(sub + QStringLiteral("/link%1").arg(i)).constData()),
                0);
        }
        CalibrationValues v = distinctValues();
        v[48] = 64.0f;
        ASSERT_TRUE(writeCalibrationFile(sub + "/link1", v));
        for (int i = 1; i <= links; ++i)
            EXPECT_TRUE(QFileInfo(sub + QStringLiteral("/link%1").arg(i)).isSymLink()) << i;
        CalibrationValues read;
        ASSERT_TRUE(readCalibrationFile(end, read));
        EXPECT_EQ(read[48], 64.0f);
        struct stat st;
        ASSERT_EQ(stat(QFile::encodeName(end).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(QDir(sub + "/real").entryList(QDir::Files | QDir::Hidden),
                  QStringList{"end.conf"});
    }
}

// Beyond 40 links, or in a loop, nothing is written and nothing is left behind.
TEST_F(SettingsDir, TooLongOrLoopingLinkChainIsRefused)
{
    const QString end = path("end.conf");
    ASSERT_TRUE(writeCalibrationFile(end, distinctValues()));
    const QByteArray before = contents(end);
    for (int i = 1; i <= 41; ++i) {
        const QString to =
            i == 41 ? QStringLiteral("end.conf") : QStringLiteral("long%1").arg(i + 1);
        ASSERT_TRUE(QFile::link(to, path(QStringLiteral("long%1").arg(i))));
    }
    ASSERT_TRUE(QFile::link("loopB", path("loopA")));
    ASSERT_TRUE(QFile::link("loopA", path("loopB")));
    const QStringList all = entries();
    for (const char* start : {"long1", "loopA"}) {
        SCOPED_TRACE(start);
        EXPECT_FALSE(writeCalibrationFile(path(start), CalibrationValues::allNaN()));
        EXPECT_EQ(contents(end), before);
        EXPECT_EQ(entries(), all);
    }
    // One link fewer is within the limit.
    EXPECT_TRUE(writeCalibrationFile(path("long2"), CalibrationValues::allNaN()));
    EXPECT_NE(contents(end), before);
}

// In a directory that others may write, a link planted by another user is not followed: a root
// install would otherwise replace the file it names, wherever that is. The saving user's own
// links and the directory owner's are followed there, and any link in a directory that only its
// owner may write, as before. A refused link stays, and so does the file it names.
TEST_F(SettingsDir, LinkOfAnotherUserInADirectoryOthersMayWriteIsNotFollowed)
{
    if (!runningAsRoot()) GTEST_SKIP() << "the links are given to another user: run as root";
    constexpr uid_t kRoot = 0;
    const struct {
        const char* what;
        mode_t directoryMode;
        uid_t directoryOwner;
        uid_t linkOwner;
        bool followed;
    } cases[] = {
        {"another user's link, 1777", 01777, kRoot, kNobody, false},
        {"another user's link, 0777", 0777, kRoot, kNobody, false},
        {"the saving user's link, 1777", 01777, kNobody, kRoot, true},
        {"the directory owner's link, 1777", 01777, kNobody, kNobody, true},
        {"another user's link, 0755", 0755, kRoot, kNobody, true},
        {"another user's link, 0775", 0775, kRoot, kNobody, true},
    };
    const QString victim = path("victim");
    ASSERT_TRUE(QDir(dir.path()).mkdir("shared"));
    const QString shared = path("shared");
    const QString link = shared + "/SN30.conf";
    const QByteArray linkName = QFile::encodeName(link);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        putText(victim, "root's own file\n");
        ASSERT_EQ(chown(QFile::encodeName(shared).constData(), c.directoryOwner, 0), 0);
        ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), c.directoryMode), 0);
        ASSERT_EQ(symlink(QFile::encodeName(victim).constData(), linkName.constData()), 0);
        ASSERT_EQ(lchown(linkName.constData(), c.linkOwner, c.linkOwner), 0);
        bool saved;
        QString messages;
        {
            MessageCapture capture;
            saved = writeCalibrationFile(link, distinctValues());
            messages = MessageCapture::text();
        }
        EXPECT_EQ(saved, c.followed);
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        if (c.followed) {
            CalibrationValues read;
            EXPECT_TRUE(readCalibrationFile(victim, read));
            EXPECT_TRUE(messages.isEmpty()) << messages.toStdString();
        } else {
            EXPECT_EQ(contents(victim), QByteArray("root's own file\n"));
            EXPECT_EQ(messages, QStringLiteral("ollerton: the symbolic link %1 is not followed: it "
                                               "belongs to user 65534, in %2, a directory that "
                                               "others may write\n")
                                    .arg(link, shared));
        }
        EXPECT_EQ(QDir(shared).entryList(QDir::Files | QDir::Hidden | QDir::System),
                  QStringList{"SN30.conf"});
        ASSERT_EQ(unlink(linkName.constData()), 0);
    }
    // A chain is checked link by link: a link of the saving user's in a directory of its own that
    // leads to another user's link in the shared directory is refused there.
    ASSERT_EQ(chown(QFile::encodeName(shared).constData(), kRoot, 0), 0);
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    ASSERT_EQ(symlink(QFile::encodeName(victim).constData(), linkName.constData()), 0);
    ASSERT_EQ(lchown(linkName.constData(), kNobody, kNobody), 0);
    ASSERT_TRUE(QFile::link(link, path("SN31.conf")));
    putText(victim, "root's own file\n");
    EXPECT_FALSE(writeCalibrationFile(path("SN31.conf"), distinctValues()));
    EXPECT_EQ(contents(victim), QByteArray("root's own file\n"));
}

// The process id of a process that has ended.
static pid_t endedProcess()
{
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// A save removes the hidden temporary and lock files that killed saves left in the directory:
// only its own kind of file, of its own user, and only when the process that made it has ended.
TEST_F(SettingsDir, SaveRemovesWhatKilledSavesLeft)
{
    const QString dead = QString::number(endedProcess());
    const QString alive = QString::number(getpid());
    const QString hex = QStringLiteral("0123456789abcdef");
    const QStringList stale = {
        ".SN40.conf." + dead + '.' + hex + ".tmp", ".SN40.conf." + dead + '.' + hex + ".tmp.lock",
        ".SN40.conf." + dead + '.' + hex + ".tmp.Ab12Cd",
        ".SN41.conf." + dead + ".fedcba9876543210.tmp",  // another serial number's
    };
    const QStringList kept = {
        ".SN40.conf." + alive + '.' + hex + ".tmp",  // a save that still runs
        ".SN40.conf." + alive + '.' + hex + ".tmp.lock",
        ".SN40.conf." + hex + ".tmp",        // no process id: whose, is not known
        ".SN40.conf." + dead + ".0123.tmp",  // not of the form
        ".SN40.conf.swp",
        "SN40.conf." + dead + '.' + hex + ".tmp",  // not hidden
    };
    for (const QString& name : stale + kept) putText(path(name), "left\n");
    // A link of the form is no file of a save.
    const QString link = ".SN42.conf." + dead + '.' + hex + ".tmp";
    ASSERT_TRUE(QFile::link(path("SN40.conf"), path(link)));
    QStringList expected = kept;
    expected << link;
    if (runningAsRoot()) {
        // Another user's file, though of the form and of an ended process.
        const QString others = ".SN43.conf." + dead + '.' + hex + ".tmp";
        putText(path(others), "left\n");
        ASSERT_EQ(chown(QFile::encodeName(path(others)).constData(), kNobody, kNobody), 0);
        expected << others;
    }
    ASSERT_TRUE(writeCalibrationFile(path("SN40.conf"), distinctValues()));
    expected << "SN40.conf";
    expected.sort();
    EXPECT_EQ(entries(), expected);
}

// Saves running at the same time in several processes, of one file and of others in the same
// directory, each keep their own temporary files: every save succeeds, and nothing is left.
TEST_F(SettingsDir, ConcurrentSavesKeepEachOthersFiles)
{
    constexpr int kProcesses = 4;
    constexpr int kSaves = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const QString file = path(p % 2 ? "SN44.conf" : QStringLiteral("SN%1.conf").arg(45 + p));
        const pid_t child = fork();
        if (child == 0) {
            CalibrationValues v = distinctValues();
            for (int i = 0; i < kSaves; ++i) {
                v[CalibrationValues::kBaseline] = float(i);
                if (!writeCalibrationFile(file, v)) _exit(1);
            }
            _exit(0);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    int failed = 0;
    for (const pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "processes whose saves failed";
    EXPECT_EQ(entries(), (QStringList{"SN44.conf", "SN45.conf", "SN47.conf"}));
}

TEST_F(SettingsDir, MissingDirectoryIsCreatedAsTheSettingsStoreDoes)
{
    // QSettings creates the directories leading to its file; a parent the user may not write
    // refuses the save.
    EXPECT_TRUE(writeCalibrationFile(path("absent/settings/SN17.conf"), distinctValues()));
    CalibrationValues read;
    EXPECT_TRUE(readCalibrationFile(path("absent/settings/SN17.conf"), read));
    EXPECT_EQ(QDir(path("absent/settings")).entryList(QDir::Files | QDir::Hidden),
              QStringList{"SN17.conf"});
    if (!runningAsRoot()) {
        ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
    }
    const QString file = path("other/SN18.conf");
    EXPECT_TRUE(runUnprivileged([&] { return !writeCalibrationFile(file, distinctValues()); }));
    chmod(QFile::encodeName(dir.path()).constData(), 0755);
    EXPECT_FALSE(QFileInfo::exists(path("other")));
}

// Files may not grow past 200 bytes in the child: the new file cannot be written whole. The save
// fails (the file-size signal does not kill the process, whatever its disposition), the old file
// stays, nothing else is left in the directory, and the signal's disposition is as it was.
TEST_F(SettingsDir, SaveThatRunsOutOfSpaceKeepsTheOldFile)
{
    const QString file = path("SN19.conf");
    ASSERT_TRUE(writeCalibrationFile(file, distinctValues()));
    const QByteArray before = contents(file);
    for (const auto disposition : {SIG_DFL, SIG_IGN}) {
        SCOPED_TRACE(disposition == SIG_DFL ? "SIGXFSZ default" : "SIGXFSZ ignored");
        EXPECT_TRUE(runInChild([&] {
            signal(SIGXFSZ, disposition);
            const rlimit limit = {200, 200};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
            const bool saved = writeCalibrationFile(file, CalibrationValues::allNaN());
            struct sigaction now;
            return !saved && sigaction(SIGXFSZ, nullptr, &now) == 0 &&
                   now.sa_handler == disposition;
        }));
        EXPECT_EQ(contents(file), before);
        EXPECT_EQ(entries(), QStringList{"SN19.conf"});
    }
}
