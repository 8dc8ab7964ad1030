/*
 * Builds the settings window's form by hand: the constructor fills the style strings and the two
 * fonts, and setupUi creates every widget at a fixed position under the central widget or a group
 * box, then applies style sheets, fonts and texts and connects slots by name. The widget members
 * are null until setupUi runs, so applyFonts and retranslateUi must only be called after it. The
 * widgets belong to Qt's parent chain, ending at the window, and this class never deletes them.
 */
#include "ui_mainwindow.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMetaObject>
#include <QPushButton>
#include <QRect>

namespace {

// The sheet that the serial and firmware fields carry until the field sheet replaces it.
const char kGreyStyle[] = "background-color: rgb(220, 220, 220);";

// Geometry is in the parent's coordinates: a label at QRect(20, 40, 46, 25) in a group box at (0,
// 100) sits at (20, 140) in the central widget.
template <typename W>
W* create(QWidget* parent, const char* objectName, const QRect& geometry)
{
    W* widget = new W(parent);  // owned by its parent
    widget->setObjectName(QString::fromLatin1(objectName));
    widget->setGeometry(geometry);
    return widget;
}

// Returns the source text unchanged when no translator for the "MainWindow" context is installed.
QString translate(const char* text) { return QCoreApplication::translate("MainWindow", text); }

}  // namespace

// Point size 10 for the group titles and 11 for the labels; no other fonts are built here.
Ui_MainWindow::Ui_MainWindow()
    : windowStyle(QStringLiteral("background-color: rgb(255, 255, 255);border : 2px;border-color:"
                                 "rgb(122, 122, 122);border-radius : 4px;")),
      lineEditStyle(QStringLiteral(
          "font-family:'Helvetica'; font-size: 12px;color: rgb(25, 185, 236);border: 1px solid "
          "rgb(70, 70, 70);background-color: rgb(252, 252, 252);selection-color: rgb(252, 252, "
          "252);selection-background-color: rgb(25, 185, 236);")),
      buttonStyle(QStringLiteral(
          "QPushButton{font-family:'Helvetica'; font-weight: bold; font-size: 11px;color : rgb(78, "
          "78, 78);border: 2px solid rgb(25, 185, 236);border-radius:4px;}QPushButton:checked{"
          "color : rgb(255, 255, 255);background-color: rgb(25, 185, 236);border: 2px solid "
          "rgb(78, 78, 78);}QPushButton:hover{color : rgb(255, 255, 255);background-color: rgb(25, "
          "185, 236);border: 2px solid rgb(78, 78, 78);}QPushButton:disabled {color : rgb(180, "
          "180, 180);border: 2px solid rgb(180, 180, 180);background-color: rgb(252, 252, 252);}")),
      comboBoxStyle(QStringLiteral(
          "QComboBox {font-family:'Helvetica'; font-size: 11px;border: 2px solid rgb(25, 185, "
          "236); border-radius: 4px; background-color: rgb(255, 255, 255); color: "
          "rgb(78,78,78);padding-left: 3px;}QComboBox::drop-down {subcontrol-origin: "
          "padding;subcontrol-position: "
          "top right;width: 15px;background-color: rgb(25, 185, 236)}QComboBox::down-arrow { "
          "image: url(:/images/down_arrow.png);padding-left: 3px;height:10px;width:12px;}"
          "QComboBox:disabled {color : rgb(180, 180, 180);border: 2px solid rgb(180, 180, "
          "180);background-color: rgb(252, 252, 252);}")),
      redButtonStyle(QStringLiteral(
          "QPushButton{font-family:'Helvetica'; font-weight: bold; font-size: 11px;color : rgb(78, "
          "78, 78);border: 2px solid rgb(25, 185, 236);border-radius:4px;background-color: "
          "rgb(236, 45, 45);}QPushButton:checked{color : rgb(255, 255, 255);background-color: "
          "rgb(25, 185, 236);border: 2px solid rgb(78, 78, 78);}QPushButton:hover{color : rgb(255, "
          "255, 255);background-color: rgb(25, 185, 236);border: 2px solid rgb(78, 78, 78);}"
          "QPushButton:disabled {color : rgb(180, 180, 180);border: 2px solid rgb(180, 180, "
          "180);background-color: rgb(252, 252, 252);}")),
      toolButtonStyle(QStringLiteral(
          "QToolButton{font-family:'Helvetica'; font-size: 12px;color : rgb(78, 78, 78);border: "
          "2px solid rgb(25, 185, 236);border-radius:4px;}QToolButton:hover{color : rgb(255, 255, "
          "255);background-color: rgb(25, 185, 236);}")),
      toolButtonCheckedStyle(QStringLiteral(
          "QToolButton{font-family:'Helvetica'; font-size: 12px;color : rgb(78, 78, 78);border: "
          "2px solid rgb(78, 78, 78);border-radius:4px;}QToolButton:checked{color : rgb(255, 255, "
          "255);background-color: rgb(25, 185, 236);border: 2px solid rgb(25, 185, 236);}")),
      toolButtonFlatStyle(QStringLiteral(
          "QToolButton{font-family:'Helvetica'; font-size: 12px;color : rgb(25, 185, 236);border: "
          "none;background-color: rgb(255, 255, 255);}QToolButton:hover{color : rgb(78, 78, "
          "78);}")),
      toolButtonSmallStyle(QStringLiteral(
          "QToolButton{font-family:'Helvetica'; font-size: 10px;color : rgb(78, 78, 78);border: "
          "1px solid rgb(25, 185, 236);border-radius:2px;}QToolButton:disabled{color : rgb(180, "
          "180, 180);border: 1px solid rgb(180, 180, 180);}")),
      toolButtonSymbolStyle(QStringLiteral(
          "QToolButton{font-family:'Webdings'; font-size: 16px;color : rgb(78, 78, 78);border: "
          "none;}QToolButton:hover{color : rgb(25, 185, 236);}")),
      checkBoxStyle(QStringLiteral(
          "QCheckBox::indicator {width: 63px;height: 26px;}QCheckBox::indicator:unchecked {image: "
          "url(:/images/OFF_SMALL.png);}QCheckBox::indicator:checked {image: "
          "url(:/images/ON_SMALL.png);}")),
      comboBoxFlatStyle(QStringLiteral(
          "QComboBox {font-family:'Helvetica'; font-size: 12px;border: 1px solid rgb(78, 78, 78); "
          "background-color: rgb(252, 252, 252); color: rgb(78,78,78);}QComboBox::drop-down "
          "{subcontrol-origin: padding;subcontrol-position: top right;width: 15px;border: none;}")),
      sliderStyle(QStringLiteral(
          "QSlider::groove:horizontal {border: 1px solid rgb(180, 180, 180);height: 4px;"
          "background-color: rgb(220, 220, 220);}QSlider::sub-page:horizontal {background-color: "
          "rgb(25, 185, 236);}QSlider::handle:horizontal {image: "
          "url(:/images/slider_handle.png);width: 15px;margin: -15px 0;}")),
      spinBoxStyle(QStringLiteral(
          "QSpinBox {font-family:'Helvetica'; font-size: 12px;color: rgb(25, 185, 236);border: 1px "
          "solid rgb(70, 70, 70);}QSpinBox::up-button {image: url(:/images/plus.png);width: "
          "16px;}QSpinBox::down-button {image: url(:/images/minus.png);width: 16px;}")),
      menuStyle(QStringLiteral(
          "QMenu {font-family:'Helvetica'; font-size: 12px;color: rgb(78, 78, "
          "78);background-color: "
          "rgb(255, 255, 255);border: 1px solid rgb(122, 122, 122);}QMenu::item:selected {color: "
          "rgb(255, 255, 255);background-color: rgb(25, 185, 236);}")),
      boldFont(QStringLiteral("Helvetica"), 10, 75),
      plainFont(QStringLiteral("Helvetica"), 11)
{
}

