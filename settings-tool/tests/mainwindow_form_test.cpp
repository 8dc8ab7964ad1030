// The settings window's form: widgets, names, geometry, texts, styles, fonts, focus order and the
// resource bundle, on a bare QMainWindow (no camera, no files).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <memory>
#include <vector>

#include "ui_mainwindow.h"
#include "widget_test_support.h"

namespace {

// Each test gets a fresh QMainWindow with the generated form applied to it, so no test sees
// widgets changed by another. The widget application is made once for the suite, before any widget
// is built.
class MainWindowForm : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureWidgetApplication(); }
    void SetUp() override
    {
        // The window has to exist before setupUi, which makes it the parent of the form's widgets.
        // Through that parentage the unique_ptr frees them all with it.
        window = std::make_unique<QMainWindow>();
        ui.setupUi(window.get());
    }

    // The texts of a label, field, button or group box; the current item of a selector.
    static QString textOf(const QWidget* w)
    {
        if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
        if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
        if (auto* b = qobject_cast<const QPushButton*>(w)) return b->text();
        if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title();
        if (auto* c = qobject_cast<const QComboBox*>(w)) return c->currentText();
        return QString();
    }

    std::unique_ptr<QMainWindow> window;
    Ui_MainWindow ui;
};

// One expected widget: the form's pointer, the class name from its meta-object, its objectName,
// its parent, its geometry inside that parent and the text that textOf reads.
struct WidgetRow {
    QWidget* widget;
    const char* className;
    const char* objectName;
    QWidget* parent;  // null: centralWidget's parent is the window
    QRect geometry;
    const char* text;
};

