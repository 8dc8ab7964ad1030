// The settings window's values: showing one resolution at a time, taking the user's edits, saving
// and the factory reset, with their boxes.
#include <sys/mount.h>

#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <cmath>
#include <vector>

#include "calibrationfile.h"
#include "fakecam.h"
#include "mainwindow_test_support.h"
#include "seededrows.h"

namespace {

const QString kSaved = QStringLiteral("Infos|Configuration saved");
const QString kReset = QStringLiteral("Infos|Values reset to factory settings");
const QString kUnwritable =
    QStringLiteral("Failure|Unable to write configuration - you must be in sudo mode");

// Mounts the settings directory read-only inside the test's namespace (root ignores file modes).
class ReadOnlySettings {
public:
    ReadOnlySettings()
    {
        const QByteArray dir = settingsDirectory().toLocal8Bit();
        ok = mount(dir.constData(), dir.constData(), nullptr, MS_BIND, nullptr) == 0 &&
             mount(nullptr, dir.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) ==
                 0;
    }
    ~ReadOnlySettings() { umount(settingsDirectory().toLocal8Bit().constData()); }
    bool ok = false;
};

using MainWindowEdit = MainWindowTest;

TEST_F(MainWindowEdit, TheSelectorShowsTheEntriesOfEachResolution)
{
    writeSettings(321, numberedValues(0.5f));
    openWindow();
    w->serial->setText(QStringLiteral("321"));
    tick();
    for (int r : {0, 1, 2, 3, 1}) {
        w->resolution->setCurrentIndex(r);
        SCOPED_TRACE(r);
        expectFieldsShow(numberedValues(0.5f), r);
        EXPECT_EQ(w->baseline->text(), QStringLiteral("48.5"));  // shared by all four
    }
}

TEST_F(MainWindowEdit, ValuesAreShownWithSixSignificantDigits)
{
    CalibrationValues values = numberedValues(0);
    values[CalibrationValues::resolutionIndex(0, CalibrationValues::FxLeft)] = 1399.876f;
    values[CalibrationValues::kBaseline] = -0.000123456f;
    writeSettings(5, values);
    openWindow();
    w->serial->setText(QStringLiteral("5"));
    tick();
    EXPECT_EQ(w->fxLeft->text(), QStringLiteral("1399.88"));
    EXPECT_EQ(w->baseline->text(), QStringLiteral("-0.000123456"));
}

TEST_F(MainWindowEdit, EditThenSaveWritesTheFieldsOfTheResolution)
{
    writeSettings(321, numberedValues(0));
    openWindow();
    window->show();
    w->serial->setText(QStringLiteral("321"));
    tick();
    w->resolution->setCurrentIndex(2);
    typeInto(w->fxRight, QStringLiteral("701.5"));
    typeInto(w->baseline, QStringLiteral("63"));
    // Switching away and back shows the edits: they are in the record.
    w->resolution->setCurrentIndex(0);
    w->resolution->setCurrentIndex(2);
    EXPECT_EQ(w->fxRight->text(), QStringLiteral("701.5"));
    EXPECT_TRUE(answerer.boxes().empty());

    w->save->click();
    EXPECT_EQ(answerer.texts(), QStringList{kSaved});
    EXPECT_EQ(answerer.boxes()[0].icon, QMessageBox::Information);
    CalibrationValues expected = numberedValues(0);
    expected[CalibrationValues::resolutionIndex(2, CalibrationValues::FxRight)] = 701.5f;
    expected[CalibrationValues::kBaseline] = 63;
    const CalibrationValues saved = readSettings(321);
    for (int i = 0; i < CalibrationValues::kCount; ++i)
        EXPECT_FLOAT_EQ(saved[i], expected[i]) << "entry " << i;
}

// In Manual Mode with nothing loaded, typing into one field stores it, and 0 for the other fields
// of the resolution that show "N/A" (Rx and Rz contribute what they show). The save is refused:
// the record holds entries that nobody loaded or typed, which it would write as 0 and "nan".
TEST_F(MainWindowEdit, TypingOverNotAvailableStoresZeroForTheOtherFields)
{
    openWindow();
    window->show();
    w->rx->setText(QStringLiteral("0.25"));
    typeInto(w->fxLeft, QStringLiteral("700"));
    w->save->click();
    EXPECT_EQ(answerer.texts(), QStringList{notLoadedBox()});
    EXPECT_FALSE(QFileInfo::exists(settingsFile(0)));

    // The record, shown once the selector moves away and back.
    w->resolution->setCurrentIndex(1);
    for (const auto& [field, index] : w->valueFields(1))
        EXPECT_EQ(field->text(), index == CalibrationValues::kBaseline ? "0" : "nan") << index;
    w->resolution->setCurrentIndex(0);
    for (const auto& [field, index] : w->valueFields(0)) {
        const char* shown = field == w->fxLeft ? "700" : field == w->rx ? "0.25" : "0";
        EXPECT_EQ(field->text(), QLatin1String(shown)) << index;
    }
}

// With nothing loaded, the user may still write a file by typing every value: the 16 fields of
// each resolution give all 61 entries (the baseline is shared). The save is refused until the
// last one is typed; a value typed as "nan" is the user's and is saved.
TEST_F(MainWindowEdit, ValuesTypedInEveryResolutionAreSaved)
{
    openWindow();
    window->show();
    const int typedNan = CalibrationValues::resolutionIndex(2, CalibrationValues::K2Right);
    const auto textOf = [&](int index) {
        return index == typedNan ? QStringLiteral("nan") : QString::number(10 + index);
    };
    for (int r = 0; r < CalibrationValues::kResolutions; ++r) {
        w->resolution->setCurrentIndex(r);
        for (const auto& [field, index] : w->valueFields(r)) {
            if (r == 3 && field == w->rz) {
                w->save->click();  // every entry but the last one typed
                EXPECT_EQ(answerer.texts(), QStringList{notLoadedBox()});
                EXPECT_FALSE(QFileInfo::exists(settingsFile(0)));
            }
            typeInto(field, textOf(index));
        }
    }
    w->save->click();
    EXPECT_EQ(answerer.texts(), (QStringList{notLoadedBox(), kSaved}));
    const CalibrationValues saved = readSettings(0);
    for (int i = 0; i < CalibrationValues::kCount; ++i) {
        if (i == typedNan)
            EXPECT_TRUE(std::isnan(saved[i]));
        else
            EXPECT_EQ(saved[i], float(10 + i)) << "entry " << i;
    }
}

// A serial number typed in Manual Mode that has no settings file: the save is refused and the
// previous serial number's file stays as it was. Factory Reset loads the row, which then saves.
TEST_F(MainWindowEdit, ASerialNumberWithoutFileSavesOnlyOnceItsValuesAreLoaded)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    writeSettings(10, numberedValues(10));
    const QByteArray before = fileBytes(settingsFile(10));
    openWindow();
    w->serial->setText(QStringLiteral("10"));
    tick();
    w->serial->setText(QStringLiteral("12345"));
    tick();
    expectNotAvailable();
    w->save->click();
    EXPECT_EQ(answerer.texts(), QStringList{notLoadedBox()});
    EXPECT_FALSE(QFileInfo::exists(settingsFile(12345)));
    EXPECT_EQ(fileBytes(settingsFile(10)), before);

