/*
 * Sets up, before any test, a private mount namespace whose /usr/local is an empty tmpfs, and
 * builds the fixture's helpers on top of it. BoxAnswerer checks every 5 ms for an active modal
 * QMessageBox, records it once, optionally runs a callback while it is open, then accepts it.
 * WindowWidgets finds the window's widgets by object name. MainWindowTest skips when the namespace
 * is missing, creates the window and drives polls by calling its getFileConf slot directly. It
 * then compares the value fields with calibration records.
 */
#include "mainwindow_test_support.h"

#include <sched.h>
#include <sys/mount.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest/QTest>
#include <cerrno>
#include <cstring>

#include "calibrationfile.h"
#include "fakecam.h"
#include "testdatabase.h"
#include "widget_test_support.h"

namespace {

// Starts non-empty, so every window test skips unless SetUp below runs to the end.
QString g_unavailable = QStringLiteral("the private /usr/local was not set up");

// Before any test (and before the QApplication and its threads exist): a private mount namespace
// with an empty tmpfs over /usr/local. It ends with the process.
class PrivateUsrLocal : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Needs mount privileges; when the kernel refuses, the reason is kept and the window tests
        // skip instead of touching the real /usr/local.
        if (unshare(CLONE_NEWNS) != 0) {
            g_unavailable = QStringLiteral("unshare(CLONE_NEWNS) is not permitted here (%1)")
                                .arg(QString::fromLocal8Bit(strerror(errno)));
            return;
        }
        // Making the whole mount tree private first keeps the tmpfs mount from propagating back
        // into the parent namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755,size=16m") != 0) {
            g_unavailable = QStringLiteral("cannot mount a tmpfs over /usr/local (%1)")
                                .arg(QString::fromLocal8Bit(strerror(errno)));
            return;
        }
        // Empty only after both mounts succeeded, which is what privateUsrLocalUnavailable()
        // reports as available.
        g_unavailable.clear();
    }
};

// Registered during static initialisation, so GoogleTest calls SetUp before the first test; the
// variable exists only for that side effect.
[[maybe_unused]] ::testing::Environment* const g_privateUsrLocal =
    ::testing::AddGlobalTestEnvironment(new PrivateUsrLocal);  // owned by GoogleTest

// Returns the position-th direct child of that name, or nullptr when fewer exist; repeated names
// such as COXLeft_Value are told apart by position.
template <typename T>
T* child(QObject* parent, const char* name, int position = 0)
{
    const QList<T*> found =
        parent->findChildren<T*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    return position < found.size() ? found[position] : nullptr;
}

}  // namespace

QString privateUsrLocalUnavailable() { return g_unavailable; }

BoxAnswerer::BoxAnswerer()
{
    connect(&timer_, &QTimer::timeout, this, &BoxAnswerer::check);
    // Timers also fire inside a modal box's nested event loop, so check() keeps running while a
    // box blocks the window.
    timer_.start(5);
}

QStringList BoxAnswerer::texts() const
{
    QStringList out;
    for (const ShownBox& box : boxes_) out << box.title + QLatin1Char('|') + box.text;
    return out;
}

void BoxAnswerer::check()
{
    // Only a visible QMessageBox that is the active modal widget is handled; any other dialog is
    // left alone.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The property marks a box as recorded, so each box is pushed once, and keeps the time holdMs
    // is measured from.
    if (!box->property("answererSeenAt").isValid()) {
        box->setProperty("answererSeenAt", now);
        const QList<QAbstractButton*> buttons = box->buttons();
        boxes_.push_back({box->icon(), box->windowTitle(), box->text(), box->isModal(),
                          box->parentWidget() == nullptr && buttons.size() == 1 &&
                              box->standardButton(buttons[0]) == QMessageBox::Ok});
        // A load that starts again inside its own box opens box after box, each holding the
        // one below open: past a number no test reaches, they are accepted at once, so that
        // such a fault fails the test instead of hanging it.
        if (boxes_.size() > kMaxBoxes) {
            // The failure is reported once, at the first box past the limit: with kMaxBoxes 10,
            // the 11th adds it and every later box is only accepted.
            if (boxes_.size() == kMaxBoxes + 1)
                ADD_FAILURE() << "more than " << kMaxBoxes << " message boxes opened:\n"
                              << texts().join('\n').toStdString();
            box->accept();
            return;
        }
        // Without a callback the box is ready at once and is accepted by a later check once holdMs
        // has passed, about 5 ms later when holdMs is 0.
        if (!whileOpen) {
            box->setProperty("answererReady", true);
            return;
        }
        // Runs from its own timer event, so that a box it opens is answered by check() again.
        QPointer<QMessageBox> guard(box);
        // The QPointer turns null if the box is deleted while whileOpen runs, so the ready mark is
        // never set on a destroyed box.
        QTimer::singleShot(0, this, [this, guard] {
            whileOpen();
            if (guard) guard->setProperty("answererReady", true);
        });
        return;
    }
    // Until whileOpen has finished, the box stays open even after holdMs.
    if (!box->property("answererReady").toBool()) return;
    // With holdMs 350 and a box seen at time t, the first check at or after t + 350 accepts it.
    if (now - box->property("answererSeenAt").toLongLong() < holdMs) return;
    box->accept();
}

