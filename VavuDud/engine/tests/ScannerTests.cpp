// The scanner: text runs, C0 controls, ESC sequences, CSI reading, held-back tails and hostile input.

#include "ScannerFixture.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace vavudud;
using namespace vavudud::testing;

namespace
{

struct Case
{
    const char* name;
    std::string input;
    TokenList expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScannerTable : public ::testing::TestWithParam<Case>
{
};

TEST_P(ScannerTable, ScansWholeAndSplit)
{
    const auto& c = GetParam();
    EXPECT_EQ(scanWhole(c.input), c.expected);
    expectSplitInvariant(c.input);
}

const std::string ESC = "\x1b";

INSTANTIATE_TEST_SUITE_P(
    Scanner, ScannerTable,
    ::testing::Values(
        Case{"Empty", "", {}}, Case{"AsciiRun", "hello world", {ascii("hello world")}},
        Case{"C0Controls",
             "\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
             {tok(K::bell), tok(K::backspace), num(K::cursorToNextTabStop, 1), tok(K::lineFeed),
              tok(K::lineFeed), tok(K::lineFeed), tok(K::carriageReturn), num(K::charset, 1),
              num(K::charset, 0)}},
        Case{"IgnoredControlRun",
             std::string("\x00\x01\x7f", 3),
             {bytes(K::skip, std::string("\x00\x01\x7f", 3))}},
        Case{"CanAndSubOutsideSequences",
             "\x18\x1a"
             "a",
             {bytes(K::skip, "\x18\x1a"), ascii("a")}},
        Case{"Utf8Text",
             "caf\xc3\xa9 \xe2\x82\xac",
             {ascii("caf"), mbcs("\xc3\xa9"), ascii(" "), mbcs("\xe2\x82\xac")}},
        Case{"BadLeadThenAscii",
             "\xc3"
             "A",
             {mbcs("\xef\xbf\xbd"), ascii("A")}},
        Case{"LoneContinuation", "\x80", {mbcs("\xef\xbf\xbd")}},
        Case{"FeFfInsideRun", "\xfe\xff", {mbcs("\xef\xbf\xbd\xef\xbf\xbd")}},
        Case{"SurrogateIsIllFormed", "\xed\xa0\x80", {mbcs("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")}},
        Case{"TruncatedThreeByteBeforeLead", "\xe2\x82\xc3\xa9", {mbcs("\xef\xbf\xbd\xc3\xa9")}},
        // Whole sequences before an ill-formed subpart in the same run are kept as they came.
        Case{"WellFormedThenTruncated",
             "\xc3\xa9\xe4\xb8\xad\xe2\x82\xc3\xa9",
             {mbcs("\xc3\xa9\xe4\xb8\xad\xef\xbf\xbd\xc3\xa9")}},
        Case{"WellFormedThenBeyondLastScalar",
             "\xc3\xa9\xf4\x90\x80\x80",
             {mbcs("\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")}},
        // First bytes whose second byte has a narrower range, at the edges of that range.
        Case{"NarrowSecondBytes",
             "\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
             {mbcs("\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf")}},
        Case{"EscRun", ESC + ESC + ESC + "[m", {bytes(K::skip, ESC + ESC), tok(K::resetTextAttributes)}},
        Case{"EscSimple",
             ESC + "7" + ESC + "8" + ESC + "=" + ESC + ">" + ESC + "D" + ESC + "E" + ESC + "H" + ESC + "M",
             {tok(K::saveContext), tok(K::restoreContext), flag(K::applicationKeypad, true),
              flag(K::applicationKeypad, false), tok(K::lineFeed), tok(K::nextLine),
              tok(K::setTabStopAtCursor), tok(K::reverseLineFeed)}},
        Case{"EscIdentify", ESC + "Z", {bytes(K::report, ESC + "[?62;1c")}},
        Case{"EscReset", ESC + "c", {Token::fullReset(false, false)}},
        Case{"EscUnsupported",
             ESC + "6" + ESC + "|" + ESC + "N",
             {bytes(K::unsupported, ESC + "6"), bytes(K::unsupported, ESC + "|"),
              bytes(K::unsupported, ESC + "N")}},
        Case{"StringTerminatorAlone", ESC + "\\", {bytes(K::skip, ESC + "\\")}},
        Case{"EscUnknown", ESC + "q", {bytes(K::invalid, ESC + "q")}},
        Case{"EscControl", ESC + "\r", {bytes(K::invalid, ESC + "\r")}},
        Case{"Charsets",
             ESC + "(0" + ESC + ")B" + ESC + "*0" + ESC + "/A" + ESC + "-0",
             {Token::setCharset(0, true), Token::setCharset(1, false), Token::setCharset(2, true),
              Token::setCharset(3, false), Token::setCharset(1, true)}},
        Case{"CharsetTakesControlByte", ESC + "(\n", {Token::setCharset(0, false)}},
        Case{"TwoByteSequences",
             ESC + "#8" + ESC + "#3" + ESC + "#1" + ESC + " F" + ESC + " x" + ESC + "%G" + ESC + "%x",
             {tok(K::screenAlignmentTest), bytes(K::unsupported, ESC + "#3"), bytes(K::invalid, ESC + "#1"),
              bytes(K::unsupported, ESC + " F"), bytes(K::invalid, ESC + " x"),
              bytes(K::unsupported, ESC + "%G"), bytes(K::invalid, ESC + "%x")}},
        Case{"ControlInsideParameters",
             ESC + "[1;2\x07"
                   "3m",
             {tok(K::bell), Token::addTextStyles(TextStyles::bold),
              Token::removeTextStyles(TextStyles::italic)}},
        Case{"CanInsideSequence",
             ESC + "[5\x18"
                   "A",
             {bytes(K::invalid, ESC + "[5\x18"), ascii("A")}},
        Case{
            "EscInsideSequence", ESC + "[5" + ESC + "[m", {bytes(K::invalid, ESC + "[5" + ESC), ascii("[m")}},
        Case{"MarkerInsideParameters", ESC + "[1?2h", {bytes(K::invalid, ESC + "[1?2h")}},
        Case{"ParameterTooLarge",
             ESC + "[99999999999999999999m",
             {bytes(K::invalid, ESC + "[99999999999999999999m")}},
        Case{"ParameterAboveInt",
             ESC + "[9223372036854775808A",
             {bytes(K::invalid, ESC + "[9223372036854775808A")}},
        Case{"UnknownFinalIsNotParsed", ESC + "[1?2Q", {bytes(K::unsupported, ESC + "[1?2Q")}},
        Case{"DroppedBytesInsideSequence",
             ESC + "[3\x80"
                   "1m",
             {num(K::setForegroundColorIndex, 1)}},
        Case{"SecondIntermediateDropped", ESC + "[2 !q", {Token::cursorShape(CursorShape::block, false)}},
        // The short way for cursor positions reads up to the final byte without a bound: a NUL inside
        // the sequence is dropped as elsewhere, and one parameter too many or a long number go the long way.
        Case{"CursorPositions",
             ESC + "[5;10Hab" + ESC + "[H" + ESC + "[;7f" + ESC + "[3;4;5H" + ESC + "[2" +
                 std::string(1, '\0') + ";3H" + ESC + "[12345;6789H" + ESC + "[1234567890H" + ESC +
                 "[1;1234567890H",
             {Token::cursorTo(5, 10), ascii("ab"), Token::cursorTo(1, 1), Token::cursorTo(1, 7),
              Token::cursorTo(3, 4), Token::cursorTo(2, 3), Token::cursorTo(12345, 6789),
              Token::cursorTo(1234567890, 1), Token::cursorTo(1, 1234567890)}},
        Case{"MixedStream",
             "ab" + ESC + "[1mcd\r\n\xc3\xa9" + ESC + "[0m",
             {ascii("ab"), Token::addTextStyles(TextStyles::bold), ascii("cd"), tok(K::carriageReturn),
              tok(K::lineFeed), mbcs("\xc3\xa9"), tok(K::resetTextAttributes)}}),
    CaseName());

TEST(Scanner, HoldsAnIncompleteSequenceForTheNextChunk)
{
    TokenScanner scanner;
    EXPECT_TRUE(scanner.scan("ab\x1b").size() == 1);
    EXPECT_EQ(scanner.heldBytes(), 1u);
    EXPECT_EQ(scanner.scan("[31m"), TokenList{num(K::setForegroundColorIndex, 1)});
    EXPECT_EQ(scanner.heldBytes(), 0u);

    EXPECT_TRUE(scanner.scan("\x1b[3").empty());
    EXPECT_EQ(scanner.scan("1m"), TokenList{num(K::setForegroundColorIndex, 1)});

    EXPECT_EQ(scanner.scan("x\xe2\x82"), TokenList{ascii("x")});
    EXPECT_EQ(scanner.scan("\xac"
                           "y"),
              (TokenList{mbcs("\xe2\x82\xac"), ascii("y")}));
}

TEST(Scanner, EmptyChunkYieldsNothingAndHoldsNothing)
{
    TokenScanner scanner;
    EXPECT_TRUE(scanner.scan("").empty());
    EXPECT_EQ(scanner.heldBytes(), 0u);
}

TEST(Scanner, ResetDropsTheHeldTail)
{
    TokenScanner scanner;
    EXPECT_TRUE(scanner.scan("\x1b]0;half a title").empty());
    scanner.reset();
    EXPECT_EQ(scanner.scan("done\x07"), (TokenList{ascii("done"), tok(K::bell)}));
}

TEST(Scanner, TokensOutliveTheScannerAndItsChunk)
{
    TokenList tokens;
    {
        TokenScanner scanner;
        std::string chunk = "kept text";
        tokens = scanner.scan(chunk);
        chunk.assign(chunk.size(), '#');
    }
    EXPECT_EQ(tokens, TokenList{ascii("kept text")});
}

// A sequence that never ends is given up at the cap: memory stays bounded, the rest of it is skipped and
// scanning goes on after its end.
TEST(Scanner, UnterminatedStringIsCappedAndScanningResumes)
{
    TokenScanner scanner;
    const std::size_t cap = TokenScanner::MaxStringSequenceLength;
    const std::string chunk(64 * 1024, 'x');
    TokenList out;
    scanner.scan("\x1b]0;", out);
    std::size_t sent = 4;
    while (sent < 10 * 1024 * 1024)
    {
        scanner.scan(chunk, out);
        sent += chunk.size();
        ASSERT_LE(scanner.heldBytes(), cap);
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().kind(), K::invalid);
    EXPECT_EQ(out.front().text().size(), cap);
    for (std::size_t i = 1; i < out.size(); ++i)
        ASSERT_EQ(out[i].kind(), K::skip) << i;
    scanner.scan("\x1b[m", out);
    EXPECT_EQ(out.back(), tok(K::resetTextAttributes));
}

TEST(Scanner, OverlongControlSequenceIsCapped)
{
    const std::string stream = "\x1b[" + std::string(TokenScanner::MaxControlSequenceLength, '1') + "mZ";
    const auto tokens = scanWhole(stream);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].kind(), K::invalid);
    EXPECT_EQ(tokens[0].text().size(), TokenScanner::MaxControlSequenceLength);
    EXPECT_EQ(tokens[1].kind(), K::skip);
    EXPECT_EQ(tokens[1].text(), "11m");
    EXPECT_EQ(tokens[2], ascii("Z"));
    expectSplitInvariant(stream.substr(0, 200) + "m");
}