// The 46 widgets of a form in their order of construction.
std::vector<WidgetRow> widgetTable(const Ui_MainWindow& u)
{
    // Rows follow construction order, not screen order. In the right group the FY label comes
    // before the FX label, and the cy field before the cx field. Several object names repeat as
    // the form sets them: three labels are named label_4, and the k1 and k2 fields reuse the cx
    // and cy names.
    return {
        {u.centralWidget, "QWidget", "centralWidget", nullptr, QRect(), ""},
        {u.groupBox, "QGroupBox", "groupBox", u.centralWidget, {0, 100, 261, 281}, "Left Sensor"},
        {u.label, "QLabel", "label", u.groupBox, {20, 40, 46, 25}, "FX"},
        {u.label_2, "QLabel", "label_2", u.groupBox, {20, 80, 46, 25}, "FY"},
        {u.label_3, "QLabel", "label_3", u.groupBox, {20, 120, 46, 25}, "CX"},
        {u.label_4, "QLabel", "label_4", u.groupBox, {20, 160, 46, 25}, "CY"},
        {u.label_K1Left, "QLabel", "label_4", u.groupBox, {20, 200, 46, 25}, "Dist. K1"},
        {u.label_K2Left, "QLabel", "label_4", u.groupBox, {20, 240, 46, 25}, "Dist. K2"},
        {u.fxLeft_Value, "QLineEdit", "fxLeft_Value", u.groupBox, {80, 40, 151, 25}, ""},
        {u.fyLeft_Value, "QLineEdit", "fyLeft_Value", u.groupBox, {80, 80, 151, 25}, ""},
        {u.COXLeft_Value, "QLineEdit", "COXLeft_Value", u.groupBox, {80, 120, 151, 25}, ""},
        {u.COYLeft_Value, "QLineEdit", "COYLeft_Value", u.groupBox, {80, 160, 151, 25}, ""},
        {u.K1Left_Value, "QLineEdit", "COXLeft_Value", u.groupBox, {80, 200, 151, 25}, ""},
        {u.K2Left_Value, "QLineEdit", "COYLeft_Value", u.groupBox, {80, 240, 151, 25}, ""},
        {u.groupBox_2,
         "QGroupBox",
         "groupBox_2",
         u.centralWidget,
         {280, 100, 261, 301},
         "Right Sensor"},
        {u.label_5, "QLabel", "label_5", u.groupBox_2, {20, 80, 46, 25}, "FY"},
        {u.label_6, "QLabel", "label_6", u.groupBox_2, {20, 40, 46, 25}, "FX"},
        {u.label_8, "QLabel", "label_8", u.groupBox_2, {20, 120, 46, 25}, "CX"},
        {u.label_7, "QLabel", "label_7", u.groupBox_2, {20, 160, 46, 25}, "CY"},
        {u.label_K1Right, "QLabel", "label_8", u.groupBox_2, {20, 200, 46, 25}, "Dist. K1"},
        {u.label_K2Right, "QLabel", "label_7", u.groupBox_2, {20, 240, 46, 25}, "Dist. K2"},
        {u.fxRight_Value, "QLineEdit", "fxRight_Value", u.groupBox_2, {80, 40, 151, 25}, ""},
        {u.fyRight_Value, "QLineEdit", "fyRight_Value", u.groupBox_2, {80, 80, 151, 25}, ""},
        {u.COYRight_Value, "QLineEdit", "COYRight_Value", u.groupBox_2, {80, 160, 151, 25}, ""},
        {u.COXRight_Value, "QLineEdit", "COXRight_Value", u.groupBox_2, {80, 120, 151, 25}, ""},
        {u.K1Right_Value, "QLineEdit", "COYRight_Value", u.groupBox_2, {80, 200, 151, 25}, ""},
        {u.K2Right_Value, "QLineEdit", "COXRight_Value", u.groupBox_2, {80, 240, 151, 25}, ""},
        {u.groupBox_3, "QGroupBox", "groupBox_3", u.centralWidget, {550, 100, 261, 121}, "Stereo"},
        {u.Convergence_Value,
         "QLineEdit",
         "Convergence_Value",
         u.groupBox_3,
         {150, 80, 83, 25},
         ""},
        {u.label_9, "QLabel", "label_9", u.groupBox_3, {30, 80, 95, 25}, "Convergence"},
        {u.label_10, "QLabel", "label_10", u.groupBox_3, {30, 40, 95, 25}, "BaseLine"},
        {u.BaseLine_Value, "QLineEdit", "BaseLine_Value", u.groupBox_3, {150, 40, 83, 25}, ""},
        {u.FactoryResetButton,
         "QPushButton",
         "FactoryResetButton",
         u.centralWidget,
         {20, 400, 131, 41},
         "Factory Reset"},
        {u.SaveValuesButton,
         "QPushButton",
         "SaveValuesButton",
         u.centralWidget,
         {180, 400, 131, 41},
         "Save configuration"},
        {u.label_11, "QLabel", "label_11", u.centralWidget, {20, 20, 140, 20}, "Serial Number"},
        {u.SerialNumberEdit,
         "QLineEdit",
         "SerialNumberEdit",
         u.centralWidget,
         {160, 20, 100, 20},
         ""},
        {u.groupBox_4,
         "QGroupBox",
         "groupBox_4",
         u.centralWidget,
         {550, 230, 261, 161},
         "Optionnal"},
        {u.label_Rx, "QLabel", "label_13", u.groupBox_4, {30, 40, 95, 25}, "Rx (tilt)"},
        {u.Rx_Value, "QLineEdit", "Distortion_Value", u.groupBox_4, {150, 40, 83, 25}, ""},
        {u.label_Rz, "QLabel", "label_13", u.groupBox_4, {30, 80, 95, 25}, "Rz (roll)"},
        {u.Rz_Value, "QLineEdit", "Distortion_Value", u.groupBox_4, {150, 80, 83, 25}, ""},
        {u.label_12, "QLabel", "label_12", u.centralWidget, {20, 60, 150, 20}, "Resolution (Mono)"},
        {u.comboBox, "QComboBox", "comboBox", u.centralWidget, {160, 60, 100, 20}, "2208 x 1242"},
        {u.label_14, "QLabel", "label_14", u.centralWidget, {580, 30, 150, 20}, "Firmware Version"},
        {u.FWEdit, "QLineEdit", "FWEdit", u.centralWidget, {740, 30, 43, 20}, ""},
        {u.ORVIKConnectedStatus,
         "QLabel",
         "ORVIKConnectedStatus",
         u.centralWidget,
         {270, 20, 270, 20},
         "-"},
    };
}

// The sixteen editable value fields. The two tests that use this list check each field alone, so
// its order is not construction order and does not matter.
std::vector<QLineEdit*> valueFields(const Ui_MainWindow& ui)
{
    return {ui.fxLeft_Value,   ui.fyLeft_Value,   ui.COXLeft_Value,     ui.COYLeft_Value,
            ui.K1Left_Value,   ui.K2Left_Value,   ui.fxRight_Value,     ui.fyRight_Value,
            ui.COXRight_Value, ui.COYRight_Value, ui.K1Right_Value,     ui.K2Right_Value,
            ui.BaseLine_Value, ui.Rx_Value,       ui.Convergence_Value, ui.Rz_Value};
}

