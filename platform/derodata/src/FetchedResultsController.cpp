#include "Internal.hpp"

#include <DeroData/FetchedResultsController.hpp>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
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
    auto prepared = std::make_unique<Prepared>(Prepared{std::nullopt, {}, {}});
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
    sections_ = buildSections(*objects);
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

std::vector<SectionInfo> FetchedResultsController::buildSections(const std::vector<ObjectPtr>& objects)
{
    std::vector<SectionInfo> sections;
    if (!prepared_ || prepared_->sectionPath.empty())
    {
        // Without a section key path there is always exactly one section.
        sections.emplace_back();
        sections.back().objects = objects;
        return sections;
    }
    std::map<std::string, std::size_t> byName;
    for (auto& object : objects)
    {
        auto name = sectionName(object);
        auto it = byName.find(name);
        if (it == byName.end())
        {
            SectionInfo section;
            section.name = name;
            std::optional<std::string> title;
            if (delegate_)
                title = delegate_->sectionIndexTitle(*this, name);
            if (title)
                section.indexTitle = *title;
            else if (!name.empty())
            {
                auto first = icu::UnicodeString::fromUTF8(name).tempSubString(0, 1).toUpper();
                first.toUTF8String(section.indexTitle);
            }
            it = byName.emplace(name, sections.size()).first;
            sections.push_back(std::move(section));
        }
        sections[it->second].objects.push_back(object);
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
    std::unordered_set<ManagedObject*> deleted, changed;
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

    auto matches = [&](const ObjectPtr& object) {
        if (object->isDeleted() || !object->managedObjectContext())
            return false;
        return !prepared_->predicate || prepared_->predicate->evaluate(*object, *context_);
    };

    const auto& old = *fetched_;
    std::unordered_set<ManagedObject*> inOld;
    for (auto& object : old)
        inOld.insert(object.get());
    std::vector<ObjectPtr> next;
    for (auto& object : old)
    {
        if (deleted.count(object.get()))
            continue;
        if (changed.count(object.get()) && !matches(object))
            continue;
        next.push_back(object);
    }
    for (auto& object : candidates)
        if (!inOld.count(object.get()) && matches(object))
            next.push_back(object);
    prepared_->sorter.sort(next, *context_);
    if (request_.fetchLimit > 0 && next.size() > request_.fetchLimit)
        next.resize(request_.fetchLimit);

    auto oldSections = std::move(*sections_);
    auto newSections = buildSections(next);
    std::vector<ObjectPtr> flattened;
    for (auto& section : newSections)
        flattened.insert(flattened.end(), section.objects.begin(), section.objects.end());

    auto positions = [](const std::vector<SectionInfo>& sections) {
        std::unordered_map<ManagedObject*, IndexPath> map;
        for (std::size_t s = 0; s < sections.size(); ++s)
            for (std::size_t i = 0; i < sections[s].objects.size(); ++i)
                map.emplace(sections[s].objects[i].get(), IndexPath{s, i});
        return map;
    };
    auto oldPositions = positions(oldSections);
    auto newPositions = positions(newSections);

    // The relative order of the objects present before and after tells a move from an update.
    std::unordered_map<ManagedObject*, std::size_t> oldRank, newRank;
    for (auto& section : oldSections)
        for (auto& object : section.objects)
            if (newPositions.count(object.get()))
                oldRank.emplace(object.get(), oldRank.size());
    for (auto& object : flattened)
        if (oldPositions.count(object.get()))
            newRank.emplace(object.get(), newRank.size());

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
            if (!newPositions.count(object.get()))
                deletes.push_back({object, oldPositions.at(object.get()), std::nullopt, ChangeType::Delete});
    for (auto& object : flattened)
    {
        auto to = newPositions.at(object.get());
        auto from = oldPositions.find(object.get());
        if (from == oldPositions.end())
        {
            inserts.push_back({object, std::nullopt, to, ChangeType::Insert});
            continue;
        }
        if (!changed.count(object.get()))
            continue;
        bool moved = oldSections[from->second.section].name != newSections[to.section].name ||
                     oldRank.at(object.get()) != newRank.at(object.get());
        (moved ? moves : updates)
            .push_back({object, from->second, to, moved ? ChangeType::Move : ChangeType::Update});
    }

    fetched_ = std::move(flattened);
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
