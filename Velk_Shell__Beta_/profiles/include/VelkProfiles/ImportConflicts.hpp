#pragma once
// Importing profile records into a context: the tally of one import (added, replaced, skipped), the
// question asked when a record's uuid matches a stored profile, and the import itself. Imports run on
// the context's queue (the view context: the main thread) and never save.

#include <VelkProfiles/Profile.hpp>

#include <DeroData/Error.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::profiles
{

// The answers of the replace question.
enum class ReplaceResponse : int
{
    skip = 0,
    replace = 1,
    // The record is imported next to the stored profile, under a fresh uuid and a free name.
    keepBoth = -1002,
};

struct ReplaceAnswer
{
    ReplaceResponse response = ReplaceResponse::skip;
    bool applyToAll = false;
};

// The conflict question; the view layer shows it as a modal dialog with "replace", "skip" and "keep
// both" buttons and an apply-to-all check box. Called on the main thread; returns when answered.
class ImportConflictDialog
{
  public:
    virtual ~ImportConflictDialog() = default;
    virtual ReplaceAnswer askToReplace(const std::string& message) = 0;
};

// The counts of the last file import; pasted records add to them. Main thread only.
struct ProfileImportTally
{
    int addedCount = 0;
    int replacedCount = 0;
    int skippedCount = 0;
    int lastResponse = 0;
    std::optional<bool> applyToAllAnswer;
    // While a file import runs: who answers the replace question, and the records answered "keep
    // both", which the import adds once the batch is through.
    ImportConflictDialog* dialog = nullptr;
    std::vector<nlohmann::json> keptBoth;

    void reset() { *this = ProfileImportTally(); }
    static ProfileImportTally& shared();
};

// "An item named “<name>” already exists. …" for the record's name.
std::string replaceQuestion(const nlohmann::json& record);

// A record that matches no stored profile: counted as added when valid (isValidImportRecord) and fitting
// its typed attributes (fitsProfileAttributes), else as skipped.
bool shouldImport(const nlohmann::json& record, ProfileImportTally& tally);
// A record whose uuid matches a stored profile: invalid or misfitting ones are skipped without a
// question; otherwise the question is asked unless an earlier answer was to apply to all, and the answer
// counted.
ReplaceResponse shouldUpdate(const nlohmann::json& record, ProfileImportTally& tally,
                             ImportConflictDialog* dialog);

// Imports records as profiles in one batch of the store helpers, matched by "uuid": a record without a
// valid uuid is always new, and of several records with one uuid only the last is imported. Decisions
// are counted in the shared tally. Answers the profiles made or updated, those kept beside a stored one
// last. A store error ends the import; the caller rolls the context back.
derodata::Expected<std::vector<std::shared_ptr<Profile>>> importProfileRecords(
    const std::vector<nlohmann::json>& records, derodata::Context& context, ImportConflictDialog* dialog);

// Profiles pasted from the profile pasteboard: a record whose uuid is in the context yields a copy of
// that profile; any other record with a "name" is imported under a free name ("Web 2", …), counted in
// the shared tally. The given tag is added to each result. Answers the profiles made, in record order
// (none where a record was not imported). A record whose import fails (a store error) is logged, and
// nothing of it stays in the context.
std::vector<std::shared_ptr<Profile>> importPasted(const std::vector<nlohmann::json>& records,
                                                   derodata::Context& context,
                                                   const std::shared_ptr<Tag>& tag);

} // namespace velk::profiles
