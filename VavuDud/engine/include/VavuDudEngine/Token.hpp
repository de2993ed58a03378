#pragma once
// Token: the one message type of the terminal. Every screen change, mode, host report and view command
// is one Token, applied in order on the terminal's running queue.
//
// A Token is a compact tagged value of 16 bytes that owns nothing: a kind and a small inline payload (two
// numbers, a compact colour, or the address and length of text). Its text and the rare payloads that do
// not fit inline (numbers beyond 32 bits in the second place, colours that are no whole fractions, themes,
// fonts) belong to the Token's owner: a `TokenList` (its arena, or the chunk bytes it keeps) or a
// `Token::Owned`. So a list's Tokens copy as plain bytes and are dropped without a destructor. A Token is
// never copied on its own, as its payload would stay behind: `Token::Owned` copies one together with its
// payload, and a list copies the payload of a Token appended to it. Tokens are never changed after.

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

class TokenList;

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

    class Owned;
    // Text that the list a Token goes into keeps (the chunk bytes the scanner scans).
    struct Borrowed
    {
        std::string_view view;
    };

    // A case without a payload (bell … clearToStart). Aborts for a case that has one.
    explicit Token(Kind kind);

    // Payloads that always fit inline.
    // Bool payloads: insertMode, returnSendsCRLF, localEcho, iconifyWindow, orderFront, the modes
    // applicationCursorKeys … bracketedPaste, reportCursorPosition(extended:), useThinStrokes.
    static Token flag(Kind kind, bool value) { return Token(kind, value ? 1 : 0, 0); }
    // Int payloads: charset, cursorUp … scrollDown, setForeground/BackgroundColorIndex, reportColorPalette,
    // repeatCharacter.
    static Token number(Kind kind, std::int64_t value) { return Token(kind, value, 0); }
    static Token setCharset(std::int64_t slot, bool toLineDrawing)
    {
        return Token(Kind::setCharset, slot, toLineDrawing ? 1 : 0);
    }
    static Token resizeGridTo(winsize size);
    static Token mouseTrackingMode(MouseTrackingMode mode);
    static Token mouseTrackingFormat(MouseTrackingFormat format);
    static Token addTextStyles(TextStyles styles)
    {
        return Token(Kind::addTextStyles, static_cast<int>(styles), 0);
    }
    static Token removeTextStyles(TextStyles styles)
    {
        return Token(Kind::removeTextStyles, static_cast<int>(styles), 0);
    }
    static Token fullReset(bool userInitiated, bool keepScrollback)
    {
        return Token(Kind::fullReset, userInitiated ? 1 : 0, keepScrollback ? 1 : 0);
    }
    static Token cursorShape(std::optional<CursorShape> shape, bool blinking)
    {
        return Token(Kind::cursorShape, shape ? static_cast<std::int64_t>(*shape) : -1, blinking ? 1 : 0);
    }
    static Token cathodeChangeGridSize(winsize size);
    // setForegroundColor or setBackgroundColor of an opaque colour of 8-bit components: the Token that
    // Color::fromRGBA(red / 255.0, green / 255.0, blue / 255.0, 1.0) gives, made without the fractions.
    static Token opaqueColor(Kind kind, std::uint8_t red, std::uint8_t green, std::uint8_t blue)
    {
        Token token(kind, NoPayload{});
        token.word_.numerators = std::uint64_t(red) | std::uint64_t(green) << 16 | std::uint64_t(blue) << 32 |
                                 std::uint64_t(255) << 48;
        token.scales_ = 0; // all four in 255ths
        token.rep_ = Rep::colored;
        return token;
    }

    // Payloads that may need room of their own: an Owned Token, which a list copies when it is appended.
    // String payloads: copyToClipboard, ascii, mbcs, title, report, insertBookmark. An mbcs Token's text
    // is well-formed UTF-8, which printing relies on: `text` sanitises it, and the scanner hands over
    // only runs it checked.
    // URL payloads (the URL's text): workingDirectory, currentDocument.
    // Data payloads (raw bytes): skip, unsupported, invalid.
    static Owned text(Kind kind, std::string text);
    static Owned ascii(std::string text);
    static Owned mbcs(std::string text);
    static Owned moveWindowTo(std::int64_t x, std::int64_t y);
    static Owned resizeWindowTo(std::int64_t h, std::int64_t w);
    static Owned cursorTo(std::int64_t row, std::int64_t column);
    static Owned changeColorPalette(std::int64_t index, Color color);
    static Owned setForegroundColor(Color color);
    static Owned setBackgroundColor(Color color);
    static Owned saveCursorOrLeftRightMargin(std::int64_t left, std::int64_t right);
    static Owned topBottomMargin(std::int64_t top, std::int64_t bottom);
    static Owned changeTheme(Theme theme);
    static Owned changeFont(Font font);
    static Owned repositionCursor(Coord coord);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool hasPayload() const { return static_cast<int>(kind_) < FirstKindWithoutPayload; }

    // Payload accessors; each answers the default value when the case does not carry that payload.
    // The accessors every applied Token goes through are inlined even into the large dispatch switch.
    [[nodiscard, gnu::always_inline]] std::string_view text() const
    {
        if (rep_ == Rep::text)
            return {word_.text, textLength()};
        return {};
    }
    // The text of a Token of a text kind (ascii, mbcs): it carries text or, empty, nothing, and both
    // read right without the test text() makes, on the way every printed character takes.
    [[nodiscard, gnu::always_inline]] std::string_view textOfTextKind() const
    {
        return {word_.text, textLength()};
    }
    [[nodiscard, gnu::always_inline]] bool flag() const { return first() != 0; }
    [[nodiscard, gnu::always_inline]] std::int64_t number() const { return first(); }
    // The labelled pairs: setCharset (slot, toLineDrawing as 0/1), moveWindowTo (x, y), resizeWindowTo
    // (h, w), cursorTo (row, column), fullReset (userInitiated, keepScrollback), saveCursorOrLeftRightMargin
    // (left, right), topBottomMargin (top, bottom), cursorShape (shape, blinking), changeColorPalette
    // (index).
    [[nodiscard, gnu::always_inline]] std::int64_t first() const
    {
        // Tested in turn rather than switched on: nearly every number is an inline pair's.
        if (rep_ == Rep::pair) [[likely]]
            return word_.number;
        if (rep_ == Rep::colored)
            return static_cast<std::int32_t>(small_);
        return rep_ == Rep::boxed ? boxedFirst() : 0;
    }
    [[nodiscard, gnu::always_inline]] std::int64_t second() const
    {
        if (rep_ == Rep::pair)
            return static_cast<std::int32_t>(small_);
        return rep_ == Rep::boxed ? boxedSecond() : 0;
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
    friend class TokenList;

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
    // A payload that does not fit inline, kept by the Token's owner (defined in src/TokenBox.hpp).
    struct Box;
    enum class Rep : std::uint8_t
    {
        none,
        pair,    // first in the word, second (32 bits) in small_
        text,    // the text's address in the word, its length in small_ and (above 32 bits) scales_
        colored, // four 16-bit numerators in the word, their scales in scales_, the index in small_
        boxed,   // the address of the owner's Box in the word
    };
    union Word {
        std::int64_t number;
        const char* text;
        std::uint64_t numerators;
        const Box* box;
    };
    // Only owners copy a Token, together with or on top of its payload.
    Token(const Token&) = default;
    Token& operator=(const Token&) = default;

    // An inline pair; `second` must fit 32 bits (fitsInline).
    Token(Kind kind, std::int64_t first, std::int32_t second) : kind_(kind)
    {
        word_.number = first;
        small_ = static_cast<std::uint32_t>(second);
        rep_ = Rep::pair;
    }
    // Text whose bytes the owner keeps; its length has 40 bits.
    Token(Kind kind, Borrowed text) : kind_(kind)
    {
        word_.text = text.view.data();
        small_ = static_cast<std::uint32_t>(text.view.size());
        scales_ = static_cast<std::uint8_t>(std::uint64_t(text.view.size()) >> 32);
        rep_ = Rep::text;
    }
    Token(Kind kind, const Box* box) : kind_(kind)
    {
        word_.box = box;
        rep_ = Rep::boxed;
    }
    static bool fitsInline(std::int64_t second)
    {
        return second >= std::numeric_limits<std::int32_t>::min() &&
               second <= std::numeric_limits<std::int32_t>::max();
    }
    [[nodiscard]] std::size_t textLength() const { return small_ | std::size_t(scales_) << 32; }
    [[nodiscard]] bool ownsNothing() const { return rep_ != Rep::text && rep_ != Rep::boxed; }
    [[nodiscard]] std::int64_t boxedFirst() const;
    [[nodiscard]] std::int64_t boxedSecond() const;
    [[nodiscard]] const Box* box() const { return rep_ == Rep::boxed ? word_.box : nullptr; }

    // A colour's compact form (four whole fractions); false when it has none and is boxed.
    static bool compactColor(const Color& color, std::uint64_t& numerators, std::uint8_t& scales);
    static Owned colored(Kind kind, std::int64_t index, const Color& color);
    static Owned pair(Kind kind, std::int64_t first, std::int64_t second);
    [[nodiscard]] std::optional<std::pair<std::int64_t, Color::RGBA>> colorPayload() const;

    // A Token whose payload is filled in afterwards.
    struct NoPayload
    {
    };
    Token(Kind kind, NoPayload /*unused*/) : kind_(kind) {}

    Word word_{.number = 0};
    std::uint32_t small_ = 0;
    std::uint8_t scales_ = 0;
    Rep rep_ = Rep::none;
    Kind kind_;
};

