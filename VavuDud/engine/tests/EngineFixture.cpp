#include "EngineFixture.hpp"

#include "../src/Unicode.hpp"

#include <sstream>

namespace vavudud::testing
{

void CommitCollector::commit(Storage& storage)
{
    auto actions = std::move(actions_);
    actions_.clear();
    storage.beginEditing();
    for (auto& action : actions)
        action();
    storage.endEditing();
}

winsize grid(int columns, int rows)
{
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    return size;
}

namespace
{
bool hasKind(const Attributes& attributes, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (attributeIsTrue(attributes, key))
            return true;
    return false;
}
} // namespace

::testing::AssertionResult modelMatchesStorage(const Engine& engine)
{
    const Storage& storage = *engine.storage();
    const std::u16string_view text = storage.string();
    const auto& lines = engine.lines();
    const auto& elements = const_cast<Engine&>(engine).elementStorage().elements;
    if (lines.empty())
        return ::testing::AssertionFailure() << "no lines";
    std::int64_t expectedLocation = 0;
    std::int64_t expectedElement = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        const Line& line = lines[i];
        auto fail = [&]() {
            return ::testing::AssertionFailure() << "line " << i << " of " << lines.size() << ": ";
        };
        if (line.prev != (i > 0 ? &lines[i - 1] : nullptr) ||
            line.next != (i + 1 < lines.size() ? &lines[i + 1] : nullptr))
            return fail() << "neighbours wrong";
        if (line.nextWrapLine() && line.nextWrapLine() != line.next)
            return fail() << "wraps into a line that does not follow it";
        if (line.elementRange.lowerBound != expectedElement || line.elementRange.upperBound < expectedElement)
            return fail() << "element range " << line.elementRange.lowerBound << ".."
                          << line.elementRange.upperBound << " expected to start at " << expectedElement;
        expectedElement = line.elementRange.upperBound;
        if (line.characterRange.location != expectedLocation)
            return fail() << "location " << line.characterRange.location << " expected " << expectedLocation;
        std::int64_t position = line.characterRange.location;
        std::int64_t sum = 0;
        for (std::int64_t c = 0; c < line.cellCount(); ++c)
        {
            const GridElement& cell = line.cell(c);
            sum += cell.length;
            if (cell.type == ElementType::wideLeft &&
                (c + 1 >= line.cellCount() || line.cell(c + 1).type != ElementType::wideRight))
                return fail() << "wideLeft at " << c << " without its right half";
            if (cell.type == ElementType::wideRight &&
                (c == 0 || line.cell(c - 1).type != ElementType::wideLeft))
                return fail() << "wideRight at " << c << " without its left half";
            if (cell.length > 0)
            {
                if (position + cell.length > static_cast<std::int64_t>(text.size()))
                    return fail() << "text ends inside column " << c;
                const char16_t first = text[static_cast<std::size_t>(position)];
                const Attributes& attributes = storage.attributesAt(position);
                for (std::int64_t u = 0; u < cell.length; ++u)
                    if (text[static_cast<std::size_t>(position + u)] == u'\n')
                        return fail() << "newline inside column " << c;
                switch (cell.type)
                {
                    case ElementType::normal:
                        if (hasKind(attributes,
                                    {VavuDudPaddingAttribute, VavuDudVoidAttribute, VavuDudTabularAttribute}))
                            return fail() << "character at column " << c << " is marked as a blank";
                        break;
                    case ElementType::wideLeft:
                        if (attribute<std::int64_t>(attributes, VavuDudSpanAttribute) != 2)
                            return fail() << "wide character at column " << c << " lacks span 2";
                        break;
                    case ElementType::wideOrphan:
                        if (first != u'\u2592')
                            return fail() << "orphan at column " << c << " is not U+2592";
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
        if (sum != line.characterRange.length)
            return fail() << "cell lengths sum to " << sum << " but the line is "
                          << line.characterRange.length;
        expectedLocation = position;
        if (!line.nextWrapLine())
        {
            if (position >= static_cast<std::int64_t>(text.size()) ||
                text[static_cast<std::size_t>(position)] != u'\n')
                return fail() << "missing newline at " << position;
            ++expectedLocation;
        }
    }
    if (expectedLocation != static_cast<std::int64_t>(text.size()))
        return ::testing::AssertionFailure()
               << "storage holds " << text.size() << " units, the model " << expectedLocation;
    if (expectedElement != static_cast<std::int64_t>(elements.size()))
        return ::testing::AssertionFailure()
               << "element storage holds " << elements.size() << " cells, lines use " << expectedElement;
    const Coord cursor = engine.cursorCoord();
    if (cursor.x < 0 || cursor.x > engine.columns() || cursor.y < 0 || cursor.y >= engine.rows())
        return ::testing::AssertionFailure()
               << "cursor (" << cursor.x << ", " << cursor.y << ") off the screen";
    if (engine.topIndex() + static_cast<std::size_t>(cursor.y) >= lines.size())
        return ::testing::AssertionFailure() << "cursor row has no line";
    return ::testing::AssertionSuccess();
}

std::string rowText(const Engine& engine, std::int64_t row)
{
    const std::size_t index = engine.topIndex() + static_cast<std::size_t>(row);
    if (index >= engine.lines().size())
        return "";
    const Line& line = engine.lines()[index];
    return unicode::utf8(std::u16string_view(engine.storage()->string())
                             .substr(static_cast<std::size_t>(line.characterRange.location),
                                     static_cast<std::size_t>(line.characterRange.length)));
}

std::string screenText(const Engine& engine)
{
    std::string out;
    for (std::int64_t row = 0; row < engine.rows(); ++row)
    {
        if (row > 0)
            out += '|';
        out += rowText(engine, row);
    }
    return out;
}

std::string cellTypes(const Line& line)
{
    static constexpr char kLetters[] = "nLROpvt";
    std::string out;
    for (std::int64_t c = 0; c < line.cellCount(); ++c)
        out += kLetters[static_cast<int>(line.cell(c).type)];
    return out;
}

EngineHarness::EngineHarness(int columns, int rows, int maxScrollback)
    : engine(Font("Mono", 12), Theme::defaultTheme(), grid(columns, rows), false, maxScrollback)
{
    engine.setDelegate(&collector);
}

::testing::AssertionResult EngineHarness::apply(const std::function<void(Engine&)>& operation)
{
    operation(engine);
    collector.commit(*engine.storage());
    return modelMatchesStorage(engine);
}

} // namespace vavudud::testing
