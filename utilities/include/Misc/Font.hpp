#pragma once
// A text font as the terminal engine and its text storage know it, and the metrics behind it.
//
// The engine runs headless, so a font is a plain value; its measurements come from a FontMetrics
// implementation that the toolkit side serves (MiscUI's QtFontMetrics) and tests serve from
// FixedFontMetrics.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace misc
{

struct Font
{
    Font() = default;
    Font(std::string familyName, double size, bool isBold = false,
         std::optional<double> advance = std::nullopt)
        : family(std::move(familyName)), pointSize(size), bold(isBold), fixedAdvance(advance)
    {
    }

    std::string family;
    double pointSize = 12;
    bool bold = false;
    // Every glyph advances by exactly this width when set (cell-aligned text).
    std::optional<double> fixedAdvance;

    // The face name: two fonts of one name and size draw the same glyphs.
    [[nodiscard]] std::string name() const { return bold ? family + "-Bold" : family; }
    [[nodiscard]] bool isFixedAdvanceFont() const { return fixedAdvance.has_value(); }

    friend bool operator==(const Font&, const Font&) = default;
};

struct CellSize
{
    double width = 0;
    double height = 0;
    friend bool operator==(const CellSize&, const CellSize&) = default;
};

// Measurements of fonts. Implementations are immutable once installed and safe from any thread.
class FontMetrics
{
  public:
    virtual ~FontMetrics() = default;

    [[nodiscard]] virtual double ascender(const Font& font) const = 0;
    // Negative below the baseline.
    [[nodiscard]] virtual double descender(const Font& font) const = 0;
    [[nodiscard]] virtual double leading(const Font& font) const = 0;
    // The advance of the glyph "W".
    [[nodiscard]] virtual double fixedPitchWidth(const Font& font) const = 0;
    // The bold face of the font's family, or none when the family has no bold face.
    [[nodiscard]] virtual std::optional<Font> boldFace(const Font& font) const = 0;

    [[nodiscard]] double baselineOffset(const Font& font) const { return ascender(font); }
    // Width rounded to whole points (halves away from zero); height the ceiling of the line height.
    [[nodiscard]] CellSize fixedAdvanceSize(const Font& font) const;
    // The font itself when the family has no bold face, so bold must be simulated.
    [[nodiscard]] Font boldVariant(const Font& font) const;
    [[nodiscard]] static Font fontByApplyingAdvance(const Font& font, double advance);
    [[nodiscard]] static Font fontByRemovingAdvance(const Font& font);
};

// Metrics proportional to the point size: a cell is 0.6 em wide, ascender 0.8 em, descender 0.2 em.
// Every family has a bold face except those named at construction.
class FixedFontMetrics final : public FontMetrics
{
  public:
    explicit FixedFontMetrics(std::set<std::string> familiesWithoutBold = {})
        : withoutBold_(std::move(familiesWithoutBold))
    {
    }

    [[nodiscard]] double ascender(const Font& font) const override { return 0.8 * font.pointSize; }
    [[nodiscard]] double descender(const Font& font) const override { return -0.2 * font.pointSize; }
    [[nodiscard]] double leading(const Font&) const override { return 0; }
    [[nodiscard]] double fixedPitchWidth(const Font& font) const override { return 0.6 * font.pointSize; }
    [[nodiscard]] std::optional<Font> boldFace(const Font& font) const override;

  private:
    std::set<std::string> withoutBold_;
};

// The metrics new text storages use: what setFontMetrics installed, else FixedFontMetrics.
std::shared_ptr<const FontMetrics> fontMetrics();
// The view installs its toolkit's metrics once at start-up, before it makes a terminal.
void setFontMetrics(std::shared_ptr<const FontMetrics> metrics);

} // namespace misc
