#pragma once
// The hosts list: the view that holds the search field, the tag pane and the profile table. Thin: every
// decision is in the models of VelkWindowCore. Main thread.

#include <VelkWindow/ProfilesTableView.hpp>
#include <VelkWindow/Responder.hpp>
#include <VelkWindowCore/HostsDecisions.hpp>
#include <VelkWindowCore/ProfileListModel.hpp>
#include <VelkWindowCore/SectionedTable.hpp>
#include <VelkWindowCore/TagListModel.hpp>

#include <VelkProfiles/ImportConflicts.hpp>
#include <VelkProfiles/ProfileBackup.hpp>
#include <VelkProfiles/UserInteraction.hpp>
#include <VelkSettingsUI/EditorServices.hpp>

#include <Foundation/Observable.hpp>
#include <Foundation/UserDefaults.hpp>

#include <QListView>
#include <QPointer>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <memory>

namespace appkit
{
class Window;
}

class QLineEdit;
class QMenu;
class QSplitter;

namespace velk::profiles
{
class VelkPreferences;
}

namespace velk::window
{

// The user-defaults key of the hosts window's divider (the tag pane's width, collapsed or not).
inline constexpr const char* SplitViewAutosaveName = "ManageHostsSplitView";

class ProfileTableModel;
class TagOutlineModel;

// The hosts window's content: the search field over the tag pane and the profile table. In the menus'
// responder chain it carries the hosts window's actions; the list's actions (copy, paste, delete,
// connect, mark default) unless a text field or the tag pane has the window's focus; and Delete for the
// tag pane while it has the focus.
class ManageProfilesViewController final : public QWidget, public Responder
{
  public:
    struct Services
    {
        std::shared_ptr<derodata::Context> viewContext;
        profiles::UserInteraction* interaction = nullptr;
        // Opens a profile as asked; the default goes through the window's main window controller.
        std::function<void(const profiles::ProfilePtr&, const OpenRequest&)> openProfile;
        std::function<void()> rebuildProfileMenus;
        // The replace question of imports; none: a Qt dialog on the hosts window.
        profiles::ImportConflictDialog* conflicts = nullptr;
        // None: BackupModule::shared().
        const profiles::BackupModule* backup = nullptr;
        // Where the splitter's state is kept; none: the standard user defaults.
        foundation::UserDefaults* defaults = nullptr;
        // What a profile editor needs; none: no editor opens.
        std::function<settings::ui::EditorServices()> editorServices;
        // Puts `replacement` in the place of `current` as the content of current's main window, keeping
        // `current` (the caller owns it again); false when `current` is no main window's content.
        std::function<bool(QWidget* current, QWidget* replacement)> showInWindow;
        // Profile sync's running state, for the tag pane's indicator; none: no indicator.
        foundation::Observable<bool>* isSyncing = nullptr;
        // Where a double click opens and whether it activates; none: the current tab, as the preferences'
        // defaults say.
        const profiles::VelkPreferences* preferences = nullptr;
    };
    explicit ManageProfilesViewController(Services services, QWidget* parent = nullptr);
    ~ManageProfilesViewController() override;

    [[nodiscard]] QLineEdit* searchField() const { return searchField_; }
    [[nodiscard]] ProfilesTableView* tableView() const { return table_; }
    [[nodiscard]] QListView* tagView() const { return tagView_; }
    [[nodiscard]] ProfileListModel& profileList() { return *list_; }
    [[nodiscard]] TagListModel& tagList() { return *tags_; }
    [[nodiscard]] QSplitter* splitter() const { return splitter_; }
    // Shown while profile sync runs.
    [[nodiscard]] QWidget* syncIndicator() const { return syncIndicator_; }

    // The menus' actions and their validation (title and enabled state), by selector.
    [[nodiscard]] HostsMenuItem validateMenuItem(HostsAction action);
    // Runs the action; false when the hosts window does not carry it.
    bool perform(HostsAction action);

