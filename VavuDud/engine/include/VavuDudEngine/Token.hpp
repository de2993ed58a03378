#pragma once
// Token: the one message type of the terminal. Every screen change, mode, host report and view command
// is one Token, applied in order on the terminal's running queue.
//
// A Token is a compact tagged value: a kind and an inline payload. Text and raw bytes are slices of a
// shared, immutable buffer, so the scanner hands out runs of host text without copying them and no Token
// allocates on its own. Tokens are built by value and never changed after.

#include <VavuDudEngine/Types.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace vavudud
{

// An immutable slice of a shared byte buffer: a pointer to its first byte that shares the buffer's
// ownership, and its length. Three words, so that a Token stays half a cache line.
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
    Token(Kind kind, std::int64_t first, std::int64_t second)
        : payload_(std::in_place_type<Pair>, first, second), kind_(kind)
    {
    }

    // A case with a String, URL or Data payload, built in place: the scanner appends one per run of text
    // with `tokens.emplace_back(kind, bytes)`, without a temporary to move and destroy.
    Token(Kind kind, Bytes bytes) : payload_(std::in_place_type<Bytes>, std::move(bytes)), kind_(kind) {}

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
        const Bytes* bytes = std::get_if<Bytes>(&payload_);
        return bytes ? bytes->view() : std::string_view();
    }
    [[nodiscard]] bool flag() const { return first() != 0; }
    [[nodiscard]] std::int64_t number() const { return first(); }
    // The labelled pairs: setCharset (slot, toLineDrawing as 0/1), moveWindowTo (x, y), resizeWindowTo
    // (h, w), cursorTo (row, column), fullReset (userInitiated, keepScrollback), saveCursorOrLeftRightMargin
    // (left, right), topBottomMargin (top, bottom), cursorShape (shape, blinking), changeColorPalette
    // (index).
    [[nodiscard]] std::int64_t first() const
    {
        if (const Pair* p = std::get_if<Pair>(&payload_))
            return p->first;
        if (const Colored* c = std::get_if<Colored>(&payload_))
            return c->index;
        if (const auto* w = std::get_if<std::shared_ptr<const WideColored>>(&payload_))
            return (*w)->index;
        return 0;
    }
    [[nodiscard]] std::int64_t second() const
    {
        const Pair* p = std::get_if<Pair>(&payload_);
        return p ? p->second : 0;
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
        Pair() = default;
        // Spelled out so that a variant can build one in place from the two numbers.
        Pair(std::int64_t a, std::int64_t b) : first(a), second(b) {}
        std::int64_t first = 0;
        std::int64_t second = 0;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    // A colour whose components are each a whole number of 255ths, 65535ths, 15ths or 4095ths (what
    // hosts send), kept as those numbers so that the Token stays half a cache line; `scales` holds the
    // denominator of each component in two bits. Any other colour is kept whole, out of line.
    struct Colored
    {
        std::int64_t index = 0;
        std::array<std::uint16_t, 4> numerators{};
        std::uint8_t scales = 0;
        friend bool operator==(const Colored&, const Colored&) = default;
    };
    struct WideColored
    {
        std::int64_t index = 0;
        Color::RGBA rgba{};
    };
    static Token colored(Kind kind, std::int64_t index, const Color& color);
    [[nodiscard]] std::optional<std::pair<std::int64_t, Color::RGBA>> colorPayload() const;
    using Payload = std::variant<std::monostate, Pair, Bytes, Colored, std::shared_ptr<const WideColored>,
                                 std::shared_ptr<const Theme>, std::shared_ptr<const Font>>;

    Token(Kind kind, Payload payload) : payload_(std::move(payload)), kind_(kind) {}
    static Token pair(Kind kind, std::int64_t a, std::int64_t b) { return Token(kind, Pair{a, b}); }

    // The kind sits in the payload's tail padding.
    [[no_unique_address]] Payload payload_;
    Kind kind_;
};

// The case's name as declared ("cursorTo").
[[nodiscard]] std::string_view kindName(Token::Kind kind);
// A readable form for tests and logs: cursorTo(1, 1), ascii("ab"), invalid(1b 5b 35 18).
[[nodiscard]] std::string describe(const Token& token);
// GoogleTest finds a type's printer by this name.
void PrintTo(const Token& token, std::ostream* os); // NOLINT(readability-identifier-naming)

} // namespace vavudud
