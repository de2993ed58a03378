/*
 * Converts between the profile model and JSON in two layouts. The current layout is recognised by
 * a text "address" member, and its other members are entity attribute names. The older flat layout
 * uses members such as ssh_host and ssh_port, with terminal settings in a nested "profile" object.
 * parseImportJSON parses bytes under a nesting cap. isValidImportRecord, isValidForwardingRecord
 * and fitsProfileAttributes then decide which records and forwardings may be imported and whether
 * their numbers fit. The import conformances (uniqueID, shouldImport, populate, update) of
 * Profile, Tag and Forwarding route into updateProfile and updateForwarding. exportJSON writes
 * only the current layout, with forwarding types as lowercase words.
 */
#include "VelkProfiles/ProfileJSON.hpp"

#include <VelkProfiles/ProfileQueries.hpp>

#include <ZaviDodeZaz/Attributes.hpp>
#include <ZaviDodeZaz/Importing.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace velk::profiles
{
namespace
{

using nlohmann::json;

// Returns null both for a non-object and for a missing key. Because every reader below goes
// through it, a member of the wrong kind reads the same as an absent one.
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

// Like boolean below, a member of the wrong JSON type gives nullopt, not an error.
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
        // NaN is the one double that is not equal to itself. Such a value reads as absent.
        if (!(d == d))
            return std::nullopt;
        // ±9.2e18 lies just inside the int64 range (about ±9.22e18), so the cast stays defined
        // even for infinities. The cast truncates toward zero, so 3.9 gives 3 and -3.9 gives -3.
        return static_cast<std::int64_t>(std::clamp(d, -9.2e18, 9.2e18));
    }
    if (m->is_number_unsigned())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(m->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    return m->get<std::int64_t>();
}

// Imports check every number with fitsProfileAttributes first; the clamp only keeps a direct caller's
// out-of-range value defined.
template <class Int>
Int narrowed(std::int64_t value)
{
    // For example, narrowed<std::int16_t>(70000) gives 32767 and narrowed<std::int16_t>(-70000)
    // gives -32768.
    return static_cast<Int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
}

// A number of the older layout (read with `integer`, fraction cut off) fits when its whole part lies in
// the target's range; a member that is no number is not read and fits.
template <class Int>
bool legacyIntegerFits(const json& object, const char* key)
{
    auto* m = member(object, key);
    if (!m || !m->is_number())
        return true;
    if (m->is_number_unsigned())
        return m->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (m->is_number_integer())
    {
        const auto value = m->get<std::int64_t>();
        return value >= std::numeric_limits<Int>::min() && value <= std::numeric_limits<Int>::max();
    }
    // Uses the same truncation as integer. For example, 32767.9 fits an int16 target because its
    // whole part is 32767, while 32768.0 does not.
    const double whole = std::trunc(m->get<double>());
    return whole >= static_cast<double>(std::numeric_limits<Int>::min()) &&
           whole <= static_cast<double>(std::numeric_limits<Int>::max());
}

const derodata::EntityDescription& entityNamed(std::string_view name)
{
    // The entity lookup is dereferenced unchecked, so the name must be an entity of profileModel.
    return *profileModel()->entity(name);
}

// The members of a record that name attributes of the entity, without the rest of the record (its
// forwardings and tags), so that filling an object never copies the whole record.
json attributeMembers(const json& record, const derodata::EntityDescription& entity)
{
    auto values = json::object();
    for (const auto& attribute : entity.attributes())
    {
        // Record members that match no attribute are dropped, and attributes that the record lacks
        // stay out of the result rather than being set to null.
        if (auto* m = member(record, attribute.name.c_str()))
            values[attribute.name] = *m;
    }
    return values;
}

bool forwardingFits(const json& record)
{
    // A forwarding without a numeric bindPort is the older layout. Only its two port numbers are
    // range-checked, as int32 like the targets updateForwarding narrows them to.
    if (!isNumber(record, "bindPort"))
        return legacyIntegerFits<std::int32_t>(record, "port") &&
               legacyIntegerFits<std::int32_t>(record, "hostport");
    // The import sets "type" and "priority" itself and never takes a forwarding's uuid.
    return zavidodezaz::misfitAttributes(entityNamed(Forwarding::EntityName), record,
                                         {"type", "priority", "uuid"})
        .empty();
}

std::string lowercased(std::string textValue)
{
    for (auto& c : textValue)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return textValue;
}

void setOptionEntry(Profile& profile, const std::string& key, const std::string& value)
{
    // Reads the whole options map and writes it back, so each call replaces the stored map with a
    // copy that has one more entry.
    auto options = profile.safeOptions();
    options[key] = value;
    profile.setSafeOptions(options);
}

// The older flat layout: only these members are read, in this order.
void applyLegacy(Profile& profile, const json& record)
{
    // Name, address and user are always written, so a missing member clears them, and a missing
    // ssh_port becomes 22. The other members change the profile only when present and of the right
    // kind.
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
        // One timeout value feeds two options. For example, 30 sets both ConnectTimeout and
        // ServerAliveInterval to "30".
        setOptionEntry(profile, "ConnectTimeout", std::to_string(*v));
        setOptionEntry(profile, "ServerAliveInterval", std::to_string(*v));
    }
    if (auto v = boolean(record, "check_host_ip"))
        setOptionEntry(profile, "CheckHostIP", *v ? "yes" : "no");
    // Only an explicit false is written. A true value or an absent member leaves the stored option
    // as it was.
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
    // Values 1 and 2 map to the two closing modes. Any other value, an absent one included, sets
    // never, so a terminal object without this member still resets it.
    profile.setCloseOnExit(close == 1   ? CloseOnExit::onlyExitedCleanly
                           : close == 2 ? CloseOnExit::always
                                        : CloseOnExit::never);
}

