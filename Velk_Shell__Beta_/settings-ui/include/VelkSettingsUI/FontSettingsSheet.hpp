#pragma once
// The terminal font sheet: a family pop-up of the installed fixed-pitch families (Powerline fonts, then
// the rest), the family's typefaces and the size (10 to 28 points, what the preferences keep). OK stores
// the font and tells open terminal tabs; Cancel changes nothing. Main thread.

#include <VelkSettingsCore/FontSettings.hpp>

#include <QDialog>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QSpinBox;

namespace velk::settings::ui
{

// The fixed-pitch fonts of Qt's font database; faces named by their PostScript names through fontconfig,
// a family's upright regular face first.
class QtFixedPitchFontCatalog final : public FixedPitchFontCatalog
{
  public:
    [[nodiscard]] std::vector<std::string> fixedPitchFontNames() const override;
    [[nodiscard]] std::optional<std::string> familyName(const std::string& fontName) const override;
    [[nodiscard]] std::optional<std::vector<FaceInfo>> members(const std::string& familyName) const override;
    [[nodiscard]] std::string localizedFamilyName(const std::string& familyName) const override;
    [[nodiscard]] bool hasFont(const std::string& fontName) const override;
    [[nodiscard]] std::optional<std::string> drawnFontName(const std::string& fontName) const override;
};

// The smallest and largest size the preferences keep; another would read back as 14.
inline constexpr int MinimumFontSize = 10;
inline constexpr int MaximumFontSize = 28;

class FontSettingsSheet : public QDialog
{
  public:
    FontSettingsSheet(profiles::VelkPreferences& preferences, const FixedPitchFontCatalog& catalog,
                      foundation::NotificationCenter& center, QWidget* parent = nullptr);

    [[nodiscard]] FontSettings& settings() { return settings_; }

    QComboBox* familiesPopupButton = nullptr;
    QComboBox* typefacePopupButton = nullptr;
    QSpinBox* sizeField = nullptr;
    QLabel* preview = nullptr;
    QDialogButtonBox* buttons = nullptr;

  private:
    void showTypefaces();
    void showFont();

    FontSettings settings_;
};

} // namespace velk::settings::ui
