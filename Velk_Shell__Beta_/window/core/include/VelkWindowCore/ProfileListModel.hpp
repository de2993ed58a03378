#pragma once
// The hosts list's profile table as a model: every profile in two sections ("Pinned" first, then
// "Unpinned"), each opened by a header row, narrowed by a tag or by a search text (never both), and kept
// in step with the store. A store save reaches the table as one batch of row removals and insertions
// (never a reset), after which the selection is restored by uuid or moved to the new rows, and exactly
// one local-shell profile is made the default one.
//
// Main thread only, with the store's view context. The table's widgets implement ProfileTableView.

#include <VelkWindowCore/HostRowObject.hpp>
#include <VelkWindowCore/HostsDecisions.hpp>
#include <VelkWindowCore/SectionedTable.hpp>

#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/UserInteraction.hpp>

#include <DeroData/FetchedResultsController.hpp>
#include <Foundation/NotificationCenter.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velk::window
{

// What the list asks of its table. Row replay: each removal and insertion is announced before and
// after the row list changes, so a Qt model wraps them in beginRemoveRows/beginInsertRows.
class ProfileTableView
{
  public:
    virtual ~ProfileTableView() = default;
    [[nodiscard]] virtual int clickedRow() const = 0; // -1: none
    [[nodiscard]] virtual std::vector<int> selectedRows() const = 0;
    virtual void selectRows(const std::vector<int>& rows) = 0; // replaces the selection
    virtual void scrollRowToVisible(int row) = 0;
    // A row's name is being edited in place. A store batch meanwhile (a sync merge) leaves the selection
    // and the scroll position alone: moving the current row would end the editor and save what was typed
    // so far.
    [[nodiscard]] virtual bool isEditing() const { return false; }

    virtual void beginReset() {}
    virtual void endReset() {}
    virtual void beginRemoveRow(int /*row*/) {}
    virtual void endRemoveRow() {}
    virtual void beginInsertRow(int /*row*/) {}
    virtual void endInsertRow() {}
    // The rows' contents changed in place (reloads and refreshed headers).
    virtual void rowsChanged(const std::vector<int>& /*rows*/) {}
};

// What the list does outside its table.
struct ProfileListHooks
{
    // Shows an alert made from the error (a failed fetch). The Qt layer runs it from a slot.
    std::function<void(const derodata::Error&)> showError;
    // Rebuilds the application menu's New Window and New Tab submenus.
    std::function<void()> rebuildProfileMenus;
    // The search text changed (the search field is bound to it both ways).
    std::function<void(const std::string&)> searchTextDidChange;
};

class ProfileListModel : private derodata::FetchedResultsControllerDelegate
{
  public:
    struct Row
    {
        std::size_t section = 0;
        profiles::ProfilePtr profile; // none for a header row
    };

    ProfileListModel(
        std::shared_ptr<derodata::Context> viewContext, ProfileListHooks hooks,
        foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter());
    ~ProfileListModel() override;
    ProfileListModel(const ProfileListModel&) = delete;
    ProfileListModel& operator=(const ProfileListModel&) = delete;

    // Not owned; set before the first use of the rows.
    void setTableView(ProfileTableView* view) { view_ = view; }
    [[nodiscard]] const std::shared_ptr<derodata::Context>& viewContext() const { return context_; }

    // Fetched on first use, unfiltered.
    derodata::FetchedResultsController& fetchedResultsController();

    // --- Rows ----------------------------------------------------------------------------------------
    // The sections and their rows (a header and the section's profiles) as the fetched results hold
    // them; 0 before the first fetch.
    [[nodiscard]] std::size_t numberOfSections();
    [[nodiscard]] std::size_t numberOfRows(std::size_t section);
    // The table's rows: those of the fetched results, except while a store batch is being replayed row
    // by row, when the table's own rows lag behind them.
    [[nodiscard]] std::size_t numberOfRows();
    [[nodiscard]] const Row& row(std::size_t row);
    [[nodiscard]] bool isHeaderRow(std::size_t row) { return !this->row(row).profile; }
    [[nodiscard]] std::vector<std::size_t> sectionRowCounts(); // rows including headers
    [[nodiscard]] SectionAndRow sectionAndRow(std::size_t row);
    [[nodiscard]] std::string sectionTitle(std::size_t section);
    [[nodiscard]] std::optional<ProfileCell> cell(std::size_t row);
    [[nodiscard]] std::shared_ptr<HostRowObject> rowObject(std::size_t row);

    [[nodiscard]] profiles::ProfilePtr firstProfile();
    [[nodiscard]] profiles::ProfilePtr profileAtRow(int row);
    [[nodiscard]] int clickedOrSelectedRow() const;
    [[nodiscard]] std::vector<int> clickedOrSelectedRowIndexes() const;
    [[nodiscard]] profiles::ProfilePtr clickedOrSelectedProfile();
    [[nodiscard]] std::vector<profiles::ProfilePtr> clickedOrSelectedProfiles();
    [[nodiscard]] profiles::ProfilePtr selectedProfile();
    // The table's selection changed: posts the selected profile when exactly one row is selected, no
    // object otherwise.
    void selectionDidChange();
    [[nodiscard]] std::vector<profiles::ProfilePtr> selectedProfiles();
    void selectClickedRow();
    void selectNearestProfileRow(int from);
    // Selects the rows of those profiles (or the nearest profile row to the fallback); answers the row
    // to scroll to.
    int selectRows(const std::vector<profiles::Uuid>& uuids, int fallbackRow);
    void reloadKeepingSelection();

    // --- Filters -------------------------------------------------------------------------------------
    [[nodiscard]] const std::string& searchText() const { return searchText_; }
    void setSearchText(const std::string& text);
    [[nodiscard]] const profiles::TagPtr& selectedTag() const { return selectedTag_; }
    void setSelectedTag(profiles::TagPtr tag);
    // Run once after the next refetch (or soon, when the search text is set to its own value).
    void setOneshotRefetchCompletionBlock(std::function<void()> block) { oneshot_ = std::move(block); }
    [[nodiscard]] bool hasOneshotRefetchCompletionBlock() const { return bool(oneshot_); }
    void refetch(const profiles::TagPtr& tag, const std::optional<std::string>& searchText);
    // The search words: split at white space and newlines, empty pieces dropped.
    [[nodiscard]] static std::vector<std::string> searchWords(const std::string& text);

    // --- Store upkeep --------------------------------------------------------------------------------
    void ensureSingleDefaultLocalProfile();

    // --- Actions -------------------------------------------------------------------------------------
    // Whether the row context menu shows its items (no menu on a header row or empty space).
    [[nodiscard]] bool contextMenuHasItems() { return bool(clickedOrSelectedProfile()); }
    // The pasteboard content for the profiles of the clicked-or-selected rows; none when one cannot be
    // serialised (logged).
    [[nodiscard]] std::optional<std::string> copyProfiles();
    // The pasteboard content for these rows (drags); headers add nothing.
    [[nodiscard]] std::optional<std::string> writeProfiles(const std::vector<int>& rows);
    // Imports pasteboard content into the view context, tagged with the selected tag, and saves. On a
    // failed save the pasted objects are removed again and the answer is no.
    bool pasteProfiles(const std::string& propertyList);
    void renameRow(int row);
    // Asks (window-modal) and deletes the profiles of the rows, never the default one.
    void confirmDeletion(const std::vector<int>& rows, profiles::UserInteraction& interaction,
                         profiles::WindowHandle window);
    void markDefaultLocalProfile();
    // Pins all when one is unpinned, otherwise unpins all; the default profile stays as it is.
    void pinUnpin(const std::vector<profiles::ProfilePtr>& profiles);
    void togglePinned(const profiles::ProfilePtr& profile);
    [[nodiscard]] ListActionState listActionState(bool pasteboardHasProfiles);

    // Whether a drag that started in this table is under way (own drops are refused).
    bool isDragging = false;
    bool isParentInEditing = false;

  private:
    void controllerWillChangeContent(derodata::FetchedResultsController& controller) override;
    void controllerDidChangeSection(derodata::FetchedResultsController& controller,
                                    const derodata::SectionInfo& section, std::size_t sectionIndex,
                                    derodata::ChangeType type) override;
    void controllerDidChangeObject(derodata::FetchedResultsController& controller,
                                   const derodata::ObjectPtr& object,
                                   std::optional<derodata::IndexPath> indexPath, derodata::ChangeType type,
                                   std::optional<derodata::IndexPath> newIndexPath) override;
    void controllerDidChangeContent(derodata::FetchedResultsController& controller) override;
    std::optional<std::string> sectionIndexTitle(derodata::FetchedResultsController& controller,
                                                 const std::string& sectionName) override;

    void applyCollectedChanges();
    void refetchDidFinish();
    void rebuildRows();
    std::vector<Row> layoutRows();
    std::vector<profiles::Uuid> selectedUUIDs() const;
    int rowForProfileUUID(const profiles::Uuid& uuid) const;
    void postSelectedProfile();
    void saveIfNeeded();
    void ensureRows();

    std::shared_ptr<derodata::Context> context_;
    ProfileListHooks hooks_;
    foundation::NotificationCenter& center_;
    ProfileTableView* view_ = nullptr;
    std::unique_ptr<derodata::FetchedResultsController> controller_;
    std::vector<Row> rows_;
    bool rowsBuilt_ = false;
    bool replaying_ = false; // between a batch's first report and the end of its replay

    std::vector<std::size_t> lastSectionInfo_;
    std::vector<profiles::Uuid> lastSelectedIDs_;
    // The batch came from another installation (a sync merge): its new rows do not take the selection.
    bool batchFromElsewhere_ = false;
    std::vector<derodata::IndexPath> deletedRowIndexPaths_;
    std::vector<derodata::IndexPath> insertedRowIndexPaths_;
    std::vector<derodata::IndexPath> updatedRowIndexPaths_;
    std::set<std::size_t> deletedSectionIndexes_;
    std::set<std::size_t> insertedSectionIndexes_;

    std::string searchText_;
    profiles::TagPtr selectedTag_;
    std::function<void()> oneshot_;
    foundation::ObserverToken tagNameDidChangeObserver_;
    foundation::ObserverToken selectedTagObserver_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velk::window
