#pragma once
// The files shared with other installations: their names and the encoding of event, baseline and data
// files (README.md describes the bytes). Everything read here comes from other machines: sizes are
// checked before anything is allocated, and entities, properties and value types come only from the
// model.

#include <DeroData/Model.hpp>
#include <DeroData/Value.hpp>
#include <VelkCore/Expected.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace derodata::sync
{

inline constexpr std::string_view EventFileExtension = ".cdeevent";
// Attribute values whose encoding is longer than this travel in a data file of their own.
inline constexpr std::size_t LargeValueThreshold = 10000;
// Caps on what is read from the shared folder; anything larger is refused unread.
inline constexpr std::uint64_t MaxEventFileSize = std::uint64_t{256} << 20;
inline constexpr std::uint64_t MaxDataFileSize = std::uint64_t{64} << 20;
inline constexpr std::size_t MaxIdentifierLength = 512;
// The latest encoding this engine reads and writes; files of a later version are refused. Events without
// dictionary entries are written in the first version, which engines before the entries read too.
inline constexpr std::uint32_t EventFormatVersion = 2;
inline constexpr std::uint32_t FirstEventFormatVersion = 1;

enum class EventType : std::int16_t
{
    Incomplete = 0,
    Baseline = 100,
    Save = 200,
    Merge = 300,
};

// What a file name in "events" or "baselines" says.
struct EventFileName
{
    enum class Kind
    {
        Event,    // save or merge event: count, store identifier, revision
        Baseline, // count, unique identifier, first 8 characters of the creating store (may be empty:
                  // the older two-part form)
    };
    Kind kind = Kind::Event;
    std::int64_t globalCount = 0;
    std::string storeIdentifier;  // events
    std::int64_t revision = 0;    // events
    std::string uniqueIdentifier; // baselines
    std::string storePrefix;      // baselines
};

// Drops ".cdeevent" and splits at "_": three parts with an 8-character third part make a baseline, other
// three-part names an event, two parts an older baseline. Counts and revisions must be plain decimal
// numbers and identifiers letters, digits and hyphens, so temporary and conflict copies that sync tools
// make ("… (conflict).cdeevent", ".syncthing.….tmp") are not event files.
[[nodiscard]] std::optional<EventFileName> parseEventFileName(std::string_view name);
[[nodiscard]] std::string eventFileName(std::int64_t globalCount, std::string_view store,
                                        std::int64_t revision);
[[nodiscard]] std::string baselineFileName(std::int64_t globalCount, std::string_view uniqueIdentifier,
                                           std::string_view store);
// Letters, digits and hyphens, 1 to MaxIdentifierLength characters.
[[nodiscard]] bool isStoreIdentifier(std::string_view text);
// A name that stays inside its folder: no "/", no NUL, not "." or "..", not hidden, not too long.
[[nodiscard]] bool isPlainFileName(std::string_view name);

// The order of writes: the higher key wins, everywhere alike. `seq` orders the changes of one event
// (a deletion before a re-insertion of the same identifier).
struct ChangeKey
{
    std::int64_t globalCount = 0;
    double timestamp = 0; // seconds since 2001-01-01 00:00 UTC
    std::string store;
    std::int32_t seq = 0;

    friend bool operator<(const ChangeKey& a, const ChangeKey& b)
    {
        if (a.globalCount != b.globalCount)
            return a.globalCount < b.globalCount;
        if (a.timestamp != b.timestamp)
            return a.timestamp < b.timestamp;
        if (a.store != b.store)
            return a.store < b.store;
        return a.seq < b.seq;
    }
    friend bool operator==(const ChangeKey&, const ChangeKey&) = default;
};
// Keys are shared by every change they order (one per event).
using KeyPtr = std::shared_ptr<const ChangeKey>;
// True when `a` is set and orders after `b` (or `b` is unset).
inline bool newer(const KeyPtr& a, const KeyPtr& b) { return a && (!b || *b < *a); }

enum class ChangeType : std::uint8_t
{
    Insert = 0,
    Update = 1,
    Delete = 2,
    State = 3, // a baseline's record of one object: explicit keys throughout
};

enum class PropertyKind : std::uint8_t
{
    Attribute = 0,
    ToOne = 1,
    ToMany = 2,
    OrderedToMany = 3, // known to the format; the model has no ordered relationships, so it is refused
    Entries = 4,       // entries of a dictionary attribute, each with its own key (format version 2)
};

struct MemberChange
{
    std::string identifier;
    bool present = true; // added (true) or removed (false)
    KeyPtr key;
};

// One entry of a dictionary attribute: its text, or nil when the entry was removed.
struct EntryChange
{
    std::string name;
    Value value;
    KeyPtr key;
};

struct PropertyChange
{
    std::string name;
    PropertyKind kind = PropertyKind::Attribute;
    KeyPtr key;
    Value value;                       // attribute: the value, nil when it went to a data file
    std::string filename;              // attribute: the data file in "data" holding the value
    std::string related;               // to-one: the target's global identifier, empty for none
    std::vector<MemberChange> members; // to-many
    std::vector<EntryChange> entries;  // dictionary entries
};

struct ObjectChange
{
    ChangeType type = ChangeType::Update;
    const EntityDescription* entity = nullptr;
    std::string globalIdentifier;
    KeyPtr inserted; // the insertion this record carries, if any
    KeyPtr deleted;  // the deletion (tombstone) this record carries, if any
    std::vector<PropertyChange> properties;
};

struct Revision
{
    std::string store;
    std::int64_t revision = 0;
};

struct Event
{
    EventType type = EventType::Incomplete;
    std::string uniqueIdentifier;
    std::int64_t globalCount = 0;
    double timestamp = 0;
    Revision revision; // the creating store and its revision (a baseline: the creating store, 0)
    // Save events: the other stores' revisions as of the last merge. Baselines: every store's revision
    // the baseline holds.
    std::vector<Revision> otherRevisions;
    std::vector<std::string> includedBaselines; // baselines: the earlier baselines folded in
    std::vector<ObjectChange> objectChanges;
};

// Entity name to a hex SHA-256 of its attribute and relationship names and types.
[[nodiscard]] std::map<std::string, std::string> entityHashes(const Model& model);

[[nodiscard]] std::string encodeEvent(const Event& event, const Model& model);
// Refuses the whole file on any fault: wrong magic, a later format version, a torn or corrupted body,
// another model, unknown entities or properties, values of the wrong type, bad identifiers or names.
[[nodiscard]] velk::Expected<Event> decodeEvent(std::string_view bytes, const Model& model);

// Object changes alone (no header, no checksum): the engine's local rows.
[[nodiscard]] std::string encodeRecords(const std::vector<ObjectChange>& changes);
[[nodiscard]] velk::Expected<std::vector<ObjectChange>> decodeRecords(std::string_view bytes,
                                                                      const Model& model);

// One attribute value as a data file holds it (the value's tag and bytes).
[[nodiscard]] std::string encodeValue(const Value& value);
[[nodiscard]] velk::Expected<Value> decodeValue(std::string_view bytes,
                                                const AttributeDescription& attribute);

// Seconds since 2001-01-01 00:00 UTC.
[[nodiscard]] double referenceTimestamp(std::chrono::system_clock::time_point time);

} // namespace derodata::sync
