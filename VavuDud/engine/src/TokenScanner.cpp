#include <VavuDudEngine/TokenScanner.hpp>

#include <Misc/Utf8.hpp>

#include "ControlSequence.hpp"
#include "PrintedText.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

namespace vavudud
{

namespace
{

using K = Token::Kind;

constexpr unsigned char ESC = 0x1b;
constexpr unsigned char BEL = 0x07;
constexpr unsigned char CAN = 0x18;
constexpr unsigned char SUB = 0x1a;

// Bytes that a control run collects into one `skip`.
constexpr bool isIgnoredControl(unsigned char b)
{
    return b <= 0x06 || (b >= 0x10 && b <= 0x1a) || (b >= 0x1c && b <= 0x1f) || b == 0x7f;
}

// The seven controls BEL … SI, wherever they are executed.
Token executedControl(unsigned char b)
{
    switch (b)
    {
        case 0x07: return Token(K::bell);
        case 0x08: return Token(K::backspace);
        case 0x09: return Token::number(K::cursorToNextTabStop, 1);
        case 0x0a:
        case 0x0b:
        case 0x0c: return Token(K::lineFeed);
        case 0x0d: return Token(K::carriageReturn);
        case 0x0e: return Token::number(K::charset, 1);
        default: return Token::number(K::charset, 0);
    }
}

constexpr bool isExecutedControl(unsigned char b) { return b >= 0x07 && b <= 0x0f; }

// Printable ASCII: space up to "~".
constexpr bool isPrintable(unsigned char b) { return static_cast<unsigned char>(b - 0x20) < 0x5f; }

constexpr bool isIllegalInSequence(unsigned char b) { return b == CAN || b == SUB || b == ESC; }

// A run of decimal digits from `p`, which is left on the first byte after them. It needs no bound: the
// scanned bytes are a string, whose terminating NUL stops it at the latest. A very long run only wraps
// the value; callers give such a run up or read it again with a check.
inline std::uint64_t readDigits(const unsigned char*& p)
{
    // One digit, the commonest number, is read without the loop.
    unsigned digit = static_cast<unsigned>(*p) - '0';
    if (digit >= 10)
        return 0;
    std::uint64_t value = digit;
    while ((digit = static_cast<unsigned>(*++p) - '0') < 10)
        value = value * 10 + digit;
    return value;
}

// A run of at most this many digits is read exactly: it cannot wrap and fits in a signed 64-bit value.
constexpr std::ptrdiff_t MaxExactDigits = 18;

// The end of a run of printable ASCII that goes on at `p`: the first byte from there that is a control,
// DEL or not ASCII. It needs no bound byte by byte, as the scanned bytes are a string, whose terminating
// NUL stops it at the latest; whole words are read only while they lie before `end`.
inline const unsigned char* printableRunEnd(const unsigned char* p, const unsigned char* const end)
{
    // Most runs between control sequences are short: the next byte decides before a word is read.
    if (!isPrintable(*p))
        return p;
    ++p;
    constexpr std::uint64_t Ones = 0x0101010101010101ULL;
    constexpr std::uint64_t HighBits = 0x8080808080808080ULL;
    while (end - p >= 8)
    {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word); // the first byte lowest, as below
        // A byte's high bit is marked when it is below 0x20, above 0x7e or has its own high bit set. A
        // borrow or carry only spreads from such a byte to later ones, so the first mark is exact.
        const std::uint64_t marks = ((word - 0x20 * Ones) | (word + Ones) | word) & HighBits;
        if (marks != 0)
            return p + std::countr_zero(marks) / 8;
        p += 8;
    }
    while (isPrintable(*p))
        ++p;
    return p;
}

// The length of the well-formed UTF-8 sequence at `s`, 0 when there is none. No bound is needed: the
// scanned bytes are a string, whose terminating NUL is no continuation byte and so ends a sequence that
// the chunk's end cut off.
inline std::size_t wellFormedLength(const unsigned char* s)
{
    const unsigned b0 = s[0];
    const auto continuation = [s](int i) { return (s[i] & 0xC0) == 0x80; };
    if (b0 >= 0xE0 && b0 <= 0xEF)
    {
        // E0 needs A0-BF next (no overlong form), ED 80-9F (no surrogate), the others 80-BF.
        const unsigned b1 = s[1];
        const unsigned low = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = b0 == 0xED ? 0x9F : 0xBF;
        return b1 >= low && b1 <= high && continuation(2) ? 3 : 0;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (b0 >= 0xF0 && b0 <= 0xF4)
    {
        // F0 needs 90-BF next (no overlong form), F4 80-8F (nothing past U+10FFFF).
        const unsigned b1 = s[1];
        const unsigned low = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned high = b0 == 0xF4 ? 0x8F : 0xBF;
        return b1 >= low && b1 <= high && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// One call of scan(): the bytes being scanned, the read position and the output.
class Pass
{
  public:
    enum class Step
    {
        done,          // a step appended its Tokens
        needsMoreData, // the sequence at `start` is incomplete; offset_ is back on its first byte
        skipping,      // a sequence passed its cap: the rest of it is skipped (skipRest) next
    };

    using Skipping = TokenScanner::Skipping;

    // `resumed`: the held bytes of the string sequence `pending` says the previous chunk ended in.
    // Text Tokens refer to the buffer, which `out` keeps. What the Tokens print goes to `printed` when
    // there is one.
    Pass(std::shared_ptr<const std::string> buffer, detail::DispatchScratch scratch, Skipping& skipping,
         TokenScanner::PendingString& pending, const std::string* resumed, TokenList& out,
         detail::PrintedWriter* printed)
        : buffer_(std::move(buffer)), data_(reinterpret_cast<const unsigned char*>(buffer_->data())),
          size_(buffer_->size()), scratch_(scratch), skipping_(skipping), pending_(pending),
          resumed_(resumed), out_(out), printed_(printed)
    {
    }

    // Returns the offset from which bytes are held back.
    std::size_t run()
    {
        if (resumed_ && resumeString() == Step::needsMoreData)
            return 0;
        for (;;)
        {
            if (skipping_ != Skipping::Nothing && skipRest() == Step::needsMoreData)
                break;
            // Only a step that says so starts skipping: the Tokens in between need not check.
            Step step = Step::done;
            while (offset_ < size_ && (step = scanToken()) == Step::done)
            {
            }
            if (step != Step::skipping)
                break;
        }
        return offset_;
    }

  private:
    [[nodiscard]] const char* chars() const { return reinterpret_cast<const char*>(data_); }

    void emitBytes(K kind, std::size_t from, std::size_t to)
    {
        out_.emplace_back(kind, Token::Borrowed{std::string_view(chars() + from, to - from)});
    }
    // Text Tokens print their bytes.
    void emitText(K kind, std::size_t from, std::size_t to)
    {
        emitBytes(kind, from, to);
        if (printed_)
            printed_->put(chars() + from, to - from);
    }
    // What the Tokens from `from` on print, for the steps whose Tokens are not known here (a sequence's
    // dispatch, an OSC's commands).
    [[gnu::noinline]] void printFrom(std::size_t from)
    {
        if (!printed_)
            return;
        for (std::size_t i = from; i < out_.size(); ++i)
            printed_->put(out_[i]);
    }

    Step scanToken()
    {
        const std::size_t start = offset_;
        const unsigned char b = data_[offset_];
        if (b >= 0x20 && b <= 0x7e)
        {
            scanASCII();
            return Step::done;
        }
        if (b >= 0x80)
            return scanUTF8();
        ++offset_;
        if (b == ESC)
        {
            if (cursorPositionFirst_ && scanCursorPosition())
            {
                textAfterSequence();
                return Step::done;
            }
            return scanEscape(start);
        }
        if (isExecutedControl(b))
        {
            out_.push_back(executedControl(b));
            if (printed_ && b >= 0x09 && b <= 0x0c)
                printed_->put(b == 0x09 ? '\t' : '\n'); // HT; LF, VT and FF
            return Step::done;
        }
        while (offset_ < size_ && isIgnoredControl(data_[offset_]))
            ++offset_;
        emitBytes(K::skip, start, offset_);
        return Step::done;
    }

    // Text usually follows a cursor position: it is read at once rather than after another turn of the
    // loop. The NUL after the bytes is no text.
    void textAfterSequence()
    {
        if (isPrintable(data_[offset_]))
            scanASCII();
    }

    // The fast path: a run of printable ASCII is one Token referring to the chunk's bytes.
    void scanASCII()
    {
        const std::size_t start = offset_;
        offset_ = static_cast<std::size_t>(printableRunEnd(data_ + offset_ + 1, data_ + size_) - data_);
        emitText(K::ascii, start, offset_);
    }

    // CUP, the commonest sequence a full-screen program sends: "[", a row, ";", a column, "H" (or "f"),
    // short numbers, all in this chunk, read straight into its Token; offset_ is just past the ESC. Anything
    // else (one more parameter, a long number, the end of the bytes) goes the general way, from the ESC
    // again. The bytes end in a NUL, which ends a run of digits and is neither ";" nor a final byte: no
    // bound is checked before the final byte.
    bool scanCursorPosition()
    {
        // Up to ten parameter bytes hold no number of more than nine digits beside a ";", and no lone
        // one of more than ten: neither overflows nor passes any screen, and the column fits 32 bits.
        constexpr std::ptrdiff_t MaxParameterBytes = 10;
        const unsigned char* p = data_ + offset_;
        if (*p != '[')
            return false;
        const unsigned char* const first = ++p;
        const std::uint64_t row = readDigits(p);
        std::uint64_t column = 0;
        unsigned char b = *p++;
        if (b == ';')
        {
            column = readDigits(p);
            b = *p++;
        }
        if ((b == 'H' || b == 'f') && p - first <= MaxParameterBytes + 1) [[likely]]
        {
            offset_ = static_cast<std::size_t>(p - data_);
            // Left out or 0 means 1.
            out_.emplaceShortPair(K::cursorTo, row > 0 ? static_cast<std::int64_t>(row) : 1,
                                  column > 0 ? static_cast<std::int32_t>(column) : 1);
            return true;
        }
        // Another control sequence: until the next cursor position, the others are read first.
        cursorPositionFirst_ = false;
        return false;
    }

    Step scanUTF8()
    {
        const std::size_t start = offset_;
        // Whole well-formed sequences, nearly all there is, are checked as the run is found; only what
        // follows them (an ill-formed subpart, a sequence the chunk's end cut off) is read again below.
        skipWellFormed();
        const std::size_t checked = offset_;
        // After a whole sequence the count below starts afresh: nothing is pending.
        int needed = 0;
        int seen = 0;
        while (offset_ < size_)
        {
            const unsigned char b = data_[offset_];
            if (b < 0x80)
            {
                needed = seen = 0;
                break;
            }
            ++offset_;
            if (b <= 0xbf)
                ++seen;
            else if (b <= 0xdf)
                needed = 2, seen = 1;
            else if (b <= 0xef)
                needed = 3, seen = 1;
            else if (b <= 0xf7)
                needed = 4, seen = 1;
            else if (b <= 0xfb)
                needed = 5, seen = 1;
            else if (b <= 0xfd)
                needed = 6, seen = 1;
            else
                needed = seen = 0;
        }
        const bool incomplete = offset_ == size_ && seen < needed;
        if (incomplete)
            offset_ -= static_cast<std::size_t>(seen);
        if (offset_ > start)
        {
            // The checked part comes out of sanitising unchanged: only the rest is looked at.
            std::string decoded;
            const auto rest = std::string_view(buffer_->data() + checked, offset_ - checked);
            if (rest.empty() || misc::utf8::sanitize(rest, decoded))
                emitText(K::mbcs, start, offset_);
            else
            {
                decoded.insert(0, buffer_->data() + start, checked - start);
                out_.push_back(Token::text(K::mbcs, std::move(decoded)));
                printFrom(out_.size() - 1);
            }
        }
        return incomplete ? Step::needsMoreData : Step::done;
    }

    // Moves offset_ over the well-formed sequences from there, up to an ASCII byte, the chunk's end or
    // anything else.
    void skipWellFormed()
    {
        // An ASCII byte, and so the NUL after the bytes, ends the loop.
        const unsigned char* p = data_ + offset_;
        while (*p >= 0x80)
        {
            const std::size_t length = wellFormedLength(p);
            if (length == 0)
                break;
            p += length;
        }
        offset_ = static_cast<std::size_t>(p - data_);
    }

    Step needMore(std::size_t start)
    {
        offset_ = start;
        return Step::needsMoreData;
    }

    Step scanEscape(std::size_t start)
    {
        if (offset_ == size_)
            return needMore(start);
        const unsigned char x = data_[offset_++];
        switch (x)
        {
            case ESC:
                while (offset_ < size_ && data_[offset_] == ESC)
                    ++offset_;
                --offset_; // the last ESC of the run starts the next step
                emitBytes(K::skip, start, offset_);
                return Step::done;
            case '6':
            case '9':
            case 'F':
            case 'l':
            case 'm':
            case 'n':
            case 'o':
            case '}':
            case '~':
            case '|':
            case 'N':
            case 'O':
            case 'V':
            case 'W':
            case 'X': emitBytes(K::unsupported, start, offset_); return Step::done;
            case '7': out_.emplace_back(K::saveContext); return Step::done;
            case '8': out_.emplace_back(K::restoreContext); return Step::done;
            case '=': out_.push_back(Token::flag(K::applicationKeypad, true)); return Step::done;
            case '>': out_.push_back(Token::flag(K::applicationKeypad, false)); return Step::done;
            case 'D':
            case 'E':
                out_.emplace_back(x == 'D' ? K::lineFeed : K::nextLine);
                if (printed_)
                    printed_->put('\n');
                return Step::done;
            case 'H': out_.emplace_back(K::setTabStopAtCursor); return Step::done;
            case 'M': out_.emplace_back(K::reverseLineFeed); return Step::done;
            case 'Z': out_.push_back(Token::text(K::report, std::string("\x1b[?62;1c"))); return Step::done;
            case 'c': out_.push_back(Token::fullReset(false, false)); return Step::done;
            case '[': return scanControlSequence(start);
            case ']': return scanStringSequence(start, true, true);
            case 'P':
            case '^': return scanStringSequence(start, false, false);
            case '_': return scanStringSequence(start, true, false);
            case '\\': emitBytes(K::skip, start, offset_); return Step::done;
            case ' ':
            case '#':
            case '%':
            case '(':
            case ')':
            case '*':
            case '+':
            case '-':
            case '.':
            case '/': return scanTwoByteEscape(start, x);
            default: emitBytes(K::invalid, start, offset_); return Step::done;
        }
    }

    Step scanTwoByteEscape(std::size_t start, unsigned char x)
    {
        if (offset_ == size_)
            return needMore(start);
        const unsigned char y = data_[offset_++];
        auto bytes = [&](K kind) {
            emitBytes(kind, start, offset_);
            return Step::done;
        };
        auto charset = [&](int slot) {
            out_.push_back(Token::setCharset(slot, y == '0'));
            return Step::done;
        };
        switch (x)
        {
            case ' ':
                return bytes(y == 'F' || y == 'G' || y == 'L' || y == 'M' || y == 'N' ? K::unsupported
                                                                                      : K::invalid);
            case '#':
                if (y == '8')
                {
                    out_.emplace_back(K::screenAlignmentTest);
                    return Step::done;
                }
                return bytes(y >= '3' && y <= '6' ? K::unsupported : K::invalid);
            case '%': return bytes(y == 'G' || y == '@' ? K::unsupported : K::invalid);
            case '(': return charset(0);
            case ')':
            case '-': return charset(1);
            case '*':
            case '.': return charset(2);
            default: return charset(3); // "+" and "/"
        }
    }

    enum class Read
    {
        ok,
        outOfData,
        illegal,
        tooLong,
    };

    // The next byte of a sequence that began at `start`, within the length cap.
    Read next(std::size_t start, std::size_t cap, unsigned char& b)
    {
        if (offset_ - start >= cap)
            return Read::tooLong;
        if (offset_ == size_)
            return Read::outOfData;
        b = data_[offset_++];
        return Read::ok;
    }

    Step giveUp(std::size_t start, std::size_t cap, Skipping rest)
    {
        // Too long to be real: report what was read and skip the rest of the sequence (skipRest), as a
        // terminal does, rather than showing it as text.
        emitBytes(K::invalid, start, start + cap);
        offset_ = start + cap;
        skipping_ = rest;
        return Step::skipping;
    }

    // The rest of a sequence given up at its cap, up to and including its end; one `skip` for the bytes
    // of this chunk. An ESC at the end of the bytes is held back: the byte after it decides.
    Step skipRest()
    {
        const std::size_t start = offset_;
        Step step = Step::done;
        while (skipping_ != Skipping::Nothing && offset_ < size_)
        {
            const unsigned char b = data_[offset_];
            if (skipping_ == Skipping::ControlSequence)
            {
                ++offset_;
                if ((b >= 0x40 && b <= 0x7e) || isIllegalInSequence(b))
                    skipping_ = Skipping::Nothing;
                continue;
            }
            if (b != ESC)
            {
                ++offset_;
                if (b == BEL || b == CAN || b == SUB)
                    skipping_ = Skipping::Nothing;
                continue;
            }
            if (offset_ + 1 == size_)
            {
                step = Step::needsMoreData;
                break;
            }
            const unsigned char x = data_[offset_ + 1];
            if (x == '\\')
            {
                offset_ += 2;
                skipping_ = Skipping::Nothing;
            }
            else if (x == ']')
                offset_ += 2;
            else if (skipping_ == Skipping::StringOscFraming)
                skipping_ = Skipping::Nothing; // the ESC begins the next sequence
            else
                ++offset_; // DCS and PM forget an ESC before any other byte
        }
        if (offset_ > start)
            emitBytes(K::skip, start, offset_);
        return step;
    }

    // The common form, read in one pass: decimal parameters and semicolons (and, in SGR, colons), then the
    // final byte, all in this chunk. Anything else (a marker, ":" in another sequence, an intermediate, a
    // control byte, too many parameters, a number too large, the end of the bytes, more than `cap` bytes
    // from `start`) is left to the general reading, from the start again.
    bool scanPlainControlSequence(std::size_t start, std::size_t cap)
    {
        std::array<std::int64_t, detail::PlainParameterLimit> values;
        std::size_t count = 0;
        constexpr std::uint64_t Safe = (std::uint64_t(std::numeric_limits<std::int64_t>::max()) - 9) / 10;
        const unsigned char* p = data_ + offset_;
        bool empty = false;
        // Bit i: value i follows a ":", a sub-parameter of the one before it.
        std::uint64_t subParameters = 0;
        unsigned char b = 0;
        // A parameter's digits, then the byte after them, a parameter at a time: this loop is what a
        // long SGR spends its bytes in. The bytes end in a NUL, which is neither a digit, ";" nor a final
        // byte: reading stops there at the latest, so the bounds are checked once, at the end. `digit` is
        // the current byte less "0", so that each byte is looked at once; one or two digits, nearly all
        // there are, need no loop and cannot be too large.
        unsigned digit = static_cast<unsigned>(*p) - '0';
        for (;;)
        {
            std::int64_t parameter = -1; // left out
            if (digit < 10)
            {
                std::uint64_t value = digit;
                digit = static_cast<unsigned>(*++p) - '0';
                if (digit < 10)
                {
                    value = value * 10 + digit;
                    digit = static_cast<unsigned>(*++p) - '0';
                    if (digit < 10)
                    {
                        const unsigned char* const first = p - 2;
                        do
                        {
                            value = value * 10 + digit;
                            digit = static_cast<unsigned>(*++p) - '0';
                        } while (digit < 10);
                        // Only a long run of digits can be too large; it is read again with the check.
                        if (p - first > MaxExactDigits) [[unlikely]]
                        {
                            value = 0;
                            for (const unsigned char* d = first; d != p; ++d)
                            {
                                if (value > Safe)
                                    return false;
                                value = value * 10 + (*d - '0');
                            }
                        }
                    }
                }
                parameter = static_cast<std::int64_t>(value);
            }
            else
            {
                empty = true;
            }
            if (count == values.size())
                return false;
            values[count++] = parameter;
            if (digit != ';' - '0')
            {
                // Tested only where the parameters would otherwise end: ";" costs nothing more.
                if (digit != ':' - '0')
                    break;
                subParameters |= std::uint64_t(1) << count;
            }
            digit = static_cast<unsigned>(*++p) - '0';
        }
        b = *p++;
        // The final byte must lie within the chunk (a NUL past its end is no final byte) and the cap.
        if (b < 0x40 || b > 0x7e || static_cast<std::size_t>(p - data_) > std::min(size_, start + cap))
            return false;
        if (subParameters != 0 && b != 'm')
            return false;
        offset_ = static_cast<std::size_t>(p - data_);
        if (b == 'H' || b == 'f')
            cursorPositionFirst_ = true;
        const std::size_t before = out_.size();
        if (!detail::dispatchPlainControlSequence(static_cast<char>(b), values.data(), count, empty,
                                                  subParameters, scratch_, out_))
        {
            out_.truncate(before);
            emitBytes(K::invalid, start, offset_);
        }
        else if (out_.size() == before)
        {
            emitBytes(K::unsupported, start, offset_);
        }
        // Of the control sequences only CHT prints (a tab).
        if (b == 'I') [[unlikely]]
            printFrom(before);
        return true;
    }

    Step scanControlSequence(std::size_t start)
    {
        constexpr std::size_t Cap = TokenScanner::MaxControlSequenceLength;
        if (offset_ - start >= Cap)
            return giveUp(start, Cap, Skipping::ControlSequence);
        if (offset_ == size_)
            return needMore(start);
        // The common forms first, before the general reading sets up its state. The plain reading gives
        // up at once on a "?": looking for one only after it keeps the test off every other sequence.
        if (scanPlainControlSequence(start, Cap))
            return Step::done;
        if (data_[offset_] == '?' && scanPrivateModes(start, Cap))
            return Step::done;
        return scanGeneralControlSequence(start);
    }

    // DECSET and DECRST ("?", modes split by ";", then "h" or "l"), which full-screen programs send around
    // every redraw (the cursor hidden and shown again), read in one pass; offset_ is on the "?". Anything
    // else after the "?" (":", an intermediate, another final byte, a control byte, more modes than the
    // plain path takes, a long number, the end of the bytes, more than `cap` bytes from `start`) is left to
    // the general reading, from the start again. The bytes end in a NUL, which is neither a digit, ";" nor
    // a final byte: no bound is checked before the final byte.
    bool scanPrivateModes(std::size_t start, std::size_t cap)
    {
        std::array<std::int64_t, detail::PlainParameterLimit> modes;
        std::size_t count = 0;
        const unsigned char* p = data_ + offset_ + 1;
        for (;;)
        {
            const unsigned char* const first = p;
            // A mode left out is 0, as the general reading has it: no mode.
            const std::uint64_t mode = readDigits(p);
            if (p - first > MaxExactDigits || count == modes.size()) [[unlikely]]
                return false;
            modes[count++] = static_cast<std::int64_t>(mode);
            if (*p != ';')
                break;
            ++p;
        }
        const unsigned char b = *p++;
        if ((b != 'h' && b != 'l') || static_cast<std::size_t>(p - data_) > std::min(size_, start + cap))
            return false;
        offset_ = static_cast<std::size_t>(p - data_);
        const std::size_t before = out_.size();
        detail::privateModeTokens(modes.data(), count, b == 'h', out_);
        if (out_.size() == before)
            emitBytes(K::unsupported, start, offset_);
        return true;
    }

    Step scanGeneralControlSequence(std::size_t start)
    {
        constexpr std::size_t Cap = TokenScanner::MaxControlSequenceLength;
        side_.clear();
        detail::ControlSequence sequence;
        // The parameter bytes are a view of the chunk, unless a control byte interrupts them: then they
        // are gathered in `parameters`.
        std::size_t parameterStart = 0, parameterEnd = 0;
        bool gathered = false;
        std::string parameters;
        unsigned char b = 0;
        Read read = Read::ok;

        auto fail = [&](Read r) {
            if (r == Read::outOfData)
                return needMore(start);
            if (r == Read::tooLong)
                return giveUp(start, Cap, Skipping::ControlSequence);
            emitBytes(K::invalid, start, offset_);
            return Step::done;
        };

        if (data_[offset_] >= 0x3c && data_[offset_] <= 0x3f)
            sequence.marker = static_cast<char>(data_[offset_++]);

        // Parameter bytes; a control byte in the middle does not split a parameter. Those before any
        // other byte, nearly always all of them, are taken as a run.
        parameterStart = offset_;
        const std::size_t limit = std::min(size_, start + Cap);
        while (offset_ < limit && data_[offset_] >= 0x30 && data_[offset_] <= 0x3f)
            ++offset_;
        parameterEnd = offset_;
        for (;;)
        {
            read = next(start, Cap, b);
            if (read != Read::ok)
                return fail(read);
            if (b >= 0x30 && b <= 0x3f)
            {
                if (gathered)
                    parameters.push_back(static_cast<char>(b));
                else if (parameterEnd == offset_ - 1)
                    parameterEnd = offset_;
                else
                {
                    gathered = true;
                    parameters.assign(reinterpret_cast<const char*>(data_) + parameterStart,
                                      parameterEnd - parameterStart);
                    parameters.push_back(static_cast<char>(b));
                }
            }
            else if (isExecutedControl(b))
                side_.push_back(executedControl(b));
            else if (isIllegalInSequence(b))
                return fail(Read::illegal);
            else if ((b >= 0x20 && b <= 0x2f) || (b >= 0x40 && b <= 0x7e))
            {
                --offset_;
                break;
            }
        }
        // At most one intermediate byte.
        for (;;)
        {
            read = next(start, Cap, b);
            if (read != Read::ok)
                return fail(read);
            if (b >= 0x20 && b <= 0x2f)
            {
                sequence.intermediate = static_cast<char>(b);
                break;
            }
            if (b >= 0x30 && b <= 0x7e)
            {
                --offset_;
                break;
            }
            if (isExecutedControl(b))
                side_.push_back(executedControl(b));
            else if (isIllegalInSequence(b))
                return fail(Read::illegal);
        }
        // The final byte; further intermediates and parameter bytes are dropped.
        for (;;)
        {
            read = next(start, Cap, b);
            if (read != Read::ok)
                return fail(read);
            if (b >= 0x40 && b <= 0x7e)
            {
                sequence.final = static_cast<char>(b);
                break;
            }
            if (isExecutedControl(b))
                side_.push_back(executedControl(b));
            else if (isIllegalInSequence(b))
                return fail(Read::illegal);
        }

        if (!side_.empty()) [[unlikely]]
        {
            const std::size_t sideFrom = out_.size();
            out_.append(side_);
            printFrom(sideFrom);
        }
        sequence.parameters = gathered
                                  ? std::string_view(parameters)
                                  : std::string_view(reinterpret_cast<const char*>(data_) + parameterStart,
                                                     parameterEnd - parameterStart);
        const std::size_t before = out_.size();
        if (!detail::dispatchControlSequence(sequence, scratch_, out_))
        {
            out_.truncate(before);
            emitBytes(K::invalid, start, offset_);
        }
        else if (out_.size() == before)
        {
            emitBytes(K::unsupported, start, offset_);
        }
        if (sequence.final == 'I')
            printFrom(before);
        return Step::done;
    }

    // Linux console palette commands have no terminator: at the end of a chunk they count as ended.
    static bool endsAtChunkEnd(unsigned char first, std::size_t length)
    {
        return length > 0 && (first == 'R' || (first == 'P' && length >= 8));
    }

    enum class StringEnd
    {
        terminated,    // BEL or ST; offset_ is past the terminator
        chunkEnd,      // the bytes ran out on a string that counts as ended there
        needsMoreData, // the bytes ran out; the string's state is kept to resume with the next chunk
        invalid,       // CAN, SUB or a stray ESC; offset_ is past it
        tooLong,       // the cap was reached
    };

    // A string's payload: a view of the chunk while its bytes follow each other, else a copy.
    struct Payload
    {
        const unsigned char* base = nullptr;
        std::size_t size = 0;
        std::size_t start = 0, length = 0;
        bool gathered = false;
        std::string text;

        void append(const unsigned char* bytes, std::size_t n)
        {
            if (gathered)
                text.append(reinterpret_cast<const char*>(bytes), n);
            else if (length == 0 && inChunk(bytes))
            {
                start = static_cast<std::size_t>(bytes - base);
                length = n;
            }
            else if (bytes == base + start + length)
                length += n;
            else
            {
                gathered = true;
                text.assign(reinterpret_cast<const char*>(base) + start, length);
                text.append(reinterpret_cast<const char*>(bytes), n);
            }
        }
        // Bytes read into a local variable are not part of the chunk.
        [[nodiscard]] bool inChunk(const unsigned char* bytes) const
        {
            const auto at = reinterpret_cast<std::uintptr_t>(bytes);
            const auto from = reinterpret_cast<std::uintptr_t>(base);
            return at >= from && at < from + size;
        }
        [[nodiscard]] std::string_view view() const
        {
            return gathered ? std::string_view(text)
                            : std::string_view(reinterpret_cast<const char*>(base) + start, length);
        }
        // The payload as text of its own, to be kept past this chunk.
        [[nodiscard]] std::string take() { return gathered ? std::move(text) : std::string(view()); }
    };

    // Bytes of the sequence that began at `start`, before which `before` bytes were read in earlier
    // chunks.
    [[nodiscard]] std::size_t sequenceLength(std::size_t start) const { return before() + offset_ - start; }
    [[nodiscard]] std::size_t before() const { return resumed_ ? resumed_->size() : 0; }
    // The bytes of the sequence from `start` up to `to`; a resumed string's began in the held bytes.
    void emitSequence(K kind, std::size_t start, std::size_t to)
    {
        if (!resumed_)
        {
            emitBytes(kind, start, to);
            return;
        }
        std::string joined = *resumed_;
        joined.append(buffer_->data() + start, to - start);
        out_.pushText(kind, joined);
    }

    // Reads a string sequence after its introducer up to its terminator, from the state in `string`
    // (fresh, or where the previous chunk stopped). With OSC framing (OSC, APC) an ESC may only be
    // followed by "]" (both dropped) or backslash; without it (DCS, PM) ESC "]" keeps the "]" and an ESC
    // before any other byte is forgotten. The payload is collected when asked for.
    StringEnd readString(std::size_t start, TokenScanner::PendingString& string, Payload* payload)
    {
        constexpr std::size_t Cap = TokenScanner::MaxStringSequenceLength;
        const bool oscFraming = string.oscFraming;
        unsigned char b = 0;
        auto keep = [&](const unsigned char* bytes, std::size_t n) {
            if (n == 0)
                return;
            if (string.length == 0)
                string.first = bytes[0];
            string.length += n;
            if (payload)
                payload->append(bytes, n);
        };
        for (;;)
        {
            if (!string.afterEscape)
            {
                // Ordinary payload bytes are taken a run at a time.
                const std::size_t limit = std::min(size_, offset_ + (Cap - sequenceLength(start)));
                std::size_t run = offset_;
                // Every byte that ends the run is a C0 control: skip eight bytes at a time while none
                // of them is below 0x20.
                while (run + 8 <= limit)
                {
                    std::uint64_t word;
                    std::memcpy(&word, data_ + run, sizeof word);
                    if ((word - 0x2020202020202020ULL) & ~word & 0x8080808080808080ULL)
                        break;
                    run += 8;
                }
                while (run < limit && (data_[run] >= 0x20 || (data_[run] != BEL && data_[run] != ESC &&
                                                              data_[run] != CAN && data_[run] != SUB)))
                    ++run;
                keep(data_ + offset_, run - offset_);
                offset_ = run;
            }
            if (sequenceLength(start) >= Cap)
                return StringEnd::tooLong;
            if (offset_ == size_)
            {
                if (oscFraming && endsAtChunkEnd(string.first, string.length))
                    return StringEnd::chunkEnd;
                return StringEnd::needsMoreData;
            }
            b = data_[offset_++];
            if (string.afterEscape)
            {
                string.afterEscape = false;
                if (b == ']')
                {
                    if (!oscFraming)
                        keep(&b, 1);
                    continue;
                }
                if (b == '\\')
                    return StringEnd::terminated;
                if (oscFraming)
                    return StringEnd::invalid;
                // DCS and PM: the byte is read as if no ESC had come.
            }
            if (b == BEL)
                return StringEnd::terminated;
            if (b == CAN || b == SUB)
                return StringEnd::invalid;
            if (b == ESC)
                string.afterEscape = true;
            else
                keep(&b, 1);
        }
    }

    // Reads the string that began at `start` (or, resumed, in the held bytes) on to its end and appends
    // its Tokens; OSC payloads are interpreted, DCS, PM and APC are read to their end and not interpreted.
    Step readStringSequence(std::size_t start, TokenScanner::PendingString& string, Payload* payload)
    {
        const StringEnd end = readString(start, string, payload);
        switch (end)
        {
            case StringEnd::needsMoreData:
                // The bytes so far are held back, but not read again: the next chunk resumes here.
                if (payload)
                    string.payload = payload->take();
                string.active = true;
                offset_ = start;
                return Step::needsMoreData;
            case StringEnd::invalid: emitSequence(K::invalid, start, offset_); break;
            case StringEnd::tooLong: {
                // Too long to be real: report what was read and skip the rest of the string (skipRest),
                // as a terminal does, rather than showing it as text.
                constexpr std::size_t Cap = TokenScanner::MaxStringSequenceLength;
                offset_ = start + (Cap - before());
                emitSequence(K::invalid, start, offset_);
                skipping_ = string.oscFraming ? Skipping::StringOscFraming : Skipping::String;
                string = TokenScanner::PendingString{};
                return Step::skipping;
            }
            case StringEnd::terminated:
            case StringEnd::chunkEnd:
                if (!string.keepsPayload)
                {
                    emitSequence(K::unsupported, start, offset_);
                    break;
                }
                if (auto tokens = operatingSystemCommandTokens(payload->view()))
                {
                    const std::size_t from = out_.size();
                    out_.append(*tokens);
                    printFrom(from);
                }
                else
                {
                    emitSequence(K::invalid, start, offset_);
                }
                break;
        }
        string = TokenScanner::PendingString{};
        return Step::done;
    }

    Step scanStringSequence(std::size_t start, bool oscFraming, bool keepsPayload)
    {
        TokenScanner::PendingString fresh;
        fresh.oscFraming = oscFraming;
        fresh.keepsPayload = keepsPayload;
        Payload payload;
        payload.base = data_;
        payload.size = size_;
        const Step step = readStringSequence(start, fresh, keepsPayload ? &payload : nullptr);
        if (step == Step::needsMoreData)
            pending_ = std::move(fresh);
        return step;
    }

    // Goes on reading the string the previous chunk ended in, from the start of this chunk.
    Step resumeString()
    {
        Payload payload;
        payload.base = data_;
        payload.size = size_;
        payload.gathered = true;
        payload.text = std::move(pending_.payload);
        const Step step = readStringSequence(0, pending_, pending_.keepsPayload ? &payload : nullptr);
        resumed_ = nullptr;
        return step;
    }

    std::shared_ptr<const std::string> buffer_;
    const unsigned char* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
    detail::DispatchScratch scratch_;
    Skipping& skipping_;
    TokenScanner::PendingString& pending_;
    const std::string* resumed_;
    TokenList& out_;
    detail::PrintedWriter* printed_;
    // Controls executed inside the control sequence being read, appended before its own Tokens; kept for
    // the whole chunk so that a sequence costs no list of its own.
    TokenList side_;
    // Whether a control sequence is first tried as a short cursor position: while they come one after
    // another (a cursor-addressed screen), not while others do (styled text), which would read their first
    // parameters twice. Either way the Tokens are the same.
    bool cursorPositionFirst_ = true;
};

} // namespace

TokenList TokenScanner::scan(std::string chunk)
{
    TokenList out;
    scan(std::move(chunk), out);
    return out;
}

void TokenScanner::scan(std::string chunk, TokenList& out) { scan(std::move(chunk), out, nullptr); }

void TokenScanner::scan(std::string chunk, TokenList& out, std::string& printed)
{
    // Text comes to at most about a byte for each byte scanned, and mostly to far fewer: room for a
    // quarter of them is made ahead (and filled), more when it is needed.
    detail::PrintedWriter writer(printed, chunk.size() / 4);
    scan(std::move(chunk), out, &writer);
}

void TokenScanner::scan(std::string chunk, TokenList& out, detail::PrintedWriter* printed)
{
    // Dense styling comes to about one Token per four bytes; plain text to far fewer.
    out.reserve(out.size() + chunk.size() / 4 + 16);
    std::shared_ptr<const std::string> buffer;
    const bool resuming = string_.active;
    if (held_.empty() || resuming)
    {
        buffer = std::make_shared<const std::string>(std::move(chunk));
    }
    else
    {
        held_.append(chunk);
        buffer = std::make_shared<const std::string>(std::move(held_));
        held_ = std::string();
    }
    out.keep(buffer);
    Pass pass(buffer, detail::DispatchScratch{pieces_, values_, subs_, parsed_}, skipping_, string_,
              resuming ? &held_ : nullptr, out, printed);
    const std::size_t heldFrom = pass.run();
    // A resumed string that ended gave its held bytes to its Token; one still going keeps them and adds
    // this chunk.
    if (resuming && !(string_.active && heldFrom == 0))
        held_.clear();
    if (heldFrom < buffer->size())
        held_.append(*buffer, heldFrom);
}

} // namespace vavudud
