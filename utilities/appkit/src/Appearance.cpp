/*
 * Decides light or dark from the palette's active window colour, handing its RGBA channels as
 * fractions to misc::Color's lightness test.
 */
#include <MiscUI/Appearance.hpp>

#include <Misc/Color.hpp>

#include <QApplication>

namespace misc::ui
{

bool isLightAppearance(const QPalette& palette)
{
    // toRgb converts a colour held in any spec, so the redF, greenF and blueF fractions are RGB
    // channels in 0 to 1.
    const QColor window = palette.color(QPalette::Active, QPalette::Window).toRgb();
    return misc::Color::fromRGBA(window.redF(), window.greenF(), window.blueF(), window.alphaF()).isLight();
}

bool isLightAppearance() { return isLightAppearance(QApplication::palette()); }

} // namespace misc::ui
