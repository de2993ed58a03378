#pragma once
// The engine's record of every synced object: each property's last write with the key that orders it,
// insertions and deletions (tombstones). Joining records is commutative and idempotent, so stores that
// join the same events in any order reach the same state.

#include "DeroDataSync/EventFile.hpp"

#include <map>
#include <string>
#include <vector>

namespace derodata::sync
{

struct Register
{
    KeyPtr key;
    Value value;
};

struct Link
{
    KeyPtr key;
    std::string target; // empty: none
};

struct Member
{
    KeyPtr key;
    bool present = false;
};

struct ObjectState
{
    const EntityDescription* entity = nullptr;
    KeyPtr inserted;
    KeyPtr deleted;
    std::vector<Register> attributes; // by attribute index
    // Dictionary entries written one by one (a first attach's edits of an object the folder holds), by
    // attribute index: those newer than the attribute's own write change its dictionary, entry by entry
    // (a nil value removes the entry). Entries older than the attribute's write no longer count.
    std::vector<std::map<std::string, Register>> entries;
    std::vector<Link> links;                            // by relationship index (to-one)
    std::vector<std::map<std::string, Member>> members; // by relationship index (to-many)
    std::int64_t localKey = 0;                          // the store row, 0 when none

    explicit ObjectState(const EntityDescription* e = nullptr);
    // Exists when its last insertion orders after its last deletion.
    [[nodiscard]] bool exists() const { return newer(inserted, deleted); }
    // A store row that a first attach found in the shared folder already: its record (insertion or
    // deletion) comes from the folder with the next merge, and until then the row is neither the store's
    // own insertion nor gone.
    [[nodiscard]] bool awaitingRecord() const { return localKey && !inserted && !deleted; }
    // A write counts only when it orders after the object's deletion: a deletion wins over every edit
    // that is not a re-insertion after it.
    [[nodiscard]] bool live(const KeyPtr& key) const { return key && newer(key, deleted); }
    // The attribute's value: its live write with the live entries written after it.
    [[nodiscard]] Value valueAt(std::size_t attribute) const;
};

// Relationships are synced on one side of each pair (the to-one side, else the alphabetically first);
// the store keeps the inverse in step.
[[nodiscard]] bool isCanonical(const EntityDescription& entity, const RelationshipDescription& relationship);

// Joins one change into the state; true when something changed. Values must be resolved (data files
// read) before.
bool join(ObjectState& state, const ObjectChange& change);
// The whole state as a baseline record.
[[nodiscard]] ObjectChange record(const std::string& globalIdentifier, const ObjectState& state);

} // namespace derodata::sync
