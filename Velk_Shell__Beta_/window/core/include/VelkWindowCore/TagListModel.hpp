#pragma once
// The tag side pane of the hosts list as a model: row 0 "Profiles" (all profiles), row 1 a spacer that is
// never selectable, then one row per tag by name. It follows the store in batches that keep the selection
// on the same tags, creates, renames and deletes tags, opens all profiles of a tag, and tags or untags
// profiles dropped on its rows. The profile list learns of the chosen tag only by notification.
//
// Main thread only, with the store's view context. The outline's widgets implement TagOutlineView.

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
#include <variant>
#include <vector>

namespace velk::window
{

class TagOutlineView
{
  public:
    virtual ~TagOutlineView() = default;
    [[nodiscard]] virtual int clickedRow() const = 0; // -1: none
    [[nodiscard]] virtual std::vector<int> selectedRows() const = 0;
    // Exactly this row becomes the selection; the model's selectionDidChange() follows.
    virtual void selectRow(int row) = 0;
    virtual void scrollRowToVisible(int row) = 0;
    // Starts editing the row's name with its text selected.
    virtual void editRow(int row) = 0;

    virtual void beginRemoveRow(int /*row*/) {}
    virtual void endRemoveRow() {}
    virtual void beginInsertRow(int /*row*/) {}
    virtual void endInsertRow() {}
    virtual void rowsChanged(const std::vector<int>& /*rows*/) {}
    virtual void beginReset() {}
    virtual void endReset() {}
};

struct TagListHooks
{
    std::function<void(const derodata::Error&)> showError;
    std::function<void()> rebuildProfileMenus;
    // Opens each profile in a new tab of the pane's window or in a window of its own.
    std::function<void(const std::vector<profiles::ProfilePtr>&, OpenPlace)> openProfiles;
};

enum class TagRowKind
{
    profiles,
    spacer,
    tag,
};

enum class TagAction
{
    connectAllInNewTab,
    connectAllInNewWindow,
    renameTag,
    remove,
    newTag,
    separator,
};
struct TagMenuItem
{
    TagAction action;
    std::string title;
};

class TagListModel : private derodata::FetchedResultsControllerDelegate
{
  public:
    TagListModel(std::shared_ptr<derodata::Context> viewContext, TagListHooks hooks,
                 foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter());
    ~TagListModel() override;
    TagListModel(const TagListModel&) = delete;
    TagListModel& operator=(const TagListModel&) = delete;

    void setOutlineView(TagOutlineView* view) { view_ = view; }
    // The name of the tag last selected in any pane of the process; a pane shown later selects it again.
    static std::optional<std::string>& lastSelectedTagName();

    // --- Rows ----------------------------------------------------------------------------------------
    [[nodiscard]] std::size_t numberOfRows();
    [[nodiscard]] TagRowKind rowKind(std::size_t row);
    [[nodiscard]] profiles::TagPtr tagAtRow(int row);
    // "Profiles", "" for the spacer, the tag's name.
    [[nodiscard]] std::string rowText(std::size_t row);
    [[nodiscard]] static bool shouldSelectRow(int row) { return row != 1; }
    [[nodiscard]] int clickedOrSelectedRow() const;
    [[nodiscard]] profiles::TagPtr clickedOrSelectedTag();

    // --- Selection and lifecycle ---------------------------------------------------------------------
    // Selects exactly one row: out-of-range rows become the last row, the spacer becomes row 0.
    void selectRow(int row);
    // Posts the selected tag (none for rows 0 and 1) and remembers its name for the process.
    void selectionDidChange();
    void viewWillAppear();
    void viewWillDisappear();

    // --- Actions -------------------------------------------------------------------------------------
    void newTag();
    void renameTag();
    void deleteTag(profiles::UserInteraction& interaction, profiles::WindowHandle window);
    // The profiles Open All opens: the clicked-or-selected tag's, else all; none when the fetch fails.
    [[nodiscard]] std::optional<std::vector<profiles::ProfilePtr>> openAllProfiles();
    void connectAll(OpenPlace place);
    [[nodiscard]] std::vector<TagMenuItem> contextMenuItems() const;
    [[nodiscard]] bool validate(TagAction action);

    // --- Renaming through a row ----------------------------------------------------------------------
    // The lower-cased name to store, or why it is refused.
    [[nodiscard]] static std::variant<std::string, NameValidationError> validateTagName(
        const profiles::Tag& tag, const std::optional<std::string>& name, derodata::Context& context);
    void setTagName(const profiles::TagPtr& tag, const std::optional<std::string>& name);

    // --- Drops ---------------------------------------------------------------------------------------
    [[nodiscard]] static bool validateDrop(int row) { return row >= 0 && row != 1; }
    // Row 0 removes the selected tag from the dropped profiles, a tag row adds its own tag. True when
    // something changed and was saved.
    bool acceptDrop(int row, const std::string& propertyList);

  private:
    derodata::FetchedResultsController& fetchedResultsController();
    std::vector<profiles::TagPtr>& tagContainer();
    void controllerWillChangeContent(derodata::FetchedResultsController& controller) override;
    void controllerDidChangeObject(derodata::FetchedResultsController& controller,
                                   const derodata::ObjectPtr& object,
                                   std::optional<derodata::IndexPath> indexPath, derodata::ChangeType type,
                                   std::optional<derodata::IndexPath> newIndexPath) override;
    void controllerDidChangeContent(derodata::FetchedResultsController& controller) override;
    void apply(std::vector<profiles::TagPtr> tags);
    void applyKeepingSelection(std::vector<profiles::TagPtr> tags);
    void restoreSelection(const std::vector<std::optional<profiles::Uuid>>& uuids, int fallbackRow);
    void saveIfNeeded();

    std::shared_ptr<derodata::Context> context_;
    TagListHooks hooks_;
    foundation::NotificationCenter& center_;
    TagOutlineView* view_ = nullptr;
    std::unique_ptr<derodata::FetchedResultsController> controller_;
    std::optional<std::vector<profiles::TagPtr>> tagContainer_;
    std::optional<std::set<int>> deletedRowIndexes_;
    std::optional<std::set<int>> insertedRowIndexes_;
    std::optional<std::set<int>> updatedRowIndexes_;
    std::optional<profiles::Uuid> editInsertedTagUUID_;
    bool applying_ = false;
    // The tag the last selection change told (null: "Profiles" or nothing); unset before the first.
    std::optional<profiles::TagPtr> postedTag_;
};

} // namespace velk::window
