#pragma once
// The preferences window's General pane. Qt has no bindings: every control that edits a preference
// writes it when the user changes it and is refreshed when the preference changes elsewhere. Main thread.

#include <VelkSettingsCore/GeneralPreferences.hpp>

#include <VelkSettingsUI/PreferenceBindings.hpp>
#include <VelkSettingsUI/PreferencesServices.hpp>

#include <QWidget>

#include <functional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QFormLayout;
class QLabel;
class QPushButton;
class QRadioButton;

namespace velk::settings::ui
{

class GeneralPreferencesWidget : public QWidget
{
  public:
    explicit GeneralPreferencesWidget(PreferencesServices& services, QWidget* parent = nullptr);

    // The font sheet, window-modal on this pane's window; answers whether OK was pressed.
    bool showFontSheet();

    QComboBox* downloadLocationButton = nullptr;
    QRadioButton* metaKeyLeftButton = nullptr;
    QRadioButton* metaKeyRightButton = nullptr;
    QRadioButton* metaKeyBothButton = nullptr;
    QCheckBox* useOptionAsMetaCheckBox = nullptr;
    QRadioButton* cursorBlockButton = nullptr;
    QRadioButton* cursorBeamButton = nullptr;
    QRadioButton* cursorUnderlineButton = nullptr;
    QCheckBox* thinStrokesCheckBox = nullptr;
    QLabel* fontLabel = nullptr;
    QPushButton* changeFontButton = nullptr;
    QCheckBox* audibleBellCheckBox = nullptr;
    QCheckBox* dimensionsInTitleCheckBox = nullptr;
    QCheckBox* transferNotificationCheckBox = nullptr;
    QCheckBox* trackOutputCheckBox = nullptr;
    QCheckBox* trackHumanReadableCheckBox = nullptr;
    QLabel* trackOutputPathLabel = nullptr;
    QPushButton* chooseTrackOutputButton = nullptr;
    QPushButton* revealTrackOutputButton = nullptr;

    // The sheet being shown, while it is; tests answer it.
    std::function<void(QDialog&)> onFontSheetShown;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // The constructor's steps: the form's rows from top to bottom.
    void addDownloadsRow(QFormLayout& form);
    void addMetaKeyRows(QFormLayout& form);
    void addCursorRows(QFormLayout& form);
    // The terminal font and thin strokes.
    void addFontRows(QFormLayout& form);
    // The bell, the dimensions in the title and the transfer notification.
    void addTerminalRows(QFormLayout& form);
    void addOutputTrackingRows(QFormLayout& form);
    void loadRadios();
    void downloadItemActivated(int index);

    PreferencesServices& services_;
    GeneralPreferences pane_;
    PreferenceBindings bindings_;
    QButtonGroup* metaKeyGroup_ = nullptr;
};

} // namespace velk::settings::ui
