#pragma once
// The screen model of one terminal screen: lines with scrollback, cursor, modes, margins, tab stops,
// character sets, styles and colours, saved cursor context and the title stack.
//
// The engine never touches the view. Every change of its text becomes a storage edit that it hands
// to its delegate as a closure capturing the storage and plain values; the model's character
// positions always describe the storage as it will be once every scheduled closure has run.
// Running queue of the terminal only (the closures run on the main queue).

#include <VavuDudEngine/EngineDelegate.hpp>
#include <VavuDudEngine/Font.hpp>
#include <VavuDudEngine/GridElement.hpp>
#include <VavuDudEngine/Line.hpp>
#include <VavuDudEngine/LinkedList.hpp>
#include <VavuDudEngine/Storage.hpp>
#include <VavuDudEngine/Theme.hpp>
#include <VavuDudEngine/Types.hpp>

#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vavudud
{

class StorageEdits;
class StorageEditsPool;

class Engine final : public LineDelegate
{
  public:
    using Rendition = vavudud::Rendition;

    struct Charset
    {
        int index = 0; // the active set G0...G3
        std::array<bool, 4> lineDrawingMap{false, false, false, false};
        friend bool operator==(const Charset&, const Charset&) = default;
    };

    struct Margin
    {
        std::int64_t lower = 0;
        std::int64_t upper = 0; // exclusive
        friend bool operator==(const Margin&, const Margin&) = default;
    };

    static constexpr int TabStopLimit = 1024;
    // Counts and coordinates from the host are bounded to this before any arithmetic: far past any grid,
    // scrollback or tab stop, and far from overflowing when added to one.
    static constexpr std::int64_t HostNumberLimit = std::int64_t{1} << 30;
    static constexpr std::int64_t boundHostNumber(std::int64_t n)
    {
        return n < -HostNumberLimit ? -HostNumberLimit : n > HostNumberLimit ? HostNumberLimit : n;
    }

    Engine(const Font& font, const Theme& theme, winsize gridSize, bool useThinStrokes, int maxScrollback);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The terminal sets itself; it outlives its engines. Without one, storage edits are dropped.
    void setDelegate(EngineDelegate* delegate)
    {
        delegate_ = delegate;
        commitCounter_ = delegate ? delegate->commitCounter() : nullptr;
    }

    // ---- state ----
    // The text this engine edits; read and changed on the main thread only.
    [[nodiscard]] const std::shared_ptr<Storage>& storage() const { return storage_; }
    [[nodiscard]] const ElementStorage& elementStorage() const { return elementStorage_; }
    [[nodiscard]] const LinkedList<Line>& lines() const { return lines_; }
    [[nodiscard]] std::size_t lineCount() const { return lines_.size(); }
    [[nodiscard]] winsize gridSize() const { return gridSize_; }
    [[nodiscard]] std::int64_t columns() const { return gridSize_.ws_col; }
    [[nodiscard]] std::int64_t rows() const { return gridSize_.ws_row; }
    [[nodiscard]] int maxScrollback() const { return maxScrollback_; }
    // Index of screen row 0 in the list. Here, with currentLine, so that every print and cursor move that
    // asks does not pay a call.
    [[nodiscard, gnu::always_inline]] std::size_t topIndex() const
    {
        const auto count = static_cast<std::int64_t>(lines_.size());
        return static_cast<std::size_t>(std::max<std::int64_t>(count - rows(), 0));
    }

    std::string title;
    std::vector<std::string> titleStack; // newest first
    TerminalFlags flags = InitialFlags;
    Charset charset;
    bool cursorVisible = true;
    bool cursorBlinking = false;
    std::optional<CursorShape> cursorShape;

    [[nodiscard]] Coord cursorCoord() const { return cursor_; }
    [[nodiscard, gnu::always_inline]] Line& currentLine() const
    {
        const std::size_t index = topIndex() + static_cast<std::size_t>(cursor_.y);
        if (index >= lines_.size()) [[unlikely]]
            cursorRowMissing();
        return lines_[index];
    }
    [[nodiscard]] std::int64_t cursorLocation() const;
    // Where the character the cursor stands on begins, as the view draws it: cursorLocation(), but on a
    // wide character's right half, which holds no text, the wide character's own.
    [[nodiscard]] std::int64_t cursorCharacterLocation() const;
    [[nodiscard]] Coord coordinate(std::int64_t characterLocation) const;
    [[nodiscard]] bool lineWrapsIntoLineAt(std::size_t index) const;
    [[nodiscard]] bool canReverseWrap() const;
    [[nodiscard]] bool has(TerminalFlags flag) const { return contains(flags, flag); }

    Margin horizontalMargin();
    Margin verticalMargin();
    [[nodiscard]] bool allowsHorizontalMargin() const { return allowsHorizontalMargin_; }
    void setAllowsHorizontalMargin(bool allows);
    [[nodiscard]] bool isTabStop(std::int64_t column) const;

    // ---- cursor ----
    void cursorUp(std::int64_t count);
    void cursorDown(std::int64_t count);
    void cursorForward(std::int64_t count);
    void cursorBackward(std::int64_t count);
    // 0-based; a negative value keeps that coordinate.
    void cursorTo(std::int64_t column, std::int64_t row);
    void cursorToPrevTabStop(std::int64_t count);
    void cursorToNextTabStop(std::int64_t count);
    void carriageReturn();
    void lineFeed();
    void nextLine();
    void reverseLineFeed();
    void backspace();

    // ---- editing ----
    void insertLinesAtCursor(std::int64_t count);
    void deleteLinesAtCursor(std::int64_t count);
    void scrollUp(std::int64_t count);
    void scrollDown(std::int64_t count);
    void insertCells(std::int64_t count);
    void deleteCells(std::int64_t count);
    void eraseCells(std::int64_t count);
    void eraseBelow();
    void eraseAbove();
    void eraseAll();
    void eraseToRight(bool keepStyles);
    void eraseToLeft();
    void eraseLine();
    void clearScreen();
    void clearScrollback();
    void clearToStart();
    void screenAlignmentTest();
    void insertBookmark(std::string_view text);

    // ---- printing ----
    // ASCII only (the scanner's runs of printable characters, REP of an ASCII character): no byte of it is
    // checked again here.
    void putASCII(std::string_view text);
    // UTF-8 text of any script.
    void putText(std::string_view text);
    // The same for text known to be well-formed (an mbcs Token's): its bytes are not checked again.
    void putWellFormedText(std::string_view text);
    // What comes next is not text that continues the character printed last (any other Token).
    void closeCluster() { clusterOpen_ = false; }
    static std::string translateLineDrawing(std::string_view text);
    // REP: prints the last graphic character the host sent again, `count` times, as if the host had sent
    // it that often (current attributes and character set). Nothing before any character was printed.
    void repeatCharacter(std::int64_t count);
    void trimTrailingVoids();
    // The end of one chunk's work: trims trailing voids and records the rendition in force, which styles
    // and colours otherwise only record once something is written with them.
    void finishChunk();

    // ---- modes and saved state ----
    void setTopBottomMargin(std::int64_t top, std::int64_t bottom);
    void setLeftRightMargin(std::int64_t left, std::int64_t right);
    void setTabStop();
    void clearTabStop();
    void clearAllTabStops();
    void saveContext();
    void restoreContext();
    void reset(bool full, bool keepScrollback);
    std::optional<winsize> setColumn132Mode(bool on);
    void pushTitle();
    void popTitle();

    // ---- resize ----
    void resize(winsize size);

    // ---- appearance ----
    [[nodiscard]] TextStyles styles() const { return styles_; }
    void setStyles(TextStyles styles);
    [[nodiscard]] const Rendition& foreground() const { return foreground_; }
    [[nodiscard]] const Rendition& background() const { return background_; }
    void setForeground(const Rendition& rendition);
    void setBackground(const Rendition& rendition);
    // The same for a palette index (outside 0-255: the theme's colour), without building a rendition:
    // the common case of colour-heavy output.
    void setForegroundIndex(std::int64_t index) { setIndex(foreground_, index); }
    void setBackgroundIndex(std::int64_t index) { setIndex(background_, index); }
    [[nodiscard]] const Theme& theme() const { return theme_; }
    [[nodiscard]] const std::vector<Color>& colorPalette() const { return colorPalette_; }
    void changeColorPalette(std::int64_t index, const Color& color);
    void changeTheme(const Theme& theme);
    void setReverseVideo(bool on);
    void changeFont(const Font& font);
    // Restyles every dictionary of the storage: nothing when the value stays.
    void setUseThinStrokes(bool thin);

    // ---- click-to-move ----
    // The arrow keys that move the host's cursor to `target`, or none.
    [[nodiscard]] std::optional<std::string> repositionCursor(Coord target, bool alternateScreen);

    static constexpr TerminalFlags InitialFlags = TerminalFlags::autoWrapMode | TerminalFlags::autoRepeatMode;

  private:
    // ---- LineDelegate: each change of a line becomes one storage edit ----
    void lineReplaceCharacters(Line& line, TextRange range, std::u16string_view text,
                               const std::vector<TextRange>& wideOffsets) override;
    void lineReplaceASCII(Line& line, TextRange range, std::string_view text) override;
    void lineAppendVoidsAndASCII(Line& line, std::int64_t offset, std::int64_t voids,
                                 std::string_view text) override;
    void lineInsertPlainText(Line& line, std::u16string_view text, std::int64_t offset) override;
    void lineReplaceWithOrphans(Line& line, TextRange range, std::int64_t count) override;
    void lineReplaceWithTabular(Line& line, TextRange range, std::int64_t count) override;
    void lineReplaceWithPadding(Line& line, TextRange range, std::int64_t count) override;
    void lineReplaceWithVoid(Line& line, TextRange range, std::int64_t count) override;
    void lineReplaceWithCharactersOf(Line& line, TextRange range, const Line& source,
                                     TextRange sourceRange) override;
    void lineDeleteCharacters(Line& line, TextRange range) override;
    void lineDidChangeWrap(Line& line) override;
    void lineDidChangeAutoWrap(Line& line) override;

    // ---- internal steps ----
    void padCursorRowBeforeItsEnd(Line& line);
    void cursorDidMove(std::int64_t fromX, std::int64_t fromY);
    // The part of a move after the cursor is within the screen: every move's, made inline where moves are
    // many.
    [[gnu::always_inline]] inline void cursorLanded(std::int64_t fromX, std::int64_t fromY);
    // cursorTo with the margins; out of line, so that the common move sets up nothing for it.
    [[gnu::noinline]] void cursorToInOriginMode(std::int64_t column, std::int64_t row);
    // The rare part of a move: the cursor's row, or its cells up to the cursor, made.
    [[gnu::noinline]] void extendToCursor(bool rowMissing, bool columnMoved);
    void resetNewlineBackground(Line& line, bool keepStyles);
    void insertLines(std::size_t at, std::int64_t count, bool trimScrollback);
    // Removes lines [from, to), their cells and their text. Up to SpareLineLimit spare lines keep their
    // cells; up to `spareLimit`, lines are kept without them.
    void removeLines(std::size_t from, std::size_t to, std::size_t spareLimit = SpareLineLimit);
    // Whether the saved cursor's row is one of lines [from, to); before they leave the list.
    [[nodiscard]] bool savedRowIn(std::size_t from, std::size_t to) const;
    // After the saved cursor's row left the list: the line now at `index` is its row.
    void savedRowTakenBy(std::size_t index);
    // Where the saved cursor's row and column are on the screen now.
    [[nodiscard]] Coord savedRowCoord() const;
    void reflowParagraph(std::size_t from, std::size_t to, std::int64_t width);
    void trimScrollback();
    void applyThemeColors();
    void applyColorPalette();

    // Where a saved cursor lives: restored on a grid of the size it was saved on, at the screen position
    // it was saved at; on any other, at a cell position of the row it was saved on. That row is the line
    // itself, not a character location or a screen row: edits of its cells (text written, inserted or
    // deleted before it, blanks trimmed or padded at a chunk's end, voids written over) never move it,
    // so nothing that depends on where a read ended can. Its row scrolls with the text; a reflow deals
    // it out with the cell at its column (past the paragraph's cells, with the paragraph's last line);
    // when its row leaves the list, the row that takes the place is its row.
    struct SavedContext
    {
        winsize gridSize;
        Coord cursorCoord;
        const Line* row; // a line of lines_, always
        std::int64_t column;
        Charset charset;
        TerminalFlags flags;
        TextStyles styles;
        Rendition foreground;
        Rendition background;
        bool home = false; // saved by a soft reset: restored to the top left on any grid
    };

    void schedule(std::function<void()> action);
    // The open record of storage edits: the commit list's last entry when it may still grow, else a
    // new one appended to the list.
    [[gnu::always_inline]] StorageEdits& edits()
    {
        // Every print asks: most find the open record still open and no rendition waiting.
        if (!renditionPending_ && openEdits_ && commitCounter_ && openSequence_ &&
            commitCounter_->load(std::memory_order_acquire) == *openSequence_)
            return *openEdits_;
        return openEditsAndRendition();
    }
    StorageEdits& openEditsAndRendition();
    void relocate(Line* from);
    void relocateAfter(Line& changed);
    Line& lineAt(std::size_t index) const { return lines_[index]; }
    [[noreturn]] static void cursorRowMissing();
    std::unique_ptr<Line> makeLine();
    void setCursor(std::int64_t x, std::int64_t y);
    bool horizontalMarginInForce();
    void fillTabStops();
    // `unitCells`: every cell is a normal one of one unit (see Line::put).
    void printCells(std::span<const GridElement> cells, std::u16string_view text, bool unitCells);
    void putText(std::string_view text, bool wellFormed);
    // Printing that fits on the cursor's line before the margin, in overwrite mode, on a line of one-unit
    // cells; false, changing nothing, otherwise.
    bool putASCIIInPlace(std::string_view text);
    // The commonest print of all, one character over a cell the row already has (a cursor-addressed
    // screen): the same as putASCIIInPlace, at a fraction of its cost; false, changing nothing, when
    // putASCIIInPlace would not take its first case.
    bool overwriteOneCell(char c);
    // The two steps putASCIIInPlace and overwriteOneCell share, for a string or one `char`: whether the text
    // fits in place, and the first case, over cells the row already has (false, changing nothing, when
    // it does not apply).
    template <class Text>
    bool fitsInPlace(Text text);
    template <class Text>
    bool overwriteCellsInPlace(Line& line, Text text);
    // The rest, cell by cell (line drawing, insert mode, wrapping); kept out of putASCII so that the
    // common print does not pay for its set-up.
    [[gnu::noinline]] void putASCIIByCells(std::string_view text);
    void printedOnLine(Line& line);
    // The rest of printedOnLine, for a line printed without auto-wrap or with it for the first time.
    [[gnu::noinline]] void printedOnLineInOtherMode(Line& line);
    // Text that is not one character over a cell the row has.
    [[gnu::noinline]] void putASCIIAnywhere(std::string_view text);
    void removeTrailingVoids(Line& line, std::int64_t from);
    // The erases that colour a line's end: from the cursor (EL 0, ED 0, ECH) or the whole row (EL 2, ED 2).
    void eraseRightOfCursor(bool keepStyles, bool fromCursor);
    void eraseBelowCursor(bool fromCursor);
    void keepBlanksLeftOfCursor(Line& line);
    [[nodiscard]] bool keepsBlanksLeftOfCursor(const Line& line) const;
    [[nodiscard]] std::int64_t blanksKeptLeftOfCursor(const Line& line, bool keep,
                                                      std::int64_t keptBefore) const;
    // EL 1 and ED 1 on the cursor's line: the cells up to and at the cursor.
    void eraseLeftOfCursor(Line& line);
    void dropWrapFillers();
    // Lines [from, to) as a chunk's end leaves them: rows that run on filled to the edge, trailing voids
    // trimmed (on the cursor's line, those past the cursor).
    void settleLines(std::size_t from, std::size_t to);
    // Marks the rendition as changed; edits() records it before the next edit.
    void scheduleRendition() { renditionPending_ = true; }
    void setIndex(Rendition& rendition, std::int64_t index)
    {
        const std::optional<int> wanted =
            index >= 0 && index <= 255 ? std::optional<int>(static_cast<int>(index)) : std::nullopt;
        if (!rendition.color && rendition.index == wanted)
            return;
        rendition.index = wanted;
        rendition.color.reset();
        scheduleRendition();
    }
    StorageEdits& openEdits();
    void scrollRegion(std::int64_t count, bool up);
    void rotateRegionUp(std::size_t top, std::size_t bottom, std::int64_t count);
    // The line runs on into the next or the line before runs on into it.
    [[nodiscard]] static bool wrapsAcross(const Line& line);
    bool cursorInsideMargins();
    void scrollBelowCursor(std::int64_t count, bool up);

    EngineDelegate* delegate_ = nullptr;
    const std::atomic<std::uint64_t>* commitCounter_ = nullptr; // delegate_'s, if it has one
    std::shared_ptr<StorageEdits> openEdits_;
    std::shared_ptr<StorageEditsPool> editsPool_;
    std::u16string asciiText_;
    std::vector<GridElement> asciiCells_;  // one-unit cells, as many as the longest ASCII print needed
    std::vector<GridElement> textCells_;   // putText's, reused: it runs for every piece of other text
    std::u16string textUnits_;             // putText's too
    std::vector<TextRange> wideStretches_; // lineReplaceCharacters'
    static constexpr std::size_t MaxKeptTextCells = 4096;
    std::optional<std::uint64_t> openSequence_;
    // The last graphic character printed, as the host sent it (UTF-8, with the marks joined to it up to a
    // bound: a host may send marks without end).
    static constexpr std::size_t MaxRepeatedCharacterBytes = 64;
    std::string lastGraphic_;
    // The cell before the cursor holds the character printed by the last Token: text continuing it
    // joins it. The grapheme segmenter's place after that character: its last scalar and state.
    bool clusterOpen_ = false;
    char32_t clusterLast_ = 0;
    std::int32_t clusterState_ = 0;
    bool renditionPending_ = false;
    winsize gridSize_;
    int maxScrollback_;
    Theme theme_;
    std::vector<Color> colorPalette_;
    // What the storage was last told (it lives on the commit side).
    bool useThinStrokes_;
    TextStyles styles_ = TextStyles::none;
    Rendition foreground_;
    Rendition background_;
    std::shared_ptr<Storage> storage_;
    ElementStorage elementStorage_;
    LinkedList<Line> lines_;
    // Lines that left the list, emptied, for makeLine to hand out again: a scroll takes a line and gives
    // one back, without allocating either.
    std::vector<std::unique_ptr<Line>> spareLines_;
    static constexpr std::size_t SpareLineLimit = 64;
    Coord cursor_;
    std::optional<Margin> horizontalMargin_;
    std::optional<Margin> verticalMargin_;
    bool allowsHorizontalMargin_ = false;
    std::bitset<TabStopLimit> tabStops_;
    std::optional<SavedContext> savedContext_;
};

} // namespace vavudud
