/*
 * Builds, checks and evaluates predicates over managed objects in memory, and sorts objects by
 * descriptors. Predicates and expressions are immutable trees made by static factories.
 * PreparedPredicate::prepare copies a tree, validates its key paths against the entity, and
 * compiles each MATCHES pattern into a map keyed by the node's address, so evaluation must walk
 * that same stored copy. Evaluator resolves key paths through the Context and applies each
 * comparison with optional case and diacritic folding. Sorter checks paths once, builds collators
 * lazily, precomputes one key per object and stable-sorts on those keys.
 */
#include "Internal.hpp"

#include <DeroData/Context.hpp>
#include <DeroData/Predicate.hpp>

#include <fmt/format.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace derodata
{

// --- Building -----------------------------------------------------------------------------------------

Expression Expression::constant(Operand value)
{
    Expression e;
    e.kind_ = Kind::Constant;
    e.constant_ = std::move(value);
    return e;
}

Expression Expression::keyPath(std::string_view path)
{
    Expression e;
    e.kind_ = Kind::KeyPath;
    // The path is split once at build time, so "author.name" is stored as {"author", "name"}.
    e.path_ = splitKeyPath(path);
    return e;
}

Expression Expression::count(Expression collection)
{
    Expression e;
    e.kind_ = Kind::Count;
    // Children are held as shared pointers to const, so copying an expression or predicate shares
    // its subtrees instead of duplicating them.
    e.inner_ = std::make_shared<const Expression>(std::move(collection));
    return e;
}

Expression Expression::stringValue(Expression number)
{
    Expression e;
    e.kind_ = Kind::StringValue;
    e.inner_ = std::make_shared<const Expression>(std::move(number));
    return e;
}

Expression Expression::subquery(Expression collection, Predicate predicate)
{
    Expression e;
    e.kind_ = Kind::Subquery;
    e.inner_ = std::make_shared<const Expression>(std::move(collection));
    e.predicate_ = std::make_shared<const Predicate>(std::move(predicate));
    return e;
}

Predicate::Predicate() = default;

Predicate Predicate::falsePredicate()
{
    Predicate p;
    p.kind_ = Kind::False;
    return p;
}

Predicate Predicate::compare(Expression left, Comparison op, Expression right, CompareOptions options)
{
    Predicate p;
    p.kind_ = Kind::Compare;
    p.left_ = std::make_shared<const Expression>(std::move(left));
    p.right_ = std::make_shared<const Expression>(std::move(right));
    p.op_ = op;
    p.options_ = options;
    return p;
}

Predicate Predicate::andPredicate(std::vector<Predicate> predicates)
{
    Predicate p;
    p.kind_ = Kind::And;
    p.children_ = std::move(predicates);
    return p;
}

Predicate Predicate::orPredicate(std::vector<Predicate> predicates)
{
    Predicate p;
    p.kind_ = Kind::Or;
    p.children_ = std::move(predicates);
    return p;
}

Predicate Predicate::notPredicate(Predicate predicate)
{
    Predicate p;
    p.kind_ = Kind::Not;
    // NOT keeps its operand as the single child; checkPredicate rejects any other child count.
    p.children_.push_back(std::move(predicate));
    return p;
}

Predicate Predicate::equal(std::string_view key, Operand value)
{
    return compare(Expression::keyPath(key), Comparison::Equal, Expression::constant(std::move(value)));
}

Predicate Predicate::notEqual(std::string_view key, Operand value)
{
    return compare(Expression::keyPath(key), Comparison::NotEqual, Expression::constant(std::move(value)));
}

// The right side may be a value list, an ID list, or a text; with a text, IN becomes a substring
// test.
Predicate Predicate::in(std::string_view key, Operand values)
{
    return compare(Expression::keyPath(key), Comparison::In, Expression::constant(std::move(values)));
}

Predicate Predicate::contains(std::string_view key, Operand value, CompareOptions options)
{
    return compare(Expression::keyPath(key), Comparison::Contains, Expression::constant(std::move(value)),
                   options);
}

Predicate Predicate::matches(std::string_view key, std::string pattern, CompareOptions options)
{
    // The pattern is stored as constant text so prepare can compile it; MATCHES with any other
    // right side fails checking.
    return compare(Expression::keyPath(key), Comparison::Matches,
                   Expression::constant(Value(std::move(pattern))), options);
}

// --- Text -------------------------------------------------------------------------------------------

std::string foldText(std::string_view text, CompareOptions options)
{
    // Text is returned unchanged when neither option is set, which skips the ICU conversion for
    // plain comparisons.
    if (!options.caseInsensitive && !options.diacriticInsensitive)
        return std::string(text);
    auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (options.diacriticInsensitive)
    {
        // Diacritics are removed by decomposing to NFD and dropping non-spacing marks, so "é"
        // becomes "e" plus a combining accent and only "e" is kept. If normalization fails, the
        // accents stay but case folding still applies.
        UErrorCode status = U_ZERO_ERROR;
        auto* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_SUCCESS(status))
        {
            auto decomposed = nfd->normalize(unicode, status);
            if (U_SUCCESS(status))
            {
                icu::UnicodeString stripped;
                for (int32_t i = 0; i < decomposed.length();)
                {
                    UChar32 c = decomposed.char32At(i);
                    if (u_charType(c) != U_NON_SPACING_MARK)
                        stripped.append(c);
                    // Advances by one or two UTF-16 units so that a surrogate pair is read as one
                    // code point.
                    i += U16_LENGTH(c);
                }
                unicode = stripped;
            }
        }
    }
    if (options.caseInsensitive)
        unicode.foldCase();
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// --- Key paths ----------------------------------------------------------------------------------------

std::vector<std::string> splitKeyPath(std::string_view path)
{
    // Always yields at least one part; an empty path gives one empty part, and "a..b" gives {"a",
    // "", "b"}.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true)
    {
        auto dot = path.find('.', start);
        parts.emplace_back(
            path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

// Walks the entity graph one key at a time. Attributes and computed properties must end the path,
// and to-one relationships move to their destination. A to-many relationship may appear only as
// the last key, and only when allowToManyEnd is set; predicates pass true and sorting passes
// false.
Expected<void> checkKeyPath(const EntityDescription& entity, const std::vector<std::string>& path,
                            bool allowToManyEnd)
{
    const EntityDescription* current = &entity;
    // The dotted path is rebuilt only when an error message needs it.
    auto joined = [&] {
        std::string text;
        for (auto& part : path)
            text += (text.empty() ? "" : ".") + part;
        return text;
    };
    for (std::size_t i = 0; i < path.size(); ++i)
    {
        bool last = i + 1 == path.size();
        auto& key = path[i];
        if (current->attributeIndex(key) || current->computedProperty(key))
        {
            if (!last)
                return fail(Error::logic(fmt::format("key path \"{}\" of {}", joined(), entity.name()),
                                         fmt::format("\"{}\" is not a relationship", key)));
            return {};
        }
        auto* relationship = current->relationship(key);
        if (!relationship)
            return fail(Error::logic(fmt::format("key path \"{}\" of {}", joined(), entity.name()),
                                     fmt::format("unknown key \"{}\"", key)));
        if (relationship->toMany)
        {
            if (!last || !allowToManyEnd)
                return fail(Error::logic(fmt::format("key path \"{}\" of {}", joined(), entity.name()),
                                         fmt::format("to-many \"{}\" cannot be used here", key)));
            return {};
        }
        current = relationship->destinationEntity;
    }
    // Reached when the last key is a to-one relationship, which is accepted regardless of
    // allowToManyEnd.
    return {};
}

// Follows the same steps at run time but never fails: an unknown key or a missing related object
// gives a nil Value. A to-many returns its ID list, and a to-one at the end returns its ObjectID
// without loading the object.
Operand readKeyPath(const ManagedObject& object, const std::vector<std::string>& path, Context& context)
{
    const ManagedObject* current = &object;
    // hold keeps each fetched intermediate object alive while current points at it.
    ObjectPtr hold;
    for (std::size_t i = 0; i < path.size(); ++i)
    {
        auto& entity = current->entity();
        auto& key = path[i];
        if (auto index = entity.attributeIndex(key))
            return current->state().attributes[*index];
        if (auto* computed = entity.computedProperty(key))
            return computed->read(*current);
        auto index = entity.relationshipIndex(key);
        if (!index)
            return Value{};
        auto& members = current->state().relationships[*index];
        if (entity.relationships()[*index].toMany)
            return members;
        if (members.empty())
            return Value{};
        if (i + 1 == path.size())
            return members.front();
        // Intermediate objects are taken only from the context; if the lookup fails, the path
        // evaluates to nil.
        auto next = context.existingObject(members.front());
        if (!next)
            return Value{};
        hold = *next;
        current = hold.get();
    }
    return Value{};
}

// --- Comparing values -----------------------------------------------------------------------------------

namespace
{

// Booleans count as 1 and 0 so they can compare with numbers; long double holds both int64 and
// double values.
std::optional<long double> asNumber(const Value& value)
{
    if (auto* i = std::get_if<std::int64_t>(&value))
        return static_cast<long double>(*i);
    if (auto* d = std::get_if<double>(&value))
        return static_cast<long double>(*d);
    if (auto* b = std::get_if<bool>(&value))
        return *b ? 1.0L : 0.0L;
    return std::nullopt;
}

// Ordering of two values of comparable kinds; none when they are not comparable (nil, different kinds).
std::optional<int> order(const Value& a, const Value& b)
{
    if (isNil(a) || isNil(b))
        return std::nullopt;
    // Two integers are compared exactly, without converting through long double.
    if (auto* x = std::get_if<std::int64_t>(&a))
        if (auto* y = std::get_if<std::int64_t>(&b))
            return *x < *y ? -1 : *x > *y ? 1 : 0;
    // Mixed numbers compare by value: int 2 against double 2.5 gives -1, and true against int 1
    // gives 0.
    auto na = asNumber(a), nb = asNumber(b);
    if (na && nb)
        return *na < *nb ? -1 : *na > *nb ? 1 : 0;
    // Non-numeric values of different kinds, such as text against a date, are unordered.
    if (a.index() != b.index())
        return std::nullopt;
    if (auto* x = std::get_if<std::string>(&a))
    {
        // Text compares byte-wise here; case and diacritic rules are applied beforehand through
        // folded.
        int c = x->compare(std::get<std::string>(b));
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (auto* x = std::get_if<Date>(&a))
        return *x < std::get<Date>(b) ? -1 : *x > std::get<Date>(b) ? 1 : 0;
    if (auto* x = std::get_if<Uuid>(&a))
        return *x < std::get<Uuid>(b) ? -1 : *x > std::get<Uuid>(b) ? 1 : 0;
    if (auto* x = std::get_if<Bytes>(&a))
        return *x < std::get<Bytes>(b) ? -1 : *x > std::get<Bytes>(b) ? 1 : 0;
    // Any remaining kind can only report equality, never an order.
    return a == b ? std::optional<int>(0) : std::nullopt;
}

Value folded(const Value& value, CompareOptions options)
{
    if (auto* text = std::get_if<std::string>(&value))
        return Value(foldText(*text, options));
    return value;
}

// Nil equals only nil. Otherwise the folded values compare by order, so 1 equals 1.0, and with
// caseInsensitive "ABC" equals "abc". Unordered pairs fall back to exact equality of the original
// values.
bool valuesEqual(const Value& a, const Value& b, CompareOptions options)
{
    if (isNil(a) || isNil(b))
        return isNil(a) && isNil(b);
    if (auto c = order(folded(a, options), folded(b, options)))
        return *c == 0;
    return a == b;
}

// A value never equals an object ID; other operand kinds, such as lists, need exact equality.
bool operandsEqual(const Operand& a, const Operand& b, CompareOptions options)
{
    if (auto* x = std::get_if<Value>(&a))
    {
        if (auto* y = std::get_if<Value>(&b))
            return valuesEqual(*x, *y, options);
        return false;
    }
    if (auto* x = std::get_if<ObjectID>(&a))
    {
        if (auto* y = std::get_if<ObjectID>(&b))
            return *x == *y;
        return false;
    }
    return a == b;
}

// Wildcard match for LIKE: '*' matches any run including an empty one, '?' matches one UTF-16
// unit, and every other character matches itself. For "a*c" against "abc", the '*' tries text
// positions 1, 2 and 3 and succeeds at 2, where the remaining "c" matches. Backtracking is
// recursive, so each '*' may retry every remaining position.
bool globMatch(const icu::UnicodeString& text, int32_t t, const icu::UnicodeString& glob, int32_t g)
{
    while (g < glob.length())
    {
        auto c = glob.charAt(g);
        if (c == u'*')
        {
            for (int32_t k = t; k <= text.length(); ++k)
                if (globMatch(text, k, glob, g + 1))
                    return true;
            return false;
        }
        if (t >= text.length() || (c != u'?' && c != text.charAt(t)))
            return false;
        ++t;
        ++g;
    }
    // The whole text must be consumed; leftover text makes the match fail.
    return t == text.length();
}

icu::UnicodeString toUnicode(const std::string& text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

} // namespace

// --- Evaluation -----------------------------------------------------------------------------------------

struct Evaluator
{
    // Lives for one evaluate call: prepared supplies the compiled regexes, and context resolves
    // related objects.
    const PreparedPredicate& prepared;
    Context& context;

    Operand value(const Expression& expression, const ManagedObject& object)
    {
        switch (expression.kind())
        {
            case Expression::Kind::Constant: return expression.constantValue();
            case Expression::Kind::KeyPath: return readKeyPath(object, expression.path(), context);
            // A list counts its members, a dictionary its entries, nil counts 0, and any other
            // single value or a single object ID counts 1.
            case Expression::Kind::Count: {
                auto inner = value(expression.inner(), object);
                if (auto* ids = std::get_if<std::vector<ObjectID>>(&inner))
                    return Value(static_cast<std::int64_t>(ids->size()));
                if (auto* values = std::get_if<std::vector<Value>>(&inner))
                    return Value(static_cast<std::int64_t>(values->size()));
                if (auto* single = std::get_if<Value>(&inner))
                {
                    if (auto* dictionary = std::get_if<StringDictionary>(single))
                        return Value(static_cast<std::int64_t>(dictionary->size()));
                    return Value(static_cast<std::int64_t>(isNil(*single) ? 0 : 1));
                }
                return Value(std::int64_t{1});
            }
            // An integer or double becomes text and text passes through; anything else, including
            // object IDs, becomes nil.
            case Expression::Kind::StringValue: {
                auto inner = value(expression.inner(), object);
                if (auto* single = std::get_if<Value>(&inner))
                {
                    if (auto* i = std::get_if<std::int64_t>(single))
                        return Value(std::to_string(*i));
                    if (auto* d = std::get_if<double>(single))
                        return Value(fmt::format("{}", *d));
                    if (std::holds_alternative<std::string>(*single))
                        return *single;
                }
                return Value{};
            }
            // Keeps the IDs of members that satisfy the subpredicate. Members not available in the
            // context are dropped, and a collection that is not an ID list yields an empty list.
            case Expression::Kind::Subquery: {
                auto inner = value(expression.inner(), object);
                std::vector<ObjectID> kept;
                if (auto* ids = std::get_if<std::vector<ObjectID>>(&inner))
                    for (auto& id : *ids)
                    {
                        auto member = context.existingObject(id);
                        if (member && evaluate(expression.subpredicate(), **member))
                            kept.push_back(id);
                    }
                return kept;
            }
        }
        return Value{};
    }

    // Both sides are folded with the predicate's options first, so BeginsWith "Ab" matches "abc"
    // only with caseInsensitive.
    bool compareText(const Predicate& predicate, const std::string& text, const std::string& operand)
    {
        auto options = predicate.options();
        auto left = foldText(text, options), right = foldText(operand, options);
        switch (predicate.comparison())
        {
            case Comparison::Contains: return left.find(right) != std::string::npos;
            // When the operand is longer than the text, the prefix comparison is unequal, so the
            // result is false.
            case Comparison::BeginsWith: return left.compare(0, right.size(), right) == 0;
            case Comparison::EndsWith:
                return left.size() >= right.size() &&
                       left.compare(left.size() - right.size(), right.size(), right) == 0;
            case Comparison::Like: return globMatch(toUnicode(left), 0, toUnicode(right), 0);
            // The regex was compiled during prepare for this exact node and is found by its
            // address. Case-insensitivity is already a regex flag, so only diacritics are stripped
            // from the input. matches requires the whole text to match, not a substring.
            case Comparison::Matches: {
                auto it = prepared.patterns_.find(&predicate);
                if (it == prepared.patterns_.end() || !it->second)
                    return false;
                UErrorCode status = U_ZERO_ERROR;
                auto input = toUnicode(options.diacriticInsensitive ? foldText(text, {false, true}) : text);
                std::unique_ptr<icu::RegexMatcher> matcher(it->second->matcher(input, status));
                return U_SUCCESS(status) && matcher->matches(status) && U_SUCCESS(status);
            }
            default: return false;
        }
    }

    // Both sides are computed before the switch; operands of incompatible kinds make the
    // comparison false rather than an error.
    bool compare(const Predicate& predicate, const ManagedObject& object)
    {
        auto left = value(predicate.left(), object);
        auto right = value(predicate.right(), object);
        auto options = predicate.options();
        switch (predicate.comparison())
        {
            case Comparison::Equal: return operandsEqual(left, right, options);
            case Comparison::NotEqual: return !operandsEqual(left, right, options);
            // Ordering needs two single values. Nil or unordered kinds make all four comparisons
            // false, so NOT (a < b) is true when a is nil.
            case Comparison::Less:
            case Comparison::LessOrEqual:
            case Comparison::Greater:
            case Comparison::GreaterOrEqual: {
                auto* a = std::get_if<Value>(&left);
                auto* b = std::get_if<Value>(&right);
                if (!a || !b)
                    return false;
                auto c = order(folded(*a, options), folded(*b, options));
                if (!c)
                    return false;
                switch (predicate.comparison())
                {
                    case Comparison::Less: return *c < 0;
                    case Comparison::LessOrEqual: return *c <= 0;
                    case Comparison::Greater: return *c > 0;
                    default: return *c >= 0;
                }
            }
            // The right side may be a value list (equality with options), an ID list (identity),
            // or a text, in which case the left text must occur within it. With a to-many on the
            // left, the result is true when any member ID is found.
            case Comparison::In: {
                auto memberOf = [&](const Operand& item) {
                    if (auto* values = std::get_if<std::vector<Value>>(&right))
                    {
                        if (auto* v = std::get_if<Value>(&item))
                            return std::any_of(values->begin(), values->end(), [&](const Value& candidate) {
                                return valuesEqual(*v, candidate, options);
                            });
                        return false;
                    }
                    if (auto* ids = std::get_if<std::vector<ObjectID>>(&right))
                    {
                        if (auto* id = std::get_if<ObjectID>(&item))
                            return std::find(ids->begin(), ids->end(), *id) != ids->end();
                        return false;
                    }
                    if (auto* text = std::get_if<Value>(&right))
                        if (auto* haystack = std::get_if<std::string>(text))
                            if (auto* v = std::get_if<Value>(&item))
                                if (auto* needle = std::get_if<std::string>(v))
                                    return foldText(*haystack, options).find(foldText(*needle, options)) !=
                                           std::string::npos;
                    return false;
                };
                if (auto* ids = std::get_if<std::vector<ObjectID>>(&left))
                    return std::any_of(ids->begin(), ids->end(),
                                       [&](const ObjectID& id) { return memberOf(id); });
                return memberOf(left);
            }
            // On a list, CONTAINS tests membership. On single values it falls through to the text
            // comparisons below and becomes a substring test.
            case Comparison::Contains: {
                if (auto* ids = std::get_if<std::vector<ObjectID>>(&left))
                {
                    if (auto* id = std::get_if<ObjectID>(&right))
                        return std::binary_search(ids->begin(), ids->end(), *id) ||
                               std::find(ids->begin(), ids->end(), *id) != ids->end();
                    return false;
                }
                if (auto* values = std::get_if<std::vector<Value>>(&left))
                {
                    if (auto* v = std::get_if<Value>(&right))
                        return std::any_of(values->begin(), values->end(), [&](const Value& candidate) {
                            return valuesEqual(candidate, *v, options);
                        });
                    return false;
                }
                [[fallthrough]];
            }
            case Comparison::BeginsWith:
            case Comparison::EndsWith:
            case Comparison::Like:
            case Comparison::Matches: {
                auto* a = std::get_if<Value>(&left);
                auto* b = std::get_if<Value>(&right);
                if (!a || !b)
                    return false;
                auto* text = std::get_if<std::string>(a);
                auto* operand = std::get_if<std::string>(b);
                if (!text || !operand)
                    return false;
                return compareText(predicate, *text, *operand);
            }
        }
        return false;
    }

    // AND and OR stop early through all_of and any_of; an empty AND is true and an empty OR is
    // false.
    bool evaluate(const Predicate& predicate, const ManagedObject& object)
    {
        switch (predicate.kind())
        {
            case Predicate::Kind::True: return true;
            case Predicate::Kind::False: return false;
            case Predicate::Kind::Compare: return compare(predicate, object);
            case Predicate::Kind::And:
                return std::all_of(predicate.subpredicates().begin(), predicate.subpredicates().end(),
                                   [&](const Predicate& p) { return evaluate(p, object); });
            case Predicate::Kind::Or:
                return std::any_of(predicate.subpredicates().begin(), predicate.subpredicates().end(),
                                   [&](const Predicate& p) { return evaluate(p, object); });
            // front is safe because checkPredicate requires NOT to have exactly one child.
            case Predicate::Kind::Not: return !evaluate(predicate.subpredicates().front(), object);
        }
        return false;
    }
};

namespace
{

Expected<void> checkExpression(
    const Expression& expression, const EntityDescription& entity,
    std::unordered_map<const Predicate*, std::unique_ptr<icu::RegexPattern>>& patterns);

// Validates the tree recursively and stops at the first error. Along the way it compiles each
// MATCHES pattern into patterns, keyed by the node's address.
Expected<void> checkPredicate(
    const Predicate& predicate, const EntityDescription& entity,
    std::unordered_map<const Predicate*, std::unique_ptr<icu::RegexPattern>>& patterns)
{
    switch (predicate.kind())
    {
        case Predicate::Kind::True:
        case Predicate::Kind::False: return {};
        case Predicate::Kind::And:
        case Predicate::Kind::Or:
        case Predicate::Kind::Not:
            if (predicate.kind() == Predicate::Kind::Not && predicate.subpredicates().size() != 1)
                return fail(Error::logic("check predicate", "NOT takes one predicate"));
            for (auto& child : predicate.subpredicates())
                if (auto ok = checkPredicate(child, entity, patterns); !ok)
                    return ok;
            return {};
        case Predicate::Kind::Compare:
            if (auto ok = checkExpression(predicate.left(), entity, patterns); !ok)
                return ok;
            if (auto ok = checkExpression(predicate.right(), entity, patterns); !ok)
                return ok;
            if (predicate.comparison() == Comparison::Matches)
            {
                auto* constant = predicate.right().kind() == Expression::Kind::Constant
                                     ? std::get_if<Value>(&predicate.right().constantValue())
                                     : nullptr;
                auto* text = constant ? std::get_if<std::string>(constant) : nullptr;
                if (!text)
                    return fail(Error::logic("check predicate", "MATCHES takes a constant text pattern"));
                auto options = predicate.options();
                // With diacriticInsensitive, the pattern loses its accents just as the input will.
                // Case is handled by the regex flag rather than by folding.
                auto pattern = options.diacriticInsensitive ? foldText(*text, {false, true}) : *text;
                UErrorCode status = U_ZERO_ERROR;
                UParseError parse{};
                std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
                    toUnicode(pattern), options.caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parse,
                    status));
                if (U_FAILURE(status) || !compiled)
                    return fail(Error::logic("check predicate", fmt::format("invalid regular expression ({})",
                                                                            u_errorName(status))));
                patterns[&predicate] = std::move(compiled);
            }
            return {};
    }
    return {};
}

Expected<void> checkExpression(
    const Expression& expression, const EntityDescription& entity,
    std::unordered_map<const Predicate*, std::unique_ptr<icu::RegexPattern>>& patterns)
{
    switch (expression.kind())
    {
        case Expression::Kind::Constant: return {};
        // Key paths in predicates may end on a to-many relationship, which then evaluates to its
        // ID list.
        case Expression::Kind::KeyPath: return checkKeyPath(entity, expression.path(), true);
        case Expression::Kind::Count:
        case Expression::Kind::StringValue: return checkExpression(expression.inner(), entity, patterns);
        // SUBQUERY needs a literal key path. The entity at its end is the scope for the inner
        // predicate, which is checked against that entity, not the outer one.
        case Expression::Kind::Subquery: {
            auto& collection = expression.inner();
            if (collection.kind() != Expression::Kind::KeyPath)
                return fail(
                    Error::logic("check predicate", "SUBQUERY needs a key path to a to-many relationship"));
            if (auto ok = checkKeyPath(entity, collection.path(), true); !ok)
                return ok;
            // The member entity: follow the path to its to-many end.
            const EntityDescription* current = &entity;
            // checkKeyPath has already accepted the path, so this loop only finds the destination;
            // a path ending on an attribute is rejected here as not a relationship.
            for (auto& key : collection.path())
            {
                auto* relationship = current->relationship(key);
                if (!relationship)
                    return fail(
                        Error::logic("check predicate", fmt::format("\"{}\" is not a relationship", key)));
                current = relationship->destinationEntity;
            }
            return checkPredicate(expression.subpredicate(), *current, patterns);
        }
    }
    return {};
}

} // namespace

// The predicate is copied into owned heap storage before checking, so the node addresses used as
// regex keys stay fixed even when the PreparedPredicate is moved.
Expected<PreparedPredicate> PreparedPredicate::prepare(const Predicate& predicate,
                                                       const EntityDescription& entity)
{
    PreparedPredicate prepared;
    prepared.predicate_ = std::make_unique<Predicate>(predicate);
    if (auto ok = checkPredicate(*prepared.predicate_, entity, prepared.patterns_); !ok)
        return fail(ok.error());
    return prepared;
}

PreparedPredicate::PreparedPredicate(PreparedPredicate&&) noexcept = default;
PreparedPredicate& PreparedPredicate::operator=(PreparedPredicate&&) noexcept = default;
PreparedPredicate::~PreparedPredicate() = default;

// A fresh Evaluator is built for each call, so no state carries over between objects.
bool PreparedPredicate::evaluate(const ManagedObject& object, Context& context) const
{
    Evaluator evaluator{*this, context};
    return evaluator.evaluate(*predicate_, object);
}

// --- Sorting -----------------------------------------------------------------------------------------

Expected<Sorter> Sorter::prepare(const std::vector<SortDescriptor>& descriptors,
                                 const EntityDescription& entity)
{
    // Each key path is checked with to-many ends forbidden, so every sort key resolves to a single
    // value or ID. paths_ and descriptors_ stay aligned by index.
    Sorter sorter;
    for (auto& descriptor : descriptors)
    {
        auto path = splitKeyPath(descriptor.key);
        if (auto ok = checkKeyPath(entity, path, false); !ok)
            return fail(ok.error());
        sorter.descriptors_.push_back(descriptor);
        sorter.paths_.push_back(std::move(path));
    }
    return sorter;
}

struct Sorter::Collators
{
    std::vector<std::unique_ptr<icu::Collator>> byDescriptor; // none where texts compare otherwise
};

// Built on first use and then cached, with one entry per descriptor. An entry stays empty unless
// the descriptor asks for localized comparison and the collator can be created.
const Sorter::Collators& Sorter::collators() const
{
    if (collators_)
        return *collators_;
    auto made = std::make_shared<Collators>();
    for (auto& descriptor : descriptors_)
    {
        std::unique_ptr<icu::Collator> collator;
        if (descriptor.comparison == SortComparison::Localized ||
            descriptor.comparison == SortComparison::LocalizedCaseInsensitive)
        {
            UErrorCode status = U_ZERO_ERROR;
            // The POSIX locale's tailoring orders by code point; the root collation is what users expect.
            auto locale = icu::Locale::getDefault();
            if (std::string_view(locale.getVariant()) == "POSIX" ||
                std::string_view(locale.getLanguage()).empty())
                locale = icu::Locale::getRoot();
            // SECONDARY strength ignores case differences but still separates accents.
            collator.reset(icu::Collator::createInstance(locale, status));
            if (U_FAILURE(status))
                collator.reset();
            else if (descriptor.comparison == SortComparison::LocalizedCaseInsensitive)
                collator->setStrength(icu::Collator::SECONDARY);
        }
        made->byDescriptor.push_back(std::move(collator));
    }
    collators_ = std::move(made);
    return *collators_;
}

// Turns each descriptor's value into a comparable Value. A to-one ID becomes its key. Text becomes
// either a collation sort-key byte string, whose byte order follows the collator, or case-folded
// text.
Sorter::Key Sorter::key(const ManagedObject& object, Context& context) const
{
    auto& collators = this->collators().byDescriptor;
    Key keys;
    keys.reserve(descriptors_.size());
    for (std::size_t d = 0; d < descriptors_.size(); ++d)
    {
        auto operand = readKeyPath(object, paths_[d], context);
        Value key;
        if (auto* value = std::get_if<Value>(&operand))
            key = *value;
        else if (auto* id = std::get_if<ObjectID>(&operand))
            key = Value(id->key());
        if (auto* text = std::get_if<std::string>(&key))
        {
            if (collators[d])
            {
                auto unicode = toUnicode(*text);
                // The first call, with no buffer, returns the needed length; the second fills the
                // buffer.
                auto length = collators[d]->getSortKey(unicode, nullptr, 0);
                std::string bytes(static_cast<std::size_t>(length), '\0');
                collators[d]->getSortKey(unicode, reinterpret_cast<uint8_t*>(bytes.data()), length);
                key = Value(std::move(bytes));
            }
            else if (descriptors_[d].comparison == SortComparison::CaseInsensitive)
                key = Value(foldText(*text, {true, false}));
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

// Descriptors are tried in order, and the first unequal one decides. Nil sorts first when
// ascending and last when descending; unordered pairs count as equal, so the next descriptor
// decides.
bool Sorter::less(const Key& a, const Key& b) const
{
    for (std::size_t d = 0; d < descriptors_.size(); ++d)
    {
        auto& x = a[d];
        auto& y = b[d];
        int c;
        if (isNil(x) || isNil(y))
            c = isNil(x) == isNil(y) ? 0 : isNil(x) ? -1 : 1; // no value sorts first
        else
            c = derodata::order(x, y).value_or(0);
        if (c != 0)
            return descriptors_[d].ascending ? c < 0 : c > 0;
    }
    return false;
}

void Sorter::sort(std::vector<ObjectPtr>& objects, Context& context) const
{
    // With no descriptors or fewer than two objects, the vector is left as it is.
    if (descriptors_.empty() || objects.size() < 2)
        return;
    // Keys are computed once per object.
    std::vector<Key> keys;
    keys.reserve(objects.size());
    for (auto& object : objects)
        keys.push_back(key(*object, context));
    std::vector<std::size_t> indices(objects.size());
    std::iota(indices.begin(), indices.end(), 0);
    // Indices are stable-sorted, so objects with equal keys keep their incoming order; the objects
    // are then moved into that order.
    std::stable_sort(indices.begin(), indices.end(),
                     [&](std::size_t a, std::size_t b) { return less(keys[a], keys[b]); });
    std::vector<ObjectPtr> sorted;
    sorted.reserve(objects.size());
    for (auto i : indices)
        sorted.push_back(std::move(objects[i]));
    objects = std::move(sorted);
}

} // namespace derodata
