#include <VavuDudEngine/ColorMath.hpp>

#include <cmath>

namespace vavudud::colors
{

Color rgb255(int red, int green, int blue, double alpha)
{
    return {red / 255.0, green / 255.0, blue / 255.0, alpha};
}

Color hex(unsigned rgb, double alpha)
{
    return rgb255(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                  static_cast<int>(rgb & 0xFF), alpha);
}

Color hsb(double hue, double saturation, double brightness, double alpha)
{
    double h = std::fmod(hue, 1.0) * 6;
    if (h < 0)
        h += 6;
    const int sector = static_cast<int>(std::floor(h)) % 6;
    const double f = h - std::floor(h);
    const double v = brightness;
    const double p = v * (1 - saturation);
    const double q = v * (1 - saturation * f);
    const double t = v * (1 - saturation * (1 - f));
    switch (sector)
    {
    case 0: return {v, t, p, alpha};
    case 1: return {q, v, p, alpha};
    case 2: return {p, v, t, alpha};
    case 3: return {p, q, v, alpha};
    case 4: return {t, p, v, alpha};
    default: return {v, p, q, alpha};
    }
}

double darkness(const Color& color)
{
    return 1 - (0.299 * color.red + 0.587 * color.green + 0.114 * color.blue);
}

Color blended(const Color& color, double fraction, const Color& other)
{
    auto mix = [fraction](double a, double b) { return a * (1 - fraction) + b * fraction; };
    return {mix(color.red, other.red), mix(color.green, other.green), mix(color.blue, other.blue),
            mix(color.alpha, other.alpha)};
}

Color contrastingBlackOrWhite(const Color& color)
{
    return isLight(color) ? Color{0, 0, 0, 1} : Color{1, 1, 1, 1};
}

Color contrastShade(const Color& color, double fraction, double alpha)
{
    const Color toward = isLight(color) ? Color{0, 0, 0, 1} : Color{1, 1, 1, 1};
    return withAlpha(blended(color, fraction, toward), alpha);
}

Color adjustedForContrast(const Color& foreground, const Color& against)
{
    const double dB = darkness(against);
    const double diff = dB - darkness(foreground);
    if (diff < -0.3 || diff >= 0.3)
        return foreground;
    if (dB >= 0.5)
        return blended(foreground, 0.3 - diff, Color{1, 1, 1, 1});
    return blended(foreground, diff + 0.3, Color{0, 0, 0, 1});
}

} // namespace vavudud::colors
