#pragma once
// The folder the application shares with the OpenSSH worker: the ".ssh" folder with the user's
// identities, known_hosts and the ssh configuration file, and the "Logs" folders. Folders made here are
// private (0700) and imported identities are readable by the user alone (0600).
//
// Main thread only, like the panels it shows.

#include <VelkProfiles/UserInteraction.hpp>

#include <Foundation/Observable.hpp>
#include <Foundation/UserDefaults.hpp>
#include <VelkCore/Expected.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::profiles
{

enum class IdentityKind
{
    privateKey,
    certificate,
};

// "private key" or "certificate".
std::string_view textValue(IdentityKind kind);

// One identity file.
struct IdentityRecord
{
    std::string type;                    // the kind's text value
    std::filesystem::path url;           // the file inside the group folder
    std::string path;                    // the same, with the home folder shortened to "~"
    std::string name;                    // the file name
    std::optional<std::string> typeName; // "Private Key" or "Certificate", localized

    friend bool operator==(const IdentityRecord&, const IdentityRecord&) = default;
};

class AppGroupContainer
{
  public:
    using Identities = std::vector<IdentityRecord>;

    // The application's container in $XDG_DATA_HOME/Q7RM2XZK4P.io.velkssh.ssh, created on first use.
    // When that folder cannot be had the program ends with a message naming it.
    static AppGroupContainer& shared();
    // A container over the given group folder; creates the folders and the default configuration file.
    // Fails only when the group folder itself cannot be made.
    static Expected<std::unique_ptr<AppGroupContainer>> create(std::filesystem::path groupFolder);

    AppGroupContainer(const AppGroupContainer&) = delete;
    AppGroupContainer& operator=(const AppGroupContainer&) = delete;

    [[nodiscard]] const std::filesystem::path& groupFolderURL() const { return groupFolderURL_; }
    [[nodiscard]] const std::filesystem::path& sshUserURL() const { return sshUserURL_; }
    [[nodiscard]] const std::filesystem::path& privateKeyURL() const { return privateKeyURL_; }
    [[nodiscard]] const std::filesystem::path& certificateURL() const { return certificateURL_; }
    [[nodiscard]] const std::filesystem::path& knownHostsURL() const { return knownHostsURL_; }
    [[nodiscard]] const std::filesystem::path& userConfigURL() const { return userConfigURL_; }
    [[nodiscard]] const std::filesystem::path& tunnelLogsDirectoryURL() const
    {
        return tunnelLogsDirectoryURL_;
    }
    [[nodiscard]] const std::filesystem::path& shellOutputDirectoryURL() const
    {
        return shellOutputDirectoryURL_;
    }
    [[nodiscard]] const std::filesystem::path& transferLogDirectoryURL() const
    {
        return transferLogDirectoryURL_;
    }
    // Not made here: the sync logger makes it when it first writes.
    [[nodiscard]] const std::filesystem::path& syncLogDirectoryURL() const { return syncLogDirectoryURL_; }
    // The folders the container makes sure exist, in the order it makes them.
    [[nodiscard]] const std::vector<std::filesystem::path>& createDirectories() const
    {
        return createDirectories_;
    }

    // Sorted by name; identities is privateKeys followed by certificates. Observers hear of each reload.
    foundation::Observable<Identities> privateKeys;
    foundation::Observable<Identities> certificates;
    foundation::Observable<Identities> identities;

    // Rescans both identity folders.
    void reloadIdentities();
    // The regular, readable, visible files directly inside the kind's folder, sorted by name (byte order).
    [[nodiscard]] Identities scanIdentities(IdentityKind kind) const;
    // Asks the user for files and copies each into the kind's folder under a unique name. Answers the
    // records of the copies (empty when the user cancels or chooses nothing). A failed copy ends the
    // import with its error: earlier copies stay, nothing is remembered and nothing is reloaded.
    // The folder the panel starts in is the user default "default_identity_directory" (else ~/.ssh).
    [[nodiscard]] Expected<Identities> importIdentities(IdentityKind kind, WindowHandle window,
                                                        UserInteraction& interaction,
                                                        foundation::UserDefaults& defaults);
    // Removes the files at the given indexes of identities; reloads and answers true when one went.
    bool removeIdentities(const std::set<std::size_t>& indexes);
    // Copies the file to the wished place, or, when that is taken, to the first free "name(2).ext",
    // "name(2)(3).ext", …; the copy is created with mode 0600 before any byte is written. Answers
    // where it was written.
    [[nodiscard]] static Expected<std::filesystem::path> copyItemWithUniqueName(
        const std::filesystem::path& source, const std::filesystem::path& wished);

    // The text of the default configuration file.
    static std::string_view defaultConfigText();

  private:
    explicit AppGroupContainer(std::filesystem::path groupFolder);
    void makeFolders() const;

    std::filesystem::path groupFolderURL_;
    std::filesystem::path sshUserURL_;
    std::filesystem::path privateKeyURL_;
    std::filesystem::path certificateURL_;
    std::filesystem::path knownHostsURL_;
    std::filesystem::path userConfigURL_;
    std::filesystem::path tunnelLogsDirectoryURL_;
    std::filesystem::path shellOutputDirectoryURL_;
    std::filesystem::path transferLogDirectoryURL_;
    std::filesystem::path syncLogDirectoryURL_;
    std::vector<std::filesystem::path> createDirectories_;
};

} // namespace velk::profiles
