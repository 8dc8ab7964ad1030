#include "factorydownload.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>

namespace {

using Field = CalibrationValues::ResolutionField;

// Column suffixes and record fields within one resolution, in the order they are read.
struct ColumnSlot {
    const char* suffix;
    Field field;
};
const ColumnSlot kDistortionColumns[] = {{"dist", CalibrationValues::K1Left},
                                         {"dist_k1_right", CalibrationValues::K1Right},
                                         {"dist_k2", CalibrationValues::K2Left},
                                         {"dist_k2_right", CalibrationValues::K2Right}};
const ColumnSlot kIntrinsicColumns[] = {
    {"fx_left", CalibrationValues::FxLeft},   {"fy_left", CalibrationValues::FyLeft},
    {"cx_left", CalibrationValues::CxLeft},   {"cy_left", CalibrationValues::CyLeft},
    {"fx_right", CalibrationValues::FxRight}, {"fy_right", CalibrationValues::FyRight},
    {"cx_right", CalibrationValues::CxRight}, {"cy_right", CalibrationValues::CyRight}};

// A column that is missing, NULL or not numeric reads as 0.0.
float columnValue(const QSqlRecord& row, const QString& name)
{
    const int index = row.indexOf(name);
    if (index < 0) return 0.0f;
    const QVariant value = row.value(index);
    if (value.isNull()) return 0.0f;
    bool ok = false;
    const float number = value.toFloat(&ok);
    return ok ? number : 0.0f;
}

QString columnName(int resolution, const char* suffix)
{
    return QStringLiteral("%1_%2").arg(QLatin1String(kResolutionTags[resolution]),
                                       QLatin1String(suffix));
}

// QSettings splits an unquoted value at commas into a list; a password may hold commas.
QString iniText(const QVariant& value)
{
    if (value.type() == QVariant::StringList) return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

}  // namespace

QString factoryConnectionConfigPath()
{
    const QString fromEnvironment = qEnvironmentVariable("OLLERTON_DB_CONFIG");
    return fromEnvironment.isEmpty() ? QStringLiteral("/etc/orvik/ollerton.conf") : fromEnvironment;
}

bool readFactoryConnectionSettings(const QString& path, FactoryConnectionSettings& settings)
{
    settings = FactoryConnectionSettings();
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        qWarning().noquote()
            << QStringLiteral("ollerton: cannot read the database settings file %1").arg(path);
        return false;
    }
    file.close();

    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        qWarning().noquote()
            << QStringLiteral("ollerton: the database settings file %1 is malformed").arg(path);
        return false;
    }
    for (const char* key : {"host", "user", "password"}) {
        if (!ini.contains(QLatin1String(key))) {
            qWarning().noquote() << QStringLiteral(
                                        "ollerton: the database settings file %1 has no "
                                        "%2 key")
                                        .arg(path, QLatin1String(key));
            return false;
        }
    }
    settings.host = iniText(ini.value(QStringLiteral("host")));
    settings.userName = iniText(ini.value(QStringLiteral("user")));
    settings.password = iniText(ini.value(QStringLiteral("password")));
    const QString database = iniText(ini.value(QStringLiteral("database")));
    if (!database.isEmpty()) settings.databaseName = database;
    settings.loaded = true;
    return true;
}

FactoryConnectionSettings factoryConnectionSettings()
{
    FactoryConnectionSettings settings;
    readFactoryConnectionSettings(factoryConnectionConfigPath(), settings);
    return settings;
}

bool openFactoryConnection(QSqlDatabase& db, const FactoryConnectionSettings& settings)
{
    if (!settings.loaded) return false;
    db.setHostName(settings.host);
    db.setUserName(settings.userName);
    db.setPassword(settings.password);
    db.setDatabaseName(settings.databaseName);
    return db.open();
}

QString factoryQueryText(int serialNumber)
{
    return QStringLiteral("SELECT * FROM calibration_table WHERE `serial_number`=%1")
        .arg(serialNumber);
}

void readFactoryCalibrationRecord(const QSqlRecord& row, CalibrationValues& values)
{
    const int resolutions = CalibrationValues::kResolutions;
    values[CalibrationValues::kBaseline] = columnValue(row, QStringLiteral("baseline"));
    for (int r = 0; r < resolutions; ++r)
        values[CalibrationValues::convergenceIndex(r)] =
            columnValue(row, columnName(r, "convergence"));
    for (int r = 0; r < resolutions; ++r) {
        for (const ColumnSlot& slot : kDistortionColumns) {
            float& entry = values[CalibrationValues::resolutionIndex(r, slot.field)];
            entry = columnValue(row, columnName(r, slot.suffix));
            // Rows without a right k1 (exactly 0.0) use the left sensor's k1.
            if (slot.field == CalibrationValues::K1Right && entry == 0.0f)
                entry = values[CalibrationValues::resolutionIndex(r, CalibrationValues::K1Left)];
        }
    }
    for (int r = 0; r < resolutions; ++r)
        for (const ColumnSlot& slot : kIntrinsicColumns)
            values[CalibrationValues::resolutionIndex(r, slot.field)] =
                columnValue(row, columnName(r, slot.suffix));
    for (int r = 0; r < resolutions; ++r) {
        values[CalibrationValues::rxIndex(r)] = columnValue(row, columnName(r, "Rx"));
        values[CalibrationValues::rzIndex(r)] = columnValue(row, columnName(r, "Rz"));
    }
}

FactoryOutcome fetchOpenFactoryCalibration(QSqlDatabase& db, int serialNumber,
                                           CalibrationValues& values, QSqlError* queryError,
                                           const FactoryProgress& progress)
{
    QSqlQuery query(db);
    if (!query.exec(factoryQueryText(serialNumber))) {
        if (queryError) *queryError = query.lastError();
        return FactoryOutcome::QueryFailed;
    }
    if (progress) progress(30);
    if (!query.next()) return FactoryOutcome::NoRow;
    if (progress) progress(70);
    readFactoryCalibrationRecord(query.record(), values);
    return FactoryOutcome::Success;
}

FactoryOutcome fetchFactoryCalibration(QSqlDatabase& db, const FactoryConnectionSettings& settings,
                                       int serialNumber, CalibrationValues& values)
{
    if (!openFactoryConnection(db, settings)) return FactoryOutcome::ConnectionFailed;
    return fetchOpenFactoryCalibration(db, serialNumber, values);
}

QString factoryFailureText(FactoryOutcome outcome)
{
    switch (outcome) {
        case FactoryOutcome::Success:
            break;
        case FactoryOutcome::ConnectionFailed:
            return QStringLiteral(
                "** FAILURE : Err0001 : Failed to reset - Connection to database failed, please "
                "check "
                "your Internet connection or proxy/firewall configuration");
        case FactoryOutcome::QueryFailed:
            return QStringLiteral(
                "** FAILURE : Err0002 : Failed to reset - Connection to database "
                "failed, please check your proxy/firewall configuration");
        case FactoryOutcome::NoRow:
            return QStringLiteral(
                "** FAILURE : Err0003 : Failed to reset - Invalid Serial Number or "
                "connection to database failed due to proxy/firewall issue");
    }
    return QString();
}