    w->factoryReset->click();
    w->save->click();
    EXPECT_EQ(answerer.texts(), (QStringList{notLoadedBox(), kReset, kSaved}));
    const CalibrationValues saved = readSettings(12345);
    const CalibrationValues row = row12345();
    for (int i = 0; i < CalibrationValues::kCount; ++i)
        EXPECT_FLOAT_EQ(saved[i], row[i]) << "entry " << i;
}

TEST_F(MainWindowEdit, FactoryResetChangesTheFieldsButNotTheFile)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    writeSettings(12345, numberedValues(2000));
    const QByteArray before = fileBytes(settingsFile(12345));
    fakecam::plug(0, fakecam::orvikCamera(12345, 300));
    openWindow();
    expectFieldsShow(numberedValues(2000), 0);
    w->resolution->setCurrentIndex(3);
    w->factoryReset->click();
    EXPECT_EQ(answerer.texts(), QStringList{kReset});
    expectFieldsShow(row12345(), 3);
    EXPECT_EQ(fileBytes(settingsFile(12345)), before);
    tick(5);
    window.reset();
    EXPECT_EQ(fileBytes(settingsFile(12345)), before);
}

TEST_F(MainWindowEdit, AFailedFactoryResetChangesNothing)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    writeSettings(12345, numberedValues(2000));
    fakecam::plug(0, fakecam::orvikCamera(12345, 300));
    openWindow();
    // Ticks run inside the boxes and may download again: the connection is closed before each.
    std::vector<bool> openInsideBox;
    answerer.whileOpen = [&] {
        openInsideBox.push_back(
            QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).isOpen());
    };
    useDatabase(QStringLiteral("badpass"));
    w->factoryReset->click();
    ASSERT_EQ(answerer.boxes().size(), 1u);
    EXPECT_TRUE(answerer.texts()[0].startsWith(QStringLiteral("Infos| Err0001 : Failed to reset")));
    expectFieldsShow(numberedValues(2000), 0);

    // The query fails (no calibration_table): Err0002.
    useDatabase(QStringLiteral("notable"));
    w->factoryReset->click();
    ASSERT_EQ(answerer.boxes().size(), 2u);
    EXPECT_EQ(answerer.texts()[1],
              QStringLiteral("Infos| Err0002 : Failed to reset - Connection to database failed, "
                             "please check your proxy/firewall configuration"));
    EXPECT_EQ(answerer.boxes()[1].icon, QMessageBox::Warning);
    expectFieldsShow(numberedValues(2000), 0);

    // A serial number without factory row: Err0003, the values stay as they were.
    useDatabase(QStringLiteral("good"));
    fakecam::unplug(0);
    writeSettings(99999, numberedValues(99));
    tick();
    w->serial->setText(QStringLiteral("99999"));
    tick();
    w->factoryReset->click();
    ASSERT_EQ(answerer.boxes().size(), 3u);
    EXPECT_EQ(answerer.texts()[2],
              QStringLiteral("Infos| Err0003 : Failed to reset - Invalid Serial Number or "
                             "connection to database failed due to proxy/firewall issue"));
    expectFieldsShow(numberedValues(99), 0);
    EXPECT_EQ(openInsideBox, std::vector<bool>(3, false));
    invoke("MakeSaveConf");
    const CalibrationValues saved = readSettings(99999);
    for (int i = 0; i < CalibrationValues::kCount; ++i) EXPECT_FLOAT_EQ(saved[i], 99 + i);
}

