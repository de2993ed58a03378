/*
 * Holds UTF-16 text with attributes as a list of runs, each a length and an id into an
 * AttributeTable that stores every distinct attribute dictionary once, found by content hash or by
 * pointer. Each edit changes the runs through spliceRuns and the text through replaceText, then
 * calls didEdit; the runs always cover the text exactly, and the general splice path merges the
 * runs it touches with equal neighbours. Text and runs both drop deletions at the front by moving
 * a head offset, compacting later. Run lookup starts from a remembered hint, and unused table ids
 * are collected and reused, with a generation count that lets memos keyed by id notice this.
 */
#include <VavuDudEngine/AttributedString.hpp>

#include <VelkCore/Fatal.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace vavudud
{

namespace
{
// Folds value into seed so that the order of folding matters: mixing a then b gives a different
// result from b then a.
std::size_t mix(std::size_t seed, std::size_t value)
{
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hashDouble(double value) { return std::hash<double>{}(value); }

std::size_t hashValue(const AttributeValue& value)
{
    // Seeding with the alternative's index keeps, for example, bool true and int64 1 apart even
    // though both fold in the value 1.
    std::size_t h = value.index();
    if (const auto* b = std::get_if<bool>(&value))
        return mix(h, *b ? 1 : 0);
    if (const auto* i = std::get_if<std::int64_t>(&value))
        return mix(h, std::hash<std::int64_t>{}(*i));
    if (const auto* d = std::get_if<double>(&value))
        return mix(h, hashDouble(*d));
    if (const auto* c = std::get_if<Color>(&value))
    {
        for (double component : c->components())
            h = mix(h, hashDouble(component));
        return h;
    }
    if (const auto* f = std::get_if<Font>(&value))
    {
        h = mix(h, std::hash<std::string>{}(f->family));
        h = mix(h, hashDouble(f->pointSize));
        h = mix(h, f->bold ? 1 : 0);
        // A font without a fixed advance folds in the constant 7 rather than nothing, so that it
        // still moves the hash.
        return mix(h, f->fixedAdvance ? hashDouble(*f->fixedAdvance) : 7);
    }
    if (const auto* p = std::get_if<ParagraphStyle>(&value))
        return mix(h, static_cast<std::size_t>(p->lineBreakMode));
    if (const auto* s = std::get_if<Shadow>(&value))
    {
        h = mix(h, hashDouble(s->blurRadius));
        h = mix(h, hashDouble(s->offsetX));
        h = mix(h, hashDouble(s->offsetY));
        for (double component : s->color.components())
            h = mix(h, hashDouble(component));
        return h;
    }
    return h;
}

std::size_t hashAttributes(const Attributes& attributes)
{
    // Starts from the entry count, then folds each key and value in iteration order.
    std::size_t h = attributes.size();
    for (const auto& [key, value] : attributes)
    {
        h = mix(h, std::hash<std::string>{}(key));
        h = mix(h, hashValue(value));
    }
    return h;
}

// Dead space at the front is dropped once it is both this large and larger than the live part.
constexpr std::size_t CompactAfter = 4096;
} // namespace

// ---- AttributeTable ----

AttributeTable::AttributeTable() { add(std::make_shared<const Attributes>(), hashAttributes({})); }

// Takes an id from the free list if there is one, otherwise appends a new one, and registers it in
// both indexes: by content hash for intern(Attributes) and by pointer for intern(shared_ptr).
AttributeId AttributeTable::add(std::shared_ptr<const Attributes> attributes, std::size_t hash)
{
    AttributeId id;
    if (!free_.empty())
    {
        // Freeing the id already changed the generation, so no memo names it any more; changing it again
        // on every reuse would only drop memos that are still right.
        id = free_.back();
        free_.pop_back();
        entries_[id] = Entry{std::move(attributes), hash};
    }
    else
    {
        // The first call, from the constructor, lands here with an empty table and so gives the
        // empty dictionary id 0; collect starts at id 1, so that entry is never freed.
        id = static_cast<AttributeId>(entries_.size());
        entries_.push_back(Entry{std::move(attributes), hash});
    }
    byContent_.emplace(hash, id);
    byIdentity_.emplace(entries_[id].attributes.get(), id);
    return id;
}

// Tries the pointer first, which is free when the same shared dictionary is interned again;
// otherwise it falls back to content, and when a new entry is needed it keeps the caller's pointer
// rather than a copy.
AttributeId AttributeTable::intern(const std::shared_ptr<const Attributes>& attributes)
{
    if (auto it = byIdentity_.find(attributes.get()); it != byIdentity_.end())
        return it->second;
    const std::size_t hash = hashAttributes(*attributes);
    // Several ids may share a hash, so each candidate is compared by content before its id is
    // reused.
    auto [first, last] = byContent_.equal_range(hash);
    for (auto it = first; it != last; ++it)
        if (*entries_[it->second].attributes == *attributes)
            return it->second;
    return add(attributes, hash);
}

AttributeId AttributeTable::intern(Attributes attributes)
{
    const std::size_t hash = hashAttributes(attributes);
    auto [first, last] = byContent_.equal_range(hash);
    for (auto it = first; it != last; ++it)
        if (*entries_[it->second].attributes == attributes)
            return it->second;
    // Adds a new entry only when no dictionary with equal content exists.
    return add(std::make_shared<const Attributes>(std::move(attributes)), hash);
}

// Frees each id from 1 on whose entry is still held and is not marked in live; an id past the end
// of live counts as dead.
void AttributeTable::collect(const std::vector<bool>& live)
{
    for (AttributeId id = 1; id < entries_.size(); ++id)
    {
        Entry& entry = entries_[id];
        // Already freed entries have no pointer and are skipped, so an id never goes onto the free
        // list twice.
        if (!entry.attributes || (id < live.size() && live[id]))
            continue;
        // Removes only this id's entry from the multimap; other ids with the same hash stay.
        auto [first, last] = byContent_.equal_range(entry.hash);
        for (auto it = first; it != last; ++it)
            if (it->second == id)
            {
                byContent_.erase(it);
                break;
            }
        byIdentity_.erase(entry.attributes.get());
        entry.attributes.reset();
        free_.push_back(id);
        // Memos keyed by id may hold this one as a result: they must not hand it out again.
        ++generation_;
    }
}

// ---- AttributedString ----

AttributedString::AttributedString() : table_(std::make_shared<AttributeTable>()) {}

AttributedString::AttributedString(std::u16string text, Attributes attributes)
    : table_(std::make_shared<AttributeTable>()), text_(std::move(text))
{
    // An empty string has no runs; a non-empty one starts with a single run covering all of it.
    if (!text_.empty())
        runs_.push_back({length(), table_->intern(std::move(attributes))});
}

AttributedString::AttributedString(std::u16string text, const std::shared_ptr<const Attributes>& attributes)
    : table_(std::make_shared<AttributeTable>()), text_(std::move(text))
{
    if (!text_.empty())
        runs_.push_back({length(), table_->intern(attributes)});
}

void AttributedString::rangeOutOfBounds(TextRange range) const
{
    velk::fatal("AttributedString: range {{{}, {}}} out of bounds (length {})", range.location, range.length,
                length());
}

// Finds the run holding index and that run's start, beginning from whichever of the front, the
// hint or the end is closest. For example, with length 100, index 90 and no hint, fromEnd is 10,
// so the walk begins at the last run and steps back. The result is stored as the new hint.
std::pair<std::size_t, std::int64_t> AttributedString::findFarRun(std::int64_t index) const
{
    const std::int64_t total = length();
    // Out of range, including any index in an empty string, is fatal rather than an error return.
    if (index < 0 || index >= total)
        velk::fatal("AttributedString: index {} out of bounds (length {})", index, total);
    const std::size_t count = runCount();
    // Start from whichever is nearest: the front, the hint, or the end.
    std::size_t i = 0;
    std::int64_t start = 0;
    const std::int64_t fromEnd = total - index;
    const std::int64_t fromHint =
        hintStart_ >= 0 && hintRun_ < count ? std::abs(index - hintStart_) : std::int64_t{-1};
    // On a tie the hint wins, and the end wins over the front only when strictly closer.
    if (fromHint >= 0 && fromHint <= index && fromHint <= fromEnd)
    {
        i = hintRun_;
        start = hintStart_;
    }
    else if (fromEnd < index)
    {
        i = count - 1;
        start = total - run(i).length;
    }
    // Run indices here are relative to runHead_, the first live run.
    const AttributeRun* runs = runs_.data() + runHead_;
    while (index < start)
        start -= runs[--i].length;
    while (index >= start + runs[i].length)
        start += runs[i++].length;
    setHint(i, start);
    return {i, start};
}

// Erases runs [first, last), counted from runHead_.
void AttributedString::eraseRuns(std::size_t first, std::size_t last)
{
    if (first >= last)
        return;
    // Removing from the front only moves runHead_; the dead slots are erased once there are at
    // least CompactAfter of them and they make up more than half the vector, for example 4096 dead
    // slots out of 8000.
    if (first == 0)
    {
        runHead_ += last;
        if (runHead_ >= CompactAfter && runHead_ > runs_.size() / 2)
        {
            runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(runHead_));
            runHead_ = 0;
        }
        return;
    }
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(runHead_ + first),
                runs_.begin() + static_cast<std::ptrdiff_t>(runHead_ + last));
}

