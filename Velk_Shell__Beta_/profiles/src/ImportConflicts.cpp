#include "VelkProfiles/ImportConflicts.hpp"

#include <VelkProfiles/ProfileJSON.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Logging/Logging.hpp>
#include <ZaviDodeZaz/Importing.hpp>

#include <algorithm>
#include <utility>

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

bool Profile::shouldImport(const json& record, derodata::Context&)
{
    return profiles::shouldImport(record, ProfileImportTally::shared());
}

bool Profile::shouldUpdate(const json& record, derodata::Context&)
{
    auto& tally = ProfileImportTally::shared();
    switch (profiles::shouldUpdate(record, tally, tally.dialog))
    {
        case ReplaceResponse::replace: return true;
        case ReplaceResponse::keepBoth: tally.keptBoth.push_back(record); return false;
        case ReplaceResponse::skip: break;
    }
    return false;
}

derodata::Expected<std::vector<std::shared_ptr<Profile>>> importProfileRecords(
    const std::vector<json>& records, derodata::Context& context, ImportConflictDialog* dialog)
{
    auto& tally = ProfileImportTally::shared();
    tally.dialog = dialog;
    tally.keptBoth.clear();
    auto imported = zavidodezaz::importUniqueObjects<Profile>(context, records);
    tally.dialog = nullptr;
    const auto keptBoth = std::exchange(tally.keptBoth, {});
    if (!imported)
        return derodata::fail(imported.error());
    // Kept beside the stored profile: a fresh identity and a free name.
    for (const auto& record : keptBoth)
    {
        auto profile = Profile::insert(context);
        if (auto filled = updateProfile(*profile, record, context); !filled)
            return derodata::fail(filled.error());
        profile->setUuid(Uuid::random());
        profile->setName(uniqueName(profile->name().value_or(""), context, profile.get()));
        imported->push_back(std::move(profile));
    }
    return imported;
}

std::vector<std::shared_ptr<Profile>> importPasted(const std::vector<json>& records,
                                                   derodata::Context& context,
                                                   const std::shared_ptr<Tag>& tag)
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
            // Not in the context (findByUUID said so): a new profile under a free name.
            auto renamed = record;
            renamed["name"] = pastedName(name->get<std::string>(), context);
            const auto before = context.insertedObjects();
            auto imported = zavidodezaz::importUniqueObject<Profile>(context, renamed);
            if (!imported)
            {
                logging::Logger("io.velkssh.profiles")
                    .error("Pasted profile not imported: {}", imported.error().description());
                // What the failed import inserted would otherwise be saved with the paste, half filled.
                for (const auto& object : context.insertedObjects())
                    if (std::find(before.begin(), before.end(), object) == before.end())
                        context.deleteObject(object);
            }
            else
            {
                result = *imported;
            }
        }
        if (result && tag)
            result->addToMany("tags", tag);
        results.push_back(result);
    }
    return results;
}

} // namespace velk::profiles
