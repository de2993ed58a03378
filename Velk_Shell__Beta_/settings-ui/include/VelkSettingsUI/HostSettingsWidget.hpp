#pragma once
// The profile editor as a Qt widget: a thin view over the decisions of VelkSettingsCore. Each
// field writes the edited profile (in the editor's own context) as the user types and reads it back
// when the profile arrives; nothing reaches the store before Save. Alerts and panels run from the
// widgets' slots. Main thread only.

#include <VelkSettingsCore/AdvancedEditing.hpp>
#include <VelkSettingsCore/ConnectionEditing.hpp>
#include <VelkSettingsCore/GeneralEditing.hpp>
#include <VelkSettingsCore/ProfileEditor.hpp>
#include <VelkSettingsUI/EditorServices.hpp>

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

class AdvancedTabWidget;
class ConnectionTabWidget;
class GeneralTabWidget;
class LocalShellTabWidget;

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
    [[nodiscard]] const ProfileEditor& editor() const { return editor_; }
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
    // The first show loads the fields from the profile; a later one changes none of them.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Return presses Save (or Create), Escape cancels: the keys no field of the editor took.
    void keyPressEvent(QKeyEvent* event) override;
    // A page button's own key (its mnemonic) shows the page with the keyboard in its first field.
    bool eventFilter(QObject* watched, QEvent* event) override;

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
    bool appeared_ = false;
    foundation::ObserverToken nameValidToken_;
    derodata::Subscription nameSubscription_;
    derodata::Subscription contextSubscription_;
};

} // namespace velk::settings::ui