// A worked case: runs A5 B5 A5, replacing characters 5 to 10 with A5. Here first is 1, head and
// tail are 0 and last is 2; run 0 is also A, so it is pulled in, and the following A run merges
// too. The pieces become a single A15, one slot is overwritten and two are erased.
void AttributedString::spliceRuns(std::int64_t location, std::int64_t oldLength,
                                  std::span<const AttributeRun> added)
{
    // The runs over [location, location + oldLength) give way to the added runs; the parts of the
    // boundary runs outside the range stay. What replaces them is merged with equal neighbours, and the
    // vector shifts at most once.
    const std::size_t count = runCount();
    const std::int64_t total = length();
    // Characters inserted next to a run with their dictionary only lengthen it: a line end after line
    // ends, text after text in its rendition.
    if (oldLength == 0 && added.size() == 1 && added[0].length > 0 && total > 0)
    {
        // The run holding the character just before location, or run 0 for an insertion at the
        // front.
        const auto [i, start] = findRun(location > 0 ? location - 1 : 0);
        std::size_t grown = i;
        // When location is exactly where run i ends, inside the text, the run starting at location
        // may match instead.
        if (run(i).id != added[0].id && location > 0 && location < total && location == start + run(i).length)
            grown = i + 1;
        if (run(grown).id == added[0].id)
        {
            runs_[runHead_ + grown].length += added[0].length;
            // The grown run i+1 starts at location itself.
            setHint(grown, grown == i ? start : location);
            return;
        }
    }
    // For an insertion at the very end, first stays one past the last run and nothing is split.
    std::size_t first = count;
    std::int64_t firstStart = total;
    std::int64_t head = 0;
    AttributeId headId = 0;
    if (location < total)
    {
        std::tie(first, firstStart) = findRun(location);
        // head is the part of the first affected run that lies before location and is kept.
        head = location - firstStart;
        headId = run(first).id;
    }
    std::size_t last = first;
    std::int64_t tail = 0;
    AttributeId tailId = 0;
    if (oldLength > 0)
    {
        auto [j, start] = findRun(location + oldLength - 1);
        // tail is the part of the last affected run past the replaced range, which is kept with
        // that run's id.
        tail = start + run(j).length - (location + oldLength);
        tailId = run(j).id;
        last = j + 1;
    }
    else if (head > 0)
    {
        tail = run(first).length - head;
        tailId = headId;
        last = first + 1;
    }
    // Run indices after first may shift, so the hint is dropped here and set again at the end.
    hintStart_ = -1;

    std::vector<AttributeRun>& pieces = pieces_;
    pieces.clear();
    // Skips empty lengths and merges a piece into the previous one with the same id, so pieces
    // never holds two equal neighbours.
    const auto add = [&](std::int64_t length, AttributeId pieceId) {
        if (length <= 0)
            return;
        if (!pieces.empty() && pieces.back().id == pieceId)
            pieces.back().length += length;
        else
            pieces.push_back({length, pieceId});
    };
    const AttributeRun* firstAdded = nullptr;
    for (const AttributeRun& piece : added)
        if (piece.length > 0)
        {
            firstAdded = &piece;
            break;
        }
    // The run before the range is pulled into the splice only when something is placed after it
    // and that first thing has the same id.
    if (first > 0 && (head > 0 || firstAdded || tail > 0 || last < count))
    {
        // The run before may merge with whatever comes first now.
        const AttributeId next = head > 0     ? headId
                                 : firstAdded ? firstAdded->id
                                 : tail > 0   ? tailId
                                              : run(last).id;
        if (run(first - 1).id == next)
        {
            --first;
            firstStart -= run(first).length;
            add(run(first).length, next);
        }
    }
    add(head, headId);
    for (const AttributeRun& piece : added)
        add(piece.length, piece.id);
    add(tail, tailId);
    // Likewise the run after the range is absorbed when the last piece has its id.
    if (last < count && !pieces.empty() && pieces.back().id == run(last).id)
    {
        add(run(last).length, run(last).id);
        ++last;
    }
    const std::size_t n = pieces.size();
    const std::size_t old = last - first;
    const std::size_t shared = std::min(old, n);
    // Slots shared by old and new are overwritten in place, so only the difference in count moves
    // the vector.
    for (std::size_t k = 0; k < shared; ++k)
        runs_[runHead_ + first + k] = pieces[k];
    if (n > old)
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(runHead_ + first + old),
                     pieces.begin() + static_cast<std::ptrdiff_t>(old), pieces.end());
    else if (old > n)
        eraseRuns(first + n, last);
    if (first < runCount())
        setHint(first, firstStart);
}

