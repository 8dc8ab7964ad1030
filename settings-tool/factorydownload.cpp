#include "factorydownload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QFile>
#include <QHash>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>
#include <cmath>
#include <cstring>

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

// A column that is missing, NULL or not numeric reads as 0.0; so does one that is no finite
// number once a float ("nan", "inf", a DOUBLE beyond the float range).
float columnValue(const QSqlRecord& row, const QString& name)
{
    const int index = row.indexOf(name);
    if (index < 0) return 0.0f;
    const QVariant value = row.value(index);
    if (value.isNull()) return 0.0f;
    bool ok = false;
    const float number = value.toFloat(&ok);
    return ok && std::isfinite(number) ? number : 0.0f;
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

// The top-level values of the INI file by key; false when it is malformed. QSettings keeps a
// UTF-8 byte-order mark at the start of the file as three Latin-1 characters of the first key:
// they are not part of it.
bool readTopLevelValues(const QString& path, bool startsWithByteOrderMark,
                        QHash<QString, QString>& values)
{
    static const QString mark = QString::fromLatin1("\xEF\xBB\xBF");
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) return false;
    for (const QString& key : ini.childKeys()) {
        const bool marked = startsWithByteOrderMark && key.startsWith(mark);
        values.insert(marked ? key.mid(mark.size()) : key, iniText(ini.value(key)));
    }
    return true;
}

// An optional time-out in whole seconds (1 to 3600); false when present and not such a number.
bool readTimeout(const QHash<QString, QString>& values, const char* key, int& seconds)
{
    const auto it = values.constFind(QLatin1String(key));
    if (it == values.constEnd()) return true;
    bool ok = false;
    const int v = it->trimmed().toInt(&ok);
    if (!ok || v < 1 || v > 3600) return false;
    seconds = v;
    return true;
}

// Why a refused settings file was looked for where it was: the variable that named it, or the
// variable that names another.
QString configOrigin(const QString& path)
{
    return qEnvironmentVariable("OLLERTON_DB_CONFIG") == path
               ? QStringLiteral("named by OLLERTON_DB_CONFIG")
               : QStringLiteral("OLLERTON_DB_CONFIG may name another file");
}

// One line on Qt's warning output about the settings file at `path`.
void warnAboutConfig(const QString& path, const QString& problem)
{
    qWarning().noquote() << QStringLiteral("ollerton: the database settings file %1 %2 (%3)")
                                .arg(path, problem, configOrigin(path));
}

}  // namespace

QString factoryConnectionConfigPath()
{
    const QString fromEnvironment = qEnvironmentVariable("OLLERTON_DB_CONFIG");
    return fromEnvironment.isEmpty() ? factoryConnectionDefaultConfigPath() : fromEnvironment;
}

QString factoryConnectionDefaultConfigPath() { return QStringLiteral("/etc/orvik/ollerton.conf"); }

bool readFactoryConnectionSettings(const QString& path, FactoryConnectionSettings& settings)
{
    settings = FactoryConnectionSettings();
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::stat(name.constData(), &st) != 0) {
        // A directory on the way that the user may not search hides a file that may exist.
        const int error = errno;
        warnAboutConfig(path, error == ENOENT || error == ENOTDIR
                                  ? QStringLiteral("does not exist")
                                  : QStringLiteral("cannot be reached: %1")
                                        .arg(QString::fromLocal8Bit(std::strerror(error))));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        warnAboutConfig(path, QStringLiteral("is not a regular file"));
        return false;
    }
    // Opened without blocking and checked again: a FIFO put in the file's place since would block
    // an ordinary open for ever. The settings store below opens the file again by name, so a FIFO
    // put there between this check and its read still blocks that read.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        warnAboutConfig(
            path,
            QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    char start[3];
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool marked = regular && ::read(fd, start, sizeof start) == ssize_t(sizeof start) &&
                        std::memcmp(start, "\xEF\xBB\xBF", sizeof start) == 0;
    ::close(fd);
    if (!regular) {
        warnAboutConfig(path, QStringLiteral("is not a regular file"));
        return false;
    }

    QHash<QString, QString> values;
    if (!readTopLevelValues(path, marked, values)) {
        warnAboutConfig(path, QStringLiteral("is malformed"));
        return false;
    }
    for (const char* key : {"host", "user", "password"}) {
        if (!values.contains(QLatin1String(key))) {
            warnAboutConfig(path, QStringLiteral("has no %1 key").arg(QLatin1String(key)));
            return false;
        }
    }
    FactoryConnectionSettings read;
    const struct {
        const char* key;
        int* seconds;
    } timeouts[] = {{"connect_timeout", &read.connectTimeout}, {"read_timeout", &read.readTimeout}};
    for (const auto& t : timeouts) {
        if (!readTimeout(values, t.key, *t.seconds)) {
            warnAboutConfig(path, QStringLiteral("has an invalid %1 (whole seconds, 1 to 3600)")
                                      .arg(QLatin1String(t.key)));
            return false;
        }
    }
    read.host = values.value(QStringLiteral("host"));
    read.userName = values.value(QStringLiteral("user"));
    read.password = values.value(QStringLiteral("password"));
    const QString database = values.value(QStringLiteral("database"));
    if (!database.isEmpty()) read.databaseName = database;
    read.loaded = true;
    settings = read;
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
    // The one driver option: a server that accepts the connection and never answers fails the
    // open or the query instead of blocking for ever.
    db.setConnectOptions(QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1;MYSQL_OPT_READ_TIMEOUT=%2")
                             .arg(settings.connectTimeout)
                             .arg(settings.readTimeout));
    db.setHostName(settings.host);
    db.setUserName(settings.userName);
    db.setPassword(settings.password);
    db.setDatabaseName(settings.databaseName);
    if (db.open()) return true;
    // The boxes say only that the connection failed; the installer and the window's user learn
    // the cause here. The driver's text names the user at most, never the password.
    const QSqlError error = db.lastError();
    QString cause = error.databaseText().trimmed();
    if (cause.isEmpty()) cause = error.driverText().trimmed();
    if (!error.nativeErrorCode().isEmpty())
        cause += QStringLiteral(" (error %1)").arg(error.nativeErrorCode());
    qWarning().noquote() << QStringLiteral(
                                "ollerton: cannot connect to the factory database %1 on %2: %3")
                                .arg(settings.databaseName,
                                     settings.host.isEmpty() ? QStringLiteral("the local host")
                                                             : settings.host,
                                     cause);
    return false;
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
    // A connection lost after the column definitions, before or inside the row, leaves the
    // driver with a result of no columns and no error: a SELECT always has columns, so that is a
    // failed query, not an empty result.
    if (!query.isSelect()) {
        if (queryError)
            *queryError = QSqlError(QStringLiteral("Unable to read the result"),
                                    QStringLiteral("the connection ended before the rows came"),
                                    QSqlError::ConnectionError);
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
