// The QApplication of the window tests, on the offscreen platform, with the "settings" resource
// bundle registered as ollerton registers it at start.
#pragma once

#include <QApplication>
#include <QByteArray>

inline void registerSettingsResources() { Q_INIT_RESOURCE(settings); }

// Creates the process's QApplication on first use; it lives until the process ends.
inline void ensureWidgetApplication()
{
    static int argc = 1;
    static char name[] = "settings-window-test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);
    registerSettingsResources();
}
