#pragma once
// Engine: the screen model of one terminal screen (the Terminal owns a primary and an alternate one).
//
// Runs on its Terminal's running queue. It never touches the view: every change of its text becomes a
// closure appended to the Terminal's commit list through EngineDelegate, run later on the main queue.
//
// This is the least screen model the update pipeline needs: lines of text, a cursor, printing with
// auto-wrap, line feed, carriage return, backspace and tab, resize, modes and cursor appearance. Its
// storage edits are one replacement of the storage text per chunk.

#include <VavuDudEngine/Storage.hpp>
#include <VavuDudEngine/Types.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vavudud
{

using Action = std::function<void()>;

// How an Engine reaches its Terminal: appends closures to the end of the commit list. The Terminal owns
// its engines and outlives them.
class EngineDelegate
{
  public:
    virtual ~EngineDelegate() = default;
    // Running queue.
    virtual void appendCommit(Action action) = 0;
};

class Engine
{
  public:
    Engine(const Font& font, const Theme& theme, winsize gridSize, bool useThinStrokes, int maxScrollback);

    void setDelegate(EngineDelegate* delegate) { delegate_ = delegate; }

    // The text this engine edits; read on the main thread only.
    [[nodiscard]] const std::shared_ptr<Storage>& storage() const { return storage_; }

    [[nodiscard]] winsize gridSize() const { return gridSize_; }
    [[nodiscard]] Coord cursorCoord() const { return cursorCoord_; }
    // Character offset in the storage where the cursor cell begins.
    [[nodiscard]] std::int64_t cursorLocation() const;
    [[nodiscard]] int maxScrollback() const { return maxScrollback_; }

    TerminalFlags flags = TerminalFlags::autoWrapMode | TerminalFlags::autoRepeatMode;
    bool cursorVisible = true;
    bool cursorBlinking = false;
    std::optional<CursorShape> cursorShape;
    std::string title;

    // Printing and cursor motion.
    void putText(std::string_view utf8);
    void lineFeed();
    void carriageReturn();
    void backspace();
    void cursorToNextTabStop(std::int64_t count);

    // A new grid size; sizes below the minimum and equal sizes change nothing.
    void resize(winsize size);

    // Appearance changes reach the storage through the commit list.
    void changeFont(const Font& font);
    void changeTheme(const Theme& theme);
    void setUseThinStrokes(bool on);

    // Records the storage edit for everything changed since the last call (end of each chunk).
    void flushPendingEdits();

  private:
    void schedule(Action action);
    [[nodiscard]] std::size_t topIndex() const;
    std::u32string& currentLine();

    EngineDelegate* delegate_ = nullptr;
    std::shared_ptr<Storage> storage_;
    Theme theme_;
    winsize gridSize_;
    int maxScrollback_;
    Coord cursorCoord_;
    std::vector<std::u32string> lines_{std::u32string()};
    bool dirty_ = false;
};

} // namespace vavudud