TEST_F(MainWindowForm, EveryWidgetHasItsClassNameParentGeometryAndText)
{
    const std::vector<WidgetRow> table = widgetTable(ui);
    // The size is asserted first, so a table out of step with the form stops the test before the
    // loop.
    ASSERT_EQ(table.size(), 46u);
    for (const WidgetRow& row : table) {
        QWidget* w = row.widget;
        // A null member would crash at metaObject(), so this assertion ends the test instead.
        ASSERT_NE(w, nullptr) << row.objectName;
        SCOPED_TRACE(row.objectName);
        EXPECT_STREQ(w->metaObject()->className(), row.className);
        EXPECT_EQ(w->objectName(), QLatin1String(row.objectName));
        // A null parent in the table means the window itself, since the central widget hangs
        // directly under the main window.
        EXPECT_EQ(w->parentWidget(), row.parent ? row.parent : window.get());
        // Geometry is compared only for widgets placed inside a parent. The central widget's
        // position comes from the main window, so its empty QRect is never compared.
        if (row.parent) {
            EXPECT_EQ(w->geometry(), row.geometry);
        }
        EXPECT_EQ(textOf(w), QString::fromUtf8(row.text));
    }
    EXPECT_EQ(window->centralWidget(), ui.centralWidget);
    EXPECT_EQ(window->objectName(), QStringLiteral("MainWindow"));
    EXPECT_EQ(window->size(), QSize(834, 454));
    EXPECT_TRUE(window->windowTitle().isEmpty() ||
                window->windowTitle() == QCoreApplication::applicationName());
}

// For each pair of table rows with the same parent, the earlier row must come earlier in that
// parent's children list. Both loops start at 1, which skips the central widget, whose siblings
// are the main window's own parts. For example, label_5 (FY) must precede label_6 (FX) among
// groupBox_2's children.
TEST_F(MainWindowForm, WidgetsAreCreatedInTheTableOrder)
{
    // Every parent lists its children in the order they were created.
    const std::vector<WidgetRow> table = widgetTable(ui);
    for (size_t i = 1; i < table.size(); ++i) {
        const WidgetRow& row = table[i];
        const QObjectList siblings = row.widget->parentWidget()->children();
        for (size_t j = 1; j < i; ++j) {
            const WidgetRow& earlier = table[j];
            // Rows under the central widget are compared too, since they all share the same
            // non-null parent.
            if (earlier.parent != row.parent) continue;
            EXPECT_LT(siblings.indexOf(earlier.widget), siblings.indexOf(row.widget))
                << earlier.objectName << " after " << row.objectName;
        }
    }
}

// The repeated names counted here: groupBox holds label_4, label_K1Left and label_K2Left, all
// named label_4, which makes 3. Each of the other names covers two labels. Code must reach these
// widgets through the ui members, because a lookup by name is ambiguous.
TEST_F(MainWindowForm, RepeatedObjectNamesAreReachedThroughTheirMembers)
{
    EXPECT_EQ(ui.groupBox->findChildren<QLabel*>(QStringLiteral("label_4")).size(), 3);
    EXPECT_EQ(ui.groupBox_2->findChildren<QLabel*>(QStringLiteral("label_8")).size(), 2);
    EXPECT_EQ(ui.groupBox_2->findChildren<QLabel*>(QStringLiteral("label_7")).size(), 2);
    EXPECT_EQ(ui.groupBox_4->findChildren<QLabel*>(QStringLiteral("label_13")).size(), 2);
    const QList<QLineEdit*> rotations =
        ui.groupBox_4->findChildren<QLineEdit*>(QStringLiteral("Distortion_Value"));
    // findChildren returns the fields in creation order, so Rx comes before Rz.
    EXPECT_EQ(rotations, (QList<QLineEdit*>{ui.Rx_Value, ui.Rz_Value}));
    // A look-up by name finds the first of each pair: the cx and cy fields, not k1 and k2.
    EXPECT_EQ(ui.groupBox->findChild<QLineEdit*>(QStringLiteral("COXLeft_Value")),
              ui.COXLeft_Value);
    EXPECT_EQ(ui.groupBox_2->findChild<QLineEdit*>(QStringLiteral("COYRight_Value")),
              ui.COYRight_Value);
}

