// The per-camera settings file: an INI file of one key per entry of the record, written and read
// through QSettings. The caller builds the path (calibrationFilePath); nothing here assumes the
// real settings directory, so tests work in temporary directories.
#pragma once

#include <QString>
#include <vector>

#include "calibrationvalues.h"

// The directory of the settings files and the path of one serial number's file,
// "/usr/local/orvik/settings/SN%1.conf" (%1 in decimal, a minus sign when negative).
QString calibrationDirectory();
QString calibrationFileName(int serial);
QString calibrationFilePath(int serial);

// One key of the file: "GROUP/key", the record entry it holds and the value read when absent.
struct CalibrationKey {
    QString key;
    int index;
    float defaultValue;
};

// The keys, one per entry, in the order in which writeCalibrationFile sets them (LEFT_CAM_R then
// RIGHT_CAM_R for R = 2K, FHD, HD, VGA, then STEREO/BaseLine, the CV_R, RX_R and RZ_R).
const std::vector<CalibrationKey>& calibrationKeys();

// The text of a value in the file and in the window's fields: QString("%1").arg(v, 0, 'g', -1),
// six significant digits, "nan", "inf", "-inf".
QString calibrationValueText(float value);

// Writes every key of `values` to `path`, replacing the file whole: a complete temporary file
// in the same directory is renamed over the old one, which keeps its mode and owner (and its
// group when the user may set it: a user who owns the file but is not in its group may still save
// it, the new file then has the user's group, with no more rights than others had). A missing
// directory, with every missing one above it, is created first, as QSettings creates the
// directories leading to its file: an install creates a missing /usr/local/orvik/settings. A
// chain of symbolic links is followed to the file it finally names (at most 40 links), which is
// replaced; the links stay. In a directory that others may write (such as a 1777 one) a link is
// followed only when it belongs to the saving user or to the directory's owner; another's is
// refused, with one line on Qt's warning output. What saves that were killed left in the
// directory (their hidden temporary files and the settings store's lock files beside them) is
// removed first, the files of saves still running kept. Keys added to the old file by hand are gone
// afterwards. Returns true only when the new file is in place; on false (directory or existing file
// not writable, disk full, a file size limit, a longer chain or a loop of links, a refused link)
// the old file is untouched and no temporary file remains. SIGXFSZ is ignored during the write, so
// that a file-size limit fails it.
bool writeCalibrationFile(const QString& path, const CalibrationValues& values);

// Reads every key of the file at `path` into `values`, each absent key taking its default and
// a text that is no number giving 0. Returns false, leaving `values` untouched, when no file
// exists at `path`, when it cannot be read or when it is no regular file (a FIFO or a device is
// refused without blocking; a directory too).
bool readCalibrationFile(const QString& path, CalibrationValues& values);
