#pragma once
// Token: the one message type of the terminal. Every screen change, mode, host report and view command
// is one Token, applied in order on the terminal's running queue.
//
// A Token is a compact tagged value of 16 bytes: a kind and a small inline payload (two numbers, a compact
// colour, or a slice of borrowed text). The rare payloads that do not fit (owned text, numbers beyond 32
// bits in the second place, colours that are no whole fractions, themes, fonts) are kept out of line in a
// shared, reference-counted block. The scanner's Tokens for a terminal borrow their chunk's bytes, so they
// never take that path, copy as plain bytes and are destroyed by one test of a byte. Tokens are built by
// value and never changed after.

#include <VavuDudEngine/Types.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace vavudud
{

// An immutable slice of a shared byte buffer: a pointer to its first byte that shares the buffer's
// ownership (or borrows it), and its length. A Token keeps borrowed bytes inline and owned ones out of line.
class Bytes
{
  public:
    Bytes() = default;
    explicit Bytes(std::string text);
    // A slice of `owner`; `view` must lie inside *owner.
    Bytes(std::shared_ptr<const std::string> owner, std::string_view view)
        : data_(std::move(owner), view.data()), size_(view.size())
    {
    }
    // Bytes owned by someone else, who keeps them for as long as this value and its copies are used.
    static Bytes borrowed(std::string_view view)
    {
        Bytes bytes;
        bytes.data_ = std::shared_ptr<const char>(std::shared_ptr<const char>(), view.data());
        bytes.size_ = view.size();
        return bytes;
    }

    [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }
    [[nodiscard]] std::string str() const { return std::string(view()); }
    // Whether these bytes share their buffer's ownership (false for borrowed bytes).
    [[nodiscard]] bool owned() const { return data_.use_count() != 0; }

    friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

  private:
    std::shared_ptr<const char> data_;
    std::size_t size_ = 0;
};

class Token
{
  public:
    // The cases in their fixed order: those with a payload first (0-72), then those without (73-103).
    enum class Kind : std::uint8_t
    {
        copyToClipboard,
        ascii,
        mbcs,
        insertMode,
        returnSendsCRLF,
        localEcho,
        charset,
        setCharset,
        title,
        workingDirectory,
        currentDocument,
        iconifyWindow,
        moveWindowTo,
        resizeWindowTo,
        resizeGridTo,
        orderFront,
        cursorUp,
        cursorDown,
        cursorForward,
        cursorBackward,
        cursorTo,
        cursorToNextTabStop,
        cursorToPrevTabStop,
        insertLines,
        deleteLines,
        insertCells,
        deleteCells,
        eraseCells,
        scrollUp,
        scrollDown,
        applicationCursorKeys,
        column132Mode,
        reverseVideo,
        originMode,
        autoWrapMode,
        autoRepeatMode,
        showCursor,
        allowsColumnMode,
        moreFix,
        reverseAutoWrapMode,
        alternateScreenMode,
        applicationKeypad,
        allowsLeftRightMargin,
        mouseTrackingMode,
        mouseTrackingFormat,
        reportsFocusInOut,
        metaSendsEscape,
        altSendsEscape,
        bracketedPaste,
        addTextStyles,
        removeTextStyles,
        changeColorPalette,
        setForegroundColorIndex,
        setBackgroundColorIndex,
        setForegroundColor,
        setBackgroundColor,
        fullReset,
        saveCursorOrLeftRightMargin,
        topBottomMargin,
        report,
        reportColorPalette,
        reportCursorPosition,
        cursorShape,
        changeTheme,
        changeFont,
        useThinStrokes,
        cathodeChangeGridSize,
        repositionCursor,
        insertBookmark,
        skip,
        unsupported,
        invalid,
        // REP: print the preceding graphic character again, a count of times. After the others with a
        // payload, so that theirs keep their numbers.
        repeatCharacter,
        // Without a payload.
        bell,
        backspace,
        carriageReturn,
        screenAlignmentTest,
        lineFeed,
        nextLine,
        reverseLineFeed,
        saveContext,
        restoreContext,
        pushTitle,
        popTitle,
        eraseBelow,
        eraseAbove,
        eraseAll,
        eraseToRight,
        eraseToLeft,
        eraseLine,
        setTabStopAtCursor,
        clearTabStopAtCursor,
        clearAllTabStops,
        resetTextAttributes,
        softReset,
        reportWindowState,
        reportWindowPosition,
        reportWindowSize,
        reportTextAreaGridSize,
        reportDisplayGridSize,
        reportTitle,
        clearScreen,
        clearScrollback,
        clearToStart,
    };
    static constexpr int KindCount = 104;
    static constexpr int FirstKindWithoutPayload = 73;

    // A case without a payload (bell … clearToStart). Aborts for a case that has one.
    explicit Token(Kind kind);
    // A case with an Int, Bool or labelled-pair payload (what number, flag and the pair constructors below
    // make), built in place: `tokens.emplace_back(kind, first, second)` appends one without a temporary.
    Token(Kind kind, std::int64_t first, std::int64_t second) : kind_(kind)
    {
        if (second >= std::numeric_limits<std::int32_t>::min() &&
            second <= std::numeric_limits<std::int32_t>::max())
        {
            word_.number = first;
            small_ = static_cast<std::uint32_t>(static_cast<std::int32_t>(second));
            rep_ = Rep::pair;
        }
        else
        {
            setHeap(makeHeap(Pair{first, second}));
        }
    }

    // A case with a String, URL or Data payload, built in place: the scanner appends one per run of text
    // with `tokens.emplace_back(kind, bytes)`, without a temporary to move and destroy.
    Token(Kind kind, Bytes bytes) : kind_(kind)
    {
        const std::string_view view = bytes.view();
        if (!bytes.owned() && view.size() <= std::numeric_limits<std::uint32_t>::max())
        {
            word_.text = view.data();
            small_ = static_cast<std::uint32_t>(view.size());
            rep_ = Rep::text;
        }
        else
        {
            setHeap(makeHeap(std::move(bytes)));
        }
    }

    // Borrowed text: bytes that someone else keeps for as long as this Token and its copies are used
    // (the scanner's runs of a chunk that the terminal holds), with nothing to share or release.
    struct Borrowed
    {
        std::string_view view;
    };
    Token(Kind kind, Borrowed text) : kind_(kind)
    {
        if (text.view.size() <= std::numeric_limits<std::uint32_t>::max()) [[likely]]
        {
            word_.text = text.view.data();
            small_ = static_cast<std::uint32_t>(text.view.size());
            rep_ = Rep::text;
        }
        else
        {
            setHeap(makeHeap(Bytes(std::string(text.view))));
        }
    }

    Token(const Token& other) noexcept
        : word_(other.word_), small_(other.small_), scales_(other.scales_), rep_(other.rep_),
          kind_(other.kind_)
    {
        if (rep_ == Rep::heap)
            retain(word_.heap);
    }
    Token(Token&& other) noexcept
        : word_(other.word_), small_(other.small_), scales_(other.scales_), rep_(other.rep_),
          kind_(other.kind_)
    {
        other.rep_ = Rep::none;
    }
    Token& operator=(const Token& other) noexcept
    {
        if (this != &other)
        {
            Token copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Token& operator=(Token&& other) noexcept
    {
        if (this != &other)
        {
            if (rep_ == Rep::heap)
                release(word_.heap);
            word_ = other.word_;
            small_ = other.small_;
            scales_ = other.scales_;
            rep_ = other.rep_;
            kind_ = other.kind_;
            other.rep_ = Rep::none;
        }
        return *this;
    }
    ~Token()
    {
        if (rep_ == Rep::heap)
            release(word_.heap);
    }

    // String payloads: copyToClipboard, ascii, mbcs, title, report, insertBookmark.
    // URL payloads (the URL's text): workingDirectory, currentDocument.
    // Data payloads (raw bytes): skip, unsupported, invalid.
    static Token text(Kind kind, Bytes bytes) { return Token(kind, std::move(bytes)); }
    static Token text(Kind kind, std::string text) { return Token::text(kind, Bytes(std::move(text))); }
    // Bool payloads: insertMode, returnSendsCRLF, localEcho, iconifyWindow, orderFront, the modes
    // applicationCursorKeys … bracketedPaste, reportCursorPosition(extended:), useThinStrokes.
    static Token flag(Kind kind, bool value) { return pair(kind, value ? 1 : 0, 0); }
    // Int payloads: charset, cursorUp … scrollDown, setForeground/BackgroundColorIndex, reportColorPalette,
    // repeatCharacter.
    static Token number(Kind kind, std::int64_t value) { return pair(kind, value, 0); }

    static Token ascii(std::string text) { return Token::text(Kind::ascii, std::move(text)); }
    static Token mbcs(std::string text) { return Token::text(Kind::mbcs, std::move(text)); }
    static Token setCharset(std::int64_t slot, bool toLineDrawing);
    static Token moveWindowTo(std::int64_t x, std::int64_t y);
    static Token resizeWindowTo(std::int64_t h, std::int64_t w);
    static Token resizeGridTo(winsize size);
    static Token cursorTo(std::int64_t row, std::int64_t column) { return pair(Kind::cursorTo, row, column); }
    static Token mouseTrackingMode(MouseTrackingMode mode);
    static Token mouseTrackingFormat(MouseTrackingFormat format);
    static Token addTextStyles(TextStyles styles)
    {
        return pair(Kind::addTextStyles, static_cast<int>(styles), 0);
    }
    static Token removeTextStyles(TextStyles styles)
    {
        return pair(Kind::removeTextStyles, static_cast<int>(styles), 0);
    }
    static Token changeColorPalette(std::int64_t index, Color color);
    static Token setForegroundColor(Color color);
    static Token setBackgroundColor(Color color);
    static Token fullReset(bool userInitiated, bool keepScrollback);
    static Token saveCursorOrLeftRightMargin(std::int64_t left, std::int64_t right);
    static Token topBottomMargin(std::int64_t top, std::int64_t bottom);
    static Token cursorShape(std::optional<CursorShape> shape, bool blinking);
    static Token changeTheme(Theme theme);
    static Token changeFont(Font font);
    static Token cathodeChangeGridSize(winsize size);
    static Token repositionCursor(Coord coord);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool hasPayload() const { return static_cast<int>(kind_) < FirstKindWithoutPayload; }

    // Payload accessors; each answers the default value when the case does not carry that payload.
    [[nodiscard]] std::string_view text() const
    {
        if (rep_ == Rep::text)
            return {word_.text, small_};
        return rep_ == Rep::heap ? heapText() : std::string_view();
    }
    [[nodiscard]] bool flag() const { return first() != 0; }
    [[nodiscard]] std::int64_t number() const { return first(); }
    // The labelled pairs: setCharset (slot, toLineDrawing as 0/1), moveWindowTo (x, y), resizeWindowTo
    // (h, w), cursorTo (row, column), fullReset (userInitiated, keepScrollback), saveCursorOrLeftRightMargin
    // (left, right), topBottomMargin (top, bottom), cursorShape (shape, blinking), changeColorPalette
    // (index).
    [[nodiscard]] std::int64_t first() const
    {
        switch (rep_)
        {
            case Rep::pair: return word_.number;
            case Rep::colored: return static_cast<std::int32_t>(small_);
            case Rep::heap: return heapFirst();
            default: return 0;
        }
    }
    [[nodiscard]] std::int64_t second() const
    {
        if (rep_ == Rep::pair)
            return static_cast<std::int32_t>(small_);
        return rep_ == Rep::heap ? heapSecond() : 0;
    }
    [[nodiscard]] winsize gridSize() const;
    [[nodiscard]] Coord coord() const { return Coord{first(), second()}; }
    [[nodiscard]] Color color() const;
    [[nodiscard]] TextStyles styles() const { return TextStyles(static_cast<int>(number())); }
    [[nodiscard]] MouseTrackingMode trackingMode() const { return MouseTrackingMode(number()); }
    [[nodiscard]] MouseTrackingFormat trackingFormat() const { return MouseTrackingFormat(number()); }
    [[nodiscard]] std::optional<CursorShape> shape() const;
    [[nodiscard]] bool blinking() const { return second() != 0; }
    [[nodiscard]] const Theme& theme() const;
    [[nodiscard]] const Font& font() const;

    friend bool operator==(const Token& a, const Token& b);

  private:
    struct Pair
    {
        std::int64_t first = 0;
        std::int64_t second = 0;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct WideColored
    {
        std::int64_t index = 0;
        Color::RGBA rgba{};
    };
    // The out-of-line payloads, reference-counted across threads (defined in Token.cpp).
    struct Heap;
    enum class Rep : std::uint8_t
    {
        none,
        pair,    // first in the word, second (32 bits) in small_
        text,    // borrowed bytes: their address in the word, their length in small_
        colored, // four 16-bit numerators in the word, their scales in scales_, the index in small_
        heap,
    };
    union Word {
        std::int64_t number;
        const char* text;
        std::uint64_t numerators;
        Heap* heap;
    };

    [[gnu::cold, gnu::noinline]] static Heap* makeHeap(Pair pair);
    [[gnu::cold, gnu::noinline]] static Heap* makeHeap(Bytes bytes);
    [[gnu::cold, gnu::noinline]] static Heap* makeHeap(WideColored wide);
    [[gnu::cold, gnu::noinline]] static Heap* makeHeap(Theme theme);
    [[gnu::cold, gnu::noinline]] static Heap* makeHeap(Font font);
    [[gnu::cold, gnu::noinline]] static void retain(Heap* heap) noexcept;
    [[gnu::cold, gnu::noinline]] static void release(Heap* heap) noexcept;
    void setHeap(Heap* heap)
    {
        word_.heap = heap;
        rep_ = Rep::heap;
    }
    [[nodiscard]] std::string_view heapText() const;
    [[nodiscard]] std::int64_t heapFirst() const;
    [[nodiscard]] std::int64_t heapSecond() const;
    [[nodiscard]] const Heap* heap() const { return rep_ == Rep::heap ? word_.heap : nullptr; }

    static Token colored(Kind kind, std::int64_t index, const Color& color);
    [[nodiscard]] std::optional<std::pair<std::int64_t, Color::RGBA>> colorPayload() const;

    // A Token whose payload is filled in afterwards.
    struct NoPayload
    {
    };
    Token(Kind kind, NoPayload /*unused*/) : kind_(kind) {}
    static Token pair(Kind kind, std::int64_t a, std::int64_t b) { return Token(kind, a, b); }

    Word word_{.number = 0};
    std::uint32_t small_ = 0;
    std::uint8_t scales_ = 0;
    Rep rep_ = Rep::none;
    Kind kind_;
};

// The case's name as declared ("cursorTo").
[[nodiscard]] std::string_view kindName(Token::Kind kind);
// A readable form for tests and logs: cursorTo(1, 1), ascii("ab"), invalid(1b 5b 35 18).
[[nodiscard]] std::string describe(const Token& token);
// GoogleTest finds a type's printer by this name.
void PrintTo(const Token& token, std::ostream* os); // NOLINT(readability-identifier-naming)

} // namespace vavudud
