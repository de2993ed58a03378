// OSC, DCS, PM and APC strings; colour specifications and the colour-name table.

#include "ScannerFixture.hpp"

#include <gtest/gtest.h>

using namespace vavudud;
using namespace vavudud::testing;

namespace
{

// ESC is the single escape byte; every string case below begins with it followed by ], P, ^ or _.
const std::string ESC = "\x1b";
// A string ends either with this two-byte terminator or with BEL (0x07), and the cases use both.
const std::string ST = ESC + "\\";

// One table row: the test name that CaseName reports, the raw byte stream, and the Tokens that
// scanning it whole must give.
struct Case
{
    const char* name;
    std::string input;
    TokenList expected;
};

class Strings : public ::testing::TestWithParam<Case>
{
};

// Each row is checked twice: the whole stream must give exactly `expected`, and
// expectSplitInvariant then requires byte-by-byte feeding and every two-piece split to give the
// same Tokens once adjacent text runs are joined.
TEST_P(Strings, ScanWholeAndSplit)
{
    const auto& c = GetParam();
    EXPECT_EQ(scanWhole(c.input), c.expected);
    expectSplitInvariant(c.input);
}

// Divides each 8-bit channel by 255 and makes the colour opaque, so rgb(255, 0, 0) is red 1.0,
// green 0, blue 0, alpha 1.0.
Color rgb(int r, int g, int b) { return Color::fromRGBA(r / 255.0, g / 255.0, b / 255.0, 1.0); }

Token::Owned title(std::string text) { return bytes(K::title, std::move(text)); }

// A title keeps only the text before the next semicolon, so "a;b" gives "a". A missing argument,
// an unknown number or a title that is not UTF-8 becomes one invalid Token holding the whole
// sequence. An inner ESC ] is dropped, while ESC with another byte, or CAN, ends the string as
// invalid and takes that byte with it; the bytes that follow scan as text. Palette components
// scale by their own digit count, so rgb:f/80/8000 gives 15/15, 128/255 and 32768/65535. An index
// without a spec, an index out of range or # notation yields no Token, and OSC 5 entry 0 maps to
// palette index 256.
INSTANTIATE_TEST_SUITE_P(
    Osc, Strings,
    ::testing::Values(
        Case{"TitleBel", ESC + "]0;hello\x07", {title("hello")}},
        Case{"TitleSt", ESC + "]2;hello" + ST, {title("hello")}},
        Case{"TitleNoNumber", ESC + "];hello\x07", {title("hello")}},
        Case{"TitleCutAtSemicolon", ESC + "]0;a;b\x07", {title("a")}},
        Case{"TitleUtf8", ESC + "]1;caf\xc3\xa9\x07", {title("caf\xc3\xa9")}},
        Case{"NoArgument", ESC + "]0\x07", {bytes(K::invalid, ESC + "]0\x07")}},
        Case{"UnknownNumber", ESC + "]10;?\x07", {bytes(K::invalid, ESC + "]10;?\x07")}},
        Case{"NotUtf8", ESC + "]0;\xff\x07", {bytes(K::invalid, ESC + "]0;\xff\x07")}},
        Case{"InnerOscIntroducerVanishes", ESC + "]0;a" + ESC + "]b\x07", {title("ab")}},
        Case{"EscEndsAsInvalid",
             ESC + "]0;a" + ESC + "[31m",
             {bytes(K::invalid, ESC + "]0;a" + ESC + "["), ascii("31m")}},
        Case{"CanEndsAsInvalid",
             ESC + "]0;a\x18"
                   "b",
             {bytes(K::invalid, ESC + "]0;a\x18"), ascii("b")}},
        Case{"PaletteSet", ESC + "]4;1;rgb:ff/00/00\x07", {Token::changeColorPalette(1, rgb(255, 0, 0))}},
        Case{"PaletteQuery", ESC + "]4;1;?\x07", {num(K::reportColorPalette, 1)}},
        Case{"PaletteWithoutSpec", ESC + "]4;1\x07", {}},
        Case{"PaletteIndexOutOfRange", ESC + "]4;300;red\x07", {}},
        Case{"PaletteHashNotation", ESC + "]4;1;#ff0000\x07", {}},
        Case{"PaletteMixedDigits",
             ESC + "]4;1;rgb:f/80/8000\x07",
             {Token::changeColorPalette(1, Color::fromRGBA(1.0, 128 / 255.0, 32768 / 65535.0, 1.0))}},
        Case{"PaletteSpacedName",
             ESC + "]4;1;Dark Slate Gray\x07",
             {Token::changeColorPalette(1, rgb(47, 79, 79))}},
        Case{"PaletteName", ESC + "]4;1;darkslategray\x07", {Token::changeColorPalette(1, rgb(47, 79, 79))}},
        Case{"PalettePairs",
             ESC + "]4;1;red;2;?;3\x07",
             {Token::changeColorPalette(1, rgb(255, 0, 0)), num(K::reportColorPalette, 2)}},
        Case{"PaletteSignedIndex", ESC + "]4;+5;?\x07", {num(K::reportColorPalette, 5)}},
        Case{"SpecialColour",
             ESC + "]5;0;rgb:ffff/ffff/ffff\x07",
             {Token::changeColorPalette(256, rgb(255, 255, 255))}},
        Case{"SpecialColourOutOfRange", ESC + "]5;5;red\x07", {}},
        Case{"WorkingDirectory", ESC + "]7;file:///tmp\x07", {bytes(K::workingDirectory, "file:///tmp")}},
        Case{"WorkingDirectoryOtherScheme",
             ESC + "]7;https://example.org/\x07",
             {bytes(K::invalid, ESC + "]7;https://example.org/\x07")}},
        Case{"CurrentDocument",
             ESC + "]6;file://host/a%20b.txt\x07",
             {bytes(K::currentDocument, "file://host/a%20b.txt")}},
        Case{"ClearScrollback", ESC + "]1337;ClearScrollback\x07", {tok(K::clearScrollback)}},
        Case{"UserReset", ESC + "]50;UserReset\x07", {Token::fullReset(true, false)}},
        Case{"ClearScreenAndStart",
             ESC + "]50;ClearScreen\x07" + ESC + "]50;ClearToStart\x07",
             {tok(K::clearScreen), tok(K::clearToStart)}},
        Case{
            "CursorShapeBeam", ESC + "]50;CursorShape=1\x07", {Token::cursorShape(CursorShape::beam, false)}},
        Case{
            "CursorShapeUnknown", ESC + "]1337;CursorShape=9\x07", {Token::cursorShape(std::nullopt, false)}},
        Case{"NamedUnknown", ESC + "]1337;Other\x07", {bytes(K::invalid, ESC + "]1337;Other\x07")}},
        Case{"Clipboard", ESC + "]52;c;aMOpbGxv\x07", {bytes(K::copyToClipboard, "h\xc3\xa9llo")}},
        Case{"ClipboardEmptySelection", ESC + "]52;;aGk=\x07", {bytes(K::copyToClipboard, "hi")}},
        Case{"ClipboardQuery", ESC + "]52;c;?\x07", {bytes(K::invalid, ESC + "]52;c;?\x07")}},
        Case{"ClipboardClear", ESC + "]52;c;\x07", {bytes(K::invalid, ESC + "]52;c;\x07")}},
        Case{"ClipboardBadSelection", ESC + "]52;x;aGk=\x07", {bytes(K::invalid, ESC + "]52;x;aGk=\x07")}},
        Case{"ClipboardNotBase64", ESC + "]52;c;aG k=\x07", {bytes(K::invalid, ESC + "]52;c;aG k=\x07")}},
        Case{"ClipboardNotUtf8", ESC + "]52;c;/w==\x07", {bytes(K::invalid, ESC + "]52;c;/w==\x07")}}),
    CaseName());

// A terminated DCS, PM or APC string becomes one unsupported Token holding every byte, its
// introducer and terminator included. SUB (0x1a) ends it as invalid, as CAN does in OSC. DCS keeps
// an inner ESC and its next byte as content, while APC ends there as invalid.
INSTANTIATE_TEST_SUITE_P(
    DcsPmApc, Strings,
    ::testing::Values(
        Case{"Dcs", ESC + "P1$r" + ST, {bytes(K::unsupported, ESC + "P1$r" + ST)}},
        Case{"DcsBel", ESC + "Pq#0\x07", {bytes(K::unsupported, ESC + "Pq#0\x07")}},
        Case{"DcsKeepsOtherEscape",
             ESC + "Pa" + ESC + "b" + ST,
             {bytes(K::unsupported, ESC + "Pa" + ESC + "b" + ST)}},
        Case{"DcsCan",
             ESC + "Pa\x1a"
                   "b",
             {bytes(K::invalid, ESC + "Pa\x1a"), ascii("b")}},
        Case{"Pm", ESC + "^note" + ST, {bytes(K::unsupported, ESC + "^note" + ST)}},
        Case{"Apc", ESC + "_data" + ST, {bytes(K::unsupported, ESC + "_data" + ST)}},
        Case{"ApcOtherEscape", ESC + "_a" + ESC + "x", {bytes(K::invalid, ESC + "_a" + ESC + "x")}}),
    CaseName());

// The first chunk ends inside the title, so it yields nothing and its bytes stay held until the
// second chunk supplies BEL.
TEST(StringSequences, TitleCompletesInTheNextChunk)
{
    TokenScanner scanner;
    EXPECT_TRUE(scanner.scan("\x1b]0;ab").empty());
    EXPECT_EQ(scanner.scan("c\x07"), TokenList{title("abc")});
}

// Linux console palette strings have no terminator: at the end of a chunk they end there.
TEST(StringSequences, ConsolePaletteFormsEndAtTheChunkEnd)
{
    // At the chunk end, ESC ] R and ESC ] P with seven more bytes are invalid, ESC ] P with only
    // six yields no Token, and the same bytes after ESC _ are an unsupported APC string.
    EXPECT_EQ(scanWhole("\x1b]R"), TokenList{bytes(K::invalid, "\x1b]R")});
    EXPECT_EQ(scanWhole("\x1b]P1234567"), TokenList{bytes(K::invalid, "\x1b]P1234567")});
    EXPECT_TRUE(scanWhole("\x1b]P123456").empty());
    EXPECT_EQ(scanWhole("\x1b_P1234567"), TokenList{bytes(K::unsupported, "\x1b_P1234567")});
    TokenScanner scanner;
    EXPECT_TRUE(scanner.scan("\x1bPP1234567").empty());
    // All ten bytes stay held: ESC, P, P and the seven digits.
    EXPECT_EQ(scanner.heldBytes(), 10u);
    // In the middle of a chunk such a string reads to its terminator like any other.
    EXPECT_EQ(scanWhole("\x1b]Rx;y\x07"), TokenList{bytes(K::invalid, "\x1b]Rx;y\x07")});
}

// An rgb: component is divided by the largest value its digits can hold, so one digit gives 8/15
// and three give 0x800/4095. Spaces around the spec and upper case are accepted, and names ignore
// case and spaces. Plain names take their X11 values (gray 190, green 0,255,0), while Web names
// take the web ones (WebGray 128).
TEST(ColorSpec, ReadsRgbFormsAndNames)
{
    EXPECT_EQ(colorFromSpec("rgb:0/8/f"), (Color::fromRGBA(0, 8 / 15.0, 1, 1)));
    EXPECT_EQ(colorFromSpec("  RGB:FFF/000/800 "), (Color::fromRGBA(1, 0, 0x800 / 4095.0, 1)));
    EXPECT_EQ(colorFromSpec("gray"), rgb(190, 190, 190));
    EXPECT_EQ(colorFromSpec("WebGray"), rgb(128, 128, 128));
    EXPECT_EQ(colorFromSpec("green"), rgb(0, 255, 0));
    EXPECT_EQ(colorFromSpec("maroon"), rgb(176, 48, 96));
    EXPECT_EQ(colorFromSpec("rebecca purple"), rgb(102, 51, 153));
    // More than four hex digits, an empty or missing component, a non-hex digit, # notation,
    // another prefix and an unknown name all give nullopt.
    for (const char* bad :
         {"rgb:12345/0/0", "rgb:/0/0", "rgb:0/0", "rgb:g/0/0", "#ffffff", "rgbi:1/1/1", "nocolour", ""})
        EXPECT_EQ(colorFromSpec(bad), std::nullopt) << bad;
}

TEST(ColorSpec, NameTableHoldsTheX11Database)
{
    // The table holds exactly 676 names. x11Color's result exposes integer channels, as crimson's
    // 220, 20, 60 show, unlike the fractional channels colorFromSpec returns.
    EXPECT_EQ(x11ColorNameCount(), 676u);
    EXPECT_EQ(x11Color("debianred"), std::nullopt);
    for (const char* name :
         {"aqua",      "crimson",   "fuchsia",   "indigo",      "lime",    "olive",   "silver",
          "teal",      "webgreen",  "webmaroon", "webpurple",   "x11gray", "x11grey", "x11green",
          "x11maroon", "x11purple", "aliceblue", "yellowgreen", "gray100", "grey0"})
        EXPECT_TRUE(x11Color(name).has_value()) << name;
    const auto crimson = x11Color("crimson");
    ASSERT_TRUE(crimson);
    EXPECT_EQ(crimson->red, 220);
    EXPECT_EQ(crimson->green, 20);
    EXPECT_EQ(crimson->blue, 60);
}

} // namespace
