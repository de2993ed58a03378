#pragma once
// A mutable attributed string: UTF-16 text with runs of attribute dictionaries.
//
// Positions count UTF-16 units, as the text system does. Runs are {length, id} into a table of
// interned dictionaries; adjacent runs with the same id are merged. Every attribute change passes the
// subclass's substitute() hook, and every change is reported to didEdit(). Lookups walk from a hint
// (the last run found or edited) or from whichever end of the text is nearer, so edits near the end
// (where a terminal writes) stay cheap however long the text grows.

#include <VavuDudEngine/Color.hpp>
#include <VavuDudEngine/Font.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vavudud
{

// A half-open range of UTF-16 units: location and length.
struct TextRange
{
    std::int64_t location = 0;
    std::int64_t length = 0;

    [[nodiscard]] std::int64_t end() const { return location + length; }
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

enum class LineBreakMode : std::uint8_t
{
    wordWrapping = 0,
    charWrapping = 1,
    clipping = 2,
};

struct ParagraphStyle
{
    LineBreakMode lineBreakMode = LineBreakMode::wordWrapping;
    friend bool operator==(const ParagraphStyle&, const ParagraphStyle&) = default;
};

struct Shadow
{
    double blurRadius = 0;
    double offsetX = 0;
    double offsetY = 0;
    Color color = Color::black();
    friend bool operator==(const Shadow&, const Shadow&) = default;
};

using AttributeValue = std::variant<bool, std::int64_t, double, Color, Font, ParagraphStyle, Shadow>;
using Attributes = std::map<std::string, AttributeValue, std::less<>>;

// Typed reads: a value of another type reads as absent.
template <class T>
std::optional<T> attribute(const Attributes& attributes, std::string_view key)
{
    auto it = attributes.find(key);
    if (it == attributes.end())
        return std::nullopt;
    if (const T* value = std::get_if<T>(&it->second))
        return *value;
    return std::nullopt;
}
// True only for a Bool true.
inline bool attributeIsTrue(const Attributes& attributes, std::string_view key)
{
    return attribute<bool>(attributes, key).value_or(false);
}

// Identifies one interned dictionary of an AttributeTable.
using AttributeId = std::uint32_t;

// Interned, immutable attribute dictionaries: equal dictionaries get one id, so comparing runs is
// comparing ids, and a dictionary is stored once however many runs use it. A string and every string
// cut from it or copied from it share one table. Ids stay fixed while their dictionary is in use; an
// id freed by collect() may later name another dictionary; generation() changes whenever an id is freed.
class AttributeTable
{
  public:
    static constexpr AttributeId EmptyId = 0; // the empty dictionary, always present

    AttributeTable();
    AttributeId intern(const std::shared_ptr<const Attributes>& attributes);
    AttributeId intern(Attributes attributes);
    [[nodiscard]] const Attributes& at(AttributeId id) const { return *entries_[id].attributes; }
    [[nodiscard]] const std::shared_ptr<const Attributes>& shared(AttributeId id) const
    {
        return entries_[id].attributes;
    }
    // One past the highest id ever handed out: a size for tables indexed by id.
    [[nodiscard]] std::size_t idLimit() const { return entries_.size(); }
    // Dictionaries held now.
    [[nodiscard]] std::size_t size() const { return entries_.size() - free_.size(); }
    // Drops every dictionary whose id is not marked in `live` (indexed by id).
    void collect(const std::vector<bool>& live);
    [[nodiscard]] std::uint64_t generation() const { return generation_; }

  private:
    struct Entry
    {
        std::shared_ptr<const Attributes> attributes; // null while the id is free
        std::size_t hash = 0;
    };
    AttributeId add(std::shared_ptr<const Attributes> attributes, std::size_t hash);

    std::vector<Entry> entries_;
    std::unordered_multimap<std::size_t, AttributeId> byContent_;
    // Only the table's own dictionaries: their addresses cannot be reused while the table holds them.
    std::unordered_map<const Attributes*, AttributeId> byIdentity_;
    std::vector<AttributeId> free_;
    std::uint64_t generation_ = 0;
};

// A run of characters that share one dictionary: what the view draws from. Adjacent runs of a string
// always have different ids. A dictionary never changes under its id, so a view may keep what it
// derives per id (colours, fonts) for as long as the table's generation() stays the same; theme, palette
// and font changes give runs new ids rather than changing old dictionaries.
struct AttributeRun
{
    std::int64_t length;
    AttributeId id;
};

class AttributedString
{
  public:
    AttributedString();
    AttributedString(std::u16string text, Attributes attributes);
    AttributedString(std::u16string text, const std::shared_ptr<const Attributes>& attributes);
    virtual ~AttributedString() = default;
    // A copy shares this string's table.
    AttributedString(const AttributedString&) = default;
    AttributedString& operator=(const AttributedString&) = default;

    [[nodiscard]] std::u16string_view string() const { return std::u16string_view(text_).substr(textHead_); }
    [[nodiscard]] std::int64_t length() const { return static_cast<std::int64_t>(text_.size() - textHead_); }

    // The attributes at `index` (< length) and the extent of its run.
    [[nodiscard]] const Attributes& attributesAt(std::int64_t index,
                                                 TextRange* effectiveRange = nullptr) const;
    [[nodiscard]] AttributeId attributeIdAt(std::int64_t index, TextRange* effectiveRange = nullptr) const;
    [[nodiscard]] AttributedString attributedSubstring(TextRange range) const;
    // A new string over this string's table whose text carries `id`.
    [[nodiscard]] AttributedString stringWithAttributes(std::u16string_view text, AttributeId id) const;

    // New characters take the attributes of the first replaced one, or of the character before an
    // empty range (the one after it at the start).
    void replaceCharacters(TextRange range, std::u16string_view text);
    // New characters keep the inserted string's attributes.
    void replaceCharacters(TextRange range, const AttributedString& text);
    // New characters carry the dictionary `id` of this string's table.
    void replaceCharacters(TextRange range, std::u16string_view text, AttributeId id);
    // New characters carry the runs' dictionaries in turn (ids of this string's table); the runs' lengths
    // add up to the text's. One edit, however many runs.
    void replaceCharacters(TextRange range, std::u16string_view text, std::span<const AttributeRun> runs);
    void deleteCharacters(TextRange range) { replaceCharacters(range, std::u16string_view{}); }
    void append(const AttributedString& text) { replaceCharacters({length(), 0}, text); }

    // Every attribute change (set, add, remove, whole-text passes) arrives at setAttributes(id, range).
    void setAttributes(AttributeId id, TextRange range);
    void setAttributes(const std::shared_ptr<const Attributes>& attributes, TextRange range)
    {
        setAttributes(table_->intern(attributes), range);
    }
    void setAttributes(const Attributes& attributes, TextRange range)
    {
        setAttributes(table_->intern(attributes), range);
    }
    void addAttribute(std::string_view key, const AttributeValue& value, TextRange range);
    void addAttributes(const Attributes& attributes, TextRange range);
    void removeAttribute(std::string_view key, TextRange range);
    // Replaces every run's dictionary with what `derive` makes of it, calling `derive` once per
    // distinct dictionary; an absent answer leaves the run as it is.
    void rederive(const std::function<std::optional<Attributes>(const Attributes&)>& derive);

    // Calls `body` for each run inside `range`, clipped to it; from the end backwards when `reverse`.
    // `body` must not change the string.
    void enumerateRuns(TextRange range, bool reverse,
                       const std::function<void(const Attributes&, TextRange)>& body) const;

    // ---- runs: the view draws from these ----
    // Runs in text order; their lengths add up to length(). Valid until the string changes.
    [[nodiscard]] std::size_t runCount() const { return runs_.size() - runHead_; }
    [[nodiscard]] const AttributeRun& run(std::size_t index) const { return runs_[runHead_ + index]; }
    [[nodiscard]] const AttributeTable& attributeTable() const { return *table_; }
    [[nodiscard]] const Attributes& attributes(AttributeId id) const { return table_->at(id); }
    AttributeId intern(Attributes attributes) { return table_->intern(std::move(attributes)); }
    AttributeId intern(const std::shared_ptr<const Attributes>& attributes)
    {
        return table_->intern(attributes);
    }
    // The shared dictionary of the run at `index` (< length).
    [[nodiscard]] const std::shared_ptr<const Attributes>& sharedAttributesAt(std::int64_t index) const;

    // Equal text and equal attributes at every position.
    friend bool operator==(const AttributedString& a, const AttributedString& b);

  protected:
    // The id actually stored when `id` is set on `range`; a subclass may substitute another.
    virtual AttributeId substitute(AttributeId id, TextRange /*range*/) { return id; }
    // Told after every change: characters (with the change in length) or attributes.
    virtual void didEdit(bool /*characters*/, TextRange /*range*/, std::int64_t /*changeInLength*/) {}
    // Ids the subclass holds outside the runs, kept alive by collectGarbage().
    virtual void markHeldIds(std::vector<bool>& /*live*/) const {}
    // Writes `text` over as many units at `range` (checked) when they all lie in one run of `id`, the id
    // the caller's replacement would store: no run changes, and nothing is told (the caller tells what
    // replaceCharacters would). False, changing nothing, otherwise.
    bool overwriteInRun(TextRange range, std::u16string_view text, AttributeId id);
    // Drops dictionaries no run uses once they outnumber the live ones; only while no other string
    // shares the table.
    void collectGarbage();
    [[nodiscard]] AttributeTable& table() { return *table_; }
    [[nodiscard]] const std::shared_ptr<AttributeTable>& sharedTable() const { return table_; }

  private:
    // An empty string over `table`.
    explicit AttributedString(std::shared_ptr<AttributeTable> table) : table_(std::move(table)) {}
    // The run holding `index` (< length) and where it starts. Mostly it is the hint's run or one of the
    // few after it (the next edit a row further on): those are found inline.
    [[nodiscard]] std::pair<std::size_t, std::int64_t> findRun(std::int64_t index) const
    {
        if (hintStart_ >= 0 && index >= hintStart_)
        {
            const AttributeRun* runs = runs_.data() + runHead_;
            const std::size_t end = std::min(runCount(), hintRun_ + NearRuns);
            std::int64_t start = hintStart_;
            for (std::size_t i = hintRun_; i < end; ++i)
            {
                if (index < start + runs[i].length)
                {
                    setHint(i, start);
                    return {i, start};
                }
                start += runs[i].length;
            }
        }
        return findFarRun(index);
    }
    // Runs after the hint's that findRun walks inline.
    static constexpr std::size_t NearRuns = 4;
    [[nodiscard]] std::pair<std::size_t, std::int64_t> findFarRun(std::int64_t index) const;
    // Runs for replacing [location, location + oldLength) with newLength characters of `id`; call
    // before the text changes.
    void spliceRuns(std::int64_t location, std::int64_t oldLength, std::int64_t newLength, AttributeId id)
    {
        const AttributeRun added{newLength, id};
        spliceRuns(location, oldLength, std::span<const AttributeRun>(&added, newLength > 0 ? 1 : 0));
    }
    // The same with the new characters' runs given in turn.
    void spliceRuns(std::int64_t location, std::int64_t oldLength, std::span<const AttributeRun> added);
    void eraseRuns(std::size_t first, std::size_t last);
    void replaceText(std::int64_t location, std::int64_t length, std::u16string_view text);
    // Writes `text` over as many units from `location`: nothing moves. A cell at a time mostly, so one
    // unit is stored without a call to copy it.
    void overwriteText(std::int64_t location, std::u16string_view text)
    {
        char16_t* at = text_.data() + textHead_ + static_cast<std::size_t>(location);
        if (text.size() == 1)
            *at = text.front();
        else
            std::copy(text.begin(), text.end(), at);
    }
    // overwriteInRun for a range already checked.
    bool overwriteCheckedInRun(TextRange range, std::u16string_view text, AttributeId id)
    {
        if (range.length == 0 || range.length != static_cast<std::int64_t>(text.size()))
            return false;
        const auto [i, start] = findRun(range.location);
        if (run(i).id != id || range.end() > start + run(i).length)
            return false;
        overwriteText(range.location, text);
        return true;
    }
    void checkRange(TextRange range) const
    {
        if (range.location < 0 || range.length < 0 || range.end() > length()) [[unlikely]]
            rangeOutOfBounds(range);
    }
    [[noreturn]] void rangeOutOfBounds(TextRange range) const;
    void setHint(std::size_t run, std::int64_t start) const
    {
        hintRun_ = run;
        hintStart_ = start;
    }

    std::shared_ptr<AttributeTable> table_;
    // Text and runs before their heads are dead: dropping the front of the text (scrollback leaving)
    // moves nothing until the dead part outgrows the live one.
    std::u16string text_;
    std::size_t textHead_ = 0;
    std::vector<AttributeRun> runs_;
    std::size_t runHead_ = 0;
    // A run and where it starts, so reading position after position, or editing near the last edit,
    // walks few runs.
    mutable std::size_t hintRun_ = 0;
    mutable std::int64_t hintStart_ = -1; // -1: no hint
    // The last dictionary addAttribute made and what it was made from.
    AttributeId addedFrom_ = 0;
    std::string addedKey_;
    AttributeValue addedValue_;
    AttributeId added_ = 0;
    std::uint64_t addedGeneration_ = ~std::uint64_t{0};
    // Dictionaries left after the last collection.
    std::size_t collectedSize_ = 512;
    // Scratch space of spliceRuns and of the runs being inserted, reused from edit to edit.
    std::vector<AttributeRun> pieces_;
    std::vector<AttributeRun> inserted_;
};

} // namespace vavudud