// Replaces length characters at location, with location relative to textHead_.
void AttributedString::replaceText(std::int64_t location, std::int64_t length, std::u16string_view text)
{
    // A deletion from the front only moves textHead_, compacted by the same rule as the runs; with
    // length 0 nothing changes.
    if (location == 0 && text.empty())
    {
        textHead_ += static_cast<std::size_t>(length);
        if (textHead_ >= CompactAfter && textHead_ > text_.size() / 2)
        {
            text_.erase(0, textHead_);
            textHead_ = 0;
        }
        return;
    }
    // Characters written over as many (the commonest edit) need no move of the text after them.
    if (static_cast<std::size_t>(length) == text.size())
    {
        overwriteText(location, text);
        return;
    }
    text_.replace(textHead_ + static_cast<std::size_t>(location), static_cast<std::size_t>(length), text);
}

const Attributes& AttributedString::attributesAt(std::int64_t index, TextRange* effectiveRange) const
{
    return table_->at(attributeIdAt(index, effectiveRange));
}

// The effective range is the whole run, which may reach well beyond index on both sides.
AttributeId AttributedString::attributeIdAt(std::int64_t index, TextRange* effectiveRange) const
{
    auto [i, start] = findRun(index);
    if (effectiveRange)
        *effectiveRange = {start, run(i).length};
    return run(i).id;
}

