#include <VavuDudEngine/Engine.hpp>

#include <Misc/Utf8.hpp>

#include <VavuDudEngine/KeyEncoding.hpp>
#include <VelkCore/Fatal.hpp>

#include "StorageEdits.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <utility>

namespace vavudud
{

namespace
{

// A line that ends a paragraph and holds nothing but voids (its text erased, or blanks a reflow dealt to
// it) no longer continues the line before it, whose text ends there; that line may then be such a line
// in turn. A chunk's end would trim such a line to nothing and unlink it, so text written on it later
// would join the paragraph or not depending on whether a chunk ended first: it is unlinked at once.
void unlinkIfBlank(Line& line)
{
    for (Line* l = &line; !l->nextWrapLine() && l->prev && l->prev->nextWrapLine() == l; l = l->prev)
    {
        for (std::int64_t c = 0; c < l->cellCount(); ++c)
            if (l->cell(c).type != ElementType::void_)
                return;
        l->prev->setNextWrapLine(nullptr);
    }
}

// After cells were removed from `line`: the storage cannot hold a paragraph that runs on into a line
// without cells (its text would simply end there), so the view would show one row fewer than the
// engine has lines. A line left without cells neither continues the line before it nor runs on.
void unlinkIfEmpty(Line& line)
{
    if (line.cellCount() != 0)
        return;
    line.setNextWrapLine(nullptr);
    unlinkIfBlank(line);
}

// The view starts a row only where the next character does not fit: a line that runs on with room left
// for the next line's first character (a wide one that did not fit was overwritten since, or erased)
// gets blanks up to the edge, which it shows anyway. Where a wide character is back at the next line's
// start, a single blank put there so goes again while the row is as the fill left it: what the row holds
// does not depend on whether a chunk ended while another character stood there. Blanks of the row's own
// (a reflow's, an erase's, in their colours) stay.
[[gnu::noinline]] void settleWrappedRowEnd(Line& line, std::int64_t columns)
{
    const Line& next = *line.nextWrapLine();
    const std::int64_t span = next.cellCount() > 0 && next.cell(0).type == ElementType::wideLeft ? 2 : 1;
    const std::int64_t count = line.cellCount();
    if (count < columns)
    {
        if (count + span <= columns)
        {
            line.insertCells(count, columns - count, ElementType::void_);
            line.markWrapFill(columns - count);
        }
    }
    else if (span == 2 && count == columns && line.wrapFill() == 1)
        line.removeCells(columns - 1, columns);
}

// It runs for every line at every chunk's end and for every line a scroll passes into the scrollback:
// inlined, most calls end at its first tests (a row that does not run on, or a full one without a fill).
[[gnu::always_inline]] inline void fillWrappedRow(Line& line, std::int64_t columns)
{
    if (!line.nextWrapLine())
        return;
    if (line.cellCount() >= columns && (line.cellCount() > columns || line.wrapFill() == 0))
        return;
    settleWrappedRowEnd(line, columns);
}

// Appends `text` as UTF-8, whole scalars only, as far as `to` still has room within `bound` bytes.
void appendBounded(std::string& to, std::u16string_view text, std::size_t bound)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t before = to.size();
        misc::utf8::append(to, misc::utf8::nextUtf16(text, i));
        if (to.size() > bound)
        {
            to.resize(before);
            return;
        }
    }
}

// The last scalar of `cluster` (one character, UTF-16) and the segmenter's state after it, segmented from
// the character's start as in one piece.
void endOfCluster(std::u16string_view cluster, char32_t& last, std::int32_t& state)
{
    std::size_t i = 0;
    last = misc::utf8::nextUtf16(cluster, i);
    state = 0;
    while (i < cluster.size())
    {
        const char32_t c = misc::utf8::nextUtf16(cluster, i);
        (void)graphemeBreak(last, c, state);
        last = c;
    }
}

// Void cells on `line` up to column `x`, as every chunk's end leaves the cursor's line.
void padTo(Line& line, std::int64_t x)
{
    if (x > line.cellCount())
        line.insertCells(line.cellCount(), x - line.cellCount(), ElementType::void_);
}

// Whether `line` holds blanks (voids) alone.
bool onlyVoids(const Line& line)
{
    for (std::int64_t column = 0; column < line.cellCount(); ++column)
        if (line.cell(column).type != ElementType::void_)
            return false;
    return true;
}

// A text to print in place: a string, or one character, whose length is then known at compile time.
std::int64_t unitCount(std::string_view text) { return static_cast<std::int64_t>(text.size()); }
constexpr std::int64_t unitCount(char /*c*/) { return 1; }
} // namespace

Engine::Engine(const Font& font, const Theme& theme, winsize gridSize, bool useThinStrokes, int maxScrollback)
    : gridSize_(gridSize), maxScrollback_(maxScrollback), theme_(theme), colorPalette_(theme.palette),
      useThinStrokes_(useThinStrokes),
      storage_(std::make_shared<Storage>(font, theme.textColor, theme.boldColor(), theme.backgroundColor,
                                         theme.palette, useThinStrokes))
{
    editsPool_ = std::make_shared<StorageEditsPool>();
    elementStorage_.rowCells = columns();
    fillTabStops();
    lines_.insert(makeLine(), 0);
}

Engine::~Engine() = default;

std::unique_ptr<Line> Engine::makeLine()
{
    if (spareLines_.empty())
        return std::make_unique<Line>(elementStorage_, this);
    std::unique_ptr<Line> line = std::move(spareLines_.back());
    spareLines_.pop_back();
    line->takeSpareRow();
    return line;
}

void Engine::fillTabStops()
{
    tabStops_.reset();
    for (int c = 0; c < TabStopLimit; c += 8)
        tabStops_.set(static_cast<std::size_t>(c));
}

bool Engine::isTabStop(std::int64_t column) const
{
    return column >= 0 && column < TabStopLimit && tabStops_.test(static_cast<std::size_t>(column));
}

void Engine::schedule(std::function<void()> action)
{
    if (delegate_)
        delegate_->appendCommit(std::move(action));
}

StorageEdits& Engine::openEditsAndRendition()
{
    // Most come for the rendition alone, to a record that is still open: that test as edits() makes it.
    StorageEdits& open = openEdits_ && commitCounter_ && openSequence_ &&
                                 commitCounter_->load(std::memory_order_acquire) == *openSequence_
                             ? *openEdits_
                             : openEdits();
    // Only the rendition in force when something is edited matters: a run of SGR changes is recorded once.
    if (renditionPending_)
    {
        renditionPending_ = false;
        open.setRendition(styles_, foreground_, background_);
    }
    return open;
}

StorageEdits& Engine::openEdits()
{
    if (openEdits_ && delegate_ && openSequence_ &&
        (commitCounter_ ? commitCounter_->load(std::memory_order_acquire) == *openSequence_
                        : delegate_->commitSequence() == openSequence_))
        return *openEdits_;
    openEdits_ = editsPool_->take(openEdits_.get());
    openSequence_.reset();
    if (delegate_)
    {
        schedule([storage = storage_, edits = openEdits_] { edits->apply(*storage); });
        openSequence_ = delegate_->commitSequence();
    }
    return *openEdits_;
}

void Engine::relocateAfter(Line& changed)
{
    // Only `changed` moved its end: once a line already starts where it should, so do all after it.
    for (Line* line = changed.next; line; line = line->next)
    {
        const Line* prev = line->prev;
        const std::int64_t location = prev->characterRange.end() + (prev->nextWrapLine() ? 0 : 1);
        if (line->characterRange.location == location)
            return;
        line->characterRange.location = location;
    }
}

void Engine::relocate(Line* from)
{
    for (Line* line = from; line; line = line->next)
    {
        const Line* prev = line->prev;
        line->characterRange.location =
            prev ? prev->characterRange.end() + (prev->nextWrapLine() ? 0 : 1) : 0;
    }
}

void Engine::cursorRowMissing() { velk::fatal("Engine: the cursor row has no line"); }

std::int64_t Engine::cursorLocation() const
{
    const Line& line = currentLine();
    return line.characterRange.location + line.characterOffset(cursor_.x);
}

std::int64_t Engine::cursorCharacterLocation() const
{
    const Line& line = currentLine();
    const std::int64_t location = cursorLocation();
    // A right half always follows its left half, which holds the character.
    if (cursor_.x > 0 && cursor_.x < line.cellCount() && line.cell(cursor_.x).type == ElementType::wideRight)
        return location - line.cell(cursor_.x - 1).length;
    return location;
}

Engine::Margin Engine::horizontalMargin()
{
    if (!horizontalMargin_)
        horizontalMargin_ = Margin{0, columns()};
    return *horizontalMargin_;
}

Engine::Margin Engine::verticalMargin()
{
    if (!verticalMargin_)
        verticalMargin_ = Margin{0, rows()};
    return *verticalMargin_;
}

bool Engine::horizontalMarginInForce()
{
    return allowsHorizontalMargin_ && horizontalMargin() != Margin{0, columns()};
}

void Engine::setAllowsHorizontalMargin(bool allows)
{
    allowsHorizontalMargin_ = allows;
    if (!allows)
        horizontalMargin_ = Margin{0, columns()};
}

// ---------------------------------------------------------------- LineDelegate

void Engine::lineReplaceCharacters(Line& line, TextRange range, std::u16string_view text,
                                   const std::vector<TextRange>& wideOffsets)
{
    const std::int64_t base = line.characterRange.location;
    std::vector<TextRange>& wide = wideStretches_;
    wide.clear();
    for (const TextRange& w : wideOffsets)
        wide.push_back({base + w.location, w.length});
    edits().replace({base + range.location, range.length}, text, wide);
    relocateAfter(line);
}