// Each forwarding's priority is its index in the JSON array, so skipped elements leave gaps. For
// example, elements valid, invalid, valid give priorities 0 and 2.
derodata::Expected<void> replaceForwardings(Profile& profile, const json& elements,
                                            derodata::Context& context)
{
    std::vector<derodata::ObjectPtr> inserted;
    for (std::size_t i = 0; i < elements.size(); ++i)
    {
        // Positions beyond the 16-bit priorities are left out.
        if (i > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
            break;
        auto forwarding = zavidodezaz::importObject<Forwarding>(context, elements[i]);
        if (!forwarding)
            return derodata::fail(forwarding.error());
        // A null object means the element was not imported, and it is passed over.
        if (!*forwarding)
            continue;
        (*forwarding)->setPriority(static_cast<std::int16_t>(i));
        inserted.push_back(*forwarding);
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

// One fetch for all the names: an existing tag is reused, a new name makes a tag. A failed fetch ends
// the import rather than adding a second tag of a name.
derodata::Expected<void> replaceTags(Profile& profile, const json& names, derodata::Context& context)
{
    auto tags = zavidodezaz::importUniqueObjects<Tag>(context, names);
    if (!tags)
        return derodata::fail(tags.error());
    profile.setToMany("tags", std::vector<derodata::ObjectPtr>(tags->begin(), tags->end()));
    return {};
}

} // namespace

// Export writes this word and import compares against it, so both sides agree on the spelling.
std::string forwardingTypeWord(ForwardingType type) { return lowercased(description(type)); }

std::string readableJSONError(const json::exception& error)
{
    // The reader's text opens with its own tag ("[json.exception.parse_error.101] "), which tells the
    // user nothing: the alert shows what follows it.
    std::string_view text = error.what();
    // The text is cut only when both the tag prefix and the closing "] " are found. Otherwise the
    // message is kept whole.
    if (text.starts_with("[json.exception."))
        if (const auto end = text.find("] "); end != std::string_view::npos)
            text.remove_prefix(end + 2);
    return std::string(text);
}

Expected<json> parseImportJSON(std::string_view bytes)
{
    bool tooDeep = false;
    // A value that starts too deep is discarded as it is parsed (the parser itself keeps no recursion).
    const json::parser_callback_t limit = [&tooDeep](int depth, json::parse_event_t event, json&) {
        // With MaxImportNesting at N, any object or array that opens at depth N or deeper is
        // refused. Returning false makes the parser discard that value instead of keeping it.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= MaxImportNesting)
        {
            tooDeep = true;
            return false;
        }
        return true;
    };
    json document;
    try
    {
        document = json::parse(bytes.begin(), bytes.end(), limit);
    }
    catch (const json::exception& error)
    {
        return fail(Error::decode("Cannot read the profiles", readableJSONError(error)));
    }
    // The callback cannot stop the parse, so the flag is checked afterwards, and a document with a
    // discarded part is refused as a whole.
    if (tooDeep)
        return fail(Error::decode("Cannot read the profiles",
                                  fmt::format("the data nests deeper than {} levels", MaxImportNesting)));
    return document;
}

// Forwardings are checked only where the import would take them: past the 16-bit priority range,
// or failing isValidForwardingRecord, they are not imported and so not checked. Then the layout
// decides: the current layout checks every profile attribute against its entity, and the older one
// checks only its four numbers and close_on_exit.
bool fitsProfileAttributes(const json& record)
{
    if (auto* forwardings = member(record, "forwardings"); forwardings && forwardings->is_array())
    {
        for (std::size_t i = 0; i < forwardings->size(); ++i)
        {
            // Only these are imported (see replaceForwardings).
            if (i > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
                break;
            const auto& element = (*forwardings)[i];
            if (isValidForwardingRecord(element) && !forwardingFits(element))
                return false;
        }
    }
    if (isText(record, "address"))
        return zavidodezaz::misfitAttributes(entityNamed(Profile::EntityName), record).empty();
    // The older layout: only its numbers can miss their targets; other members of the wrong kind are
    // not read.
    const json* terminal = member(record, "profile");
    // close_on_exit is only compared with 1 and 2, never stored narrowed, so the int64 range is
    // its only limit. A "profile" member that is no object returns null from member and passes.
    return legacyIntegerFits<std::int32_t>(record, "ssh_port") &&
           legacyIntegerFits<std::int16_t>(record, "connection_attempts") &&
           legacyIntegerFits<std::int32_t>(record, "connection_timeout") &&
           legacyIntegerFits<std::int32_t>(record, "server_alive_count_max") &&
           (!terminal || legacyIntegerFits<std::int64_t>(*terminal, "close_on_exit"));
}

json exportJSON(const Forwarding& forwarding)
{
    auto object = zavidodezaz::attributeDictionary(forwarding);
    const auto raw = forwarding.type();
    // A stored type of 1 is remote and 2 is dynamic. Any other value, 0 included, exports as
    // local.
    const auto kind = raw == 1   ? ForwardingType::remote
                      : raw == 2 ? ForwardingType::dynamic
                                 : ForwardingType::local;
    object["type"] = forwardingTypeWord(kind);
    if (kind == ForwardingType::dynamic)
    {
        // A dynamic forwarding has no target, so these members are left out of the export.
        object.erase("targetAddress");
        object.erase("targetPort");
    }
    // Without a uuid, an imported forwarding never takes the identity of the forwarding it was
    // exported from.
    object.erase("uuid");
    return object;
}

json exportJSON(Profile& profile)
{
    auto object = zavidodezaz::attributeDictionary(profile);
    auto forwardings = json::array();
    // Forwardings are exported in sortedForwardings order, which import turns back into priorities
    // 0, 1, 2 and so on.
    for (const auto& forwarding : sortedForwardings(profile))
        forwardings.push_back(exportJSON(*forwarding));
    object["forwardings"] = std::move(forwardings);
    object["tags"] = profile.tagNames();
    return object;
}

bool isValidImportRecord(const json& record)
{
    auto* forwardings = member(record, "forwardings");
    // A forwardings array is required in both layouts. For example, a record with a name and an
    // ssh_host but no "forwardings" member is invalid.
    return isText(record, "name") && (isText(record, "address") || isText(record, "ssh_host")) &&
           forwardings && forwardings->is_array();
}

bool isValidForwardingRecord(const json& record)
{
    const auto type = text(record, "type");
    if (!type)
        return false;
    // The older layout compares against the literal "dynamic", while the current layout compares
    // against forwardingTypeWord. A dynamic forwarding needs only its bind port; other types also
    // need a text host and a numeric port.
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
    // An absent, non-text or unparseable uuid all give nullopt.
    return uuid ? Uuid::parse(*uuid) : std::nullopt;
}

void updateForwarding(Forwarding& forwarding, const json& record)
{
    // The layout is chosen the same way as in forwardingFits. In the older layout, note and bind
    // address are always written, so missing members clear them.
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
        // Any type word other than "dynamic" and "remote" is stored as local.
        forwarding.setType(
            static_cast<std::int16_t>(*type == "remote" ? ForwardingType::remote : ForwardingType::local));
        forwarding.setTargetAddress(text(record, "host"));
        if (auto port = integer(record, "hostport"))
            forwarding.setTargetPort(narrowed<std::int32_t>(*port));
        return;
    }

    auto values = attributeMembers(record, forwarding.entity());
    // A missing or unknown word becomes 0, which is local, matching how exportJSON reads 0.
    const auto word = text(record, "type").value_or("");
    values["type"] = word == forwardingTypeWord(ForwardingType::dynamic)  ? 2
                     : word == forwardingTypeWord(ForwardingType::remote) ? 1
                                                                          : 0;
    values.erase("uuid");
    (void)zavidodezaz::setAttributes(forwarding, values);
}

derodata::Expected<void> updateProfile(Profile& profile, const json& record, derodata::Context& context)
{
    // Forwardings are replaced before the layout is chosen, so they apply to both layouts. Tags
    // apply only to the current layout.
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

    auto values = attributeMembers(record, profile.entity());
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

// --- Import conformances ---------------------------------------------------------------------------------

derodata::Expected<std::optional<Uuid>> Profile::uniqueID(const json& record, derodata::Context&)
{
    // A record without a valid uuid gets a fresh random identity rather than no identity.
    return std::optional<Uuid>(recordUUID(record).value_or(Uuid::random()));
}

derodata::Expected<void> Profile::update(const json& record, derodata::Context& context)
{
    return updateProfile(*this, record, context);
}

// A profile without a uuid yields a new random value on every call.
Uuid Profile::uniqueIDValue() const { return uuid().value_or(Uuid::random()); }

derodata::Expected<std::optional<std::string>> Tag::uniqueID(const json& record, derodata::Context&)
{
    // A tag's identity is its name, so records that name the same tag resolve to one identity. A
    // non-string record has no identity.
    return record.is_string() ? std::optional<std::string>(record.get<std::string>()) : std::nullopt;
}

bool Tag::shouldImport(const json& record, derodata::Context&) { return record.is_string(); }

derodata::Expected<void> Tag::populate(const json& record, derodata::Context& context)
{
    // A new tag gets a random uuid, while its name comes from the record through update.
    setUuid(Uuid::random());
    return update(record, context);
}

derodata::Expected<void> Tag::update(const json& record, derodata::Context&)
{
    setName(record.is_string() ? std::optional<std::string>(record.get<std::string>()) : std::nullopt);
    return {};
}

bool Forwarding::shouldImport(const json& record, derodata::Context&)
{
    // Whether a forwarding record is imported is decided by isValidForwardingRecord alone.
    return isValidForwardingRecord(record);
}

derodata::Expected<void> Forwarding::populate(const json& record, derodata::Context&)
{
    // Population never fails, because updateForwarding ignores attribute values the setter
    // rejects.
    updateForwarding(*this, record);
    return {};
}

} // namespace velk::profiles
