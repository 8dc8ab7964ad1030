// Locating the test factory database that scripts/test-services starts: its per-case client
// settings files and whether it answers.
#pragma once

#include <QString>

// Creates the process's QCoreApplication unless one exists (the SQL drivers need it).
void ensureCoreApplication();

// The client settings file of one case ("good", "partial", "notable", "nodb", "badpass"), in
// $ORVIK_TEST_SERVICES_DIR/db/conf (default /tmp/orvik-test-services).
QString testDatabaseConfig(const QString& name);

// The generated password of the test database's reader user (empty when it is not running).
QString testDatabasePassword();

// Empty when the test database answers with the "good" settings, else the reason it does not.
// Needs a QCoreApplication.
QString testDatabaseUnavailable();

#define SKIP_WITHOUT_TEST_DATABASE()                                        \
    do {                                                                    \
        const QString reason = testDatabaseUnavailable();                   \
        if (!reason.isEmpty())                                              \
            GTEST_SKIP() << reason.toStdString()                            \
                         << " (start it with scripts/test-services start)"; \
    } while (0)
