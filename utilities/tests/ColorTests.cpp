/*
 * Checks misc::Color with GoogleTest: hex text in both directions, conversions between RGBA, HSBA,
 * CMYK, XYZ and L*a*b*, black-or-white contrast choices, brightness and hue changes, colour
 * schemes, and lookup of enumerations by raw value. Parameterised suites list their cases as
 * structs whose name field becomes the test name, and expectRGBA compares all four channels within
 * a tolerance.
 */
#include "Misc/Color.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace
{

using misc::Color;
// Tolerance for values that follow exactly from the inputs; the test that goes through L*a*b*
// passes a looser one.
constexpr double Eps = 1e-9;

void expectRGBA(const Color& c, double r, double g, double b, double a, double eps = Eps)
{
    auto v = c.rgba();
    EXPECT_NEAR(v.red, r, eps);
    EXPECT_NEAR(v.green, g, eps);
    EXPECT_NEAR(v.blue, b, eps);
    EXPECT_NEAR(v.alpha, a, eps);
}

// --- Hexadecimal text ---

struct HexCase
{
    const char* name;
    const char* text;
    const char* hex;
};

class ColorHex : public ::testing::TestWithParam<HexCase>
{
};

TEST_P(ColorHex, ParsesLikeTheTextScanner)
{
    // Parses with alpha 0.5 and checks that this alpha is kept whatever the text.
    auto c = Color::fromHexString(GetParam().text, 0.5);
    EXPECT_EQ(c.hexString(), GetParam().hex);
    EXPECT_EQ(c.alpha(), 0.5);
}

// These cases pin the scanner's rules. Leading whitespace and any "#" or "0x" prefix are skipped,
// and a "#" among the digits is passed over. Reading stops at the first other character, and only
// the low 24 bits give the colour. A value too large saturates to white, and text with no digits
// gives black.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColorHex,
    ::testing::Values(HexCase{"upper", "#2A2C33", "#2a2c33"}, HexCase{"bare", "2a2c33", "#2a2c33"},
                      HexCase{"doubleHash", "##2a2c33", "#2a2c33"}, HexCase{"prefix", "0x2a2c33", "#2a2c33"},
                      HexCase{"hashAnywhere", "2a#2c#33", "#2a2c33"},
                      HexCase{"leadingSpace", "  \t2a2c33", "#2a2c33"},
                      HexCase{"stopsAtNonDigit", "2a2c33zz", "#2a2c33"}, HexCase{"short", "ff", "#0000ff"},
                      HexCase{"garbage", "xyz", "#000000"}, HexCase{"empty", "", "#000000"},
                      HexCase{"prefixOnly", "0x", "#000000"},
                      HexCase{"onlyLow24BitsCount", "FF000080", "#000080"},
                      HexCase{"overflowSaturates", "123456789abcdef0123", "#ffffff"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Color, EveryChannelValueRoundTripsThroughHex)
{
    // Eight bytes hold "#", six digits and the terminator. Each value of each channel is printed
    // with the other channels zero, 768 texts in all.
    char text[8];
    for (int v = 0; v < 256; ++v)
        for (int shift : {16, 8, 0})
        {
            std::snprintf(text, sizeof text, "#%06x", v << shift);
            ASSERT_EQ(Color::fromHexString(text, 1).hexString(), text);
        }
}

TEST(Color, HexTruncatesAndGuardsNonFiniteComponents)
{
    // 0.5 times 255 is 127.5, which prints as 7f, so components are truncated, not rounded.
    EXPECT_EQ(Color::fromRGBA(0.5, 0, 1, 1).hexString(), "#7f00ff");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN gives 00, infinity gives ff and minus infinity 00; the next line shows finite values
    // outside 0 to 1 clamped the same way.
    EXPECT_EQ(Color::fromRGBA(nan, inf, -inf, 1).hexString(), "#00ff00");
    EXPECT_EQ(Color::fromRGBA(1.5, -0.2, 1e300, 1).hexString(), "#ff00ff");
    // Out-of-range L*a*b* values give components outside 0-1; the text still has six digits.
    EXPECT_EQ(Color::fromLAB(100, 500, -500, 1).hexString().size(), 7u);
    // A non-finite hue gives a colour, not undefined behaviour.
    EXPECT_EQ(Color::fromHSBA(nan, 1, 1, 1).hexString(), "#ff0000");
    EXPECT_EQ(Color::fromHSBA(inf, nan, 1, 1).hexString(), "#ffffff");
}

// --- Components ---

TEST(Color, GreyKeepsItsTwoComponents)
{
    auto grey = Color::fromWhite(0.25, 1);
    ASSERT_EQ(grey.components().size(), 2u);
    expectRGBA(grey, 0.25, 0.25, 0.25, 1);
    // A grey reports an HSBA of all zeros, alpha included, and a brightness change made from it
    // keeps brightness and alpha at zero.
    EXPECT_EQ(grey.hsba(), (Color::HSBA{0, 0, 0, 0}));
    auto brighter = grey.adjustingBrightness(0.5);
    EXPECT_EQ(brighter.brightness(), 0);
    EXPECT_EQ(brighter.alpha(), 0);
    EXPECT_EQ(Color::fromRGBA(0.1, 0.2, 0.3, 0.4).components().size(), 4u);
}

TEST(Color, HsbaOfRgbColours)
{
    auto hsb = Color::fromRGBA(1, 0, 0, 1).hsba();
    EXPECT_EQ(hsb, (Color::HSBA{0, 1, 1, 1}));
    // Equal green and blue at 0.5 lie at 180 degrees, half the circle; saturation is 1 because the
    // smallest component is zero.
    hsb = Color::fromRGBA(0, 0.5, 0.5, 0.3).hsba();
    EXPECT_NEAR(hsb.hue, 0.5, Eps);
    EXPECT_NEAR(hsb.saturation, 1, Eps);
    EXPECT_NEAR(hsb.brightness, 0.5, Eps);
    EXPECT_NEAR(hsb.alpha, 0.3, Eps);
    expectRGBA(Color::fromHSBA(1.0 / 3, 1, 1, 1), 0, 1, 0, 1);
    // Brightness 0.8 with saturation 0.5 gives a largest component of 0.8 and a smallest of 0.4.
    // 270 degrees lies between blue and magenta, so red sits midway at 0.6.
    expectRGBA(Color::fromHSBA(0.75, 0.5, 0.8, 1), 0.6, 0.4, 0.8, 1);
}

TEST(Color, CmykBothWays)
{
    auto white = Color::fromRGBA(1, 1, 1, 1).cmyk();
    EXPECT_EQ(white.cyan, 0);
    EXPECT_EQ(white.magenta, 0);
    EXPECT_EQ(white.yellow, 0);
    EXPECT_EQ(white.key, 0);
    auto black = Color::black().cmyk();
    EXPECT_EQ(black.key, 1);
    EXPECT_EQ(black.cyan, 0);
    expectRGBA(Color::fromCMYK(0, 1, 1, 0), 1, 0, 0, 1);
    auto c = Color::fromRGBA(0.2, 0.4, 0.6, 1).cmyk();
    // Key is 1 minus the largest component (0.6), and cyan is (1 - 0.2 - 0.4) / 0.6, which is two
    // thirds.
    EXPECT_NEAR(c.key, 0.4, Eps);
    EXPECT_NEAR(c.cyan, 2.0 / 3, Eps);
    expectRGBA(Color::fromCMYK(c.cyan, c.magenta, c.yellow, c.key), 0.2, 0.4, 0.6, 1);
}

TEST(Color, XyzAndLab)
{
    auto white = Color::white();
    auto xyz = white.xyz();
    // These are the D65 white point with Y scaled to 100.
    EXPECT_NEAR(xyz.x, 95.05, 0.01);
    EXPECT_NEAR(xyz.y, 100, 0.01);
    EXPECT_NEAR(xyz.z, 108.9, 0.01);
    auto lab = white.lab();
    EXPECT_NEAR(lab.l, 100, 1e-6);
    EXPECT_NEAR(lab.a, 0, 0.02);
    EXPECT_NEAR(lab.b, 0, 0.02);
    EXPECT_NEAR(white.labLightness(), lab.l, 0);
    EXPECT_NEAR(Color::black().labLightness(), 0, 1e-9);

    // From L*a*b* and back stays close (the two directions use slightly different constants).
    auto orange = Color::accentOrange();
    auto back = Color::fromLAB(orange.labLightness(), orange.labA(), orange.labB(), 0.7);
    expectRGBA(back, orange.red(), orange.green(), orange.blue(), 0.7, 2e-3);
}

// --- Contrast ---

struct DarknessCase
{
    const char* name;
    Color color;
    double darkness;
    bool light;
};

class ColorDarkness : public ::testing::TestWithParam<DarknessCase>
{
};

TEST_P(ColorDarkness, BlackOnLightWhiteOnDark)
{
    const auto& c = GetParam();
    EXPECT_NEAR(c.color.darkness(), c.darkness, Eps);
    EXPECT_EQ(c.color.isLight(), c.light);
    EXPECT_EQ(c.color.contrastingBlackOrWhite(), c.light ? Color::black() : Color::white());
}

INSTANTIATE_TEST_SUITE_P(Cases, ColorDarkness,
                         ::testing::Values(DarknessCase{"yellow", Color::fromRGBA(1, 1, 0, 1), 0.114, true},
                                           DarknessCase{"blue", Color::fromRGBA(0, 0, 1, 1), 0.886, false},
                                           DarknessCase{"greyAtHalfIsNotLight", Color::fromWhite(0.5, 1), 0.5,
                                                        false},
                                           DarknessCase{"white", Color::white(), 0, true},
                                           DarknessCase{"black", Color::black(), 1, false},
                                           DarknessCase{"green", Color::fromRGBA(0, 1, 0, 1), 0.413, true},
                                           DarknessCase{"red", Color::fromRGBA(1, 0, 0, 1), 0.701, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Color, NonFiniteComponentsNeverCountAsLight)
{
    auto broken = Color::fromRGBA(std::numeric_limits<double>::quiet_NaN(), 0, 0, 1);
    // A NaN channel gets white as its contrasting colour, the same choice as for a dark colour.
    EXPECT_FALSE(broken.isLight());
    EXPECT_EQ(broken.contrastingBlackOrWhite(), Color::white());
}

// --- Brightness and hue turns ---

TEST(Color, BrightnessChanges)
{
    auto c = Color::fromHSBA(0.25, 0.5, 0.4, 0.9);
    auto up = c.adjustingBrightness(0.5).hsba();
    // Brightness scales by one plus the amount (0.4 times 1.5 is 0.6), and reducing scales by one
    // minus it (0.4 times 0.75 is 0.3). Hue, saturation and alpha stay.
    EXPECT_NEAR(up.brightness, 0.6, Eps);
    EXPECT_EQ(up.hue, 0.25);
    EXPECT_EQ(up.saturation, 0.5);
    EXPECT_EQ(up.alpha, 0.9);
    EXPECT_NEAR(c.reducingBrightness(0.25).brightness(), 0.3, Eps);
}

TEST(Color, ComplementaryTurnsTheHueByHalfACircle)
{
    EXPECT_NEAR(Color::fromHSBA(0.25, 1, 1, 1).complementaryColor().hue(), 0.75, Eps);
    EXPECT_NEAR(Color::fromHSBA(0.5, 1, 1, 1).complementaryColor().hue(), 1.0, Eps); // 360 stays 360
    EXPECT_NEAR(Color::fromHSBA(0.75, 1, 1, 1).complementaryColor().hue(), 0.25, Eps);
    expectRGBA(Color::fromRGBA(1, 0, 0, 1).complementaryColor(), 0, 1, 1, 1);
}

TEST(Color, Schemes)
{
    auto base = Color::fromHSBA(10.0 / 360, 0.8, 0.9, 0.5);

    auto analagous = base.colorScheme(Color::ColorScheme::analagous);
    const double angles[] = {40, 25, 5, 20}; // -5 becomes 5 and -20 becomes 20
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_NEAR(analagous[i].hue() * 360, angles[i], 1e-9) << i;
        EXPECT_NEAR(analagous[i].saturation(), 0.75, Eps);
        EXPECT_EQ(analagous[i].alpha(), 0.5);
    }
    // The first two lower brightness from the base's 0.9, by 0.1 and then by 0.05.
    EXPECT_NEAR(analagous[0].brightness(), 0.8, Eps);
    EXPECT_NEAR(analagous[1].brightness(), 0.85, Eps);

    auto mono = base.colorScheme(Color::ColorScheme::monochromatic);
    EXPECT_EQ(mono[0].hue(), base.hue());
    // The first monochromatic colour halves saturation to 0.4 and has a third of the brightness
    // (0.3); the fourth has 0.9 times 0.8, which is 0.72.
    EXPECT_NEAR(mono[0].saturation(), 0.4, Eps);
    EXPECT_NEAR(mono[0].brightness(), 0.3, Eps);
    EXPECT_NEAR(mono[3].brightness(), 0.72, Eps);

    auto triad = base.colorScheme(Color::ColorScheme::triad);
    // Triad hues are the base's 10 degrees plus 120 and plus 240.
    EXPECT_NEAR(triad[0].hue() * 360, 130, 1e-9);
    EXPECT_NEAR(triad[2].hue() * 360, 250, 1e-9);
    EXPECT_NEAR(triad[3].saturation(), 0.8 * 2 / 3, Eps);

    auto comp = base.colorScheme(Color::ColorScheme::complementary);
    EXPECT_EQ(comp[1].hue(), base.hue());
    // The second complementary colour keeps the hue with five sevenths of the saturation; the
    // third sits 180 degrees away.
    EXPECT_NEAR(comp[1].saturation(), 0.8 * 5 / 7, Eps);
    EXPECT_NEAR(comp[2].hue() * 360, 190, 1e-9);

    // Angles above 360 wrap once.
    auto late = Color::fromHSBA(350.0 / 360, 1, 1, 1).colorScheme(Color::ColorScheme::triad);
    // 350 plus 120 is 470, which wraps to 110.
    EXPECT_NEAR(late[0].hue() * 360, 110, 1e-9);
}

TEST(Color, EnumerationsByRawValue)
{
    EXPECT_EQ(Color::fromRawValue<Color::ColorScheme>(0), Color::ColorScheme::analagous);
    // A raw value past an enumeration's last case gives nullopt, and so does a negative one.
    EXPECT_EQ(Color::fromRawValue<Color::ColorScheme>(4), std::nullopt);
    EXPECT_EQ(Color::fromRawValue<Color::ColorFormulation>(3), Color::ColorFormulation::cmyk);
    EXPECT_EQ(Color::fromRawValue<Color::ColorDistance>(3), std::nullopt);
    EXPECT_EQ(Color::fromRawValue<Color::ColorComparison>(6), Color::ColorComparison::blue);
    EXPECT_EQ(Color::fromRawValue<Color::ColorComparison>(-1), std::nullopt);
}

TEST(Color, AccentOrange) { EXPECT_EQ(Color::accentOrange().hexString(), "#fa9a4f"); }

} // namespace