// Leading zeros keep a number small however long it runs, so only the cap ends such a sequence: one whose
// final byte is the cap's last byte is read, one byte more is given up, and a chunk boundary anywhere in
// it changes nothing.
TEST(Scanner, PlainSequenceEndsAtTheCap)
{
    constexpr std::size_t Cap = TokenScanner::MaxControlSequenceLength;
    for (std::size_t length = Cap - 1; length <= Cap + 1; ++length)
    {
        const std::string stream = "\x1b[" + std::string(length - 4, '0') + "1mZ";
        const auto tokens = scanWhole(stream);
        ASSERT_FALSE(tokens.empty()) << length;
        if (length <= Cap)
        {
            EXPECT_EQ(tokens, TokenList({Token::addTextStyles(TextStyles::bold), ascii("Z")})) << length;
        }
        else
        {
            EXPECT_EQ(tokens[0].kind(), K::invalid) << length;
            EXPECT_EQ(tokens[0].text().size(), Cap) << length;
            EXPECT_EQ(tokens.back(), ascii("Z")) << length;
        }
        for (std::size_t cut = 1; cut < stream.size(); ++cut)
            ASSERT_EQ(joinRuns(scanChunks({stream.substr(0, cut), stream.substr(cut)})), joinRuns(tokens))
                << length << " cut at " << cut;
    }
}

