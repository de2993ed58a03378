// libFuzzer target: host bytes, in chunks whose sizes the input chooses, through the scanner and the
// screen dispatch of a view-less pair of engines (primary and alternate, switched and resized as the
// terminal does). After each chunk the storage edits are committed and both engines must hold exactly
// what their storages show, with the cursor on the screen; anything else aborts with what was wrong.

#include <VavuDudEngine/ScreenDispatch.hpp>
#include <VavuDudEngine/TokenScanner.hpp>
#include <VavuDudEngineTestSupport/ScreenDump.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace vavudud;
using K = Token::Kind;

// What a view would allow a host to ask for: no larger grid than a big screen shows.
constexpr unsigned short MaxColumns = 300;
constexpr unsigned short MaxRows = 100;
// Above 1000 lines the primary screen drops half its scrollback at once: keep that path reachable.
constexpr int PrimaryScrollback = 1100;

class Collector final : public EngineDelegate
{
  public:
    void appendCommit(std::function<void()> action) override { actions_.push_back(std::move(action)); }

    // Runs the edits inside one editing batch of both storages, as the terminal's commit does.
    void commit(Storage& primary, Storage& alternate)
    {
        auto actions = std::move(actions_);
        actions_.clear();
        primary.beginEditing();
        alternate.beginEditing();
        for (auto& action : actions)
            action();
        primary.endEditing();
        alternate.endEditing();
    }

  private:
    std::vector<std::function<void()>> actions_;
};

void check(const Engine& engine, const char* which, std::size_t chunk)
{
    const std::string mismatch = testing::modelMismatch(engine);
    if (mismatch.empty())
        return;
    std::fprintf(stderr, "%s engine after chunk %zu: %s\n", which, chunk, mismatch.c_str());
    std::abort();
}

winsize bounded(winsize size)
{
    size.ws_col = std::clamp<unsigned short>(size.ws_col, 2, MaxColumns);
    size.ws_row = std::clamp<unsigned short>(size.ws_row, 1, MaxRows);
    size.ws_xpixel = size.ws_ypixel = 0;
    return size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    winsize grid{};
    grid.ws_col = static_cast<unsigned short>(2 + data[0] % 120);
    grid.ws_row = static_cast<unsigned short>(1 + data[1] % 40);
    std::uint32_t state = data[2] | 1u; // chooses the chunk sizes
    data += 3;
    size -= 3;

    Collector collector;
    const Font font("Mono", 12);
    Engine primary(font, Theme::defaultTheme(), grid, false, PrimaryScrollback);
    Engine alternate(font, Theme::defaultTheme(), grid, false, 0);
    primary.setDelegate(&collector);
    alternate.setDelegate(&collector);
    Engine* current = &primary;
    Engine* other = &alternate;
    TokenScanner scanner;

    std::size_t chunks = 0;
    for (std::size_t at = 0; at < size; ++chunks)
    {
        state = state * 1103515245u + 12345u;
        const std::size_t length = std::min<std::size_t>(size - at, 1 + (state >> 16) % 97);
        const auto tokens = scanner.scan(std::string(reinterpret_cast<const char*>(data + at), length));
        at += length;
        for (const Token& token : tokens)
        {
            if (applyScreenToken(*current, token))
                continue;
            // What the terminal does itself, without a view.
            switch (token.kind())
            {
                case K::alternateScreenMode:
                    if (token.flag() != (current == &alternate))
                    {
                        const winsize leaving = current->gridSize();
                        std::swap(current, other);
                        if (current->gridSize() != leaving)
                            current->resize(leaving);
                    }
                    break;
                case K::resizeGridTo: current->resize(bounded(token.gridSize())); break;
                case K::column132Mode: (void)current->setColumn132Mode(token.flag()); break;
                case K::reverseVideo: current->setReverseVideo(token.flag()); break;
                case K::title: current->title = std::string(token.text()); break;
                case K::popTitle: current->popTitle(); break;
                case K::reportCursorPosition: (void)current->cursorLocation(); break;
                case K::repositionCursor:
                    (void)current->repositionCursor(token.coord(), current == &alternate);
                    break;
                case K::fullReset:
                    current->reset(true, token.second() != 0);
                    other->reset(true, token.second() != 0);
                    if (token.first() != 0)
                        scanner.reset();
                    break;
                default: break;
            }
        }
        current->finishChunk();
        other->finishChunk();
        collector.commit(*primary.storage(), *alternate.storage());
        check(primary, "primary", chunks);
        check(alternate, "alternate", chunks);
    }
    return 0;
}