// A Token with its own payload: what the factories give and what a Token copied out of its list becomes.
// Copies copy the payload. It reads as a Token, and a list it is appended to copies the payload again.
class Token::Owned : public Token
{
  public:
    // Copies the Token's payload.
    Owned(const Token& token); // NOLINT(google-explicit-constructor): a Token converts without loss
    Owned(const Owned& other) : Owned(static_cast<const Token&>(other)) {}
    Owned(Owned&& other) noexcept;
    Owned& operator=(const Owned& other);
    Owned& operator=(Owned&& other) noexcept;
    ~Owned();

  private:
    friend class Token;
    // Where the payload is kept (defined in src/Token.cpp).
    struct Room;
    Owned(const Token& token, std::unique_ptr<Room> room);

    std::unique_ptr<Room> room_;
};

// The case's name as declared ("cursorTo").
[[nodiscard]] std::string_view kindName(Token::Kind kind);
// A readable form for tests and logs: cursorTo(1, 1), ascii("ab"), invalid(1b 5b 35 18).
[[nodiscard]] std::string describe(const Token& token);
// GoogleTest finds a type's printer by this name.
void PrintTo(const Token& token, std::ostream* os);        // NOLINT(readability-identifier-naming)
void PrintTo(const Token::Owned& token, std::ostream* os); // NOLINT(readability-identifier-naming)

} // namespace vavudud