void Engine::lineReplaceASCII(Line& line, TextRange range, std::string_view text)
{
    edits().replaceASCII({line.characterRange.location + range.location, range.length}, text);
    if (range.length != static_cast<std::int64_t>(text.size()))
        relocateAfter(line);
}

void Engine::lineAppendVoidsAndASCII(Line& line, std::int64_t offset, std::int64_t voids,
                                     std::string_view text)
{
    edits().appendVoidsAndASCII(line.characterRange.location + offset, voids, text);
    relocateAfter(line);
}

void Engine::lineInsertPlainText(Line& line, std::u16string_view text, std::int64_t offset)
{
    // Combining text takes the attributes of the character it joins.
    edits().insertPlain(line.characterRange.location + offset, text);
    relocateAfter(line);
}

void Engine::lineReplaceWithOrphans(Line& line, TextRange range, std::int64_t count)
{
    edits().replaceWithOrphans({line.characterRange.location + range.location, range.length}, count);
    relocateAfter(line);
}

void Engine::lineReplaceWithTabular(Line& line, TextRange range, std::int64_t count)
{
    edits().replaceWithBlanks({line.characterRange.location + range.location, range.length}, count,
                              RunKind::tabular);
    relocateAfter(line);
}

void Engine::lineReplaceWithPadding(Line& line, TextRange range, std::int64_t count)
{
    edits().replaceWithBlanks({line.characterRange.location + range.location, range.length}, count,
                              RunKind::padding);
    relocateAfter(line);
}

void Engine::lineReplaceWithVoid(Line& line, TextRange range, std::int64_t count)
{
    edits().replaceWithBlanks({line.characterRange.location + range.location, range.length}, count,
                              RunKind::void_);
    relocateAfter(line);
}

void Engine::lineReplaceWithCharactersOf(Line& line, TextRange range, const Line& source,
                                         TextRange sourceRange)
{
    edits().replaceWithCopy({line.characterRange.location + range.location, range.length},
                            {source.characterRange.location + sourceRange.location, sourceRange.length});
    relocateAfter(line);
}

void Engine::lineDeleteCharacters(Line& line, TextRange range)
{
    edits().erase({line.characterRange.location + range.location, range.length});
    relocateAfter(line);
}

void Engine::lineDidChangeWrap(Line& line)
{
    if (!line.next)
        return;
    if (!line.nextWrapLine() && background_ != Rendition{})
        padCursorRowBeforeItsEnd(line);
    const std::int64_t end = line.characterRange.end();
    if (!line.nextWrapLine())
    {
        edits().insertNewlines(end, 1);
        // Blanks put in before the row ran on took the colours of its end then (or of the end of the line
        // a reflow dealt them from).
        const bool colouredBlanks = line.colouredEnd;
        // A row of blanks alone (the rest of its paragraph blanked) keeps their colour only until a
        // chunk's end trims them; then the line end paints their place, and blanks put in again before it
        // take its colour. It takes theirs, so that the row shows the same either way. Not after text:
        // cells pushed on past the edge later would change what the row ended with at this point.
        line.colouredEnd = background_ != Rendition{};
        // The blanks the row already has keep their colours before an end that takes the one in force,
        // coloured or not: a chunk's end would otherwise trim them, and blanks put in again would take
        // the end's.
        if (line.colouredEnd || colouredBlanks)
            line.keptBlanks = std::max(line.keptBlanks, line.cellCount());
        if (line.cellCount() > 0 && onlyVoids(line))
        {
            edits().newlineBackgroundOfBlank(end);
            line.colouredEnd = true; // whichever colour that blank has
        }
    }
    else
        edits().erase({end, 1});
    relocateAfter(line);
    // A line of the scrollback that stops running on loses the blanks that filled its row to the edge,
    // as a chunk's end trims them on the screen. Whether it had them depended on whether a chunk had
    // ended while it ran on.
    if (!line.nextWrapLine() && line.characterRange.location < lineAt(topIndex()).characterRange.location)
        removeTrailingVoids(line, 0);
}

void Engine::padCursorRowBeforeItsEnd(Line& line)
{
    // The cursor's row, short of the cursor, stops running on while a colour is in force: a chunk's end
    // before this would have put blanks up to the cursor while the row ran on, in the default colours,
    // and they would stay before the coloured end. Put in after it, they would take the end's colour.
    // They go in now, so that the row's colours do not depend on whether a chunk ended before.
    const std::size_t index = topIndex() + static_cast<std::size_t>(cursor_.y);
    if (index < lines_.size() && &lines_[index] == &line)
        padTo(line, cursor_.x);
}

void Engine::lineDidChangeAutoWrap(Line& line)
{
    schedule([storage = storage_, range = line.characterRange, autoWrap = line.autoWrap] {
        storage->addAttribute(
            NSParagraphStyleAttributeName,
            ParagraphStyle{autoWrap ? LineBreakMode::charWrapping : LineBreakMode::clipping}, range);
    });
}

// ---------------------------------------------------------------- line list

void Engine::insertLines(std::size_t at, std::int64_t count, bool trim)
{
    if (count <= 0)
        return;
    if (at > lines_.size())
        velk::fatal("Engine: line insertion past the end of the list");
    std::int64_t location = 0;
    if (at >= 1)
    {
        Line& before = lineAt(at - 1);
        before.setNextWrapLine(nullptr);
        unlinkIfBlank(before);
        location = before.characterRange.end() + 1;
    }
    for (std::int64_t i = 0; i < count; ++i)
    {
        lines_.insert(makeLine(), at + static_cast<std::size_t>(i));
        lineAt(at + static_cast<std::size_t>(i)).colouredEnd = background_ != Rendition{};
    }
    relocate(&lineAt(at));
    edits().insertNewlines(location, count);
    if (trim)
        trimScrollback();
}

void Engine::removeLines(std::size_t from, std::size_t to, std::size_t spareLimit)
{
    if (from >= to)
        return;
    if (to > lines_.size())
        velk::fatal("Engine: line removal past the end of the list");
    Line& first = lineAt(from);
    Line& last = lineAt(to - 1);
    if (first.prev)
    {
        first.prev->setNextWrapLine(nullptr);
        unlinkIfBlank(*first.prev);
    }
    const std::int64_t start = first.characterRange.location;
    const std::int64_t end =
        last.characterRange.end() + (!last.nextWrapLine() && (first.prev || last.next) ? 1 : 0);
    // The removed lines take their cells with them; a few stay as spares, emptied.
    Line* after = last.next;
    const bool savedRowGoes = savedRowIn(from, to);
    const std::size_t spares = spareLines_.size();
    if (spares + (to - from) <= SpareLineLimit)
    {
        lines_.removeSubrange(from, to, spareLines_);
        for (std::size_t i = spares; i < spareLines_.size(); ++i)
            spareLines_[i]->reset();
    }
    else if (spares + (to - from) <= spareLimit)
    {
        // Past the few kept with their cells, lines kept as shells: their rows go where a deleted line's
        // would.
        lines_.removeSubrange(from, to, spareLines_);
        for (std::size_t i = spares; i < spareLines_.size(); ++i)
            spareLines_[i]->recycle();
    }
    else
        lines_.removeSubrange(from, to);
    relocate(after);
    edits().erase({start, end - start});
    if (savedRowGoes)
        savedRowTakenBy(from);
}

// ---------------------------------------------------------------- cursor

void Engine::setCursor(std::int64_t x, std::int64_t y)
{
    const Coord old = cursor_;
    cursor_ = {x, y};
    cursorDidMove(old.x, old.y);
}

void Engine::cursorLanded(std::int64_t fromX, std::int64_t fromY)
{
    clusterOpen_ = false;
    // Mostly the cursor lands on a cell its row already has. The rest is kept out of line, so that this
    // check, made on every move, sets up nothing for it.
    const bool rowMissing = cursor_.y != fromY && static_cast<std::int64_t>(lines_.size()) < cursor_.y + 1;
    const bool columnMoved = cursor_.x != fromX;
    if (rowMissing || (columnMoved && currentLine().cellCount() < cursor_.x)) [[unlikely]]
        extendToCursor(rowMissing, columnMoved);
}

void Engine::cursorDidMove(std::int64_t fromX, std::int64_t fromY)
{
    cursor_.x = std::min(cursor_.x, columns());
    cursor_.y = std::min(cursor_.y, rows() - 1);
    cursorLanded(fromX, fromY);
}

void Engine::extendToCursor(bool rowMissing, bool columnMoved)
{
    if (rowMissing)
        insertLines(lines_.size(), cursor_.y + 1 - static_cast<std::int64_t>(lines_.size()), true);
    if (!columnMoved)
        return;
    Line& line = currentLine();
    if (line.cellCount() < cursor_.x)
        line.insertCells(line.cellCount(), cursor_.x - line.cellCount(), ElementType::void_);
}

void Engine::cursorUp(std::int64_t n)
{
    n = boundHostNumber(n);
    if (n < 1)
        return;
    const Margin v = verticalMargin();
    std::int64_t y = std::max<std::int64_t>(std::min(cursor_.y - n, rows() - 1), 0);
    if (cursor_.y >= v.lower)
        y = std::max(y, v.lower);
    setCursor(cursor_.x, y);
}

void Engine::cursorDown(std::int64_t n)
{
    n = boundHostNumber(n);
    if (n < 1)
        return;
    const Margin v = verticalMargin();
    std::int64_t y = std::max<std::int64_t>(std::min(cursor_.y + n, rows() - 1), 0);
    if (cursor_.y <= v.upper - 1)
        y = std::min(y, v.upper - 1);
    setCursor(cursor_.x, y);
}

