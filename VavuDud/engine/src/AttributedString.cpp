#include <VavuDudEngine/AttributedString.hpp>

#include <VelkCore/Fatal.hpp>

#include <cstdio>
#include <cstdlib>

namespace vavudud
{

namespace
{
const std::shared_ptr<const Attributes>& emptyAttributes()
{
    static const auto empty = std::make_shared<const Attributes>();
    return empty;
}

bool sameAttributes(const std::shared_ptr<const Attributes>& a, const std::shared_ptr<const Attributes>& b)
{
    return a == b || *a == *b;
}
} // namespace

AttributedString::AttributedString(std::u16string text, Attributes attributes) : text_(std::move(text))
{
    if (!text_.empty())
        runs_.push_back({length(), std::make_shared<const Attributes>(std::move(attributes))});
}

AttributedString::AttributedString(std::u16string text, std::shared_ptr<const Attributes> attributes)
    : text_(std::move(text))
{
    if (!text_.empty())
        runs_.push_back({length(), std::move(attributes)});
}

void AttributedString::checkRange(TextRange range) const
{
    if (range.location < 0 || range.length < 0 || range.end() > length())
    {
        velk::fatal("AttributedString: range {{{}, {}}} out of bounds (length {})", range.location,
                    range.length, length());
    }
}

std::pair<std::size_t, std::int64_t> AttributedString::findRun(std::int64_t index) const
{
    if (index < 0 || index >= length())
    {
        velk::fatal("AttributedString: index {} out of bounds", index);
    }
    // Start from whichever is nearest: the front, the last run found, or the end.
    std::size_t i = 0;
    std::int64_t start = 0;
    if (hintStart_ >= 0 && index >= hintStart_ && index - hintStart_ < length() - index)
    {
        i = hintRun_;
        start = hintStart_;
    }
    if (i > 0 || index < length() / 2)
    {
        for (;; ++i)
        {
            if (index < start + runs_[i].length)
            {
                hintRun_ = i;
                hintStart_ = start;
                return {i, start};
            }
            start += runs_[i].length;
        }
    }
    std::int64_t end = length();
    for (std::size_t r = runs_.size(); r-- > 0;)
    {
        const std::int64_t runStart = end - runs_[r].length;
        if (index >= runStart)
        {
            hintRun_ = r;
            hintStart_ = runStart;
            return {r, runStart};
        }
        end = runStart;
    }
    velk::fatal("AttributedString: the runs do not cover the text");
}

std::size_t AttributedString::splitAt(std::int64_t index)
{
    hintStart_ = -1;
    if (index >= length())
        return runs_.size();
    auto [i, start] = findRun(index);
    if (start == index)
        return i;
    Run tail{runs_[i].length - (index - start), runs_[i].attributes};
    runs_[i].length = index - start;
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
    return i + 1;
}

void AttributedString::mergeAround(std::size_t first, std::size_t last)
{
    hintStart_ = -1;
    std::size_t lo = first > 0 ? first - 1 : 0;
    std::size_t hi = std::min(last + 1, runs_.empty() ? 0 : runs_.size() - 1);
    for (std::size_t i = hi; i > lo && i < runs_.size(); --i)
    {
        if (sameAttributes(runs_[i - 1].attributes, runs_[i].attributes))
        {
            runs_[i - 1].length += runs_[i].length;
            runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

const Attributes& AttributedString::attributesAt(std::int64_t index, TextRange* effectiveRange) const
{
    auto [i, start] = findRun(index);
    if (effectiveRange)
        *effectiveRange = {start, runs_[i].length};
    return *runs_[i].attributes;
}

const std::shared_ptr<const Attributes>& AttributedString::sharedAttributesAt(std::int64_t index) const
{
    return runs_[findRun(index).first].attributes;
}

AttributedString AttributedString::attributedSubstring(TextRange range) const
{
    checkRange(range);
    AttributedString result;
    result.text_ =
        text_.substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length));
    if (range.length == 0)
        return result;
    auto [i, start] = findRun(range.location);
    std::int64_t position = range.location;
    while (position < range.end())
    {
        const std::int64_t runEnd = std::min(start + runs_[i].length, range.end());
        result.runs_.push_back({runEnd - position, runs_[i].attributes});
        position = runEnd;
        start += runs_[i].length;
        ++i;
    }
    return result;
}

void AttributedString::replaceCharacters(TextRange range, std::u16string_view text)
{
    checkRange(range);
    // Overwriting inside one run leaves the runs as they are: skip the split and merge.
    if (range.length > 0 && static_cast<std::int64_t>(text.size()) == range.length)
    {
        auto [i, start] = findRun(range.location);
        if (range.end() <= start + runs_[i].length)
        {
            text_.replace(static_cast<std::size_t>(range.location), text.size(), text);
            return;
        }
    }
    std::shared_ptr<const Attributes> inherited = emptyAttributes();
    if (range.length > 0)
        inherited = sharedAttributesAt(range.location);
    else if (range.location > 0)
        inherited = sharedAttributesAt(range.location - 1);
    else if (length() > 0)
        inherited = sharedAttributesAt(0);

    const std::size_t first = splitAt(range.location);
    const std::size_t last = splitAt(range.end());
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(first),
                runs_.begin() + static_cast<std::ptrdiff_t>(last));
    text_.replace(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length), text);
    hintStart_ = -1;
    if (!text.empty())
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(first),
                     Run{static_cast<std::int64_t>(text.size()), std::move(inherited)});
    if (!runs_.empty())
        mergeAround(first, first);
}

