#pragma once
// The three entities of the profile store: Profile (an SSH host, or a local shell at "/dev/tty"), Tag
// and Forwarding, with the typed properties over a profile's three text dictionaries (ssh options,
// terminal options, bookkeeping). Booleans in those dictionaries are the texts "yes" and "no".
//
// Objects belong to their context's queue (the view context's is the main thread); the
// read-change-write of a dictionary relies on that and takes no lock.

#include <DeroData/Context.hpp>
#include <DeroData/Error.hpp>
#include <DeroData/ManagedObject.hpp>
#include <DeroData/Model.hpp>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::profiles
{

using Uuid = derodata::Uuid;
using StringDictionary = derodata::StringDictionary;

// The kind of a port forwarding; a raw value outside 0-2 is none.
enum class ForwardingType : std::int16_t
{
    local = 0,
    remote = 1,
    dynamic = 2,
};
std::optional<ForwardingType> forwardingType(std::int64_t rawValue);
// "Local", "Remote", "Dynamic" (localized).
const std::string& description(ForwardingType type);

// What a terminal tab does when its session ends. Menu items carry 1000 + the index as their tag.
enum class CloseOnExit
{
    never = 0,
    onlyExitedCleanly = 1,
    always = 2,
};
std::string_view storedText(CloseOnExit value);
inline int tagValue(CloseOnExit value) { return 1000 + static_cast<int>(value); }

// The object model of the store "VelkSSH": entities "Profile", "Tag" and "Forwarding".
std::shared_ptr<const derodata::Model> profileModel();

class Profile : public derodata::ManagedObject
{
  public:
    static constexpr std::string_view EntityName = "Profile";

    // How the store helpers import records of backups and the pasteboard as profiles, matched by "uuid"
    // (ProfileJSON.cpp fills, ImportConflicts.cpp decides with the user).
    using ImportSource = nlohmann::json;
    using UniqueIDType = Uuid;
    // The store helpers' import protocol spells these names so.
    // NOLINTBEGIN(readability-identifier-naming)
    static constexpr std::string_view entityName = EntityName;
    static constexpr std::string_view uniqueIDAttributeName = "uuid";
    // NOLINTEND(readability-identifier-naming)
    // The record's valid "uuid", else a fresh one, so that such a record never matches.
    static derodata::Expected<std::optional<Uuid>> uniqueID(const ImportSource& record,
                                                            derodata::Context& context);
    // A record that matches no profile / the profile that a record matches: the import's tally and,
    // for a match, the user's answer decide (ProfileImportTally).
    static bool shouldImport(const ImportSource& record, derodata::Context& context);
    static bool shouldUpdate(const ImportSource& record, derodata::Context& context);
    derodata::Expected<void> update(const ImportSource& record, derodata::Context& context);
    Uuid uniqueIDValue() const;
    void setUniqueIDValue(const Uuid& id) { setUuid(id); }

    static constexpr std::string_view LocalShellAddress = "/dev/tty";
    static constexpr std::int16_t PinnedPriority = 32767;
    // The default local-shell profile's fixed identity.
    static const Uuid& defaultLocalProfileUUID();

    static derodata::FetchRequest fetchRequest() { return derodata::FetchRequest(std::string(EntityName)); }
    static std::shared_ptr<Profile> insert(derodata::Context& context);

    // --- Attributes ------------------------------------------------------------------------------
    std::optional<Uuid> uuid() const;
    void setUuid(const std::optional<Uuid>& value);
    std::optional<std::string> name() const;
    void setName(const std::optional<std::string>& value);
    std::optional<std::string> address() const;
    void setAddress(const std::optional<std::string>& value);
    std::int32_t port() const;
    void setPort(std::int32_t value);
    std::optional<std::string> user() const;
    void setUser(const std::optional<std::string>& value);
    std::optional<std::string> note() const;
    void setNote(const std::optional<std::string>& value);
    std::int16_t priority() const;
    void setPriority(std::int16_t value);
    bool autoConnect() const;
    void setAutoConnect(bool value);
    std::int16_t retryAttempts() const;
    void setRetryAttempts(std::int16_t value);
    bool logToFile() const;
    void setLogToFile(bool value);
    std::optional<std::string> logFilePath() const;
    void setLogFilePath(const std::optional<std::string>& value);
    std::optional<std::string> privateKeyName() const;
    void setPrivateKeyName(const std::optional<std::string>& value);
    std::optional<std::string> certificateName() const;
    void setCertificateName(const std::optional<std::string>& value);

    // The "options" attribute. An empty attribute reads as an empty dictionary and is left empty (a read
    // never writes, so looking at a profile never makes it a change to save); setting none stores an
    // empty dictionary. The other two dictionaries read the same way.
    StringDictionary safeOptions();
    void setSafeOptions(const std::optional<StringDictionary>& options);
    StringDictionary shellOptionsDictionary();
    void setShellOptionsDictionary(const StringDictionary& options);
    StringDictionary infoDictionary();
    void setInfoDictionary(const StringDictionary& info);

    // --- Typed ssh options -----------------------------------------------------------------------
    std::string addressFamily();
    // "ipv4"/"ipv6" in any letter case store "inet"/"inet6"; none removes the key.
    void setAddressFamily(const std::optional<std::string>& value);
    int addressFamilyIndex();
    void setAddressFamilyIndex(int value);
    std::optional<std::string> bindAddress();
    void setBindAddress(const std::optional<std::string>& value);
    std::optional<std::string> identityFile();
    void setIdentityFile(const std::optional<std::string>& value);
    std::optional<std::string> proxyJump();
    void setProxyJump(const std::optional<std::string>& value);
    std::optional<std::string> remoteCommand();
    void setRemoteCommand(const std::optional<std::string>& value);
    bool compression();
    void setCompression(bool value);
    bool forwardAgent();
    void setForwardAgent(bool value);
    // Whether this profile's connections may post user notifications (not an ssh option).
    bool userNotification();
    void setUserNotification(bool value);
    int logLevelIndex();
    // "Info", "Debug1", "Debug2" or "Debug3".
    std::string logLevelLabel();
    void setLogLevelLabel(const std::string& label);

    // --- Typed terminal options ------------------------------------------------------------------
    std::string declareTerminalAs();
    void setDeclareTerminalAs(const std::optional<std::string>& value);
    std::string colorScheme();
    void setColorScheme(const std::optional<std::string>& value);
    std::string iconName();
    void setIconName(const std::optional<std::string>& value);
    int closeOnExitTag();
    void setCloseOnExitTag(int tag);
    void setCloseOnExit(CloseOnExit value);
    bool deleteSendsControlH();
    void setDeleteSendsControlH(bool value);
    bool allowApplicationKeypad();
    void setAllowApplicationKeypad(bool value);
    bool shouldSetLocale();
    void setShouldSetLocale(bool value);
    bool isDefaultProfile();
    // Setting true pins the profile first; setting false leaves the priority alone.
    void setIsDefaultProfile(bool value);
    std::optional<std::string> workingDirectory();
    void setWorkingDirectory(const std::optional<std::string>& value);
    std::optional<std::string> runCommand();
    void setRunCommand(const std::optional<std::string>& value);
    bool runCommandInsideShell();
    void setRunCommandInsideShell(bool value);

    // --- Histories (at most 20 paths each, newest first) -----------------------------------------
    std::vector<std::string> ordinaryUploadHistory();
    void setOrdinaryUploadHistory(const std::optional<std::vector<std::string>>& paths);
    std::vector<std::string> ordinaryDownloadHistory();
    void setOrdinaryDownloadHistory(const std::optional<std::vector<std::string>>& paths);
    void addUploadHistory(const std::string& path);
    void addDownloadHistory(const std::string& path);

    // --- Computed --------------------------------------------------------------------------------
    bool pinned() const { return priority() == PinnedPriority; }
    void setPinned(bool value) { setPriority(value ? PinnedPriority : 0); }
    bool isLocalShell() const { return address() == std::string(LocalShellAddress); }
    // Tag names sorted by plain text comparison; tags without a name are left out.
    std::vector<std::string> tagNames() const;
    // logFilePath, else "<name or No Name>.log" in the tunnel log folder, with "~" for the home folder.
    std::string currentLogFilePath() const;
    std::string currentLogFilePath(const std::filesystem::path& tunnelLogsDirectory) const;
    // The sync identifier: the uuid's upper-case text.
    std::optional<std::string> globalIdentifier() const;

    // Observes a property by its name: an attribute, "pinned", or a typed property over a dictionary
    // (told of every change of that dictionary). addressFamilyIndex and logLevelIndex are plain members
    // and cannot be observed: the subscription is then inactive. On the object's context queue.
    [[nodiscard]] derodata::Subscription observeProperty(std::string_view property,
                                                         std::function<void()> callback);

    static const std::array<std::string_view, 10>& builtinTermTypes();
    static const std::vector<std::string>& builtinIconNames();

    // The default local-shell profile, replacing one with the fixed identity in the context. The caller
    // saves.
    static std::shared_ptr<Profile> makeDefaultLocalProfile(derodata::Context& context);

  protected:
    void awakeFromInsert() override;

  private:
    StringDictionary readDictionary(std::string_view key);
    std::optional<std::string> option(std::string_view dictionary, const std::string& key);
    void setOption(std::string_view dictionary, const std::string& key,
                   const std::optional<std::string>& value);
    bool boolOption(std::string_view dictionary, const std::string& key, bool missing);
    void setBoolOption(std::string_view dictionary, const std::string& key, bool value);
    std::vector<std::string> history(const std::string& key);
    void setHistory(const std::string& key, const std::optional<std::vector<std::string>>& paths);
};

class Tag : public derodata::ManagedObject
{
  public:
    static constexpr std::string_view EntityName = "Tag";

    // Imported by name: a record is the name's JSON text (ProfileJSON.cpp).
    using ImportSource = nlohmann::json;
    using UniqueIDType = std::string;
    // The store helpers' import protocol spells these names so.
    // NOLINTBEGIN(readability-identifier-naming)
    static constexpr std::string_view entityName = EntityName;
    static constexpr std::string_view uniqueIDAttributeName = "name";
    // NOLINTEND(readability-identifier-naming)
    static derodata::Expected<std::optional<std::string>> uniqueID(const ImportSource& record,
                                                                   derodata::Context& context);
    static bool shouldImport(const ImportSource& record, derodata::Context& context);
    // A new tag gets a fresh uuid and the name; an existing one takes the name again.
    derodata::Expected<void> populate(const ImportSource& record, derodata::Context& context);
    derodata::Expected<void> update(const ImportSource& record, derodata::Context& context);

    static derodata::FetchRequest fetchRequest() { return derodata::FetchRequest(std::string(EntityName)); }
    static std::shared_ptr<Tag> insert(derodata::Context& context);

    std::optional<Uuid> uuid() const;
    void setUuid(const std::optional<Uuid>& value);
    std::optional<std::string> name() const;
    void setName(const std::optional<std::string>& value);
    std::optional<std::string> globalIdentifier() const;

  protected:
    void awakeFromInsert() override;
};

class Forwarding : public derodata::ManagedObject
{
  public:
    static constexpr std::string_view EntityName = "Forwarding";

    // Imported anew from every valid record of a profile's "forwardings" (ProfileJSON.cpp).
    using ImportSource = nlohmann::json;
    static constexpr std::string_view entityName = EntityName; // NOLINT(readability-identifier-naming)
    static bool shouldImport(const ImportSource& record, derodata::Context& context);
    derodata::Expected<void> populate(const ImportSource& record, derodata::Context& context);

    static derodata::FetchRequest fetchRequest() { return derodata::FetchRequest(std::string(EntityName)); }
    static std::shared_ptr<Forwarding> insert(derodata::Context& context);

    std::optional<Uuid> uuid() const;
    void setUuid(const std::optional<Uuid>& value);
    std::int16_t type() const;
    void setType(std::int16_t value);
    bool enabled() const;
    void setEnabled(bool value);
    std::int16_t priority() const;
    void setPriority(std::int16_t value);
    std::optional<std::string> bindAddress() const;
    void setBindAddress(const std::optional<std::string>& value);
    std::optional<std::int32_t> bindPort() const;
    void setBindPort(std::optional<std::int32_t> value);
    std::optional<std::string> targetAddress() const;
    void setTargetAddress(const std::optional<std::string>& value);
    std::optional<std::int32_t> targetPort() const;
    void setTargetPort(std::optional<std::int32_t> value);
    std::optional<std::string> note() const;
    void setNote(const std::optional<std::string>& value);
    std::shared_ptr<Profile> profile() const;
    void setProfile(const std::shared_ptr<Profile>& profile);

    std::optional<ForwardingType> forwardingType() const { return profiles::forwardingType(type()); }
    // The kind's description; anything but remote or dynamic reads as local.
    const std::string& typeString() const;
    std::optional<std::string> globalIdentifier() const;

  protected:
    void awakeFromInsert() override;
};

} // namespace velk::profiles
