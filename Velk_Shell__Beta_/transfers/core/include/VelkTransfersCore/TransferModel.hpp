#pragma once
// One SFTP upload or download as a value: what is copied from where to where, its identity, its last
// progress and its persisted form (the transfer entry dictionary of "Transfers.plist" and of a
// partial-download package's "Info.plist"). Main thread only, like every reader and writer of it.

#include <DeroData/Value.hpp>
#include <Foundation/PropertyList.hpp>
#include <VelkCore/Expected.hpp>
#include <VelkProfiles/LocalCommands.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::profiles
{
class Profile;
}

namespace velk::transfers
{

using Uuid = derodata::Uuid;
using Clock = std::chrono::system_clock;

enum class TransferKind : std::int64_t
{
    downloading = 0,
    uploading = 1,
};

// What the profile gives a transfer, taken from it once.
struct TransferProfileFields
{
    std::optional<std::string> name;
    std::optional<std::string> sshURL;  // "ssh://…", none without an address
    std::optional<std::string> sftpURL; // "sftp://…"
    std::vector<std::string> xpcParams;
    std::string command;
    bool privilegedMode = false;
    std::optional<Uuid> uuid;
    // What sftp would run here or loosen of the profile that the user has not allowed for it.
    std::vector<profiles::LocalCommand> unallowedCommands;
    std::vector<profiles::LocalCommand> unallowedChecks;
};

// The fields of a profile; fails when the profile's values cannot go into an argument list.
[[nodiscard]] velk::Expected<TransferProfileFields> transferProfileFields(profiles::Profile& profile);

// Drops what sftp never uses: the worker turns "LocalCommand", every forward, the agent and X11 off before
// any option, and its ssh runs without a terminal, so without escapes.
void keepWhatSftpUses(std::vector<profiles::LocalCommand>& commands,
                      std::vector<profiles::LocalCommand>& checks);

// How refreshFromProfile finds a profile by uuid. The default looks in the shared view context; tests
// install their own. Main thread only.
using ProfileLookup = std::function<std::optional<TransferProfileFields>(const Uuid&)>;
void setProfileLookup(ProfileLookup lookup);

// What "Transfers.plist" may hold, in the XML form the save writes. The list grows with what the user
// keeps, far past the bounds of a list from outside: tens of thousands of rows of the longest form read
// back within these, and the save keeps to them (dropping the oldest rows past them), so every list the
// application writes it reads again. XML has no shared objects, so its nodes cost what its bytes do; the
// checks against crafted files (nesting, text) still hold, and a binary list keeps the outside bounds.
inline constexpr foundation::PropertyListLimits TransferListLimits{std::size_t{256} << 20,
                                                                   std::uint64_t{1} << 23};

// The package extension and the name of its entry file.
inline constexpr std::string_view PackageExtension = "velkdown";
inline constexpr std::string_view PackageInfoName = "Info.plist";
// The extended attribute that carries a package's progress fraction (user namespace on Linux).
inline constexpr std::string_view FractionAttribute = "user.com.apple.progress.fractionCompleted";

// The picture of a transfer as its list row shows it, named here and drawn by the list: the icon of a
// local file, the icon of a file type (named by its extension), a folder, several documents, or a file of
// no known type.
struct TransferIcon
{
    enum class Kind
    {
        localFile,
        fileType,
        folder,
        multipleDocuments,
        unknownType,
    };
    Kind kind = Kind::unknownType;
    // The local file's path, or the extension without its dot ("" for a name without one).
    std::string value;

    bool operator==(const TransferIcon&) const = default;
};

struct TransferModel
{
    enum class FileType : std::int64_t
    {
        unknown = -1,
        regular = 0,
        folder = 1,
        multiple = 2,
    };

    TransferKind kind = TransferKind::downloading;
    std::string hostName;
    std::optional<std::string> hostURL;
    std::vector<std::string> xpcParams;
    std::string command;
    bool privilegedMode = false;
    std::filesystem::path localURL;
    std::string remotePath;
    std::optional<Uuid> profileUUID;
    // From the profile as it was last read, never stored: see TransferProfileFields.
    std::vector<profiles::LocalCommand> unallowedCommands;
    std::vector<profiles::LocalCommand> unallowedChecks;
    Uuid identifier;
    Clock::time_point dateAdded;
    std::optional<std::vector<std::uint8_t>> bookmarkData;
    std::optional<std::filesystem::path> bookmarkURL;
    FileType fileType = FileType::unknown;
    std::optional<std::string> downloadPath;
    std::string progressMessage;
    std::int64_t progressTotalToLoad = 0;
    std::int64_t progressBytesSoFar = 0;
    std::optional<std::string> sftpURL;
    // Why the last run failed, whole (the status line may be cut short); none after a run that did not
    // fail. Stored only when set, so lists written before it read as they were.
    std::optional<std::string> failureReason;