const std::shared_ptr<const Attributes>& AttributedString::sharedAttributesAt(std::int64_t index) const
{
    return table_->shared(attributeIdAt(index));
}

AttributedString AttributedString::attributedSubstring(TextRange range) const
{
    checkRange(range);
    // The substring shares this table, so its run ids stay valid without interning them again.
    AttributedString result(table_);
    result.text_ = std::u16string(
        string().substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length)));
    if (range.length == 0)
        return result;
    auto [i, start] = findRun(range.location);
    std::int64_t position = range.location;
    while (position < range.end())
    {
        // The first and last runs are clipped to the range; the ones between are copied whole.
        const std::int64_t runEnd = std::min(start + run(i).length, range.end());
        result.runs_.push_back({runEnd - position, run(i).id});
        position = runEnd;
        start += run(i).length;
        ++i;
    }
    return result;
}

AttributedString AttributedString::stringWithAttributes(std::u16string_view text, AttributeId id) const
{
    AttributedString result(table_);
    result.text_ = std::u16string(text);
    if (!text.empty())
        result.runs_.push_back({static_cast<std::int64_t>(text.size()), id});
    return result;
}

// Characters inserted take the attributes of the first character they replace; a pure insertion
// takes those of the character before it, or of the first character at the front, or the empty
// dictionary in an empty string.
void AttributedString::replaceCharacters(TextRange range, std::u16string_view text)
{
    checkRange(range);
    const auto inserted = static_cast<std::int64_t>(text.size());
    // Overwriting inside one run leaves the runs as they are.
    if (range.length > 0 && inserted == range.length)
    {
        auto [i, start] = findRun(range.location);
        // The equal-length overwrite leaves the runs alone only when the whole range lies inside
        // one run.
        if (range.end() <= start + run(i).length)
        {
            replaceText(range.location, range.length, text);
            didEdit(true, range, 0);
            return;
        }
    }
    AttributeId inherited = AttributeTable::EmptyId;
    if (range.length > 0)
        inherited = attributeIdAt(range.location);
    else if (range.location > 0)
        inherited = attributeIdAt(range.location - 1);
    else if (length() > 0)
        inherited = attributeIdAt(0);
    // The runs are spliced before the text is replaced.
    spliceRuns(range.location, range.length, inserted, inherited);
    replaceText(range.location, range.length, text);
    didEdit(true, range, inserted - range.length);
}

