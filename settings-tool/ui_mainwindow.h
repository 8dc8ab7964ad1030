// The form of the settings window: 46 widgets at fixed positions in a window of 834 x 454 pixels,
// their texts, fonts and style sheets. MainWindow reads and fills the widgets through the pointers
// below; several widgets share an object name, so they are reached through their members only.
#pragma once

#include <QFont>
#include <QString>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QWidget;

class Ui_MainWindow {
public:
    // Builds the style strings and the two fonts; the widgets come with setupUi.
    Ui_MainWindow();

    // Creates the widgets as children of `window` (named "MainWindow" when it has no name yet),
    // resizes it to 834 x 454 and applies the styles and texts.
    void setupUi(QMainWindow* window);
    // Sets every text through QCoreApplication::translate in the context "MainWindow".
    void retranslateUi(QMainWindow* window);
    // Sets boldFont on the four group boxes and plainFont on the 19 labels other than the status
    // label (again after the window changed their size).
    void applyFonts();

    // The widgets in their order of construction, which is also the focus order. The members of
    // the right group's labels "label_7" and "label_8" are declared in the opposite order.
    QWidget* centralWidget = nullptr;
    QGroupBox* groupBox = nullptr;  // "Left Sensor"
    QLabel* label = nullptr;
    QLabel* label_2 = nullptr;
    QLabel* label_3 = nullptr;
    QLabel* label_4 = nullptr;
    QLabel* label_K1Left = nullptr;  // object name "label_4"
    QLabel* label_K2Left = nullptr;  // object name "label_4"
    QLineEdit* fxLeft_Value = nullptr;
    QLineEdit* fyLeft_Value = nullptr;
    QLineEdit* COXLeft_Value = nullptr;
    QLineEdit* COYLeft_Value = nullptr;
    QLineEdit* K1Left_Value = nullptr;  // object name "COXLeft_Value"
    QLineEdit* K2Left_Value = nullptr;  // object name "COYLeft_Value"
    QGroupBox* groupBox_2 = nullptr;    // "Right Sensor"
    QLabel* label_5 = nullptr;
    QLabel* label_6 = nullptr;
    QLabel* label_7 = nullptr;
    QLabel* label_8 = nullptr;
    QLabel* label_K1Right = nullptr;  // object name "label_8"
    QLabel* label_K2Right = nullptr;  // object name "label_7"
    QLineEdit* fxRight_Value = nullptr;
    QLineEdit* fyRight_Value = nullptr;
    QLineEdit* COYRight_Value = nullptr;
    QLineEdit* COXRight_Value = nullptr;
    QLineEdit* K1Right_Value = nullptr;  // object name "COYRight_Value"
    QLineEdit* K2Right_Value = nullptr;  // object name "COXRight_Value"
    QGroupBox* groupBox_3 = nullptr;     // "Stereo"
    QLineEdit* Convergence_Value = nullptr;
    QLabel* label_9 = nullptr;
    QLabel* label_10 = nullptr;
    QLineEdit* BaseLine_Value = nullptr;
    QPushButton* FactoryResetButton = nullptr;
    QPushButton* SaveValuesButton = nullptr;
    QLabel* label_11 = nullptr;
    QLineEdit* SerialNumberEdit = nullptr;
    QGroupBox* groupBox_4 = nullptr;  // "Optionnal"
    QLabel* label_Rx = nullptr;       // object name "label_13"
    QLineEdit* Rx_Value = nullptr;    // object name "Distortion_Value"
    QLabel* label_Rz = nullptr;       // object name "label_13"
    QLineEdit* Rz_Value = nullptr;    // object name "Distortion_Value"
    QLabel* label_12 = nullptr;
    QComboBox* comboBox = nullptr;
    QLabel* label_14 = nullptr;
    QLineEdit* FWEdit = nullptr;
    QLabel* ORVIKConnectedStatus = nullptr;

    // Style sheets. The first four are applied by setupUi; the others are kept for widgets the
    // window does not have (the images they name are not in the resource bundle). The buttons and
    // the selector use 11 px text: at 12 px the widest sans-serif fonts of a Linux desktop fill
    // "Save configuration" to its border and run "2208 x 1242" under the selector's arrow. The
    // selector's padding (3 px, where the text stood without it) makes the style sheet lay out and
    // draw its text; without one the platform style draws it, in a field that narrows as the
    // desktop's scale grows (at 150 % the text is cut to "2208 x 124").
    QString windowStyle;     // the window and its central widget
    QString lineEditStyle;   // the 16 value fields, the serial and firmware fields
    QString buttonStyle;     // the two push buttons
    QString comboBoxStyle;   // the resolution selector
    QString redButtonStyle;  // the button sheet on a red background
    QString toolButtonStyle;
    QString toolButtonCheckedStyle;
    QString toolButtonFlatStyle;
    QString toolButtonSmallStyle;
    QString toolButtonSymbolStyle;  // in the Webdings font
    QString checkBoxStyle;
    QString comboBoxFlatStyle;
    QString sliderStyle;
    QString spinBoxStyle;
    QString menuStyle;

    QFont boldFont;   // the four group boxes
    QFont plainFont;  // the 19 labels other than the status label
};

namespace Ui {
class MainWindow : public Ui_MainWindow {};
}  // namespace Ui
