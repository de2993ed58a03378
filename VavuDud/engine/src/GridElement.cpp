#include <VavuDudEngine/GridElement.hpp>

#include <Misc/Utf8.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

namespace vavudud
{

namespace
{
// These 39 closed ranges are always wide; isDoubleWidth adds what the Unicode tables of the host's
// libraries call wide (emoji and later scripts), so programs that measure with wcwidth line up.
constexpr std::array<std::pair<char32_t, char32_t>, 39> DoubleWidth{{
    {0x1100, 0x115F},   {0x11A3, 0x11A7},   {0x11FA, 0x11FF},   {0x2329, 0x232A},   {0x2E80, 0x2E99},
    {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3000, 0x303E},   {0x3041, 0x3096},
    {0x3099, 0x30FF},   {0x3105, 0x312D},   {0x3131, 0x318E},   {0x3190, 0x31BA},   {0x31C0, 0x31E3},
    {0x31F0, 0x321E},   {0x3220, 0x3247},   {0x3250, 0x32FE},   {0x3300, 0x4DBF},   {0x4E00, 0xA48C},
    {0xA490, 0xA4C6},   {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},   {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},
    {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1B000, 0x1B001}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23A},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
}};
static_assert(std::is_sorted(DoubleWidth.begin(), DoubleWidth.end()));

char32_t firstScalar(std::u16string_view text)
{
    std::size_t i = 0;
    return misc::utf8::nextUtf16(text, i);
}
} // namespace

std::string_view elementTypeName(ElementType type)
{
    switch (type)
    {
        case ElementType::normal: return "normal";
        case ElementType::wideLeft: return "wideLeft";
        case ElementType::wideRight: return "wideRight";
        case ElementType::wideOrphan: return "wideOrphan";
        case ElementType::padding: return "padding";
        case ElementType::void_: return "void";
        case ElementType::tabular: return "tabular";
    }
    return "unknown";
}

namespace
{
bool lookUpDoubleWidth(char32_t scalar)
{
    auto it = std::upper_bound(DoubleWidth.begin(), DoubleWidth.end(), scalar,
                               [](char32_t s, const auto& range) { return s < range.first; });
    if (it != DoubleWidth.begin() && scalar <= std::prev(it)->second)
        return true;
    return scalar <= 0x10FFFF && utf8proc_charwidth(static_cast<utf8proc_int32_t>(scalar)) == 2;
}

// What printing asks of every character, for the Basic Multilingual Plane and for U+1F000-U+1FFFF (most
// emoji), one byte each, kept as they are first asked for, a block of 256 characters at a time: every
// character printed asks, and the searches behind the answers cost more than the character. Engines on
// several threads may fill a block at once; they write the same bytes.
class CharacterTable
{
  public:
    // Bits of an answer: the character takes two cells; its segmenter class is "other" or "extended
    // pictographic", classes that neither join nor extend anything.
    static constexpr std::uint8_t Wide = 1;
    static constexpr std::uint8_t Other = 2;
    static constexpr std::uint8_t Pictographic = 4;
    static constexpr std::uint8_t Plain = Other | Pictographic;
    // Where the table has no answer: ask the searches and the library.
    static constexpr std::uint8_t Unknown = 0x80;

    [[nodiscard, gnu::always_inline]] std::uint8_t get(char32_t scalar)
    {
        char32_t index = scalar;
        if (scalar >= Plane)
        {
            if (scalar < EmojiStart || scalar >= EmojiStart + EmojiCount)
                return Unknown;
            index = Plane + (scalar - EmojiStart);
        }
        if (!filled_[index / BlockSize].load(std::memory_order_acquire)) [[unlikely]]
            fill(index / BlockSize);
        return answers_[index].load(std::memory_order_relaxed);
    }

  private:
    static constexpr char32_t EmojiStart = 0x1F000;
    static constexpr char32_t Plane = 0x10000;
    static constexpr char32_t EmojiCount = 0x1000;
    static constexpr char32_t BlockSize = 256;
    static constexpr char32_t Count = Plane + EmojiCount;

    [[gnu::noinline]] void fill(char32_t block)
    {
        for (char32_t index = block * BlockSize; index < (block + 1) * BlockSize; ++index)
        {
            const char32_t scalar = index < Plane ? index : EmojiStart + (index - Plane);
            std::uint8_t answer = 0;
            if (scalar >= 0x1100 && lookUpDoubleWidth(scalar))
                answer |= Wide;
            // Surrogates are no characters: the library is asked about them, as about any other.
            if (scalar < 0xD800 || scalar > 0xDFFF)
            {
                const auto boundClass =
                    utf8proc_get_property(static_cast<utf8proc_int32_t>(scalar))->boundclass;
                if (boundClass == UTF8PROC_BOUNDCLASS_OTHER)
                    answer |= Other;
                else if (boundClass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC)
                    answer |= Pictographic;
            }
            answers_[index].store(answer, std::memory_order_relaxed);
        }
        filled_[block].store(true, std::memory_order_release);
    }

