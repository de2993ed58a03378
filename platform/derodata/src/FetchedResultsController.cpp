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

struct FetchedResultsController::Prepared
{
    std::optional<PreparedPredicate> predicate;
    Sorter sorter;
    std::vector<std::string> sectionPath;

    // The results in sort order, before they are grouped, and each one's section name as an index
    // into `names`: a change sorts only the objects it touched into them, and the untouched ones keep
    // their section without reading its key path again.
    std::vector<ObjectPtr> sorted;
    std::vector<std::uint32_t> sectionOf;
    std::vector<std::string> names;
    std::map<std::string, std::uint32_t, std::less<>> nameIndex;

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
    prepared_ = std::move(prepared);
    prepared_->sorted = std::move(*objects);
    prepared_->sectionOf.reserve(prepared_->sorted.size());
    for (auto& object : prepared_->sorted)
        prepared_->sectionOf.push_back(sectionIndexOf(object));
    sections_ = buildSections();
    fetched_.emplace();
    for (auto& section : *sections_)
        fetched_->insert(fetched_->end(), section.objects.begin(), section.objects.end());
    if (!subscription_.active())
        subscription_ = context_->observeObjectsDidChange(
            [this](const ObjectsDidChange& change) { contextDidChange(change); });
    return {};
}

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
    return prepared_->intern(prepared_->sectionPath.empty() ? std::string() : sectionName(object));
}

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
    std::vector<std::size_t> sectionByName(prepared.names.size(), None);
    for (std::size_t i = 0; i < prepared.sorted.size(); ++i)
    {
        auto& section = sectionByName[prepared.sectionOf[i]];
        if (section == None)
        {
            SectionInfo info;
            info.name = prepared.names[prepared.sectionOf[i]];
            std::optional<std::string> title;
            if (delegate_)
                title = delegate_->sectionIndexTitle(*this, info.name);
            if (title)
                info.indexTitle = *title;
            else if (!info.name.empty())
            {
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

ObjectPtr FetchedResultsController::object(IndexPath indexPath) const
{
    if (!sections_ || indexPath.section >= sections_->size())
        return nullptr;
    auto& objects = (*sections_)[indexPath.section].objects;
    return indexPath.item < objects.size() ? objects[indexPath.item] : nullptr;
}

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

void FetchedResultsController::contextDidChange(const ObjectsDidChange& change)
{
    if (!fetched_ || !prepared_)
        return;
    if (change.invalidatedAll)
    {
        (void)performFetch();
        return;
    }
    auto* entity = context_->model()->entity(request_.entityName);
    std::unordered_set<const ManagedObject*> deleted, changed;
    for (auto& object : change.deleted)
        if (&object->entity() == entity)
            deleted.insert(object.get());
    std::vector<ObjectPtr> candidates;
    for (auto* list : {&change.inserted, &change.updated, &change.refreshed})
        for (auto& object : *list)
            if (&object->entity() == entity && !deleted.count(object.get()) &&
                changed.insert(object.get()).second)
                candidates.push_back(object);
    if (deleted.empty() && changed.empty())
        return;

    // Only the touched objects are read and sorted again: one edit among thousands of results costs a
    // few key reads and binary searches, and the results keep the order a full stable sort would give.
    auto& prepared = *prepared_;
    auto& sorter = prepared.sorter;
    auto matches = [&](const ObjectPtr& object) {
        if (object->isDeleted() || !object->managedObjectContext())
            return false;
        return !prepared.predicate || prepared.predicate->evaluate(*object, *context_);
    };
    auto& oldSorted = prepared.sorted;
    auto untouched = [&](std::size_t i) {
        auto* object = oldSorted[i].get();
        return !deleted.count(object) && !changed.count(object);
    };

    struct Placed
    {
        ObjectPtr object;
        Sorter::Key key;
        std::uint32_t section;
        bool afterEqual; // among equal keys: after them (it came from further down, or is new)
    };
    std::vector<ObjectPtr> kept;
    std::vector<std::uint32_t> keptSection;
    kept.reserve(oldSorted.size() + candidates.size());
    keptSection.reserve(oldSorted.size() + candidates.size());
    std::vector<Placed> placed;
    // `stayed`: changed objects kept at their place among the untouched ones, so their order relative
    // to every other kept object is the old one: reported as updates. Every other changed object that was
    // fetched before is reported as a move.
    std::unordered_set<const ManagedObject*> removed, wasFetched, stayed;
    std::optional<Sorter::Key> lastKey; // of the last kept object, read only when needed
    std::size_t nextUntouched = 0;
    for (std::size_t i = 0; i < oldSorted.size(); ++i)
    {
        auto& object = oldSorted[i];
        if (untouched(i))
        {
            kept.push_back(object);
            keptSection.push_back(prepared.sectionOf[i]);
            lastKey.reset();
            continue;
        }
        if (deleted.count(object.get()) || !matches(object))
        {
            removed.insert(object.get());
            continue;
        }
        wasFetched.insert(object.get());
        auto section = sectionIndexOf(object);
        if (sorter.empty())
        {
            kept.push_back(object);
            keptSection.push_back(section);
            stayed.insert(object.get());
            continue;
        }
        // It stays where it was when it still sorts between its neighbours.
        auto key = sorter.key(*object, *context_);
        if (!lastKey && !kept.empty())
            lastKey = sorter.key(*kept.back(), *context_);
        nextUntouched = std::max(nextUntouched, i + 1);
        while (nextUntouched < oldSorted.size() && !untouched(nextUntouched))
            ++nextUntouched;
        const bool afterPrevious = !lastKey || !sorter.less(key, *lastKey);
        const bool beforeNext = nextUntouched == oldSorted.size() ||
                                !sorter.less(sorter.key(*oldSorted[nextUntouched], *context_), key);
        if (afterPrevious && beforeNext)
        {
            kept.push_back(object);
            keptSection.push_back(section);
            stayed.insert(object.get());
            lastKey = std::move(key);
            continue;
        }
        placed.push_back({object, std::move(key), section, !afterPrevious});
    }
    for (auto& object : candidates)
        if (!wasFetched.count(object.get()) && !removed.count(object.get()) && matches(object))
        {
            auto section = sectionIndexOf(object);
            if (sorter.empty())
            {
                kept.push_back(object);
                keptSection.push_back(section);
            }
            else
                placed.push_back({object, sorter.key(*object, *context_), section, true});
        }
    std::stable_sort(placed.begin(), placed.end(),
                     [&](const Placed& a, const Placed& b) { return sorter.less(a.key, b.key); });

    std::vector<ObjectPtr> next;
    std::vector<std::uint32_t> nextSection;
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
            bool goesAfter = item.afterEqual ? !sorter.less(item.key, key) : sorter.less(key, item.key);
            if (goesAfter)
                low = middle + 1;
            else
                high = middle;
        }
        for (; from < low; ++from)
        {
            next.push_back(std::move(kept[from]));
            nextSection.push_back(keptSection[from]);
        }
        next.push_back(item.object);
        nextSection.push_back(item.section);
    }
    for (; from < kept.size(); ++from)
    {
        next.push_back(std::move(kept[from]));
        nextSection.push_back(keptSection[from]);
    }
    if (request_.fetchLimit > 0 && next.size() > request_.fetchLimit)
    {
        for (auto i = request_.fetchLimit; i < next.size(); ++i)
            if (wasFetched.count(next[i].get()) || !changed.count(next[i].get()))
                removed.insert(next[i].get());
        next.resize(request_.fetchLimit);
        nextSection.resize(request_.fetchLimit);
    }

    auto oldSections = std::move(*sections_);
    prepared.sorted = std::move(next);
    prepared.sectionOf = std::move(nextSection);
    auto newSections = buildSections();

    // Every fetched object not removed is in both layouts; every object there that was not fetched
    // before is an insertion.
    std::unordered_map<const ManagedObject*, IndexPath> oldPositions;
    for (std::size_t s = 0; s < oldSections.size(); ++s)
        for (std::size_t i = 0; i < oldSections[s].objects.size(); ++i)
        {
            auto* object = oldSections[s].objects[i].get();
            if (deleted.count(object) || changed.count(object) || removed.count(object))
                oldPositions.emplace(object, IndexPath{s, i});
        }

    struct SectionChange
    {
        const SectionInfo* section;
        std::size_t index;
        ChangeType type;
    };
    struct ObjectChange
    {
        ObjectPtr object;
        std::optional<IndexPath> from, to;
        ChangeType type;
    };
    std::vector<SectionChange> sectionChanges;
    std::vector<ObjectChange> deletes, inserts, moves, updates;
    auto hasSection = [](const std::vector<SectionInfo>& sections, const std::string& name) {
        return std::any_of(sections.begin(), sections.end(), [&](auto& s) { return s.name == name; });
    };
    for (std::size_t s = 0; s < oldSections.size(); ++s)
        if (!hasSection(newSections, oldSections[s].name))
            sectionChanges.push_back({&oldSections[s], s, ChangeType::Delete});
    for (std::size_t s = 0; s < newSections.size(); ++s)
        if (!hasSection(oldSections, newSections[s].name))
            sectionChanges.push_back({&newSections[s], s, ChangeType::Insert});
    for (auto& section : oldSections)
        for (auto& object : section.objects)
            if (removed.count(object.get()))
                deletes.push_back({object, oldPositions.at(object.get()), std::nullopt, ChangeType::Delete});
    for (std::size_t s = 0; s < newSections.size(); ++s)
        for (std::size_t i = 0; i < newSections[s].objects.size(); ++i)
        {
            auto& object = newSections[s].objects[i];
            if (!changed.count(object.get()))
                continue;
            IndexPath to{s, i};
            auto old = oldPositions.find(object.get());
            if (old == oldPositions.end())
            {
                inserts.push_back({object, std::nullopt, to, ChangeType::Insert});
                continue;
            }
            bool moved =
                oldSections[old->second.section].name != newSections[s].name || !stayed.count(object.get());
            (moved ? moves : updates)
                .push_back({object, old->second, to, moved ? ChangeType::Move : ChangeType::Update});
        }

    fetched_.emplace();
    fetched_->reserve(prepared.sorted.size());
    for (auto& section : newSections)
        fetched_->insert(fetched_->end(), section.objects.begin(), section.objects.end());
    sections_ = std::move(newSections);
    if (!delegate_ ||
        (sectionChanges.empty() && deletes.empty() && inserts.empty() && moves.empty() && updates.empty()))
        return;
    auto* delegate = delegate_;
    delegate->controllerWillChangeContent(*this);
    for (auto& c : sectionChanges)
        delegate->controllerDidChangeSection(*this, *c.section, c.index, c.type);
    for (auto* list : {&deletes, &inserts, &moves, &updates})
        for (auto& c : *list)
            delegate->controllerDidChangeObject(*this, c.object, c.from, c.type, c.to);
    delegate->controllerDidChangeContent(*this);
}

} // namespace derodata