// Printable runs are found a word at a time: the byte that ends one must be found at every place in a
// word and past it, whatever it is, and the edges of the printable range (space, "~") stay inside.
TEST(Scanner, PrintableRunEndsAtEveryPlace)
{
    const std::vector<std::pair<std::string, TokenList>> ends = {
        {"", {}},
        {std::string(1, '\0'), {bytes(K::skip, std::string(1, '\0'))}},
        {"\x1f", {bytes(K::skip, "\x1f")}},
        {"\x7f", {bytes(K::skip, "\x7f")}},
        {"\r", {tok(K::carriageReturn)}},
        {"\xc3\xa9", {mbcs("\xc3\xa9")}},
        {"\xff", {mbcs("\xef\xbf\xbd")}},
        {ESC + "[m", {tok(K::resetTextAttributes)}},
    };
    for (std::size_t length = 1; length <= 20; ++length)
    {
        std::string run;
        for (std::size_t i = 0; i < length; ++i)
            run += " ~A}"[i % 4];
        for (const auto& [end, tokens] : ends)
        {
            TokenList expected{ascii(run)};
            expected.append(tokens);
            EXPECT_EQ(scanWhole(run + end), expected)
                << "run of " << length << " before " << ::testing::PrintToString(end);
        }
    }
}

// Random bytes never crash or hang the scanner, and what it holds back stays under the caps.
TEST(Scanner, SurvivesRandomStreams)
{
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> chunkSize(1, 700);
    // Biased towards the bytes that open and end sequences, so that sequences are common.
    const std::string interesting = "\x1b[]P_^\x07\x18\\;:?0123456789m";
    for (int round = 0; round < 20; ++round)
    {
        TokenScanner scanner;
        for (int chunks = 0; chunks < 200; ++chunks)
        {
            std::string chunk(chunkSize(random), '\0');
            for (auto& c : chunk)
            {
                const int b = byte(random);
                c = b < 96 ? interesting[static_cast<std::size_t>(b) % interesting.size()]
                           : static_cast<char>(b);
            }
            TokenList tokens;
            std::string printed;
            scanner.scan(chunk, tokens, printed);
            ASSERT_LE(scanner.heldBytes(), TokenScanner::MaxStringSequenceLength);
            expectPrintedAsTokensSay(tokens, printed);
        }
    }
}

