#pragma once
// Cells of the screen model: a line's cells, with the bookkeeping all lines of one engine share.

#include <VavuDudEngine/AttributedString.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vavudud
{

enum class ElementType : std::uint8_t
{
    normal = 0,     // an ordinary cell: the composed character sequence written there
    wideLeft = 1,   // left half of a double-width character: holds the whole character
    wideRight = 2,  // right half: no characters
    wideOrphan = 3, // a half whose partner was cut away: one U+2592
    padding = 4,    // a blank made by the engine (scrolled or inserted blanks, gaps before a tab)
    void_ = 5,      // a blank for erased or never-written space before later content
    tabular = 6,    // a cell skipped by a horizontal tab
};

std::string_view elementTypeName(ElementType type);

// Whether the character starting with `scalar` takes two cells.
bool isDoubleWidth(char32_t scalar);
// The zero-width characters; classification still gives each of them a cell.
bool isZeroWidth(char32_t scalar);

// Trivial, so that rows of cells are copied and moved as blocks of memory: always made with both fields.
struct GridElement
{
    ElementType type;
    // UTF-16 units this cell contributes to the storage text.
    std::int32_t length;

    // "GridElement: <type>, length <n>"
    [[nodiscard]] std::string description() const;

    // Appends the cells of one composed character sequence of `length` UTF-16 units: a wideLeft and a
    // wideRight cell for a double-width character, one normal cell otherwise, nothing for an empty one.
    static void elements(std::u16string_view sequence, std::int32_t length, std::vector<GridElement>& into);

    friend bool operator==(const GridElement&, const GridElement&) = default;
};

// Whether the extended grapheme segmenter allows a break between `previous` and `next`, with its state
// in `state` (0 at the start of text), exactly as utf8proc answers. Characters that neither join nor
// extend anything (letters, CJK ideographs, most emoji) are answered from a table; the library is asked
// for everything else (marks, joiners, variation selectors, regional indicators, skin tones, Hangul).
[[nodiscard]] bool graphemeBreak(char32_t previous, char32_t next, std::int32_t& state);

// Where printed text goes, read in one pass over its bytes.
struct TextLayout
{
    // UTF-16 units at the start that continue the character before.
    std::size_t leading = 0;
    // Units from the start of the printed part: where its last character starts, and its length (0 when
    // nothing is printed).
    std::size_t lastStart = 0;
    std::size_t lastLength = 0;
};

// `text` (UTF-8; an ill-formed subpart reads as U+FFFD) into `units` (UTF-16) and `cells`, as the
// segmenter and `GridElement::elements` lay it out. The leading part continues the character whose last
// scalar and segmenter state are `last` and `state` (both then take that part in) when `continued`, else
// it is the marks that would combine with a character before. The cells are those of the printed part:
// the text after the leading part when `cutLeading`, else the whole text, segmented afresh. `wellFormed`:
// the text is known to be well-formed UTF-8, and its bytes are decoded without being checked.
TextLayout layOutText(std::string_view text, bool continued, char32_t& last, std::int32_t& state,
                      bool cutLeading, std::u16string& units, std::vector<GridElement>& cells,
                      bool wellFormed = false);

// One per engine, shared by its lines. Each line keeps its own row of cells, so that a write or a scroll
// moves only the cells of the lines it changes (one shared array would move every later line's cells on
// each insertion or removal); the storage counts the cells of all lines, what they cost in memory, and
// keeps the rows of lines that went, so that scrolling reuses their memory instead of allocating rows
// (up to a limit: a cleared screen does not hold its memory for ever).
struct ElementStorage
{
    std::int64_t cellCount = 0;
    std::vector<std::vector<GridElement>> spareRows;
    std::int64_t spareCapacity = 0; // cells the spare rows have room for
    std::int64_t rowCells = 0;      // room a row takes when it first gets cells: the screen's width
    static constexpr std::int64_t SpareCellLimit = std::int64_t{1} << 20;
    // Runs of one blank, by type, that a line copies its inserted blanks from: one block copy instead of
    // building each cell (a line fed on below a scroll takes a row of voids on every line).
    std::array<std::vector<GridElement>, 8> blankRuns; // by ElementType
    static constexpr std::size_t BlankRunLimit = 1024;
    // The wide characters' stretches of a write, reused: every write of other text gathers them.
    std::vector<TextRange> wideStretches;
};

} // namespace vavudud