// Value fields start empty and editable. The serial and firmware fields start empty but read-only,
// since the window fills them in.
TEST_F(MainWindowForm, StartsEmptyWithReadOnlySerialAndFirmwareFields)
{
    for (QLineEdit* field : valueFields(ui)) {
        EXPECT_TRUE(field->text().isEmpty()) << field->objectName().toStdString();
        EXPECT_FALSE(field->isReadOnly()) << field->objectName().toStdString();
    }
    EXPECT_TRUE(ui.SerialNumberEdit->text().isEmpty());
    EXPECT_TRUE(ui.FWEdit->text().isEmpty());
    EXPECT_TRUE(ui.SerialNumberEdit->isReadOnly());
    EXPECT_TRUE(ui.FWEdit->isReadOnly());
    // Four resolutions, and the largest is selected at start.
    ASSERT_EQ(ui.comboBox->count(), 4);
    EXPECT_EQ(ui.comboBox->currentIndex(), 0);
    const QStringList items = {QStringLiteral("2208 x 1242"), QStringLiteral("1920 x 1080"),
                               QStringLiteral("1280 x 720"), QStringLiteral("640 x 480")};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ui.comboBox->itemText(i), items[i]);
    EXPECT_EQ(ui.ORVIKConnectedStatus->text(), QStringLiteral("-"));
    EXPECT_EQ(ui.label_14->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
}

TEST_F(MainWindowForm, StyleSheetsAndFontsAreApplied)
{
    // The window and its central widget both carry the same white sheet.
    EXPECT_EQ(window->styleSheet(), ui.windowStyle);
    EXPECT_EQ(ui.centralWidget->styleSheet(), ui.windowStyle);
    EXPECT_TRUE(ui.windowStyle.startsWith(QStringLiteral("background-color: rgb(255, 255, 255);")));
    std::vector<QLineEdit*> fields = valueFields(ui);
    fields.push_back(ui.SerialNumberEdit);
    fields.push_back(ui.FWEdit);  // their grey creation sheet is replaced
    for (QLineEdit* field : fields)
        EXPECT_EQ(field->styleSheet(), ui.lineEditStyle) << field->objectName().toStdString();
    EXPECT_EQ(ui.FactoryResetButton->styleSheet(), ui.buttonStyle);
    EXPECT_EQ(ui.SaveValuesButton->styleSheet(), ui.buttonStyle);
    EXPECT_EQ(ui.comboBox->styleSheet(), ui.comboBoxStyle);
    EXPECT_TRUE(ui.comboBoxStyle.contains(QStringLiteral("url(:/images/down_arrow.png)")));

    // The red sheet is the button sheet with a red background in its first block.
    QString red = ui.buttonStyle;
    // The red background is inserted before the closing brace of the first block, just ahead of
    // the :checked block. If that marker text is missing, nothing is replaced and the comparison
    // fails.
    red.replace(QStringLiteral("border-radius:4px;}QPushButton:checked"),
                QStringLiteral("border-radius:4px;background-color: rgb(236, 45, 45);}"
                               "QPushButton:checked"));
    EXPECT_EQ(ui.redButtonStyle, red);
    // The other sheets are built but worn by no widget.
    for (const QString* unused :
         {&ui.redButtonStyle, &ui.toolButtonStyle, &ui.toolButtonCheckedStyle,
          &ui.toolButtonFlatStyle, &ui.toolButtonSmallStyle, &ui.toolButtonSymbolStyle,
          &ui.checkBoxStyle, &ui.comboBoxFlatStyle, &ui.sliderStyle, &ui.spinBoxStyle,
          &ui.menuStyle}) {
        // An empty sheet would equal the empty sheet of every widget that has none, so each one
        // must first have content before the check below means anything.
        EXPECT_FALSE(unused->isEmpty());
        for (QWidget* w : window->findChildren<QWidget*>()) EXPECT_NE(w->styleSheet(), *unused);
    }
    EXPECT_TRUE(ui.toolButtonSymbolStyle.contains(QStringLiteral("Webdings")));
    EXPECT_TRUE(ui.checkBoxStyle.contains(QStringLiteral("OFF_SMALL.png")) &&
                ui.checkBoxStyle.contains(QStringLiteral("ON_SMALL.png")));
    EXPECT_TRUE(ui.sliderStyle.contains(QStringLiteral("slider_handle.png")));
    EXPECT_TRUE(ui.spinBoxStyle.contains(QStringLiteral("plus.png")) &&
                ui.spinBoxStyle.contains(QStringLiteral("minus.png")));

    // The bold font is checked by its weight value, the plain one by bold() alone, since the plain
    // font leaves weight unset.
    EXPECT_EQ(ui.boldFont.family(), QStringLiteral("Helvetica"));
    EXPECT_EQ(ui.boldFont.pointSize(), 10);
    EXPECT_EQ(ui.boldFont.weight(), 75);
    EXPECT_EQ(ui.plainFont.family(), QStringLiteral("Helvetica"));
    EXPECT_EQ(ui.plainFont.pointSize(), 11);
    EXPECT_FALSE(ui.plainFont.bold());
    // A widget's font merges what its own font sets with its parent's: the labels inside the
    // group boxes take the boxes' weight, since the plain font sets none.
    for (QGroupBox* group : {ui.groupBox, ui.groupBox_2, ui.groupBox_3, ui.groupBox_4}) {
        EXPECT_EQ(group->font().family(), QStringLiteral("Helvetica"));
        EXPECT_EQ(group->font().pointSize(), 10);
        EXPECT_EQ(group->font().weight(), 75);
    }
    // Every label except the status label is counted. The six in each sensor group, two in Stereo,
    // two in Optionnal and three on the central widget make 19. The count proves that the loop
    // reached them all.
    int plainLabels = 0;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label == ui.ORVIKConnectedStatus) continue;
        EXPECT_EQ(label->font().family(), QStringLiteral("Helvetica"));
        EXPECT_EQ(label->font().pointSize(), 11) << label->objectName().toStdString();
        ++plainLabels;
    }
    EXPECT_EQ(plainLabels, 19);
    // The status label has its own bold font, with both bold() and the weight value checked.
    EXPECT_TRUE(ui.ORVIKConnectedStatus->font().bold());
    EXPECT_EQ(ui.ORVIKConnectedStatus->font().weight(), 75);
    // Its family is the default font's, not Helvetica: its font sets no family.
    EXPECT_EQ(ui.ORVIKConnectedStatus->font().family(), QFont().family());
}

