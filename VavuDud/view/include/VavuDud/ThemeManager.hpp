#pragma once
// The catalogue of theme pairs: the built-in "Basic" pair, then one pair per theme file (".terminal"
// property lists whose colours are keyed archives) in the bundle's "themes" folder and in the user's
// own. Main thread; the catalogue is made once, on first use of shared().

#include <VavuDudEngine/Theme.hpp>

#include <Foundation/Observable.hpp>

#include <Foundation/PropertyList.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vavudud::view
{

struct ThemePair
{
    Theme light;
    Theme dark;
    friend bool operator==(const ThemePair&, const ThemePair&) = default;
};

// The colour archived in a theme file's value: none when the value is absent, not data, not a keyed
// archive, or an archive whose root is not a colour. Crafted archives (cyclic or out-of-range
// references, deep nesting) read as absent.
[[nodiscard]] std::optional<Color> themeColor(const foundation::PropertyValue* value);
// The same from the archive's bytes.
[[nodiscard]] std::optional<Color> decodeArchivedColor(std::span<const std::uint8_t> archive);

// The sixteen ANSI colours of a theme-file dictionary; missing ones keep their defaults.
[[nodiscard]] ANSI16Colors ansi16Colors(const foundation::PropertyDictionary& themeDictionary);

class ThemeManager
{
  public:
    static constexpr std::string_view DefaultThemeName = "Basic";

    // The one catalogue: the main bundle's "themes" resources and
    // $XDG_DATA_HOME/<bundle identifier>/themes.
    static ThemeManager& shared();
    // A catalogue over the given folders; the user folder is asked for (and created) on first use.
    ThemeManager(std::filesystem::path builtInThemesFolder,
                 std::function<std::filesystem::path()> userThemesFolder);

    [[nodiscard]] static ThemePair makeBasicThemes();
    [[nodiscard]] const ThemePair& basicThemes() const { return basicThemes_; }
    [[nodiscard]] const std::map<std::string, ThemePair>& themes() const { return themes_; }
    // The sorted names of `themes`; every load publishes them again.
    [[nodiscard]] foundation::Observable<std::vector<std::string>>& themeNames() { return themeNames_; }
    // The user's folder, created on first read (a failure is ignored).
    [[nodiscard]] const std::filesystem::path& userThemesURL();

    // Adds a pair for each theme file not yet known; known names keep the pair made first.
    void loadThemes();
    // A theme from a file's dictionary, missing colours taken from the light or dark "Basic" member.
    [[nodiscard]] Theme theme(const foundation::PropertyDictionary& dictionary, bool light) const;

  private:
    void loadFolder(const std::filesystem::path& folder);

    std::filesystem::path builtInThemesFolder_;
    std::function<std::filesystem::path()> userThemesFolder_;
    std::optional<std::filesystem::path> userThemesURL_;
    std::map<std::string, ThemePair> themes_;
    foundation::Observable<std::vector<std::string>> themeNames_;
    ThemePair basicThemes_;
};

} // namespace vavudud::view