    std::array<std::atomic<std::uint8_t>, Count> answers_{};
    std::array<std::atomic<bool>, Count / BlockSize> filled_{};
};

CharacterTable characterTable;

[[gnu::always_inline]] inline bool isDoubleWidth(char32_t scalar, std::uint8_t answer)
{
    if (answer != CharacterTable::Unknown)
        return (answer & CharacterTable::Wide) != 0;
    return lookUpDoubleWidth(scalar);
}

// The segmenter class that a plain character's answer stands for.
[[gnu::always_inline]] inline std::int32_t plainClass(std::uint8_t answer)
{
    return answer & CharacterTable::Other ? UTF8PROC_BOUNDCLASS_OTHER
                                          : UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

[[gnu::always_inline]] inline bool isPlain(std::uint8_t answer)
{
    return answer != CharacterTable::Unknown && (answer & CharacterTable::Plain) != 0;
}

// graphemeBreak with the table's answers for both characters given.
[[gnu::always_inline]] inline bool graphemeBreak(char32_t previous, std::uint8_t previousAnswer,
                                                 char32_t next, std::uint8_t nextAnswer, std::int32_t& state)
{
    // Between two plain characters the library always allows a break and keeps the later one's class as
    // its state; it starts from the earlier one's class when it has no state yet.
    if (isPlain(nextAnswer) &&
        (state == UTF8PROC_BOUNDCLASS_OTHER || state == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC ||
         (state == UTF8PROC_BOUNDCLASS_START && isPlain(previousAnswer))))
    {
        state = plainClass(nextAnswer);
        return true;
    }
    utf8proc_int32_t s = state;
    const bool permitted = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                            static_cast<utf8proc_int32_t>(next), &s);
    state = s;
    return permitted;
}
} // namespace

bool isDoubleWidth(char32_t scalar)
{
    if (scalar < 0x1100)
        return false;
    return isDoubleWidth(scalar, characterTable.get(scalar));
}

bool isZeroWidth(char32_t scalar)
{
    return scalar == 0x200B || scalar == 0x200C || scalar == 0x200D || scalar == 0xFEFF;
}

std::string GridElement::description() const
{
    return "GridElement: " + std::string(elementTypeName(type)) + ", length " + std::to_string(length);
}

void GridElement::elements(std::u16string_view sequence, std::int32_t length, std::vector<GridElement>& into)
{
    if (sequence.empty())
        return;
    // Each cell is written in place, field by field: a cell put together on the stack and copied in was
    // read back whole right after its two narrower fields were stored, and that read stalled on every
    // character printed.
    const auto append = [&into](ElementType kind, std::int32_t units) {
        GridElement& cell = into.emplace_back();
        cell.type = kind;
        cell.length = units;
    };
    if (isDoubleWidth(firstScalar(sequence)))
    {
        append(ElementType::wideLeft, length);
        append(ElementType::wideRight, 0);
    }
    else
        append(ElementType::normal, length);
}

namespace
{
// The cells of one character of `units` UTF-16 units whose first scalar is `first`, with its answer.
[[gnu::always_inline]] inline void appendCells(std::vector<GridElement>& into, char32_t first,
                                               std::uint8_t answer, std::size_t units)
{
    const auto append = [&into](ElementType kind, std::int32_t length) {
        GridElement& cell = into.emplace_back();
        cell.type = kind;
        cell.length = length;
    };
    if (isDoubleWidth(first, answer))
    {
        append(ElementType::wideLeft, static_cast<std::int32_t>(units));
        append(ElementType::wideRight, 0);
    }
    else
        append(ElementType::normal, static_cast<std::int32_t>(units));
}

// A scalar of the text and the table's answer for it.
struct Scalar
{
    char32_t value = 0;
    std::uint8_t answer = 0;
};

// UTF-8 read scalar by scalar, each written to UTF-16 units as it is read. Text known to be well-formed
// (checked where it came in) is decoded without checking its bytes again. A flag rather than a second
// instantiation: twice the code, the print loop no longer had its cell appends inlined.
class Reader
{
  public:
    Reader(std::string_view text, char16_t* units, bool wellFormed)
        : text_(text), units_(units), at_(units), wellFormed_(wellFormed)
    {
    }

    [[nodiscard]] bool done() const { return offset_ == text_.size(); }
    // Units written so far.
    [[nodiscard]] std::size_t written() const { return static_cast<std::size_t>(at_ - units_); }

    [[gnu::always_inline]] Scalar next()
    {
        const auto* s = reinterpret_cast<const unsigned char*>(text_.data()) + offset_;
        char32_t scalar = s[0];
        if (scalar < 0x80)
            ++offset_;
        else if (wellFormed_)
        {
            const misc::utf8::Decoded known = misc::utf8::decodeKnownWellFormed(s);
            offset_ += known.length;
            scalar = known.scalar;
        }
        else
        {
            const misc::utf8::Decoded fast = misc::utf8::decodeWellFormed(s, text_.size() - offset_);
            if (fast.length > 0) [[likely]]
            {
                offset_ += fast.length;
                scalar = fast.scalar;
            }
            else
                scalar = decodeOther();
        }
        if (scalar >= 0x10000)
        {
            *at_++ = static_cast<char16_t>(0xD800 + ((scalar - 0x10000) >> 10));
            *at_++ = static_cast<char16_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF));
        }
        else
            *at_++ = static_cast<char16_t>(scalar);
        return {scalar, characterTable.get(scalar)};
    }

  private:
    // What the fast decoder leaves: the first bytes with narrower second bytes, and ill-formed subparts.
    [[gnu::noinline]] char32_t decodeOther()
    {
        const misc::utf8::Decoded d = misc::utf8::decode(text_, offset_);
        offset_ += d.length;
        const bool scalar = d.scalar <= 0x10FFFF && (d.scalar < 0xD800 || d.scalar > 0xDFFF);
        return scalar ? d.scalar : misc::utf8::ReplacementCharacter;
    }

    std::string_view text_;
    char16_t* units_;
    char16_t* at_;
    bool wellFormed_;
    std::size_t offset_ = 0;
};

