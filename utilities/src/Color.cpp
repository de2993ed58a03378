/*
 * Converts colours between RGB, HSB, CIE XYZ and Lab, CMYK and hex text, and derives related
 * colours from them. A colour is stored as RGBA components, or as white and alpha when made by
 * fromWhite. A colour made from HSB also keeps its HSB inputs, so hsba() gives those back instead
 * of recomputing them from RGB. Brightness changes, complements and schemes all go through hsba()
 * and fromHSBA, so they start from the kept inputs when there are any.
 */
#include "Misc/Color.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace misc
{

namespace
{
// A fraction made safe for integer arithmetic: NaN reads as 0, everything else is clamped to 0-1.
double safeFraction(double v)
{
    // NaN must be caught before clamp: every comparison with NaN is false, so clamp would return
    // it unchanged.
    if (std::isnan(v))
        return 0;
    return std::clamp(v, 0.0, 1.0);
}

Color::RGBA rgbFromHSB(double hue, double saturation, double brightness, double alpha)
{
    // Hue wraps around the circle; saturation and brightness are bounded to what a colour can show.
    double h = std::isfinite(hue) ? hue - std::floor(hue) : 0.0;
    double s = safeFraction(saturation);
    double v = safeFraction(brightness);
    double sector = h * 6;
    // h is below 1, but the fraction of a tiny negative hue can round to exactly 1.0, giving
    // sector 6; the min keeps it in sector 5 with f 1, which yields (v, p, p), a red.
    int i = std::min(static_cast<int>(sector), 5);
    double f = sector - i;
    double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    // Each 60° sector picks the full channel (v), the lowest (p) and the ramping one (q falling, t
    // rising); hue 0.5 gives sector 3 and f 0, so q is v and the result is (p, v, v), a cyan.
    switch (i)
    {
        case 0: return {v, t, p, alpha};
        case 1: return {q, v, p, alpha};
        case 2: return {p, v, t, alpha};
        case 3: return {p, q, v, alpha};
        case 4: return {t, p, v, alpha};
        default: return {v, p, q, alpha};
    }
}

Color::HSBA hsbFromRGB(const Color::RGBA& c)
{
    double max = std::max({c.red, c.green, c.blue});
    double min = std::min({c.red, c.green, c.blue});
    double delta = max - min;
    double hue = 0;
    // A grey (delta 0) keeps hue 0. Otherwise the hue is measured from the largest channel: (1,
    // 0.5, 0) has red largest, (0.5 - 0) / 1 = 0.5 sectors, and / 6 gives about 0.083 (30°).
    if (delta > 0)
    {
        if (max == c.red)
            hue = (c.green - c.blue) / delta;
        else if (max == c.green)
            hue = 2 + (c.blue - c.red) / delta;
        else
            hue = 4 + (c.red - c.green) / delta;
        hue /= 6;
        // When red is largest and blue is above green the fraction is negative, so it is wrapped
        // into 0-1.
        if (hue < 0)
            hue += 1;
    }
    // Black gets saturation 0 instead of a division by zero.
    double saturation = max > 0 ? delta / max : 0;
    return {hue, saturation, max, c.alpha};
}

// Scheme angles: above 360 wraps once, a negative angle is mirrored (-15 gives 15), 360 stays.
double schemeAngle(double angle)
{
    if (angle > 360)
        angle -= 360;
    if (angle < 0)
        angle = -angle;
    return angle;
}
} // namespace

Color Color::fromWhite(double white, double alpha)
{
    Color c;
    // White then alpha; count_ 2 makes rgba() repeat white into each channel and hsba() answer
    // zeros.
    c.components_ = {white, alpha, 0, 0};
    c.count_ = 2;
    return c;
}

Color Color::fromRGBA(double red, double green, double blue, double alpha)
{
    Color c;
    c.components_ = {red, green, blue, alpha};
    return c;
}

Color Color::fromHSBA(double hue, double saturation, double brightness, double alpha)
{
    auto rgb = rgbFromHSB(hue, saturation, brightness, alpha);
    Color c = fromRGBA(rgb.red, rgb.green, rgb.blue, rgb.alpha);
    // The inputs are kept as given, unclamped and unwrapped, while the RGB components come from
    // the clamped conversion.
    c.madeFrom_ = HSBA{hue, saturation, brightness, alpha};
    return c;
}

// Lab goes to XYZ against the reference white 0.95047, 1, 1.08883, then through the sRGB matrix
// and gamma curve; the result is not clamped, so colours outside sRGB give channels below 0 or
// above 1.
Color Color::fromLAB(double l, double a, double b, double alpha)
{
    double fy = (l + 16) / 116;
    double fx = fy + a / 500;
    double fz = fy - b / 200;
    auto inverse = [](double t) {
        double cube = t * t * t;
        return cube > 0.008856 ? cube : (t - 0.13793103448275862) / 7.787;
    };
    double x = 0.95047 * inverse(fx), y = inverse(fy), z = 1.08883 * inverse(fz);
    double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
    double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
    double bl = 0.0557 * x - 0.204 * y + 1.057 * z;
    auto gamma = [](double c) { return c > 0.0031308 ? 1.055 * std::pow(c, 1 / 2.4) - 0.055 : 12.92 * c; };
    return fromRGBA(gamma(r), gamma(g), gamma(bl), alpha);
}

Color Color::fromCMYK(double cyan, double magenta, double yellow, double key)
{
    // Key darkens every channel and alpha is always 1: cyan 1 with key 0 gives (0, 1, 1); key 1
    // gives black whatever the rest.
    return fromRGBA(1 - (cyan * (1 - key) + key), 1 - (magenta * (1 - key) + key),
                    1 - (yellow * (1 - key) + key), 1);
}

Color Color::fromHexString(std::string_view text, double alpha)
{
    // Every '#' is dropped wherever it stands. Leading white space and an optional 0x are then
    // skipped, and hex digits are read up to the first other byte. Only the low 24 bits give red,
    // green and blue: "#FA9A4F" gives red 250/255, "FFABCDEF" keeps ABCDEF, and no digits give
    // black.
    std::string digits;
    for (char c : text)
        if (c != '#')
            digits += c;
    std::size_t at = 0;
    while (at < digits.size() && std::isspace(static_cast<unsigned char>(digits[at])))
        ++at;
    // 0x is a prefix only when a hex digit follows, so "0x" alone reads as the digit 0.
    if (digits.size() - at > 2 && digits[at] == '0' && (digits[at + 1] == 'x' || digits[at + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(digits[at + 2])))
        at += 2;
    std::uint64_t value = 0;
    bool overflow = false;
    for (; at < digits.size() && std::isxdigit(static_cast<unsigned char>(digits[at])); ++at)
    {
        char c = digits[at];
        unsigned digit = std::isdigit(static_cast<unsigned char>(c))
                             ? static_cast<unsigned>(c - '0')
                             : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Overflow is noted before the shift drops the top digit; the all-ones value then reads as
        // white.
        overflow = overflow || value > (std::numeric_limits<std::uint64_t>::max() >> 4);
        value = (value << 4) | digit;
    }
    if (overflow) // the scanner answers its largest value then
        value = std::numeric_limits<std::uint64_t>::max();
    return fromRGBA(static_cast<double>((value >> 16) & 0xFF) / 255,
                    static_cast<double>((value >> 8) & 0xFF) / 255, static_cast<double>(value & 0xFF) / 255,
                    alpha);
}

Color Color::accentOrange() { return fromRGBA(250.0 / 255, 154.0 / 255, 79.0 / 255, 1); }

Color::RGBA Color::rgba() const
{
    // A white colour's single value fills each channel.
    if (count_ == 2)
        return {components_[0], components_[0], components_[0], components_[1]};
    return {components_[0], components_[1], components_[2], components_[3]};
}

Color::HSBA Color::hsba() const
{
    // Kept HSB inputs come first; otherwise a two-component colour answers all zeros, alpha
    // included, and any other is converted from its RGB.
    if (madeFrom_)
        return *madeFrom_;
    if (count_ != 4)
        return {0, 0, 0, 0};
    return hsbFromRGB(rgba());
}

Color::XYZ Color::xyz() const
{
    auto c = rgba();
    // The inverse sRGB curve, then the sRGB-to-XYZ matrix scaled so that white has Y 100; channels
    // are not clamped first.
    auto linear = [](double v) { return v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92; };
    double r = linear(c.red), g = linear(c.green), b = linear(c.blue);
    return {41.24 * r + 35.76 * g + 18.05 * b, 21.26 * r + 71.52 * g + 7.22 * b,
            1.93 * r + 11.92 * g + 95.05 * b, c.alpha};
}

Color::LAB Color::lab() const
{
    auto c = xyz();
    auto f = [](double t) {
        return t > 0.008856451679035631 ? std::cbrt(t) : 7.787037037037035 * t + 0.13793103448275862;
    };
    // Each axis is divided by the same white (95.047, 100, 108.883) before the cube root, so white
    // gives L 100 and a and b near 0.
    double fx = f(c.x / 95.047), fy = f(c.y / 100), fz = f(c.z / 108.883);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz), c.alpha};
}

