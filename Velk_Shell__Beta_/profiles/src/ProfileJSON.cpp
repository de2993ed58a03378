#include "VelkProfiles/ProfileJSON.hpp"

#include <VelkProfiles/ProfileQueries.hpp>

#include <ZaviDodeZaz/Attributes.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace velk::profiles
{
namespace
{

using nlohmann::json;

const json* member(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isText(const json& object, const char* key)
{
    auto* m = member(object, key);
    return m && m->is_string();
}

bool isNumber(const json& object, const char* key)
{
    auto* m = member(object, key);
    return m && m->is_number();
}

std::optional<std::string> text(const json& object, const char* key)
{
    auto* m = member(object, key);
    return m && m->is_string() ? std::optional(m->get<std::string>()) : std::nullopt;
}

std::optional<bool> boolean(const json& object, const char* key)
{
    auto* m = member(object, key);
    return m && m->is_boolean() ? std::optional(m->get<bool>()) : std::nullopt;
}

// A JSON number as an integer (a fraction is cut off, out-of-range values are clamped).
std::optional<std::int64_t> integer(const json& object, const char* key)
{
    auto* m = member(object, key);
    if (!m || !m->is_number())
        return std::nullopt;
    if (m->is_number_float())
    {
        const double d = m->get<double>();
        if (!(d == d))
            return std::nullopt;
        return static_cast<std::int64_t>(std::clamp(d, -9.2e18, 9.2e18));
    }
    if (m->is_number_unsigned())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(m->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    return m->get<std::int64_t>();
}

template <class Int>
Int narrowed(std::int64_t value)
{
    return static_cast<Int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
}

std::string lowercased(std::string textValue)
{
    for (auto& c : textValue)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return textValue;
}

void setOptionEntry(Profile& profile, const std::string& key, const std::string& value)
{
    auto options = profile.safeOptions();
    options[key] = value;
    profile.setSafeOptions(options);
}

// The older flat layout: only these members are read, in this order.
void applyLegacy(Profile& profile, const json& record)
{
    profile.setName(text(record, "name"));
    profile.setAddress(text(record, "ssh_host"));
    profile.setUser(text(record, "ssh_user"));
    profile.setPort(narrowed<std::int32_t>(integer(record, "ssh_port").value_or(22)));
    if (auto v = boolean(record, "auto_connect"))
        profile.setAutoConnect(*v);
    if (auto v = boolean(record, "compression"))
        profile.setCompression(*v);
    if (auto v = text(record, "comment"))
        profile.setNote(*v);
    if (auto v = integer(record, "connection_attempts"))
        profile.setRetryAttempts(narrowed<std::int16_t>(*v));
    if (auto v = text(record, "address_familly"))
        profile.setAddressFamily(*v);
    if (auto v = integer(record, "connection_timeout"))
    {
        setOptionEntry(profile, "ConnectTimeout", std::to_string(*v));
        setOptionEntry(profile, "ServerAliveInterval", std::to_string(*v));
    }
    if (auto v = boolean(record, "check_host_ip"))
        setOptionEntry(profile, "CheckHostIP", *v ? "yes" : "no");
    if (auto v = boolean(record, "strict_hostkey_checking"); v && !*v)
        setOptionEntry(profile, "StrictHostKeyChecking", "no");
    if (auto v = integer(record, "server_alive_count_max"))
        setOptionEntry(profile, "ServerAliveCountMax", std::to_string(*v));

    auto* terminal = member(record, "profile");
    if (!terminal || !terminal->is_object())
        return;
    if (auto v = boolean(*terminal, "control_h_del"))
        profile.setDeleteSendsControlH(*v);
    if (auto v = boolean(*terminal, "application_keypad"))
        profile.setAllowApplicationKeypad(*v);
    if (auto v = text(*terminal, "term_type"))
        profile.setDeclareTerminalAs(*v);
    const auto close = integer(*terminal, "close_on_exit");
    profile.setCloseOnExit(close == 1   ? CloseOnExit::onlyExitedCleanly
                           : close == 2 ? CloseOnExit::always
                                        : CloseOnExit::never);
}

derodata::Expected<void> replaceForwardings(Profile& profile, const json& elements,
                                            derodata::Context& context)
{
    std::vector<derodata::ObjectPtr> inserted;
    for (std::size_t i = 0; i < elements.size(); ++i)
    {
        // Positions beyond the 16-bit priorities are left out.
        if (i > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
            break;
        const auto& element = elements[i];
        if (!isValidForwardingRecord(element))
            continue;
        auto forwarding = Forwarding::insert(context);
        updateForwarding(*forwarding, element);
        forwarding->setPriority(static_cast<std::int16_t>(i));
        inserted.push_back(forwarding);
    }
    // The earlier rules are deleted, not left behind without a profile.
    for (auto& old : profile.toMany("forwardings"))
    {
        if (std::find(inserted.begin(), inserted.end(), old) == inserted.end())
            context.deleteObject(old);
    }
    profile.setToMany("forwardings", inserted);
    return {};
}

derodata::Expected<void> replaceTags(Profile& profile, const json& names, derodata::Context& context)
{
    std::vector<std::string> tagNamesInOrder;
    for (const auto& name : names)
    {
        if (name.is_string())
            tagNamesInOrder.push_back(name.get<std::string>());
    }
    auto tags = tagsNamed(tagNamesInOrder, context);
    if (!tags)
        return derodata::fail(tags.error());
    std::vector<derodata::ObjectPtr> objects(tags->begin(), tags->end());
    profile.setToMany("tags", objects);
    return {};
}

} // namespace

std::string forwardingTypeWord(ForwardingType type) { return lowercased(description(type)); }

json exportJSON(const Forwarding& forwarding)
{
    auto object = zavidodezaz::attributeDictionary(forwarding);
    const auto raw = forwarding.type();
    const auto kind = raw == 1   ? ForwardingType::remote
                      : raw == 2 ? ForwardingType::dynamic
                                 : ForwardingType::local;
    object["type"] = forwardingTypeWord(kind);
    if (kind == ForwardingType::dynamic)
    {
        object.erase("targetAddress");
        object.erase("targetPort");
    }
    object.erase("uuid");
    return object;
}

json exportJSON(Profile& profile)
{
    auto object = zavidodezaz::attributeDictionary(profile);
    auto forwardings = json::array();
    for (const auto& forwarding : sortedForwardings(profile))
        forwardings.push_back(exportJSON(*forwarding));
    object["forwardings"] = std::move(forwardings);
    object["tags"] = profile.tagNames();
    return object;
}

bool isValidImportRecord(const json& record)
{
    auto* forwardings = member(record, "forwardings");
    return isText(record, "name") && (isText(record, "address") || isText(record, "ssh_host")) &&
           forwardings && forwardings->is_array();
}

bool isValidForwardingRecord(const json& record)
{
    const auto type = text(record, "type");
    if (!type)
        return false;
    const bool legacy = isNumber(record, "port") &&
                        (*type == "dynamic" || (isText(record, "host") && isNumber(record, "hostport")));
    const bool current =
        isNumber(record, "bindPort") && (*type == forwardingTypeWord(ForwardingType::dynamic) ||
                                         (isText(record, "targetAddress") && isNumber(record, "targetPort")));
    return legacy || current;
}

std::optional<Uuid> recordUUID(const json& record)
{
    auto uuid = text(record, "uuid");
    return uuid ? Uuid::parse(*uuid) : std::nullopt;
}

void updateForwarding(Forwarding& forwarding, const json& record)
{
    if (!isNumber(record, "bindPort"))
    {
        forwarding.setNote(text(record, "note"));
        if (auto enabled = boolean(record, "enabled"))
            forwarding.setEnabled(*enabled);
        forwarding.setBindAddress(text(record, "bind_address"));
        if (auto port = integer(record, "port"))
            forwarding.setBindPort(narrowed<std::int32_t>(*port));
        auto type = text(record, "type");
        if (!type)
            return;
        if (*type == "dynamic")
        {
            forwarding.setType(static_cast<std::int16_t>(ForwardingType::dynamic));
            return;
        }
        forwarding.setType(
            static_cast<std::int16_t>(*type == "remote" ? ForwardingType::remote : ForwardingType::local));
        forwarding.setTargetAddress(text(record, "host"));
        if (auto port = integer(record, "hostport"))
            forwarding.setTargetPort(narrowed<std::int32_t>(*port));
        return;
    }

    auto values = record;
    const auto word = text(record, "type").value_or("");
    values["type"] = word == forwardingTypeWord(ForwardingType::dynamic)  ? 2
                     : word == forwardingTypeWord(ForwardingType::remote) ? 1
                                                                          : 0;
    values.erase("uuid");
    (void)zavidodezaz::setAttributes(forwarding, values);
}

derodata::Expected<void> updateProfile(Profile& profile, const json& record, derodata::Context& context)
{
    if (auto* forwardings = member(record, "forwardings"); forwardings && forwardings->is_array())
    {
        if (auto replaced = replaceForwardings(profile, *forwardings, context); !replaced)
            return replaced;
    }

    if (!isText(record, "address"))
    {
        applyLegacy(profile, record);
        return {};
    }

    auto values = record;
    values.erase("forwardings");
    values.erase("tags");
    // A malformed uuid would clear the identity the profile already has.
    if (values.contains("uuid") && !recordUUID(record))
        values.erase("uuid");
    // Attributes that always hold a value keep theirs when the record lacks them.
    for (const char* key : {"port", "priority", "retryAttempts"})
    {
        if (auto it = values.find(key); it == values.end() || it->is_null())
            values[key] = profile.get<std::int64_t>(key).value_or(0);
    }
    (void)zavidodezaz::setAttributes(profile, values);

    if (auto* tags = member(record, "tags"); tags && tags->is_array())
        return replaceTags(profile, *tags, context);
    return {};
}

} // namespace velk::profiles
