/*
 * Backs a tag outline pane in which two fixed rows, the profiles root and then a spacer, come
 * before one row per tag fetched from the store and sorted by name. A fetched-results controller
 * is created lazily and fills a cached tag vector. Its delegate callbacks collect the deleted,
 * inserted and updated row indexes for each batch, then replay them on the view and reload the
 * view when the counts do not add up. Each selection change posts a notification with the selected
 * tag, and the last selected tag name is kept in a static shared by every instance so the pane can
 * reselect that tag when it appears again. Actions create, rename and delete tags, and open the
 * profiles of a tag or of the whole store. Drops add profiles to a tag or remove them from the
 * selected one.
 */
#include <VelkWindowCore/TagListModel.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/Notifications.hpp>
#include <VelkProfiles/ProfileBackup.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <Logging/Logging.hpp>
#include <Misc/Utf8.hpp>
#include <ZaviDodeZaz/ContextHelpers.hpp>

#include <algorithm>
#include <cctype>

namespace velk::window
{

namespace notifications = app::notifications;
using app::LocalizedStrings;
using profiles::ProfilePtr;
using profiles::TagPtr;

namespace
{

// A function-local static, so the logger is built on first use.
const logging::Logger& logger()
{
    static const logging::Logger Instance("io.velkssh.hosts");
    return Instance;
}

// Rows 0 (profiles root) and 1 (spacer) come before the tags, so tag i sits at row i + FixedRows.
constexpr int FixedRows = 2;

} // namespace

TagListModel::TagListModel(std::shared_ptr<derodata::Context> viewContext, TagListHooks hooks,
                           foundation::NotificationCenter& center)
    : context_(std::move(viewContext)), hooks_(std::move(hooks)), center_(center)
{
}

// Clears the delegate so the controller cannot call back into a destroyed model.
TagListModel::~TagListModel()
{
    if (controller_)
        controller_->setDelegate(nullptr);
}

// One name shared by every model: each selection change writes it and viewWillAppear reads it to
// restore the selection.
std::optional<std::string>& TagListModel::lastSelectedTagName()
{
    static std::optional<std::string> name;
    return name;
}

// Built on the first call; a failed fetch is reported through showError if that hook is set, and
// the controller is still kept and returned.
derodata::FetchedResultsController& TagListModel::fetchedResultsController()
{
    if (!controller_)
    {
        auto request = profiles::Tag::fetchRequest();
        request.sortDescriptors = {{"name", true, derodata::SortComparison::LocalizedCaseInsensitive}};
        controller_ = std::make_unique<derodata::FetchedResultsController>(context_, std::move(request));
        controller_->setDelegate(this);
        if (auto fetched = controller_->performFetch(); !fetched && hooks_.showError)
            hooks_.showError(fetched.error());
    }
    return *controller_;
}

// Filled once from the fetched objects, skipping any that are not tags; later batches replace it
// in applyKeepingSelection, so it holds the rows the view shows.
std::vector<TagPtr>& TagListModel::tagContainer()
{
    if (!tagContainer_)
    {
        tagContainer_.emplace();
        if (const auto& fetched = fetchedResultsController().fetchedObjects())
            for (const auto& object : *fetched)
                if (auto tag = std::dynamic_pointer_cast<profiles::Tag>(object))
                    tagContainer_->push_back(std::move(tag));
    }
    return *tagContainer_;
}

// The two fixed rows are always counted, so an empty store still shows 2 rows.
std::size_t TagListModel::numberOfRows() { return tagContainer().size() + FixedRows; }

TagRowKind TagListModel::rowKind(std::size_t row)
{
    return row == 0 ? TagRowKind::profiles : row == 1 ? TagRowKind::spacer : TagRowKind::tag;
}

// Gives null for the fixed rows, for negative rows such as -1 and for rows past the last tag; with
// 3 tags, row 4 gives tags[2] and row 5 gives null.
TagPtr TagListModel::tagAtRow(int row)
{
    if (row < FixedRows)
        return nullptr;
    auto& tags = tagContainer();
    const auto index = static_cast<std::size_t>(row - FixedRows);
    return index < tags.size() ? tags[index] : nullptr;
}

std::string TagListModel::rowText(std::size_t row)
{
    if (row == 0)
        return LocalizedStrings::tagOutlineRootItem();
    if (row == 1)
        return {};
    auto tag = tagAtRow(static_cast<int>(row));
    // A row without a tag shows the error item, and a tag without a name shows an empty string.
    return tag ? tag->name().value_or("") : LocalizedStrings::tagOutlineErrorItem();
}

int TagListModel::clickedOrSelectedRow() const
{
    if (!view_)
        return -1;
    // Gives -1 when no view is attached, and tagAtRow turns that into null.
    return window::clickedOrSelectedRow(view_->clickedRow(), view_->selectedRows());
}

TagPtr TagListModel::clickedOrSelectedTag() { return tagAtRow(clickedOrSelectedRow()); }

// --- Selection ------------------------------------------------------------------------------------------

void TagListModel::selectRow(int row)
{
    // Out-of-range rows, -1 included, fall to the last row, and the spacer row 1 becomes row 0;
    // with 2 rows and row -1, row becomes 1 and then 0.
    const int count = static_cast<int>(numberOfRows());
    if (count == 0 || !view_)
        return;
    if (row < 0 || row >= count)
        row = count - 1;
    if (row == 1)
        row = 0;
    view_->selectRow(row);
}

void TagListModel::selectionDidChange()
{
    // Rows move under the selection while a batch is applied: the tag it ends on is told afterwards.
    if (applying_)
        return;
    // Only the first selected row counts; a fixed row or an empty selection posts without a tag.
    const auto selected = view_ ? view_->selectedRows() : std::vector<int>{};
    const int row = selected.empty() ? -1 : selected.front();
    TagPtr tag = row >= FixedRows ? tagAtRow(row) : nullptr;
    // Remembered so that apply can tell whether a batch changed the tag under the selection.
    postedTag_ = tag;
    if (tag)
        center_.post(std::string(notifications::SelectedTagDidChange), tag);
    else
        center_.post(std::string(notifications::SelectedTagDidChange));
    lastSelectedTagName() = tag ? tag->name() : std::nullopt;
}

void TagListModel::viewWillAppear()
{
    // Posts false here and true on disappearing, as the collapsed state of the pane.
    center_.post(std::string(notifications::TagSidePaneDidCollapse), std::make_shared<bool>(false));
    if (!lastSelectedTagName() || !view_)
        return;
    auto& tags = tagContainer();
    // The first tag with the remembered name is selected and scrolled into view; with no match the
    // selection is left as it is.
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (tags[i]->name() == lastSelectedTagName())
        {
            view_->selectRow(static_cast<int>(i) + FixedRows);
            view_->scrollRowToVisible(static_cast<int>(i) + FixedRows);
            return;
        }
}

void TagListModel::viewWillDisappear()
{
    center_.post(std::string(notifications::TagSidePaneDidCollapse), std::make_shared<bool>(true));
}

// --- Batches --------------------------------------------------------------------------------------------

void TagListModel::controllerWillChangeContent(derodata::FetchedResultsController&)
{
    (void)tagContainer(); // the rows as the outline shows them
    // Fresh sets mark a batch in progress; controllerDidChangeObject ignores changes that arrive
    // outside one.
    deletedRowIndexes_.emplace();
    insertedRowIndexes_.emplace();
    updatedRowIndexes_.emplace();
}

void TagListModel::controllerDidChangeObject(derodata::FetchedResultsController&, const derodata::ObjectPtr&,
                                             std::optional<derodata::IndexPath> indexPath,
                                             derodata::ChangeType type,
                                             std::optional<derodata::IndexPath> newIndexPath)
{
    if (!deletedRowIndexes_ || !insertedRowIndexes_ || !updatedRowIndexes_)
        return;
    // Store item index i maps to outline row i + 2.
    const auto rowOf = [](const derodata::IndexPath& path) {
        return static_cast<int>(path.item) + FixedRows;
    };
    switch (type)
    {
        case derodata::ChangeType::Insert:
            if (newIndexPath)
                insertedRowIndexes_->insert(rowOf(*newIndexPath));
            break;
        case derodata::ChangeType::Delete:
            if (indexPath)
                deletedRowIndexes_->insert(rowOf(*indexPath));
            break;
        // A move is recorded as a removal at the old row and an insertion at the new row.
        case derodata::ChangeType::Move:
            if (indexPath)
                deletedRowIndexes_->insert(rowOf(*indexPath));
            if (newIndexPath)
                insertedRowIndexes_->insert(rowOf(*newIndexPath));
            break;
        case derodata::ChangeType::Update:
            if (indexPath)
                updatedRowIndexes_->insert(rowOf(*indexPath));
            break;
    }
}

void TagListModel::controllerDidChangeContent(derodata::FetchedResultsController& controller)
{
    const auto& fetched = controller.fetchedObjects();
    std::vector<TagPtr> tags;
    // A batch is applied only when there is at least one object and every object is a tag; an
    // empty result is applied only while tag rows are still shown, otherwise the view is left
    // alone.
    bool allTags = fetched && !fetched->empty();
    if (allTags)
        for (const auto& object : *fetched)
        {
            auto tag = std::dynamic_pointer_cast<profiles::Tag>(object);
            if (!tag)
            {
                allTags = false;
                break;
            }
            tags.push_back(std::move(tag));
        }
    if (allTags)
    {
        apply(std::move(tags));
        if (hooks_.rebuildProfileMenus)
            hooks_.rebuildProfileMenus();
    }
    else if (fetched && fetched->empty() && tagContainer_ && !tagContainer_->empty())
    {
        // The last tag went away: the rows still have to leave the outline.
        apply({});
    }
    // Reset in every case, which ends the batch so later object changes are dropped.
    deletedRowIndexes_.reset();
    insertedRowIndexes_.reset();
    updatedRowIndexes_.reset();
}

void TagListModel::apply(std::vector<TagPtr> tags)
{
    // Keeps selectionDidChange quiet while rows are removed and inserted beneath the selection.
    applying_ = true;
    applyKeepingSelection(std::move(tags));
    applying_ = false;
    // The selection is told by the tag it holds, not by its row: one that stayed on its tag is not told
    // again, and one the rows moved under is told its tag now.
    const auto selected = view_ ? view_->selectedRows() : std::vector<int>{};
    const int row = selected.empty() ? -1 : selected.front();
    // Posts when nothing was posted yet or the tag differs; a tag that moves from row 3 to row 2
    // and stays selected is not posted again.
    if (!postedTag_ || *postedTag_ != (row >= FixedRows ? tagAtRow(row) : nullptr))
        selectionDidChange();
}

void TagListModel::applyKeepingSelection(std::vector<TagPtr> tags)
{
    auto& old = tagContainer();
    // Selected rows are stored as tag UUIDs from before the swap; fixed or stale rows get a random
    // UUID, which keeps their place but matches no tag.
    std::vector<std::optional<profiles::Uuid>> remembered;
    if (view_)
    {
        auto selected = view_->selectedRows();
        std::sort(selected.begin(), selected.end());
        for (int row : selected)
        {
            const auto index = static_cast<std::size_t>(row - FixedRows);
            if (row >= FixedRows && index < old.size())
                remembered.push_back(old[index]->uuid());
            else
                remembered.push_back(profiles::Uuid::random()); // matches no tag
        }
    }
    // A copy, because old refers into tagContainer_, whose contents are replaced on the next line.
    const std::vector<TagPtr> previous = old;
    tagContainer_ = std::move(tags);
    // Row to select when none of the remembered tags survive: the first clicked or selected row,
    // otherwise 0.
    int fallbackRow = 0;
    if (view_)
    {
        auto rows = clickedOrSelectedRows(view_->clickedRow(), view_->selectedRows());
        if (!rows.empty())
            fallbackRow = rows.front();
    }

    // Replayed on the rows the outline shows: removals from the last up in the old layout, then
    // insertions in the new layout from the first down.
    std::size_t shown = previous.size() + FixedRows;
    bool consistent = true;
    if (view_ && updatedRowIndexes_ && !updatedRowIndexes_->empty())
        view_->rowsChanged({updatedRowIndexes_->begin(), updatedRowIndexes_->end()});
    // Removing from the highest row down keeps the lower indexes valid; each row must lie within
    // the rows shown at that point.
    if (deletedRowIndexes_)
        for (auto it = deletedRowIndexes_->rbegin(); it != deletedRowIndexes_->rend(); ++it)
        {
            if (*it < FixedRows || static_cast<std::size_t>(*it) >= shown)
            {
                consistent = false;
                continue;
            }
            if (view_)
                view_->beginRemoveRow(*it);
            --shown;
            if (view_)
                view_->endRemoveRow();
        }
    if (insertedRowIndexes_)
        for (int row : *insertedRowIndexes_)
        {
            // An insertion may land at shown, which appends after the last row; with 2 rows shown,
            // row 2 is allowed.
            if (row < FixedRows || static_cast<std::size_t>(row) > shown)
            {
                consistent = false;
                continue;
            }
            if (view_)
                view_->beginInsertRow(row);
            ++shown;
            if (view_)
                view_->endInsertRow();
        }
    // For example, 3 tags are shown and one is deleted with no insertion, but the new list still
    // holds 3: shown is 4, not 5, so the whole view is reloaded.
    if (!consistent || shown != tagContainer_->size() + FixedRows)
    {
        logger().error("tag pane: a store batch did not match the outline; reloading it");
        if (view_)
        {
            view_->beginReset();
            view_->endReset();
        }
    }

    // A tag made by newTag is selected and opened for editing once an inserting batch contains it;
    // until then editInsertedTagUUID_ stays set.
    const bool inserted = insertedRowIndexes_ && !insertedRowIndexes_->empty();
    if (!inserted || !editInsertedTagUUID_)
        restoreSelection(remembered, fallbackRow);
    else
    {
        auto& current = *tagContainer_;
        auto found = std::find_if(current.begin(), current.end(),
                                  [&](const TagPtr& tag) { return tag->uuid() == editInsertedTagUUID_; });
        if (found != current.end())
        {
            const int row = static_cast<int>(found - current.begin()) + FixedRows;
            selectRow(row);
            if (view_)
                view_->editRow(row);
            editInsertedTagUUID_.reset();
        }
        else
            restoreSelection(remembered, fallbackRow);
    }
    if (view_)
    {
        auto selected = view_->selectedRows();
        if (!selected.empty())
            view_->scrollRowToVisible(selected.front());
    }
}

void TagListModel::restoreSelection(const std::vector<std::optional<profiles::Uuid>>& uuids, int fallbackRow)
{
    auto& tags = tagContainer();
    // The first tag in row order whose UUID was selected before wins; otherwise fallbackRow is
    // used, and selectRow clamps it.
    std::optional<int> smallest;
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (std::find(uuids.begin(), uuids.end(), tags[i]->uuid()) != uuids.end())
        {
            smallest = static_cast<int>(i) + FixedRows;
            break;
        }
    selectRow(smallest.value_or(fallbackRow));
}

// --- Actions --------------------------------------------------------------------------------------------

void TagListModel::saveIfNeeded()
{
    // A failure is only logged, and callers carry on.
    if (auto saved = zavidodezaz::saveIfNeeded(*context_); !saved)
        logger().error("saving the profile store failed: {}", saved.error().description());
}

void TagListModel::newTag()
{
    // Runs synchronously in the context; the UUID is kept so the next inserting batch selects this
    // tag and starts editing it.
    context_->performAndWait([&] {
        auto tag = profiles::Tag::insert(*context_);
        tag->setName(LocalizedStrings::tagUnnamedTag());
        editInsertedTagUUID_ = tag->uuid();
        saveIfNeeded();
    });
}

void TagListModel::renameTag()
{
    const int row = clickedOrSelectedRow();
    // Does nothing when no row is clicked or selected; fixed rows are passed on to editRow too.
    if (row != -1 && view_)
        view_->editRow(row);
}

void TagListModel::deleteTag(profiles::UserInteraction& interaction, profiles::WindowHandle window)
{
    auto tag = clickedOrSelectedTag();
    if (!tag)
        return;
    profiles::AlertRequest alert;
    alert.style = profiles::AlertRequest::Style::warning;
    alert.messageText = app::formatString(LocalizedStrings::tagDeleteSingleAlertMessage(),
                                          {tag->name().value_or(LocalizedStrings::tagUnnamedTag())});
    alert.informativeText = LocalizedStrings::tagDeleteSingleAlertInformative();
    alert.buttons = {LocalizedStrings::commonActionDelete(), LocalizedStrings::commonActionCancel()};
    // Delete is button 0, and Cancel takes both Return and Escape.
    alert.commandDButton = 0;
    alert.returnButton = 1;
    alert.escapeButton = 1;
    // Any result other than 1000 leaves the tag in place.
    if (interaction.runAlertSheet(alert, window) != 1000)
        return;
    context_->performAndWait([&] {
        context_->deleteObject(tag);
        saveIfNeeded();
    });
}

// A selected tag gives its own profiles, possibly none; otherwise every profile in the store comes
// back in the default order, or nullopt when that fetch fails.
std::optional<std::vector<ProfilePtr>> TagListModel::openAllProfiles()
{
    if (auto tag = clickedOrSelectedTag())
    {
        std::vector<ProfilePtr> profiles;
        for (const auto& object : tag->toMany("profiles"))
            if (auto profile = std::dynamic_pointer_cast<profiles::Profile>(object))
                profiles.push_back(std::move(profile));
        return profiles;
    }
    auto request = profiles::Profile::fetchRequest();
    request.sortDescriptors = profiles::ProfileStack::defaultSortDescriptors();
    auto all = context_->fetchAs<profiles::Profile>(request);
    if (!all)
        return std::nullopt;
    return std::move(*all);
}

void TagListModel::connectAll(OpenPlace place)
{
    auto profiles = openAllProfiles();
    // Nothing opens after a failed fetch, with no profiles, or when the hook is missing.
    if (profiles && !profiles->empty() && hooks_.openProfiles)
        hooks_.openProfiles(*profiles, place);
}

std::vector<TagMenuItem> TagListModel::contextMenuItems() const
{
    // The spacer gets no menu; tag rows add rename and delete, while the root row and -1 get only
    // the connect items and new tag.
    const int row = clickedOrSelectedRow();
    if (row == 1)
        return {};
    std::vector<TagMenuItem> items{
        {TagAction::connectAllInNewTab, LocalizedStrings::shellActionConnectAllInTab()},
        {TagAction::connectAllInNewWindow, LocalizedStrings::shellActionConnectAllInWindow()},
    };
    if (row > 1)
    {
        items.push_back({TagAction::separator, {}});
        items.push_back({TagAction::renameTag, LocalizedStrings::commonActionRename()});
        items.push_back({TagAction::remove, LocalizedStrings::commonActionDelete() + "\u2026"});
    }
    items.push_back({TagAction::separator, {}});
    items.push_back({TagAction::newTag, LocalizedStrings::commonActionNewTag()});
    return items;
}

bool TagListModel::validate(TagAction action)
{
    // Only the connect actions are checked; they are enabled when at least one profile would open.
    if (action != TagAction::connectAllInNewTab && action != TagAction::connectAllInNewWindow)
        return true;
    auto profiles = openAllProfiles();
    return profiles && !profiles->empty();
}

// --- Renaming -------------------------------------------------------------------------------------------

std::variant<std::string, NameValidationError> TagListModel::validateTagName(
    const profiles::Tag& tag, const std::optional<std::string>& name, derodata::Context& context)
{
    // A blank name fails with code 1570 and a taken name with 1550; a valid name comes back
    // lowercased.
    if (!name || name->empty())
        return NameValidationError{1570, LocalizedStrings::tagNameCannotBlankAlertMessage(),
                                   LocalizedStrings::profileNameConflictAlertInformative()};
    // Small letters beyond ASCII too: "ÄPFEL" and "äpfel" are one tag.
    std::string lower = misc::utf8::lowercased(*name);
    // The name it has already changes nothing, whatever other tag may hold it too.
    if (tag.name() == lower)
        return lower;
    // Availability is checked on the lowercased name, so tags that differ only in letter case
    // collide.
    if (!profiles::isTagNameAvailable(tag, lower, context))
        return NameValidationError{1550, LocalizedStrings::tagNameConflictAlertMessage(),
                                   LocalizedStrings::profileNameConflictAlertInformative()};
    return lower;
}

void TagListModel::setTagName(const TagPtr& tag, const std::optional<std::string>& name)
{
    context_->performAndWait([&] {
        // The tag is looked up again in this context; if it is gone, nothing is renamed, but the
        // save and the notification still run.
        if (auto found = zavidodezaz::existingObject<profiles::Tag>(*context_, tag))
            found->setName(name);
        saveIfNeeded();
    });
    center_.post(std::string(notifications::TagNameDidChange));
}

// --- Drops ----------------------------------------------------------------------------------------------

bool TagListModel::acceptDrop(int row, const std::string& propertyList)
{
    // Rows that validateDrop rejects take nothing, and the pasteboard is not read.
    if (!validateDrop(row))
        return false;
    std::vector<profiles::Uuid> uuids;
    // Records without a string uuid, or with one that does not parse, are skipped.
    for (const auto& record : profiles::profilesFromPasteboard(propertyList))
    {
        auto text = record.find("uuid");
        if (text == record.end() || !text->is_string())
            continue;
        if (auto uuid = profiles::Uuid::parse(text->get<std::string>()))
            uuids.push_back(*uuid);
    }
    bool accepted = false;
    context_->performAndWait([&] {
        auto found = profiles::profilesWithUUIDs(uuids, *context_);
        // No matching profiles means no change, and the drop is refused.
        if (!found || found->empty())
            return;
        // A drop on the root row removes the profiles from the selected tag; without a selected
        // tag row it changes nothing.
        if (row == 0)
        {
            const auto selected = view_ ? view_->selectedRows() : std::vector<int>{};
            const int selectedRow = selected.empty() ? -1 : selected.front();
            auto tag = tagAtRow(selectedRow);
            if (selectedRow < FixedRows || !tag || !tag->uuid())
                return;
            // The selected tag is fetched again by UUID in this context before the profiles drop
            // it.
            auto own = zavidodezaz::fetchFirst<profiles::Tag>(
                *context_, std::nullopt, derodata::Predicate::equal("uuid", derodata::Value(*tag->uuid())));
            if (!own || !*own)
                return;
            for (auto& profile : *found)
                profile->removeFromMany("tags", *own);
        }
        else
        {
            // The row's own tag: two tags may share a name (two fresh "Unnamed Tag"s), so a lookup by
            // name could tag the profiles with another tag than the row shows.
            auto tag = tagAtRow(row);
            if (!tag || !tag->name())
                return;
            for (auto& profile : *found)
                profile->addToMany("tags", tag);
        }
        auto saved = zavidodezaz::saveIfNeeded(*context_);
        if (!saved)
        {
            logger().error("saving a drop on a tag failed: {}", saved.error().description());
            return;
        }
        // The drop counts as accepted only when the save succeeds and reports true.
        accepted = *saved;
    });
    return accepted;
}

} // namespace velk::window
