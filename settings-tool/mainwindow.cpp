#include "mainwindow.h"

#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <array>

#include "calibrationfile.h"
#include "factorydownload.h"
#include "linuxStereoGrabber.h"
#include "messagebox.h"
#include "ui_mainwindow.h"

namespace {

const QString kNotAvailable = QStringLiteral("N/A");
const QString kAutoModeStyle = QStringLiteral("color : rgb(60,180,60);");
const QString kManualModeStyle = QStringLiteral("color : rgb(180,180,60);");

struct FieldEntry {
    QLineEdit* field;
    int index;         // record entry
    const char* name;  // as the form labels it, for the boxes
};

// The 16 value fields of resolution r and their record entries. The first 14 hold the per-sensor
// and stereo values; the last two, Rx and Rz, keep their text when the others show "N/A".
constexpr int kFields = 16;
constexpr int kNotAvailableFields = 14;
std::array<FieldEntry, kFields> fieldMap(const Ui_MainWindow& ui, int r)
{
    using V = CalibrationValues;
    return {{{ui.fxLeft_Value, V::resolutionIndex(r, V::FxLeft), "Left Sensor FX"},
             {ui.fyLeft_Value, V::resolutionIndex(r, V::FyLeft), "Left Sensor FY"},
             {ui.COXLeft_Value, V::resolutionIndex(r, V::CxLeft), "Left Sensor CX"},
             {ui.COYLeft_Value, V::resolutionIndex(r, V::CyLeft), "Left Sensor CY"},
             {ui.K1Left_Value, V::resolutionIndex(r, V::K1Left), "Left Sensor Dist. K1"},
             {ui.K2Left_Value, V::resolutionIndex(r, V::K2Left), "Left Sensor Dist. K2"},
             {ui.fxRight_Value, V::resolutionIndex(r, V::FxRight), "Right Sensor FX"},
             {ui.fyRight_Value, V::resolutionIndex(r, V::FyRight), "Right Sensor FY"},
             {ui.COXRight_Value, V::resolutionIndex(r, V::CxRight), "Right Sensor CX"},
             {ui.COYRight_Value, V::resolutionIndex(r, V::CyRight), "Right Sensor CY"},
             {ui.K1Right_Value, V::resolutionIndex(r, V::K1Right), "Right Sensor Dist. K1"},
             {ui.K2Right_Value, V::resolutionIndex(r, V::K2Right), "Right Sensor Dist. K2"},
             {ui.BaseLine_Value, V::kBaseline, "BaseLine"},
             {ui.Convergence_Value, V::convergenceIndex(r), "Convergence"},
             {ui.Rx_Value, V::rxIndex(r), "Rx (tilt)"},
             {ui.Rz_Value, V::rzIndex(r), "Rz (roll)"}}};
}

// A value field that holds a typed text that is no number: framed and filled in red over the
// field sheet, so that the user sees which field a refused save is about.
QString noNumberStyle(const Ui_MainWindow& ui)
{
    return ui.lineEditStyle +
           QStringLiteral(
               "border: 2px solid rgb(220, 40, 40);background-color: rgb(255, 225, 225);");
}

// A text of the serial field as a serial number: anything that is no integer gives 0.
int serialNumberOf(const QLineEdit* field) { return field->text().toInt(nullptr, 10); }

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui_MainWindow>())
{
    ui->setupUi(this);
    db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"));

    int index = -1;
    autoMode = findDevicePath_linux(index) && index >= 0;
    ui->SerialNumberEdit->setReadOnly(autoMode);

    values = CalibrationValues::allNaN();
    setFixedSize(width(), height());
    // Only the last level: without /usr/local/orvik nothing is created.
    QDir().mkdir(calibrationDirectory());

    lastSerial = serialNumber = -1;
    getFileConf();

    // Owned by the window, without a Qt parent.
    timer = std::make_unique<QTimer>();
    connect(timer.get(), &QTimer::timeout, this, &MainWindow::getFileConf);
    timer->start(100);

    connect(ui->FactoryResetButton, &QPushButton::clicked, this, &MainWindow::MakeFactoryReset);
    connect(ui->SaveValuesButton, &QPushButton::clicked, this, &MainWindow::MakeSaveConf);
    connect(ui->comboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainWindow::PrintValues);
    for (const FieldEntry& entry : fieldMap(*ui, 0))
        connect(entry.field, &QLineEdit::textEdited, this, &MainWindow::updateTmpValues);

    // The form's fonts, and the status label's, take the size of the buttons' text, which their
    // style sheet sets in pixels: measured once the sheet is in effect, and kept to the fraction
    // of a point, so that the labels' text has that pixel size whatever the desktop's default font
    // and resolution (the labels are 46 pixels wide: "Dist. K1" fits at the buttons' size).
    ui->SaveValuesButton->ensurePolished();
    const qreal pointSize = QFontInfo(ui->SaveValuesButton->font()).pointSizeF();
    ui->boldFont.setPointSizeF(pointSize);
    ui->plainFont.setPointSizeF(pointSize);
    ui->applyFonts();
    QFont statusFont = ui->ORVIKConnectedStatus->font();
    statusFont.setPointSizeF(pointSize);
    ui->ORVIKConnectedStatus->setFont(statusFont);
}

