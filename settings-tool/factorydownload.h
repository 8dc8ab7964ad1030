// Download of a camera's factory calibration from the factory database (MySQL, Qt's QMYSQL
// driver) into a CalibrationValues record, and the settings of that connection.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <functional>

#include "calibrationvalues.h"

class QSqlError;
class QSqlRecord;

// Where and as whom the tool connects. The tool has no built-in value for any of them: they come
// from the connection settings file (readFactoryConnectionSettings). `loaded` is false when that
// file could not be read or lacks a required key; opening then fails as a connection failure.
struct FactoryConnectionSettings {
    QString host;
    QString userName;
    QString password;  // passed to the driver only; never printed or logged
    QString databaseName = QStringLiteral("halvorna_orvikdb");
    int connectTimeout = 10;  // seconds to connect (and be greeted)
    int readTimeout = 30;     // seconds to wait for each answer of the server
    bool loaded = false;
};

// Outcome of a download; the codes are those the user sees.
enum class FactoryOutcome {
    Success,
    ConnectionFailed,  // Err0001: the connection could not be opened
    QueryFailed,       // Err0002: the SELECT failed
    NoRow,             // Err0003: no row for that serial number
};

// Path of the connection settings file: $OLLERTON_DB_CONFIG when set and not empty, else
// the default path "/etc/orvik/ollerton.conf".
QString factoryConnectionConfigPath();
QString factoryConnectionDefaultConfigPath();

// Reads the INI file at `path`: top-level keys host, user, password (all three required),
// database (default "halvorna_orvikdb"), connect_timeout and read_timeout (whole seconds, 1 to
// 3600; default 10 and 30). A UTF-8 byte-order mark at its start is skipped. Returns false, with
// `settings.loaded` false, when the file is missing, unreadable, malformed, lacks a required key
// or holds an invalid time-out; one line on Qt's warning output gives the reason, naming the file
// and OLLERTON_DB_CONFIG (never the password).
bool readFactoryConnectionSettings(const QString& path, FactoryConnectionSettings& settings);

// readFactoryConnectionSettings of factoryConnectionConfigPath().
FactoryConnectionSettings factoryConnectionSettings();

// Sets host, user name, password, database name and the connect and read time-outs on `db` and
// opens it; no port or other option is set. False when the settings were not loaded or the open
// fails (also when the server does not answer within the time-outs); a failed open writes one line
// on Qt's warning output with the driver's cause, the host and the database name (never the
// password).
bool openFactoryConnection(QSqlDatabase& db, const FactoryConnectionSettings& settings);

// The SELECT of one serial number's row.
QString factoryQueryText(int serialNumber);

// Maps one row of calibration_table into `values` (every entry). A column that is missing,
// NULL or not numeric gives 0.0; a right k1 of exactly 0.0 takes the left k1 of its resolution.
void readFactoryCalibrationRecord(const QSqlRecord& row, CalibrationValues& values);

// Progress of a download, as the installer's dialog shows it: 30 after the query ran, 70 once a
// row was found.
using FactoryProgress = std::function<void(int percent)>;

// The steps after the connection is open: runs the query on `db`, steps to the first row and maps
// it into `values`. On failure `values` is unchanged; for QueryFailed `queryError`, when given,
// receives the query's last error. A result cut short by a lost connection (after the column
// definitions, before or inside the row) is QueryFailed, never NoRow.
FactoryOutcome fetchOpenFactoryCalibration(QSqlDatabase& db, int serialNumber,
                                           CalibrationValues& values,
                                           QSqlError* queryError = nullptr,
                                           const FactoryProgress& progress = {});

// The whole download: openFactoryConnection, then fetchOpenFactoryCalibration. On success each
// entry of `values` is overwritten; on any failure they are left as they were. The connection
// is left open after Success, QueryFailed and NoRow (the caller closes it) and was never opened
// after ConnectionFailed.
FactoryOutcome fetchFactoryCalibration(QSqlDatabase& db, const FactoryConnectionSettings& settings,
                                       int serialNumber, CalibrationValues& values);

// The installer's text of a failed outcome, "** FAILURE : Err000n : ..."; the window shows the
// same text without its first twelve characters. Empty for Success.
QString factoryFailureText(FactoryOutcome outcome);
