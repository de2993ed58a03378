#pragma once
// A mutable attributed string: UTF-16 text with runs of attribute dictionaries.
//
// Positions count UTF-16 units, as the text system does. Every attribute change (set, add, remove)
// goes through the virtual setAttributes, so a subclass sees all of them in one place. Runs share
// their dictionaries; adjacent runs with equal dictionaries are merged. Lookups walk from whichever
// end of the text is nearer, so edits near the end (where a terminal writes) stay cheap however long
// the text grows.

#include <VavuDudEngine/Color.hpp>
#include <VavuDudEngine/Font.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class AttributedString
{
  public:
    AttributedString() = default;
    AttributedString(std::u16string text, Attributes attributes);
    // Shares the dictionary instead of copying it.
    AttributedString(std::u16string text, std::shared_ptr<const Attributes> attributes);
    virtual ~AttributedString() = default;
    AttributedString(const AttributedString&) = default;
    AttributedString& operator=(const AttributedString&) = default;

    [[nodiscard]] const std::u16string& string() const { return text_; }
    [[nodiscard]] std::int64_t length() const { return static_cast<std::int64_t>(text_.size()); }

    // The attributes at `index` (< length) and the extent of its run.
    [[nodiscard]] const Attributes& attributesAt(std::int64_t index,
                                                 TextRange* effectiveRange = nullptr) const;
    [[nodiscard]] AttributedString attributedSubstring(TextRange range) const;

    // New characters take the attributes of the first replaced one, or of the character before an
    // empty range (the one after it at the start).
    virtual void replaceCharacters(TextRange range, std::u16string_view text);
    // New characters keep the inserted string's attributes.
    void replaceCharacters(TextRange range, const AttributedString& text);
    void deleteCharacters(TextRange range) { replaceCharacters(range, std::u16string_view{}); }
    void append(const AttributedString& text) { replaceCharacters({length(), 0}, text); }

    // The one primitive through which every attribute change passes.
    virtual void setAttributes(std::shared_ptr<const Attributes> attributes, TextRange range);
    void setAttributes(const Attributes& attributes, TextRange range)
    {
        setAttributes(std::make_shared<const Attributes>(attributes), range);
    }
    void addAttribute(std::string_view key, const AttributeValue& value, TextRange range);
    void addAttributes(const Attributes& attributes, TextRange range);
    void removeAttribute(std::string_view key, TextRange range);

    // Calls `body` for each run inside `range`, clipped to it; from the end backwards when `reverse`.
    // `body` must not change the string.
    void enumerateRuns(TextRange range, bool reverse,
                       const std::function<void(const Attributes&, TextRange)>& body) const;
    [[nodiscard]] std::size_t runCount() const { return runs_.size(); }
    // The shared dictionary of the run at `index` (< length).
    [[nodiscard]] const std::shared_ptr<const Attributes>& sharedAttributesAt(std::int64_t index) const;

    // Equal text and equal attributes at every position.
    friend bool operator==(const AttributedString& a, const AttributedString& b);

  private:
    struct Run
    {
        std::int64_t length;
        std::shared_ptr<const Attributes> attributes;
    };

    // The run holding `index` (< length) and where it starts.
    [[nodiscard]] std::pair<std::size_t, std::int64_t> findRun(std::int64_t index) const;
    // Splits so that a run starts at `index`; answers that run's position (runs_.size() at the end).
    std::size_t splitAt(std::int64_t index);
    void mergeAround(std::size_t first, std::size_t last);
    void checkRange(TextRange range) const;

    std::u16string text_;
    std::vector<Run> runs_;
    // The run found last, so reading position after position walks the runs once.
    mutable std::size_t hintRun_ = 0;
    mutable std::int64_t hintStart_ = -1; // -1: no hint; every change of the runs drops it
    // The last dictionary addAttribute made and what it was made from.
    std::shared_ptr<const Attributes> addedFrom_;
    std::string addedKey_;
    AttributeValue addedValue_;
    std::shared_ptr<const Attributes> added_;
};

} // namespace vavudud
