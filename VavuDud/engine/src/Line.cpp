#include <VavuDudEngine/Line.hpp>

#include <VelkCore/Fatal.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace vavudud
{

namespace
{
std::vector<GridElement>::iterator at(std::vector<GridElement>& elements, std::int64_t index)
{
    return elements.begin() + static_cast<std::ptrdiff_t>(index);
}

[[gnu::noinline]] void refillRun(ElementStorage& storage, std::size_t n, GridElement element)
{
    storage.blankRuns[static_cast<std::size_t>(element.type)].assign(
        std::max(n, static_cast<std::size_t>(storage.rowCells)), element);
}

// The storage's run of `element`, at least `n` (at most BlankRunLimit) long. Mostly there already: made
// anew out of line.
const std::vector<GridElement>& blankRun(ElementStorage& storage, std::size_t n, GridElement element)
{
    const std::vector<GridElement>& run = storage.blankRuns[static_cast<std::size_t>(element.type)];
    if (run.size() < n || run.empty() || run.front() != element) [[unlikely]]
        refillRun(storage, n, element);
    return run;
}
} // namespace

Line::Line(ElementStorage& storage, LineDelegate* lineDelegate)
    : elementStorage(&storage), delegate(lineDelegate), unitCheck_{revision_, true}
{
    takeSpareRow();
}

Line::~Line()
{
    elementStorage->cellCount -= cellCount();
    if (spareRow_)
        elementStorage->spareCapacity -= static_cast<std::int64_t>(cells_.capacity());
    giveRow();
}

void Line::takeSpareRow()
{
    ElementStorage& storage = *elementStorage;
    if (spareRow_)
    {
        spareRow_ = false;
        storage.spareCapacity -= static_cast<std::int64_t>(cells_.capacity());
        return;
    }
    if (cells_.capacity() > 0 || storage.spareRows.empty())
        return;
    cells_ = std::move(storage.spareRows.back());
    storage.spareRows.pop_back();
    storage.spareCapacity -= static_cast<std::int64_t>(cells_.capacity());
}

void Line::giveRow()
{
    ElementStorage& storage = *elementStorage;
    const auto capacity = static_cast<std::int64_t>(cells_.capacity());
    if (capacity > 0 && storage.spareCapacity + capacity <= ElementStorage::SpareCellLimit)
    {
        cells_.clear();
        storage.spareCapacity += capacity;
        storage.spareRows.push_back(std::move(cells_));
    }
}

void Line::recycle()
{
    reset();
    // Handing the row over only for this line to take it back costs two moves of it; counted as a spare
    // row, it stays. Past the spare rows' limit the row is freed, as a line that goes frees it.
    ElementStorage& storage = *elementStorage;
    const auto capacity = static_cast<std::int64_t>(cells_.capacity());
    if (spareRow_ || capacity == 0)
        return;
    if (storage.spareCapacity + capacity <= ElementStorage::SpareCellLimit)
    {
        storage.spareCapacity += capacity;
        spareRow_ = true;
    }
    else
        std::vector<GridElement>().swap(cells_);
}

void Line::reset()
{
    elementStorage->cellCount -= cellCount();
    cells_.clear();
    characterRange = {};
    next = nullptr;
    prev = nullptr;
    autoWrap = true;
    keptBlanks = 0;
    colouredEnd = false;
    nextWrapLine_ = nullptr;
    ++revision_;
    unitCheck_ = {revision_, true}; // no cells: none longer than one unit
}

void Line::makeRoom(std::size_t extra)
{
    const std::size_t needed = cells_.size() + extra;
    if (needed <= cells_.capacity())
        return;
    // A row is written a few cells at a time up to the screen's width: taking that room at once spares a
    // new row two or three moves. Past it (a wider screen) it doubles, and rounds up a little so that the
    // cell written after a run of blanks fits.
    const std::size_t row = cells_.capacity() == 0 ? static_cast<std::size_t>(elementStorage->rowCells) : 0;
    cells_.reserve(std::max({cells_.capacity() * 2, (needed + 15) & ~std::size_t{15}, row}));
}

void Line::setNextWrapLine(Line* line)
{
    if (line == nextWrapLine_)
        return;
    nextWrapLine_ = line;
    if (delegate)
        delegate->lineDidChangeWrap(*this);
}

GridElement& Line::cell(std::int64_t column)
{
    if (column < 0 || column >= cellCount())
        velk::fatal("Line: column outside the line");
    return cells_[static_cast<std::size_t>(column)];
}

const GridElement& Line::cell(std::int64_t column) const
{
    if (column < 0 || column >= cellCount())
        velk::fatal("Line: column outside the line");
    return cells_[static_cast<std::size_t>(column)];
}

static_assert(std::is_trivial_v<GridElement>, "rows of cells are moved as blocks of memory");

void Line::insertElements(std::int64_t column, std::int64_t count, GridElement element)
{
    // Not vector::insert(position, count, value): for this small struct it builds each copy through
    // memory with a byte store and a wider load, which stalls on every cell of a long run of blanks. A
    // block copy from a run of the same blank costs the least.
    const auto n = static_cast<std::size_t>(count);
    if (column < keptBlanks)
        keptBlanks += count;
    makeRoom(n);
    const auto type = static_cast<std::size_t>(element.type);
    if (n <= ElementStorage::BlankRunLimit && type < elementStorage->blankRuns.size())
    {
        const std::vector<GridElement>& run = blankRun(*elementStorage, n, element);
        cells_.insert(at(cells_, column), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
        elementStorage->cellCount += count;
        return;
    }
    cells_.resize(cells_.size() + n);
    std::move_backward(at(cells_, column), cells_.end() - static_cast<std::ptrdiff_t>(n), cells_.end());
    std::fill_n(at(cells_, column), n, element);
    elementStorage->cellCount += count;
}

void Line::appendElements(std::size_t count, GridElement element)
{
    // Mostly one character after a row of voids.
    if (count == 1)
    {
        cells_.push_back(element);
        return;
    }
    if (count > ElementStorage::BlankRunLimit)
    {
        cells_.resize(cells_.size() + count, element);
        return;
    }
    const GridElement* run = blankRun(*elementStorage, count, element).data();
    cells_.insert(cells_.end(), run, run + count);
}

void Line::reassignCells(const GridElement* first, const GridElement* last)
{
    elementStorage->cellCount += (last - first) - cellCount();
    cells_.assign(first, last);
    cellsChanged(false);
}

bool Line::knownUnit() const { return unitCheck_.unit && unitCheck_.revision == revision_; }

void Line::cellsChanged(bool stillUnit)
{
    ++revision_;
    // A line known to have only unit cells that changed by unit cells still has only unit cells;
    // anything else is found out again when next asked.
    if (stillUnit)
        unitCheck_ = {revision_, true};
}

bool Line::checkUnitCells() const
{
    unitCheck_ = {revision_, std::all_of(cells_.begin(), cells_.end(),
                                         [](const GridElement& e) { return e.length == 1; })};
    return unitCheck_.unit;
}

std::int64_t Line::characterOffset(std::int64_t column) const
{
    if (column <= 0)
        return 0;
    if (column >= cellCount())
        return characterRange.length;
    if (hasOnlyUnitCells())
        return column;
    std::int64_t offset = 0;
    const auto* cells = cells_.data();
    for (std::int64_t c = 0; c < column; ++c)
        offset += cells[c].length;
    return offset;
}

TextRange Line::characterRangeOfColumns(std::int64_t from, std::int64_t to) const
{
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, cellCount());
    if (from >= cellCount())
        return {characterRange.length, 0};
    if (hasOnlyUnitCells())
        return {from, std::max<std::int64_t>(to - from, 0)};
    const auto* cells = cells_.data();
    std::int64_t offset = 0;
    for (std::int64_t c = 0; c < from; ++c)
        offset += cells[c].length;
    std::int64_t length = 0;
    for (std::int64_t c = from; c < to; ++c)
        length += cells[c].length;
    return {offset, length};
}

void Line::splitWideCharacter(std::int64_t column)
{
    if (column <= 0 || column >= cellCount())
        return;
    GridElement& left = cell(column - 1);
    GridElement& right = cell(column);
    if (left.type != ElementType::wideLeft || right.type != ElementType::wideRight)
        return;
    const TextRange range = characterRangeOfColumns(column - 1, column + 1);
    left = {ElementType::wideOrphan, 1};
    right = {ElementType::wideOrphan, 1};
    cellsChanged(false);
    characterRange.length += 2 - range.length;
    if (delegate)
        delegate->lineReplaceWithOrphans(*this, range, 2);
}

void Line::insertCells(std::int64_t column, std::int64_t count, ElementType type)
{
    if (count <= 0)
        return;
    if (column < 0 || column > cellCount())
        velk::fatal("Line: insertion column outside the line");
    splitWideCharacter(column);
    // Measured after the split: a wide character longer than one unit would otherwise put the new
    // blanks after the orphan that stands for its right half.
    const std::int64_t offset = characterOffset(column);
    const GridElement blank{type, type == ElementType::wideRight ? 0 : 1};
    const bool wasUnit = knownUnit();
    insertElements(column, count, blank);
    cellsChanged(wasUnit && blank.length == 1);
    characterRange.length += count;
    if (!delegate)
        return;
    const TextRange range{offset, 0};
    switch (type)
    {
        case ElementType::normal:
            delegate->lineReplaceCharacters(*this, range,
                                            std::u16string(static_cast<std::size_t>(count), u' '), {});
            break;
        case ElementType::padding: delegate->lineReplaceWithPadding(*this, range, count); break;
        case ElementType::void_: delegate->lineReplaceWithVoid(*this, range, count); break;
        case ElementType::tabular: delegate->lineReplaceWithTabular(*this, range, count); break;
        default: break;
    }
}

void Line::fillCells(std::int64_t from, std::int64_t to, ElementType type)
{
    if (from == to)
        return;
    if (to > cellCount())
        insertCells(cellCount(), to - cellCount(), type);
    splitWideCharacter(from);
    splitWideCharacter(to);
    const std::int64_t offset = characterOffset(from);
    std::int64_t previous = 0;
    const bool wasUnit = knownUnit();
    for (std::int64_t c = from; c < to; ++c)
    {
        GridElement& element = cell(c);
        previous += element.length;
        element = {type, 1};
    }
    cellsChanged(wasUnit);
    characterRange.length += (to - from) - previous;
    if (delegate)
        delegate->lineReplaceWithPadding(*this, {offset, previous}, to - from);
}

void Line::removeCells(std::int64_t from, std::int64_t to)
{
    from = std::max<std::int64_t>(from, 0);
    if (from >= cellCount())
        return;
    to = std::min(to, cellCount());
    if (from >= to)
        return;
    splitWideCharacter(from);
    splitWideCharacter(to);
    const TextRange range = characterRangeOfColumns(from, to);
    const bool wasUnit = knownUnit();
    cells_.erase(at(cells_, from), at(cells_, to));
    elementStorage->cellCount -= to - from;
    if (from < keptBlanks)
        keptBlanks -= std::min(to, keptBlanks) - from;
    cellsChanged(wasUnit);
    characterRange.length -= range.length;
    if (delegate)
        delegate->lineDeleteCharacters(*this, range);
}

std::int64_t Line::put(std::span<const GridElement> cells, std::size_t from, std::u16string_view text,
                       std::int64_t& textOffset, std::int64_t column, bool insert, std::int64_t limit,
                       bool unitCells)
{
    const std::int64_t room = limit - column;
    const std::int64_t available = static_cast<std::int64_t>(cells.size()) - static_cast<std::int64_t>(from);
    if (room <= 0 || available <= 0)
        return 0;
    if (column > cellCount())
        insertCells(cellCount(), column - cellCount(), ElementType::void_);

    std::int64_t written = available;
    if (room < written)
    {
        written = room;
        if (cells[from + static_cast<std::size_t>(room) - 1].type == ElementType::wideLeft)
        {
            if (room < 2)
                return 0;
            written = room - 1;
        }
    }
    const std::int64_t end = column + written;
    splitWideCharacter(column);
    if (!insert)
        splitWideCharacter(end);

    // One walk gives both the offset of the first column and the length of what is replaced.
    const TextRange replaced = characterRangeOfColumns(column, end);
    const std::int64_t offset = replaced.location;

    const auto first = cells.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = first + written;
    const bool wasUnit = knownUnit();
    makeRoom(static_cast<std::size_t>(written));
    if (insert)
    {
        cells_.insert(at(cells_, column), first, last);
        elementStorage->cellCount += written;
        if (column < keptBlanks)
            keptBlanks += written;
    }
    else
    {
        const std::int64_t overlap = std::min(end, cellCount()) - column;
        std::copy(first, first + overlap, at(cells_, column));
        cells_.insert(at(cells_, column + overlap), first + overlap, last);
        elementStorage->cellCount += written - overlap;
    }
    // Asked only of a line known to have one-unit cells, which a line with wide characters seldom is.
    cellsChanged(wasUnit &&
                 (unitCells || std::all_of(first, last, [](const GridElement& e) { return e.length == 1; })));

    // Only the written wide characters need span 2: text after them keeps its own attributes in the
    // storage, wherever the edit moves it. Cells known to be one unit each hold none, and need no walk.
    std::int64_t units = written;
    std::vector<TextRange>& wide = elementStorage->wideStretches;
    wide.clear();
    if (!unitCells)
    {
        units = 0;
        for (auto it = first; it != last; ++it)
        {
            // Neighbouring wide characters are marked as one stretch.
            if (it->type == ElementType::wideLeft)
            {
                if (!wide.empty() && wide.back().end() == offset + units)
                    wide.back().length += it->length;
                else
                    wide.push_back({offset + units, it->length});
            }
            units += it->length;
        }
    }
    const std::u16string_view written16 =
        text.substr(static_cast<std::size_t>(textOffset), static_cast<std::size_t>(units));

    if (insert)
    {
        characterRange.length += units;
        if (delegate)
            delegate->lineReplaceCharacters(*this, {offset, 0}, written16, wide);
        if (cellCount() > limit)
            removeCells(limit, limit + written);
    }
    else
    {
        characterRange.length -= replaced.length - units;
        if (delegate)
            delegate->lineReplaceCharacters(*this, {offset, replaced.length}, written16, wide);
    }
    textOffset += units;
    return written;
}

bool Line::overwriteASCII(std::string_view text, std::int64_t column)
{
    const auto n = static_cast<std::int64_t>(text.size());
    const std::int64_t count = cellCount();
    if (n == 0 || column < 0 || column > count || !hasOnlyUnitCells())
        return false;
    // A line of one-unit cells holds no wide character: nothing to split, and a column is its own
    // character offset.
    const std::int64_t overlap = std::min(column + n, count) - column;
    std::fill_n(at(cells_, column), overlap, GridElement{ElementType::normal, 1});
    if (overlap < n)
        insertElements(count, n - overlap, GridElement{ElementType::normal, 1});
    cellsChanged(true);
    characterRange.length += n - overlap;
    if (delegate)
        delegate->lineReplaceASCII(*this, {column, overlap}, text);
    return true;
}

bool Line::appendASCIIAfterVoids(std::int64_t voids, std::string_view text)
{
    const auto n = static_cast<std::int64_t>(text.size());
    if (voids <= 0 || n == 0 || !hasOnlyUnitCells())
        return false;
    // Kept blanks move on as each insertion moves them (a line keeps none past its cells, as a rule).
    const std::int64_t column = cellCount();
    if (column < keptBlanks)
        keptBlanks += voids;
    if (column + voids < keptBlanks)
        keptBlanks += n;
    makeRoom(static_cast<std::size_t>(voids + n));
    appendElements(static_cast<std::size_t>(voids), GridElement{ElementType::void_, 1});
    appendElements(static_cast<std::size_t>(n), GridElement{ElementType::normal, 1});
    elementStorage->cellCount += voids + n;
    cellsChanged(true);
    // One unit a cell: the line's end is at its length.
    const std::int64_t offset = characterRange.length;
    characterRange.length += voids + n;
    if (delegate)
        delegate->lineAppendVoidsAndASCII(*this, offset, voids, text);
    return true;
}

void Line::appendCombining(std::u16string_view text, std::int64_t column)
{
    if (column < 1)
        velk::fatal("Line: combining text needs a cell before it");
    if (column > cellCount())
        insertCells(cellCount(), column - cellCount(), ElementType::void_);
    const std::int64_t offset = characterOffset(column);
    const auto units = static_cast<std::int64_t>(text.size());
    cell(column - 1).length += static_cast<std::int32_t>(units);
    cellsChanged(false);
    characterRange.length += units;
    if (delegate)
        delegate->lineInsertPlainText(*this, text, offset);
}

void Line::copyCells(Line& source, std::int64_t from, std::int64_t to)
{
    if (from == to)
        return;
    if (source.cellCount() < to)
        source.insertCells(source.cellCount(), to - source.cellCount(), ElementType::padding);
    std::int64_t sourceFrom = from;
    if (from > 0 && source.cell(from).type == ElementType::wideRight)
        sourceFrom = from - 1;
    const TextRange sourceRange = source.characterRangeOfColumns(sourceFrom, to);

    if (cellCount() < to)
        insertCells(cellCount(), to - cellCount(), ElementType::padding);
    splitWideCharacter(from);
    splitWideCharacter(to);
    const TextRange range = characterRangeOfColumns(from, to);
    for (std::int64_t c = from; c < to; ++c)
        cell(c) = source.cell(c);
    cellsChanged(false);
    characterRange.length -= range.length - sourceRange.length;
    if (delegate)
        delegate->lineReplaceWithCharactersOf(*this, range, source, sourceRange);

    if (cell(from).type == ElementType::wideRight)
    {
        const std::int64_t k = source.cell(from - 1).length;
        const std::int64_t offset = characterOffset(from);
        cell(from) = {ElementType::wideOrphan, 1};
        cellsChanged(false);
        characterRange.length += 1 - k;
        if (delegate)
            delegate->lineReplaceWithOrphans(*this, {offset, k}, 1);
    }
    if (cell(to - 1).type == ElementType::wideLeft)
    {
        const std::int64_t k = cell(to - 1).length;
        const std::int64_t offset = characterOffset(to - 1);
        cell(to - 1) = {ElementType::wideOrphan, 1};
        cellsChanged(false);
        characterRange.length += 1 - k;
        if (delegate)
            delegate->lineReplaceWithOrphans(*this, {offset, k}, 1);
    }
}

std::vector<TextRange> Line::wideCharacterOffsets(std::int64_t column) const
{
    std::vector<TextRange> offsets;
    std::int64_t offset = characterOffset(column);
    for (std::int64_t c = std::max<std::int64_t>(column, 0); c < cellCount(); ++c)
    {
        const GridElement& element = cell(c);
        if (element.type == ElementType::wideLeft)
            offsets.push_back({offset, element.length});
        offset += element.length;
    }
    return offsets;
}

bool Line::isWrapped()
{
    if (nextWrapLine_ && nextWrapLine_ == next)
    {
        if (cellCount() > 0 && cell(0).type == ElementType::padding && next->cellCount() > 0 &&
            next->cell(0).type == ElementType::wideOrphan)
        {
            setNextWrapLine(nullptr);
            return false;
        }
        return true;
    }
    setNextWrapLine(nullptr);
    return false;
}

} // namespace vavudud
