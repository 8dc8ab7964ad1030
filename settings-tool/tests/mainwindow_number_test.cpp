// The settings window and typed texts that are no number: the record takes them as 0, as the
// settings file reads such a text, but a save is refused with a box that names the fields, and
// each such field is marked while it shows that text.
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>
#include <cmath>

#include "calibrationfile.h"
#include "mainwindow_test_support.h"
#include "seededrows.h"

namespace {

const QString kSaved = QStringLiteral("Infos|Configuration saved");
const QString kReset = QStringLiteral("Infos|Values reset to factory settings");

QString noNumberBox(const QString& named)
{
    return QStringLiteral(
               "Failure|Unable to save configuration - not a number in %1: type a "
               "number, with a point before its decimals")
        .arg(named);
}

// Pixels of the red of the mark in a picture of the field: its text is blue, its frame grey.
int redPixels(QLineEdit* field)
{
    const QImage picture = field->grab().toImage();
    int count = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb p = picture.pixel(x, y);
            if (qRed(p) > 180 && qGreen(p) < 100 && qBlue(p) < 100) ++count;
        }
    return count;
}

class MainWindowNumber : public MainWindowTest {
protected:
    // The window on the file of serial number 321, entry i holding i.
    void openOnFile()
    {
        writeSettings(321, numberedValues(0));
        before = fileBytes(settingsFile(321));
        w.reset();  // one window at a time: each owns the default database connection
        window.reset();
        openWindow();
        window->show();
        w->serial->setText(QStringLiteral("321"));
        tick();
        ASSERT_EQ(redPixels(w->fxLeft), 0);
    }
    QByteArray before;
};

struct TypedCase {
    const char* text;
    bool number;
};

