#pragma once
// The fonts of the desktop for the preferences' font fallbacks: Qt's font database through fontconfig.
// Main thread (or any thread once the QGuiApplication exists).

#include <VelkProfiles/VelkPreferences.hpp>

namespace velk::app::ui
{

class QtFontCatalog final : public profiles::FontCatalog
{
  public:
    // Whether an installed face has exactly this PostScript name (the stored form of a font's name).
    [[nodiscard]] bool hasFont(const std::string& name) const override;
    // The desktop's fixed-pitch font, by PostScript name.
    [[nodiscard]] std::optional<std::string> userFixedPitchFontName() const override;
    // The desktop's general font, by PostScript name.
    [[nodiscard]] std::string systemFontName() const override;
};

} // namespace velk::app::ui
