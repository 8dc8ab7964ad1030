// The tool's message boxes: modal, no parent, a single OK button, run to completion.
#pragma once

#include <QMessageBox>
#include <QString>

// Shows the box and returns once the user has closed it. The event loop keeps running meanwhile,
// so timers (the window's poll among them) still fire.
void showMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text);
