/*
 * Renders an engine's visible screen as text and checks the engine's line model against its UTF-16
 * storage. screenOf walks the screen rows from topIndex, stepping a running storage offset through
 * each line's grid cells to collect the row text, per-cell attribute codes and attribute runs;
 * format and dump turn that into one string. modelMismatch walks every line in order, checking
 * links, contiguous character ranges, each cell's text and attributes, newlines and totals, and
 * returns the first problem it finds as text. rowsMismatch rewraps each paragraph at the engine's
 * width and compares rows with lines, and committedMismatch runs it only after the model check
 * passes.
 */
#include <VavuDudEngineTestSupport/ScreenDump.hpp>

#include <Misc/Utf8.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace vavudud::testing
{

namespace
{

// Palette colours only: a directly given colour is not told apart from the default here.
std::string colorName(const Attributes& attributes, std::string_view indexKey, const char* prefix)
{
    // The index alone decides the name: index 1 with prefix "fg" gives "fg1", and no index gives
    // "", which callers test with empty().
    if (auto index = attribute<std::int64_t>(attributes, indexKey))
        return std::string(prefix) + std::to_string(*index);
    return {};
}

// A compact code for a cell's attributes; empty for the defaults.
std::string code(const Attributes& a)
{
    // The order is fixed: foreground index, background index, then the style letters in the order
    // added below, so a palette foreground 1 with bold and underline gives "fg1,B,U".
    std::string out = colorName(a, VavuDudForegroundColorIndexAttribute, "fg");
    // A letter is added only for a true attribute, with a comma only when something is already
    // there, so an all-default cell yields "".
    auto add = [&](std::string_view key, const char* letter) {
        if (attributeIsTrue(a, key))
        {
            if (!out.empty())
                out += ',';
            out += letter;
        }
    };
    if (auto bg = colorName(a, VavuDudBackgroundColorIndexAttribute, "bg"); !bg.empty())
        out += (out.empty() ? "" : ",") + bg;
    add(VavuDudBoldAttribute, "B");
    add(VavuDudFaintAttribute, "F");
    add(VavuDudItalicAttribute, "I");
    add(VavuDudBlinkAttribute, "K");
    add(VavuDudInverseAttribute, "R");
    add(VavuDudInvisibleAttribute, "H");
    // Underline and strikethrough are numeric styles; any non-zero style counts, and an absent one
    // counts as zero.
    if (attribute<std::int64_t>(a, NSUnderlineStyleAttributeName).value_or(0) != 0)
        out += out.empty() ? "U" : ",U";
    if (attribute<std::int64_t>(a, NSStrikethroughStyleAttributeName).value_or(0) != 0)
        out += out.empty() ? "S" : ",S";
    return out;
}

// A colour as the storage resolved it: "#rrggbb", with the alpha appended when not opaque.
std::string hex(const Color& color)
{
    std::string out = color.hexString();
    if (const double alpha = color.alpha(); alpha < 1.0)
    {
        char digits[3];
        // The alpha is truncated, not rounded: 0.5 gives 127.5, which becomes 127 and "7f". The
        // three-character buffer holds two digits and the terminator.
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(alpha * 255.0));
        out += digits;
    }
    return out;
}

// "fg1=#990000" for a palette colour, "fg=#123456" for one given directly or the default under a style
// that draws it, "" when the attribute is absent.
std::string resolved(const Attributes& attributes, std::string_view indexKey, std::string_view colorKey,
                     const char* prefix)
{
    // Without a resolved colour nothing is shown, even when an index is stored.
    const auto color = attribute<Color>(attributes, colorKey);
    if (!color)
        return {};
    std::string out = prefix;
    // Only a non-negative index is printed, so a negative index reads like a directly given
    // colour: "fg=#123456" rather than "fg-1=#123456".
    if (auto index = attribute<std::int64_t>(attributes, indexKey); index && *index >= 0)
        out += std::to_string(*index);
    return out + "=" + hex(*color);
}

// The code of an attribute run: for characters the styles and the colours they are drawn in (the
// foreground only where a palette or direct colour was asked for), for blanks and line ends only the
// background they paint.
std::string runCode(const Attributes& a, bool blank)
{
    // Computed for both kinds of cell, since a blank or line end shows only its background.
    const std::string background =
        resolved(a, VavuDudBackgroundColorIndexAttribute, NSBackgroundColorAttributeName, "bg");
    if (blank)
        return background;
    std::string out = code(a);
    std::string colors;
    // The foreground is shown only when an index key is present at all, with any value; a default
    // foreground without the key shows no colour.
    if (a.contains(VavuDudForegroundColorIndexAttribute))
        colors = resolved(a, VavuDudForegroundColorIndexAttribute, NSForegroundColorAttributeName, "fg");
    if (!background.empty())
        colors += (colors.empty() ? "" : ",") + background;
    // The colours resolved first, then the styles of the short code.
    std::string styles;
    // Splits the short code at commas and keeps every item not starting with "fg" or "bg" (rfind
    // at 0 is a prefix test), since the colours are already given in resolved form: "fg1,B,U" with
    // colour #990000 becomes "fg1=#990000,B,U".
    for (std::size_t start = 0; start < out.size();)
    {
        // For the last item find gives npos; min clamps it to the size, so substr takes the rest
        // and start moves past the end, ending the loop.
        const std::size_t end = std::min(out.find(',', start), out.size());
        const std::string item = out.substr(start, end - start);
        if (item.rfind("fg", 0) != 0 && item.rfind("bg", 0) != 0)
            styles += (styles.empty() ? "" : ",") + item;
        start = end + 1;
    }
    if (!colors.empty() && !styles.empty())
        return colors + "," + styles;
    return colors + styles;
}

} // namespace

