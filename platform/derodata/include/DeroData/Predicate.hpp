#pragma once
// Typed predicate trees, evaluated in memory against managed objects. Keys are names, checked against
// the model before a fetch runs; values are data and never become query text.

#include <DeroData/Model.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace derodata
{

class Predicate;
class ManagedObject;
class Context;

// What an expression yields: a plain value (nil for an empty to-one relationship), one object, or a
// collection of values or objects.
using Operand = std::variant<Value, ObjectID, std::vector<Value>, std::vector<ObjectID>>;

class Expression
{
  public:
    enum class Kind
    {
        Constant,
        KeyPath,     // "name", "profile.name": attributes, computed properties, relationships
        Count,       // the number of members of a collection (the key path's "@count")
        StringValue, // a number written as decimal text ("port.stringValue")
        Subquery,    // the members of a to-many collection for which a predicate holds
    };

    static Expression constant(Operand value);
    static Expression keyPath(std::string_view path);
    static Expression count(Expression collection);
    static Expression stringValue(Expression number);
    static Expression subquery(Expression collection, Predicate predicate);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const Operand& constantValue() const { return constant_; }
    [[nodiscard]] const std::vector<std::string>& path() const { return path_; }
    [[nodiscard]] const Expression& inner() const { return *inner_; }
    [[nodiscard]] const Predicate& subpredicate() const { return *predicate_; }

  private:
    Kind kind_ = Kind::Constant;
    Operand constant_;
    std::vector<std::string> path_;
    std::shared_ptr<const Expression> inner_;
    std::shared_ptr<const Predicate> predicate_;
};

enum class Comparison
{
    Equal,
    NotEqual,
    Less,
    LessOrEqual,
    Greater,
    GreaterOrEqual,
    In,       // left is among the right collection's members
    Contains, // a collection holds the right value, or a text holds the right text
    BeginsWith,
    EndsWith,
    Like,    // * and ? wildcards over the whole text
    Matches, // a regular expression (ICU syntax) over the whole text
};

struct CompareOptions
{
    bool caseInsensitive = false;      // [c]
    bool diacriticInsensitive = false; // [d]
};

class Predicate
{
  public:
    enum class Kind
    {
        True,
        False,
        Compare,
        And,
        Or,
        Not,
    };

    // TRUE: every object.
    Predicate();
    static Predicate truePredicate() { return Predicate(); }
    static Predicate falsePredicate();
    static Predicate compare(Expression left, Comparison op, Expression right, CompareOptions options = {});
    static Predicate andPredicate(std::vector<Predicate> predicates);
    static Predicate orPredicate(std::vector<Predicate> predicates);
    static Predicate notPredicate(Predicate predicate);

    // Shorthands for the common forms "key OP value".
    static Predicate equal(std::string_view key, Operand value);
    static Predicate notEqual(std::string_view key, Operand value);
    static Predicate in(std::string_view key, Operand values);
    static Predicate contains(std::string_view key, Operand value, CompareOptions options = {});
    static Predicate matches(std::string_view key, std::string pattern, CompareOptions options = {});

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const Expression& left() const { return *left_; }
    [[nodiscard]] const Expression& right() const { return *right_; }
    [[nodiscard]] Comparison comparison() const { return op_; }
    [[nodiscard]] CompareOptions options() const { return options_; }
    [[nodiscard]] const std::vector<Predicate>& subpredicates() const { return children_; }

    Predicate operator&&(const Predicate& other) const { return andPredicate({*this, other}); }
    Predicate operator||(const Predicate& other) const { return orPredicate({*this, other}); }
    Predicate operator!() const { return notPredicate(*this); }

  private:
    Kind kind_ = Kind::True;
    std::shared_ptr<const Expression> left_, right_;
    Comparison op_ = Comparison::Equal;
    CompareOptions options_;
    std::vector<Predicate> children_;
};

// How a sort descriptor compares texts.
enum class SortComparison
{
    Default,                  // plain comparison (texts by code point)
    CaseInsensitive,          // ignoring letter case
    LocalizedCaseInsensitive, // the user's collation, ignoring letter case
    Localized,                // the user's collation
};

struct SortDescriptor
{
    std::string key; // a key path
    bool ascending = true;
    SortComparison comparison = SortComparison::Default;
};

struct FetchRequest
{
    std::string entityName;
    std::optional<Predicate> predicate; // none: every object of the entity
    std::vector<SortDescriptor> sortDescriptors;
    std::size_t fetchLimit = 0; // 0: no limit
    std::size_t fetchOffset = 0;
    // True: unsaved inserts are found and unsaved deletions are not. False: only saved objects are found
    // (their unsaved changes of values still count).
    bool includesPendingChanges = true;

    FetchRequest() = default;
    explicit FetchRequest(std::string entity) : entityName(std::move(entity)) {}
};

} // namespace derodata
