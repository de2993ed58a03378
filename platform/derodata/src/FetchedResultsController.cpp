/*
 * Keeps one entity's fetched objects sorted, grouped into named sections and in step with the
 * context, and tells a delegate what changed. performFetch prepares the predicate, sorter and
 * section key path, fetches, and subscribes once to the context's change notifications. Each
 * notification then runs touchedBy, resort (walkOldResults, placeNewcomers, mergePlaced,
 * applyFetchLimit), buildSections, changesBetween and report, in that order. Prepared carries the
 * sorted order and each object's section index from one change to the next, and sections_ and
 * fetched_ are rebuilt from it each time.
 */
#include "Internal.hpp"

#include <DeroData/FetchedResultsController.hpp>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace derodata
{

// Per-fetch state, replaced as a whole by each successful performFetch and updated in place by
// each handled change.
struct FetchedResultsController::Prepared
{
    std::optional<PreparedPredicate> predicate;
    Sorter sorter;
    // Empty when no section key path was given.
    std::vector<std::string> sectionPath;

    // The results in sort order, before they are grouped, and each one's section name as an index
    // into `names`: a change sorts only the objects it touched into them, and the untouched ones keep
    // their section without reading its key path again.
    std::vector<ObjectPtr> sorted;
    std::vector<std::uint32_t> sectionOf;
    // Section names by index, with nameIndex mapping back; names only grow, and names no object
    // uses any more stay, because buildSections only makes sections for indices that occur in
    // sectionOf.
    std::vector<std::string> names;
    std::map<std::string, std::uint32_t, std::less<>> nameIndex;

    // Answers a name's index, appending it to names the first time it is seen: interning "b", "a",
    // "b" gives 0, 1, 0.
    std::uint32_t intern(std::string name)
    {
        auto [it, added] = nameIndex.try_emplace(std::move(name), static_cast<std::uint32_t>(names.size()));
        if (added)
            names.push_back(it->first);
        return it->second;
    }
};

FetchedResultsController::FetchedResultsController(std::shared_ptr<Context> context, FetchRequest request,
                                                   std::string sectionNameKeyPath, std::string cacheName)
    : context_(std::move(context)), request_(std::move(request)),
      sectionNameKeyPath_(std::move(sectionNameKeyPath)), cacheName_(std::move(cacheName))
{
}

FetchedResultsController::~FetchedResultsController() = default;

void FetchedResultsController::deleteCache(const std::string& /*name*/) {}

// Nothing is replaced until the fetch succeeds, so on any error the previous prepared state,
// sections and results stay as they were. The subscription is made only once, so a refetch from
// contextDidChange does not subscribe again.
Expected<void> FetchedResultsController::performFetch()
{
    context_->assertOnQueue();
    auto* entity = context_->model()->entity(request_.entityName);
    if (!entity)
        return fail(Error::logic("fetch", fmt::format("unknown entity \"{}\"", request_.entityName)));
    auto prepared = std::make_unique<Prepared>();
    if (request_.predicate)
    {
        auto predicate = PreparedPredicate::prepare(*request_.predicate, *entity);
        if (!predicate)
            return fail(predicate.error());
        prepared->predicate.emplace(std::move(*predicate));
    }
    auto sorter = Sorter::prepare(request_.sortDescriptors, *entity);
    if (!sorter)
        return fail(sorter.error());
    prepared->sorter = std::move(*sorter);
    if (!sectionNameKeyPath_.empty())
    {
        prepared->sectionPath = splitKeyPath(sectionNameKeyPath_);
        if (auto ok = checkKeyPath(*entity, prepared->sectionPath, false); !ok)
            return fail(ok.error());
    }
    // Announce the context's own pending edits first, so they are not reported against the new results.
    context_->processPendingChanges();
    auto objects = context_->fetch(request_);
    if (!objects)
        return fail(objects.error());
    // prepared_ must be set before sectionIndexOf, which reads it and interns into it.
    prepared_ = std::move(prepared);
    prepared_->sorted = std::move(*objects);
    prepared_->sectionOf.reserve(prepared_->sorted.size());
    for (auto& object : prepared_->sorted)
        prepared_->sectionOf.push_back(sectionIndexOf(object));
    sections_ = buildSections();
    // fetched_ is the sections' objects flattened in section order.
    fetched_.emplace();
    for (auto& section : *sections_)
        fetched_->insert(fetched_->end(), section.objects.begin(), section.objects.end());
    if (!subscription_.active())
        subscription_ = context_->observeObjectsDidChange(
            [this](const ObjectsDidChange& change) { contextDidChange(change); });
    return {};
}

// Turns the section key path's value into text: object IDs as their URI, booleans as "1" or "0",
// integers in decimal, doubles through fmt, strings as they are, UUIDs as their string. Any other
// value, or no value, gives the empty name, so all such objects share one section.
std::string FetchedResultsController::sectionName(const ObjectPtr& object)
{
    if (!prepared_ || prepared_->sectionPath.empty())
        return {};
    auto operand = readKeyPath(*object, prepared_->sectionPath, *context_);
    if (auto* id = std::get_if<ObjectID>(&operand))
        return id->uriRepresentation();
    auto* value = std::get_if<Value>(&operand);
    if (!value)
        return {};
    if (auto* b = std::get_if<bool>(value))
        return *b ? "1" : "0";
    if (auto* i = std::get_if<std::int64_t>(value))
        return std::to_string(*i);
    if (auto* d = std::get_if<double>(value))
        return fmt::format("{}", *d);
    if (auto* s = std::get_if<std::string>(value))
        return *s;
    if (auto* u = std::get_if<Uuid>(value))
        return u->uuidString();
    return {};
}

std::uint32_t FetchedResultsController::sectionIndexOf(const ObjectPtr& object)
{
    // Without a section key path every object interns the empty name and so gets the same index.
    return prepared_->intern(prepared_->sectionPath.empty() ? std::string() : sectionName(object));
}

// Sections come in the order their names first appear in sorted, and each collects every object
// with its name in sorted order, even where those objects are not adjacent: names x, y, x give
// section x holding objects 0 and 2, then section y holding object 1.
std::vector<SectionInfo> FetchedResultsController::buildSections()
{
    auto& prepared = *prepared_;
    std::vector<SectionInfo> sections;
    if (prepared.sectionPath.empty())
    {
        // Without a section key path there is always exactly one section.
        sections.emplace_back();
        sections.back().objects = prepared.sorted;
        return sections;
    }
    constexpr auto None = std::numeric_limits<std::size_t>::max();
    // Maps a name index to its position in sections, None until first seen; sized by every name
    // ever interned.
    std::vector<std::size_t> sectionByName(prepared.names.size(), None);
    for (std::size_t i = 0; i < prepared.sorted.size(); ++i)
    {
        auto& section = sectionByName[prepared.sectionOf[i]];
        if (section == None)
        {
            SectionInfo info;
            info.name = prepared.names[prepared.sectionOf[i]];
            std::optional<std::string> title;
            // A title from the delegate wins; when it answers nullopt, the default below is used.
            if (delegate_)
                title = delegate_->sectionIndexTitle(*this, info.name);
            if (title)
                info.indexTitle = *title;
            else if (!info.name.empty())
            {
                // The default index title is the name's first UTF-16 unit upper-cased, so "apple"
                // gives "A"; the empty name gets no title.
                auto first = icu::UnicodeString::fromUTF8(info.name).tempSubString(0, 1).toUpper();
                first.toUTF8String(info.indexTitle);
            }
            section = sections.size();
            sections.push_back(std::move(info));
        }
        sections[section].objects.push_back(prepared.sorted[i]);
    }
    return sections;
}

// Answers null for any index outside the current sections, and before any fetch.
ObjectPtr FetchedResultsController::object(IndexPath indexPath) const
{
    if (!sections_ || indexPath.section >= sections_->size())
        return nullptr;
    auto& objects = (*sections_)[indexPath.section].objects;
    return indexPath.item < objects.size() ? objects[indexPath.item] : nullptr;
}

// Linear search by pointer identity, section by section, so its cost grows with the number of
// results.
std::optional<IndexPath> FetchedResultsController::indexPath(const ObjectPtr& object) const
{
    if (!sections_)
        return std::nullopt;
    for (std::size_t s = 0; s < sections_->size(); ++s)
    {
        auto& objects = (*sections_)[s].objects;
        auto it = std::find(objects.begin(), objects.end(), object);
        if (it != objects.end())
            return IndexPath{s, static_cast<std::size_t>(it - objects.begin())};
    }
    return std::nullopt;
}

// The fetched entity's objects one change touched.
struct FetchedResultsController::Touched
{
    // Compared by address only.
    std::unordered_set<const ManagedObject*> deleted, changed;
    std::vector<ObjectPtr> candidates; // the changed objects, once each, in the change's order

    [[nodiscard]] bool untouched(const ManagedObject* object) const
    {
        return !deleted.count(object) && !changed.count(object);
    }
};

// The results in their new order, and what became of the touched objects on the way.
struct FetchedResultsController::Resorted
{
    // A touched object taken out of the order, to be sorted in again by its key.
    struct Placed
    {
        ObjectPtr object;
        Sorter::Key key;
        std::uint32_t section;
        bool afterEqual; // among equal keys: after them (it came from further down, or is new)
    };
    // The old results that keep their relative order, and their sections.
    std::vector<ObjectPtr> kept;
    std::vector<std::uint32_t> keptSection;
    std::vector<Placed> placed;
    std::vector<ObjectPtr> sorted;
    std::vector<std::uint32_t> sectionOf;
    // `stayed`: changed objects kept at their place among the untouched ones, so their order relative
    // to every other kept object is the old one: reported as updates. Every other changed object that was
    // fetched before is reported as a move.
    std::unordered_set<const ManagedObject*> removed, wasFetched, stayed;
};

// What the delegate is told, in the order it is told.
struct FetchedResultsController::Changes
{
    struct SectionChange
    {
        // Points into the old or new sections of contextDidChange; both outlive report there,
        // because the old ones are a local and moving the new vector into sections_ keeps its
        // elements in place.
        const SectionInfo* section;
        std::size_t index;
        ChangeType type;
    };
    struct ObjectChange
    {
        ObjectPtr object;
        // from is set for deletes, moves and updates, and to for inserts, moves and updates.
        std::optional<IndexPath> from, to;
        ChangeType type;
    };
    std::vector<SectionChange> sections;
    std::vector<ObjectChange> deletes, inserts, moves, updates;

    [[nodiscard]] bool empty() const
    {
        return sections.empty() && deletes.empty() && inserts.empty() && moves.empty() && updates.empty();
    }
};

void FetchedResultsController::contextDidChange(const ObjectsDidChange& change)
{
    // Changes are ignored until a fetch has succeeded.
    if (!fetched_ || !prepared_)
        return;
    if (change.invalidatedAll)
    {
        (void)performFetch();
        return;
    }
    const auto touched = touchedBy(change);
    // Changes that only touch other entities end here.
    if (touched.deleted.empty() && touched.changed.empty())
        return;
    auto resorted = resort(touched);

    // The old layout is moved out so changesBetween can compare it with the new one; sections_ is
    // assigned again below.
    auto oldSections = std::move(*sections_);
    prepared_->sorted = std::move(resorted.sorted);
    prepared_->sectionOf = std::move(resorted.sectionOf);
    auto newSections = buildSections();
    const auto changes = changesBetween(oldSections, newSections, touched, resorted);

    // Results and sections are rebuilt before report, so delegate callbacks see the new state.
    fetched_.emplace();
    fetched_->reserve(prepared_->sorted.size());
    for (auto& section : newSections)
        fetched_->insert(fetched_->end(), section.objects.begin(), section.objects.end());
    sections_ = std::move(newSections);
    // The change's userEdits flag holds only while the delegate is told, then is set back to true.
    reportsUserEdits_ = change.userEdits;
    report(changes);
    reportsUserEdits_ = true;
}

FetchedResultsController::Touched FetchedResultsController::touchedBy(const ObjectsDidChange& change) const
{
    // Entities are compared by address. Deletion wins: an object both deleted and updated in one
    // change is only in deleted. An object listed in several of inserted, updated and refreshed is
    // kept once, at its first place.
    auto* entity = context_->model()->entity(request_.entityName);
    Touched touched;
    for (auto& object : change.deleted)
        if (&object->entity() == entity)
            touched.deleted.insert(object.get());
    for (auto* list : {&change.inserted, &change.updated, &change.refreshed})
        for (auto& object : *list)
            if (&object->entity() == entity && !touched.deleted.count(object.get()) &&
                touched.changed.insert(object.get()).second)
                touched.candidates.push_back(object);
    return touched;
}

bool FetchedResultsController::matches(const ObjectPtr& object) const
{
    // Deleted or detached objects never match; without a predicate every other object does.
    if (object->isDeleted() || !object->managedObjectContext())
        return false;
    return !prepared_->predicate || prepared_->predicate->evaluate(*object, *context_);
}

// Only the touched objects are read and sorted again: one edit among thousands of results costs a few key
// reads and binary searches, and the results keep the order a full stable sort would give.
FetchedResultsController::Resorted FetchedResultsController::resort(const Touched& touched)
{
    Resorted resorted;
    resorted.kept.reserve(prepared_->sorted.size() + touched.candidates.size());
    resorted.keptSection.reserve(prepared_->sorted.size() + touched.candidates.size());
    // The order matters: mergePlaced needs the placed items from both walks, and applyFetchLimit
    // cuts the merged order.
    walkOldResults(touched, resorted);
    placeNewcomers(touched, resorted);
    mergePlaced(resorted);
    applyFetchLimit(touched, resorted);
    return resorted;
}

// Keeps untouched objects in their old order and section, drops deleted or no longer matching ones
// into removed, and for each other changed object decides whether it still fits between its
// neighbours or must be placed again by key.
void FetchedResultsController::walkOldResults(const Touched& touched, Resorted& resorted)
{
    auto& prepared = *prepared_;
    auto& sorter = prepared.sorter;
    auto& oldSorted = prepared.sorted;
    auto keep = [&](const ObjectPtr& object, std::uint32_t section) {
        resorted.kept.push_back(object);
        resorted.keptSection.push_back(section);
    };
    std::optional<Sorter::Key> lastKey; // of the last kept object, read only when needed
    std::size_t nextUntouched = 0;
    for (std::size_t i = 0; i < oldSorted.size(); ++i)
    {
        auto& object = oldSorted[i];
        if (touched.untouched(object.get()))
        {
            keep(object, prepared.sectionOf[i]);
            // The key of an untouched object is read only if a later touched object needs it.
            lastKey.reset();
            continue;
        }
        if (touched.deleted.count(object.get()) || !matches(object))
        {
            resorted.removed.insert(object.get());
            continue;
        }
        resorted.wasFetched.insert(object.get());
        // Read again, since the change may have altered its section key.
        auto section = sectionIndexOf(object);
        // Without sort descriptors the order is the fetch's, so each still-matching object stays
        // where it was.
        if (sorter.empty())
        {
            keep(object, section);
            resorted.stayed.insert(object.get());
            continue;
        }
        // It stays where it was when it still sorts between its neighbours.
        auto key = sorter.key(*object, *context_);
        if (!lastKey && !resorted.kept.empty())
            lastKey = sorter.key(*resorted.kept.back(), *context_);
        // nextUntouched only moves forward, so the scans for it stay linear over the whole walk.
        nextUntouched = std::max(nextUntouched, i + 1);
        while (nextUntouched < oldSorted.size() && !touched.untouched(oldSorted[nextUntouched].get()))
            ++nextUntouched;
        const bool afterPrevious = !lastKey || !sorter.less(key, *lastKey);
        // The next neighbour is the next untouched object; touched ones in between are judged on
        // their own turn. Example: keys 1, 3, 5 with 3 edited to 6: 6 is not less than 1, but 5 is
        // less than 6, so it is placed again with afterEqual false.
        const bool beforeNext = nextUntouched == oldSorted.size() ||
                                !sorter.less(sorter.key(*oldSorted[nextUntouched], *context_), key);
        if (afterPrevious && beforeNext)
        {
            keep(object, section);
            resorted.stayed.insert(object.get());
            lastKey = std::move(key);
            continue;
        }
        // afterEqual is true when its key now sorts before the previous kept object's, that is,
        // when it moves up.
        resorted.placed.push_back({object, std::move(key), section, !afterPrevious});
    }
}

// Newcomers are changed objects that were not in the old results and now match. Without sort
// descriptors they follow every kept object, in the change's order.
void FetchedResultsController::placeNewcomers(const Touched& touched, Resorted& resorted)
{
    auto& sorter = prepared_->sorter;
    for (auto& object : touched.candidates)
        if (!resorted.wasFetched.count(object.get()) && !resorted.removed.count(object.get()) &&
            matches(object))
        {
            auto section = sectionIndexOf(object);
            if (sorter.empty())
            {
                resorted.kept.push_back(object);
                resorted.keptSection.push_back(section);
            }
            else
                resorted.placed.push_back({object, sorter.key(*object, *context_), section, true});
        }
}

// Placed items are stable-sorted by key, so ties keep walk order, then newcomer order. Because
// they come out in ascending order, from only moves forward and each binary search covers only the
// kept objects not yet copied.
void FetchedResultsController::mergePlaced(Resorted& resorted) const
{
    auto& sorter = prepared_->sorter;
    auto& kept = resorted.kept;
    auto& placed = resorted.placed;
    std::stable_sort(placed.begin(), placed.end(), [&](const Resorted::Placed& a, const Resorted::Placed& b) {
        return sorter.less(a.key, b.key);
    });
    auto& next = resorted.sorted;
    auto& nextSection = resorted.sectionOf;
    next.reserve(kept.size() + placed.size());
    nextSection.reserve(kept.size() + placed.size());
    std::size_t from = 0;
    for (auto& item : placed)
    {
        // Binary search among the kept objects, whose keys are read only at the probes.
        std::size_t low = from, high = kept.size();
        while (low < high)
        {
            auto middle = low + (high - low) / 2;
            auto key = sorter.key(*kept[middle], *context_);
            // With kept keys 1, 2, 2, 3 and an item of key 2, afterEqual gives low 3, after both
            // 2s; without it, low is 1, before them.
            bool goesAfter = item.afterEqual ? !sorter.less(item.key, key) : sorter.less(key, item.key);
            if (goesAfter)
                low = middle + 1;
            else
                high = middle;
        }
        for (; from < low; ++from)
        {
            // Kept objects are moved out, so kept is not usable afterwards.
            next.push_back(std::move(kept[from]));
            nextSection.push_back(resorted.keptSection[from]);
        }
        next.push_back(item.object);
        nextSection.push_back(item.section);
    }
    for (; from < kept.size(); ++from)
    {
        next.push_back(std::move(kept[from]));
        nextSection.push_back(resorted.keptSection[from]);
    }
}

// A fetchLimit of 0 means no limit. Past the limit, old results (fetched before or untouched) go
// into removed and are reported as deletes, while newcomers are dropped without report: with limit
// 2, new, a, b removes b, and a, b, new drops new.
void FetchedResultsController::applyFetchLimit(const Touched& touched, Resorted& resorted) const
{
    auto& next = resorted.sorted;
    if (request_.fetchLimit == 0 || next.size() <= request_.fetchLimit)
        return;
    for (auto i = request_.fetchLimit; i < next.size(); ++i)
        if (resorted.wasFetched.count(next[i].get()) || !touched.changed.count(next[i].get()))
            resorted.removed.insert(next[i].get());
    next.resize(request_.fetchLimit);
    resorted.sectionOf.resize(request_.fetchLimit);
}

// Turns the two layouts into the delegate's section changes and object deletes, inserts, moves and
// updates.
FetchedResultsController::Changes FetchedResultsController::changesBetween(
    const std::vector<SectionInfo>& oldSections, const std::vector<SectionInfo>& newSections,
    const Touched& touched, const Resorted& resorted) const
{
    // Every fetched object not removed is in both layouts; every object there that was not fetched
    // before is an insertion.
    std::unordered_map<const ManagedObject*, IndexPath> oldPositions;
    for (std::size_t s = 0; s < oldSections.size(); ++s)
        for (std::size_t i = 0; i < oldSections[s].objects.size(); ++i)
        {
            auto* object = oldSections[s].objects[i].get();
            // Only touched or removed objects need old positions; untouched kept objects are never
            // reported.
            if (!touched.untouched(object) || resorted.removed.count(object))
                oldPositions.emplace(object, IndexPath{s, i});
        }

    Changes changes;
    auto hasSection = [](const std::vector<SectionInfo>& sections, const std::string& name) {
        return std::any_of(sections.begin(), sections.end(), [&](auto& s) { return s.name == name; });
    };
    // Sections are matched by name; deletions carry their old index, insertions their new one.
    for (std::size_t s = 0; s < oldSections.size(); ++s)
        if (!hasSection(newSections, oldSections[s].name))
            changes.sections.push_back({&oldSections[s], s, ChangeType::Delete});
    for (std::size_t s = 0; s < newSections.size(); ++s)
        if (!hasSection(oldSections, newSections[s].name))
            changes.sections.push_back({&newSections[s], s, ChangeType::Insert});
    for (auto& section : oldSections)
        for (auto& object : section.objects)
            if (resorted.removed.count(object.get()))
                changes.deletes.push_back(
                    {object, oldPositions.at(object.get()), std::nullopt, ChangeType::Delete});
    for (std::size_t s = 0; s < newSections.size(); ++s)
        for (std::size_t i = 0; i < newSections[s].objects.size(); ++i)
        {
            auto& object = newSections[s].objects[i];
            if (!touched.changed.count(object.get()))
                continue;
            IndexPath to{s, i};
            auto old = oldPositions.find(object.get());
            if (old == oldPositions.end())
            {
                changes.inserts.push_back({object, std::nullopt, to, ChangeType::Insert});
                continue;
            }
            // A changed object moved if its section's name changed or it did not stay in place;
            // otherwise it is an update, even if nothing visible about it changed.
            bool moved = oldSections[old->second.section].name != newSections[s].name ||
                         !resorted.stayed.count(object.get());
            (moved ? changes.moves : changes.updates)
                .push_back({object, old->second, to, moved ? ChangeType::Move : ChangeType::Update});
        }
    return changes;
}

// Nothing is sent without a delegate or without changes. The order is: will-change, section
// deletes then inserts, object deletes, inserts, moves, updates, and then did-change.
void FetchedResultsController::report(const Changes& changes)
{
    if (!delegate_ || changes.empty())
        return;
    auto* delegate = delegate_;
    delegate->controllerWillChangeContent(*this);
    for (auto& c : changes.sections)
        delegate->controllerDidChangeSection(*this, *c.section, c.index, c.type);
    for (auto* list : {&changes.deletes, &changes.inserts, &changes.moves, &changes.updates})
        for (auto& c : *list)
            delegate->controllerDidChangeObject(*this, c.object, c.from, c.type, c.to);
    delegate->controllerDidChangeContent(*this);
}

} // namespace derodata
