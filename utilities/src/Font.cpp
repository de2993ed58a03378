/*
 * Derives cell sizes and bold and fixed-advance variants of fonts from a FontMetrics. It also
 * holds one process-wide metrics object, which starts as FixedFontMetrics and can be replaced.
 */
#include <Misc/Font.hpp>

#include <atomic>
#include <cmath>
#include <utility>

namespace misc
{

CellSize FontMetrics::fixedAdvanceSize(const Font& font) const
{
    // Width 7.6 rounds to 8; ascender 12.2, descender -3.1 and leading 0 give 15.3, raised to 16.
    return {std::round(fixedPitchWidth(font)), std::ceil(ascender(font) - descender(font) + leading(font))};
}

Font FontMetrics::boldVariant(const Font& font) const
{
    // Without a bold face the font itself is returned.
    if (auto bold = boldFace(font))
        return *bold;
    return font;
}

Font FontMetrics::fontByApplyingAdvance(const Font& font, double advance)
{
    Font result = font;
    result.fixedAdvance = advance;
    return result;
}

Font FontMetrics::fontByRemovingAdvance(const Font& font)
{
    Font result = font;
    result.fixedAdvance.reset();
    return result;
}

std::optional<Font> FixedFontMetrics::boldFace(const Font& font) const
{
    // Families in withoutBold_ get no bold face; any other family gets the same font with bold
    // set.
    if (withoutBold_.contains(font.family))
        return std::nullopt;
    Font bold = font;
    bold.bold = true;
    return bold;
}

namespace
{
std::shared_ptr<const FontMetrics>& installedMetrics()
{
    static std::shared_ptr<const FontMetrics> metrics = std::make_shared<FixedFontMetrics>();
    return metrics;
}
} // namespace

// The atomic free functions let readers and setFontMetrics run at once, and each reader gets
// either the old object or the new one whole.
std::shared_ptr<const FontMetrics> fontMetrics() { return std::atomic_load(&installedMetrics()); }

void setFontMetrics(std::shared_ptr<const FontMetrics> metrics)
{
    std::atomic_store(&installedMetrics(), std::move(metrics));
}

} // namespace misc
