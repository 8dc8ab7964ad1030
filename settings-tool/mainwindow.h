// The settings window: finds the camera by itself (a poll every 100 ms), loads that camera's
// settings file, installing it from the factory database when it is missing, and shows the values
// of one resolution at a time for editing, with a factory reset and a save button. Without a
// camera it works on the serial number that the user types.
#pragma once

#include <QMainWindow>
#include <QSqlDatabase>
#include <QString>
#include <bitset>
#include <map>
#include <memory>

#include "calibrationvalues.h"

class QTimer;
class Ui_MainWindow;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

private slots:
    // Writes `values` to the current settings file; a failure is always shown, a success only
    // when `confirm` is true. Refused, with a box, while a field holds a typed text that is no
    // number (the box names the fields) and while some entry was neither loaded nor typed.
    void updateFileFromValues(bool confirm);
    // Downloads the factory row of the serial number in the serial field into `values` and shows
    // it; the success box only when `print` is true, the error boxes always. True on success.
    bool updateValuesFromFactory(bool print);
    void activateFct();
    // The poll: camera, serial number and firmware version; loads the file of a new serial number.
    // When the camera of Auto Mode is unplugged, the status label says "No ORVIK Detected (Manual
    // Mode)" at once, so that it never names a camera that is gone; the firmware field shows "N/A"
    // and the serial field 0 (its "N/A" reads as serial number 0): SN0.conf is loaded if it exists.
    void getFileConf();
    void MakeFactoryReset();
    void MakeSaveConf();
    // Loads the file of the serial number in use, or installs it from the factory database when it
    // is missing and the camera is attached. True when the values came from the file. A serial
    // number without a file in Manual Mode (typed, or 0 after an unplug), a file that cannot be
    // read and a failed install reset the record (forgetValues): the values of the previous
    // serial number are never shown, or saved, as this one's.
    bool ExtractValuesFromFile();
    // Shows the entries of the selected resolution in the 16 value fields; an entry typed as a
    // text that is no number shows that text again, marked.
    void PrintValues();
    // Stores the 16 value fields into the entries of the selected resolution; the entry of the
    // field that the user edited counts as typed. A text that is no number is stored as 0, as the
    // settings file reads it, and its field is marked until it holds a number.
    void updateTmpValues();

private:
    // The record holds nothing for the serial number in use: every entry NaN, "N/A" in the 14
    // fields that hold per-sensor and stereo values.
    void forgetValues();
    void showNotAvailable();
    // Marks the value fields of resolution r that show a typed text that is no number.
    void markNoNumbers(int r);
    // "Left Sensor FX at 2208 x 1242" for an entry of the record ("BaseLine" for the baseline).
    QString fieldName(int index) const;

    int lastSerial = -1;
    std::unique_ptr<Ui_MainWindow> ui;
    QString confPath;
    std::unique_ptr<QTimer> timer;
    bool autoMode = false;
    int serialNumber = -1;
    QSqlDatabase db;
    CalibrationValues values;
    // The entries of `values` that hold something of the serial number in use: loaded from its
    // file or the factory database, or typed by the user. Only a record known whole is saved;
    // the others are NaN or what "N/A" fields gave, and were never the user's.
    std::bitset<CalibrationValues::kCount> known;
    // The entries that the user typed as a text that is no number, with that text: the record
    // holds 0 for them, so a save is refused until each holds a number again. Cleared whenever the
    // record is loaded or forgotten.
    std::map<int, QString> noNumbers;
};