Color::CMYK Color::cmyk() const
{
    auto c = rgba();
    // k is the smallest complement; the 1.0 bound keeps it at most 1 even when a channel is
    // negative.
    double k = std::min({1 - c.green, 1 - c.blue, 1 - c.red, 1.0});
    // Black returns at once because the divisions below would be by zero; (1, 0.5, 0) gives k 0
    // and (0, 0.5, 1, 0).
    if (k == 1)
        return {0, 0, 0, 1};
    return {(1 - c.red - k) / (1 - k), (1 - c.green - k) / (1 - k), (1 - c.blue - k) / (1 - k), k};
}

std::string Color::hexString() const
{
    auto c = rgba();
    // Channels are clamped and truncated, not rounded: 0.999 gives 254 (fe). The clamp keeps each
    // channel to two digits, so "#rrggbb" and its terminator fill the 8 bytes exactly.
    auto channel = [](double v) { return static_cast<int>(safeFraction(v) * 255); };
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", channel(c.red), channel(c.green), channel(c.blue));
    return text;
}

double Color::darkness() const
{
    auto c = rgba();
    // Rec. 601 luma weights: white gives 0, black 1, pure green 0.413.
    return 1 - (0.299 * c.red + 0.587 * c.green + 0.114 * c.blue);
}

