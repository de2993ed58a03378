#pragma once
// One row of the screen or the scrollback: its cells, and the characters it occupies in the engine's
// text storage.
//
// Every change of a line's cells is mirrored by a storage edit that the line asks its delegate (the
// engine) to schedule; the delegate then moves the character ranges of all following lines, so the
// model's positions always describe the storage as it will be once the scheduled edits have run.
// Running queue of the terminal only.

#include <VavuDudEngine/AttributedString.hpp>
#include <VavuDudEngine/GridElement.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vavudud
{

class Line;

// Ranges are (offset, length) from the line's start, made absolute by the delegate when it schedules.
class LineDelegate
{
  public:
    virtual ~LineDelegate() = default;
    // Text-kind run; `wideOffsets` (line-relative) get span 2.
    virtual void lineReplaceCharacters(Line& line, TextRange range, std::u16string_view text,
                                       const std::vector<TextRange>& wideOffsets) = 0;
    // Text-kind run of ASCII characters, one cell and one UTF-16 unit each.
    virtual void lineReplaceASCII(Line& line, TextRange range, std::string_view text) = 0;
    // `voids` void blanks put in at the line's end (`offset`), then the ASCII `text` after them: what
    // lineReplaceWithVoid and lineReplaceASCII of the two would record, told at once.
    virtual void lineAppendVoidsAndASCII(Line& line, std::int64_t offset, std::int64_t voids,
                                         std::string_view text) = 0;
    virtual void lineInsertPlainText(Line& line, std::u16string_view text, std::int64_t offset) = 0;
    virtual void lineReplaceWithOrphans(Line& line, TextRange range, std::int64_t count) = 0;
    virtual void lineReplaceWithTabular(Line& line, TextRange range, std::int64_t count) = 0;
    virtual void lineReplaceWithPadding(Line& line, TextRange range, std::int64_t count) = 0;
    virtual void lineReplaceWithVoid(Line& line, TextRange range, std::int64_t count) = 0;
    virtual void lineReplaceWithCharactersOf(Line& line, TextRange range, const Line& source,
                                             TextRange sourceRange) = 0;
    virtual void lineDeleteCharacters(Line& line, TextRange range) = 0;
    // Adds or removes the newline at the line's end.
    virtual void lineDidChangeWrap(Line& line) = 0;
    // Sets the paragraph style of the line's text; relocates nothing.
    virtual void lineDidChangeAutoWrap(Line& line) = 0;
};

class Line
{
  public:
    // An empty line; `storage` outlives it.
    Line(ElementStorage& storage, LineDelegate* lineDelegate);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    ElementStorage* elementStorage;
    TextRange characterRange;
    LineDelegate* delegate;
    Line* next = nullptr;
    Line* prev = nullptr;
    // Whether the view may soft-wrap this line's text.
    bool autoWrap = true;
    // Blanks before this column stay at a chunk's end. Set by an erase from the cursor: the blanks before
    // the cursor keep the colours they had, as the line's end alone takes the erase's (trimmed, blanks
    // written again there would take it). Set too by an erase to the left or of some characters in
    // a colour, whose blanks have it and the line's end not. Blanks after the column have the line end's
    // colour (put there as the cursor passed): trimmed or not, the line shows the same. It moves with the
    // cells inserted or deleted before it.
    std::int64_t keptBlanks = 0;
    // Whether the line's end may have a background of its own: made or erased while one was in force, or
    // taken from a blank. Blanks before it that an erase gave the default colours stay at a chunk's end,
    // or blanks put in again there would take its colour. While the line runs on: whether blanks it holds
    // may have taken such an end's colour, which they keep when the line has an end of its own again.
    bool colouredEnd = false;

    // Set while this line's text continues on the next line.
    [[nodiscard]] Line* nextWrapLine() const { return nextWrapLine_; }
    // Tells the delegate when the value changes.
    void setNextWrapLine(Line* line);
    // Changes the value without telling anyone (the storage already matches).
    void setNextWrapLineQuietly(Line* line) { nextWrapLine_ = line; }

    [[nodiscard]] std::int64_t cellCount() const { return static_cast<std::int64_t>(cells_.size()); }
    [[nodiscard]] GridElement& cell(std::int64_t column);
    [[nodiscard]] const GridElement& cell(std::int64_t column) const;

    // Blanks a chunk's end put at the end of a row that runs on (the engine's fill): how many of the last
    // cells they are, while the cells have not changed since. Inline for the check every chunk's end makes
    // on every line.
    void markWrapFill(std::int64_t count) { wrapFill_ = {revision_, count}; }
    [[nodiscard]] std::int64_t wrapFill() const
    {
        return wrapFill_.revision == revision_ ? wrapFill_.count : 0;
    }

    [[nodiscard]] std::int64_t characterOffset(std::int64_t column) const;
    // (offset, summed length) of columns [from, to) clamped to the line's cells.
    [[nodiscard]] TextRange characterRangeOfColumns(std::int64_t from, std::int64_t to) const;

    void splitWideCharacter(std::int64_t column);
    void insertCells(std::int64_t column, std::int64_t count, ElementType type);
    void fillCells(std::int64_t from, std::int64_t to, ElementType type);
    void removeCells(std::int64_t from, std::int64_t to);
    // Writes cells[f...] and their text (from UTF-16 offset `textOffset`, advanced) at `column`, up to
    // the exclusive column `limit`; answers how many cells were written. `unitCells`: the caller knows
    // every cell is a normal one of one unit, and the cells are not walked again to find that out.
    std::int64_t put(std::span<const GridElement> cells, std::size_t from, std::u16string_view text,
                     std::int64_t& textOffset, std::int64_t column, bool insert, std::int64_t limit,
                     bool unitCells);
    // The common case of put, without its general bookkeeping: overwrites columns [column, column + n)
    // with the n ASCII characters of `text` in normal cells, where the line has only one-unit cells and
    // `column` is inside its cells or right at their end (the line grows when the text runs past its
    // end). False, changing nothing, when the line is not like that.
    bool overwriteASCII(std::string_view text, std::int64_t column);
    // A print past the end of a line of one-unit cells (a line fed on below a scroll): `voids` (> 0) void
    // cells, then the ASCII characters of `text` in normal cells, at the line's end. The same cells and
    // records as insertCells of the voids and overwriteASCII after them, without the general steps of
    // either. False, changing nothing, when the line has other cells.
    bool appendASCIIAfterVoids(std::int64_t voids, std::string_view text);
    // Overwrites `count` cells from `column` with normal one-unit cells when the line holds only such cells
    // and already has all of these: no character moves, and nothing is told to the delegate (the caller
    // records the text). False, changing nothing, otherwise. Inline, so that a one-cell print gets it
    // with its count folded.
    bool overwriteUnitCells(std::int64_t column, std::int64_t count);
    // Attaches combining text to the cell before `column` (>= 1).
    void appendCombining(std::u16string_view text, std::int64_t column);
    // Copies columns [from, to) of `source`; cells are copied by value.
    void copyCells(Line& source, std::int64_t from, std::int64_t to);
    // Line-relative character ranges covered by every wideLeft cell at or after `column`.
    [[nodiscard]] std::vector<TextRange> wideCharacterOffsets(std::int64_t column) const;
    // Whether the line still wraps into the following line; clears a stale link.
    bool isWrapped();

    // Makes this line what a new one is, keeping its room for cells: a line that left the list may
    // serve again. Tells the delegate nothing.
    void reset();
    // reset(), with the room for cells counted among the storage's spare rows as a line that goes hands
    // it there: many lines kept for reuse hold no more cells than the spare rows would. Within their
    // limit the line keeps the row it counts (it serves again before any spare row would), past it the
    // row is freed.
    void recycle();
    // A line without room for cells takes a spare row, if there is one; a recycled one takes its own
    // back.
    void takeSpareRow();

    // Makes [first, last) the line's cells (reflow); the caller keeps the text storage right.
    void reassignCells(const GridElement* first, const GridElement* last);

  private:
    // Hands the room for cells to the storage's spare rows, within their limit.
    void giveRow();
    // Whether every cell is one UTF-16 unit long (no wide, combined or empty cells): then a column is
    // its own character offset. Worked out once per change of the cells; mostly known already, so only
    // the look at the cells is out of line.
    [[nodiscard]] bool hasOnlyUnitCells() const
    {
        return unitCheck_.revision == revision_ ? unitCheck_.unit : checkUnitCells();
    }
    [[nodiscard]] bool checkUnitCells() const;
    // Whether hasOnlyUnitCells() is known to be true without looking at the cells.
    [[nodiscard]] bool knownUnit() const;
    // After a change of cells: `stillUnit` when the line is known to have only unit cells afterwards.
    void cellsChanged(bool stillUnit);
    // Makes room for `extra` more cells.
    void makeRoom(std::size_t extra);
    // Inserts `count` copies of `cell` before `column`, counting them in the shared storage.
    void insertElements(std::int64_t column, std::int64_t count, GridElement cell);
    // Appends `count` copies of `cell`, for which there is room, from the storage's run of that blank.
    void appendElements(std::size_t count, GridElement cell);

    std::vector<GridElement> cells_;
    Line* nextWrapLine_ = nullptr;
    // Counts changes of this line's cells; every cell-changing operation above bumps it.
    std::uint64_t revision_ = 0;
    struct UnitCheck
    {
        std::uint64_t revision = ~std::uint64_t{0};
        bool unit = false;
    };
    mutable UnitCheck unitCheck_;
    struct WrapFill
    {
        std::uint64_t revision = ~std::uint64_t{0};
        std::int64_t count = 0;
    };
    WrapFill wrapFill_;
    // Set while the line's room for cells is counted among the storage's spare rows (recycled).
    bool spareRow_ = false;
};

inline bool Line::overwriteUnitCells(std::int64_t column, std::int64_t count)
{
    if (count <= 0 || column < 0 || column + count > cellCount() || !hasOnlyUnitCells())
        return false;
    std::fill_n(cells_.begin() + static_cast<std::ptrdiff_t>(column), count,
                GridElement{ElementType::normal, 1});
    cellsChanged(true);
    return true;
}

} // namespace vavudud