void Engine::cursorForward(std::int64_t n)
{
    n = boundHostNumber(n);
    if (n < 1)
        return;
    const Margin h = horizontalMargin();
    const std::int64_t limit = cursor_.x > h.upper - 1 ? columns() - 1 : h.upper - 1;
    setCursor(std::min(cursor_.x + n, limit), cursor_.y);
}

void Engine::cursorBackward(std::int64_t n)
{
    n = boundHostNumber(n);
    if (n < 1)
        return;
    const Margin h = horizontalMargin();
    std::int64_t x = cursor_.x;
    std::int64_t y = cursor_.y;
    if (horizontalMarginInForce())
    {
        const std::int64_t floor = x < h.lower ? 0 : h.lower;
        x = std::max(x - n, floor);
    }
    else
    {
        while (n > 0)
        {
            if (x > 0)
            {
                const std::int64_t step = std::min(n, x);
                x -= step;
                n -= step;
                continue;
            }
            const auto above = static_cast<std::int64_t>(topIndex()) + y - 1;
            if (y == 0 || above < 0 || !lineAt(static_cast<std::size_t>(above)).isWrapped())
                break;
            x = h.upper - 1;
            y -= 1;
            n -= 1;
        }
    }
    setCursor(x, y);
}

void Engine::cursorTo(std::int64_t column, std::int64_t row)
{
    // The margins only count in origin mode, which is rare: without it they are not looked up.
    if (has(TerminalFlags::originMode)) [[unlikely]]
    {
        cursorToInOriginMode(column, row);
        return;
    }
    // Past the right edge the cursor stands on the last column, with no wrap pending. Nothing is added to
    // the host's numbers here, so they need no bound. The commonest move of a full-screen program: made
    // in one piece, with no call on the way that returns, so that it sets up no frame.
    const Coord from = cursor_;
    cursor_.x = column >= 0 ? std::min(column, columns() - 1) : std::min(from.x, columns());
    cursor_.y = std::min(row >= 0 ? row : from.y, rows() - 1);
    cursorLanded(from.x, from.y);
}

void Engine::cursorToInOriginMode(std::int64_t column, std::int64_t row)
{
    column = boundHostNumber(column);
    row = boundHostNumber(row);
    std::int64_t x = cursor_.x;
    std::int64_t y = cursor_.y;
    if (column >= 0)
    {
        const Margin h = horizontalMargin();
        x = std::clamp(column + h.lower, h.lower, h.upper - 1);
    }
    if (row >= 0)
    {
        const Margin v = verticalMargin();
        y = std::clamp(row + v.lower, v.lower, v.upper - 1);
    }
    setCursor(x, y);
}

void Engine::cursorToPrevTabStop(std::int64_t n)
{
    n = boundHostNumber(n);
    std::int64_t x = cursor_.x;
    const Margin h = horizontalMargin();
    for (std::int64_t i = 0; i < n; ++i)
    {
        std::int64_t stop = 0;
        for (std::int64_t c = x - 1; c >= 0; --c)
            if (isTabStop(c))
            {
                stop = c;
                break;
            }
        if (has(TerminalFlags::originMode))
            stop = std::max(stop, h.lower);
        if (stop == x)
            break;
        x = stop;
    }
    setCursor(x, cursor_.y);
}

void Engine::carriageReturn()
{
    const Margin h = horizontalMargin();
    std::int64_t x = h.lower;
    if (!has(TerminalFlags::originMode) && cursor_.x < h.lower)
        x = 0;
    setCursor(x, cursor_.y);
}

void Engine::lineFeed()
{
    const Margin v = verticalMargin();
    if (cursor_.y + 1 == v.upper)
    {
        const Margin h = horizontalMargin();
        if (horizontalMarginInForce() && !(h.lower <= cursor_.x && cursor_.x < h.upper))
            return;
        scrollUp(1);
        return;
    }
    setCursor(cursor_.x, cursor_.y + 1);
}

void Engine::nextLine()
{
    lineFeed();
    carriageReturn();
}

void Engine::reverseLineFeed()
{
    const Margin v = verticalMargin();
    if (cursor_.y != v.lower)
    {
        setCursor(cursor_.x, std::max<std::int64_t>(cursor_.y - 1, 0));
        return;
    }
    const Margin h = horizontalMargin();
    if (horizontalMarginInForce() && !(h.lower <= cursor_.x && cursor_.x < h.upper))
        return;
    scrollDown(1);
}

void Engine::backspace()
{
    const Margin h = horizontalMargin();
    if (cursor_.x == columns() && has(TerminalFlags::autoWrapMode) && has(TerminalFlags::reverseAutoWrapMode))
    {
        setCursor(h.upper - 1, cursor_.y);
        return;
    }
    if (canReverseWrap())
    {
        setCursor(h.upper - 1, cursor_.y - 1);
        return;
    }
    if (cursor_.x == h.lower || cursor_.x == 0)
        return;
    setCursor(cursor_.x - (cursor_.x == columns() ? 2 : 1), cursor_.y);
}

bool Engine::canReverseWrap() const
{
    auto* self = const_cast<Engine*>(this);
    const Margin h = self->horizontalMargin();
    const Margin v = self->verticalMargin();
    if (!has(TerminalFlags::autoWrapMode))
        return false;
    if (!(cursor_.x == h.lower || cursor_.x == 0) || cursor_.y == v.lower || cursor_.y == 0)
        return false;
    if (has(TerminalFlags::reverseAutoWrapMode))
        return true;
    return !allowsHorizontalMargin_ && lineWrapsIntoLineAt(topIndex() + static_cast<std::size_t>(cursor_.y));
}

bool Engine::lineWrapsIntoLineAt(std::size_t index) const
{
    if (index < 1 || index >= lines_.size())
        return false;
    return lineAt(index - 1).isWrapped();
}

Coord Engine::coordinate(std::int64_t p) const
{
    const auto count = static_cast<std::int64_t>(lines_.size());
    for (std::int64_t i = count - 1; i >= 0; --i)
    {
        const Line& line = lineAt(static_cast<std::size_t>(i));
        if (line.characterRange.location > p)
            continue;
        // An empty line that a line wraps into is a paragraph's surplus after a reflow: the location
        // is the end of the paragraph's text, which the storage shows on the line before.
        if (line.characterRange.length == 0 && line.prev && line.prev->nextWrapLine() == &line)
            continue;
        const std::int64_t d = p - line.characterRange.location;
        std::int64_t x = 0;
        if (d >= line.characterRange.length)
            x = line.cellCount();
        else if (d > 0)
        {
            std::int64_t sum = 0;
            while (x < line.cellCount() && sum < d)
                sum += line.cell(x++).length;
            // A right half holds no characters: the position after a wide character is past it.
            while (x < line.cellCount() && line.cell(x).length == 0)
                ++x;
        }
        const std::int64_t k = count - 1 - i;
        const std::int64_t y = count >= rows() ? rows() - 1 - k : count - 1 - k;
        return {x, std::max<std::int64_t>(y, 0)};
    }
    return {0, 0};
}

// ---------------------------------------------------------------- editing

bool Engine::cursorInsideMargins()
{
    // At the pending-wrap position the cursor counts as on the last column.
    const std::int64_t c = cursor_.x == columns() ? columns() - 1 : cursor_.x;
    const Margin h = horizontalMargin();
    const Margin v = verticalMargin();
    return c >= h.lower && c < h.upper && cursor_.y >= v.lower && cursor_.y < v.upper;
}

void Engine::scrollBelowCursor(std::int64_t n, bool up)
{
    if (n < 1 || !cursorInsideMargins())
        return;
    // The region shrinks to start at the cursor for this one scroll, then the margin is put back as it
    // was (including not yet read).
    const auto saved = verticalMargin_;
    verticalMargin_ = Margin{cursor_.y, verticalMargin().upper};
    scrollRegion(n, up);
    verticalMargin_ = saved;
}

void Engine::insertLinesAtCursor(std::int64_t n) { scrollBelowCursor(boundHostNumber(n), false); }

void Engine::deleteLinesAtCursor(std::int64_t n) { scrollBelowCursor(boundHostNumber(n), true); }

void Engine::scrollUp(std::int64_t n) { scrollRegion(boundHostNumber(n), true); }

void Engine::scrollDown(std::int64_t n) { scrollRegion(boundHostNumber(n), false); }