bool AttributedString::overwriteInRun(TextRange range, std::u16string_view text, AttributeId id)
{
    checkRange(range);
    return overwriteCheckedInRun(range, text, id);
}

void AttributedString::replaceCharacters(TextRange range, std::u16string_view text, AttributeId id)
{
    checkRange(range);
    const auto inserted = static_cast<std::int64_t>(text.size());
    const AttributeId stored = inserted > 0 ? substitute(id, {range.location, inserted}) : id;
    // Overwriting inside a run of the same dictionary leaves the runs as they are (a character written
    // over another in the same rendition).
    if (!overwriteCheckedInRun(range, text, stored))
    {
        spliceRuns(range.location, range.length, inserted, stored);
        replaceText(range.location, range.length, text);
    }
    didEdit(true, range, inserted - range.length);
    if (inserted > 0)
        didEdit(false, {range.location, inserted}, 0);
}

// runs gives the attributes of the inserted text in order; their positive lengths must add up to
// the text's length, otherwise it is fatal. For example, text "abc" with runs of 2 and 1 places
// them at location and at location + 2.
void AttributedString::replaceCharacters(TextRange range, std::u16string_view text,
                                         std::span<const AttributeRun> runs)
{
    checkRange(range);
    const auto inserted = static_cast<std::int64_t>(text.size());
    std::vector<AttributeRun>& substituted = inserted_;
    substituted.clear();
    std::int64_t position = range.location;
    for (const AttributeRun& piece : runs)
    {
        if (piece.length <= 0)
            continue;
        substituted.push_back({piece.length, substitute(piece.id, {position, piece.length})});
        position += piece.length;
    }
    if (position - range.location != inserted)
        velk::fatal("AttributedString: runs of {} units for {} inserted", position - range.location,
                    inserted);
    spliceRuns(range.location, range.length, substituted);
    replaceText(range.location, range.length, text);
    didEdit(true, range, inserted - range.length);
    if (inserted > 0)
        didEdit(false, {range.location, inserted}, 0);
}