// The focus chain is walked from the first left field, keeping only line edits, until it returns
// to the start. Read-only fields stay in the chain, so the serial field sits between BaseLine and
// Rx, and the firmware field comes last. All eighteen follow the table's construction order.
TEST_F(MainWindowForm, FocusFollowsTheOrderOfConstruction)
{
    // The tab chain of the fields, from the first left field: in the right group the cy field
    // comes before the cx field above it.
    std::vector<QWidget*> chain;
    QWidget* w = ui.fxLeft_Value;
    do {
        if (qobject_cast<QLineEdit*>(w)) chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != ui.fxLeft_Value && chain.size() < 40);
    const std::vector<QWidget*> expected = {
        ui.fxLeft_Value,      ui.fyLeft_Value,   ui.COXLeft_Value,    ui.COYLeft_Value,
        ui.K1Left_Value,      ui.K2Left_Value,   ui.fxRight_Value,    ui.fyRight_Value,
        ui.COYRight_Value,    ui.COXRight_Value, ui.K1Right_Value,    ui.K2Right_Value,
        ui.Convergence_Value, ui.BaseLine_Value, ui.SerialNumberEdit, ui.Rx_Value,
        ui.Rz_Value,          ui.FWEdit};
    EXPECT_EQ(chain, expected);
}

// This test has no fixture, so it makes the widget application itself before loading from the
// resource bundle.
TEST(SettingsResources, TheSelectorArrowIsAWhiteTriangleOnTransparency)
{
    ensureWidgetApplication();
    const QImage arrow(QStringLiteral(":/images/down_arrow.png"));
    // A null image means the resource path did not resolve, and every pixel check after it would
    // be meaningless.
    ASSERT_FALSE(arrow.isNull());
    EXPECT_EQ(arrow.size(), QSize(15, 8));
    // Without an alpha channel every pixel reads as opaque, so the transparency checks could not
    // pass.
    ASSERT_TRUE(arrow.hasAlphaChannel());
    // The image is 15 by 8, a triangle pointing down. Its bottom row is clear except at the tip in
    // column 7.
    EXPECT_EQ(qAlpha(arrow.pixel(0, 7)), 0);  // lower corners are transparent
    EXPECT_EQ(qAlpha(arrow.pixel(14, 7)), 0);
    EXPECT_EQ(arrow.pixel(7, 1), qRgba(255, 255, 255, 255));  // the wide top is white
    EXPECT_EQ(arrow.pixel(7, 6), qRgba(255, 255, 255, 255));  // down to the tip
    // Column 2 of row 6 lies outside the narrowing left edge, near the tip.
    EXPECT_EQ(qAlpha(arrow.pixel(2, 6)), 0);
}

}  // namespace