void Engine::scrollRegion(std::int64_t n, bool up)
{
    if (n <= 0)
        return;
    const Margin v = verticalMargin();
    const Margin h = horizontalMargin();
    const std::size_t top = topIndex();
    const std::size_t a = top + static_cast<std::size_t>(v.lower);
    const std::size_t b = top + static_cast<std::size_t>(v.upper);
    if (lines_.size() < b)
        insertLines(lines_.size(), static_cast<std::int64_t>(b - lines_.size()), true);

    // Counts come from the host unbounded. Past the region's height every further row is blank
    // anyway, and past the screen plus the scrollback limit every kept line is blank, so larger counts
    // change nothing but the time and memory spent.
    const auto regionHeight = static_cast<std::int64_t>(b - a);
    if (horizontalMarginInForce())
    {
        n = std::min(n, regionHeight);
        // Rows are copied cell by cell, blanks at their ends too, which would then stay as a chunk's end
        // leaves a row (copied as blanks of the row's own, or not there and made anew): first the rows
        // are made what a chunk's end makes them, wherever one ended.
        settleLines(a, b);
        // Copies the margin columns of `source` into `line`; the copied rows no longer wrap at the edges
        // the margin touches.
        const auto copyRow = [&](Line& line, Line& source) {
            line.copyCells(source, h.lower, h.upper);
            if (h.upper == columns())
                line.setNextWrapLine(nullptr);
            if (h.lower == 0 && line.prev)
            {
                line.prev->setNextWrapLine(nullptr);
                unlinkIfBlank(*line.prev);
            }
            unlinkIfBlank(line);
        };
        for (std::int64_t pass = 0; pass < n; ++pass)
        {
            if (up)
            {
                for (std::size_t i = a; i + 1 < b; ++i)
                    copyRow(lineAt(i), *lineAt(i).next);
                lineAt(b - 1).fillCells(h.lower, h.upper, ElementType::padding);
            }
            else
            {
                for (std::size_t i = b - 1; i > a; --i)
                    copyRow(lineAt(i), *lineAt(i).prev);
                lineAt(a).fillCells(h.lower, h.upper, ElementType::padding);
            }
        }
        if (h.upper == columns())
            lineAt(up ? b - 1 : a).setNextWrapLine(nullptr);
        return;
    }

    if (up && v.lower == 0 && v.upper == rows())
    {
        // The top lines pass into the scrollback: nothing is copied. They leave the chunk's end-of-chunk
        // care, so they are made what a chunk's end would have made them now.
        const std::int64_t count = std::min<std::int64_t>(n, rows() + std::max(maxScrollback_, 0));
        settleLines(top, std::min(lines_.size(), top + static_cast<std::size_t>(count)));
        insertLines(b, count, true);
        return;
    }
    const auto count = std::min(n, regionHeight);
    if (up && (a == 0 || !wrapsAcross(lineAt(a - 1))))
    {
        rotateRegionUp(a, b, count);
        return;
    }
    if (up)
    {
        insertLines(b, count, false);
        removeLines(a, a + static_cast<std::size_t>(count));
    }
    else
    {
        insertLines(a, count, false);
        removeLines(b, b + static_cast<std::size_t>(count));
    }
}

bool Engine::wrapsAcross(const Line& line)
{
    return line.nextWrapLine() || (line.prev && line.prev->nextWrapLine() == &line);
}

void Engine::rotateRegionUp(std::size_t a, std::size_t b, std::int64_t count)
{
    // insertLines(b, count) then removeLines(a, a + count), with the same records in the same order, but
    // the lines scrolled out are emptied and put back as the lines scrolled in: no line is taken from the
    // spares or handed back, and the locations are set once. The line above the region neither runs on
    // nor is run into (the caller checked), so the removal's unlinking there does nothing, and nothing
    // between the two reads a line below the region.
    Line& before = lineAt(b - 1);
    before.setNextWrapLine(nullptr);
    unlinkIfBlank(before);
    const std::int64_t location = before.characterRange.end() + 1;
    edits().insertNewlines(location, count);

    const auto middle = a + static_cast<std::size_t>(count);
    const Line& last = lineAt(middle - 1);
    const std::int64_t start = lineAt(a).characterRange.location;
    // The removed lines are always followed by one (kept or just put in).
    const std::int64_t end = last.characterRange.end() + (last.nextWrapLine() ? 0 : 1);
    const bool coloured = background_ != Rendition{};
    const bool savedRowGoes = savedRowIn(a, middle);
    for (std::size_t i = a; i < middle; ++i)
    {
        Line& line = lineAt(i);
        line.reset();
        line.colouredEnd = coloured;
    }
    lines_.rotate(a, middle, b);
    // What relocate() would find, from what moved: the kept lines move up by the removed text, the new
    // ones follow the last of them one line end apart, and the lines below the region move by the
    // difference.
    const std::int64_t removed = end - start;
    const std::size_t fresh = b - static_cast<std::size_t>(count);
    for (std::size_t i = a; i < fresh; ++i)
        lineAt(i).characterRange.location -= removed;
    std::int64_t next = location - removed;
    for (std::size_t i = fresh; i < b; ++i)
        lineAt(i).characterRange.location = next++;
    for (std::size_t i = b; i < lines_.size(); ++i)
        lineAt(i).characterRange.location += count - removed;
    edits().erase({start, removed});
    if (savedRowGoes)
        savedRowTakenBy(a);
}

void Engine::insertCells(std::int64_t n)
{
    n = boundHostNumber(n);
    if (n <= 0 || !cursorInsideMargins())
        return;
    const Margin h = horizontalMargin();
    n = std::min(n, h.upper - cursor_.x);
    if (n <= 0)
        return; // at the pending-wrap position nothing changes
    Line& line = currentLine();
    if (!horizontalMarginInForce())
        line.setNextWrapLine(nullptr);
    line.removeCells(h.upper - n, h.upper);
    if (cursor_.x > line.cellCount())
        line.insertCells(line.cellCount(), cursor_.x - line.cellCount(), ElementType::void_);
    line.insertCells(cursor_.x, n, ElementType::padding);
}

void Engine::deleteCells(std::int64_t n)
{
    n = boundHostNumber(n);
    if (n <= 0 || !cursorInsideMargins())
        return;
    const Margin h = horizontalMargin();
    n = std::min(n, h.upper - cursor_.x);
    Line& line = currentLine();
    if (horizontalMarginInForce() && line.cellCount() > h.upper)
        line.insertCells(h.upper, n, ElementType::padding);
    else
        line.setNextWrapLine(nullptr);
    line.removeCells(cursor_.x, cursor_.x + n);
    unlinkIfEmpty(line);
    unlinkIfBlank(line);
}

void Engine::eraseCells(std::int64_t n)
{
    n = boundHostNumber(n);
    Line& line = currentLine();
    const bool ranOn = line.nextWrapLine() != nullptr;
    line.setNextWrapLine(nullptr);
    if (cursor_.x < 0 || cursor_.x >= columns())
    {
        unlinkIfBlank(line);
        return;
    }
    const std::int64_t end = std::min(cursor_.x + n, columns());
    if (end >= columns())
    {
        // To the edge: as an erase to the right.
        keepBlanksLeftOfCursor(line);
        line.removeCells(cursor_.x, line.cellCount());
        unlinkIfEmpty(line);
        const bool keep = ranOn || keepsBlanksLeftOfCursor(line);
        const std::int64_t kept = line.keptBlanks;
        resetNewlineBackground(line, false);
        line.keptBlanks = blanksKeptLeftOfCursor(line, keep, kept);
    }
    else
    {
        // Only the erased cells take the colour in force, also past the line's end, whose colour stays:
        // they are blanks of their own then, and stay, whether or not a chunk's end had trimmed the line
        // before, unless both are in the default colours.
        line.fillCells(cursor_.x, end, ElementType::void_);
        if (background_ != Rendition{} || line.colouredEnd)
            line.keptBlanks = std::max(line.keptBlanks, end);
    }
    unlinkIfBlank(line);
}

void Engine::resetNewlineBackground(Line& line, bool keepStyles)
{
    line.keptBlanks = 0;
    line.colouredEnd = background_ != Rendition{} || keepStyles;
    edits().resetNewlineBackground(line.characterRange.end(), keepStyles);
}

void Engine::keepBlanksLeftOfCursor(Line& line)
{
    // Cells left of the cursor that were never written are blanks in the colours of the line's end before
    // this erase (the default ones, or those of an earlier erase), as they would be had a chunk ended
    // before this erase gave the line's end its colour; they stay when the cursor leaves, or blanks
    // written there again would take that colour. A cursor past the last column (after a row was filled)
    // has the whole row left of it.
    padTo(line, std::min(cursor_.x, columns()));
}

bool Engine::keepsBlanksLeftOfCursor(const Line& line) const
{
    // Those blanks have the colours of the line's end before the erase gives it the erase's: they stay
    // unless both are the default ones.
    return background_ != Rendition{} || line.colouredEnd;
}

std::int64_t Engine::blanksKeptLeftOfCursor(const Line& line, bool keep, std::int64_t keptBefore) const
{
    // Blanks an earlier erase kept have colours of their own, which an erase from the cursor leaves as
    // they are: they stay kept, or a chunk's end while the cursor is away would trim them and blanks put
    // in again there would take the line end's colours.
    return std::min({keep ? cursor_.x : keptBefore, cursor_.x, line.cellCount()});
}

void Engine::eraseToRight(bool keepStyles) { eraseRightOfCursor(keepStyles, true); }

void Engine::eraseRightOfCursor(bool keepStyles, bool fromCursor)
{
    Line& line = currentLine();
    // A row that ran on held its blanks in their own colours, as a chunk's end leaves such a row; the
    // wrap's end gives the line an end in the colours in force, which would paint them once trimmed.
    const bool ranOn = line.nextWrapLine() != nullptr;
    line.setNextWrapLine(nullptr);
    if (fromCursor)
        keepBlanksLeftOfCursor(line);
    const bool keep = fromCursor && (ranOn || keepsBlanksLeftOfCursor(line));
    const std::int64_t kept = fromCursor ? line.keptBlanks : 0;
    resetNewlineBackground(line, keepStyles);
    if (cursor_.x >= 0 && cursor_.x < columns())
        line.removeCells(cursor_.x, line.cellCount());
    line.keptBlanks = blanksKeptLeftOfCursor(line, keep, kept);
    unlinkIfEmpty(line);
    unlinkIfBlank(line);
}

void Engine::eraseToLeft()
{
    Line& line = currentLine();
    eraseLeftOfCursor(line);
    unlinkIfBlank(line);
}

void Engine::eraseLeftOfCursor(Line& line)
{
    // The blanks up to the cursor and the cursor's own cell are erased whether or not a chunk's end made
    // them; erased in a colour they stay when the cursor leaves, or a chunk's end there would trim them
    // and blanks made again would take the line end's colours.
    keepBlanksLeftOfCursor(line);
    const std::int64_t end = std::min(cursor_.x + 1, columns());
    line.fillCells(0, end, ElementType::void_);
    if (background_ != Rendition{} || line.colouredEnd)
        line.keptBlanks = std::max(line.keptBlanks, end);
}

