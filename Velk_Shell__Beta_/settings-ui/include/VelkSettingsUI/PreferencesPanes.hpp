#pragma once
// The preferences window's General, Tabs, Sync and Advanced panes: thin widgets over the panes'
// decisions (VelkSettingsCore). Qt has no bindings: every control that edits a preference writes it when
// the user changes it and is refreshed when the preference changes elsewhere. Main thread.

#include <VelkSettingsCore/AdvancedPreferences.hpp>
#include <VelkSettingsCore/FontSettings.hpp>
#include <VelkSettingsCore/GeneralPreferences.hpp>
#include <VelkSettingsCore/IdentitiesPane.hpp>
#include <VelkSettingsCore/SyncPreferences.hpp>
#include <VelkSettingsCore/TabsPreferences.hpp>

#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkSync.hpp>

#include <Foundation/NotificationCenter.hpp>
#include <Foundation/ObserverToken.hpp>

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace velk::settings::ui
{

// What the panes work with; the application's come from standardPreferencesServices(), tests give
// their own.
struct PreferencesServices
{
    profiles::VelkPreferences& preferences;
    profiles::UserInteraction& interaction;
    foundation::NotificationCenter& center;
    Workspace& workspace;
    std::function<void(const std::string& url)> openURL;
    profiles::ProfileStack& store;
    profiles::VelkSync& sync;
    IdentitiesPane::Environment identities;
    // The installed fixed-pitch fonts, asked anew for every font sheet.
    std::function<std::unique_ptr<FixedPitchFontCatalog>()> fontCatalog;
    // The wall clock the Sync pane measures the last sync against.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

// Keeps a control in step with a preference both ways; the tokens live as long as the pane.
class PreferenceBindings
{
  public:
    explicit PreferenceBindings(profiles::VelkPreferences& preferences) : preferences_(preferences) {}
    void checkBox(QCheckBox* box, std::string_view property,
                  bool (profiles::VelkPreferences::*getter)() const,
                  void (profiles::VelkPreferences::*setter)(bool));
    // Runs `refresh` now and after every change of the property (on the GUI thread).
    void follow(QObject* context, std::string_view property, const std::function<void()>& refresh);

  private:
    profiles::VelkPreferences& preferences_;
    std::vector<foundation::ObserverToken> tokens_;
};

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
    void loadRadios();
    void downloadItemActivated(int index);

    PreferencesServices& services_;
    GeneralPreferences pane_;
    PreferenceBindings bindings_;
    QButtonGroup* metaKeyGroup_ = nullptr;
};

class TabsPreferencesWidget : public QWidget
{
  public:
    explicit TabsPreferencesWidget(PreferencesServices& services, QWidget* parent = nullptr);

    QComboBox* tabTitlePreferenceButton = nullptr;
    QCheckBox* activeNewTabOrWindowCheckBox = nullptr;
    QCheckBox* doubleClickOpensNewTabCheckBox = nullptr;
    QCheckBox* switchTabsWithShortcutsCheckBox = nullptr;
    QLabel* doubleClickTextField = nullptr;
    QLabel* shiftDoubleClickTextField = nullptr;
    QLabel* optionDoubleClickTextField = nullptr;
    QLabel* optionShiftDoubleClickTextField = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    PreferenceBindings bindings_;
    std::unique_ptr<TabsPreferences> pane_;
};

class SyncPreferencesWidget : public QWidget, private SyncPreferencesView
{
  public:
    explicit SyncPreferencesWidget(PreferencesServices& services, QWidget* parent = nullptr);
    ~SyncPreferencesWidget() override;

    [[nodiscard]] SyncPreferences& pane() { return *pane_; }

    QComboBox* syncServiceTypeButton = nullptr;
    QLabel* folderPathControl = nullptr;
    QLabel* lastSyncedLabel = nullptr;
    QWidget* lastSyncedLabelTopSpacer = nullptr; // its height is the label's top spacing

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void selectServiceTag(int tag) override;
    void showControls(const SyncControls& controls) override;
    void showLastSyncedMoment(const std::string& text) override;
    profiles::WindowHandle window() const override;

    void showFolderPath();

    PreferenceBindings bindings_;
    PreferencesServices& services_;
    QWidget* lastSyncedRow_ = nullptr;
    std::unique_ptr<SyncPreferences> pane_;
    foundation::ObserverToken folderAvailableObserver_;
};

class AdvancedPreferencesWidget : public QWidget
{
  public:
    explicit AdvancedPreferencesWidget(PreferencesServices& services, QWidget* parent = nullptr);

    void openConfigFileSelectionPanel();

    QWidget* firstRow = nullptr; // the access row, never shown
    QCheckBox* toggleCanAccessSystemResourceButton = nullptr;
    QLineEdit* authAgentSockTextField = nullptr;
    QLineEdit* configPathTextField = nullptr;
    QPushButton* chooseConfigFileButton = nullptr;
    QPushButton* manualPageButton = nullptr;

  private:
    AdvancedPreferences pane_;
    PreferenceBindings bindings_;
};

} // namespace velk::settings::ui
