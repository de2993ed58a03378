#pragma once
// Shared between the context, the predicate evaluator and the store; not part of the interface.

#include <DeroData/Context.hpp>
#include <DeroData/Predicate.hpp>

#include <memory>
#include <unordered_map>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace derodata
{

// Property-by-property merge of two edits of one object that started from `base`: `theirs` is the
// state that won elsewhere, `ours` the local edit. To-many members always merge as set differences.
Snapshot mergeStates(const EntityDescription& entity, const Snapshot& theirs, const Snapshot& base,
                     const Snapshot& ours, MergePolicy policy);

void insertSortedID(std::vector<ObjectID>& ids, const ObjectID& id);
bool eraseSortedID(std::vector<ObjectID>& ids, const ObjectID& id);

// Predicates checked against an entity, with their regular expressions compiled once.
class PreparedPredicate
{
  public:
    static Expected<PreparedPredicate> prepare(const Predicate& predicate, const EntityDescription& entity);
    PreparedPredicate(PreparedPredicate&&) noexcept;
    PreparedPredicate& operator=(PreparedPredicate&&) noexcept;
    ~PreparedPredicate();

    // Related objects are reached through the context (read from its store when not registered).
    [[nodiscard]] bool evaluate(const ManagedObject& object, Context& context) const;

  private:
    PreparedPredicate() = default;
    // Held by pointer: compiled patterns are keyed by node address, which must survive moves.
    std::unique_ptr<Predicate> predicate_;
    std::unordered_map<const Predicate*, std::unique_ptr<icu::RegexPattern>> patterns_;
    friend struct Evaluator;
};

// Checks a key path from an entity; answers an error naming the unknown key.
Expected<void> checkKeyPath(const EntityDescription& entity, const std::vector<std::string>& path,
                            bool allowToManyEnd);
// The value of a key path on an object (attribute, computed property, to-one identifier, to-many members).
Operand readKeyPath(const ManagedObject& object, const std::vector<std::string>& path, Context& context);
std::vector<std::string> splitKeyPath(std::string_view path);

// Sorting with the comparisons of sort descriptors (the locale's collation via ICU).
class Sorter
{
  public:
    // One value per descriptor; texts as collation keys compared byte by byte.
    using Key = std::vector<Value>;

    static Expected<Sorter> prepare(const std::vector<SortDescriptor>& descriptors,
                                    const EntityDescription& entity);
    // Stable: objects that compare equal keep their order.
    void sort(std::vector<ObjectPtr>& objects, Context& context) const;
    [[nodiscard]] bool empty() const { return descriptors_.empty(); }
    [[nodiscard]] Key key(const ManagedObject& object, Context& context) const;
    // Whether `a` sorts before `b`.
    [[nodiscard]] bool less(const Key& a, const Key& b) const;

  private:
    struct Collators;
    const Collators& collators() const;

    std::vector<SortDescriptor> descriptors_;
    std::vector<std::vector<std::string>> paths_;
    // Made on first use and kept: making a collator costs more than sorting a short list.
    mutable std::shared_ptr<const Collators> collators_;
};

// Text folding and comparison for predicates (case and diacritic insensitivity).
std::string foldText(std::string_view text, CompareOptions options);

} // namespace derodata
