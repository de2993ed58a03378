#pragma once
// The JSON object of one profile with its forwardings and tag names, as written into backup files and
// the profile pasteboard, and how such an object (or one of the older flat layout) fills a profile.
// Objects are read and filled on their context's queue.

#include <VelkProfiles/Profile.hpp>

#include <DeroData/Error.hpp>
#include <VelkCore/Expected.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velk::profiles
{

// How deeply an import document or a pasted item may nest. A backup needs five levels (document,
// list, profile, forwardings, forwarding); the limit keeps outside input from building values so deep
// that copying, comparing or writing them would exhaust the stack.
inline constexpr int MaxImportNesting = 64;

// The message of a JSON reader's or writer's error as an alert shows it: without the reader's own tag.
std::string readableJSONError(const nlohmann::json::exception& error);

// Parses an import document or a pasted item. Fails on malformed JSON and on nesting deeper than
// MaxImportNesting, which is refused while parsing, before anything that deep is built.
Expected<nlohmann::json> parseImportJSON(std::string_view bytes);

// Every attribute of the profile (uuid as upper-case text; Booleans and the uuid as null when unset,
// other unset attributes left out), "forwardings" in ascending priority and "tags" sorted by name.
nlohmann::json exportJSON(Profile& profile);
// Every attribute but "uuid"; "type" as the kind's lower-cased name; a dynamic forwarding without target.
nlohmann::json exportJSON(const Forwarding& forwarding);

// "name" is a text, "address" or else "ssh_host" is a text, and "forwardings" is an array.
bool isValidImportRecord(const nlohmann::json& record);
// The legacy test ("port", "type", and "host"/"hostport" unless dynamic) or the current one ("bindPort",
// "type", and "targetAddress"/"targetPort" unless dynamic).
bool isValidForwardingRecord(const nlohmann::json& record);
// Whether every member that fills a typed attribute holds a value of it, in the record and in each
// forwarding it brings (those that pass isValidForwardingRecord): texts where texts go, integers within
// the attribute's range where integers go (the older layout's numbers too: "ssh_port", "port",
// "hostport", "connection_attempts", "connection_timeout", "server_alive_count_max"), dictionaries of
// texts. A record that does not fit is never stored, clamped or in part: the import skips it.
bool fitsProfileAttributes(const nlohmann::json& record);
// The uuid of a record's "uuid" text, none when it has none or it is malformed (then the record never
// matches a stored profile).
std::optional<Uuid> recordUUID(const nlohmann::json& record);

// Fills the profile from a record: forwardings (replacing and deleting the earlier ones) when
// "forwardings" is an array, then either the legacy members or every attribute and the tags by name. A
// malformed "uuid" leaves the uuid alone, and a record without "port", "priority" or "retryAttempts"
// keeps the profile's value. A store error ends the update.
derodata::Expected<void> updateProfile(Profile& profile, const nlohmann::json& record,
                                       derodata::Context& context);
// Fills a new forwarding from a record of either layout; the record never sets its uuid.
void updateForwarding(Forwarding& forwarding, const nlohmann::json& record);

// The lower-cased name of a kind, as written into "type": "local", "remote", "dynamic".
std::string forwardingTypeWord(ForwardingType type);

} // namespace velk::profiles