WindowWidgets::WindowWidgets(MainWindow& window)
{
    // Each lookup searches only direct children, so fields are found inside their own group box.
    QWidget* central = child<QWidget>(&window, "centralWidget");
    QGroupBox* left = child<QGroupBox>(central, "groupBox");
    QGroupBox* right = child<QGroupBox>(central, "groupBox_2");
    QGroupBox* stereo = child<QGroupBox>(central, "groupBox_3");
    QGroupBox* optional = child<QGroupBox>(central, "groupBox_4");
    fxLeft = child<QLineEdit>(left, "fxLeft_Value");
    fyLeft = child<QLineEdit>(left, "fyLeft_Value");
    cxLeft = child<QLineEdit>(left, "COXLeft_Value", 0);
    cyLeft = child<QLineEdit>(left, "COYLeft_Value", 0);
    k1Left = child<QLineEdit>(left, "COXLeft_Value", 1);
    k2Left = child<QLineEdit>(left, "COYLeft_Value", 1);
    fxRight = child<QLineEdit>(right, "fxRight_Value");
    fyRight = child<QLineEdit>(right, "fyRight_Value");
    cyRight = child<QLineEdit>(right, "COYRight_Value", 0);
    cxRight = child<QLineEdit>(right, "COXRight_Value", 0);
    k1Right = child<QLineEdit>(right, "COYRight_Value", 1);
    k2Right = child<QLineEdit>(right, "COXRight_Value", 1);
    baseline = child<QLineEdit>(stereo, "BaseLine_Value");
    convergence = child<QLineEdit>(stereo, "Convergence_Value");
    rx = child<QLineEdit>(optional, "Distortion_Value", 0);
    rz = child<QLineEdit>(optional, "Distortion_Value", 1);
    serial = child<QLineEdit>(central, "SerialNumberEdit");
    firmware = child<QLineEdit>(central, "FWEdit");
    status = child<QLabel>(central, "ORVIKConnectedStatus");
    resolution = child<QComboBox>(central, "comboBox");
    factoryReset = child<QPushButton>(central, "FactoryResetButton");
    save = child<QPushButton>(central, "SaveValuesButton");
}

std::array<std::pair<QLineEdit*, int>, 16> WindowWidgets::valueFields(int r) const
{
    using V = CalibrationValues;
    // Baseline uses one index whatever r is; rx and rz come last, so the first 14 entries are the
    // fields that expectNotAvailable checks.
    return {{{fxLeft, V::resolutionIndex(r, V::FxLeft)},
             {fyLeft, V::resolutionIndex(r, V::FyLeft)},
             {cxLeft, V::resolutionIndex(r, V::CxLeft)},
             {cyLeft, V::resolutionIndex(r, V::CyLeft)},
             {k1Left, V::resolutionIndex(r, V::K1Left)},
             {k2Left, V::resolutionIndex(r, V::K2Left)},
             {fxRight, V::resolutionIndex(r, V::FxRight)},
             {fyRight, V::resolutionIndex(r, V::FyRight)},
             {cxRight, V::resolutionIndex(r, V::CxRight)},
             {cyRight, V::resolutionIndex(r, V::CyRight)},
             {k1Right, V::resolutionIndex(r, V::K1Right)},
             {k2Right, V::resolutionIndex(r, V::K2Right)},
             {baseline, V::kBaseline},
             {convergence, V::convergenceIndex(r)},
             {rx, V::rxIndex(r)},
             {rz, V::rzIndex(r)}}};
}

