#include <VavuDudEngine/Engine.hpp>

#include <algorithm>

namespace vavudud
{

namespace
{

std::size_t utf16Length(std::u32string_view text)
{
    std::size_t n = 0;
    for (char32_t c : text)
        n += c >= 0x10000 ? 2 : 1;
    return n;
}

std::u16string toUtf16(std::u32string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char32_t c : text)
    {
        if (c >= 0x10000)
        {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
        }
        else
        {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

} // namespace

Engine::Engine(const Font& font, const Theme& theme, winsize gridSize, bool /*useThinStrokes*/, int maxScrollback)
    : storage_(std::make_shared<Storage>(font)), theme_(theme), gridSize_(gridSize), maxScrollback_(maxScrollback)
{
}

void Engine::schedule(Action action)
{
    // Without a delegate the edit is dropped; the model change stands.
    if (delegate_)
        delegate_->appendCommit(std::move(action));
}

std::size_t Engine::topIndex() const
{
    const std::size_t rows = gridSize_.ws_row;
    return lines_.size() > rows ? lines_.size() - rows : 0;
}

std::u32string& Engine::currentLine()
{
    const auto index = topIndex() + static_cast<std::size_t>(cursorCoord_.y);
    if (lines_.size() <= index)
        lines_.resize(index + 1);
    return lines_[index];
}

std::int64_t Engine::cursorLocation() const
{
    const auto index = topIndex() + static_cast<std::size_t>(cursorCoord_.y);
    std::size_t location = 0;
    for (std::size_t i = 0; i < index && i < lines_.size(); ++i)
        location += utf16Length(lines_[i]) + 1;
    if (index < lines_.size())
    {
        const auto& line = lines_[index];
        const auto x = std::min(static_cast<std::size_t>(cursorCoord_.x), line.size());
        location += utf16Length(std::u32string_view(line).substr(0, x));
    }
    return static_cast<std::int64_t>(location);
}

void Engine::putText(std::string_view utf8)
{
    const auto text = toUtf16(utf8);
    const std::int64_t columns = gridSize_.ws_col;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char32_t c = text[i];
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size())
            c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
        if (cursorCoord_.x >= columns)
        {
            if (contains(flags, TerminalFlags::autoWrapMode))
            {
                lineFeed();
                cursorCoord_.x = 0;
            }
            else
            {
                cursorCoord_.x = columns - 1;
            }
        }
        auto& line = currentLine();
        const auto x = static_cast<std::size_t>(cursorCoord_.x);
        if (line.size() < x)
            line.resize(x, U' ');
        if (x < line.size())
            line[x] = c;
        else
            line.push_back(c);
        ++cursorCoord_.x;
    }
    dirty_ = true;
}

void Engine::lineFeed()
{
    if (cursorCoord_.y + 1 < gridSize_.ws_row)
    {
        ++cursorCoord_.y;
        (void)currentLine();
    }
    else
    {
        lines_.emplace_back();
        const std::size_t rows = gridSize_.ws_row;
        const std::size_t limit = rows + static_cast<std::size_t>(std::max(maxScrollback_, 0));
        if (lines_.size() > limit)
            lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(lines_.size() - limit));
    }
    dirty_ = true;
}

void Engine::carriageReturn()
{
    cursorCoord_.x = 0;
}

void Engine::backspace()
{
    if (cursorCoord_.x > 0)
        cursorCoord_.x = std::min<std::int64_t>(cursorCoord_.x, gridSize_.ws_col) - 1;
}

void Engine::cursorToNextTabStop(std::int64_t count)
{
    const std::int64_t last = std::max<std::int64_t>(gridSize_.ws_col - 1, 0);
    for (std::int64_t i = 0; i < count && cursorCoord_.x < last; ++i)
        cursorCoord_.x = std::min<std::int64_t>((cursorCoord_.x / 8 + 1) * 8, last);
}

void Engine::resize(winsize size)
{
    if (size == gridSize_ || misc::isSmaller(size, misc::minimumGridSize))
        return;
    const auto oldTop = topIndex();
    const auto cursorLine = oldTop + static_cast<std::size_t>(cursorCoord_.y);
    gridSize_ = size;
    const auto top = topIndex();
    cursorCoord_.y = std::clamp<std::int64_t>(static_cast<std::int64_t>(cursorLine) - static_cast<std::int64_t>(top), 0,
                                              size.ws_row - 1);
    cursorCoord_.x = std::min<std::int64_t>(cursorCoord_.x, size.ws_col);
    (void)currentLine();
    dirty_ = true;
}

void Engine::changeFont(const Font& font)
{
    schedule([storage = storage_, font] { storage->setTextFont(font); });
}

void Engine::changeTheme(const Theme& theme)
{
    theme_ = theme;
}

void Engine::setUseThinStrokes(bool /*on*/)
{
}

void Engine::flushPendingEdits()
{
    if (!dirty_)
        return;
    dirty_ = false;
    std::u16string text;
    for (const auto& line : lines_)
    {
        text += toUtf16(std::u32string_view(line));
        text.push_back(u'\n');
    }
    schedule([storage = storage_, text = std::move(text)] {
        storage->replaceCharacters(0, storage->string().size(), text);
    });
}

} // namespace vavudud
