#include "VelkProfiles/ImportConflicts.hpp"

#include <VelkProfiles/ProfileJSON.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <Dispatch/Dispatch.hpp>

#include <algorithm>
#include <map>

namespace velk::profiles
{
namespace
{

using nlohmann::json;

// Taken when a saved profile has the name; an unsaved one inserted by this paste does not count.
bool nameTakenBySaved(const std::string& name, derodata::Context& context)
{
    auto request = Profile::fetchRequest();
    request.predicate = derodata::Predicate::equal("name", derodata::Value(name));
    request.sortDescriptors = ProfileStack::defaultSortDescriptors();
    request.fetchLimit = 1;
    auto found = context.fetch(request);
    return found && !found->empty() && !found->front()->isInserted();
}

std::string pastedName(const std::string& name, derodata::Context& context)
{
    if (!nameTakenBySaved(name, context))
        return name;
    for (int n = 2;; ++n)
    {
        auto candidate = name + " " + std::to_string(n);
        if (!nameTakenBySaved(candidate, context))
            return candidate;
    }
}

// A record the import may store: the members it needs, each typed attribute holding a value of it.
bool importable(const json& record) { return isValidImportRecord(record) && fitsProfileAttributes(record); }

// A new profile filled from the record under the given uuid (whatever uuid the record carries).
derodata::Expected<std::shared_ptr<Profile>> insertFilled(const json& record, const Uuid& uuid,
                                                          derodata::Context& context)
{
    auto profile = Profile::insert(context);
    if (auto filled = updateProfile(*profile, record, context); !filled)
        return derodata::fail(filled.error());
    profile->setUuid(uuid);
    return profile;
}

} // namespace

ProfileImportTally& ProfileImportTally::shared()
{
    static ProfileImportTally tally;
    return tally;
}

std::string replaceQuestion(const json& record)
{
    std::string name;
    if (auto it = record.find("name"); it != record.end() && it->is_string())
        name = it->get<std::string>();
    return app::formatString(app::LocalizedStrings::profileImportReplaceAlertMessage(), {name});
}

bool shouldImport(const json& record, ProfileImportTally& tally)
{
    if (importable(record))
    {
        ++tally.addedCount;
        return true;
    }
    ++tally.skippedCount;
    return false;
}

ReplaceResponse shouldUpdate(const json& record, ProfileImportTally& tally, ImportConflictDialog* dialog)
{
    if (!importable(record))
    {
        ++tally.skippedCount;
        return ReplaceResponse::skip;
    }
    if (tally.applyToAllAnswer != true)
    {
        ReplaceAnswer answer;
        if (dialog)
            dispatch::runOnMainThreadSync([&] { answer = dialog->askToReplace(replaceQuestion(record)); });
        tally.lastResponse = static_cast<int>(answer.response);
        tally.applyToAllAnswer = answer.applyToAll;
    }
    switch (static_cast<ReplaceResponse>(tally.lastResponse))
    {
        case ReplaceResponse::replace: ++tally.replacedCount; return ReplaceResponse::replace;
        case ReplaceResponse::keepBoth: ++tally.addedCount; return ReplaceResponse::keepBoth;
        case ReplaceResponse::skip: break;
    }
    ++tally.skippedCount;
    return ReplaceResponse::skip;
}

derodata::Expected<std::vector<std::shared_ptr<Profile>>> importProfileRecords(
    const std::vector<json>& records, derodata::Context& context, ProfileImportTally& tally,
    ImportConflictDialog* dialog)
{
    // One entry per identity, in the order identities first appear, filled from the last record that
    // carried it. A record without a valid uuid gets a fresh one and so never matches.
    std::vector<Uuid> order;
    std::map<Uuid, const json*> byUUID;
    for (const auto& record : records)
    {
        const auto uuid = recordUUID(record).value_or(Uuid::random());
        if (byUUID.insert_or_assign(uuid, &record).second)
            order.push_back(uuid);
    }
    auto existing = profilesWithUUIDs(order, context);
    if (!existing)
        return derodata::fail(existing.error());
    std::map<Uuid, std::shared_ptr<Profile>> stored;
    for (auto& profile : *existing)
    {
        if (auto uuid = profile->uuid())
            stored.emplace(*uuid, profile);
    }

    std::vector<std::shared_ptr<Profile>> result;
    for (const auto& uuid : order)
    {
        const json& record = *byUUID[uuid];
        auto found = stored.find(uuid);
        if (found == stored.end())
        {
            if (!shouldImport(record, tally))
                continue;
            auto profile = insertFilled(record, uuid, context);
            if (!profile)
                return derodata::fail(profile.error());
            result.push_back(*profile);
            continue;
        }
        switch (shouldUpdate(record, tally, dialog))
        {
            case ReplaceResponse::skip: break;
            case ReplaceResponse::replace:
                if (auto updated = updateProfile(*found->second, record, context); !updated)
                    return derodata::fail(updated.error());
                result.push_back(found->second);
                break;
            case ReplaceResponse::keepBoth: {
                auto profile = insertFilled(record, Uuid::random(), context);
                if (!profile)
                    return derodata::fail(profile.error());
                (*profile)->setName(uniqueName((*profile)->name().value_or(""), context, profile->get()));
                result.push_back(*profile);
                break;
            }
        }
    }
    return result;
}

std::vector<std::shared_ptr<Profile>> importPasted(const std::vector<json>& records,
                                                   derodata::Context& context,
                                                   const std::shared_ptr<Tag>& tag, ProfileImportTally& tally)
{
    std::vector<std::shared_ptr<Profile>> results;
    for (const auto& record : records)
    {
        std::shared_ptr<Profile> result;
        const auto uuid = recordUUID(record);
        auto existing = uuid ? findByUUID(*uuid, context) : nullptr;
        if (existing)
        {
            result = duplicate(*existing, context);
        }
        else
        {
            auto name = record.is_object() ? record.find("name") : record.end();
            if (!record.is_object() || name == record.end() || !name->is_string())
                continue;
            // Not in the context (findByUUID said so): always a new profile, under a free name.
            auto freeName = pastedName(name->get<std::string>(), context);
            if (shouldImport(record, tally))
            {
                if (auto imported = insertFilled(record, uuid.value_or(Uuid::random()), context))
                {
                    result = *imported;
                    result->setName(freeName);
                }
            }
        }
        if (result && tag)
            result->addToMany("tags", tag);
        results.push_back(result);
    }
    return results;
}

} // namespace velk::profiles