Color Color::contrastingBlackOrWhite() const { return isLight() ? black() : white(); }

Color Color::adjustingBrightness(double by) const
{
    auto c = hsba();
    // Brightness is scaled by 1 + by: 0.8 with by 0.5 gives 1.2, kept as the HSB input but drawn
    // as 1, so a later change starts from 1.2.
    return fromHSBA(c.hue, c.saturation, c.brightness * (1 + by), c.alpha);
}

Color Color::reducingBrightness(double by) const
{
    auto c = hsba();
    return fromHSBA(c.hue, c.saturation, c.brightness * (1 - by), c.alpha);
}

Color Color::complementaryColor() const
{
    auto c = hsba();
    // Hue 0.25 (90°) becomes 270° and 0.75; hue 0.75 gives 450°, wrapped once to 90° and 0.25.
    return fromHSBA(schemeAngle(c.hue * 360 + 180) / 360, c.saturation, c.brightness, c.alpha);
}

std::array<Color, 4> Color::colorScheme(ColorScheme ofType) const
{
    auto c = hsba();
    // Angles go through schemeAngle, so h - 30 at 10° gives 20°, not 340°; offset saturation and
    // brightness may leave 0-1 and are clamped only in the conversion.
    double h = c.hue * 360, s = c.saturation, b = c.brightness;
    auto at = [&](double angle, double saturation, double brightness) {
        return fromHSBA(schemeAngle(angle) / 360, saturation, brightness, c.alpha);
    };
    // A colour at the base angle keeps the hue fraction exactly.
    auto same = [&](double saturation, double brightness) {
        return fromHSBA(c.hue, saturation, brightness, c.alpha);
    };
    switch (ofType)
    {
        case ColorScheme::analagous:
            return {at(h + 30, s - 0.05, b - 0.1), at(h + 15, s - 0.05, b - 0.05),
                    at(h - 15, s - 0.05, b - 0.05), at(h - 30, s - 0.05, b - 0.1)};
        case ColorScheme::monochromatic:
            return {same(s / 2, b / 3), same(s, b / 2), same(s / 3, 2 * b / 3), same(s, 4 * b / 5)};
        case ColorScheme::triad:
            return {at(h + 120, 2 * s / 3, b - 0.05), at(h + 120, s, b), at(h + 240, s, b),
                    at(h + 240, 2 * s / 3, b - 0.05)};
        case ColorScheme::complementary:
            return {same(s, 4 * b / 5), same(5 * s / 7, b), at(h + 180, s, b), at(h + 180, 5 * s / 7, b)};
    }
    // Reached only for a value outside the four named schemes: four copies keeping the hue
    // exactly.
    return {same(s, b), same(s, b), same(s, b), same(s, b)};
}

} // namespace misc
