// Fixture of the in-process tests of MainWindow: the offscreen QApplication, the linked fake
// camera, the test factory database, and a private mount namespace whose /usr/local is a
// temporary directory, so that the window's fixed paths never reach the machine's
// /usr/local/orvik. Polls are driven by calling the window's slots, and message boxes are read
// and accepted by a timer.
#pragma once

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>

#include "calibrationvalues.h"
#include "mainwindow.h"

class QComboBox;
class QLabel;
class QPushButton;

// Empty when the process runs in its private mount namespace with /usr/local replaced, else the
// reason it does not (the tests then skip).
QString privateUsrLocalUnavailable();

// The settings directory of the window, inside the private /usr/local.
inline QString settingsDirectory() { return QStringLiteral("/usr/local/orvik/settings"); }

// One box as the answerer saw it.
struct ShownBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    bool modal;
    bool parentlessWithOneOk;  // no parent, a single OK button
};

// Reads and accepts every modal message box that opens while it lives. `whileOpen`, when set,
// runs once per box before it is accepted (inside the box's event loop); the box stays open for
// at least `holdMs`, so that the window's own timer ticks inside it too.
class BoxAnswerer : public QObject {
public:
    BoxAnswerer();
    std::function<void()> whileOpen;
    int holdMs = 0;
    const std::vector<ShownBox>& boxes() const { return boxes_; }
    QStringList texts() const;

private:
    static constexpr size_t kMaxBoxes = 10;
    void check();
    QTimer timer_;
    std::vector<ShownBox> boxes_;
    QMessageBox* current_ = nullptr;
    qint64 openedAt_ = 0;
};

// The widgets of a window, found by object name (the repeated names by their order).
struct WindowWidgets {
    explicit WindowWidgets(MainWindow& window);
    QLineEdit* fxLeft;
    QLineEdit* fyLeft;
    QLineEdit* cxLeft;
    QLineEdit* cyLeft;
    QLineEdit* k1Left;
    QLineEdit* k2Left;
    QLineEdit* fxRight;
    QLineEdit* fyRight;
    QLineEdit* cxRight;
    QLineEdit* cyRight;
    QLineEdit* k1Right;
    QLineEdit* k2Right;
    QLineEdit* baseline;
    QLineEdit* convergence;
    QLineEdit* rx;
    QLineEdit* rz;
    QLineEdit* serial;
    QLineEdit* firmware;
    QLabel* status;
    QComboBox* resolution;
    QPushButton* factoryReset;
    QPushButton* save;

    // The 16 value fields with their record entries at resolution r; the first 14 show "N/A"
    // when nothing is loaded.
    std::array<std::pair<QLineEdit*, int>, 16> valueFields(int r) const;
};

class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Builds the window (its constructor runs the first poll).
    MainWindow& openWindow();
    // One poll, as a tick of the window's timer runs it.
    void tick(int count = 1);
    // Calls a slot of the window by name.
    void invoke(const char* slot);

    // The factory database settings of the test database's case `name` ("good", "badpass", ...).
    static void useDatabase(const QString& name);
    // Skips the test unless the test factory database answers.
    static bool databaseAvailable(std::string* reason);

    static QString settingsFile(int serial);
    // A settings file in which entry i holds base + i.
    static CalibrationValues numberedValues(float base);
    static void writeSettings(int serial, const CalibrationValues& values);
    static CalibrationValues readSettings(int serial);
    static QByteArray fileBytes(const QString& path);

    // Every value field of resolution r shows its entry of `values`.
    void expectFieldsShow(const CalibrationValues& values, int r);
    // The 14 fields show "N/A".
    void expectNotAvailable();

    BoxAnswerer answerer;  // every test's boxes are answered
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<WindowWidgets> w;
};

// Replaces the text of `field` by typing, as a user does (textEdited follows every key).
void typeInto(QLineEdit* field, const QString& text);

// The box of a save refused because the record is not known whole.
inline QString notLoadedBox()
{
    return QStringLiteral(
        "Failure|Unable to save configuration - the values of this serial number are not loaded: "
        "use Factory Reset, or type every value of every resolution");
}

#define SKIP_WITHOUT_FACTORY_DATABASE()                          \
    do {                                                         \
        std::string reason;                                      \
        if (!databaseAvailable(&reason)) GTEST_SKIP() << reason; \
    } while (0)