    // The designated initializer.
    TransferModel(std::optional<Uuid> identifier, Clock::time_point dateAdded,
                  std::optional<std::string> hostName, std::optional<std::string> hostURL,
                  std::vector<std::string> xpcParams, std::string command, std::filesystem::path localURL,
                  std::string remotePath, TransferKind kind, bool privilegedMode);
    TransferModel(const TransferProfileFields& profile, std::filesystem::path localURL,
                  std::string remotePath, TransferKind kind);

    // `destination` is the folder that receives the download; nothing is created on disk.
    static TransferModel download(const TransferProfileFields& profile, const std::string& remotePath,
                                  const std::filesystem::path& destination);
    static TransferModel upload(const TransferProfileFields& profile, const std::filesystem::path& localURL,
                                const std::string& remotePath);
    // Never fails: missing or mistyped values take their defaults.
    static TransferModel initFromEntry(const foundation::PropertyDictionary& entry);
    [[nodiscard]] foundation::PropertyDictionary entry() const;

    // Re-reads the profile-derived fields; false when there is no such profile (nothing changes).
    bool refreshFromProfile();

    // The sftp batch line, ending in a line feed. Paths are quoted so that the worker reads exactly them;
    // a path holding CR, LF or NUL is refused.
    [[nodiscard]] velk::Expected<std::string> batchCommand(bool resume) const;

    [[nodiscard]] std::filesystem::path revealURL() const;
    // An upload shows its local file; a download what the worker reported it to be, a regular file by the
    // remote name's extension.
    [[nodiscard]] TransferIcon icon() const;
    [[nodiscard]] std::string completionMessage() const;
    // The counts say the run got every byte; an item with no byte in it is complete once its run moved
    // it out of its package (only a finished run sets downloadPath, and every new run clears it).
    [[nodiscard]] bool isCompleteDownload() const
    {
        if (progressTotalToLoad >= 1)
            return progressBytesSoFar >= progressTotalToLoad;
        return kind == TransferKind::downloading && progressBytesSoFar == 0 && downloadPath.has_value();
    }

    // --- the partial-download package ---------------------------------------------------------------
    // The item inside the package the next free "N.velkdown" in `folder` would be.
    static std::filesystem::path packageFileURL(const std::filesystem::path& folder, const std::string& name);
    // A download gets a fresh package in the folder that holds its current one.
    void moveIntoPackage();
    // A download's "Info.plist" and its fraction attribute; an upload does nothing.
    [[nodiscard]] velk::Expected<void> writePackageInfo() const;
    // Moves a finished download out of its package under the next free name, never replacing an item
    // that appeared meanwhile; removes the package and sets downloadPath.
    [[nodiscard]] velk::Expected<void> moveOutOfPackage();

    // The package folder of a download (the parent of localURL).
    [[nodiscard]] std::filesystem::path packageURL() const { return localURL.parent_path(); }
    // N: the remote item's name ("root" for "/", "", "." and "..").
    [[nodiscard]] std::string itemName() const;
};

// The name the item has inside its package: N, except that an item named "Info.plist" is kept apart
// from the package's own entry file.
[[nodiscard]] std::string packageItemName(const std::string& name);
// The path itself when nothing is there, else "stem (n).ext" for the first free n from 1.
[[nodiscard]] std::filesystem::path nextAvailableFileURL(const std::filesystem::path& path);
// The fraction done as the shortest text that reads back as the same double, with a digit after the point.
[[nodiscard]] std::string fractionText(std::int64_t bytesSoFar, std::int64_t totalToLoad);
// sftp's quoting of one path; fails for CR, LF and NUL.
[[nodiscard]] velk::Expected<std::string> quotedSftpPath(std::string_view path);

// Reads an opened package: a listed identifier is the caller's business; otherwise the model must name
// an existing profile, whose arguments replace the file's. The item is always package/N. Fails with a
// message for the user when the package cannot serve as a download.
[[nodiscard]] velk::Expected<TransferModel> readPackage(const std::filesystem::path& package,
                                                        const std::function<bool(const Uuid&)>& isListed);

} // namespace velk::transfers