// The record's conversion decides what a number is: a decimal comma, letters, nothing at all and
// a value beyond the float range are none; "nan", blanks around a number and a bare point are.
TEST_F(MainWindowNumber, ATypedTextThatIsNoNumberIsMarkedAndRefused)
{
    const TypedCase cases[] = {{"1400,75", false},  {"abc", false},      {"", false},
                               {"1e40", false},     {"1,400.75", false}, {"nan", true},
                               {" 1400.75 ", true}, {"1400.", true},     {"-inf", true}};
    for (const TypedCase& c : cases) {
        SCOPED_TRACE(c.text);
        openOnFile();
        typeInto(w->fxLeft, QString::fromLatin1(c.text));
        EXPECT_EQ(w->fxLeft->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(redPixels(w->fxLeft) > 0, !c.number);
        EXPECT_EQ(redPixels(w->fyLeft), 0);
        w->save->click();
        if (c.number) {
            EXPECT_EQ(answerer.texts().last(), kSaved);
            const float saved = readSettings(321)[0];
            const float typed = QString::fromLatin1(c.text).toFloat();
            EXPECT_TRUE(saved == typed || (std::isnan(saved) && std::isnan(typed))) << saved;
        } else {
            EXPECT_EQ(answerer.texts().last(),
                      noNumberBox(QStringLiteral("Left Sensor FX at 2208 x 1242 (\"%1\")")
                                      .arg(QString::fromLatin1(c.text))));
            EXPECT_EQ(answerer.boxes().back().icon, QMessageBox::Warning);
            EXPECT_TRUE(answerer.boxes().back().parentlessWithOneOk);
            EXPECT_EQ(fileBytes(settingsFile(321)), before);
        }
    }
}

// Typing a number clears the mark and lets the save go; the record held 0 meanwhile.
TEST_F(MainWindowNumber, TheMarkGoesOnceTheTextIsANumber)
{
    openOnFile();
    typeInto(w->baseline, QStringLiteral("63,5"));
    EXPECT_GT(redPixels(w->baseline), 0);
    QTest::keyClick(w->baseline, Qt::Key_Backspace);
    EXPECT_GT(redPixels(w->baseline), 0);  // "63,"
    QTest::keyClick(w->baseline, Qt::Key_Backspace);
    EXPECT_EQ(redPixels(w->baseline), 0);  // "63"
    w->save->click();
    EXPECT_EQ(answerer.texts(), QStringList{kSaved});
    EXPECT_EQ(readSettings(321)[CalibrationValues::kBaseline], 63.0f);
}

// A field typed at one resolution keeps its text, marked, across a switch of the selector, and the
// box names the resolution it belongs to; several fields are named in the record's order.
TEST_F(MainWindowNumber, TheBoxNamesEveryFieldAndItsResolution)
{
    openOnFile();
    w->resolution->setCurrentIndex(1);
    typeInto(w->convergence, QStringLiteral("abc"));
    typeInto(w->k2Right, QStringLiteral("0.0.1"));
    w->resolution->setCurrentIndex(3);
    typeInto(w->baseline, QStringLiteral("12 mm"));
    EXPECT_EQ(w->convergence->text(),
              calibrationValueText(float(CalibrationValues::convergenceIndex(3))));
    EXPECT_EQ(redPixels(w->convergence), 0);
    w->save->click();
    EXPECT_EQ(answerer.texts(),
              QStringList{noNumberBox(QStringLiteral(
                  "Right Sensor Dist. K2 at 1920 x 1080 (\"0.0.1\"), BaseLine (\"12 mm\"), "
                  "Convergence at 1920 x 1080 (\"abc\")"))});
    EXPECT_EQ(fileBytes(settingsFile(321)), before);

    w->resolution->setCurrentIndex(1);
    EXPECT_EQ(w->convergence->text(), QStringLiteral("abc"));
    EXPECT_GT(redPixels(w->convergence), 0);
    EXPECT_GT(redPixels(w->k2Right), 0);
    EXPECT_EQ(redPixels(w->k1Right), 0);
    typeInto(w->convergence, QStringLiteral("0.5"));
    typeInto(w->k2Right, QStringLiteral("0.01"));
    typeInto(w->baseline, QStringLiteral("12"));
    w->save->click();
    EXPECT_EQ(answerer.texts().last(), kSaved);
    const CalibrationValues saved = readSettings(321);
    EXPECT_EQ(saved[CalibrationValues::convergenceIndex(1)], 0.5f);
    EXPECT_EQ(saved[CalibrationValues::resolutionIndex(1, CalibrationValues::K2Right)], 0.01f);
    EXPECT_EQ(saved[CalibrationValues::kBaseline], 12.0f);
}

// The texts typed for one serial number do not stay with the next: its file, or nothing, replaces
// them, and its save goes through.
TEST_F(MainWindowNumber, ALoadOfAnotherSerialNumberForgetsTheTypedTexts)
{
    writeSettings(322, numberedValues(1000));
    openOnFile();
    typeInto(w->rx, QStringLiteral("abc"));
    w->serial->setText(QStringLiteral("322"));
    tick();
    expectFieldsShow(numberedValues(1000), 0);
    EXPECT_EQ(redPixels(w->rx), 0);
    w->save->click();
    EXPECT_EQ(answerer.texts(), QStringList{kSaved});

    // A serial number without file: the record is forgotten, and with it the typed text.
    typeInto(w->fxLeft, QStringLiteral("abc"));
    w->serial->setText(QStringLiteral("323"));
    tick();
    expectNotAvailable();
    EXPECT_EQ(redPixels(w->fxLeft), 0);
    w->save->click();
    EXPECT_EQ(answerer.texts().last(), notLoadedBox());
}

// The mark is on what the field shows: over the typed text, not over the "N/A" that the window
// shows while the serial field says "N/A".
TEST_F(MainWindowNumber, AFieldThatShowsNotAvailableIsNotMarked)
{
    openWindow();
    window->show();
    typeInto(w->fxLeft, QStringLiteral("abc"));
    EXPECT_GT(redPixels(w->fxLeft), 0);
    w->serial->setText(QStringLiteral("N/A"));
    w->resolution->setCurrentIndex(1);
    w->resolution->setCurrentIndex(0);
    expectNotAvailable();
    EXPECT_EQ(redPixels(w->fxLeft), 0);
}

TEST_F(MainWindowNumber, AFactoryResetReplacesTheTypedTexts)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    writeSettings(12345, numberedValues(0));
    openWindow();
    window->show();
    w->serial->setText(QStringLiteral("12345"));
    tick();
    typeInto(w->cyRight, QStringLiteral("abc"));
    w->factoryReset->click();
    expectFieldsShow(row12345(), 0);
    EXPECT_EQ(redPixels(w->cyRight), 0);
    w->save->click();
    EXPECT_EQ(answerer.texts(), (QStringList{kReset, kSaved}));
    EXPECT_FLOAT_EQ(
        readSettings(12345)[CalibrationValues::resolutionIndex(0, CalibrationValues::CyRight)],
        row12345()[CalibrationValues::resolutionIndex(0, CalibrationValues::CyRight)]);
}

}  // namespace