void Ui_MainWindow::setupUi(QMainWindow* window)
{
    // A name the caller already gave the window is kept.
    if (window->objectName().isEmpty()) window->setObjectName(QStringLiteral("MainWindow"));
    // There is no layout: every widget keeps its absolute geometry, so a larger window only adds
    // empty space around them.
    window->resize(834, 454);

    // Created first because every other widget descends from it; the window takes ownership at
    // setCentralWidget below.
    centralWidget = new QWidget(window);  // the window takes it over below
    centralWidget->setObjectName(QStringLiteral("centralWidget"));

    // Rows step 40 px from y 40 to y 240, so the sixth row ends at 265, inside the box height of
    // 281.
    groupBox = create<QGroupBox>(centralWidget, "groupBox", QRect(0, 100, 261, 281));
    label = create<QLabel>(groupBox, "label", QRect(20, 40, 46, 25));
    label_2 = create<QLabel>(groupBox, "label_2", QRect(20, 80, 46, 25));
    label_3 = create<QLabel>(groupBox, "label_3", QRect(20, 120, 46, 25));
    label_4 = create<QLabel>(groupBox, "label_4", QRect(20, 160, 46, 25));
    label_K1Left = create<QLabel>(groupBox, "label_4", QRect(20, 200, 46, 25));
    label_K2Left = create<QLabel>(groupBox, "label_4", QRect(20, 240, 46, 25));
    fxLeft_Value = create<QLineEdit>(groupBox, "fxLeft_Value", QRect(80, 40, 151, 25));
    fyLeft_Value = create<QLineEdit>(groupBox, "fyLeft_Value", QRect(80, 80, 151, 25));
    COXLeft_Value = create<QLineEdit>(groupBox, "COXLeft_Value", QRect(80, 120, 151, 25));
    COYLeft_Value = create<QLineEdit>(groupBox, "COYLeft_Value", QRect(80, 160, 151, 25));
    K1Left_Value = create<QLineEdit>(groupBox, "COXLeft_Value", QRect(80, 200, 151, 25));
    K2Left_Value = create<QLineEdit>(groupBox, "COYLeft_Value", QRect(80, 240, 151, 25));

    // The right box starts at x 280, 19 px after the left box ends at 261.
    groupBox_2 = create<QGroupBox>(centralWidget, "groupBox_2", QRect(280, 100, 261, 301));
    label_5 = create<QLabel>(groupBox_2, "label_5", QRect(20, 80, 46, 25));
    label_6 = create<QLabel>(groupBox_2, "label_6", QRect(20, 40, 46, 25));
    label_8 = create<QLabel>(groupBox_2, "label_8", QRect(20, 120, 46, 25));
    label_7 = create<QLabel>(groupBox_2, "label_7", QRect(20, 160, 46, 25));
    label_K1Right = create<QLabel>(groupBox_2, "label_8", QRect(20, 200, 46, 25));
    label_K2Right = create<QLabel>(groupBox_2, "label_7", QRect(20, 240, 46, 25));
    fxRight_Value = create<QLineEdit>(groupBox_2, "fxRight_Value", QRect(80, 40, 151, 25));
    fyRight_Value = create<QLineEdit>(groupBox_2, "fyRight_Value", QRect(80, 80, 151, 25));
    // Created before COXRight_Value although it sits lower (y 160 against 120), so focus moves
    // from fy to CY before CX in this group.
    COYRight_Value = create<QLineEdit>(groupBox_2, "COYRight_Value", QRect(80, 160, 151, 25));
    COXRight_Value = create<QLineEdit>(groupBox_2, "COXRight_Value", QRect(80, 120, 151, 25));
    K1Right_Value = create<QLineEdit>(groupBox_2, "COYRight_Value", QRect(80, 200, 151, 25));
    K2Right_Value = create<QLineEdit>(groupBox_2, "COXRight_Value", QRect(80, 240, 151, 25));

    groupBox_3 = create<QGroupBox>(centralWidget, "groupBox_3", QRect(550, 100, 261, 121));
    // The convergence field is created before the baseline field, though the baseline row is above
    // it (y 40 against 80).
    Convergence_Value = create<QLineEdit>(groupBox_3, "Convergence_Value", QRect(150, 80, 83, 25));
    label_9 = create<QLabel>(groupBox_3, "label_9", QRect(30, 80, 95, 25));
    label_10 = create<QLabel>(groupBox_3, "label_10", QRect(30, 40, 95, 25));
    BaseLine_Value = create<QLineEdit>(groupBox_3, "BaseLine_Value", QRect(150, 40, 83, 25));

    FactoryResetButton =
        create<QPushButton>(centralWidget, "FactoryResetButton", QRect(20, 400, 131, 41));
    SaveValuesButton =
        create<QPushButton>(centralWidget, "SaveValuesButton", QRect(180, 400, 131, 41));
    label_11 = create<QLabel>(centralWidget, "label_11", QRect(20, 20, 140, 20));
    SerialNumberEdit =
        create<QLineEdit>(centralWidget, "SerialNumberEdit", QRect(160, 20, 100, 20));
    SerialNumberEdit->setStyleSheet(QString::fromLatin1(kGreyStyle));
    // Read-only lets the user select and copy the serial but not type into it; only code sets its
    // text.
    SerialNumberEdit->setReadOnly(true);

    groupBox_4 = create<QGroupBox>(centralWidget, "groupBox_4", QRect(550, 230, 261, 161));
    label_Rx = create<QLabel>(groupBox_4, "label_13", QRect(30, 40, 95, 25));
    Rx_Value = create<QLineEdit>(groupBox_4, "Distortion_Value", QRect(150, 40, 83, 25));
    label_Rz = create<QLabel>(groupBox_4, "label_13", QRect(30, 80, 95, 25));
    Rz_Value = create<QLineEdit>(groupBox_4, "Distortion_Value", QRect(150, 80, 83, 25));

    label_12 = create<QLabel>(centralWidget, "label_12", QRect(20, 60, 150, 20));
    comboBox = create<QComboBox>(centralWidget, "comboBox", QRect(160, 60, 100, 20));
    label_14 = create<QLabel>(centralWidget, "label_14", QRect(580, 30, 150, 20));
    // Right alignment puts the end of "Firmware Version" at x 730, 10 px before the firmware field
    // at x 740.
    label_14->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    FWEdit = create<QLineEdit>(centralWidget, "FWEdit", QRect(740, 30, 43, 20));
    FWEdit->setStyleSheet(QString::fromLatin1(kGreyStyle));
    FWEdit->setReadOnly(true);
    ORVIKConnectedStatus =
        create<QLabel>(centralWidget, "ORVIKConnectedStatus", QRect(270, 20, 270, 20));
    // The status label gets the default application font made bold, not plainFont, which is why
    // applyFonts leaves it out.
    QFont statusFont;
    statusFont.setBold(true);
    statusFont.setWeight(75);
    ORVIKConnectedStatus->setFont(statusFont);

    window->setCentralWidget(centralWidget);

    // The same sheet goes on the window and on the central widget.
    window->setStyleSheet(windowStyle);
    centralWidget->setStyleSheet(windowStyle);
    comboBox->setStyleSheet(comboBoxStyle);
    FactoryResetButton->setStyleSheet(buttonStyle);
    SaveValuesButton->setStyleSheet(buttonStyle);
    // 18 fields: the 16 value fields plus the serial and firmware fields, so this also replaces
    // the grey sheet set on the last two above.
    for (QLineEdit* field : {fxLeft_Value, fyLeft_Value, COXLeft_Value, COYLeft_Value, K1Left_Value,
                             K2Left_Value, fxRight_Value, fyRight_Value, COXRight_Value,
                             COYRight_Value, K1Right_Value, K2Right_Value, BaseLine_Value,
                             Convergence_Value, Rx_Value, Rz_Value, SerialNumberEdit, FWEdit})
        field->setStyleSheet(lineEditStyle);
    // Fonts come after the style sheets and before the texts.
    applyFonts();

    // Texts are set only once every widget exists; connectSlotsByName needs every child created
    // and named, so it comes last.
    retranslateUi(window);
    QMetaObject::connectSlotsByName(window);
}