// The text, tabs and line ends are written as the Tokens that print them are scanned, whichever way a
// Token comes about: text runs, controls, ESC D and E, CHT, controls inside a sequence, repaired UTF-8.
TEST(Scanner, WritesWhatItsTokensPrintAsItScans)
{
    struct PrintCase
    {
        const char* name;
        std::string input;
        std::string printed;
    };
    const std::vector<PrintCase> cases = {
        {"TextAndControls", "ab\tc\r\nd\x0b\x0c\x07\x08", "ab\tc\nd\n\n"},
        {"EscapeLineFeedAndNextLine",
         "a\x1b"
         "Db\x1b"
         "Ec\x1bMd",
         "a\nb\nc"
         "d"},
        {"ForwardTabulation", "a\x1b[3Ib\x1b[Zc\x1b[2;3H", "a\tbc"},
        {"ControlsInsideASequence", "a\x1b[1\t;\n2Hb\x1b[?\t3I", "a\t\nb\t"},
        {"SequencesThatPrintNothing", "\x1b[1;2m\x1b]0;title\x07\x1b(0\x1b[?1049h\x1b[5n", ""},
        {"WideText", "\xe4\xb8\xad\t\xf0\x9f\x98\x80", "\xe4\xb8\xad\t\xf0\x9f\x98\x80"},
        {"RepairedText", "a\xc3\xa9\xff", "a\xc3\xa9\xef\xbf\xbd"}, // U+FFFD for the ill-formed byte
    };
    for (const auto& c : cases)
    {
        TokenScanner scanner;
        TokenList tokens;
        std::string printed;
        scanner.scan(c.input, tokens, printed);
        EXPECT_EQ(printed, c.printed) << c.name;
        expectPrintedAsTokensSay(tokens, printed);
        expectSplitInvariant(c.input); // checks the printed text of every split too
    }
}

