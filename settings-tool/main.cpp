// ollerton: control of the camera's parameters (window and command line).
#include <QApplication>
#include <QDebug>
#include <QString>

namespace {

void printUsage()
{
    qDebug().noquote() << "** ollerton : Control of ORVIK Camera Parameters\n";
    qDebug().noquote() << "** Options :";
    qDebug().noquote() << " -help : Display current help.";
    qDebug().noquote() << " -factory : ORVIK must be connected. Detect Serial Number and download "
                          "settings file from database (it will erase existing one).";
    qDebug().noquote() << " -sn <XXXXX> : No need to have ORVIK connected. Download settings file "
                          "regarding XXX serial number from database (it will erase existing one).";
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString first = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (first.contains("help")) {
        printUsage();
        return 0;
    }
    printUsage();
    return 0;
}
