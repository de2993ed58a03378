/*
 * Keeps, for each synced object, the last write of every attribute, dictionary entry, to-one link
 * and to-many membership, each with the key that orders it, plus the insertion and deletion keys.
 * join folds one change into that state slot by slot and keeps whichever key is newer. record
 * turns the state back into one change. valueAt reads an attribute by laying the live entries
 * newer than its whole write over that write. Only the canonical side of each relationship pair is
 * joined.
 */
#include "State.hpp"

#include <optional>

namespace derodata::sync
{

// Vectors are sized by attribute and relationship index. A null entity leaves them empty, but join
// and record dereference the entity, so both need a state built with one.
ObjectState::ObjectState(const EntityDescription* e) : entity(e)
{
    if (e)
    {
        attributes.resize(e->attributes().size());
        entries.resize(e->attributes().size());
        links.resize(e->relationships().size());
        members.resize(e->relationships().size());
    }
}

Value ObjectState::valueAt(std::size_t attribute) const
{
    const auto& reg = attributes[attribute];
    // A whole write that does not order after the deletion reads as an empty Value.
    Value value = live(reg.key) ? reg.value : Value();
    // The dictionary is built only when some entry applies. With no live newer entry, the whole
    // value comes back unchanged, even when it is not a dictionary.
    std::optional<StringDictionary> dictionary;
    for (auto& [name, entry] : entries[attribute])
    {
        if (!newer(entry.key, reg.key) || !live(entry.key))
            continue;
        if (!dictionary)
        {
            auto* whole = std::get_if<StringDictionary>(&value);
            // Entries start from the whole value if it is a dictionary, else from an empty one.
            // For example, whole {A:1,B:2} at k5, entry B="3" at k7 and entry A=nil at k8 give
            // {B:3}.
            dictionary = whole ? *whole : StringDictionary{};
        }
        if (auto* text = std::get_if<std::string>(&entry.value))
            (*dictionary)[name] = *text;
        else
            dictionary->erase(name);
    }
    return dictionary ? Value(std::move(*dictionary)) : value;
}

bool isCanonical(const EntityDescription& entity, const RelationshipDescription& relationship)
{
    const auto& inverse = relationship.destinationEntity->relationships()[relationship.inverseIndex];
    // A to-one side always beats a to-many side. Between equal kinds, "Entity.relationship" names
    // are compared, so Profile.tags beats Tag.profiles. A relationship that is its own inverse
    // compares equal and counts as canonical.
    if (relationship.toMany != inverse.toMany)
        return !relationship.toMany;
    return entity.name() + "." + relationship.name <=
           relationship.destinationEntity->name() + "." + inverse.name;
}

bool join(ObjectState& state, const ObjectChange& change)
{
    bool changed = false;
    // Insertion and deletion are kept apart; exists() compares the two.
    if (newer(change.inserted, state.inserted))
    {
        state.inserted = change.inserted;
        changed = true;
    }
    if (newer(change.deleted, state.deleted))
    {
        state.deleted = change.deleted;
        changed = true;
    }
    const auto& entity = *state.entity;
    for (auto& property : change.properties)
    {
        if (property.kind == PropertyKind::Attribute)
        {
            auto index = entity.attributeIndex(property.name);
            // A property name the entity does not know is ignored.
            if (!index)
                continue;
            auto& reg = state.attributes[*index];
            if (newer(property.key, reg.key))
            {
                reg = {property.key, property.value};
                // Entries this write has seen no longer count: forget them.
                std::erase_if(state.entries[*index],
                              [&](const auto& entry) { return !newer(entry.second.key, reg.key); });
                changed = true;
            }
            continue;
        }
        if (property.kind == PropertyKind::Entries)
        {
            auto index = entity.attributeIndex(property.name);
            if (!index)
                continue;
            const auto& whole = state.attributes[*index].key;
            auto& entries = state.entries[*index];
            for (auto& entry : property.entries)
            {
                // This applies the same cut as the erase on a whole write. An entry reaches the
                // same result whether it arrives before or after that write.
                if (!newer(entry.key, whole))
                    continue;
                auto& reg = entries[entry.name];
                if (newer(entry.key, reg.key))
                {
                    reg = {entry.key, entry.value};
                    changed = true;
                }
            }
            continue;
        }
        auto index = entity.relationshipIndex(property.name);
        // The inverse side's changes are dropped; only the canonical side is stored.
        if (!index || !isCanonical(entity, entity.relationships()[*index]))
            continue;
        if (property.kind == PropertyKind::ToOne)
        {
            auto& link = state.links[*index];
            if (newer(property.key, link.key))
            {
                link = {property.key, property.related};
                changed = true;
            }
            continue;
        }
        auto& members = state.members[*index];
        for (auto& change1 : property.members)
        {
            // A removal is kept as present=false with its key, so an older addition arriving later
            // cannot bring the member back.
            auto& member = members[change1.identifier];
            if (newer(change1.key, member.key))
            {
                member = {change1.key, change1.present};
                changed = true;
            }
        }
    }
    return changed;
}

ObjectChange record(const std::string& globalIdentifier, const ObjectState& state)
{
    ObjectChange change;
    change.type = ChangeType::State;
    change.entity = state.entity;
    change.globalIdentifier = globalIdentifier;
    change.inserted = state.inserted;
    change.deleted = state.deleted;
    const auto& entity = *state.entity;
    // Attributes that were never written, having a null key, are left out.
    for (std::size_t i = 0; i < state.attributes.size(); ++i)
        if (state.attributes[i].key)
        {
            PropertyChange p;
            p.name = entity.attributes()[i].name;
            p.kind = PropertyKind::Attribute;
            p.key = state.attributes[i].key;
            p.value = state.attributes[i].value;
            change.properties.push_back(std::move(p));
        }
    for (std::size_t i = 0; i < state.entries.size(); ++i)
        if (!state.entries[i].empty())
        {
            PropertyChange p;
            p.name = entity.attributes()[i].name;
            p.kind = PropertyKind::Entries;
            for (auto& [name, entry] : state.entries[i])
            {
                // The property's key is the first entry's key in name order, not the newest one.
                if (!p.key)
                    p.key = entry.key;
                p.entries.push_back({name, entry.value, entry.key});
            }
            change.properties.push_back(std::move(p));
        }
    // links and members share relationship indexing. The relationship's to-many flag picks which
    // of the two is read.
    for (std::size_t i = 0; i < state.links.size(); ++i)
    {
        const auto& relationship = entity.relationships()[i];
        PropertyChange p;
        p.name = relationship.name;
        if (!relationship.toMany && state.links[i].key)
        {
            p.kind = PropertyKind::ToOne;
            p.key = state.links[i].key;
            p.related = state.links[i].target;
            change.properties.push_back(std::move(p));
        }
        else if (relationship.toMany && !state.members[i].empty())
        {
            p.kind = PropertyKind::ToMany;
            for (auto& [identifier, member] : state.members[i])
            {
                if (!p.key)
                    p.key = member.key;
                p.members.push_back({identifier, member.present, member.key});
            }
            change.properties.push_back(std::move(p));
        }
    }
    return change;
}

} // namespace derodata::sync
