/*
 * Describes an object model: entities gather attributes, relationships and computed properties
 * through chained add calls, and Model collects them. finish consumes the model and checks it. It
 * first checks each entity's name, uniqueness, property names and attribute defaults, then
 * resolves every relationship to its destination entity and inverse index, and stops through
 * velk::fatal at the first error. valueFits decides which value variants an attribute type
 * accepts, and ObjectID's URI form is built from its entity's name.
 */
#include <DeroData/ManagedObject.hpp>

#include <DeroData/Model.hpp>
#include <VelkCore/Fatal.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace derodata
{

namespace
{

// Names reach the store's schema, so they are restricted to plain identifiers.
bool isIdentifier(std::string_view name)
{
    // A name must be 1 to 64 characters, start with an ASCII letter, and continue with letters,
    // digits or underscores: "id_2" passes, "_id" and "2id" do not.
    if (name.empty() || name.size() > 64)
        return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(name[0]))
        return false;
    for (char c : name)
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_')
            return false;
    return true;
}

} // namespace

EntityDescription::EntityDescription(std::string name, Factory factory)
    : name_(std::move(name)), factory_(std::move(factory))
{
}

// Returns the entity so calls chain; duplicates are not checked here but in finish.
EntityDescription& EntityDescription::addAttribute(AttributeDescription attribute)
{
    attributes_.push_back(std::move(attribute));
    return *this;
}

EntityDescription& EntityDescription::addRelationship(RelationshipDescription relationship)
{
    relationships_.push_back(std::move(relationship));
    return *this;
}

EntityDescription& EntityDescription::addComputedProperty(ComputedProperty property)
{
    computed_.push_back(std::move(property));
    return *this;
}

// Linear search, answering the first attribute with the name.
std::optional<std::size_t> EntityDescription::attributeIndex(std::string_view name) const
{
    for (std::size_t i = 0; i < attributes_.size(); ++i)
        if (attributes_[i].name == name)
            return i;
    return std::nullopt;
}

std::optional<std::size_t> EntityDescription::relationshipIndex(std::string_view name) const
{
    for (std::size_t i = 0; i < relationships_.size(); ++i)
        if (relationships_[i].name == name)
            return i;
    return std::nullopt;
}

const ComputedProperty* EntityDescription::computedProperty(std::string_view name) const
{
    for (auto& property : computed_)
        if (property.name == name)
            return &property;
    return nullptr;
}

const AttributeDescription* EntityDescription::attribute(std::string_view name) const
{
    auto index = attributeIndex(name);
    return index ? &attributes_[*index] : nullptr;
}

const RelationshipDescription* EntityDescription::relationship(std::string_view name) const
{
    auto index = relationshipIndex(name);
    return index ? &relationships_[*index] : nullptr;
}

bool EntityDescription::hasKey(std::string_view name) const
{
    return attributeIndex(name) || relationshipIndex(name) || computedProperty(name);
}

// Without a factory a plain ManagedObject is made.
std::shared_ptr<ManagedObject> EntityDescription::makeInstance() const
{
    return factory_ ? factory_() : std::make_shared<ManagedObject>();
}

Model::Model(std::string name) : name_(std::move(name)) {}

EntityDescription& Model::addEntity(std::string name, EntityDescription::Factory factory)
{
    entities_.push_back(std::make_unique<EntityDescription>(std::move(name), std::move(factory)));
    // index_ records the entity's position; entities live behind unique_ptr, so the returned
    // reference stays valid as more are added.
    entities_.back()->index_ = entities_.size() - 1;
    return *entities_.back();
}

const EntityDescription* Model::entity(std::string_view name) const
{
    for (auto& entity : entities_)
        if (entity->name() == name)
            return entity.get();
    return nullptr;
}

