#pragma once
// The profile editor and its tabs as Qt widgets: thin views over the decisions of VelkSettingsCore. Each
// field writes the edited profile (in the editor's own context) as the user types and reads it back
// when the profile arrives; nothing reaches the store before Save. Alerts and panels run from the
// widgets' slots. Main thread only.

#include <VelkSettingsCore/AdvancedEditing.hpp>
#include <VelkSettingsCore/ConnectionEditing.hpp>
#include <VelkSettingsCore/GeneralEditing.hpp>
#include <VelkSettingsCore/ProfileEditor.hpp>

#include <VavuDud/ThemeManager.hpp>
#include <VelkAppUI/TabTitle.hpp>

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QCompleter;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QStackedWidget;
class QTextBrowser;
class QTextDocument;
class QTreeView;

namespace velk::settings::ui
{

// What the editor and its tabs are made with.
struct EditorServices
{
    derodata::PersistentContainer& store;
    profiles::UserInteraction& interaction;
    SyncPauseCounter& syncPause;
    profiles::AppGroupContainer& container;
    foundation::UserDefaults& defaults;
    const profiles::SSHClientConfig& catalogue;
    vavudud::view::ThemeManager& themes;
};

// The invalid-data marker beside a field.
[[nodiscard]] QLabel* makeInvalidDataMarker(QWidget* parent, const QString& objectName);

// The theme and icon choosers shared by the General tab and the local-shell editor.
class AppearanceChoosers
{
  public:
    AppearanceChoosers(QWidget* parent, vavudud::view::ThemeManager& themes);
    void load(const ProfilePtr& profile);
    QComboBox* themePopUp = nullptr;
    QComboBox* iconPopUp = nullptr;

  private:
    ProfilePtr profile_;
};

// The shell group of the first tab: what the tab does when its session ends, the terminal type it
// declares, and the terminal's keyboard and locale switches (the profile's shell options).
class ShellOptionsGroup
{
  public:
    ShellOptionsGroup(QWidget* parent, QFormLayout* layout);
    void load(const ProfilePtr& profile);
    QComboBox* closeOnExitPopUp = nullptr;
    QComboBox* terminalTypeComboBox = nullptr;
    QCheckBox* deleteSendsControlHCheckBox = nullptr;
    QCheckBox* applicationKeypadCheckBox = nullptr;
    QCheckBox* setLocaleCheckBox = nullptr;

  private:
    ProfilePtr profile_;
};

class GeneralTabWidget : public QWidget, public GeneralEditingView
{
  public:
    GeneralTabWidget(GeneralEditing& editing, vavudud::view::ThemeManager& themes, QWidget* parent = nullptr);
    // Fills the fields from the tab's profile.
    void reload();

    bool hasWindow() const override { return window() != nullptr; }
    void endEditing() override;
    void focusAddressField() override;
    void focusPortField() override;
    void scrollToTop() override;

    QLineEdit* addressField = nullptr;
    QLineEdit* portField = nullptr;
    QLineEdit* userField = nullptr;
    QLabel* addressMarker = nullptr;
    QLabel* portMarker = nullptr;
    QScrollArea* scrollArea = nullptr;
    AppearanceChoosers* choosers = nullptr;
    ShellOptionsGroup* shellOptions = nullptr;

  private:
    // Shows what the profile holds now (after a change made elsewhere: a merged save, another tab).
    void refreshFields();

    GeneralEditing& editing_;
    std::unique_ptr<AppearanceChoosers> choosers_;
    std::unique_ptr<ShellOptionsGroup> shellOptions_;
    std::vector<foundation::ObserverToken> tokens_;
    std::vector<derodata::Subscription> subscriptions_;
};

class LocalShellTabWidget : public QWidget
{
  public:
    LocalShellTabWidget(LocalShellEditing& editing, vavudud::view::ThemeManager& themes,
                        QWidget* parent = nullptr);
    void reload();

    QLineEdit* runCommandField = nullptr;
    QLineEdit* workingDirectoryField = nullptr;
    ShellOptionsGroup* shellOptions = nullptr;

  private:
    LocalShellEditing& editing_;
    std::unique_ptr<AppearanceChoosers> choosers_;
    std::unique_ptr<ShellOptionsGroup> shellOptions_;
};

class ConnectionTabWidget : public QWidget
{
  public:
    ConnectionTabWidget(ConnectionEditing& editing, QWidget* parent = nullptr);
    // Radios and choosers from the profile (the tab is about to show it).
    void reload();

    QRadioButton* familyIPv4Radio = nullptr;
    QRadioButton* familyIPv6Radio = nullptr;
    QRadioButton* familyAnyRadio = nullptr;
    QComboBox* privateKeyPopUp = nullptr;
    QComboBox* certificatePopUp = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void fillChooser(QComboBox* chooser, const profiles::AppGroupContainer::Identities& identities,
                     const std::optional<std::string>& selected);
    void chooserActivated(QComboBox* chooser, profiles::IdentityKind kind, int index);

