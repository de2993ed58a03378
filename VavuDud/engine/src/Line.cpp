#include <VavuDudEngine/Line.hpp>

#include <VelkCore/Fatal.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vavudud
{

namespace
{
std::vector<GridElement>::iterator at(std::vector<GridElement>& elements, std::int64_t index)
{
    return elements.begin() + static_cast<std::ptrdiff_t>(index);
}
} // namespace

void Line::setNextWrapLine(Line* line)
{
    if (line == nextWrapLine_)
        return;
    nextWrapLine_ = line;
    if (delegate)
        delegate->lineDidChangeWrap(*this);
}

GridElement& Line::cell(std::int64_t column) const
{
    if (column < 0 || column >= cellCount())
        velk::fatal("Line: column outside the line");
    return elementStorage->elements[static_cast<std::size_t>(elementRange.lowerBound + column)];
}

void Line::shiftElements(std::int64_t delta)
{
    if (delta == 0)
        return;
    elementRange.upperBound += delta;
    for (Line* line = next; line; line = line->next)
    {
        const std::int64_t count = line->cellCount();
        line->elementRange.lowerBound = line->prev->elementRange.upperBound;
        line->elementRange.upperBound = line->elementRange.lowerBound + count;
    }
}

bool Line::knownUnit() const
{
    return unitCheck_.unit && unitCheck_.lower == elementRange.lowerBound &&
           unitCheck_.upper == elementRange.upperBound && unitCheck_.revision == revision_;
}

void Line::cellsChanged(bool stillUnit)
{
    ++revision_;
    // A line known to have only unit cells that changed by unit cells still has only unit cells;
    // anything else is found out again when next asked.
    if (stillUnit)
        unitCheck_ = {elementRange.lowerBound, elementRange.upperBound, revision_, true};
}

bool Line::hasOnlyUnitCells() const
{
    if (unitCheck_.lower != elementRange.lowerBound || unitCheck_.upper != elementRange.upperBound ||
        unitCheck_.revision != revision_)
    {
        const auto* cells = elementStorage->elements.data() + elementRange.lowerBound;
        bool unit = true;
        for (std::int64_t c = 0; c < cellCount() && unit; ++c)
            unit = cells[c].length == 1;
        unitCheck_ = {elementRange.lowerBound, elementRange.upperBound, revision_, unit};
    }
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
    const auto* cells = &elementStorage->elements[static_cast<std::size_t>(elementRange.lowerBound)];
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
    const auto* cells = &elementStorage->elements[static_cast<std::size_t>(elementRange.lowerBound)];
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
    auto& elements = elementStorage->elements;
    const bool wasUnit = knownUnit();
    elements.insert(at(elements, elementRange.lowerBound + column), static_cast<std::size_t>(count), blank);
    shiftElements(count);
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
    auto& elements = elementStorage->elements;
    const bool wasUnit = knownUnit();
    elements.erase(at(elements, elementRange.lowerBound + from), at(elements, elementRange.lowerBound + to));
    shiftElements(-(to - from));
    cellsChanged(wasUnit);
    characterRange.length -= range.length;
    if (delegate)
        delegate->lineDeleteCharacters(*this, range);
}

std::int64_t Line::put(const std::vector<GridElement>& cells, std::size_t from, std::u16string_view text,
                       std::int64_t& textOffset, std::int64_t column, bool insert, std::int64_t limit)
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

    auto& elements = elementStorage->elements;
    const auto first = cells.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = first + written;
    const bool wasUnit = knownUnit();
    if (insert)
    {
        elements.insert(at(elements, elementRange.lowerBound + column), first, last);
        shiftElements(written);
    }
    else
    {
        const std::int64_t overlap = std::min(end, cellCount()) - column;
        std::copy(first, first + overlap, at(elements, elementRange.lowerBound + column));
        elements.insert(at(elements, elementRange.lowerBound + column + overlap), first + overlap, last);
        shiftElements(written - overlap);
    }
    cellsChanged(wasUnit && std::all_of(first, last, [](const GridElement& e) { return e.length == 1; }));

    // Only the written wide characters need span 2: text after them keeps its own attributes in the
    // storage, wherever the edit moves it.
    std::int64_t units = 0;
    std::vector<TextRange> wide;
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
    auto& elements = elementStorage->elements;
    // A line of one-unit cells holds no wide character: nothing to split, and a column is its own
    // character offset.
    const std::int64_t overlap = std::min(column + n, count) - column;
    GridElement* cells = elements.data() + elementRange.lowerBound + column;
    for (std::int64_t c = 0; c < overlap; ++c)
        cells[c] = GridElement{ElementType::normal, 1};
    if (overlap < n)
    {
        elements.insert(at(elements, elementRange.lowerBound + count), static_cast<std::size_t>(n - overlap),
                        GridElement{ElementType::normal, 1});
        shiftElements(n - overlap);
    }
    cellsChanged(true);
    characterRange.length += n - overlap;
    if (delegate)
        delegate->lineReplaceASCII(*this, {column, overlap}, text);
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