void AttributedString::replaceCharacters(TextRange range, const AttributedString& text)
{
    // A single run from the same table needs no interning and goes through the single-id path.
    if (text.runCount() == 1 && text.table_ == table_)
    {
        replaceCharacters(range, text.string(), text.run(0).id);
        return;
    }
    // Otherwise the plain text goes in first with inherited attributes, and each run is then laid
    // over its part.
    replaceCharacters(range, text.string());
    std::int64_t position = range.location;
    for (std::size_t i = 0; i < text.runCount(); ++i)
    {
        const AttributeRun& piece = text.run(i);
        const AttributeId id =
            text.table_ == table_ ? piece.id : table_->intern(text.table_->shared(piece.id));
        setAttributes(id, {position, piece.length});
        position += piece.length;
    }
}

void AttributedString::setAttributes(AttributeId id, TextRange range)
{
    checkRange(range);
    if (range.length == 0)
        return;
    id = substitute(id, range);
    // The same attributes over part of one run would be split off and merged straight back.
    if (auto [i, start] = findRun(range.location); range.end() <= start + run(i).length && run(i).id == id)
    {
        didEdit(false, range, 0);
        return;
    }
    // The old and the new length are both range.length, so the text does not move.
    spliceRuns(range.location, range.length, range.length, id);
    didEdit(false, range, 0);
}

void AttributedString::enumerateRuns(TextRange range, bool reverse,
                                     const std::function<void(const Attributes&, TextRange)>& body) const
{
    checkRange(range);
    if (range.length == 0)
        return;
    struct Piece
    {
        AttributeId id;
        TextRange range;
    };
    // Pieces are gathered before body is called, so changes made by body do not alter which ranges
    // are visited.
    std::vector<Piece> pieces;
    auto [i, start] = findRun(range.location);
    std::int64_t position = range.location;
    while (position < range.end())
    {
        const std::int64_t runEnd = std::min(start + run(i).length, range.end());
        pieces.push_back({run(i).id, {position, runEnd - position}});
        position = runEnd;
        start += run(i).length;
        ++i;
    }
    // The table may grow while `body` runs elsewhere; look dictionaries up by id each time.
    if (reverse)
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
            body(table_->at(it->id), it->range);
    else
        for (const Piece& piece : pieces)
            body(table_->at(piece.id), piece.range);
}

void AttributedString::addAttribute(std::string_view key, const AttributeValue& value, TextRange range)
{
    checkRange(range);
    // Changes are gathered first and applied after the walk, because setAttributes rewrites the
    // runs the walk is reading.
    std::vector<std::pair<AttributeId, TextRange>> changes;
    std::int64_t position = range.location;
    while (position < range.end())
    {
        const auto [i, start] = findRun(position);
        const AttributeId source = run(i).id;
        const TextRange clipped{position, std::min(start + run(i).length, range.end()) - position};
        // The same change to the same dictionary (a wide character after another) shares one result.
        if (source != addedFrom_ || addedGeneration_ != table_->generation() || key != addedKey_ ||
            value != addedValue_)
        {
            Attributes changed = table_->at(source);
            changed.insert_or_assign(std::string(key), value);
            added_ = table_->intern(std::move(changed));
            addedFrom_ = source;
            addedKey_ = key;
            addedValue_ = value;
            addedGeneration_ = table_->generation();
        }
        changes.emplace_back(added_, clipped);
        position = clipped.end();
    }
    for (auto& [id, run] : changes)
        setAttributes(id, run);
}

void AttributedString::addAttributes(const Attributes& added, TextRange range)
{
    std::vector<std::pair<AttributeId, TextRange>> changes;
    enumerateRuns(range, false, [&](const Attributes& attributes, TextRange run) {
        Attributes changed = attributes;
        for (const auto& [key, value] : added)
            changed.insert_or_assign(key, value);
        changes.emplace_back(table_->intern(std::move(changed)), run);
    });
    for (auto& [id, run] : changes)
        setAttributes(id, run);
}

