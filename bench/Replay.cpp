#include "Replay.hpp"

#include <VavuDudEngine/Terminal.hpp>

#include <Dispatch/Dispatch.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

namespace vavudud::replay
{

namespace
{

class Counter : public TerminalDelegate
{
  public:
    std::atomic<std::size_t> updates{0};
    void terminalDidUpdate(Terminal&) override { ++updates; }
};

// Palette colours only: a directly given colour is not told apart from the default here.
std::string colorName(const Attributes& attributes, std::string_view indexKey, const char* prefix)
{
    if (auto index = attribute<std::int64_t>(attributes, indexKey))
        return std::string(prefix) + std::to_string(*index);
    return {};
}

// A compact code for a cell's attributes; empty for the defaults.
std::string code(const Attributes& a)
{
    std::string out = colorName(a, VavuDudForegroundColorIndexAttribute, "fg");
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
    if (attribute<std::int64_t>(a, NSUnderlineStyleAttributeName).value_or(0) != 0)
        out += out.empty() ? "U" : ",U";
    if (attribute<std::int64_t>(a, NSStrikethroughStyleAttributeName).value_or(0) != 0)
        out += out.empty() ? "S" : ",S";
    return out;
}

} // namespace

Screen run(std::string_view bytes, std::size_t chunkSize, winsize size)
{
    if (chunkSize == 0)
        chunkSize = 1;
    auto counter = std::make_shared<Counter>();
    auto terminal = Terminal::create(Theme{}, CursorShape::block, Font{"Mono", 12}, size, false, counter);
    const std::size_t chunks = (bytes.size() + chunkSize - 1) / chunkSize;
    // A producer thread, so that the scan slots hold it back while the main queue commits.
    std::thread producer([&] {
        for (std::size_t at = 0; at < bytes.size(); at += chunkSize)
            terminal->receive(std::string(bytes.substr(at, chunkSize)));
    });
    dispatch::runMainUntil([&] { return counter->updates >= chunks; }, std::chrono::hours(1));
    producer.join();

    // Every chunk is committed and nothing is in flight: the engine can be read from here.
    Screen screen;
    const Engine& engine =
        terminal->usingAlternateScreenBuffer() ? terminal->alternateEngine() : terminal->primaryEngine();
    const auto& text = engine.storage()->string();
    const auto& cells = const_cast<Engine&>(engine).elementStorage().elements;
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
            std::int64_t position = l.characterRange.location;
            std::string runCode;
            std::int64_t runStart = 0;
            std::int64_t column = 0;
            auto closeRun = [&](std::int64_t end) {
                if (!runCode.empty())
                {
                    attrs += (attrs.empty() ? "" : "; ") + std::to_string(runStart) + "-" +
                             std::to_string(end - 1) + " " + runCode;
                }
            };
            for (auto e = l.elementRange.lowerBound; e < l.elementRange.upperBound; ++e, ++column)
            {
                const GridElement& cell = cells[static_cast<std::size_t>(e)];
                std::string cellCode;
                if (cell.length > 0)
                {
                    cellCode = code(engine.storage()->attributesAt(position));
                    if (cell.type == ElementType::normal || cell.type == ElementType::wideLeft ||
                        cell.type == ElementType::wideOrphan)
                    {
                        const auto shown = toUtf8(std::u16string_view(text).substr(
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
                if (cellCode != runCode)
                {
                    closeRun(column);
                    runCode = cellCode;
                    runStart = column;
                }
                position += cell.length;
            }
            closeRun(column);
        }
        line.erase(line.find_last_not_of(' ') + 1);
        screen.rows.push_back(std::move(line));
        screen.cellCodes.push_back(std::move(codes));
        if (!attrs.empty())
            screen.attributes.push_back(std::to_string(row) + ": " + attrs);
    }
    screen.cursor = terminal->cursor().coord;
    return screen;
}

std::string format(const Screen& screen)
{
    std::string out;
    for (const auto& row : screen.rows)
        out += row + "\n";
    out += "cursor: " + std::to_string(screen.cursor.y) + "," + std::to_string(screen.cursor.x) + "\n";
    out += "attributes:\n";
    for (const auto& line : screen.attributes)
        out += line + "\n";
    return out;
}

} // namespace vavudud::replay