void Ui_MainWindow::applyFonts()
{
    // Setting a font on a group box passes it to children that have no font of their own.
    for (QGroupBox* group : {groupBox, groupBox_2, groupBox_3, groupBox_4})
        group->setFont(boldFont);
    // Each label gets its font set explicitly, so it keeps plainFont instead of taking the bold
    // font passed down from its group box.
    for (QLabel* plain : {label, label_2, label_3, label_4, label_K1Left, label_K2Left, label_5,
                          label_6, label_8, label_7, label_K1Right, label_K2Right, label_9,
                          label_10, label_11, label_Rx, label_Rz, label_12, label_14})
        plain->setFont(plainFont);
}

void Ui_MainWindow::retranslateUi(QMainWindow*)
{
    // Can run again after setup, for example when the language changes; it only sets texts and
    // rebuilds the selector.
    groupBox->setTitle(translate("Left Sensor"));
    label->setText(translate("FX"));
    label_2->setText(translate("FY"));
    label_3->setText(translate("CX"));
    label_4->setText(translate("CY"));
    label_K1Left->setText(translate("Dist. K1"));
    label_K2Left->setText(translate("Dist. K2"));
    groupBox_2->setTitle(translate("Right Sensor"));
    // label_5 sits at y 80 and label_6 at y 40, so on screen FX stands above FY as in the left
    // group.
    label_5->setText(translate("FY"));
    label_6->setText(translate("FX"));
    label_8->setText(translate("CX"));
    label_7->setText(translate("CY"));
    label_K1Right->setText(translate("Dist. K1"));
    label_K2Right->setText(translate("Dist. K2"));
    groupBox_3->setTitle(translate("Stereo"));
    // A later call empties the stereo and optional value fields, while the sensor fields keep
    // their values.
    Convergence_Value->setText(QString());
    label_9->setText(translate("Convergence"));
    label_10->setText(translate("BaseLine"));
    BaseLine_Value->setText(QString());
    FactoryResetButton->setText(translate("Factory Reset"));
    SaveValuesButton->setText(translate("Save configuration"));
    label_11->setText(translate("Serial Number"));
    groupBox_4->setTitle(translate("Optionnal"));
    label_Rx->setText(translate("Rx (tilt)"));
    Rx_Value->setText(QString());
    label_Rz->setText(translate("Rz (roll)"));
    Rz_Value->setText(QString());
    label_12->setText(translate("Resolution (Mono)"));
    // Clearing first keeps a second call from adding the four entries again.
    comboBox->clear();
    // Indexes 0 to 3 run from "2208 x 1242" down to "640 x 480", the same order as the 2K, FHD, HD
    // and VGA blocks of kRow12345.
    comboBox->insertItems(0, {translate("2208 x 1242"), translate("1920 x 1080"),
                              translate("1280 x 720"), translate("640 x 480")});
    label_14->setText(translate("Firmware Version"));
    // "-" stays until the window sets a status text.
    ORVIKConnectedStatus->setText(translate("-"));
}
