#include "State.hpp"

namespace derodata::sync
{

ObjectState::ObjectState(const EntityDescription* e) : entity(e)
{
    if (e)
    {
        attributes.resize(e->attributes().size());
        links.resize(e->relationships().size());
        members.resize(e->relationships().size());
    }
}

bool isCanonical(const EntityDescription& entity, const RelationshipDescription& relationship)
{
    const auto& inverse = relationship.destinationEntity->relationships()[relationship.inverseIndex];
    if (relationship.toMany != inverse.toMany)
        return !relationship.toMany;
    return entity.name() + "." + relationship.name <=
           relationship.destinationEntity->name() + "." + inverse.name;
}

bool join(ObjectState& state, const ObjectChange& change)
{
    bool changed = false;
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
            if (!index)
                continue;
            auto& reg = state.attributes[*index];
            if (newer(property.key, reg.key))
            {
                reg = {property.key, property.value};
                changed = true;
            }
            continue;
        }
        auto index = entity.relationshipIndex(property.name);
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
