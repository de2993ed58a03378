#pragma once
// Fonts on the desktop: the engine's font measurements served by Qt, the stored form of a font's name
// and the fixed-pitch family list.
//
// A font is stored as its PostScript name ("DejaVuSansMono-Bold") and a point size; fontconfig resolves
// the name back to a family and face. Point sizes are Qt's points.

#include <Misc/Font.hpp>

#include <QFont>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace misc::ui
{

// The Qt font that draws `font` (its family, point size and weight; no synthetic bold is asked for).
[[nodiscard]] QFont qFont(const Font& font);

// Measurements through QFontMetricsF. Safe from any thread once a QGuiApplication exists: every answer
// is computed once under a lock and kept.
class QtFontMetrics final : public FontMetrics
{
  public:
    [[nodiscard]] double ascender(const Font& font) const override;
    [[nodiscard]] double descender(const Font& font) const override;
    [[nodiscard]] double leading(const Font& font) const override;
    [[nodiscard]] double fixedPitchWidth(const Font& font) const override;
    // None when the family has no bold face of its own (Qt would embolden the regular one).
    [[nodiscard]] std::optional<Font> boldFace(const Font& font) const override;

  private:
    struct Measures
    {
        double ascender, descender, leading, width;
    };
    const Measures& measure(const Font& font) const;

    mutable std::mutex mutex_; // guards both caches
    mutable std::map<std::tuple<std::string, double, bool>, Measures> measures_;
    mutable std::map<std::string, bool, std::less<>> hasBold_;
};

// Whether the family has a bold face of its own.
[[nodiscard]] bool familyHasBoldFace(const std::string& family);

// The PostScript name of the font's face; the family without spaces (plus "-Bold") when fontconfig
// knows no such face.
[[nodiscard]] std::string postScriptName(const Font& font);
// The font whose face has exactly this PostScript name, at `size`; none when no installed face has it.
[[nodiscard]] std::optional<Font> fontNamed(std::string_view postScriptName, double size);
// The desktop's fixed-pitch font at `size`.
[[nodiscard]] Font userFixedPitchFont(double size);
// The desktop's general font at `size`.
[[nodiscard]] Font systemFont(double size);
// The named font when it exists, else the user's fixed-pitch font, else the system font; no name means
// `defaultName`, a size of 0 or less `defaultSize`.
[[nodiscard]] Font makeFont(const std::optional<std::string>& name, double size,
                            const std::optional<std::string>& defaultName, double defaultSize);

// Families with a fixed-pitch face (Qt's flag, or glyphs measured to advance alike), each once, in Unicode
// scalar order of their composed (NFC) forms. Computed once per process.
[[nodiscard]] const std::vector<std::string>& fixedPitchFontFamilies();

} // namespace misc::ui
