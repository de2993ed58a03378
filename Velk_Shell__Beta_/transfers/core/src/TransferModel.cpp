/*
 * Builds, saves and restores one SFTP transfer record, and turns it into sftp batch lines. A
 * TransferModel comes from a profile's fields (download, upload) or from a saved property
 * dictionary (initFromEntry), and entry() writes the same keys back. A download lives inside a
 * package folder. packageFileURL picks a free package name and writePackageInfo stores the entry
 * plus a progress attribute. moveOutOfPackage puts the finished item beside the package and
 * deletes the package, and readPackage reopens a package found on disk. Profile data comes through
 * one process-wide, replaceable lookup, which refreshFromProfile uses to overwrite the host and
 * command fields.
 */
#include <VelkTransfersCore/Formatters.hpp>
#include <VelkTransfersCore/TransferModel.hpp>

#include <Misc/Strings.hpp>
#include <Misc/Utf8.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkCore/CarefulIo.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <Logging/Logging.hpp>

#include <cstdio>
#include <fcntl.h>
#include <sys/xattr.h>

#include <fmt/format.h>

#include <charconv>
#include <mutex>

namespace velk::transfers
{
namespace
{

using app::LocalizedStrings;
using foundation::PropertyDictionary;
using foundation::PropertyValue;

// Seconds between 1970-01-01 and the property list's reference date, 2001-01-01.
constexpr std::chrono::seconds ReferenceOffset{978307200};

// Holds the lookup in a function-local static and returns it by reference, so setProfileLookup's
// assignment reaches every later refreshFromProfile call. The default resolves the UUID in the
// shared profile stack and yields nothing when the profile is missing or transferProfileFields
// fails, dropping that error.
ProfileLookup& lookupSlot()
{
    static ProfileLookup lookup = [](const Uuid& uuid) -> std::optional<TransferProfileFields> {
        auto context = profiles::ProfileStack::shared().viewContext();
        auto profile = profiles::findByUUID(uuid, *context);
        if (!profile)
            return std::nullopt;
        auto fields = transferProfileFields(*profile);
        if (!fields)
            return std::nullopt;
        return *fields;
    };
    return lookup;
}

// The host of "scheme://[user@]host[:port][/…]", without IPv6 brackets.
std::optional<std::string> hostOf(const std::string& url)
{
    auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::nullopt;
    std::string rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    if (rest.starts_with('['))
    {
        auto close = rest.find(']');
        return close == std::string::npos ? std::nullopt : std::optional(rest.substr(1, close - 1));
    }
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty())
        return std::nullopt;
    return rest;
}

bool isValidURL(const std::string& text)
{
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// One path component appended to a URL, with the characters a URL path may not hold escaped.
std::string appendPathComponent(const std::string& url, const std::string& component)
{
    // '/' is kept, so a multi-level remote path passes through as several segments rather than one
    // escaped name.
    static constexpr std::string_view Keep = "-._~!$&'()*+,;=:@/";
    std::string escaped;
    for (unsigned char c : component)
    {
        if (std::isalnum(c) || Keep.find(static_cast<char>(c)) != std::string_view::npos)
            escaped.push_back(static_cast<char>(c));
        else
            escaped += fmt::format("%{:02X}", c);
    }
    if (url.ends_with('/') || escaped.starts_with('/'))
        return url + escaped;
    return url + "/" + escaped;
}

// Null when the key is absent, otherwise the pointer get<T> gives. Every caller tests it, so a
// missing or differently typed value leaves that field at its default.
template <class T>
const T* valueOf(const PropertyDictionary& entry, std::string_view key)
{
    auto found = entry.find(key);
    return found == entry.end() ? nullptr : found->second.get<T>();
}

// symlink_status makes a dangling symlink count as taken, so nextAvailableFileURL never picks a
// name a broken link occupies. Any error reading the status counts as absent.
bool pathExists(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

} // namespace

// Fails only when the SFTP parameters cannot be built. The two URLs come from urlString with false
// and with true. The unapproved command and check lists are narrowed by keepWhatSftpUses before
// they are stored.
velk::Expected<TransferProfileFields> transferProfileFields(profiles::Profile& profile)
{
    auto parameters = profiles::sftpParameters(profile, profiles::ParameterSources::standard());
    if (!parameters)
        return velk::fail(parameters.error());
    TransferProfileFields fields;
    fields.name = profile.name();
    fields.sshURL = profiles::urlString(profile, false);
    fields.sftpURL = profiles::urlString(profile, true);
    fields.xpcParams = parameters->arguments;
    fields.command = parameters->command;
    fields.privilegedMode = profiles::usesStrictOptions(profile, profiles::SSHClientConfig::shared());
    fields.uuid = profile.uuid();
    const auto& approvals = profiles::LocalCommandApprovals::shared();
    fields.unallowedCommands = approvals.unapproved(profile);
    fields.unallowedChecks = approvals.unapprovedLoosenedChecks(profile);
    keepWhatSftpUses(fields.unallowedCommands, fields.unallowedChecks);
    return fields;
}

// Matches option names case-insensitively by lowercasing. It drops LocalCommand from the commands,
// and from the checks it drops gateway ports, every option ending in "forward", agent and X11
// forwarding, PermitLocalCommand and the escape command line. Only the rest stay listed as
// unapproved.
void keepWhatSftpUses(std::vector<profiles::LocalCommand>& commands,
                      std::vector<profiles::LocalCommand>& checks)
{
    std::erase_if(commands, [](const auto& command) {
        return misc::utf8::lowercased(command.option) == "localcommand";
    });
    std::erase_if(checks, [](const auto& check) {
        const auto name = misc::utf8::lowercased(check.option);
        // Turned off before any option, or (the escapes) never on without a terminal.
        return name == "gatewayports" || name.ends_with("forward") || name == "forwardagent" ||
               name.starts_with("forwardx11") || name == "permitlocalcommand" ||
               name == "enableescapecommandline";
    });
}

// An empty function disables lookups: refreshFromProfile then returns false for every model.
void setProfileLookup(ProfileLookup lookup) { lookupSlot() = std::move(lookup); }

// Keeps the downloaded item from sharing the info file's name inside the package: an item named
// PackageInfoName is stored as that name plus " (item)". packageFileURL and readPackage both rely
// on this mapping.
std::string packageItemName(const std::string& name)
{
    return name == PackageInfoName ? name + " (item)" : name;
}

// Numbers the stem until a name is free: "/d/a.tar.gz" is tried as "/d/a.tar (1).gz", then "(2)",
// and so on without limit. The check can race another program, which moveOutOfPackage handles by
// retrying.
std::filesystem::path nextAvailableFileURL(const std::filesystem::path& path)
{
    if (!pathExists(path))
        return path;
    const auto folder = path.parent_path();
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    for (unsigned n = 1;; ++n)
    {
        auto candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
        if (!pathExists(candidate))
            return candidate;
    }
}

std::string fractionText(std::int64_t bytesSoFar, std::int64_t totalToLoad)
{
    // Zero when either count is below 1. It is not clamped, so more bytes than expected give a
    // value above 1.
    double fraction = bytesSoFar >= 1 && totalToLoad >= 1
                          ? static_cast<double>(bytesSoFar) / static_cast<double>(totalToLoad)
                          : 0.0;
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, fraction);
    std::string text(buffer, end);
    // to_chars gives the shortest round-trip form, so a whole number lacks a point: 1024/1024
    // gives "1", written as "1.0". 512/1024 gives "0.5" unchanged, and "1e-05" keeps its exponent.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

velk::Expected<std::string> quotedSftpPath(std::string_view path)
{
    // The three-character string_view is needed to include the NUL. Line breaks are refused
    // because each batch command must stay on one line.
    if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return velk::fail(velk::Error::logic("quote " + std::string(path),
                                             "a path may not hold a line break or a zero byte"));
    // Wraps the path in double quotes and backslash-escapes '"' and '\': a"b\c becomes "a\"b\\c".
    std::string out = "\"";
    for (char c : path)
    {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The identifier is random when none is given, and progress starts with the "stopped" message.
TransferModel::TransferModel(std::optional<Uuid> givenIdentifier, Clock::time_point givenDateAdded,
                             std::optional<std::string> givenHostName,
                             std::optional<std::string> givenHostURL, std::vector<std::string> givenXpcParams,
                             std::string givenCommand, std::filesystem::path givenLocalURL,
                             std::string givenRemotePath, TransferKind givenKind, bool givenPrivilegedMode)
    : kind(givenKind), hostURL(std::move(givenHostURL)), xpcParams(std::move(givenXpcParams)),
      command(std::move(givenCommand)), privilegedMode(givenPrivilegedMode),
      localURL(std::move(givenLocalURL)), remotePath(std::move(givenRemotePath)),
      identifier(givenIdentifier ? *givenIdentifier : Uuid::random()), dateAdded(givenDateAdded),
      progressMessage(LocalizedStrings::transferProgressStopped())
{
    // Host name priority: the given name, then the host parsed from hostURL, then the localized
    // "unknown".
    if (givenHostName)
        hostName = *givenHostName;
    else if (auto host = hostURL ? hostOf(*hostURL) : std::nullopt)
        hostName = *host;
    else
        hostName = LocalizedStrings::commonUnknown();
    // sftpURL exists only when there is a host URL; it is the host URL with the remote path
    // appended.
    if (hostURL)
        sftpURL = appendPathComponent(*hostURL, remotePath);
}

// Uses the profile's SSH URL as hostURL and the current time as the date added, then copies the
// profile UUID and both unapproved lists.
TransferModel::TransferModel(const TransferProfileFields& profile, std::filesystem::path givenLocalURL,
                             std::string givenRemotePath, TransferKind givenKind)
    : TransferModel(std::nullopt, Clock::now(), profile.name, profile.sshURL, profile.xpcParams,
                    profile.command, std::move(givenLocalURL), std::move(givenRemotePath), givenKind,
                    profile.privilegedMode)
{
    profileUUID = profile.uuid;
    unallowedCommands = profile.unallowedCommands;
    unallowedChecks = profile.unallowedChecks;
}

TransferModel TransferModel::download(const TransferProfileFields& profile, const std::string& remotePath,
                                      const std::filesystem::path& destination)
{
    // The local file goes into a fresh package inside the destination folder. The bookmark holds
    // the destination folder's path bytes.
    TransferModel model(profile, packageFileURL(destination, misc::downloadItemName(remotePath)), remotePath,
                        TransferKind::downloading);
    // A bookmark is the absolute path on Linux (no sandbox).
    const std::string path = destination.string();
    model.bookmarkData = std::vector<std::uint8_t>(path.begin(), path.end());
    return model;
}

TransferModel TransferModel::upload(const TransferProfileFields& profile,
                                    const std::filesystem::path& localURL, const std::string& remotePath)
{
    TransferModel model(profile, localURL, remotePath, TransferKind::uploading);
    const std::string path = localURL.string();
    // For uploads the bookmark is the local file's own path bytes.
    model.bookmarkData = std::vector<std::uint8_t>(path.begin(), path.end());
    return model;
}

// Every key is optional, and a missing or wrongly typed value falls back to a default.
TransferModel TransferModel::initFromEntry(const PropertyDictionary& entry)
{
    std::optional<std::string> hostURL;
    // A host URI is kept only when it passes isValidURL. Otherwise hostName alone, or "unknown",
    // describes the host.
    if (auto* text = valueOf<std::string>(entry, "TransferEntryHostURI"); text && isValidURL(*text))
        hostURL = *text;
    std::optional<std::string> hostName;
    if (auto* text = valueOf<std::string>(entry, "TransferEntryHostName"))
        hostName = *text;
    TransferKind kind = TransferKind::downloading;
    // Only the integer 1 means uploading; any other value, or none, means downloading.
    if (auto* raw = valueOf<std::int64_t>(entry, "TransferEntryKind"); raw && *raw == 1)
        kind = TransferKind::uploading;
    std::filesystem::path localURL;
    if (auto* text = valueOf<std::string>(entry, "TransferEntryLocalPath"))
        localURL = *text;
    std::string remotePath;
    if (auto* text = valueOf<std::string>(entry, "TransferEntryRemotePath"))
        remotePath = *text;
    std::vector<std::string> xpcParams;
    if (auto* array = valueOf<foundation::PropertyArray>(entry, "TransferEntryXPCParams"))
    {
        // An array holding anything but texts is of another type as a whole.
        bool texts =
            std::all_of(array->begin(), array->end(), [](const PropertyValue& v) { return v.string(); });
        if (texts)
            for (const auto& v : *array)
                xpcParams.push_back(*v.string());
    }
    std::string command;
    if (auto* text = valueOf<std::string>(entry, "TransferEntryCommand"))
        command = *text;
    bool privileged = false;
    if (auto* flag = valueOf<bool>(entry, "TransferEntryPrivilegedMode"))
        privileged = *flag;
    Clock::time_point dateAdded = Clock::now();
    // The stored date counts from 2001-01-01, so the offset is added back: a stored zero becomes
    // 978307200 seconds since 1970.
    if (auto* date = valueOf<PropertyValue::Date>(entry, "TransferEntryDateAdded"))
        dateAdded = Clock::time_point(
            std::chrono::duration_cast<Clock::duration>(ReferenceOffset + date->sinceReference));
    std::optional<Uuid> identifier;
    if (auto* text = valueOf<std::string>(entry, "TransferEntryIdentifier"))
        identifier = Uuid::parse(*text);

    TransferModel model(identifier, dateAdded, hostName, hostURL, std::move(xpcParams), std::move(command),
                        std::move(localURL), std::move(remotePath), kind, privileged);
    if (auto* data = valueOf<foundation::PropertyData>(entry, "TransferEntryBookmarkBlob"))
        model.bookmarkData = *data;
    if (auto* n = valueOf<std::int64_t>(entry, "TransferEntryProgressTotalToLoad"))
        model.progressTotalToLoad = *n;
    if (auto* n = valueOf<std::int64_t>(entry, "TransferEntryProgressBytesSoFar"))
        model.progressBytesSoFar = *n;
    if (auto* text = valueOf<std::string>(entry, "TransferEntryProgressMessage"))
        model.progressMessage = *text;
    if (auto* text = valueOf<std::string>(entry, "TransferEntryDownloadPath"))
        model.downloadPath = *text;
    if (auto* text = valueOf<std::string>(entry, "TransferEntryFailureReason"))
        model.failureReason = *text;
    // Only values -1 to 2 are cast to FileType. Any other number keeps the model's default.
    if (auto* raw = valueOf<std::int64_t>(entry, "TransferEntryFileType"); raw && *raw >= -1 && *raw <= 2)
        model.fileType = static_cast<FileType>(*raw);
    // A bookmark resolves to the absolute path it holds; on Linux it is never stale.
    if (model.bookmarkData)
    {
        std::string path(model.bookmarkData->begin(), model.bookmarkData->end());
        // Only an absolute path without NUL bytes becomes bookmarkURL.
        if (!path.empty() && path[0] == '/' && path.find('\0') == std::string::npos)
            model.bookmarkURL = std::filesystem::path(path);
    }
    // With a resolvable profile, the stored host, command and parameters are replaced by the
    // profile's current ones. If the lookup fails, the saved values stay.
    if (auto* text = valueOf<std::string>(entry, "TransferEntryProfileUUID"))
        if (auto uuid = Uuid::parse(*text))
        {
            model.profileUUID = *uuid;
            model.refreshFromProfile();
        }
    return model;
}

PropertyDictionary TransferModel::entry() const
{
    PropertyDictionary entry;
    // Writes the keys initFromEntry reads. sftpURL, bookmarkURL and the unapproved lists are not
    // stored: the constructor, the bookmark bytes and refreshFromProfile rebuild them.
    auto put = [&](const char* key, auto value) { entry[key] = PropertyValue{std::move(value)}; };
    put("TransferEntryKind", static_cast<std::int64_t>(kind));
    put("TransferEntryHostName", hostName);
    put("TransferEntryLocalPath", localURL.string());
    put("TransferEntryRemotePath", remotePath);
    foundation::PropertyArray params;
    for (const auto& p : xpcParams)
        params.push_back(PropertyValue{p});
    put("TransferEntryXPCParams", std::move(params));
    put("TransferEntryCommand", command);
    put("TransferEntryPrivilegedMode", privilegedMode);
    put("TransferEntryIdentifier", identifier.uuidString());
    // Converted to microseconds since 1970, then shifted to count from 2001, the inverse of
    // initFromEntry.
    put("TransferEntryDateAdded", PropertyValue::Date{std::chrono::duration_cast<std::chrono::microseconds>(
                                                          dateAdded.time_since_epoch()) -
                                                      ReferenceOffset});
    put("TransferEntryProgressTotalToLoad", progressTotalToLoad);
    put("TransferEntryProgressBytesSoFar", progressBytesSoFar);
    put("TransferEntryProgressMessage", progressMessage);
    put("TransferEntryFileType", static_cast<std::int64_t>(fileType));
    // Optional fields are written only when set, so a round trip keeps them unset.
    if (hostURL)
        put("TransferEntryHostURI", *hostURL);
    if (profileUUID)
        put("TransferEntryProfileUUID", profileUUID->uuidString());
    if (downloadPath)
        put("TransferEntryDownloadPath", *downloadPath);
    if (bookmarkData)
        put("TransferEntryBookmarkBlob", *bookmarkData);
    if (failureReason)
        put("TransferEntryFailureReason", *failureReason);
    return entry;
}

// Returns false, leaving the model unchanged, when there is no profile UUID, no lookup, or no
// profile found. The name is overwritten only when the profile has one, and hostURL takes the
// profile's SFTP URL.
bool TransferModel::refreshFromProfile()
{
    if (!profileUUID)
        return false;
    auto& lookup = lookupSlot();
    auto fields = lookup ? lookup(*profileUUID) : std::nullopt;
    if (!fields)
        return false;
    if (fields->name)
        hostName = *fields->name;
    xpcParams = fields->xpcParams;
    command = fields->command;
    hostURL = fields->sftpURL;
    privilegedMode = fields->privilegedMode;
    unallowedCommands = fields->unallowedCommands;
    unallowedChecks = fields->unallowedChecks;
    return true;
}

velk::Expected<std::string> TransferModel::batchCommand(bool resume) const
{
    // "-a" is added for resume. Both commands always recurse with "-R".
    const std::string flag = resume ? "-aR" : "-R";
    if (kind == TransferKind::uploading)
    {
        // Both paths are quoted before either error is reported, and an upload reports the local
        // error first.
        auto local = quotedSftpPath(localURL.string());
        auto remote = quotedSftpPath(remotePath);
        if (!local)
            return velk::fail(local.error());
        if (!remote)
            return velk::fail(remote.error());
        return "put " + flag + " " + *local + " " + *remote + "\n";
    }
    auto remote = quotedSftpPath(remotePath);
    // The package folder receives the item under its remote name; an item the package names otherwise
    // (see packageItemName) is given by its own path.
    auto local =
        quotedSftpPath(localURL.filename() == itemName() ? packageURL().string() : localURL.string());
    if (!remote)
        return velk::fail(remote.error());
    if (!local)
        return velk::fail(local.error());
    return "get " + flag + " " + *remote + " " + *local + "\n";
}

// A finished download with a recorded path reveals the moved item. A download still under way
// reveals its package, and an upload reveals its local file.
std::filesystem::path TransferModel::revealURL() const
{
    if (kind == TransferKind::uploading)
        return localURL;
    if (downloadPath && isCompleteDownload())
        return *downloadPath;
    return packageURL();
}

TransferIcon TransferModel::icon() const
{
    using Kind = TransferIcon::Kind;
    if (kind == TransferKind::uploading)
        return {Kind::localFile, localURL.string()};
    switch (fileType)
    {
        case FileType::regular: {
            auto extension = std::filesystem::path(misc::downloadItemName(remotePath)).extension().string();
            // The extension loses its dot: "a.tar.gz" gives "gz", and a name with no extension
            // gives an empty string.
            return {Kind::fileType, extension.empty() ? extension : extension.substr(1)};
        }
        case FileType::folder: return {Kind::folder, {}};
        case FileType::multiple: return {Kind::multipleDocuments, {}};
        case FileType::unknown: break;
    }
    return {Kind::unknownType, {}};
}

std::string TransferModel::completionMessage() const
{
    const std::string& format = kind == TransferKind::uploading
                                    ? LocalizedStrings::transferProgressUploaded()
                                    : LocalizedStrings::transferProgressDownloaded();
    // Fills the localized format's single argument with the formatted byte count so far.
    return app::formatString(format, {byteCountString(progressBytesSoFar)});
}

std::string TransferModel::itemName() const { return misc::downloadItemName(remotePath); }

std::filesystem::path TransferModel::packageFileURL(const std::filesystem::path& folder,
                                                    const std::string& name)
{
    // The package is named after the item plus PackageExtension, numbered if taken, and the item
    // sits inside it under packageItemName.
    auto package = nextAvailableFileURL(folder / (name + "." + std::string(PackageExtension)));
    return package / packageItemName(name);
}

void TransferModel::moveIntoPackage()
{
    if (kind != TransferKind::downloading)
        return;
    // localURL sits inside a package, so its grandparent is the folder holding packages. A new
    // free package is chosen there.
    localURL = packageFileURL(localURL.parent_path().parent_path(), itemName());
}

velk::Expected<void> TransferModel::writePackageInfo() const
{
    if (kind != TransferKind::downloading)
        return {};
    const auto package = packageURL();
    // The entry is written atomically as an XML property list with mode 0644. If that fails, the
    // progress attribute is not touched.
    auto written = velk::writeFileAtomically(package / PackageInfoName,
                                             foundation::xmlPropertyList(PropertyValue{entry()}), 0644);
    if (!written)
        return written;
    const std::string fraction = fractionText(progressBytesSoFar, progressTotalToLoad);
    // The fraction text goes into an extended attribute on the package. A filesystem without
    // extended attributes (ENOTSUP) is not an error.
    if (::setxattr(package.c_str(), std::string(FractionAttribute).c_str(), fraction.data(), fraction.size(),
                   0) != 0 &&
        errno != ENOTSUP)
        return velk::failPosix("set the progress of " + package.string());
    return {};
}

velk::Expected<void> TransferModel::moveOutOfPackage()
{
    const auto package = packageURL();
    const auto folder = package.parent_path();
    // Another program may create the name between the look and the move: the move never replaces, and
    // takes the next free name then.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        auto destination = nextAvailableFileURL(folder / itemName());
        if (::renameat2(AT_FDCWD, localURL.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        {
            std::error_code ec;
            // Package removal errors are ignored, because the item has already been moved out.
            std::filesystem::remove_all(package, ec);
            downloadPath = destination.string();
            return {};
        }
        if (errno != EEXIST)
            return velk::failPosix("move " + localURL.string() + " to " + destination.string());
    }
    return velk::fail(velk::Error::posix("move " + localURL.string(), EEXIST));
}

velk::Expected<TransferModel> readPackage(const std::filesystem::path& package,
                                          const std::function<bool(const Uuid&)>& isListed)
{
    auto refuse = [&](const std::string& why) {
        return velk::fail(velk::Error::logic("open " + package.filename().string(), why));
    };
    // Checks run from cheapest to most trusting: extension, bounded regular-file read, parse,
    // dictionary shape, download kind, then whether the transfer may run.
    if (package.extension() != "." + std::string(PackageExtension))
        return refuse("not a partial download");
    // The package may come from anywhere: its list is read only when it is a regular file of sane size.
    const auto info = package / PackageInfoName;
    auto bytes = velk::readRegularFile(info, foundation::MaxPropertyListSize);
    if (!bytes)
        return refuse(bytes.error().description());
    auto read = foundation::parsePropertyList(*bytes);
    if (!read)
    {
        // Contents no reader takes (malformed, or far larger than a transfer entry) hold no transfer: the
        // user is told so, the log keeps the reason.
        logging::Logger("io.velkssh.transfers")
            .error("Not a partial download: {} {}", read.error().description(), info.string());
        return refuse("not a partial download");
    }
    if (!read->dictionary())
        return refuse("not a partial download");
    TransferModel model = TransferModel::initFromEntry(*read->dictionary());
    if (model.kind != TransferKind::downloading)
        return refuse("not a partial download");
    // The file's arguments are never run: only a listed transfer or a profile of this user is.
    if (!isListed(model.identifier))
    {
        if (!model.profileUUID || !model.refreshFromProfile())
            return refuse("the host it was downloaded from is no longer known");
    }
    // localURL is rebuilt from where the package actually is, so a moved or renamed package still
    // points at its own item.
    model.localURL = package / packageItemName(model.itemName());
    return model;
}

} // namespace velk::transfers
