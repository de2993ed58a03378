#pragma once
// The object model: entities with typed attributes and relationships with inverses. A model is built
// once in code, then frozen (Model::finish) and shared read-only by every context and store.

#include <DeroData/Value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace derodata
{

class ManagedObject;
class EntityDescription;

// Raw values follow the platform's attribute-type numbers, so code that reports them stays comparable.
enum class AttributeType : std::uint32_t
{
    Undefined = 0,
    Integer16 = 100,
    Integer32 = 200,
    Integer64 = 300,
    Double = 500,
    Float = 600,
    String = 700,
    Boolean = 800,
    DateTime = 900,
    BinaryData = 1000,
    UUID = 1100,
    // A dictionary of text to text (a transformable attribute on the platform).
    Dictionary = 2000,
};

struct AttributeDescription
{
    std::string name;
    AttributeType type = AttributeType::String;
    bool optional = true;
    // Set on insertion, before the entity's insertion hook runs.
    Value defaultValue;
};

enum class DeleteRule
{
    NoAction, // leave the other side alone (it may then point at a deleted object)
    Nullify,  // remove the deleted object from the other side
    Cascade,  // delete the objects on the other side too
    Deny,     // refuse the save while the relationship is not empty
};

struct RelationshipDescription
{
    std::string name;
    std::string destination; // entity name
    std::string inverse;     // relationship name on the destination; every relationship has one
    bool toMany = false;
    bool optional = true;
    DeleteRule deleteRule = DeleteRule::Nullify;
    std::size_t minCount = 0; // to-many only; 0 = no minimum
    std::size_t maxCount = 0; // to-many only; 0 = no maximum

    // Filled in by Model::finish.
    const EntityDescription* destinationEntity = nullptr;
    std::size_t inverseIndex = 0;
};

// A property computed from an object (for example a flag derived from an attribute). Readable by key in
// predicates, sort descriptors and section key paths; never stored.
struct ComputedProperty
{
    std::string name;
    std::function<Value(const ManagedObject&)> read;
};

class EntityDescription
{
  public:
    using Factory = std::function<std::shared_ptr<ManagedObject>()>;

    EntityDescription(std::string name, Factory factory = {});

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] std::size_t index() const { return index_; }

    EntityDescription& addAttribute(AttributeDescription attribute);
    EntityDescription& addRelationship(RelationshipDescription relationship);
    EntityDescription& addComputedProperty(ComputedProperty property);

    [[nodiscard]] const std::vector<AttributeDescription>& attributes() const { return attributes_; }
    [[nodiscard]] const std::vector<RelationshipDescription>& relationships() const { return relationships_; }
    [[nodiscard]] const std::vector<ComputedProperty>& computedProperties() const { return computed_; }

    // Index of the attribute / relationship / computed property with that name, or none.
    [[nodiscard]] std::optional<std::size_t> attributeIndex(std::string_view name) const;
    [[nodiscard]] std::optional<std::size_t> relationshipIndex(std::string_view name) const;
    [[nodiscard]] const ComputedProperty* computedProperty(std::string_view name) const;
    [[nodiscard]] const AttributeDescription* attribute(std::string_view name) const;
    [[nodiscard]] const RelationshipDescription* relationship(std::string_view name) const;
    // True for a name of an attribute, relationship or computed property.
    [[nodiscard]] bool hasKey(std::string_view name) const;

    // A new, unregistered instance of the entity's class.
    [[nodiscard]] std::shared_ptr<ManagedObject> makeInstance() const;

  private:
    friend class Model;
    std::string name_;
    Factory factory_;
    std::size_t index_ = 0;
    std::vector<AttributeDescription> attributes_;
    std::vector<RelationshipDescription> relationships_;
    std::vector<ComputedProperty> computed_;
};

class Model
{
  public:
    explicit Model(std::string name = {});

    // Adds an entity; the reference stays valid for the model's life.
    EntityDescription& addEntity(std::string name, EntityDescription::Factory factory = {});
    template <class T>
    EntityDescription& addEntity(std::string name)
    {
        return addEntity(std::move(name), [] { return std::make_shared<T>(); });
    }

    // Resolves destinations and inverses and checks the model: names are plain identifiers
    // ([A-Za-z][A-Za-z0-9_]*, unique per entity), every relationship has a matching inverse, defaults
    // fit their attribute types. Aborts on a malformed model: it is a programming error.
    std::shared_ptr<const Model> finish() &&;

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] const EntityDescription* entity(std::string_view name) const;
    [[nodiscard]] const std::vector<std::unique_ptr<EntityDescription>>& entities() const
    {
        return entities_;
    }

  private:
    std::string name_;
    std::vector<std::unique_ptr<EntityDescription>> entities_;
};

// Whether the value may be stored in an attribute of that type (nil always may; optionality is
// checked separately).
bool valueFits(AttributeType type, const Value& value);

// The identity of an object in a store: its entity and a key. A temporary identifier (negative key)
// names an object inserted in a context and not yet given a row.
class ObjectID
{
  public:
    ObjectID() = default;
    ObjectID(const EntityDescription* entity, std::int64_t key) : entity_(entity), key_(key) {}

    [[nodiscard]] const EntityDescription* entity() const { return entity_; }
    [[nodiscard]] std::int64_t key() const { return key_; }
    [[nodiscard]] bool isTemporaryID() const { return key_ < 0; }
    [[nodiscard]] bool isValid() const { return entity_ != nullptr; }
    // "Entity/p12" for permanent identifiers, "Entity/t3" for temporary ones.
    [[nodiscard]] std::string uriRepresentation() const;

    friend bool operator==(const ObjectID& a, const ObjectID& b)
    {
        return a.entity_ == b.entity_ && a.key_ == b.key_;
    }
    friend bool operator<(const ObjectID& a, const ObjectID& b)
    {
        std::size_t ea = a.entity_ ? a.entity_->index() : 0, eb = b.entity_ ? b.entity_->index() : 0;
        return ea != eb ? ea < eb : a.key_ < b.key_;
    }

  private:
    const EntityDescription* entity_ = nullptr;
    std::int64_t key_ = 0;
};

} // namespace derodata

template <>
struct std::hash<derodata::ObjectID>
{
    std::size_t operator()(const derodata::ObjectID& id) const noexcept
    {
        return std::hash<std::int64_t>{}(id.key()) ^ (std::hash<const void*>{}(id.entity()) << 1);
    }
};
