/*
 * Finds the test services directory from the environment, builds the per-case settings file paths
 * from it, reads the reader password from its credentials file and probes the database. The probe
 * checks in order: the "good" settings file exists, Qt has the QMYSQL driver, then a real
 * connection opens. It runs on a named connection that is removed again, so it leaves no
 * connection behind for the tests.
 */
#include "testdatabase.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlDatabase>
#include <QTextStream>

#include "factorydownload.h"

namespace {

QString servicesDirectory()
{
    // An unset or empty variable both fall back to the default directory.
    const QString dir = qEnvironmentVariable("ORVIK_TEST_SERVICES_DIR");
    return dir.isEmpty() ? QStringLiteral("/tmp/orvik-test-services") : dir;
}

}  // namespace

void ensureCoreApplication()
{
    // Static because QCoreApplication keeps using argc and argv for as long as it lives, which
    // here is the whole process.
    static int argc = 1;
    static char name[] = "settings-test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);  // lives until the process ends
}

QString testDatabaseConfig(const QString& name)
{
    // For "good" with the default directory this gives
    // "/tmp/orvik-test-services/db/conf/good.conf".
    return servicesDirectory() + QStringLiteral("/db/conf/") + name + QStringLiteral(".conf");
}

QString testDatabasePassword()
{
    QFile file(servicesDirectory() + QStringLiteral("/db/conf/credentials"));
    // A missing or unreadable file gives the same empty result as a file without the line.
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QTextStream in(&file);
    const QString prefix = QStringLiteral("ORVIK_TEST_DB_PASSWORD=");
    while (!in.atEnd()) {
        const QString line = in.readLine();
        // The first matching line wins: "ORVIK_TEST_DB_PASSWORD=abc" gives "abc".
        if (line.startsWith(prefix)) return line.mid(prefix.size());
    }
    return QString();
}

QString testDatabaseUnavailable()
{
    if (!QFile::exists(testDatabaseConfig(QStringLiteral("good"))))
        return QStringLiteral("the test factory database is not running");
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QMYSQL")))
        return QStringLiteral("Qt's QMYSQL driver is not installed");
    const QString probe = QStringLiteral("orvik-test-probe");
    bool opened = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), probe);
        FactoryConnectionSettings settings;
        readFactoryConnectionSettings(testDatabaseConfig(QStringLiteral("good")), settings);
        opened = openFactoryConnection(db, settings);
        db.close();
    }
    QSqlDatabase::removeDatabase(probe);
    return opened ? QString()
                  : QStringLiteral("the test factory database does not answer on 127.0.0.1:3306");
}