void AttributedString::replaceCharacters(TextRange range, const AttributedString& text)
{
    replaceCharacters(range, std::u16string_view(text.text_));
    std::int64_t position = range.location;
    for (const Run& run : text.runs_)
    {
        setAttributes(run.attributes, {position, run.length});
        position += run.length;
    }
}

void AttributedString::setAttributes(std::shared_ptr<const Attributes> attributes, TextRange range)
{
    checkRange(range);
    if (range.length == 0)
        return;
    // Equal attributes over part of one run would be split off and merged straight back.
    if (auto [i, start] = findRun(range.location);
        range.end() <= start + runs_[i].length && sameAttributes(runs_[i].attributes, attributes))
        return;
    const std::size_t first = splitAt(range.location);
    const std::size_t last = splitAt(range.end());
    hintStart_ = -1;
    runs_[first] = Run{range.length, std::move(attributes)};
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                runs_.begin() + static_cast<std::ptrdiff_t>(last));
    mergeAround(first, first);
}

void AttributedString::enumerateRuns(TextRange range, bool reverse,
                                     const std::function<void(const Attributes&, TextRange)>& body) const
{
    checkRange(range);
    if (range.length == 0)
        return;
    struct Piece
    {
        std::shared_ptr<const Attributes> attributes;
        TextRange range;
    };
    std::vector<Piece> pieces;
    auto [i, start] = findRun(range.location);
    std::int64_t position = range.location;
    while (position < range.end())
    {
        const std::int64_t runEnd = std::min(start + runs_[i].length, range.end());
        pieces.push_back({runs_[i].attributes, {position, runEnd - position}});
        position = runEnd;
        start += runs_[i].length;
        ++i;
    }
    if (reverse)
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
            body(*it->attributes, it->range);
    else
        for (const Piece& piece : pieces)
            body(*piece.attributes, piece.range);
}

void AttributedString::addAttribute(std::string_view key, const AttributeValue& value, TextRange range)
{
    checkRange(range);
    std::vector<std::pair<std::shared_ptr<const Attributes>, TextRange>> changes;
    std::int64_t position = range.location;
    while (position < range.end())
    {
        const auto [i, start] = findRun(position);
        const std::shared_ptr<const Attributes>& source = runs_[i].attributes;
        const TextRange clipped{position, std::min(start + runs_[i].length, range.end()) - position};
        // The same change to the same dictionary (a wide character after another) shares one result.
        if (source != addedFrom_ || key != addedKey_ || value != addedValue_)
        {
            auto changed = std::make_shared<Attributes>(*source);
            changed->insert_or_assign(std::string(key), value);
            addedFrom_ = source;
            addedKey_ = key;
            addedValue_ = value;
            added_ = std::move(changed);
        }
        changes.emplace_back(added_, clipped);
        position = clipped.end();
    }
    for (auto& [attributes, run] : changes)
        setAttributes(attributes, run);
}

void AttributedString::addAttributes(const Attributes& added, TextRange range)
{
    std::vector<std::pair<Attributes, TextRange>> changes;
    enumerateRuns(range, false, [&](const Attributes& attributes, TextRange run) {
        Attributes changed = attributes;
        for (const auto& [key, value] : added)
            changed.insert_or_assign(key, value);
        changes.emplace_back(std::move(changed), run);
    });
    for (auto& [attributes, run] : changes)
        setAttributes(attributes, run);
}

void AttributedString::removeAttribute(std::string_view key, TextRange range)
{
    std::vector<std::pair<Attributes, TextRange>> changes;
    enumerateRuns(range, false, [&](const Attributes& attributes, TextRange run) {
        auto it = attributes.find(key);
        if (it == attributes.end())
            return;
        Attributes changed = attributes;
        changed.erase(std::string(key));
        changes.emplace_back(std::move(changed), run);
    });
    for (auto& [attributes, run] : changes)
        setAttributes(attributes, run);
}

bool operator==(const AttributedString& a, const AttributedString& b)
{
    if (a.text_ != b.text_)
        return false;
    std::size_t i = 0, j = 0;
    std::int64_t leftA = a.runs_.empty() ? 0 : a.runs_[0].length;
    std::int64_t leftB = b.runs_.empty() ? 0 : b.runs_[0].length;
    while (i < a.runs_.size() && j < b.runs_.size())
    {
        if (!sameAttributes(a.runs_[i].attributes, b.runs_[j].attributes))
            return false;
        const std::int64_t step = std::min(leftA, leftB);
        leftA -= step;
        leftB -= step;
        if (leftA == 0 && ++i < a.runs_.size())
            leftA = a.runs_[i].length;
        if (leftB == 0 && ++j < b.runs_.size())
            leftB = b.runs_[j].length;
    }
    return true;
}

} // namespace vavudud