Screen screenOf(const Engine& engine)
{
    Screen screen;
    const auto& text = engine.storage()->string();
    // Rows past the last line stay empty, with empty codes and no attribute line.
    const std::size_t top = engine.topIndex();
    for (std::int64_t row = 0; row < engine.rows(); ++row)
    {
        std::string line;
        std::string attrs;
        std::vector<std::string> codes(static_cast<std::size_t>(engine.columns()));
        const std::size_t index = top + static_cast<std::size_t>(row);
        if (index < engine.lineCount())
        {
            const Line& l = engine.lines()[index];
            // position is the storage offset of the current cell; it advances by each cell's
            // length, so cells and storage text stay in step.
            std::int64_t position = l.characterRange.location;
            std::string currentRun;
            std::int64_t runStart = 0;
            std::int64_t column = 0;
            // Writes an inclusive column range: a run covering columns 0 to 2 closed at column 3
            // gives "0-2 B". A run with an empty code, default cells, writes nothing.
            auto closeRun = [&](std::int64_t end) {
                if (!currentRun.empty())
                {
                    attrs += (attrs.empty() ? "" : "; ") + std::to_string(runStart) + "-" +
                             std::to_string(end - 1) + " " + currentRun;
                }
            };
            for (; column < l.cellCount(); ++column)
            {
                const GridElement& cell = l.cell(column);
                std::string cellCode;
                std::string cellRun;
                // A zero-length wideRight cell adds no text, since its left half already shows the
                // wide character; other zero-length cells show as a space.
                if (cell.length > 0)
                {
                    const bool blank = cell.type != ElementType::normal &&
                                       cell.type != ElementType::wideLeft &&
                                       cell.type != ElementType::wideOrphan;
                    cellCode = code(engine.storage()->attributesAt(position));
                    cellRun = runCode(engine.storage()->attributesAt(position), blank);
                    // A character whose later units (combining marks) differ shows both codes.
                    for (std::int64_t u = 1; u < cell.length; ++u)
                    {
                        const Attributes& laterAttributes = engine.storage()->attributesAt(position + u);
                        const auto later = code(laterAttributes);
                        if (later != cellCode && cellCode.find('/') == std::string::npos)
                            cellCode += "/" + (later.empty() ? std::string("-") : later);
                        const auto laterRun = runCode(laterAttributes, blank);
                        if (laterRun != cellRun && cellRun.find('/') == std::string::npos)
                            cellRun += "/" + (laterRun.empty() ? std::string("-") : laterRun);
                    }
                    if (cell.type == ElementType::normal || cell.type == ElementType::wideLeft ||
                        cell.type == ElementType::wideOrphan)
                    {
                        // The cell's UTF-16 units are converted to UTF-8. A cell showing a plain
                        // space keeps an empty code, and the column check keeps a line with more
                        // cells than the view's width from writing past the codes vector.
                        const auto shown = misc::utf8::fromUtf16(std::u16string_view(text).substr(
                            static_cast<std::size_t>(position), static_cast<std::size_t>(cell.length)));
                        line += shown;
                        if (shown != " " && column < engine.columns())
                            codes[static_cast<std::size_t>(column)] = cellCode;
                    }
                    else
                    {
                        line += ' ';
                    }
                }
                else if (cell.type != ElementType::wideRight)
                {
                    line += ' ';
                }
                // A new run starts wherever the run code changes. A wideRight cell has an empty
                // run code, so a wide character's run closes at its left column.
                if (cellRun != currentRun)
                {
                    closeRun(column);
                    currentRun = cellRun;
                    runStart = column;
                }
                position += cell.length;
            }
            // Closes the last run at the line's cell count.
            closeRun(column);
            // The rest of the row is painted with the background of the line's newline.
            if (!l.nextWrapLine() && position < static_cast<std::int64_t>(text.size()) &&
                text[static_cast<std::size_t>(position)] == u'\n')
            {
                if (const auto end = runCode(engine.storage()->attributesAt(position), true); !end.empty())
                    attrs += (attrs.empty() ? "" : "; ") + std::string("end ") + end;
            }
        }
        // For an empty or all-space line find_last_not_of gives npos, and npos + 1 wraps to 0, so
        // the line is erased entirely.
        line.erase(line.find_last_not_of(' ') + 1);
        screen.rows.push_back(std::move(line));
        screen.cellCodes.push_back(std::move(codes));
        if (!attrs.empty())
            screen.attributes.push_back(std::to_string(row) + ": " + attrs);
    }
    screen.cursor = engine.cursorCoord();
    return screen;
}

