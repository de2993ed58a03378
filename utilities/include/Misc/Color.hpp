#pragma once
// Colours and their arithmetic, free of any toolkit: components in five colour models, hexadecimal
// text, brightness changes, black-or-white contrast, hue turns and four-colour schemes.
//
// A colour keeps the components it was made with, the way a graphics layer reports them: a grey has
// two (white, alpha), every other colour four sRGB components (red, green, blue, alpha; fractions
// 0-1, not clamped). A colour made from hue, saturation and brightness also answers those values.
// Values only: safe from any thread.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace misc
{

class Color
{
  public:
    enum class ColorScheme
    {
        analagous = 0,
        monochromatic = 1,
        triad = 2,
        complementary = 3
    };
    enum class ColorFormulation
    {
        rgba = 0,
        hsba = 1,
        lab = 2,
        cmyk = 3
    };
    enum class ColorDistance
    {
        cie76 = 0,
        cie94 = 1,
        cie2000 = 2
    };
    enum class ColorComparison
    {
        darkness = 0,
        lightness = 1,
        desaturated = 2,
        saturated = 3,
        red = 4,
        green = 5,
        blue = 6
    };

    // The case with that raw value; none outside the enumeration's range.
    template <class E>
    static constexpr std::optional<E> fromRawValue(int raw);

    struct RGBA
    {
        double red, green, blue, alpha;
        friend bool operator==(const RGBA&, const RGBA&) = default;
    };
    struct HSBA
    {
        double hue, saturation, brightness, alpha; // hue as a fraction of the full circle
        friend bool operator==(const HSBA&, const HSBA&) = default;
    };
    struct XYZ
    {
        double x, y, z, alpha; // 0-100 scale: white is about 95.05, 100, 108.9
    };
    struct LAB
    {
        double l, a, b, alpha; // L 0-100; a and b unbounded
    };
    struct CMYK
    {
        double cyan, magenta, yellow, key;
    };

    // --- Making colours ---
    static Color fromWhite(double white, double alpha);
    static Color fromRGBA(double red, double green, double blue, double alpha);
    static Color fromHSBA(double hue, double saturation, double brightness, double alpha);
    static Color fromLAB(double l, double a, double b, double alpha);
    // Alpha is always 1.
    static Color fromCMYK(double cyan, double magenta, double yellow, double key);
    // Every "#" removed, then a hexadecimal number scanned from the start (leading white space and a
    // 0x prefix skipped, up to the first non-digit); bits 16-23 red, 8-15 green, 0-7 blue, higher
    // bits ignored. Unparsable text gives black at the given alpha.
    static Color fromHexString(std::string_view text, double alpha);

    static Color black() { return fromWhite(0, 1); }
    static Color white() { return fromWhite(1, 1); }
    // The application's accent colour (250, 154, 79).
    static Color accentOrange();

    // The components as made: 2 for a grey, 4 otherwise.
    [[nodiscard]] std::span<const double> components() const { return {components_.data(), count_}; }

    // --- Reading components ---
    [[nodiscard]] RGBA rgba() const;
    [[nodiscard]] double red() const { return rgba().red; }
    [[nodiscard]] double green() const { return rgba().green; }
    [[nodiscard]] double blue() const { return rgba().blue; }
    [[nodiscard]] double alpha() const { return rgba().alpha; }
    // (0, 0, 0, 0) for a grey: only four-component colours have a hue.
    [[nodiscard]] HSBA hsba() const;
    [[nodiscard]] double hue() const { return hsba().hue; }
    [[nodiscard]] double saturation() const { return hsba().saturation; }
    [[nodiscard]] double brightness() const { return hsba().brightness; }
    [[nodiscard]] XYZ xyz() const;
    [[nodiscard]] LAB lab() const;
    [[nodiscard]] double labLightness() const { return lab().l; }
    [[nodiscard]] double labA() const { return lab().a; }
    [[nodiscard]] double labB() const { return lab().b; }
    [[nodiscard]] CMYK cmyk() const;
    [[nodiscard]] double cmykCyan() const { return cmyk().cyan; }
    [[nodiscard]] double cmykMagenta() const { return cmyk().magenta; }
    [[nodiscard]] double cmykYellow() const { return cmyk().yellow; }
    [[nodiscard]] double cmykKey() const { return cmyk().key; }
    // "#" and six lower-case hexadecimal digits, each channel truncated (0.5 gives 7f). Channels
    // outside 0-1 are clamped and a non-finite one reads as 0, so the text always has six digits.
    [[nodiscard]] std::string hexString() const;

    // --- Contrast: every contrast decision uses this measure and threshold ---
    // 1 - (0.299 red + 0.587 green + 0.114 blue).
    [[nodiscard]] double darkness() const;
    // Darkness below 0.5.
    [[nodiscard]] bool isLight() const { return darkness() < 0.5; }
    // Black for a light colour, white otherwise.
    [[nodiscard]] Color contrastingBlackOrWhite() const;

    // --- Derived colours ---
    // Hue, saturation and alpha of hsba(); brightness times (1 + amount) / (1 - amount).
    [[nodiscard]] Color adjustingBrightness(double by) const;
    [[nodiscard]] Color reducingBrightness(double by) const;
    // Hue turned by 180 degrees.
    [[nodiscard]] Color complementaryColor() const;
    [[nodiscard]] std::array<Color, 4> colorScheme(ColorScheme ofType) const;

    friend bool operator==(const Color&, const Color&) = default;

  private:
    Color() = default;

    std::array<double, 4> components_{};
    std::size_t count_ = 4;
    std::optional<HSBA> madeFrom_; // set when made from hue, saturation and brightness
};

namespace detail
{
constexpr int lastRawValue(Color::ColorScheme) { return 3; }
constexpr int lastRawValue(Color::ColorFormulation) { return 3; }
constexpr int lastRawValue(Color::ColorDistance) { return 2; }
constexpr int lastRawValue(Color::ColorComparison) { return 6; }
} // namespace detail

template <class E>
constexpr std::optional<E> Color::fromRawValue(int raw)
{
    if (raw < 0 || raw > detail::lastRawValue(E{}))
        return std::nullopt;
    return static_cast<E>(raw);
}

} // namespace misc
