// The settings window's factory reset when the connection fails: the user sees the Err0001 box,
// and the cause, the host and the database name go to standard error as for the installer, never
// the password.
#include <QFile>
#include <QPushButton>

#include "factorydownload.h"
#include "fakecam.h"
#include "mainwindow_test_support.h"
#include "messagecapture.h"
#include "testdatabase.h"

namespace {

class WindowFactoryFailure : public MainWindowTest {};

TEST_F(WindowFactoryFailure, FailedConnectionSaysWhyBesideTheBox)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    writeSettings(12345, numberedValues(2000));
    fakecam::plug(0, fakecam::orvikCamera(12345, 300));
    openWindow();
    useDatabase(QStringLiteral("badpass"));
    FactoryConnectionSettings settings;
    ASSERT_TRUE(
        readFactoryConnectionSettings(testDatabaseConfig(QStringLiteral("badpass")), settings));
    QString messages;
    {
        MessageCapture capture;
        w->factoryReset->click();
        messages = MessageCapture::text();
    }
    ASSERT_EQ(answerer.boxes().size(), 1u);
    EXPECT_TRUE(answerer.texts()[0].startsWith(QStringLiteral("Infos| Err0001 : Failed to reset")));
    EXPECT_TRUE(messages.contains(QStringLiteral(
        "ollerton: cannot connect to the factory database halvorna_orvikdb on 127.0.0.1: Access "
        "denied for user 'orvik_reader'@'127.0.0.1' (using password: YES) (error 1045)\n")))
        << messages.toStdString();
    EXPECT_FALSE(messages.contains(settings.password)) << "the password was printed";
    expectFieldsShow(numberedValues(2000), 0);
}

}  // namespace