std::string format(const Screen& screen)
{
    std::string out;
    for (const auto& row : screen.rows)
        out += row + "\n";
    // The cursor is printed row first, as y then x.
    out += "cursor: " + std::to_string(screen.cursor.y) + "," + std::to_string(screen.cursor.x) + "\n";
    out += "attributes:\n";
    for (const auto& line : screen.attributes)
        out += line + "\n";
    return out;
}

std::string dump(const Engine& engine) { return format(screenOf(engine)); }

namespace
{
// Builds a failure text; converts to the string modelMismatch answers.
class Message
{
  public:
    // Returns itself so failures can be chained, and the std::string conversion lets a chain be
    // returned directly from the string-returning checks.
    template <class T>
    Message& operator<<(const T& value)
    {
        stream_ << value;
        return *this;
    }
    operator std::string() const { return stream_.str(); }

  private:
    std::ostringstream stream_;
};

// True when any of the keys is a true attribute; an empty key list gives false.
bool hasKind(const Attributes& attributes, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (attributeIsTrue(attributes, key))
            return true;
    return false;
}
} // namespace

std::string rowsMismatch(const Engine& engine)
{
    const auto& lines = engine.lines();
    const std::int64_t columns = engine.columns();
    for (std::size_t first = 0; first < lines.size();)
    {
        // One paragraph: the lines joined by their wraps, one run of text up to a newline.
        std::size_t end = first + 1;
        // A paragraph grows while the previous line's wrap pointer is exactly the next line in the
        // list.
        while (end <= lines.size() - 1 && lines[end - 1].nextWrapLine() == &lines[end])
            ++end;
        // Cells per simulated view row, beginning with one empty row.
        std::vector<std::int64_t> rowCells{0};
        // An auto-wrapping paragraph is rewrapped cell by cell; any other paragraph lands in one
        // clipped row, so it must be a single line. At 4 columns, three normal cells then a wide
        // character give rows of 3 and 2, since 3 + 2 > 4.
        if (lines[first].autoWrap)
        {
            for (std::size_t i = first; i < end; ++i)
                for (std::int64_t c = 0; c < lines[i].cellCount(); ++c)
                {
                    const ElementType type = lines[i].cell(c).type;
                    if (type == ElementType::wideRight)
                        continue;
                    const std::int64_t span = type == ElementType::wideLeft ? 2 : 1;
                    // A new row opens only after a non-empty one, so a character wider than the
                    // view still takes a row instead of opening empty rows.
                    if (rowCells.back() > 0 && rowCells.back() + span > columns)
                        rowCells.push_back(0);
                    rowCells.back() += span;
                }
        }
        else
        {
            for (std::size_t i = first; i < end; ++i)
                rowCells.back() += lines[i].cellCount();
        }
        // The row count is checked before the per-row cell counts.
        if (rowCells.size() != end - first)
        {
            Message m;
            m << "lines " << first << ".." << end - 1 << " of " << lines.size() << " show as "
              << rowCells.size() << " rows at " << columns << " columns (cells:";
            for (std::size_t i = first; i < end; ++i)
                m << " " << lines[i].cellCount();
            return m << ")";
        }
        for (std::size_t i = first; i < end; ++i)
            if (rowCells[i - first] != lines[i].cellCount())
                return Message() << "line " << i << " of " << lines.size() << " has " << lines[i].cellCount()
                                 << " cells but its row shows " << rowCells[i - first];
        first = end;
    }
    return {};
}