    ConnectionEditing& editing_;
    std::vector<foundation::ObserverToken> tokens_;
    bool reloading_ = false;
};

class OptionsItemModel;

class AdvancedTabWidget : public QWidget
{
  public:
    AdvancedTabWidget(AdvancedEditing& editing, QWidget* parent = nullptr);
    ~AdvancedTabWidget() override;
    // The profile's values again, groups open, the default help.
    void reload();
    // Replaces the help pane's text with the default help for the appearance.
    void resetQuickHelp(bool darkAppearance);
    // The Markdown shown in the help pane.
    [[nodiscard]] const std::string& helpMarkdown() const { return helpMarkdown_; }
    // Removes the options of the rows a command applies to (the clicked row alone when it is not selected).
    void deleteOptions(std::optional<int> clickedRow);

    QTreeView* outlineView = nullptr;
    QTextBrowser* helpTextView = nullptr;
    [[nodiscard]] OptionsItemModel* itemModel() const { return model_; }

  protected:
    void changeEvent(QEvent* event) override;
    // The option names get their width once the outline has one (a hidden outline measures nothing).
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showHelp(const std::string& markdown);
    void selectionChanged();
    void doubleClicked(const QModelIndex& index);
    void openChoiceEditors();
    // The option column as wide as its longest name.
    void fitOptionNames();

    AdvancedEditing& editing_;
    OptionsItemModel* model_ = nullptr;
    std::unique_ptr<QTextDocument> helpDocument_;
    std::string helpMarkdown_;
};

// The editor: name, tags, three tab buttons over the tabs, Save and Delete.
class HostSettingsWidget : public QWidget, public ProfileEditorView
{
  public:
    explicit HostSettingsWidget(EditorServices services, QWidget* parent = nullptr);
    ~HostSettingsWidget() override;

    // Once, before the editor is shown (see ProfileEditor::configure).
    void configure(const ProfilePtr& profile, EditorMode mode, ProfileEditor::GoBack goBack,
                   const std::shared_ptr<profiles::Tag>& tag, bool localShell);

    [[nodiscard]] ProfileEditor& editor() { return editor_; }
    // The title as the window and its tab's tooltip show it: "prefix — name".
    [[nodiscard]] const QString& titleText() const { return titleText_; }
    // The same for the window's tab: a long title loses its start.
    [[nodiscard]] app::ui::TabTitle tabTitle() const;

    // The actions of the buttons and menus; each runs from a slot.
    void saveDocument();
    void cancelHost();
    void deleteHost();
    void selectConfigTab(QAbstractButton* button);
    // Before the window closes or the application quits.
    [[nodiscard]] bool askToSaveChanges(const QString& message, const QString& saveButtonTitle,
                                        bool passSender);

    std::optional<profiles::WindowHandle> window() const override;
    void endEditing() override;
    void focusNameField() override;
    void selectGeneralTab() override;
    void showTitle(const std::string& prefix, const std::string& name) override;

    QLineEdit* nameField = nullptr;
    QLabel* nameMarker = nullptr;
    QLineEdit* tagsField = nullptr;
    QPushButton* generalTabButton = nullptr;
    QPushButton* connectionTabButton = nullptr;
    QPushButton* advancedTabButton = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* deleteButton = nullptr;
    // Leaves the editor without saving, as Escape does.
    QPushButton* cancelButton = nullptr;
    QStackedWidget* tabs = nullptr;
    GeneralTabWidget* generalTab = nullptr;
    LocalShellTabWidget* localShellTab = nullptr;
    ConnectionTabWidget* connectionTab = nullptr;
    AdvancedTabWidget* advancedTab = nullptr;

    // Told of every new title, for the window's tab (which cuts a long title at its head).
    std::function<void(const QString& title)> titleChanged;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Return presses Save (or Create), Escape cancels: the keys no field of the editor took.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void tagsEdited(const QString& text);
    void offerTagCompletions();
    void placeButtonsLastInFocusChain();

    EditorServices services_;
    ProfileEditor editor_;
    GeneralEditing generalEditing_;
    LocalShellEditing localShellEditing_;
    ConnectionEditing connectionEditing_;
    AdvancedEditing advancedEditing_;
    QButtonGroup* tabButtons_ = nullptr;
    QCompleter* tagCompleter_ = nullptr;
    QString titleText_;
    foundation::ObserverToken nameValidToken_;
    derodata::Subscription nameSubscription_;
    derodata::Subscription contextSubscription_;
};

} // namespace velk::settings::ui