    // Responder
    [[nodiscard]] bool respondsToAction(std::string_view action) const override;
    void validateMenuItem(std::string_view action, QAction& item) override;
    void performAction(std::string_view action, QObject* sender) override;

    // Actions.
    void performFindPanelAction();
    void importHosts();
    void exportHosts();
    void exportAllHosts();
    void editHost();
    void newSSHProfile() { newProfile(false); }
    void newLocalProfile() { newProfile(true); }
    void newItem() { newProfile(false); }
    void duplicateItem();
    void toggleSidebar();
    [[nodiscard]] bool isTagPaneCollapsed() const;
    // Opens the profile editor in place of the hosts list: on the profile, on a copy of it, on a new one.
    void editProfile(const profiles::ProfilePtr& profile);
    void showDuplicateEditor(const profiles::ProfilePtr& profile);
    void showNewProfileEditor(bool isLocal);
    // A row button's action (the desktop's form of a swipe action).
    void performRowAction(int row, RowAction action);
    void newTag();
    void deleteSelectedProfiles();
    void deleteSelectedTag();
    // Return in the search field: opens the first profile; false when the list shows none.
    bool openFirstProfile(bool inNewTab);
    // Starts renaming the clicked-or-selected profile in place.
    void renameHost();
    void copyProfiles();
    void pasteProfiles();
    void pinUnpinItems();
    // The row context menus as they would open on a row (-1: empty space); empty on a header row.
    [[nodiscard]] QMenu* makeProfileContextMenu(int row);
    [[nodiscard]] QMenu* makeTagContextMenu(int row);

    // The window's title and its tab's title, icon (light or dark) and tooltip; nothing outside a window.
    void updateWindowTitle();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // The constructor's steps, in this order: the widgets are made in the focus chain's order.
    void makeModels();
    // The search field, the profile table and the tag outline over their models.
    void buildListViews();
    void connectRenameRefusals();
    // The tag outline over the sync indicator.
    [[nodiscard]] QWidget* buildTagPane();
    // The search field over the splitter of the tag pane and the table.
    void layOut(QWidget* tagPane);
    void connectRowButtons();
    void connectSearchField();
    void connectContextMenus();
    // Return and the double click.
    void connectOpening();

    HostsKeyEvent describe(const QKeyEvent& event) const;
    enum class Focus
    {
        list, // the profile table, or nothing that takes the actions itself
        tags,
        text,
    };
    [[nodiscard]] Focus focusedPane() const;
    // The list's action on the clicked-or-selected rows, from the menus or the row's context menu.
    void performListAction(ListAction action);
    void newProfile(bool isLocal);
    // Opens the editor on a copy of `profile` once the cleared search is shown.
    void duplicate(const profiles::ProfilePtr& profile);
    // Clears the search and runs `then` once the list shows the result (never inside this call).
    void afterClearingSearch(std::function<void(ManageProfilesViewController&)> then);
    // The double action on a row (a double click, or Return on the table).
    void openRow(int row, ModifierFlags flags);
    [[nodiscard]] const profiles::BackupModule& backup() const;
    [[nodiscard]] appkit::Window* hostWindow() const;
    void showEditor(const profiles::ProfilePtr& profile, settings::EditorMode mode,
                    const profiles::TagPtr& tag, bool isLocal);
    [[nodiscard]] foundation::UserDefaults& defaults() const;
    void restoreSplitter();
    void saveSplitter();
    void updateSyncIndicator();

    Services services_;
    std::unique_ptr<ProfileListModel> list_;
    std::unique_ptr<TagListModel> tags_;
    ProfileTableModel* tableModel_ = nullptr;
    TagOutlineModel* tagModel_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    ProfilesTableView* table_ = nullptr;
    QListView* tagView_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QWidget* syncIndicator_ = nullptr;
    foundation::ObserverToken syncObserver_;
    int tagPaneWidth_ = 180; // the width the tag pane comes back with
    bool tagPaneCollapsed_ = false;
    bool filterInstalled_ = false;
};

} // namespace velk::window
