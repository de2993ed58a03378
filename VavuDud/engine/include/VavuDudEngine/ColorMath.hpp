#pragma once
// The colour arithmetic the text storage derives its run colours with: contrast correction and the
// shades of bookmarked text. Darkness is 1 - (0.299 red + 0.587 green + 0.114 blue); below 0.5 is light.

#include <VavuDudEngine/Color.hpp>

namespace vavudud::colors
{

// Integer components 0-255.
Color rgb255(int red, int green, int blue, double alpha = 1);
// 24-bit 0xRRGGBB.
Color hex(unsigned rgb, double alpha = 1);
// Hue, saturation and brightness as fractions.
Color hsb(double hue, double saturation, double brightness, double alpha = 1);
inline Color clear() { return Color::fromWhite(0, 0); }
Color withAlpha(const Color& color, double alpha);

inline double darkness(const Color& color) { return color.darkness(); }
inline bool isLight(const Color& color) { return color.isLight(); }
// Mixed with `other` by `fraction` (0 keeps the colour), alpha included.
Color blended(const Color& color, double fraction, const Color& other);
// Black for a light colour, white otherwise.
inline Color contrastingBlackOrWhite(const Color& color) { return color.contrastingBlackOrWhite(); }
// Blended toward black when light, toward white otherwise, then given `alpha`.
Color contrastShade(const Color& color, double fraction, double alpha);
inline Color bookmarkTextShade(const Color& background) { return contrastShade(background, 0.5, 0.9); }
inline Color bookmarkBackgroundShade(const Color& background) { return contrastShade(background, 0.2, 0.8); }
// The foreground moved away from the reference colour until their darkness differs by 0.3.
Color adjustedForContrast(const Color& foreground, const Color& against);
// Blended toward black when light, toward white otherwise, by `fraction`; alpha unchanged.
Color shadedTowardContrast(const Color& color, double fraction);
inline Color darkened(const Color& color, double fraction)
{
    return blended(color, fraction, Color::black());
}
inline Color lightened(const Color& color, double fraction)
{
    return blended(color, fraction, Color::white());
}
inline Color brightened(const Color& color) { return color.adjustingBrightness(0.2); }
inline Color halfTransparent(const Color& color) { return withAlpha(color, 0.5); }
struct DarknessInfo
{
    double darkness;
    bool isLight;
};
inline DarknessInfo darknessInfo(const Color& color) { return {color.darkness(), color.isLight()}; }
// Hue in degrees, saturation and brightness in percent.
inline Color hsbDegrees(double hueDegrees, double saturationPercent, double brightnessPercent,
                        double alpha = 1)
{
    return hsb(hueDegrees / 360, saturationPercent / 100, brightnessPercent / 100, alpha);
}

} // namespace vavudud::colors