// Rvalue-qualified, so it is called on a moved model and consumes it. Relationships are resolved
// in a second pass because a destination may be declared after the entity naming it.
std::shared_ptr<const Model> Model::finish() &&
{
    for (auto& entity : entities_)
    {
        if (!isIdentifier(entity->name()))
            velk::fatal("object model: entity name \"{}\" is not a plain identifier", entity->name());
        // Each entity counts the entities with its name, so any duplicate name is fatal.
        if (std::count_if(entities_.begin(), entities_.end(),
                          [&](auto& other) { return other->name() == entity->name(); }) != 1)
            velk::fatal("object model: entity \"{}\" is declared twice", entity->name());
        std::vector<std::string> names;
        for (auto& a : entity->attributes_)
        {
            names.push_back(a.name);
            if (!valueFits(a.type, a.defaultValue))
                velk::fatal("object model: default of {}.{} does not fit its type", entity->name(), a.name);
        }
        for (auto& r : entity->relationships_)
            names.push_back(r.name);
        for (auto& c : entity->computed_)
            names.push_back(c.name);
        // Attributes, relationships and computed properties share one set of names; sorting puts
        // duplicates next to each other, so an attribute and a relationship of the same name are
        // fatal too.
        std::sort(names.begin(), names.end());
        for (std::size_t i = 0; i < names.size(); ++i)
        {
            if (!isIdentifier(names[i]))
                velk::fatal("object model: property name \"{}\" of {} is not a plain identifier", names[i],
                            entity->name());
            if (i > 0 && names[i] == names[i - 1])
                velk::fatal("object model: property \"{}\" of {} is declared twice", names[i],
                            entity->name());
        }
    }
    for (auto& entity : entities_)
    {
        for (auto& r : entity->relationships_)
        {
            const EntityDescription* destination = nullptr;
            for (auto& candidate : entities_)
                if (candidate->name() == r.destination)
                    destination = candidate.get();
            if (!destination)
                velk::fatal("object model: {}.{} names the unknown entity \"{}\"", entity->name(), r.name,
                            r.destination);
            auto inverse = destination->relationshipIndex(r.inverse);
            if (!inverse)
                velk::fatal("object model: {}.{} has no inverse \"{}\"", entity->name(), r.name, r.inverse);
            auto& back = destination->relationships_[*inverse];
            // Both sides must name each other: Book.author with inverse "books" needs Author.books
            // with destination Book and inverse "author".
            if (back.destination != entity->name() || back.inverse != r.name)
                velk::fatal("object model: {}.{} and its inverse do not name each other", entity->name(),
                            r.name);
            // Points at the heap-held EntityDescription, not at a vector slot.
            r.destinationEntity = destination;
            r.inverseIndex = *inverse;
        }
    }
    return std::make_shared<const Model>(std::move(*this));
}

bool valueFits(AttributeType type, const Value& value)
{
    // A nil value fits every type, Undefined included.
    if (isNil(value))
        return true;
    switch (type)
    {
        case AttributeType::Integer16:
        case AttributeType::Integer32:
        case AttributeType::Integer64: return std::holds_alternative<std::int64_t>(value);
        case AttributeType::Double:
        case AttributeType::Float:
            // Floating types also accept integers, but integer types accept only int64 values,
            // with no range check for Integer16 or Integer32.
            return std::holds_alternative<double>(value) || std::holds_alternative<std::int64_t>(value);
        case AttributeType::String: return std::holds_alternative<std::string>(value);
        case AttributeType::Boolean: return std::holds_alternative<bool>(value);
        case AttributeType::DateTime: return std::holds_alternative<Date>(value);
        case AttributeType::BinaryData: return std::holds_alternative<Bytes>(value);
        case AttributeType::UUID: return std::holds_alternative<Uuid>(value);
        case AttributeType::Dictionary: return std::holds_alternative<StringDictionary>(value);
        case AttributeType::Undefined: return false;
    }
    return false;
}

std::string ObjectID::uriRepresentation() const
{
    if (!entity_)
        return {};
    // Gives "Entity/p42" for a permanent key of 42, and "Entity/t5" for a temporary ID whose key_
    // is -5; without an entity the URI is empty.
    return fmt::format("{}/{}{}", entity_->name(), isTemporaryID() ? 't' : 'p',
                       isTemporaryID() ? -key_ : key_);
}

} // namespace derodata