void AttributedString::removeAttribute(std::string_view key, TextRange range)
{
    std::vector<std::pair<AttributeId, TextRange>> changes;
    enumerateRuns(range, false, [&](const Attributes& attributes, TextRange run) {
        auto it = attributes.find(key);
        // Runs without the key are left as they are.
        if (it == attributes.end())
            return;
        Attributes changed = attributes;
        changed.erase(std::string(key));
        changes.emplace_back(table_->intern(std::move(changed)), run);
    });
    for (auto& [id, run] : changes)
        setAttributes(id, run);
}

void AttributedString::rederive(const std::function<std::optional<Attributes>(const Attributes&)>& derive)
{
    if (runCount() == 0)
        return;
    // Each distinct dictionary is derived once; runs then only swap ids.
    constexpr AttributeId Unknown = ~AttributeId{0};
    // Maps each source id to its derived id, so derive runs at most once for each distinct
    // dictionary.
    std::vector<AttributeId> derived(table_->idLimit(), Unknown);
    std::vector<std::pair<AttributeId, TextRange>> changes;
    std::int64_t position = length();
    for (std::size_t i = runCount(); i-- > 0;)
    {
        const AttributeRun& piece = run(i);
        position -= piece.length;
        // Guards against an id at or past idLimit at the time the map was sized.
        if (piece.id >= derived.size())
            derived.resize(piece.id + 1, Unknown);
        AttributeId& to = derived[piece.id];
        if (to == Unknown)
        {
            auto changed = derive(table_->at(piece.id));
            // When derive returns nothing the run keeps its id and no change is recorded.
            to = changed ? table_->intern(std::move(*changed)) : piece.id;
        }
        if (to != piece.id)
            changes.emplace_back(to, TextRange{position, piece.length});
    }
    // Applied after the walk, so the walk's run indices stay valid while it runs.
    for (auto& [id, range] : changes)
        setAttributes(id, range);
}

void AttributedString::collectGarbage()
{
    // Collect once the table has doubled since the last collection, so the cost stays in proportion.
    if (table_.use_count() > 1 || table_->size() < std::max<std::size_t>(1024, 2 * collectedSize_))
        return;
    std::vector<bool> live(table_->idLimit(), false);
    live[AttributeTable::EmptyId] = true;
    for (std::size_t i = 0; i < runCount(); ++i)
        live[run(i).id] = true;
    // The addAttribute memo's source and result are kept alive with the runs.
    if (addedFrom_ < live.size() && added_ < live.size())
    {
        live[addedFrom_] = true;
        live[added_] = true;
    }
    markHeldIds(live);
    table_->collect(live);
    collectedSize_ = std::max<std::size_t>(table_->size(), 512);
}

// Compares the text first, then walks both run lists over the same characters, comparing ids when
// the table is shared and dictionaries by content otherwise. Runs need not line up: A3 B2 against
// A1 A2 B2 is checked in steps of 1, 2 and 2. Two empty strings have no runs and are equal.
bool operator==(const AttributedString& a, const AttributedString& b)
{
    if (a.string() != b.string())
        return false;
    const bool shared = a.table_ == b.table_;
    std::size_t i = 0, j = 0;
    std::int64_t leftA = a.runCount() == 0 ? 0 : a.run(0).length;
    std::int64_t leftB = b.runCount() == 0 ? 0 : b.run(0).length;
    while (i < a.runCount() && j < b.runCount())
    {
        const AttributeId x = a.run(i).id, y = b.run(j).id;
        if (shared ? x != y : a.table_->at(x) != b.table_->at(y))
            return false;
        // The step is the overlap left in the current runs of both strings; a run that is used up
        // advances to the next one.
        const std::int64_t step = std::min(leftA, leftB);
        leftA -= step;
        leftB -= step;
        if (leftA == 0 && ++i < a.runCount())
            leftA = a.run(i).length;
        if (leftB == 0 && ++j < b.runCount())
            leftB = b.run(j).length;
    }
    return true;
}

} // namespace vavudud