// UTF-16 units already written, read scalar by scalar: the text printed with its leading part is read a
// second time, segmented from its start.
class Utf16Reader
{
  public:
    explicit Utf16Reader(std::u16string_view units) : units_(units) {}

    [[nodiscard]] bool done() const { return offset_ == units_.size(); }
    // Units read so far: where `Reader::written` stood after the same scalars.
    [[nodiscard]] std::size_t written() const { return offset_; }

    Scalar next()
    {
        const char32_t value = misc::utf8::nextUtf16(units_, offset_);
        return {value, characterTable.get(value)};
    }

  private:
    std::u16string_view units_;
    std::size_t offset_ = 0;
};

// The cells of the printed part, whose first character `first` starts at unit `start`, from the scalars
// after it to the end of the text; a character's cells once the next one starts. Inlined so that the
// reader's place stays in registers on the print path.
template <typename Source>
[[gnu::always_inline]] inline void appendPrinted(Source& source, Scalar first, std::size_t start,
                                                 std::vector<GridElement>& cells, TextLayout& layout)
{
    const std::size_t printedStart = start;
    Scalar previous = first;
    std::int32_t segmenter = 0;
    while (!source.done())
    {
        const std::size_t at = source.written();
        const Scalar c = source.next();
        if (graphemeBreak(previous.value, previous.answer, c.value, c.answer, segmenter))
        {
            appendCells(cells, first.value, first.answer, at - start);
            start = at;
            first = c;
        }
        previous = c;
    }
    const std::size_t end = source.written();
    appendCells(cells, first.value, first.answer, end - start);
    layout.lastStart = start - printedStart;
    layout.lastLength = end - start;
}

// Cells of `units` segmented from their start, as `misc::utf8::graphemeClusters` and
// `GridElement::elements` give them: for the rare text that is printed with a leading part that could
// not join anything (so there is a first character).
void cellsAfresh(std::u16string_view units, std::vector<GridElement>& cells, TextLayout& layout)
{
    Utf16Reader reader(units);
    const Scalar first = reader.next();
    appendPrinted(reader, first, 0, cells, layout);
}
} // namespace

bool graphemeBreak(char32_t previous, char32_t next, std::int32_t& state)
{
    return graphemeBreak(previous, characterTable.get(previous), next, characterTable.get(next), state);
}

TextLayout layOutText(std::string_view text, bool continued, char32_t& last, std::int32_t& state,
                      bool cutLeading, std::u16string& units, std::vector<GridElement>& cells,
                      bool wellFormed)
{
    // Never more units than bytes: two units come only from four bytes. Never more cells either: two
    // come only from a wide character, of three bytes or more. Room for them is made at once: a long text
    // would else move its cells again and again as they grow.
    units.resize(text.size());
    cells.clear();
    cells.reserve(text.size());
    TextLayout layout;
    Reader reader(text, units.data(), wellFormed);

    // The leading part: what continues the character before (the segmenter goes on from its place), or
    // marks that would join any character (the segmenter starts after a space).
    char32_t leadLast = continued ? last : U' ';
    std::uint8_t leadAnswer = characterTable.get(leadLast);
    std::int32_t leadState = continued ? state : 0;
    bool printing = false;
    Scalar first;
    while (!reader.done())
    {
        const std::size_t at = reader.written();
        const Scalar c = reader.next();
        std::int32_t next = leadState;
        if (graphemeBreak(leadLast, leadAnswer, c.value, c.answer, next))
        {
            layout.leading = at;
            first = c;
            printing = true;
            break;
        }
        leadLast = c.value;
        leadAnswer = c.answer;
        leadState = next;
    }
    if (continued)
    {
        last = leadLast;
        state = leadState;
    }
    if (!printing)
        layout.leading = reader.written();

    if (layout.leading > 0 && !cutLeading)
    {
        // The whole text is printed, segmented from its start.
        while (!reader.done())
            (void)reader.next();
        units.resize(reader.written());
        cellsAfresh(units, cells, layout);
        return layout;
    }

    // Nearly every text prints something; marked so, the compiler keeps the cell appends in the loop
    // inline instead of calling out for each one.
    if (printing) [[likely]]
        appendPrinted(reader, first, layout.leading, cells, layout);
    units.resize(reader.written());
    return layout;
}

} // namespace vavudud
