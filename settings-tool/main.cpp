// ollerton: control of the camera's parameters. Without arguments it opens the settings window;
// with -help it prints its usage; with -sn <serial> or -factory it installs one camera's settings
// file from the factory database without a window, and its exit status tells the outcome.
#include <unistd.h>

#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <functional>

#include "calibrationfile.h"
#include "calibrationvalues.h"
#include "factorydownload.h"
#include "linuxStereoGrabber.h"
#include "mainwindow.h"
#include "messagebox.h"

namespace {

// Exit statuses of the installer; a shell sees them as 256 + status.
enum ExitStatus {
    kSuccess = 0,
    kConnectionFailed = -1,
    kIncorrectParameters = -2,
    kQueryFailed = -3,
    kNoRow = -4,
    kBadSerialNumber = -5,
    kFileNotWritten = -6,
};

void printUsage()
{
    qDebug().noquote() << "** ollerton : Control of ORVIK Camera Parameters\n";
    qDebug().noquote() << "** Options :";
    qDebug().noquote() << " -help : Display current help.";
    qDebug().noquote() << " -factory : ORVIK must be connected. Detect Serial Number and download "
                          "settings file from database (it will erase existing one).";
    qDebug().noquote() << " -sn <XXXXX> : No need to have ORVIK connected. Download settings file "
                          "regarding XXX serial number from database (it will erase existing one).";
    qDebug().noquote() << QStringLiteral(
                              "** Database settings : read from %1, or from the file that the "
                              "environment variable OLLERTON_DB_CONFIG names (keys host, user, "
                              "password, database, connect_timeout, read_timeout).")
                              .arg(factoryConnectionDefaultConfigPath());
}

int fail(const QString& text, int status)
{
    showMessageBox(QMessageBox::Warning, QStringLiteral("Failure"), text);
    return status;
}

int runWindow(QApplication& app)
{
    MainWindow window;
    window.show();
    return app.exec();
}

// The steps shared by -sn and -factory: `readSerialNumber` gives the serial number once the
// progress dialog shows.
int installSettingsFile(const std::function<int()>& readSerialNumber)
{
    QProgressDialog progress(nullptr);
    progress.setWindowTitle(QStringLiteral("Installation..."));
    progress.setLabelText(QStringLiteral("Extracting configuration files"));
    progress.setValue(0);
    progress.show();
    QCoreApplication::processEvents();
    usleep(200);

    const int serialNumber = readSerialNumber();
    progress.setLabelText(QStringLiteral("ORVIK SN is %1").arg(serialNumber));

    CalibrationValues values;
    values.values.fill(0.0f);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"));
    if (!openFactoryConnection(db, factoryConnectionSettings()))
        return fail(factoryFailureText(FactoryOutcome::ConnectionFailed), kConnectionFailed);

    // Serial numbers start at 1; a camera whose read failed gives -1.
    if (serialNumber <= 0)
        return fail(QStringLiteral("** FAILURE : Err005 : Cannot extract ORVIK serial number.."),
                    kBadSerialNumber);

    qDebug().noquote().nospace() << "- Configuration for Serial Number : " << serialNumber;
    progress.setValue(10);

    QSqlError queryError;
    const FactoryOutcome outcome =
        fetchOpenFactoryCalibration(db, serialNumber, values, &queryError,
                                    [&progress](int percent) { progress.setValue(percent); });
    if (outcome == FactoryOutcome::QueryFailed) {
        qDebug().nospace() << "err : " << queryError;
        return fail(factoryFailureText(outcome), kQueryFailed);
    }
    if (outcome == FactoryOutcome::NoRow) return fail(factoryFailureText(outcome), kNoRow);

    // The file is replaced whole; SUCCESS is printed only once it is in place.
    if (!writeCalibrationFile(calibrationFilePath(serialNumber), values)) {
        qDebug().noquote() << "- FAILURE : Failed to save ORVIK Camera configuration file. Did you "
                              "run in sudo mode?";
        return kFileNotWritten;
    }
    qDebug().noquote() << "- SUCCESS : Managed to save ORVIK Camera configuration file";
    progress.setValue(90);
    usleep(200);
    progress.setValue(100);
    db.close();
    progress.setValue(100);
    progress.close();
    return kSuccess;
}

// -sn <serial>: exactly one further argument, a decimal integer.
int installFromSerialNumber(const QStringList& arguments)
{
    if (arguments.size() != 3)
        return fail(QStringLiteral("Incorrect parameters"), kIncorrectParameters);
    bool ok = false;
    const int serialNumber = arguments.at(2).toInt(&ok, 10);
    if (!ok) return fail(QStringLiteral("Incorrect parameters"), kIncorrectParameters);
    return installSettingsFile([serialNumber] { return serialNumber; });
}

// -factory: the serial number of the attached camera. Without a camera the user is told to run
// the installer again later; that is a notice, not a failure.
int installFromCamera()
{
    int index = -1;
    if (!findDevicePath_linux(index)) {
        showMessageBox(
            QMessageBox::Warning, QStringLiteral("Notice"),
            QStringLiteral("The ORVIK Camera has not been detected during setup. The required "
                           "calibration file has not been downloaded.\nAfter restart, please "
                           "launch the ollerton with -factory parameter."));
        return kSuccess;
    }
    LinuxStereoGrabber grabber(QStringLiteral("/dev/video%1").arg(index).toStdString());
    return installSettingsFile([&grabber] { return grabber.getORVIKSerialNumber(); });
}

}  // namespace

// The "settings" resource bundle (the selector's arrow) is registered for the whole run.
struct SettingsResources {
    SettingsResources() { Q_INIT_RESOURCE(settings); }
    ~SettingsResources() { Q_CLEANUP_RESOURCE(settings); }
};

int main(int argc, char* argv[])
{
    const SettingsResources resources;
    // The usage needs no display: print it before the application connects to one.
    if (argc > 1 && QString::fromLocal8Bit(argv[1]).contains(QLatin1String("help"))) {
        printUsage();
        return kSuccess;
    }

    QApplication app(argc, argv);
    // Plugins are looked up beside the executable, never in the current directory.
    QCoreApplication::addLibraryPath(QCoreApplication::applicationDirPath() +
                                     QStringLiteral("/platforms"));

    // Only the first argument decides, by the words it contains.
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() <= 1) return runWindow(app);
    const QString& first = arguments.at(1);
    if (first.contains(QLatin1String("help"))) {
        printUsage();
        return kSuccess;
    }
    if (first.contains(QLatin1String("sn"))) return installFromSerialNumber(arguments);
    if (first.contains(QLatin1String("factory"))) return installFromCamera();
    return runWindow(app);
}