void MainWindowTest::SetUpTestSuite() { ensureWidgetApplication(); }

void MainWindowTest::SetUp()
{
    const QString unavailable = privateUsrLocalUnavailable();
    if (!unavailable.isEmpty())
        GTEST_SKIP() << "the window tests need a private /usr/local: " << unavailable.toStdString();
    // A fresh /usr/local/orvik without its settings directory: the window creates it.
    QDir(QStringLiteral("/usr/local/orvik")).removeRecursively();
    // The settings directory is left out on purpose, so tests can check that the window creates
    // it.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/usr/local/orvik")));
    fakecam::reset();
    useDatabase(QStringLiteral("good"));
}

void MainWindowTest::TearDown()
{
    // The widget pointers refer to the window's children, so they are dropped before the window is
    // destroyed; the descriptor check comes after, so descriptors the destructor closes count as
    // released.
    w.reset();
    window.reset();
    EXPECT_TRUE(fakecam::openDescriptors().empty()) << "a camera descriptor was left open";
    fakecam::reset();
}

MainWindow& MainWindowTest::openWindow()
{
    window = std::make_unique<MainWindow>();
    w = std::make_unique<WindowWidgets>(*window);
    return *window;
}

void MainWindowTest::tick(int count)
{
    // Calling the slot directly makes each poll's effect visible as soon as tick returns; the
    // window's own timer still fires during waits and inside boxes.
    for (int i = 0; i < count; ++i) invoke("getFileConf");
}

void MainWindowTest::invoke(const char* slot)
{
    // DirectConnection runs the slot inside this call; an unknown name fails the test, though the
    // ASSERT returns only from invoke.
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), slot, Qt::DirectConnection)) << slot;
}

void MainWindowTest::useDatabase(const QString& name)
{
    qputenv("OLLERTON_DB_CONFIG", testDatabaseConfig(name).toLocal8Bit());
}

bool MainWindowTest::databaseAvailable(std::string* reason)
{
    // The database is probed once per process and the result is reused by every test.
    static const QString unavailable = testDatabaseUnavailable();
    if (!unavailable.isEmpty())
        *reason = unavailable.toStdString() + " (start it with scripts/test-services start)";
    return unavailable.isEmpty();
}

QString MainWindowTest::settingsFile(int serial) { return calibrationFilePath(serial); }

CalibrationValues MainWindowTest::numberedValues(float base)
{
    CalibrationValues values;
    // With base 1000, entry 53 holds 1053, which is what the rx field is checked against.
    for (int i = 0; i < CalibrationValues::kCount; ++i) values[i] = base + float(i);
    return values;
}

void MainWindowTest::writeSettings(int serial, const CalibrationValues& values)
{
    ASSERT_TRUE(QDir().mkpath(settingsDirectory()));
    ASSERT_TRUE(writeCalibrationFile(settingsFile(serial), values));
}

CalibrationValues MainWindowTest::readSettings(int serial)
{
    // Starting from NaN makes any entry the read leaves unset fail the float comparisons.
    CalibrationValues values = CalibrationValues::allNaN();
    EXPECT_TRUE(readCalibrationFile(settingsFile(serial), values)) << serial;
    return values;
}

QByteArray MainWindowTest::fileBytes(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives the same empty result as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void MainWindowTest::expectFieldsShow(const CalibrationValues& values, int r)
{
    for (const auto& [field, index] : w->valueFields(r))
        EXPECT_EQ(field->text(), calibrationValueText(values[index]))
            << "entry " << index << " in " << field->objectName().toStdString();
}

void MainWindowTest::expectNotAvailable()
{
    const auto fields = w->valueFields(0);
    // Rx and Rz, the last two fields, are left out: they keep their text when nothing is loaded.
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(fields[i].first->text(), QStringLiteral("N/A"))
            << fields[i].first->objectName().toStdString();
}

void typeInto(QLineEdit* field, const QString& text)
{
    field->selectAll();
    // Emptying and refilling the field through key events makes textEdited fire, which setText
    // does not.
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
}
