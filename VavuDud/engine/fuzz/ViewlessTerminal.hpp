#pragma once
// What the fuzzers run host bytes through: the scanner and the screen dispatch of a view-less pair of
// engines (primary and alternate), switched, resized and reset as the terminal's executor does, with the
// storage edits committed after each chunk as the terminal's commit does. It uses only the engine's
// public interface, so any engine that keeps that interface can be fuzzed.

#include <VavuDudEngine/ScreenDispatch.hpp>
#include <VavuDudEngine/TokenScanner.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vavudud::fuzzing
{

// What a view would allow a host to ask for: no larger grid than a big screen shows.
constexpr unsigned short MaxColumns = 300;
constexpr unsigned short MaxRows = 100;

inline winsize bounded(winsize size)
{
    size.ws_col = std::clamp<unsigned short>(size.ws_col, 2, MaxColumns);
    size.ws_row = std::clamp<unsigned short>(size.ws_row, 1, MaxRows);
    size.ws_xpixel = size.ws_ypixel = 0;
    return size;
}

class ViewlessTerminal final : public EngineDelegate
{
  public:
    // Above 1000 lines the primary screen drops half its scrollback at once: the default keeps that path
    // reachable.
    explicit ViewlessTerminal(winsize grid, int primaryScrollback = 1100)
        : primary_(font_, Theme::defaultTheme(), grid, false, primaryScrollback),
          alternate_(font_, Theme::defaultTheme(), grid, false, 0)
    {
        primary_.setDelegate(this);
        alternate_.setDelegate(this);
    }
    ViewlessTerminal(const ViewlessTerminal&) = delete;
    ViewlessTerminal& operator=(const ViewlessTerminal&) = delete;

    void appendCommit(std::function<void()> action) override
    {
        actions_.push_back(std::move(action));
        ++sequence_;
    }
    // Engines keep adding edits to their last entry until the next commit, as under a Terminal.
    [[nodiscard]] std::optional<std::uint64_t> commitSequence() const override { return sequence_; }

    // Scans and applies one chunk, then commits its storage edits.
    void feed(std::string_view bytes)
    {
        for (const Token& token : scanner_.scan(std::string(bytes)))
            apply(token);
        finishChunk();
    }

    // A size change from the view, between chunks.
    void resize(winsize size)
    {
        current_->resize(bounded(size));
        finishChunk();
    }

    [[nodiscard]] const Engine& primary() const { return primary_; }
    [[nodiscard]] const Engine& alternate() const { return alternate_; }
    [[nodiscard]] const Engine& shown() const { return *current_; }

  private:
    void apply(const Token& token)
    {
        using K = Token::Kind;
        if (applyScreenToken(*current_, token))
            return;
        // What the terminal does itself, without a view.
        switch (token.kind())
        {
            case K::alternateScreenMode:
                if (token.flag() != (current_ == &alternate_))
                {
                    const winsize leaving = current_->gridSize();
                    std::swap(current_, other_);
                    if (current_->gridSize() != leaving)
                        current_->resize(leaving);
                }
                break;
            case K::resizeGridTo: {
                // As the terminal does: a size left out or 0 stays as it is.
                winsize size = token.gridSize();
                if (size.ws_col == 0)
                    size.ws_col = current_->gridSize().ws_col;
                if (size.ws_row == 0)
                    size.ws_row = current_->gridSize().ws_row;
                current_->resize(bounded(size));
                break;
            }
            case K::column132Mode: (void)current_->setColumn132Mode(token.flag()); break;
            case K::reverseVideo: current_->setReverseVideo(token.flag()); break;
            case K::title: current_->title = std::string(token.text()); break;
            case K::popTitle: current_->popTitle(); break;
            case K::reportCursorPosition: (void)current_->cursorLocation(); break;
            case K::repositionCursor:
                (void)current_->repositionCursor(token.coord(), current_ == &alternate_);
                break;
            case K::fullReset:
                current_->reset(true, token.second() != 0);
                other_->reset(true, token.second() != 0);
                if (token.first() != 0)
                    scanner_.reset();
                break;
            default: break;
        }
    }

    // Runs the edits inside one editing batch of both storages, as the terminal's commit does.
    void finishChunk()
    {
        current_->finishChunk();
        other_->finishChunk();
        auto actions = std::move(actions_);
        actions_.clear();
        ++sequence_; // what was appended so far is closed: later edits start a new entry
        Storage& primary = *primary_.storage();
        Storage& alternate = *alternate_.storage();
        primary.beginEditing();
        alternate.beginEditing();
        for (auto& action : actions)
            action();
        primary.endEditing();
        alternate.endEditing();
    }

    const Font font_{"Mono", 12};
    Engine primary_;
    Engine alternate_;
    Engine* current_ = &primary_;
    Engine* other_ = &alternate_;
    TokenScanner scanner_;
    std::vector<std::function<void()>> actions_;
    std::uint64_t sequence_ = 0;
};

} // namespace vavudud::fuzzing
