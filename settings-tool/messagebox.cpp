/*
 * Runs one modal, parentless, fixed-size message box to completion with Qt's default buttons.
 */
#include "messagebox.h"

void showMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::NoButton, nullptr,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.exec();
}