// A realistic stream read in random pieces reads the same as whole.
TEST(Scanner, RealisticStreamIsSplitInvariant)
{
    std::mt19937 random(7);
    const std::vector<std::string> pieces = {"plain words ",
                                             "\x1b[1;31m",
                                             "\x1b[0m",
                                             "\r\n",
                                             "\xe4\xb8\xad\xe6\x96\x87",
                                             "\x1b[38;2;10;20;30m",
                                             "\x1b]0;title\x07",
                                             "\x1b]2;other\x1b\\",
                                             "\t",
                                             "\x1b[?1049h",
                                             "\x1b[H\x1b[2J",
                                             "\xf0\x9f\x98\x80",
                                             "\x1bP1$r\x1b\\",
                                             "\x1b(0qq\x1b(B",
                                             "\x1b[4:3m",
                                             "\x1b[K"};
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string stream;
    while (stream.size() < 4000)
        stream += pieces[pick(random)];
    const auto expected = joinRuns(scanWhole(stream));
    std::uniform_int_distribution<std::size_t> cut(1, 64);
    for (int round = 0; round < 50; ++round)
    {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < stream.size();)
        {
            const auto n = std::min(cut(random), stream.size() - at);
            chunks.push_back(stream.substr(at, n));
            at += n;
        }
        ASSERT_EQ(joinRuns(scanChunks(chunks)), expected) << "round " << round;
    }
}

// Plain sequences (numbers and semicolons) are read in one pass; an executed control inside one sends it
// down the general reading instead. Both must give the same Tokens for every final byte, empty, zero,
// huge and overflowing numbers, and more parameters than the one pass takes.
TEST(Scanner, PlainSequencesReadInOnePassAsInGeneral)
{
    std::mt19937 random(7);
    const std::vector<std::string> numbers = {"",
                                              "0",
                                              "1",
                                              "2",
                                              "5",
                                              "38",
                                              "48",
                                              "255",
                                              "1000",
                                              "65535",
                                              "4294967296",
                                              "922337203685477580",
                                              "9223372036854775807",
                                              "9223372036854775808",
                                              "99999999999999999999"};
    std::uniform_int_distribution<std::size_t> pickNumber(0, numbers.size() - 1);
    std::uniform_int_distribution<int> pickCount(1, 40), pickFinal(0x40, 0x7e);
    // Kinds whose payload is the sequence's own bytes, which the inserted control changes.
    // From `from` on.
    const auto comparable = [](const TokenList& tokens, std::size_t from = 0) {
        TokenList out;
        for (std::size_t i = from; i < tokens.size(); ++i)
        {
            const Token& token = tokens[i];
            if (token.kind() == K::invalid || token.kind() == K::unsupported)
                out.push_back(Token::text(token.kind(), std::string()));
            else
                out.push_back(token);
        }
        return out;
    };
    for (int round = 0; round < 4000; ++round)
    {
        std::string parameters;
        const int count = pickCount(random);
        for (int i = 0; i < count; ++i)
            parameters += (i ? ";" : "") +
                          (round % 3 == 0 && i < 3 ? std::string("38;5") : numbers[pickNumber(random)]);
        const char final = static_cast<char>(pickFinal(random));
        const std::string plain = "\x1b[" + parameters + final;
        const std::string general = "\x1b[\x0f" + parameters + final;
        const auto withShift = comparable(scanWhole(general));
        ASSERT_FALSE(withShift.empty());
        ASSERT_EQ(withShift.front(), num(K::charset, 0));
        const auto expected = comparable(withShift, 1);
        ASSERT_EQ(comparable(scanWhole(plain)), expected) << "for " << plain.substr(1);
    }
}

} // namespace
