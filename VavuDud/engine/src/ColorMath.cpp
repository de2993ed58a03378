/*
 * Builds and adjusts Color values. Integer and packed hex channels are scaled to fractions between
 * 0 and 1. Derived colours come from blended, which mixes RGBA components linearly, and the
 * contrast helpers blend toward black or white, chosen by isLight or darkness.
 */
#include <VavuDudEngine/ColorMath.hpp>

namespace vavudud::colors
{

Color rgb255(int red, int green, int blue, double alpha)
{
    return Color::fromRGBA(red / 255.0, green / 255.0, blue / 255.0, alpha);
}

Color hex(unsigned rgb, double alpha)
{
    // For example, 0x336699 gives red 0x33, green 0x66 and blue 0x99, and the masks drop any bits
    // above the low 24.
    return rgb255(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                  static_cast<int>(rgb & 0xFF), alpha);
}

Color hsb(double hue, double saturation, double brightness, double alpha)
{
    return Color::fromHSBA(hue, saturation, brightness, alpha);
}

Color withAlpha(const Color& color, double alpha)
{
    const auto c = color.rgba();
    return Color::fromRGBA(c.red, c.green, c.blue, alpha);
}

Color blended(const Color& color, double fraction, const Color& other)
{
    const auto a = color.rgba();
    const auto b = other.rgba();
    // A fraction of 0 keeps color and 1 gives other; 0.25 gives 0.75*x + 0.25*y, with alpha mixed
    // too.
    auto mix = [fraction](double x, double y) { return x * (1 - fraction) + y * fraction; };
    return Color::fromRGBA(mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue),
                           mix(a.alpha, b.alpha));
}

Color contrastShade(const Color& color, double fraction, double alpha)
{
    return withAlpha(blended(color, fraction, isLight(color) ? Color::black() : Color::white()), alpha);
}

Color adjustedForContrast(const Color& foreground, const Color& against)
{
    const double dB = darkness(against);
    const double diff = dB - darkness(foreground);
    // A darkness gap of 0.3 or more either way keeps foreground. Otherwise, with dB 0.6 and
    // foreground 0.5, diff is 0.1, so the result is blended 0.2 toward white.
    if (diff < -0.3 || diff >= 0.3)
        return foreground;
    if (dB >= 0.5)
        return blended(foreground, 0.3 - diff, Color::white());
    return blended(foreground, diff + 0.3, Color::black());
}

Color shadedTowardContrast(const Color& color, double fraction)
{
    // This differs from contrastShade only in keeping the colour's own alpha.
    return withAlpha(blended(color, fraction, isLight(color) ? Color::black() : Color::white()),
                     color.alpha());
}

} // namespace vavudud::colors
