#include <VelkWindowCore/ProfileListModel.hpp>

#include <VelkAppCore/Notifications.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ImportConflicts.hpp>
#include <VelkProfiles/ProfileBackup.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Logging/Logging.hpp>
#include <Misc/Utf8.hpp>
#include <VelkCore/Fatal.hpp>
#include <ZaviDodeZaz/ContextHelpers.hpp>

#include <algorithm>
#include <cassert>

namespace velk::window
{

namespace notifications = app::notifications;
using app::LocalizedStrings;
using profiles::ProfilePtr;
using profiles::TagPtr;

namespace
{

const logging::Logger& logger()
{
    static const logging::Logger Instance("io.velkssh.hosts");
    return Instance;
}

void requireMainThread(const char* what)
{
    if (!dispatch::isMainThread())
        velk::fatal(std::string(what) + " must run on the main thread");
}

} // namespace

ProfileListModel::ProfileListModel(std::shared_ptr<derodata::Context> viewContext, ProfileListHooks hooks,
                                   foundation::NotificationCenter& center)
    : context_(std::move(viewContext)), hooks_(std::move(hooks)), center_(center)
{
    std::weak_ptr<bool> alive = alive_;
    tagNameDidChangeObserver_ = center_.addObserver(std::string(notifications::TagNameDidChange), nullptr,
                                                    dispatch::Queue::mainPtr(), [this, alive](const auto&) {
                                                        if (alive.lock())
                                                            reloadKeepingSelection();
                                                    });
    selectedTagObserver_ = center_.addObserver(
        std::string(notifications::SelectedTagDidChange), nullptr, dispatch::Queue::mainPtr(),
        [this, alive](const foundation::Notification& notification) {
            if (!alive.lock())
                return;
            TagPtr tag;
            if (auto* shared = notification.object.get<profiles::Tag>())
                tag = std::dynamic_pointer_cast<profiles::Tag>(shared->shared_from_this());
            setSelectedTag(std::move(tag));
        });
}

ProfileListModel::~ProfileListModel()
{
    if (controller_)
        controller_->setDelegate(nullptr);
}

derodata::FetchedResultsController& ProfileListModel::fetchedResultsController()
{
    if (!controller_)
    {
        controller_ = profiles::profilesController(context_);
        controller_->setDelegate(this);
        if (auto fetched = controller_->performFetch(); !fetched && hooks_.showError)
            hooks_.showError(fetched.error());
    }
    return *controller_;
}

// --- Rows -----------------------------------------------------------------------------------------------

std::size_t ProfileListModel::numberOfSections()
{
    return zavidodezaz::numberOfSections(fetchedResultsController());
}

std::size_t ProfileListModel::numberOfRows(std::size_t section)
{
    const auto& sections = fetchedResultsController().sections();
    if (!sections || section >= sections->size())
        return 0;
    return (*sections)[section].numberOfObjects() + 1;
}

std::vector<ProfileListModel::Row> ProfileListModel::layoutRows()
{
    std::vector<Row> rows;
    const std::size_t count = numberOfSections();
    rows.reserve(zavidodezaz::numberOfObjects(fetchedResultsController()) + count);
    for (std::size_t s = 0; s < count; ++s)
    {
        rows.push_back({s, nullptr});
        for (const auto& object : (*fetchedResultsController().sections())[s].objects)
            rows.push_back({s, std::dynamic_pointer_cast<profiles::Profile>(object)});
    }
    return rows;
}

void ProfileListModel::rebuildRows()
{
    if (view_)
        view_->beginReset();
    rows_ = layoutRows();
    rowsBuilt_ = true;
    if (view_)
        view_->endReset();
}

void ProfileListModel::ensureRows()
{
    if (rowsBuilt_)
        return;
    rows_ = layoutRows();
    rowsBuilt_ = true;
}

std::size_t ProfileListModel::numberOfRows()
{
    // The table's own rows: laid out from the fetched results after every refetch and batch, and
    // replayed one removal or insertion at a time in between.
    ensureRows();
    return rows_.size();
}

const ProfileListModel::Row& ProfileListModel::row(std::size_t row)
{
    assert(row < numberOfRows());
    return rows_[row];
}

std::vector<std::size_t> ProfileListModel::sectionRowCounts()
{
    std::vector<std::size_t> counts;
    if (!replaying_)
    {
        for (std::size_t s = 0; s < numberOfSections(); ++s)
            counts.push_back(numberOfRows(s));
        return counts;
    }
    // Mid-replay the table still shows part of the old layout.
    for (const auto& entry : rows_)
    {
        if (!entry.profile)
            counts.push_back(1);
        else if (!counts.empty())
            ++counts.back();
    }
    return counts;
}

SectionAndRow ProfileListModel::sectionAndRow(std::size_t row)
{
    auto counts = sectionRowCounts();
    return window::sectionAndRow(counts, row);
}

std::string ProfileListModel::sectionTitle(std::size_t section)
{
    const auto& sections = fetchedResultsController().sections();
    if (!sections || section >= sections->size())
        return UnpinnedSectionTitle;
    return profileSectionIndexTitle((*sections)[section].name);
}

std::optional<ProfileCell> ProfileListModel::cell(std::size_t row)
{
    if (row >= numberOfRows())
        return std::nullopt;
    const Row& entry = rows_[row];
    if (entry.profile)
        return entry.profile->isLocalShell() ? ProfileCell::localProfile : ProfileCell::profile;
    return headerCell(sectionTitle(entry.section), sectionRowCounts().size());
}

std::shared_ptr<HostRowObject> ProfileListModel::rowObject(std::size_t row)
{
    if (row >= numberOfRows() || !rows_[row].profile)
        return nullptr;
    return std::make_shared<HostRowObject>(rows_[row].profile, context_);
}

ProfilePtr ProfileListModel::firstProfile()
{
    const auto& fetched = fetchedResultsController().fetchedObjects();
    if (!fetched || fetched->empty())
        return nullptr;
    return std::dynamic_pointer_cast<profiles::Profile>(fetched->front());
}

ProfilePtr ProfileListModel::profileAtRow(int row)
{
    if (row < 0 || static_cast<std::size_t>(row) >= numberOfRows())
        return nullptr;
    return rows_[static_cast<std::size_t>(row)].profile;
}

int ProfileListModel::clickedOrSelectedRow() const
{
    if (!view_)
        return -1;
    return window::clickedOrSelectedRow(view_->clickedRow(), view_->selectedRows());
}

std::vector<int> ProfileListModel::clickedOrSelectedRowIndexes() const
{
    if (!view_)
        return {};
    return clickedOrSelectedRows(view_->clickedRow(), view_->selectedRows());
}

ProfilePtr ProfileListModel::clickedOrSelectedProfile() { return profileAtRow(clickedOrSelectedRow()); }

std::vector<ProfilePtr> ProfileListModel::clickedOrSelectedProfiles()
{
    std::vector<ProfilePtr> profiles;
    for (int r : clickedOrSelectedRowIndexes())
        if (auto profile = profileAtRow(r))
            profiles.push_back(std::move(profile));
    return profiles;
}

ProfilePtr ProfileListModel::selectedProfile()
{
    if (!view_)
        return nullptr;
    auto selected = view_->selectedRows();
    if (selected.empty())
        return nullptr;
    return clickedOrSelectedProfile();
}

void ProfileListModel::selectionDidChange()
{
    const auto selected = view_ ? view_->selectedRows() : std::vector<int>{};
    auto profile = selected.size() == 1 ? profileAtRow(selected.front()) : nullptr;
    if (profile)
        center_.post(std::string(notifications::SelectedProfileDidChange), profile);
    else
        center_.post(std::string(notifications::SelectedProfileDidChange));
}

std::vector<ProfilePtr> ProfileListModel::selectedProfiles()
{
    std::vector<ProfilePtr> profiles;
    if (!view_)
        return profiles;
    auto selected = view_->selectedRows();
    std::sort(selected.begin(), selected.end());
    for (int r : selected)
        if (auto profile = profileAtRow(r))
            profiles.push_back(std::move(profile));
    return profiles;
}

void ProfileListModel::selectClickedRow()
{
    const int r = clickedOrSelectedRow();
    if (r != -1 && view_)
        view_->selectRows({r});
}

void ProfileListModel::selectNearestProfileRow(int from)
{
    const int count = static_cast<int>(numberOfRows());
    if (count == 0 || !view_)
        return;
    int r = (from < 0 || from >= count) ? count - 1 : from;
    while (r >= 0 && !rows_[static_cast<std::size_t>(r)].profile)
        --r;
    if (r < 0)
    {
        view_->selectRows({});
        return;
    }
    view_->selectRows({r});
    view_->scrollRowToVisible(r);
}

int ProfileListModel::rowForProfileUUID(const profiles::Uuid& uuid) const
{
    for (std::size_t r = 0; r < rows_.size(); ++r)
        if (rows_[r].profile && rows_[r].profile->uuid() == uuid)
            return static_cast<int>(r);
    return -1;
}

int ProfileListModel::selectRows(const std::vector<profiles::Uuid>& uuids, int fallbackRow)
{
    std::set<int> rows;
    for (const auto& uuid : uuids)
        if (int r = rowForProfileUUID(uuid); r >= 0)
            rows.insert(r);
    if (rows.empty())
    {
        selectNearestProfileRow(fallbackRow);
        return fallbackRow;
    }
    if (view_)
        view_->selectRows({rows.begin(), rows.end()});
    return *rows.begin();
}

std::vector<profiles::Uuid> ProfileListModel::selectedUUIDs() const
{
    std::vector<profiles::Uuid> uuids;
    if (!view_)
        return uuids;
    auto selected = view_->selectedRows();
    std::sort(selected.begin(), selected.end());
    for (int r : selected)
        if (r >= 0 && static_cast<std::size_t>(r) < rows_.size() &&
            rows_[static_cast<std::size_t>(r)].profile)
            if (auto uuid = rows_[static_cast<std::size_t>(r)].profile->uuid())
                uuids.push_back(*uuid);
    return uuids;
}

void ProfileListModel::reloadKeepingSelection()
{
    auto uuids = selectedUUIDs();
    rebuildRows();
    const int r = selectRows(uuids, 0);
    if (view_)
        view_->scrollRowToVisible(r);
}

// --- Filters --------------------------------------------------------------------------------------------

std::vector<std::string> ProfileListModel::searchWords(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (char32_t c : misc::utf8::toUtf32(text))
    {
        // White space and newlines of Unicode, not only ASCII.
        const bool blank = c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                           c == 0x205F || c == 0x3000;
        if (blank)
        {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        }
        else
            word += misc::utf8::encode(c);
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

void ProfileListModel::setSearchText(const std::string& text)
{
    requireMainThread("Setting the search text");
    const std::string previous = std::exchange(searchText_, text);
    if (previous != text && hooks_.searchTextDidChange)
        hooks_.searchTextDidChange(text);
    if (previous == text)
    {
        // Nothing to refetch: the one-shot block still runs, later and never inside the assignment.
        std::weak_ptr<bool> alive = alive_;
        dispatch::Queue::main().async([this, alive] {
            if (!alive.lock())
                return;
            if (auto block = std::exchange(oneshot_, nullptr))
                block();
        });
        return;
    }
    if (!text.empty())
        refetch(nullptr, text);
    else
        refetch(selectedTag_, std::nullopt);
}

void ProfileListModel::setSelectedTag(TagPtr tag)
{
    requireMainThread("Changing the tag");
    const TagPtr previous = std::exchange(selectedTag_, std::move(tag));
    if (previous == selectedTag_)
        return;
    if (!searchText_.empty())
        setSearchText("");
    else
        refetch(selectedTag_, std::nullopt);
}

void ProfileListModel::refetch(const TagPtr& tag, const std::optional<std::string>& searchText)
{
    auto& controller = fetchedResultsController();
    auto query = profiles::searchQuery(searchText ? searchWords(*searchText) : std::vector<std::string>{});
    std::optional<derodata::Predicate> predicate = query.predicate;
    if (tag)
    {
        auto byTag = derodata::Predicate::contains("tags", tag->objectID());
        predicate = predicate ? derodata::Predicate::andPredicate({*predicate, byTag}) : byTag;
    }
    const auto previous = controller.fetchRequest().predicate;
    if (auto fetched = zavidodezaz::performRefetch(controller, std::move(predicate)); !fetched)
    {
        // The list goes on with what it shows: later store batches are matched against the same filter.
        controller.fetchRequest().predicate = previous;
        if (hooks_.showError)
            hooks_.showError(fetched.error());
        return;
    }
    refetchDidFinish();
}

void ProfileListModel::refetchDidFinish()
{
    rebuildRows();
    if (auto block = std::exchange(oneshot_, nullptr))
        block();
    postSelectedProfile();
    if (hooks_.rebuildProfileMenus)
        hooks_.rebuildProfileMenus();
}

void ProfileListModel::postSelectedProfile()
{
    if (auto profile = selectedProfile())
        center_.post(std::string(notifications::SelectedProfileDidChange), profile);
    else
        center_.post(std::string(notifications::SelectedProfileDidChange));
}

// --- Batches --------------------------------------------------------------------------------------------

std::optional<std::string> ProfileListModel::sectionIndexTitle(derodata::FetchedResultsController&,
                                                               const std::string& sectionName)
{
    return profileSectionIndexTitle(sectionName);
}

void ProfileListModel::controllerWillChangeContent(derodata::FetchedResultsController& controller)
{
    batchFromElsewhere_ = !controller.reportsUserEdits();
    ensureRows(); // the rows as the table shows them, before the batch
    replaying_ = true;
    lastSectionInfo_.clear();
    for (const auto& entry : rows_)
    {
        if (!entry.profile)
            lastSectionInfo_.push_back(0);
        else if (!lastSectionInfo_.empty())
            ++lastSectionInfo_.back();
    }
    lastSelectedIDs_ = selectedUUIDs();
}

void ProfileListModel::controllerDidChangeSection(derodata::FetchedResultsController&,
                                                  const derodata::SectionInfo&, std::size_t sectionIndex,
                                                  derodata::ChangeType type)
{
    if (type == derodata::ChangeType::Insert)
        insertedSectionIndexes_.insert(sectionIndex);
    else if (type == derodata::ChangeType::Delete)
        deletedSectionIndexes_.insert(sectionIndex);
}

void ProfileListModel::controllerDidChangeObject(derodata::FetchedResultsController&,
                                                 const derodata::ObjectPtr&,
                                                 std::optional<derodata::IndexPath> indexPath,
                                                 derodata::ChangeType type,
                                                 std::optional<derodata::IndexPath> newIndexPath)
{
    switch (type)
    {
        case derodata::ChangeType::Insert:
            if (newIndexPath)
                insertedRowIndexPaths_.push_back(*newIndexPath);
            break;
        case derodata::ChangeType::Delete:
            if (indexPath)
                deletedRowIndexPaths_.push_back(*indexPath);
            break;
        case derodata::ChangeType::Move:
            if (indexPath && newIndexPath)
            {
                deletedRowIndexPaths_.push_back(*indexPath);
                insertedRowIndexPaths_.push_back(*newIndexPath);
            }
            break;
        case derodata::ChangeType::Update:
            if (indexPath)
                updatedRowIndexPaths_.push_back(*indexPath);
            break;
    }
}

void ProfileListModel::controllerDidChangeContent(derodata::FetchedResultsController&)
{
    applyCollectedChanges();
}

void ProfileListModel::applyCollectedChanges()
{
    auto& model = lastSectionInfo_;
    std::sort(deletedRowIndexPaths_.begin(), deletedRowIndexPaths_.end(), std::greater<>());
    std::sort(insertedRowIndexPaths_.begin(), insertedRowIndexPaths_.end());

    const auto before = clickedOrSelectedRowIndexes();
    const int fallbackRow = before.empty() ? 0 : before.front();

    std::vector<int> reloaded;
    for (const auto& path : updatedRowIndexPaths_)
        reloaded.push_back(static_cast<int>(rowOfItem(model, path.section, path.item)));

    const std::vector<Row> target = layoutRows();
    const auto placeholder = [](std::size_t section) { return Row{section, nullptr}; };

    bool consistent = true;
    const auto removeRow = [&](std::size_t r) {
        if (r >= rows_.size())
        {
            consistent = false;
            return;
        }
        if (view_)
            view_->beginRemoveRow(static_cast<int>(r));
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(r));
        if (view_)
            view_->endRemoveRow();
    };
    const auto insertRow = [&](std::size_t r, Row entry) {
        if (r > rows_.size())
        {
            consistent = false;
            return;
        }
        if (view_)
            view_->beginInsertRow(static_cast<int>(r));
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(r), std::move(entry));
        if (view_)
            view_->endInsertRow();
    };

    if (!reloaded.empty() && view_)
    {
        // Row objects are made anew on each read, so the profile in the row is the same object.
        view_->rowsChanged(reloaded);
    }

    // Deleted profiles, from the last up: every index stays valid for the ones before it.
    for (const auto& path : deletedRowIndexPaths_)
    {
        if (path.section >= model.size() || model[path.section] == 0)
        {
            consistent = false;
            continue;
        }
        removeRow(rowOfItem(model, path.section, path.item));
        --model[path.section];
    }
    for (auto it = deletedSectionIndexes_.rbegin(); it != deletedSectionIndexes_.rend(); ++it)
    {
        if (*it >= model.size())
        {
            consistent = false;
            continue;
        }
        removeRow(headerRow(model, *it));
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    for (std::size_t s : insertedSectionIndexes_)
    {
        if (s > model.size())
        {
            consistent = false;
            continue;
        }
        insertRow(headerRow(model, s), placeholder(s));
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(s), 0);
    }
    std::vector<int> insertedRows;
    for (const auto& path : insertedRowIndexPaths_)
    {
        if (path.section >= model.size())
        {
            consistent = false;
            continue;
        }
        const std::size_t r = rowOfItem(model, path.section, path.item);
        const std::size_t targetRow = r;
        insertRow(r, targetRow < target.size() ? target[targetRow] : placeholder(path.section));
        ++model[path.section];
        insertedRows.push_back(static_cast<int>(r));
    }

    // The rows now hold the new layout: take its entries (sections renumbered, headers made anew).
    replaying_ = false;
    if (!consistent || rows_.size() != target.size())
    {
        logger().error(
            "profile list: a store batch did not match the table; reloading it ({} rows, {} expected)",
            rows_.size(), target.size());
        rebuildRows();
    }
    else
    {
        rows_ = target;
        std::vector<int> headers;
        for (std::size_t r = 0; r < rows_.size(); ++r)
            if (!rows_[r].profile)
                headers.push_back(static_cast<int>(r));
        if (view_ && !headers.empty())
            view_->rowsChanged(headers);
    }

    if (view_ && view_->isEditing())
    {
        // The table kept the edited row selected and current through the row moves.
    }
    else if (insertedRows.empty() || batchFromElsewhere_)
        selectRows(lastSelectedIDs_, fallbackRow);
    else if (view_)
        view_->selectRows(insertedRows);
    if (view_ && !view_->isEditing())
    {
        auto selected = view_->selectedRows();
        if (!selected.empty())
            view_->scrollRowToVisible(*std::min_element(selected.begin(), selected.end()));
    }
    // Emptied before the upkeep below: its save applies a batch of its own, nested in this one.
    deletedRowIndexPaths_.clear();
    insertedRowIndexPaths_.clear();
    updatedRowIndexPaths_.clear();
    deletedSectionIndexes_.clear();
    insertedSectionIndexes_.clear();

    if (hooks_.rebuildProfileMenus)
        hooks_.rebuildProfileMenus();
    ensureSingleDefaultLocalProfile();
}

// --- Store upkeep ---------------------------------------------------------------------------------------

void ProfileListModel::saveIfNeeded()
{
    if (auto saved = zavidodezaz::saveIfNeeded(*context_); !saved)
        logger().error("saving the profile store failed: {}", saved.error().description());
}

void ProfileListModel::ensureSingleDefaultLocalProfile()
{
    context_->performAndWait([&] {
        auto locals = profiles::localShellProfiles(*context_);
        if (locals.empty())
        {
            profiles::Profile::makeDefaultLocalProfile(*context_);
            saveIfNeeded();
            return;
        }
        bool found = false;
        for (auto& profile : locals)
        {
            if (!profile->isDefaultProfile())
                continue;
            if (!found)
            {
                found = true;
                continue;
            }
            // Left in the context until its next save.
            if (auto local = zavidodezaz::existingObject<profiles::Profile>(*context_, profile))
                local->setIsDefaultProfile(false);
        }
        if (!found)
        {
            locals.front()->setIsDefaultProfile(true);
            saveIfNeeded();
        }
    });
}

// --- Actions --------------------------------------------------------------------------------------------

std::optional<std::string> ProfileListModel::copyProfiles()
{
    auto content = profiles::pasteboardPropertyList(clickedOrSelectedProfiles());
    if (!content)
        return std::nullopt;
    return std::move(*content);
}

std::optional<std::string> ProfileListModel::writeProfiles(const std::vector<int>& rows)
{
    if (rows.empty())
        return std::nullopt;
    auto sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    std::vector<ProfilePtr> dragged;
    for (int r : sorted)
        if (auto profile = profileAtRow(r))
            dragged.push_back(std::move(profile));
    auto content = profiles::pasteboardPropertyList(dragged);
    if (!content)
        return std::nullopt;
    return std::move(*content);
}

bool ProfileListModel::pasteProfiles(const std::string& propertyList)
{
    auto records = profiles::profilesFromPasteboard(propertyList);
    if (records.empty())
        return false;
    bool saved = false;
    context_->performAndWait([&] {
        const auto before = context_->insertedObjects();
        profiles::importPasted(records, *context_, selectedTag_);
        auto result = zavidodezaz::saveIfNeeded(*context_);
        if (result)
        {
            saved = *result;
            return;
        }
        logger().error("pasting profiles failed: {}", result.error().description());
        // What this paste inserted must not stay for a later save to persist or fail on.
        for (const auto& object : context_->insertedObjects())
            if (std::find(before.begin(), before.end(), object) == before.end())
                context_->deleteObject(object);
    });
    return saved;
}

void ProfileListModel::confirmDeletion(const std::vector<int>& rows, profiles::UserInteraction& interaction,
                                       profiles::WindowHandle window)
{
    if (rows.empty())
        return;
    profiles::AlertRequest alert;
    alert.style = profiles::AlertRequest::Style::warning;
    const ProfilePtr single = rows.size() == 1 ? profileAtRow(rows.front()) : nullptr;
    if (single)
    {
        std::string name = single->name().value_or("");
        if (!single->name())
        {
            name = LocalizedStrings::profileNameFallback();
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        alert.messageText = app::formatString(LocalizedStrings::profileDeleteSingleAlertMessage(), {name});
        alert.informativeText = LocalizedStrings::profileDeleteSingleAlertInformative();
    }
    else
    {
        alert.messageText =
            app::formatString(LocalizedStrings::profileDeleteMultipleAlertMessage(), {rows.size()});
        alert.informativeText =
            app::formatString(LocalizedStrings::profileDeleteMultipleAlertInformative(), {rows.size()});
    }
    alert.buttons = {LocalizedStrings::commonActionDelete(), LocalizedStrings::commonActionCancel()};
    alert.commandDButton = 0;
    alert.returnButton = 1;
    alert.escapeButton = 1;
    if (interaction.runAlertSheet(alert, window) != 1000)
        return;
    auto sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    std::vector<ProfilePtr> doomed;
    for (int r : sorted)
        if (auto profile = profileAtRow(r); profile && !profile->isDefaultProfile())
            doomed.push_back(std::move(profile));
    context_->performAndWait([&] {
        for (const auto& profile : doomed)
            zavidodezaz::deleteExisting(*context_, profile);
        saveIfNeeded();
    });
}

void ProfileListModel::renameRow(int /*row*/)
{
    // The table's editor opens on the row; the new name comes back through HostRowObject::setName.
}

void ProfileListModel::markDefaultLocalProfile()
{
    auto selected = clickedOrSelectedProfiles();
    if (selected.empty())
        return;
    const ProfilePtr chosen = selected.front();
    if (!chosen->isLocalShell() || chosen->isDefaultProfile())
        return;
    context_->performAndWait([&] {
        for (auto& local : profiles::localShellProfiles(*context_))
            if (auto own = zavidodezaz::existingObject<profiles::Profile>(*context_, local))
                own->setIsDefaultProfile(false);
        if (auto profile = zavidodezaz::existingObject<profiles::Profile>(*context_, chosen))
            profile->setIsDefaultProfile(true);
        saveIfNeeded();
    });
}

void ProfileListModel::pinUnpin(const std::vector<ProfilePtr>& chosen)
{
    if (chosen.empty() || chosen.front()->isDefaultProfile())
        return;
    const bool pin = std::any_of(chosen.begin(), chosen.end(), [](const auto& p) { return !p->pinned(); });
    context_->performAndWait([&] {
        for (const auto& profile : chosen)
            if (!profile->isDefaultProfile())
                if (auto p = zavidodezaz::existingObject<profiles::Profile>(*context_, profile))
                    p->setPinned(pin);
        saveIfNeeded();
    });
}

void ProfileListModel::togglePinned(const ProfilePtr& profile)
{
    context_->performAndWait([&] {
        if (auto p = zavidodezaz::existingObject<profiles::Profile>(*context_, profile))
            p->setPinned(!profile->pinned());
        saveIfNeeded();
    });
}

ListActionState ProfileListModel::listActionState(bool pasteboardHasProfiles)
{
    ListActionState state;
    state.rows = clickedOrSelectedRowIndexes().size();
    auto chosen = clickedOrSelectedProfiles();
    state.hasFirstProfile = !chosen.empty();
    if (state.hasFirstProfile)
    {
        state.firstIsLocalShell = chosen.front()->isLocalShell();
        state.firstIsDefault = chosen.front()->isDefaultProfile();
    }
    state.pasteboardHasProfiles = pasteboardHasProfiles;
    return state;
}

} // namespace velk::window
