#include "VelkProfiles/Profile.hpp"

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/ProfileJSON.hpp>

#include <DeroData/Predicate.hpp>
#include <Foundation/Locations.hpp>
#include <Misc/ShellString.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>

namespace velk::profiles
{
namespace
{

using derodata::AttributeType;
using derodata::DeleteRule;
using derodata::Value;

constexpr std::string_view OptionsKey = "options";
constexpr std::string_view ShellOptionsKey = "shellOptions";
constexpr std::string_view InfoKey = "infoDictionary";
constexpr std::size_t HistoryLimit = 20;
constexpr std::array<std::string_view, 3> CloseOnExitTexts = {"never", "onlyExitedCleanly", "always"};
constexpr std::array<std::string_view, 4> LogLevels = {"INFO", "DEBUG1", "DEBUG2", "DEBUG3"};

std::string lowercased(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string uppercased(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> optionalText(const Value& value) { return derodata::valueAs<std::string>(value); }

Value textValue(const std::optional<std::string>& value) { return value ? Value(*value) : Value(); }

Value uuidValue(const std::optional<Uuid>& value) { return value ? Value(*value) : Value(); }

derodata::AttributeDescription attribute(std::string name, AttributeType type, Value defaultValue = {})
{
    return derodata::AttributeDescription{std::move(name), type, true, std::move(defaultValue)};
}

derodata::RelationshipDescription relationship(std::string name, std::string destination, std::string inverse,
                                               bool toMany, DeleteRule rule)
{
    derodata::RelationshipDescription r;
    r.name = std::move(name);
    r.destination = std::move(destination);
    r.inverse = std::move(inverse);
    r.toMany = toMany;
    r.deleteRule = rule;
    return r;
}

} // namespace

std::optional<ForwardingType> forwardingType(std::int64_t rawValue)
{
    if (rawValue < 0 || rawValue > 2)
        return std::nullopt;
    return static_cast<ForwardingType>(rawValue);
}

const std::string& description(ForwardingType type)
{
    switch (type)
    {
        case ForwardingType::remote: return app::LocalizedStrings::tunnelPortForwardingRemote();
        case ForwardingType::dynamic: return app::LocalizedStrings::tunnelPortForwardingDynamic();
        case ForwardingType::local: break;
    }
    return app::LocalizedStrings::tunnelPortForwardingLocal();
}

std::string_view storedText(CloseOnExit value) { return CloseOnExitTexts[static_cast<std::size_t>(value)]; }

std::shared_ptr<const derodata::Model> profileModel()
{
    static const std::shared_ptr<const derodata::Model> ProfileModel = [] {
        derodata::Model m("VelkSSH");
        auto& profile = m.addEntity<Profile>(std::string(Profile::EntityName));
        profile.addAttribute(attribute("uuid", AttributeType::UUID))
            .addAttribute(attribute("name", AttributeType::String))
            .addAttribute(attribute("address", AttributeType::String))
            .addAttribute(attribute("port", AttributeType::Integer32, std::int64_t{22}))
            .addAttribute(attribute("user", AttributeType::String))
            .addAttribute(attribute("note", AttributeType::String))
            .addAttribute(attribute("priority", AttributeType::Integer16, std::int64_t{0}))
            .addAttribute(attribute("autoConnect", AttributeType::Boolean, false))
            .addAttribute(attribute("retryAttempts", AttributeType::Integer16, std::int64_t{999}))
            .addAttribute(attribute("logToFile", AttributeType::Boolean, false))
            .addAttribute(attribute("logFilePath", AttributeType::String))
            .addAttribute(attribute("privateKeyName", AttributeType::String))
            .addAttribute(attribute("certificateName", AttributeType::String))
            .addAttribute(attribute("options", AttributeType::Dictionary))
            .addAttribute(attribute("shellOptions", AttributeType::Dictionary))
            .addAttribute(attribute("infoDictionary", AttributeType::Dictionary))
            .addRelationship(relationship("forwardings", "Forwarding", "profile", true, DeleteRule::Cascade))
            .addRelationship(relationship("tags", "Tag", "profiles", true, DeleteRule::Nullify))
            // The profile lists section their rows by it.
            .addComputedProperty({"pinned", [](const derodata::ManagedObject& object) {
                                      return Value(object.get<std::int64_t>("priority") ==
                                                   std::int64_t{Profile::PinnedPriority});
                                  }});

        auto& tag = m.addEntity<Tag>(std::string(Tag::EntityName));
        tag.addAttribute(attribute("uuid", AttributeType::UUID))
            .addAttribute(attribute("name", AttributeType::String))
            .addRelationship(relationship("profiles", "Profile", "tags", true, DeleteRule::Nullify))
            .addRelationship(relationship("parent", "Tag", "children", false, DeleteRule::Nullify))
            .addRelationship(relationship("children", "Tag", "parent", true, DeleteRule::Nullify));

        auto& forwarding = m.addEntity<Forwarding>(std::string(Forwarding::EntityName));
        forwarding.addAttribute(attribute("uuid", AttributeType::UUID))
            .addAttribute(attribute("type", AttributeType::Integer16, std::int64_t{0}))
            .addAttribute(attribute("enabled", AttributeType::Boolean, true))
            .addAttribute(attribute("priority", AttributeType::Integer16, std::int64_t{0}))
            .addAttribute(attribute("bindAddress", AttributeType::String))
            .addAttribute(attribute("bindPort", AttributeType::Integer32))
            .addAttribute(attribute("targetAddress", AttributeType::String))
            .addAttribute(attribute("targetPort", AttributeType::Integer32))
            .addAttribute(attribute("note", AttributeType::String))
            .addRelationship(relationship("profile", "Profile", "forwardings", false, DeleteRule::Nullify));
        return std::move(m).finish();
    }();
    return ProfileModel;
}

// --- Profile -------------------------------------------------------------------------------------

const Uuid& Profile::defaultLocalProfileUUID()
{
    static const Uuid DefaultLocal = *Uuid::parse("1E53939A-CBB0-4856-9915-7BD250382165");
    return DefaultLocal;
}

std::shared_ptr<Profile> Profile::insert(derodata::Context& context)
{
    return context.insert<Profile>(EntityName);
}

void Profile::awakeFromInsert()
{
    setPrimitiveValue("uuid", Uuid::random());
    setPrimitiveValue("name", app::LocalizedStrings::profileNameUnnamed());
    setPrimitiveValue("port", std::int64_t{22});
    setPrimitiveValue("priority", std::int64_t{0});
    setPrimitiveValue("autoConnect", false);
    setPrimitiveValue("retryAttempts", std::int64_t{999});
    setPrimitiveValue("logToFile", false);
    setPrimitiveValue("options", StringDictionary{{"ExitOnForwardFailure", "yes"},
                                                  {"ServerAliveInterval", "15"},
                                                  {"ServerAliveCountMax", "3"}});
}

std::optional<Uuid> Profile::uuid() const { return get<Uuid>("uuid"); }
void Profile::setUuid(const std::optional<Uuid>& value) { set("uuid", uuidValue(value)); }

#define VELK_TEXT_ATTRIBUTE(Class, getter, setter, key)                                                      \
    std::optional<std::string> Class::getter() const { return optionalText(attributeValue(key)); }           \
    void Class::setter(const std::optional<std::string>& value) { set(key, textValue(value)); }

VELK_TEXT_ATTRIBUTE(Profile, name, setName, "name")
VELK_TEXT_ATTRIBUTE(Profile, address, setAddress, "address")
VELK_TEXT_ATTRIBUTE(Profile, user, setUser, "user")
VELK_TEXT_ATTRIBUTE(Profile, note, setNote, "note")
VELK_TEXT_ATTRIBUTE(Profile, logFilePath, setLogFilePath, "logFilePath")
VELK_TEXT_ATTRIBUTE(Profile, privateKeyName, setPrivateKeyName, "privateKeyName")
VELK_TEXT_ATTRIBUTE(Profile, certificateName, setCertificateName, "certificateName")
VELK_TEXT_ATTRIBUTE(Tag, name, setName, "name")
VELK_TEXT_ATTRIBUTE(Forwarding, bindAddress, setBindAddress, "bindAddress")
VELK_TEXT_ATTRIBUTE(Forwarding, targetAddress, setTargetAddress, "targetAddress")
VELK_TEXT_ATTRIBUTE(Forwarding, note, setNote, "note")

#undef VELK_TEXT_ATTRIBUTE

#define VELK_SCALAR_ATTRIBUTE(Class, Type, getter, setter, key, missing)                                     \
    Type Class::getter() const { return get<Type>(key).value_or(missing); }                                  \
    void Class::setter(Type value)                                                                           \
    {                                                                                                        \
        if constexpr (std::is_same_v<Type, bool>)                                                            \
            set(key, value);                                                                                 \
        else                                                                                                 \
            set(key, static_cast<std::int64_t>(value));                                                      \
    }

VELK_SCALAR_ATTRIBUTE(Profile, std::int32_t, port, setPort, "port", 22)
VELK_SCALAR_ATTRIBUTE(Profile, std::int16_t, priority, setPriority, "priority", 0)
VELK_SCALAR_ATTRIBUTE(Profile, bool, autoConnect, setAutoConnect, "autoConnect", false)
VELK_SCALAR_ATTRIBUTE(Profile, std::int16_t, retryAttempts, setRetryAttempts, "retryAttempts", 999)
VELK_SCALAR_ATTRIBUTE(Profile, bool, logToFile, setLogToFile, "logToFile", false)
VELK_SCALAR_ATTRIBUTE(Forwarding, std::int16_t, type, setType, "type", 0)
VELK_SCALAR_ATTRIBUTE(Forwarding, bool, enabled, setEnabled, "enabled", true)
VELK_SCALAR_ATTRIBUTE(Forwarding, std::int16_t, priority, setPriority, "priority", 0)

#undef VELK_SCALAR_ATTRIBUTE

// A read never writes: an empty attribute reads as an empty dictionary and stays as it is, so looking at
// a profile never makes it a change to save.
StringDictionary Profile::readDictionary(std::string_view key)
{
    if (auto dictionary = get<StringDictionary>(key))
        return *dictionary;
    return {};
}

StringDictionary Profile::safeOptions() { return readDictionary(OptionsKey); }

void Profile::setSafeOptions(const std::optional<StringDictionary>& options)
{
    set(OptionsKey, options.value_or(StringDictionary{}));
}

StringDictionary Profile::shellOptionsDictionary() { return readDictionary(ShellOptionsKey); }

void Profile::setShellOptionsDictionary(const StringDictionary& options) { set(ShellOptionsKey, options); }

StringDictionary Profile::infoDictionary() { return readDictionary(InfoKey); }

void Profile::setInfoDictionary(const StringDictionary& info) { set(InfoKey, info); }

std::optional<std::string> Profile::option(std::string_view dictionary, const std::string& key)
{
    const auto values = readDictionary(dictionary);
    auto it = values.find(key);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

void Profile::setOption(std::string_view dictionary, const std::string& key,
                        const std::optional<std::string>& value)
{
    auto values = readDictionary(dictionary);
    if (value)
        values[key] = *value;
    else
        values.erase(key);
    set(dictionary, std::move(values));
}

bool Profile::boolOption(std::string_view dictionary, const std::string& key, bool missing)
{
    auto value = option(dictionary, key);
    return value ? *value == "yes" : missing;
}

void Profile::setBoolOption(std::string_view dictionary, const std::string& key, bool value)
{
    setOption(dictionary, key, value ? "yes" : "no");
}

std::string Profile::addressFamily() { return option(OptionsKey, "AddressFamily").value_or("any"); }

void Profile::setAddressFamily(const std::optional<std::string>& value)
{
    if (!value)
        return setOption(OptionsKey, "AddressFamily", std::nullopt);
    const auto lower = lowercased(*value);
    setOption(OptionsKey, "AddressFamily", lower == "ipv4" ? "inet" : lower == "ipv6" ? "inet6" : *value);
}

int Profile::addressFamilyIndex()
{
    const auto value = addressFamily();
    return value == "inet" ? 0 : value == "inet6" ? 1 : 2;
}

void Profile::setAddressFamilyIndex(int value)
{
    setOption(OptionsKey, "AddressFamily", value == 0 ? "inet" : value == 1 ? "inet6" : "any");
}

#define VELK_TEXT_OPTION(getter, setter, dictionary, key)                                                    \
    std::optional<std::string> Profile::getter() { return option(dictionary, key); }                         \
    void Profile::setter(const std::optional<std::string>& value) { setOption(dictionary, key, value); }

VELK_TEXT_OPTION(bindAddress, setBindAddress, OptionsKey, "BindAddress")
VELK_TEXT_OPTION(identityFile, setIdentityFile, OptionsKey, "IdentityFile")
VELK_TEXT_OPTION(proxyJump, setProxyJump, OptionsKey, "ProxyJump")
VELK_TEXT_OPTION(remoteCommand, setRemoteCommand, OptionsKey, "RemoteCommand")
VELK_TEXT_OPTION(workingDirectory, setWorkingDirectory, ShellOptionsKey, "WorkingDirectory")
VELK_TEXT_OPTION(runCommand, setRunCommand, ShellOptionsKey, "RunCommand")

#undef VELK_TEXT_OPTION

#define VELK_BOOL_OPTION(getter, setter, dictionary, key, missing)                                           \
    bool Profile::getter() { return boolOption(dictionary, key, missing); }                                  \
    void Profile::setter(bool value) { setBoolOption(dictionary, key, value); }

VELK_BOOL_OPTION(compression, setCompression, OptionsKey, "Compression", false)
VELK_BOOL_OPTION(forwardAgent, setForwardAgent, OptionsKey, "ForwardAgent", false)
VELK_BOOL_OPTION(userNotification, setUserNotification, OptionsKey, "UserNotification", false)
VELK_BOOL_OPTION(deleteSendsControlH, setDeleteSendsControlH, ShellOptionsKey, "DeleteSendsControlH", false)
VELK_BOOL_OPTION(allowApplicationKeypad, setAllowApplicationKeypad, ShellOptionsKey, "AllowApplicationKeypad",
                 true)
VELK_BOOL_OPTION(shouldSetLocale, setShouldSetLocale, ShellOptionsKey, "ShouldSetLocale", true)
VELK_BOOL_OPTION(runCommandInsideShell, setRunCommandInsideShell, ShellOptionsKey, "RunCommandInsideShell",
                 false)

#undef VELK_BOOL_OPTION

// Text options that are never absent: none stores an empty text.
#define VELK_REQUIRED_TEXT_OPTION(getter, setter, key, missing)                                              \
    std::string Profile::getter() { return option(ShellOptionsKey, key).value_or(missing); }                 \
    void Profile::setter(const std::optional<std::string>& value)                                            \
    {                                                                                                        \
        setOption(ShellOptionsKey, key, value.value_or(""));                                                 \
    }

VELK_REQUIRED_TEXT_OPTION(declareTerminalAs, setDeclareTerminalAs, "DeclareTerminalAs", "xterm-256color")
// The terminal library's default theme.
VELK_REQUIRED_TEXT_OPTION(colorScheme, setColorScheme, "ColorScheme", "Basic")
VELK_REQUIRED_TEXT_OPTION(iconName, setIconName, "IconName", "default")

#undef VELK_REQUIRED_TEXT_OPTION

int Profile::logLevelIndex()
{
    const auto value = option(OptionsKey, "LogLevel");
    if (!value)
        return 0;
    auto it = std::find(LogLevels.begin(), LogLevels.end(), *value);
    return it == LogLevels.end() ? 0 : static_cast<int>(it - LogLevels.begin());
}

std::string Profile::logLevelLabel()
{
    // Only the four levels written in capitals are known: anything else reads as the first, "Info".
    std::string label = lowercased(std::string(LogLevels[static_cast<std::size_t>(logLevelIndex())]));
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

void Profile::setLogLevelLabel(const std::string& label)
{
    const auto upper = uppercased(label);
    const bool known = std::find(LogLevels.begin(), LogLevels.end(), upper) != LogLevels.end();
    setOption(OptionsKey, "LogLevel", known ? upper : std::string(LogLevels[0]));
}

int Profile::closeOnExitTag()
{
    const auto value = option(ShellOptionsKey, "CloseOnExit");
    if (!value)
        return tagValue(CloseOnExit::never);
    auto it = std::find(CloseOnExitTexts.begin(), CloseOnExitTexts.end(), *value);
    return 1000 + (it == CloseOnExitTexts.end() ? 0 : static_cast<int>(it - CloseOnExitTexts.begin()));
}

void Profile::setCloseOnExitTag(int tag)
{
    setCloseOnExit(tag == 1002   ? CloseOnExit::always
                   : tag == 1001 ? CloseOnExit::onlyExitedCleanly
                                 : CloseOnExit::never);
}

void Profile::setCloseOnExit(CloseOnExit value)
{
    setOption(ShellOptionsKey, "CloseOnExit", std::string(storedText(value)));
}

bool Profile::isDefaultProfile() { return boolOption(ShellOptionsKey, "IsDefaultProfile", false); }

void Profile::setIsDefaultProfile(bool value)
{
    if (value)
        setPinned(true);
    setBoolOption(ShellOptionsKey, "IsDefaultProfile", value);
}

std::vector<std::string> Profile::history(const std::string& key)
{
    const auto text = option(InfoKey, key);
    if (!text)
        return {};
    // The entry may come from an imported file: parsed with the import's nesting limit, so writing an
    // element back as text stays shallow.
    const auto json = parseImportJSON(*text);
    if (!json || !json->is_array())
        return {};
    std::vector<std::string> paths;
    for (const auto& element : *json)
        paths.push_back(element.is_string() ? element.get<std::string>() : element.dump());
    return paths;
}

void Profile::setHistory(const std::string& key, const std::optional<std::vector<std::string>>& paths)
{
    auto json = nlohmann::json::array();
    if (paths)
    {
        for (std::size_t i = 0; i < paths->size() && i < HistoryLimit; ++i)
            json.push_back((*paths)[i]);
    }
    // A path that is not UTF-8 has no JSON form: then the key is removed, as when encoding fails.
    std::optional<std::string> text;
    try
    {
        text = json.dump();
    }
    catch (const nlohmann::json::exception&)
    {
        text.reset();
    }
    setOption(InfoKey, key, text);
}

std::vector<std::string> Profile::ordinaryUploadHistory() { return history("OrdinaryUploadHistory"); }

void Profile::setOrdinaryUploadHistory(const std::optional<std::vector<std::string>>& paths)
{
    setHistory("OrdinaryUploadHistory", paths);
}

std::vector<std::string> Profile::ordinaryDownloadHistory() { return history("OrdinaryDownloadHistory"); }

void Profile::setOrdinaryDownloadHistory(const std::optional<std::vector<std::string>>& paths)
{
    setHistory("OrdinaryDownloadHistory", paths);
}

namespace
{

std::vector<std::string> movedToFront(std::vector<std::string> list, const std::string& path)
{
    std::erase(list, path);
    list.insert(list.begin(), path);
    return list;
}

} // namespace

void Profile::addUploadHistory(const std::string& path)
{
    setOrdinaryUploadHistory(movedToFront(ordinaryUploadHistory(), path));
}

void Profile::addDownloadHistory(const std::string& path)
{
    setOrdinaryDownloadHistory(movedToFront(ordinaryDownloadHistory(), path));
}

derodata::Subscription Profile::observeProperty(std::string_view property, std::function<void()> callback)
{
    static const std::map<std::string_view, std::string_view> Underlying = {
        {"safeOptions", OptionsKey},
        {"addressFamily", OptionsKey},
        {"bindAddress", OptionsKey},
        {"identityFile", OptionsKey},
        {"proxyJump", OptionsKey},
        {"remoteCommand", OptionsKey},
        {"compression", OptionsKey},
        {"forwardAgent", OptionsKey},
        {"userNotification", OptionsKey},
        {"logLevelLabel", OptionsKey},
        {"shellOptionsDictionary", ShellOptionsKey},
        {"declareTerminalAs", ShellOptionsKey},
        {"colorScheme", ShellOptionsKey},
        {"iconName", ShellOptionsKey},
        {"closeOnExitTag", ShellOptionsKey},
        {"deleteSendsControlH", ShellOptionsKey},
        {"allowApplicationKeypad", ShellOptionsKey},
        {"shouldSetLocale", ShellOptionsKey},
        {"isDefaultProfile", ShellOptionsKey},
        {"workingDirectory", ShellOptionsKey},
        {"runCommand", ShellOptionsKey},
        {"runCommandInsideShell", ShellOptionsKey},
        {"ordinaryUploadHistory", InfoKey},
        {"ordinaryDownloadHistory", InfoKey},
        {"pinned", "priority"},
    };
    std::string_view key = property;
    if (auto it = Underlying.find(property); it != Underlying.end())
        key = it->second;
    else if (!entity().attribute(property))
        return {};
    return observeValue(std::string(key), std::move(callback));
}

std::vector<std::string> Profile::tagNames() const
{
    std::vector<std::string> names;
    for (const auto& object : toMany("tags"))
    {
        if (auto name = object->get<std::string>("name"))
            names.push_back(*name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Profile::currentLogFilePath() const
{
    return currentLogFilePath(AppGroupContainer::shared().tunnelLogsDirectoryURL());
}

std::string Profile::currentLogFilePath(const std::filesystem::path& tunnelLogsDirectory) const
{
    if (auto path = logFilePath())
        return *path;
    // The name comes from imports and sync: a "/" in it must not lead out of the log folder.
    std::string file = name().value_or("No Name");
    std::replace(file.begin(), file.end(), '/', '-');
    return misc::abbreviatingWithTilde((tunnelLogsDirectory / (file + ".log")).string(),
                                       foundation::homeDir().string());
}

std::optional<std::string> Profile::globalIdentifier() const
{
    auto id = uuid();
    return id ? std::optional(id->uuidString()) : std::nullopt;
}

const std::array<std::string_view, 10>& Profile::builtinTermTypes()
{
    static constexpr std::array<std::string_view, 10> TermTypes = {
        "ansi",  "dtterm", "nsterm", "rxvt",          "vt52",
        "vt100", "vt102",  "xterm",  "xterm-16color", "xterm-256color",
    };
    return TermTypes;
}

const std::vector<std::string>& Profile::builtinIconNames()
{
    static const std::vector<std::string> Names = {
        "default",   "apache",     "aws",        "cassandra",    "centos", "cisco",       "confluence",
        "database",  "debian",     "dell",       "digitalocean", "django", "docker",      "fedora",
        "freebsd",   "ghost",      "glassfish",  "hadoop",       "heroku", "jira",        "linode",
        "linux",     "mariadb",    "mongodb",    "mysql",        "nagios", "nessus",      "netbsd",
        "nginx",     "openshift",  "oracle",     "postgres",     "rails",  "raspberrypi", "redhat",
        "redis",     "sql server", "subversion", "suse",         "tomcat", "ubuntu",      "vmware",
        "websphere", "wildfly",    "windows",
    };
    return Names;
}

std::shared_ptr<Profile> Profile::makeDefaultLocalProfile(derodata::Context& context)
{
    auto request = fetchRequest();
    request.predicate = derodata::Predicate::equal("uuid", Value(defaultLocalProfileUUID()));
    request.fetchLimit = 1;
    if (auto found = context.fetch(request); found && !found->empty())
        context.deleteObject(found->front());

    auto profile = insert(context);
    profile->setAddress(std::string(LocalShellAddress));
    profile->setShouldSetLocale(true);
    profile->setColorScheme("Solarized");
    profile->setUuid(defaultLocalProfileUUID());
    profile->setName(app::LocalizedStrings::shellProfileTitleLocalDefault());
    profile->setIsDefaultProfile(true);
    return profile;
}

// --- Tag -----------------------------------------------------------------------------------------

std::shared_ptr<Tag> Tag::insert(derodata::Context& context) { return context.insert<Tag>(EntityName); }

void Tag::awakeFromInsert() { setPrimitiveValue("uuid", Uuid::random()); }

std::optional<Uuid> Tag::uuid() const { return get<Uuid>("uuid"); }

void Tag::setUuid(const std::optional<Uuid>& value) { set("uuid", uuidValue(value)); }

std::optional<std::string> Tag::globalIdentifier() const
{
    auto id = uuid();
    return id ? std::optional(id->uuidString()) : std::nullopt;
}

// --- Forwarding ----------------------------------------------------------------------------------

std::shared_ptr<Forwarding> Forwarding::insert(derodata::Context& context)
{
    return context.insert<Forwarding>(EntityName);
}

void Forwarding::awakeFromInsert()
{
    setPrimitiveValue("uuid", Uuid::random());
    setPrimitiveValue("type", std::int64_t{0});
    setPrimitiveValue("enabled", true);
    setPrimitiveValue("priority", std::int64_t{0});
}

std::optional<Uuid> Forwarding::uuid() const { return get<Uuid>("uuid"); }

void Forwarding::setUuid(const std::optional<Uuid>& value) { set("uuid", uuidValue(value)); }

std::optional<std::int32_t> Forwarding::bindPort() const { return get<std::int32_t>("bindPort"); }

void Forwarding::setBindPort(std::optional<std::int32_t> value)
{
    set("bindPort", value ? Value(std::int64_t{*value}) : Value());
}

std::optional<std::int32_t> Forwarding::targetPort() const { return get<std::int32_t>("targetPort"); }

void Forwarding::setTargetPort(std::optional<std::int32_t> value)
{
    set("targetPort", value ? Value(std::int64_t{*value}) : Value());
}

std::shared_ptr<Profile> Forwarding::profile() const
{
    return std::dynamic_pointer_cast<Profile>(toOne("profile"));
}

void Forwarding::setProfile(const std::shared_ptr<Profile>& profile) { setToOne("profile", profile); }

const std::string& Forwarding::typeString() const
{
    const auto raw = type();
    return description(raw == 1   ? ForwardingType::remote
                       : raw == 2 ? ForwardingType::dynamic
                                  : ForwardingType::local);
}

std::optional<std::string> Forwarding::globalIdentifier() const
{
    auto id = uuid();
    return id ? std::optional(id->uuidString()) : std::nullopt;
}

} // namespace velk::profiles