void Engine::eraseLine()
{
    // The whole row takes the colour: blanks left of the cursor too.
    eraseToLeft();
    eraseRightOfCursor(false, false);
}

void Engine::eraseBelow() { eraseBelowCursor(true); }

void Engine::eraseAll()
{
    eraseAbove();
    eraseBelowCursor(false);
}

void Engine::eraseBelowCursor(bool fromCursor)
{
    if (static_cast<std::int64_t>(lines_.size()) < rows())
        insertLines(lines_.size(), rows() - static_cast<std::int64_t>(lines_.size()), true);
    eraseRightOfCursor(false, fromCursor);
    for (Line* line = currentLine().next; line; line = line->next)
    {
        line->removeCells(0, line->cellCount());
        resetNewlineBackground(*line, false);
        line->setNextWrapLine(nullptr);
        unlinkIfEmpty(*line);
    }
}

void Engine::eraseAbove()
{
    Line& current = currentLine();
    eraseLeftOfCursor(current);
    unlinkIfBlank(current);
    for (std::size_t i = topIndex(); i < lines_.size() && &lineAt(i) != &current; ++i)
    {
        Line& line = lineAt(i);
        line.removeCells(0, line.cellCount());
        resetNewlineBackground(line, false);
        line.setNextWrapLine(nullptr);
        unlinkIfEmpty(line);
    }
}

void Engine::clearScreen()
{
    if (lines_.empty())
        return;
    setCursor(0, 0);
    lines_.clear();
    lines_.insert(makeLine(), 0);
    lineAt(0).colouredEnd = background_ != Rendition{};
    if (savedContext_)
        savedContext_->row = &lineAt(0);
    // The new newline takes the storage's current attributes, and blanks written later copy its
    // background: record the rendition in force first.
    if (renditionPending_)
        edits();
    schedule([storage = storage_] {
        storage->deleteCharacters({0, storage->length()});
        storage->append(storage->newlineAttributedString(u"\n"));
    });
}

void Engine::clearScrollback()
{
    const auto count = static_cast<std::int64_t>(lines_.size());
    if (count - rows() > 0)
        removeLines(0, static_cast<std::size_t>(count - rows()));
}

void Engine::clearToStart()
{
    const std::size_t index = topIndex() + static_cast<std::size_t>(cursor_.y);
    if (index > 0)
    {
        removeLines(0, index);
        cursor_.y = 0;
    }
}

void Engine::screenAlignmentTest()
{
    horizontalMargin_ = Margin{0, columns()};
    verticalMargin_ = Margin{0, rows()};
    setCursor(0, 0);
    if (static_cast<std::int64_t>(lines_.size()) < rows())
        insertLines(lines_.size(), rows() - static_cast<std::int64_t>(lines_.size()), true);
    const std::u16string text(static_cast<std::size_t>(columns()), u'E');
    const std::vector<GridElement> cells(static_cast<std::size_t>(columns()),
                                         GridElement{ElementType::normal, 1});
    // The screen holds the pattern alone: the last line of the scrollback no longer runs on into it (and,
    // like any scrollback line that stops running on, loses the blanks that filled its row).
    if (topIndex() > 0)
        lineAt(topIndex() - 1).setNextWrapLine(nullptr);
    for (std::size_t i = topIndex(); i < lines_.size(); ++i)
    {
        std::int64_t offset = 0;
        lineAt(i).put(cells, 0, text, offset, 0, false, columns(), true);
        lineAt(i).setNextWrapLine(nullptr);
    }
}

void Engine::insertBookmark(std::string_view text)
{
    const TextStyles saved = styles_;
    if (cursor_.x != 0)
    {
        lineFeed();
        carriageReturn();
    }
    setStyles(TextStyles::bookmark);
    putText(text);
    eraseToRight(true);
    setStyles(saved);
    lineFeed();
    carriageReturn();
}

// ---------------------------------------------------------------- printing

void Engine::printCells(std::span<const GridElement> cells, std::u16string_view text, bool unitCells)
{
    // The first cell not yet written, and where its text starts.
    std::size_t nextCell = 0;
    std::int64_t textOffset = 0;
    const std::size_t total = cells.size();
    while (true)
    {
        const Margin h = horizontalMargin();
        const std::int64_t limit = cursor_.x > h.upper ? columns() : h.upper;
        Line& line = currentLine();
        const bool insert = has(TerminalFlags::insertMode);
        const std::int64_t written =
            line.put(cells, nextCell, text, textOffset, cursor_.x, insert, limit, unitCells);
        if (written > 0)
        {
            nextCell += static_cast<std::size_t>(written);
            setCursor(cursor_.x + written, cursor_.y);
        }
        printedOnLine(currentLine());
        const bool autoWrap = has(TerminalFlags::autoWrapMode);
        if (nextCell >= total)
            return;
        if (autoWrap)
        {
            Line* printed = &currentLine();
            // The cursor may have come to the pending-wrap position of a shorter line from elsewhere: the
            // line gets its blanks up to there first, as at the end of a chunk, so the result does not
            // depend on where the chunk ended.
            if (printed->cellCount() < cursor_.x)
                printed->insertCells(printed->cellCount(), cursor_.x - printed->cellCount(),
                                     ElementType::void_);
            // Blanks past the cursor (a wide character that did not fit) go as at a chunk's end: once
            // the line runs on into the next they would stay inside the paragraph.
            removeTrailingVoids(*printed, cursor_.x);
            carriageReturn();
            lineFeed();
            // Below a scroll region on the last row the line feed stays on the same line: nothing runs on.
            if (!horizontalMarginInForce())
            {
                Line& current = currentLine();
                if (current.prev && current.prev == printed)
                {
                    // The row is filled to the edge (a wide character did not fit; a line of blanks that
                    // scrolled away lost them with the cursor back at its start) before it runs on, while
                    // its own line end still follows: the blanks take that end's colour, not that of
                    // whatever the next line holds, which depends on whether a chunk ended there.
                    padTo(*printed, columns());
                    current.prev->setNextWrapLine(&current);
                }
            }
            continue;
        }
        if (h.upper == columns())
            currentLine().setNextWrapLine(nullptr);
        // The last character is written over the end of the line, the right margin or, right of it, the
        // screen's edge; everything between is dropped.
        const bool wideLast = cells.back().type == ElementType::wideRight;
        // Except what it leaves: written one by one, the last wide character between takes the two
        // columns before the limit, and a narrow last character then splits it. The same happens here,
        // so that the line does not depend on where the text was cut into pieces.
        if (!wideLast && limit >= 2)
        {
            std::int64_t offset = textOffset;
            std::size_t wide = total;
            std::int64_t wideOffset = 0;
            for (std::size_t i = nextCell; i + 1 < total; ++i)
            {
                if (cells[i].type == ElementType::wideLeft)
                {
                    wide = i;
                    wideOffset = offset;
                }
                offset += cells[i].length;
            }
            if (wide < total)
                (void)currentLine().put(cells, wide, text, wideOffset, limit - 2,
                                        has(TerminalFlags::insertMode), limit, false);
        }
        nextCell = total - (wideLast ? 2 : 1);
        textOffset = static_cast<std::int64_t>(text.size()) - cells[nextCell].length -
                     (wideLast ? cells.back().length : 0);
        const std::int64_t column = limit - (wideLast ? 2 : 1);
        const std::int64_t last = currentLine().put(cells, nextCell, text, textOffset, column,
                                                    has(TerminalFlags::insertMode), limit, unitCells);
        setCursor(column + last, cursor_.y);
        return;
    }
}

// A printed line takes the wrap mode in force.
void Engine::printedOnLine(Line& line)
{
    // Mostly it has it already, and wraps.
    const bool autoWrap = has(TerminalFlags::autoWrapMode);
    if (line.autoWrap == autoWrap && autoWrap)
        return;
    printedOnLineInOtherMode(line);
}

void Engine::printedOnLineInOtherMode(Line& line)
{
    const bool autoWrap = has(TerminalFlags::autoWrapMode);
    if (line.autoWrap != autoWrap)
    {
        line.autoWrap = autoWrap;
        lineDidChangeAutoWrap(line);
    }
    // The view clips a line printed without auto-wrap: text it ran on into would vanish in its row.
    if (autoWrap || !line.nextWrapLine())
        return;
    // Its blanks took the colour of the paragraph's end, before which they came; its own end takes the
    // colour in force. When the paragraph's was coloured, the blanks stay as they are: a chunk's end would
    // trim those after the cursor, and blanks put in again, as the cursor moves on, would take the new
    // end's colour, so the row's colours would depend on where the input was cut.
    const Line* last = &line;
    while (last->nextWrapLine())
        last = last->nextWrapLine();
    const bool colouredBlanks = last->colouredEnd;
    line.setNextWrapLine(nullptr);
    if (colouredBlanks)
        line.keptBlanks = std::max(line.keptBlanks, line.cellCount());
}

template <class Text>
bool Engine::fitsInPlace(Text text)
{
    if (has(TerminalFlags::insertMode) || (charset.index >= 0 && charset.index <= 3 &&
                                           charset.lineDrawingMap[static_cast<std::size_t>(charset.index)]))
        return false;
    const Margin h = horizontalMargin();
    const std::int64_t limit = cursor_.x > h.upper ? columns() : h.upper;
    return cursor_.x + unitCount(text) <= limit;
}

