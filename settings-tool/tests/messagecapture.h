// Captures the messages of Qt's message handler (qDebug, qWarning) while alive.
#pragma once

#include <QString>
#include <QtGlobal>

class MessageCapture {
public:
    MessageCapture()
    {
        captured().clear();
        previous_ = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture() { qInstallMessageHandler(previous_); }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;
    // Every message so far, each followed by a line break.
    static QString text() { return captured(); }

private:
    static QString& captured()
    {
        static QString all;
        return all;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        captured() += message + QLatin1Char('\n');
    }
    QtMessageHandler previous_;
};