TEST_F(MainWindowEdit, FactoryResetWithNotAvailableQueriesSerialZero)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    openWindow();
    // Serial number 0 is in use; "N/A" reads as 0 too, so the tick loads nothing and keeps it.
    w->serial->setText(QStringLiteral("N/A"));
    tick();
    EXPECT_EQ(w->serial->text(), QStringLiteral("N/A"));
    w->resolution->setCurrentIndex(1);
    expectNotAvailable();
    w->factoryReset->click();
    // The seeded row of serial 0 has a baseline of 1.5; the fields keep saying "N/A".
    EXPECT_EQ(answerer.texts(), QStringList{kReset});
    expectNotAvailable();
    w->serial->setText(QStringLiteral("0"));
    invoke("PrintValues");
    EXPECT_EQ(w->baseline->text(), QStringLiteral("1.5"));
}

TEST_F(MainWindowEdit, AnUnwritableStoreShowsTheFailureBox)
{
    writeSettings(8, numberedValues(8));
    openWindow();
    w->serial->setText(QStringLiteral("8"));
    tick();
    const QByteArray before = fileBytes(settingsFile(8));
    {
        ReadOnlySettings readOnly;
        ASSERT_TRUE(readOnly.ok);
        w->save->click();
    }
    EXPECT_EQ(answerer.texts(), QStringList{kUnwritable});
    EXPECT_EQ(answerer.boxes()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(fileBytes(settingsFile(8)), before);
}

TEST_F(MainWindowEdit, AnInstallIntoAnUnwritableStoreShowsOnlyTheFailureBox)
{
    SKIP_WITHOUT_FACTORY_DATABASE();
    openWindow();
    {
        ReadOnlySettings readOnly;
        ASSERT_TRUE(readOnly.ok);
        fakecam::plug(0, fakecam::orvikCamera(12345, 300));
        tick();
    }
    EXPECT_EQ(answerer.texts(), QStringList{kUnwritable});
    EXPECT_FALSE(QFileInfo::exists(settingsFile(12345)));
    expectFieldsShow(row12345(), 0);  // downloaded, shown, not saved
}

}  // namespace