template <class Text>
bool Engine::overwriteCellsInPlace(Line& line, Text text)
{
    // The commonest print of all: over cells the row already has, all of one unit. Only the cells and one
    // text record change, the record the line's delegate would make.
    const std::int64_t x = cursor_.x;
    const std::int64_t n = unitCount(text);
    if (x + n > line.cellCount() || !line.overwriteUnitCells(x, n))
        return false;
    if constexpr (std::is_same_v<Text, char>)
        edits().overwriteASCIICell(line.characterRange.location + x, text);
    else
        edits().overwriteASCII(line.characterRange.location + x, text);
    cursor_.x = std::min(x + n, columns());
    printedOnLine(line);
    return true;
}

bool Engine::putASCIIInPlace(std::string_view text)
{
    if (!fitsInPlace(text))
        return false;
    Line& line = currentLine();
    if (overwriteCellsInPlace(line, text))
        return true;
    const auto n = static_cast<std::int64_t>(text.size());
    // Past the line's end (a line fed on below a scroll) the row first gets its voids up to the cursor,
    // as the general path gives them: both go at once.
    if (cursor_.x > line.cellCount())
    {
        if (line.appendASCIIAfterVoids(cursor_.x - line.cellCount(), text))
        {
            cursor_.x = std::min(cursor_.x + n, columns());
            printedOnLine(line);
            return true;
        }
        line.insertCells(line.cellCount(), cursor_.x - line.cellCount(), ElementType::void_);
    }
    if (!line.overwriteASCII(text, cursor_.x))
        return false;
    // The cells up to the new cursor column exist now, and the row stays: nothing else to adjust.
    cursor_.x = std::min(cursor_.x + n, columns());
    printedOnLine(line);
    return true;
}

void Engine::putASCII(std::string_view text)
{
    assert(misc::utf8::isASCII(text));
    clusterOpen_ = false;
    // Every print of a character or more comes here: a one-byte graphic is written over the last, not
    // assigned anew.
    if (!text.empty())
    {
        if (lastGraphic_.size() == 1)
            lastGraphic_.front() = text.back();
        else
            lastGraphic_.assign(1, text.back());
    }
    if (text.size() == 1 && overwriteOneCell(text.front()))
        return;
    putASCIIAnywhere(text);
}

void Engine::putASCIIAnywhere(std::string_view text)
{
    if (!putASCIIInPlace(text))
        putASCIIByCells(text);
}

bool Engine::overwriteOneCell(char c) { return fitsInPlace(c) && overwriteCellsInPlace(currentLine(), c); }

void Engine::putASCIIByCells(std::string_view text)
{
    std::string translated;
    if (charset.index >= 0 && charset.index <= 3 &&
        charset.lineDrawingMap[static_cast<std::size_t>(charset.index)])
    {
        translated = translateLineDrawing(text);
        text = translated;
    }
    // Reused buffers: most writes are a few characters, often one. Every character takes one cell of
    // one unit, line drawing's too, so the cells are written once and only their count changes.
    if (translated.empty())
        asciiText_.assign(text.begin(), text.end());
    else
        misc::utf8::toUtf16(text, asciiText_);
    if (asciiCells_.size() < asciiText_.size())
        asciiCells_.resize(asciiText_.size(), GridElement{ElementType::normal, 1});
    if (!asciiText_.empty())
        printCells(std::span(asciiCells_).first(asciiText_.size()), asciiText_, true);
}

void Engine::putText(std::string_view text) { putText(text, false); }

void Engine::putWellFormedText(std::string_view text)
{
    assert(misc::utf8::isValid(text));
    putText(text, true);
}

void Engine::putText(std::string_view text, bool wellFormed)
{
    // Right after a print, text that continues the character printed last (marks, after a prepended
    // sign, a second regional indicator, an emoji after a joiner, a Hangul jamo) joins it as if both had
    // come in one piece, however long the character: where a chunk ended makes no difference. Elsewhere
    // marks join the character before the cursor. The text is read once, into its UTF-16 units and cells.
    std::vector<GridElement>& cells = textCells_;
    const TextLayout layout = layOutText(text, clusterOpen_, clusterLast_, clusterState_, cursor_.x != 0,
                                         textUnits_, cells, wellFormed);
    const std::size_t leading = layout.leading;
    std::u16string_view rest(textUnits_);
    if (leading > 0 && cursor_.x != 0)
    {
        // The mark joins the character before the cursor; after a wide character the cell before the
        // cursor is its right half, which holds no text.
        Line& line = currentLine();
        std::int64_t column = cursor_.x;
        if (column >= 2 && column <= line.cellCount() && line.cell(column - 1).type == ElementType::wideRight)
            column -= 1;
        line.appendCombining(rest.substr(0, leading), column);
        // Marks that arrive on their own belong to the character printed before them, scalar by scalar
        // up to the bound, so that where a chunk ended makes no difference.
        if (!lastGraphic_.empty())
            appendBounded(lastGraphic_, rest.substr(0, leading), MaxRepeatedCharacterBytes);
        rest.remove_prefix(leading);
    }
    if (!cells.empty())
    {
        const std::u16string_view last = rest.substr(layout.lastStart, layout.lastLength);
        lastGraphic_.clear();
        appendBounded(lastGraphic_, last, MaxRepeatedCharacterBytes);
        endOfCluster(last, clusterLast_, clusterState_);
        printCells(cells, rest, false);
        clusterOpen_ = true;
    }
    // A long piece of text does not keep its room.
    if (textUnits_.capacity() > MaxKeptTextCells)
        std::u16string().swap(textUnits_);
    if (cells.capacity() > MaxKeptTextCells)
        std::vector<GridElement>().swap(cells);
}