std::string modelMismatch(const Engine& engine)
{
    const Storage& storage = *engine.storage();
    const std::u16string_view text = storage.string();
    const auto& lines = engine.lines();
    if (lines.empty())
        return Message() << "no lines";
    // Each line must start where the previous one ended, plus one unit for a newline when it does
    // not wrap.
    std::int64_t expectedLocation = 0;
    std::int64_t cells = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        const Line& line = lines[i];
        auto fail = [&]() -> Message {
            Message m;
            m << "line " << i << " of " << lines.size() << ": ";
            return m;
        };
        // The lines must form a doubly linked list in vector order, with null at both ends.
        if (line.prev != (i > 0 ? &lines[i - 1] : nullptr) ||
            line.next != (i + 1 < lines.size() ? &lines[i + 1] : nullptr))
            return fail() << "neighbours wrong";
        // A line may wrap only into the line directly after it.
        if (line.nextWrapLine() && line.nextWrapLine() != line.next)
            return fail() << "wraps into a line that does not follow it";
        cells += line.cellCount();
        if (line.characterRange.location != expectedLocation)
            return fail() << "location " << line.characterRange.location << " expected " << expectedLocation;
        std::int64_t position = line.characterRange.location;
        std::int64_t sum = 0;
        for (std::int64_t c = 0; c < line.cellCount(); ++c)
        {
            const GridElement& cell = line.cell(c);
            sum += cell.length;
            // A wideLeft must be followed by a wideRight, and a wideRight preceded by a wideLeft.
            if (cell.type == ElementType::wideLeft &&
                (c + 1 >= line.cellCount() || line.cell(c + 1).type != ElementType::wideRight))
                return fail() << "wideLeft at " << c << " without its right half";
            if (cell.type == ElementType::wideRight &&
                (c == 0 || line.cell(c - 1).type != ElementType::wideLeft))
                return fail() << "wideRight at " << c << " without its left half";
            if (cell.length > 0)
            {
                // Checked before any unit of the cell is read.
                if (position + cell.length > static_cast<std::int64_t>(text.size()))
                    return fail() << "text ends inside column " << c;
                const char16_t first = text[static_cast<std::size_t>(position)];
                const Attributes& attributes = storage.attributesAt(position);
                for (std::int64_t u = 0; u < cell.length; ++u)
                    if (text[static_cast<std::size_t>(position + u)] == u'\n')
                        return fail() << "newline inside column " << c;
                const bool character = cell.type == ElementType::normal || cell.type == ElementType::wideLeft;
                if (character)
                {
                    // One cell, one character: text that slid into a neighbour's cell (a stale offset)
                    // shows up as a cell of two characters, or of a lone mark, beside one of none.
                    const std::u16string_view own = text.substr(static_cast<std::size_t>(position),
                                                                static_cast<std::size_t>(cell.length));
                    // The text after the first grapheme cluster must be all combining marks: "e"
                    // with U+0301 passes, while "ab" fails because "b" has no leading combining
                    // length.
                    if (cell.length > 1)
                    {
                        // Marks that came later join whatever character is before them.
                        const auto clusters = misc::utf8::graphemeClusters(own);
                        const std::u16string_view rest =
                            own.substr(clusters.empty() ? 0 : clusters[0].second);
                        if (clusters.empty() || misc::utf8::leadingCombiningLength(rest) != rest.size())
                            return fail() << "column " << c << " holds \"" << misc::utf8::fromUtf16(own)
                                          << "\", not one character";
                    }
                    if (!attributes.contains(NSForegroundColorAttributeName))
                        return fail() << "character at column " << c << " has no resolved colour";
                }
                switch (cell.type)
                {
                    case ElementType::normal:
                        if (hasKind(attributes,
                                    {VavuDudPaddingAttribute, VavuDudVoidAttribute, VavuDudTabularAttribute}))
                            return fail() << "character at column " << c << " is marked as a blank";
                        // An absent span counts as 1.
                        if (attribute<std::int64_t>(attributes, VavuDudSpanAttribute).value_or(1) != 1)
                            return fail() << "one-cell character at column " << c << " has span "
                                          << *attribute<std::int64_t>(attributes, VavuDudSpanAttribute);
                        break;
                    case ElementType::wideLeft:
                        // The optional is compared with 2, so an absent span also fails.
                        if (attribute<std::int64_t>(attributes, VavuDudSpanAttribute) != 2)
                            return fail() << "wide character at column " << c << " lacks span 2";
                        break;
                    case ElementType::wideOrphan:
                        if (first != u'\u2592')
                            return fail() << "orphan at column " << c << " is not U+2592";
                        // The half left of a wide character takes one column of the view.
                        if (attribute<std::int64_t>(attributes, VavuDudSpanAttribute).value_or(1) != 1)
                            return fail() << "orphan at column " << c << " has span "
                                          << *attribute<std::int64_t>(attributes, VavuDudSpanAttribute);
                        break;
                    case ElementType::padding:
                    case ElementType::void_:
                        if (first != u' ' ||
                            !hasKind(attributes, {VavuDudPaddingAttribute, VavuDudVoidAttribute}))
                            return fail() << elementTypeName(cell.type) << " cell at column " << c
                                          << " is not a blank";
                        break;
                    case ElementType::tabular:
                        if (first != u' ' || !hasKind(attributes, {VavuDudTabularAttribute}))
                            return fail() << "tabular cell at column " << c << " is not a tabular blank";
                        break;
                    case ElementType::wideRight: break;
                }
            }
            position += cell.length;
        }
        // The cells' lengths must add up to the line's character range.
        if (sum != line.characterRange.length)
            return fail() << "cell lengths sum to " << sum << " but the line is "
                          << line.characterRange.length;
        expectedLocation = position;
        // A line that does not wrap must be followed by a newline in storage; that newline lies
        // outside the line's range but counts toward the next line's start.
        if (!line.nextWrapLine())
        {
            if (position >= static_cast<std::int64_t>(text.size()) ||
                text[static_cast<std::size_t>(position)] != u'\n')
                return fail() << "missing newline at " << position;
            ++expectedLocation;
        }
    }
    // Every storage unit must belong to some line or newline.
    if (expectedLocation != static_cast<std::int64_t>(text.size()))
        return Message() << "storage holds " << text.size() << " units, the model " << expectedLocation;
    // The element storage's count must equal the cells held by all lines.
    if (cells != engine.elementStorage().cellCount)
        return Message() << "element storage counts " << engine.elementStorage().cellCount
                         << " cells, lines hold " << cells;
    const Coord cursor = engine.cursorCoord();
    // The column may equal the number of columns; the row must lie within the screen.
    if (cursor.x < 0 || cursor.x > engine.columns() || cursor.y < 0 || cursor.y >= engine.rows())
        return Message() << "cursor (" << cursor.x << ", " << cursor.y << ") off the screen";
    // The cursor row must map to an existing line counted from topIndex.
    if (engine.topIndex() + static_cast<std::size_t>(cursor.y) >= lines.size())
        return Message() << "cursor row has no line";
    return {};
}

std::string committedMismatch(const Engine& engine)
{
    // The model is checked first, so rows are judged only on a consistent model.
    if (std::string model = modelMismatch(engine); !model.empty())
        return model;
    return rowsMismatch(engine);
}

} // namespace vavudud::testing