MainWindow::~MainWindow()
{
    timer->stop();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

void MainWindow::updateFileFromValues(bool confirm)
{
    // A text that is no number is in the record as 0: saved, it would replace the value that the
    // user meant to type.
    if (!noNumbers.empty()) {
        QStringList named;
        for (const auto& [index, text] : noNumbers)
            named << QStringLiteral("%1 (\"%2\")").arg(fieldName(index), text);
        showMessageBox(QMessageBox::Warning, QStringLiteral("Failure"),
                       QStringLiteral("Unable to save configuration - not a number in %1: type a "
                                      "number, with a point before its decimals")
                           .arg(named.join(QStringLiteral(", "))));
        return;
    }
    // A save writes every key: values that nobody loaded or typed would go to the file as
    // "nan", or as the 0 that an "N/A" field reads as.
    if (!known.all()) {
        showMessageBox(QMessageBox::Warning, QStringLiteral("Failure"),
                       QStringLiteral("Unable to save configuration - the values of this serial "
                                      "number are not loaded: use Factory Reset, or type every "
                                      "value of every resolution"));
        return;
    }
    if (!writeCalibrationFile(confPath, values)) {
        showMessageBox(QMessageBox::Warning, QStringLiteral("Failure"),
                       QStringLiteral("Unable to write configuration - you must be in sudo mode"));
        return;
    }
    if (confirm)
        showMessageBox(QMessageBox::Information, QStringLiteral("Infos"),
                       QStringLiteral("Configuration saved"));
}

bool MainWindow::updateValuesFromFactory(bool print)
{
    const int serial = serialNumberOf(ui->SerialNumberEdit);
    const FactoryOutcome outcome =
        fetchFactoryCalibration(db, factoryConnectionSettings(), serial, values);
    // The connection is closed before any box: the poll keeps running inside the box and may
    // start another download.
    db.close();
    if (outcome != FactoryOutcome::Success) {
        // The installer's text without its "** FAILURE :" prefix.
        showMessageBox(QMessageBox::Warning, QStringLiteral("Infos"),
                       factoryFailureText(outcome).mid(12));
        return false;
    }
    known.set();
    noNumbers.clear();
    PrintValues();
    if (print)
        showMessageBox(QMessageBox::Information, QStringLiteral("Infos"),
                       QStringLiteral("Values reset to factory settings"));
    return true;
}

void MainWindow::activateFct() { ExtractValuesFromFile(); }

void MainWindow::getFileConf()
{
    int index = -1;
    if (findDevicePath_linux(index) && index >= 0) {
        int firmware = -1;
        {
            // Closed again before the tick ends: the poll runs ten times a second.
            LinuxStereoGrabber grabber(QStringLiteral("/dev/video%1").arg(index).toStdString());
            serialNumber = grabber.getORVIKSerialNumber();
            firmware = grabber.getORVIKFirmwareVersion();
        }
        // The serial field is read-only exactly while a camera with a serial number is attached.
        if (serialNumber <= 0) {
            ui->ORVIKConnectedStatus->setStyleSheet(kManualModeStyle);
            ui->ORVIKConnectedStatus->setText(QStringLiteral("No ORVIK Detected (Manual Mode)"));
            ui->SerialNumberEdit->setReadOnly(false);
            autoMode = false;
        } else {
            ui->ORVIKConnectedStatus->setStyleSheet(kAutoModeStyle);
            ui->ORVIKConnectedStatus->setText(QStringLiteral("ORVIK Detected (Auto Mode)"));
            ui->SerialNumberEdit->setText(QString::number(serialNumber));
            ui->FWEdit->setText(QString::number(firmware));
            ui->SerialNumberEdit->setReadOnly(true);
            autoMode = true;
        }
    } else {
        // A read-only field means that a camera with a serial number was attached until now.
        if (ui->SerialNumberEdit->isReadOnly()) {
            ui->SerialNumberEdit->setReadOnly(false);
            ui->SerialNumberEdit->setText(kNotAvailable);
            ui->FWEdit->setText(kNotAvailable);
        }
        // A camera that was detected is gone: the label no longer says so.
        if (autoMode) {
            ui->ORVIKConnectedStatus->setStyleSheet(kManualModeStyle);
            ui->ORVIKConnectedStatus->setText(QStringLiteral("No ORVIK Detected (Manual Mode)"));
        }
        autoMode = false;
        serialNumber = serialNumberOf(ui->SerialNumberEdit);
    }

    // The first tick always loads, so that a save never goes to an empty path.
    if (serialNumber == lastSerial && !confPath.isEmpty()) return;
    // Marked as handled before the load: the load may show boxes, and the ticks that run inside
    // them must not start the same load again.
    lastSerial = serialNumber;
    confPath = calibrationFilePath(serialNumber);
    ui->SerialNumberEdit->setText(QString::number(serialNumber));
    ExtractValuesFromFile();
}

void MainWindow::MakeFactoryReset() { updateValuesFromFactory(true); }

void MainWindow::MakeSaveConf() { updateFileFromValues(true); }

bool MainWindow::ExtractValuesFromFile()
{
    if (QFileInfo::exists(confPath)) {
        if (readCalibrationFile(confPath, values)) {
            known.set();
            noNumbers.clear();
            PrintValues();
            return true;
        }
        qWarning().noquote() << "Cannot read" << confPath;
        forgetValues();
        return false;
    }
    if (!autoMode) {
        forgetValues();
        return false;
    }

    const int serial = serialNumber;
    confPath = calibrationFilePath(serial);
    const bool downloaded = updateValuesFromFactory(false);
    // A tick inside the download's error box may have moved on to another serial number, whose
    // load then decided what the window shows.
    if (lastSerial != serial) return false;
    if (!downloaded) {
        forgetValues();
        return false;
    }
    updateFileFromValues(false);
    PrintValues();
    return false;
}

void MainWindow::PrintValues()
{
    if (ui->SerialNumberEdit->text() == kNotAvailable) {
        showNotAvailable();
        return;
    }
    const int r = ui->comboBox->currentIndex();
    if (r < 0 || r >= CalibrationValues::kResolutions) return;
    for (const FieldEntry& entry : fieldMap(*ui, r)) {
        const auto typed = noNumbers.find(entry.index);
        entry.field->setText(typed != noNumbers.end() ? typed->second
                                                      : calibrationValueText(values[entry.index]));
    }
    markNoNumbers(r);
}

void MainWindow::updateTmpValues()
{
    const int r = ui->comboBox->currentIndex();
    if (r < 0 || r >= CalibrationValues::kResolutions) return;
    // Every field of the resolution, not only the edited one; a text that is no number gives 0.
    const QObject* edited = sender();
    for (const FieldEntry& entry : fieldMap(*ui, r)) {
        const QString text = entry.field->text();
        bool number = false;
        values[entry.index] = text.toFloat(&number);
        if (entry.field != edited) continue;
        known.set(entry.index);
        if (number)
            noNumbers.erase(entry.index);
        else
            noNumbers[entry.index] = text;
    }
    markNoNumbers(r);
}

void MainWindow::forgetValues()
{
    values = CalibrationValues::allNaN();
    known.reset();
    noNumbers.clear();
    showNotAvailable();
}

void MainWindow::showNotAvailable()
{
    const std::array<FieldEntry, kFields> fields = fieldMap(*ui, 0);
    for (int i = 0; i < kNotAvailableFields; ++i) fields[i].field->setText(kNotAvailable);
    const int r = ui->comboBox->currentIndex();
    markNoNumbers(r < 0 || r >= CalibrationValues::kResolutions ? 0 : r);
}

void MainWindow::markNoNumbers(int r)
{
    const QString marked = noNumberStyle(*ui);
    for (const FieldEntry& entry : fieldMap(*ui, r)) {
        // Marked while the field shows the text that was typed (not "N/A" over it).
        const auto typed = noNumbers.find(entry.index);
        const bool mark = typed != noNumbers.end() && entry.field->text() == typed->second;
        const QString& sheet = mark ? marked : ui->lineEditStyle;
        if (entry.field->styleSheet() != sheet) entry.field->setStyleSheet(sheet);
    }
}

QString MainWindow::fieldName(int index) const
{
    for (int r = 0; r < CalibrationValues::kResolutions; ++r)
        for (const FieldEntry& entry : fieldMap(*ui, r))
            if (entry.index == index)
                return index == CalibrationValues::kBaseline
                           ? QLatin1String(entry.name)
                           : QStringLiteral("%1 at %2")
                                 .arg(QLatin1String(entry.name), ui->comboBox->itemText(r));
    return QString::number(index);
}
