#pragma once
// Backup files of profiles (export and import through the hosts window) and the profile pasteboard.
// A backup is a pretty-printed JSON document {"appID", "appVersion", "profiles"} with the extension
// "velkssh"; import also reads "json" and "txt" files holding a bare array of profile objects or an
// object with a "hosts" array. The pasteboard type "io.velkssh.profiles" carries a property-list array
// of data items, one compact profile object each.
//
// Everything here runs on the main thread with the view context: panels and alerts (UserInteraction) and
// the conflict question (ImportConflictDialog) are modal and answer before the call returns.

#include <VelkProfiles/ImportConflicts.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/UserInteraction.hpp>

#include <Foundation/MainBundle.hpp>
#include <VelkCore/Expected.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::profiles
{

inline constexpr std::string_view BackupFileExtension = "velkssh";
// The largest file an import reads: a backup of ten thousand profiles stays far below it, and the import
// runs on the main thread.
inline constexpr std::size_t MaxImportFileSize = std::size_t{16} << 20;

// The list of profile objects of an import document: the document itself when it is an array, else its
// "hosts" array, else its "profiles" array; none otherwise. The records are moved out of the document.
std::optional<std::vector<nlohmann::json>> profileRecords(nlohmann::json document);

// The profiles as data items for the pasteboard (compact JSON each, in order); fails when one cannot be
// serialised (the error is logged), and then nothing is to be written.
Expected<std::vector<std::string>> pasteboardItems(const std::vector<std::shared_ptr<Profile>>& profiles);
// The pasteboard content: an XML property list holding the items as data.
Expected<std::string> pasteboardPropertyList(const std::vector<std::shared_ptr<Profile>>& profiles);
// The profile objects of pasteboard content; items that are no JSON object (or nest too deeply, see
// parseImportJSON) are left out.
std::vector<nlohmann::json> profilesFromPasteboard(std::string_view propertyList);

// The text of the import result alert for the counts of the tally.
std::string importResultInformativeText(const ProfileImportTally& tally);

class BackupModule
{
  public:
    // Over the given bundle (its identifier and build version go into every backup).
    explicit BackupModule(const foundation::MainBundle& bundle) : bundle_(bundle) {}
    static BackupModule& shared();

    // The backup document; none when the bundle has no identifier or build version.
    [[nodiscard]] Expected<std::optional<std::string>> backupData(
        const std::vector<std::shared_ptr<Profile>>& profiles) const;

    // Asks where to save and writes the backup there; errors are shown as alerts. True when written.
    bool exportProfiles(const std::vector<std::shared_ptr<Profile>>& profiles, WindowHandle window,
                        UserInteraction& interaction) const;
    // Asks for a file and imports its profiles into the context, asking about each conflict, then saves
    // and shows the result. A failed import or save keeps nothing of it and says so. True when at least
    // one profile was imported and saved.
    bool importProfiles(derodata::Context& context, WindowHandle window, UserInteraction& interaction,
                        ImportConflictDialog& conflicts) const;
    // Resets the shared tally, imports the records and saves; on any failure the context is rolled back
    // and the error answered. Answers the number of profiles imported.
    [[nodiscard]] Expected<int> importRecords(const std::vector<nlohmann::json>& records,
                                              derodata::Context& context, ImportConflictDialog* dialog) const;

  private:
    const foundation::MainBundle& bundle_;
};

} // namespace velk::profiles