void Engine::repeatCharacter(std::int64_t count)
{
    count = boundHostNumber(count);
    if (count <= 0 || lastGraphic_.empty())
        return;
    const bool ascii = misc::utf8::isASCII(lastGraphic_);
    std::int64_t width = 1;
    if (!ascii)
    {
        std::vector<GridElement> cells;
        const std::u16string text16 = misc::utf8::toUtf16(lastGraphic_);
        GridElement::elements(text16, static_cast<std::int32_t>(text16.size()), cells);
        width = std::max<std::int64_t>(1, static_cast<std::int64_t>(cells.size()));
    }
    // A host may ask for a billion. Without auto-wrap every copy past the edge lands on the last column.
    // With it, rows beyond the screen and the scrollback would be dropped anyway: whole rows of copies
    // beyond them are left out, which keeps where the last copy lands. After the first, every row holds
    // the same number of copies: those that fit between the margins.
    const Margin h = horizontalMargin();
    const std::int64_t perRow = std::max<std::int64_t>(1, (h.upper - h.lower) / width);
    const std::int64_t keep = perRow * (rows() + std::max(maxScrollback_, 0) + 2);
    if (!has(TerminalFlags::autoWrapMode))
        count = std::min(count, columns());
    else if (count > keep)
        count = keep + (count - keep) % perRow;
    std::string text;
    if (lastGraphic_.size() == 1) // a character of one byte, the usual one: filled at once
    {
        text.assign(static_cast<std::size_t>(count), lastGraphic_.front());
    }
    else
    {
        text.reserve(lastGraphic_.size() * static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            text += lastGraphic_;
    }
    if (ascii)
        putASCII(text);
    else
        putText(text);
}

std::string Engine::translateLineDrawing(std::string_view text)
{
    // The blank is a plain space, as other terminals show it: a no-break space would reach the
    // pasteboard and break a pasted command.
    static constexpr char32_t LineDrawingTable[32] = {
        0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
        0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
        0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
    };
    std::u32string scalars = misc::utf8::toUtf32(text);
    for (char32_t& s : scalars)
        if (s >= 0x5F && s <= 0x7E)
            s = LineDrawingTable[s - 0x5F];
    return misc::utf8::fromUtf32(scalars);
}

void Engine::cursorToNextTabStop(std::int64_t n)
{
    n = boundHostNumber(n);
    if (n <= 0)
        return;
    for (std::int64_t i = 0; i < n; ++i)
    {
        const Margin h = horizontalMargin();
        const std::int64_t limit = cursor_.x > h.upper - 1 ? columns() - 1 : h.upper - 1;
        if (has(TerminalFlags::moreFix) && has(TerminalFlags::autoWrapMode) && cursor_.x >= columns())
        {
            lineFeed();
            std::int64_t x = h.lower;
            if (!has(TerminalFlags::originMode) && cursor_.x < h.lower)
                x = 0;
            setCursor(x, cursor_.y);
        }
        const std::int64_t end = std::min<std::int64_t>(columns(), TabStopLimit);
        std::int64_t stop = end - 1;
        for (std::int64_t c = cursor_.x + 1; c <= end - 2; ++c)
            if (isTabStop(c))
            {
                stop = c;
                break;
            }
        stop = std::min(stop, limit);
        if (cursor_.x >= stop)
            return;
        Line& line = currentLine();
        // Cells before the cursor were never written: blanks in the default colours, as a chunk's end
        // or a cursor move leaves them, not in the background in force.
        if (cursor_.x > line.cellCount())
            line.insertCells(line.cellCount(), cursor_.x - line.cellCount(), ElementType::void_);
        else if (cursor_.x < line.cellCount())
            removeTrailingVoids(line, cursor_.x);
        if (stop > line.cellCount())
            line.insertCells(line.cellCount(), stop - line.cellCount(), ElementType::tabular);
        setCursor(stop, cursor_.y);
    }
}

void Engine::removeTrailingVoids(Line& line, std::int64_t from)
{
    // A line that wraps runs on in the next one's text: shortening it would pull that text up into
    // this row of the view while the engine still shows it on the next.
    if (line.nextWrapLine())
        return;
    std::int64_t start = line.cellCount();
    while (start > from && line.cell(start - 1).type == ElementType::void_)
        --start;
    if (start < line.cellCount())
    {
        line.removeCells(start, line.cellCount());
        unlinkIfEmpty(line);
    }
}

void Engine::finishChunk()
{
    trimTrailingVoids();
    if (renditionPending_)
        edits();
}

void Engine::trimTrailingVoids() { settleLines(topIndex(), lines_.size()); }

void Engine::settleLines(std::size_t from, std::size_t to)
{
    // Bottom up: a paragraph's last line that was only blanks goes empty and unlinks the line before,
    // whose own trailing blanks then go too. Top down, each call would trim one more line of such a
    // paragraph, and what the screen shows would depend on how many chunk ends came by.
    const Line& current = currentLine();
    for (std::size_t i = to; i-- > from;)
    {
        Line& line = lineAt(i);
        fillWrappedRow(line, columns());
        if (&line == &current)
            padTo(line, cursor_.x);
        removeTrailingVoids(line, std::max(&line == &current ? cursor_.x : 0, line.keptBlanks));
    }
    if (from > 0)
        fillWrappedRow(lineAt(from - 1), columns());
}

// ---------------------------------------------------------------- modes and saved state

void Engine::setTopBottomMargin(std::int64_t top, std::int64_t bottom)
{
    top = boundHostNumber(top);
    bottom = boundHostNumber(bottom);
    // A bottom of 0 or none (here below 0) is the last row, as for the top the first: "CSI r" is how
    // programs put the whole screen back, and ignoring it left later output scrolling in the old region.
    if (bottom < 0)
        bottom = rows();
    bottom = bottom + 1 < rows() ? bottom + 1 : rows();
    top = std::max<std::int64_t>(top, 0);
    if (bottom - top < 2)
        return;
    verticalMargin_ = Margin{top, bottom};
    cursorTo(0, 0);
}

void Engine::setLeftRightMargin(std::int64_t left, std::int64_t right)
{
    left = boundHostNumber(left);
    right = boundHostNumber(right);
    if (!allowsHorizontalMargin_)
        return;
    right = right + 1 < columns() ? right + 1 : columns();
    left = std::max<std::int64_t>(left, 0);
    if (right - left < 2)
        return;
    horizontalMargin_ = Margin{left, right};
    cursorTo(0, 0);
}

void Engine::setTabStop()
{
    if (cursor_.x >= 0 && cursor_.x < TabStopLimit)
        tabStops_.set(static_cast<std::size_t>(cursor_.x));
}

void Engine::clearTabStop()
{
    if (cursor_.x >= 0 && cursor_.x < columns() && cursor_.x < TabStopLimit)
        tabStops_.reset(static_cast<std::size_t>(cursor_.x));
}

void Engine::clearAllTabStops() { tabStops_.reset(); }

void Engine::saveContext()
{
    savedContext_ = SavedContext{gridSize_, cursor_, &currentLine(), cursor_.x,  charset,
                                 flags,     styles_, foreground_,    background_};
}

bool Engine::savedRowIn(std::size_t from, std::size_t to) const
{
    if (!savedContext_)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (&lineAt(i) == savedContext_->row)
            return true;
    return false;
}

void Engine::savedRowTakenBy(std::size_t index)
{
    // The row that takes the removed rows' place, or the last one when none follows them; never a line
    // that left the list, which may come back as another row.
    if (lines_.empty())
        velk::fatal("Engine: no line left for the saved cursor");
    savedContext_->row = &lineAt(std::min(index, lines_.size() - 1));
}

Coord Engine::savedRowCoord() const
{
    // Searched from the screen's end: the saved row is mostly on the screen. One in the scrollback is
    // restored to the top row.
    const std::size_t top = topIndex();
    for (std::size_t i = lines_.size(); i-- > 0;)
        if (&lineAt(i) == savedContext_->row)
            return {std::min(savedContext_->column, columns()),
                    i > top ? static_cast<std::int64_t>(i - top) : 0};
    velk::fatal("Engine: the saved cursor's row left the list");
}

void Engine::restoreContext()
{
    if (!savedContext_)
    {
        charset = Charset{};
        return;
    }
    const SavedContext saved = *savedContext_;
    setStyles(saved.styles);
    setForeground(saved.foreground);
    setBackground(saved.background);
    charset = saved.charset;
    const TerminalFlags restored = TerminalFlags::originMode | TerminalFlags::autoWrapMode;
    flags = (flags & ~restored) | (saved.flags & restored);
    const Coord old = cursor_;
    cursor_ = saved.home ? Coord{0, 0} : saved.gridSize == gridSize_ ? saved.cursorCoord : savedRowCoord();
    // The saved state stays until the next save: programs restore the same position many times.
    cursorDidMove(old.x, old.y);
}

void Engine::reset(bool full, bool keepScrollback)
{
    cursorVisible = true;
    cursorShape.reset();
    allowsHorizontalMargin_ = false;
    horizontalMargin_ = Margin{0, columns()};
    verticalMargin_ = Margin{0, rows()};
    flags = InitialFlags;
    colorPalette_ = theme_.palette;
    applyColorPalette();
    setStyles(TextStyles::none);
    setForeground({});
    setBackground({});
    charset = Charset{};
    lastGraphic_.clear();
    clusterOpen_ = false;
    if (!keepScrollback)
        clearScreen();
    if (full)
    {
        fillTabStops();
        saveContext();
    }
    else
    {
        saveContext();
        savedContext_->cursorCoord = {0, 0};
        savedContext_->home = true;
    }
}

std::optional<winsize> Engine::setColumn132Mode(bool on)
{
    if (!has(TerminalFlags::allowsColumnMode))
        return std::nullopt;
    winsize size = gridSize_;
    size.ws_col = on ? 132 : 80;
    horizontalMargin_ = Margin{0, columns()};
    verticalMargin_ = Margin{0, rows()};
    clearScreen();
    resize(size);
    return size;
}

void Engine::pushTitle() { titleStack.insert(titleStack.begin(), title); }

void Engine::popTitle()
{
    if (titleStack.empty())
        return;
    title = titleStack.front();
    titleStack.erase(titleStack.begin());
}

// ---------------------------------------------------------------- resize

void Engine::resize(winsize size)
{
    if (size == gridSize_ || misc::isSmaller(size, misc::MinimumGridSize))
        return;
    // Lines as a chunk's end leaves them: the cursor keeps its column, and the paragraphs reflowed are
    // the same wherever a chunk ended.
    trimTrailingVoids();
    dropWrapFillers();
    const std::int64_t p = cursorLocation();
    const Line* current = &currentLine();
    if (size.ws_row < gridSize_.ws_row)
    {
        const std::int64_t d = gridSize_.ws_row - size.ws_row;
        std::int64_t counted = 0;
        for (std::int64_t i = static_cast<std::int64_t>(lines_.size()) - 1; i >= 1 && counted < d; --i)
        {
            const Line& line = lineAt(static_cast<std::size_t>(i));
            if (line.characterRange.length != 0 || &line == current)
                break;
            ++counted;
        }
        removeLines(lines_.size() - static_cast<std::size_t>(counted), lines_.size());
    }
    gridSize_ = size;
    const std::int64_t width = columns();
    elementStorage_.rowCells = width;
    for (std::int64_t i = static_cast<std::int64_t>(lines_.size()) - 1; i >= 0; --i)
    {
        Line& line = lineAt(static_cast<std::size_t>(i));
        if (line.prev && line.prev->nextWrapLine())
            continue;
        if (!line.nextWrapLine() && line.cellCount() <= width)
            continue;
        auto end = static_cast<std::size_t>(i) + 1;
        for (Line* l = &line; l->nextWrapLine() && l->nextWrapLine() == l->next; l = l->next)
            ++end;
        reflowParagraph(static_cast<std::size_t>(i), end, width);
    }
    for (Line* line = &lineAt(0); line; line = line->next)
        fillWrappedRow(*line, width);
    flags &= ~TerminalFlags::originMode;
    horizontalMargin_ = Margin{0, columns()};
    verticalMargin_ = Margin{0, rows()};
    const Coord old = cursor_;
    cursor_ = coordinate(p);
    cursorDidMove(old.x, old.y);
    // A paragraph whose last columns were blanks (up to the cursor) may end in a row of them now.
    for (Line* line = &lineAt(0); line; line = line->next)
        if (!line->nextWrapLine())
            unlinkIfBlank(*line);
    const std::size_t needed = topIndex() + static_cast<std::size_t>(cursor_.y) + 1;
    if (needed > lines_.size())
        insertLines(lines_.size(), static_cast<std::int64_t>(needed - lines_.size()), true);
    trimScrollback();
}

void Engine::dropWrapFillers()
{
    // Blanks that end a row running on stand for room the next character did not fit in (a wide one at
    // the last column): at another width they would be a gap inside the paragraph. Those up to the
    // cursor stay, as at a chunk's end.
    const Line& current = currentLine();
    for (Line* line = &lineAt(0); line; line = line->next)
    {
        if (!line->nextWrapLine())
            continue;
        const std::int64_t from = line == &current ? cursor_.x : 0;
        std::int64_t start = line->cellCount();
        while (start > from && line->cell(start - 1).type == ElementType::void_)
            --start;
        if (start > 0 && start < line->cellCount())
            line->removeCells(start, line->cellCount());
    }
}

void Engine::reflowParagraph(std::size_t from, std::size_t to, std::int64_t width)
{
    // The paragraph's cells in one run, dealt out again to lines of the new width.
    std::vector<GridElement> elements;
    // Where the blanks kept at chunk ends end, counted in the paragraph's cells.
    std::int64_t kept = 0;
    // The paragraph's end goes to whichever line ends it now.
    const bool colouredEnd = lineAt(to - 1).colouredEnd;
    // The cells of the lines whose blanks took a coloured end, as ranges of the paragraph's cells: a line
    // they are dealt to may hold such blanks, which keep their colour once it has an end of its own.
    std::vector<std::pair<std::int64_t, std::int64_t>> colouredCells;
    // The saved cursor's cell, counted in the paragraph's cells; -1 when it is not on the paragraph.
    std::int64_t savedCell = -1;
    for (std::size_t i = from; i < to; ++i)
    {
        const Line& line = lineAt(i);
        if (savedContext_ && savedContext_->row == &line)
            savedCell = static_cast<std::int64_t>(elements.size()) + savedContext_->column;
        if (line.keptBlanks > 0)
            kept = static_cast<std::int64_t>(elements.size()) + line.keptBlanks;
        const auto start = static_cast<std::int64_t>(elements.size());
        for (std::int64_t c = 0; c < line.cellCount(); ++c)
            elements.push_back(line.cell(c));
        if (line.colouredEnd && line.cellCount() > 0)
            colouredCells.emplace_back(start, start + line.cellCount());
    }
    // Asked for the dealt lines in order: the lines passed are not looked at again.
    std::size_t nextColoured = 0;
    const auto dealtColouredCells = [&](std::int64_t first, std::int64_t last) {
        while (nextColoured < colouredCells.size() && colouredCells[nextColoured].second <= first)
            ++nextColoured;
        return nextColoured < colouredCells.size() && colouredCells[nextColoured].first < last;
    };
    std::int64_t a = 0;
    const auto b = static_cast<std::int64_t>(elements.size());
    std::int64_t q = lineAt(from).characterRange.location;
    Line* v = &lineAt(from);
    std::size_t used = 1;
    std::size_t chain = to - from;
    while (true)
    {
        std::int64_t h = std::min(b, a + width);
        // A double-width character is never split across lines.
        if (h - 1 > a && elements[static_cast<std::size_t>(h - 1)].type == ElementType::wideLeft)
            h -= 1;
        std::int64_t length = 0;
        for (std::int64_t e = a; e < h; ++e)
            length += elements[static_cast<std::size_t>(e)].length;
        v->reassignCells(elements.data() + a, elements.data() + h);
        v->characterRange = {q, length};
        v->keptBlanks = std::clamp<std::int64_t>(kept - a, 0, h - a);
        v->colouredEnd = dealtColouredCells(a, h);
        // The saved cursor goes with its cell; past the paragraph's cells, with the last line.
        if (savedCell >= 0 && (savedCell < h || h == b))
        {
            savedContext_->row = v;
            savedContext_->column = savedCell - a;
            savedCell = -1;
        }
        if (!v->autoWrap)
        {
            v->autoWrap = true;
            lineDidChangeAutoWrap(*v);
        }
        if (h < b && used == chain)
        {
            auto line = makeLine();
            Line* added = line.get();
            lines_.insert(std::move(line), from + used);
            added->characterRange = {q + length, 0};
            // The storage already holds the paragraph as one run: the new link needs no edit.
            v->setNextWrapLineQuietly(added);
            ++chain;
        }
        // Lines the paragraph no longer fills have no text in the storage (no newline either, being
        // inside the paragraph): they leave the list, or rows would exist that the view does not show.
        if (h == b && v->nextWrapLine())
            v->setNextWrapLineQuietly(nullptr);
        if (!v->nextWrapLine())
        {
            if (used < chain)
                lines_.removeSubrange(from + used, from + chain);
            v->colouredEnd = colouredEnd;
            break;
        }
        q += length;
        a = h;
        v = v->nextWrapLine();
        ++used;
    }
}

void Engine::trimScrollback()
{
    const std::int64_t c = static_cast<std::int64_t>(lines_.size()) - rows();
    const std::int64_t limit = maxScrollback_;
    // Half the scrollback goes at once; the scroll that follows needs as many new lines before the next
    // trim, so the lines that went serve again rather than each be freed and another allocated.
    if (limit > 1000 && c > limit)
        removeLines(0, static_cast<std::size_t>(limit / 2),
                    SpareLineLimit + static_cast<std::size_t>(limit / 2));
    else if (limit > 0)
    {
        if (c - limit > 0)
            removeLines(0, static_cast<std::size_t>(c - limit));
    }
    else if (c > 0)
        removeLines(0, static_cast<std::size_t>(c));
}

// ---------------------------------------------------------------- appearance

void Engine::setStyles(TextStyles styles)
{
    if (styles == styles_)
        return;
    styles_ = styles;
    scheduleRendition();
}

void Engine::setForeground(const Rendition& rendition)
{
    if (rendition == foreground_)
        return;
    foreground_ = rendition;
    scheduleRendition();
}

void Engine::setBackground(const Rendition& rendition)
{
    if (rendition == background_)
        return;
    background_ = rendition;
    scheduleRendition();
}

void Engine::changeColorPalette(std::int64_t index, const Color& color)
{
    if (index < 0 || index >= static_cast<std::int64_t>(colorPalette_.size()))
        return;
    // A palette colour is resolved when its SGR is applied: record a pending rendition under the old
    // palette, so the result does not depend on whether a chunk ended in between.
    if (renditionPending_)
        edits();
    colorPalette_[static_cast<std::size_t>(index)] = color;
    applyColorPalette();
}

void Engine::applyColorPalette()
{
    schedule([storage = storage_, palette = colorPalette_] { storage->setColorPalette(palette); });
}

void Engine::changeTheme(const Theme& theme)
{
    theme_ = theme;
    colorPalette_ = theme.palette;
    applyColorPalette();
    applyThemeColors();
}

void Engine::applyThemeColors()
{
    const bool reverse = has(TerminalFlags::reverseVideo);
    const Color text = reverse ? theme_.backgroundColor : theme_.textColor;
    const Color bold = reverse ? theme_.backgroundColor : theme_.boldColor();
    const Color scene = reverse ? theme_.textColor : theme_.backgroundColor;
    schedule([storage = storage_, text, bold, scene, palette = colorPalette_] {
        storage->changeThemeColors(text, bold, scene, palette);
    });
}

void Engine::setReverseVideo(bool on)
{
    if (has(TerminalFlags::reverseVideo) == on)
        return;
    if (on)
        flags |= TerminalFlags::reverseVideo;
    else
        flags &= ~TerminalFlags::reverseVideo;
    applyThemeColors();
}

void Engine::changeFont(const Font& font)
{
    schedule([storage = storage_, font] {
        const Font previous = storage->textFont;
        storage->textFont = font;
        storage->changeFont(previous);
    });
}

void Engine::setUseThinStrokes(bool thin)
{
    if (thin == useThinStrokes_)
        return;
    useThinStrokes_ = thin;
    schedule([storage = storage_, thin] {
        storage->useThinStrokes = thin;
        storage->reapplyAttributes();
    });
}

// ---------------------------------------------------------------- click-to-move

std::optional<std::string> Engine::repositionCursor(Coord target, bool alternateScreen)
{
    if (target.x >= 0 && target.y >= 0 && target == cursor_)
        return std::nullopt;
    const bool application = has(TerminalFlags::applicationCursorKeys);
    const auto arrow = [application](DudeveSpecialKey key) {
        const auto sequence = SequenceBuilder::cursorKeySequence(key);
        return application ? sequence.application : sequence.normal;
    };
    const auto repeat = [](const std::string& key, std::int64_t count) {
        std::string out;
        for (std::int64_t i = 0; i < count; ++i)
            out += key;
        return out;
    };
    const Margin h = horizontalMargin();
    const Margin v = verticalMargin();
    Margin m{0, columns()};
    if (h.lower <= cursor_.x && cursor_.x < h.upper && v.lower <= cursor_.y && cursor_.y < v.upper &&
        horizontalMarginInForce())
        m = h;

    std::string answer;
    if (alternateScreen)
    {
        if (cursor_.x > 0)
            answer += repeat(arrow(DudeveSpecialKey::leftArrow), cursor_.x - m.lower);
        if (target.y < cursor_.y)
            answer += repeat(arrow(DudeveSpecialKey::upArrow), cursor_.y - target.y);
        else if (target.y > cursor_.y)
            answer += repeat(arrow(DudeveSpecialKey::downArrow), target.y - cursor_.y);
        if (target.x > 0)
            answer += repeat(arrow(DudeveSpecialKey::rightArrow), std::min(target.x, m.upper) - m.lower);
        if (answer.empty())
            return std::nullopt;
        return answer;
    }

    const bool before = target < cursor_;
    const Coord earlier = before ? target : cursor_;
    const Coord later = before ? cursor_ : target;
    const std::size_t top = topIndex();
    const auto i = static_cast<std::int64_t>(top) + earlier.y;
    const auto l =
        std::min(static_cast<std::int64_t>(top) + later.y, static_cast<std::int64_t>(lines_.size()) - 1);
    std::int64_t steps = 0;
    if (i == l)
        steps = later.x - earlier.x;
    else
    {
        const auto shortLine = [&](std::int64_t index) {
            return index >= 0 && index < static_cast<std::int64_t>(lines_.size()) &&
                   lineAt(static_cast<std::size_t>(index)).cellCount() < m.upper;
        };
        steps = (m.upper - earlier.x) + (later.x - m.lower) + (shortLine(i) ? 1 : 0);
        for (std::int64_t k = i + 1; k < l; ++k)
            steps += (m.upper - m.lower) + (shortLine(k) ? 1 : 0);
    }
    if (steps < 1)
        return std::nullopt;
    return repeat(arrow(before ? DudeveSpecialKey::leftArrow : DudeveSpecialKey::rightArrow), steps);
}

} // namespace vavudud
