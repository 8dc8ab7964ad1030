// The settings window's texts fit their widgets whole, with the fonts installed here: every label,
// both buttons and every item of the resolution selector, in the window as its constructor sizes
// the fonts. The window keeps its fixed size and geometry, so the texts must fit those, at every
// desktop scale: ctest runs this test at 96, 120, 144 and 192 dpi (QT_FONT_DPI).
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <string>

#include "mainwindow_test_support.h"

namespace {

std::string describe(const QWidget* widget, const QString& text)
{
    const QFontInfo font(widget->font());
    return QStringLiteral("'%1' in %2, %3 %4px at %5 dpi")
        .arg(text, widget->objectName(), font.family())
        .arg(font.pixelSize())
        .arg(widget->logicalDpiY())
        .toStdString();
}

// Pixels of the text colour of the selector (rgb(78, 78, 78), drawn antialiased on white) in a
// picture of it: its border and arrow are blue and white, so only the text counts.
int textPixels(QComboBox* combo)
{
    const QImage picture = combo->grab().toImage();
    int count = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb p = picture.pixel(x, y);
            if (qRed(p) < 160 && qGreen(p) < 160 && qBlue(p) < 160) ++count;
        }
    return count;
}

using MainWindowText = MainWindowTest;

TEST_F(MainWindowText, EveryTextFitsItsWidget)
{
    // The resolution that ctest asks for is the one the window gets.
    const int dpi = qEnvironmentVariableIntValue("QT_FONT_DPI");
    if (dpi > 0) {
        ASSERT_EQ(QGuiApplication::primaryScreen()->logicalDotsPerInchY(), dpi);
    }
    openWindow();
    window->show();  // polished: the style sheets' fonts are in effect
    EXPECT_EQ(window->size(), QSize(834, 454));

    // A label draws its text in its contents rectangle, from its left edge.
    const QStringList statusTexts = {QStringLiteral("-"),
                                     QStringLiteral("ORVIK Detected (Auto Mode)"),
                                     QStringLiteral("No ORVIK Detected (Manual Mode)")};
    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    EXPECT_EQ(labels.size(), 20);
    for (QLabel* label : labels) {
        const QStringList texts = label == w->status ? statusTexts : QStringList{label->text()};
        for (const QString& text : texts) {
            const QFontMetrics metrics(label->font());
            const QRect room = label->contentsRect();
            EXPECT_LE(metrics.horizontalAdvance(text), room.width()) << describe(label, text);
            EXPECT_LE(metrics.height(), room.height()) << describe(label, text);
        }
    }
    for (QGroupBox* group : window->findChildren<QGroupBox*>())
        EXPECT_LE(QFontMetrics(group->font()).horizontalAdvance(group->title()), group->width())
            << describe(group, group->title());

    // A button needs the width of its size hint to show its text with the style's margins around
    // it; a text that fills the button to its borders needs more.
    for (QPushButton* button : {w->factoryReset, w->save}) {
        EXPECT_LE(button->sizeHint().width(), button->width())
            << describe(button, button->text()) << " needs " << button->sizeHint().width();
        EXPECT_LE(QFontMetrics(button->font()).height(), button->height());
    }

    // The selector clips its item's text before the arrow. An item fits when a selector wider by
    // far shows no more of it, and it fits the edit field by the font's measure.
    QComboBox* combo = w->resolution;
    ASSERT_EQ(combo->count(), 4);
    const QSize size = combo->size();
    for (int i = 0; i < combo->count(); ++i) {
        combo->setCurrentIndex(i);
        const QString text = combo->itemText(i);
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.currentText = text;
        const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                           QStyle::SC_ComboBoxEditField, combo);
        EXPECT_LE(QFontMetrics(combo->font()).horizontalAdvance(text), field.width())
            << describe(combo, text);
        EXPECT_LE(QFontMetrics(combo->font()).height(), field.height()) << describe(combo, text);
        const int shown = textPixels(combo);
        combo->resize(size.width() + 200, size.height());
        const int whole = textPixels(combo);
        combo->resize(size);
        EXPECT_GT(shown, 0) << describe(combo, text);
        EXPECT_EQ(shown, whole) << describe(combo, text) << " is cut";
    }
}

}  // namespace
