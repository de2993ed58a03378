#pragma once
// Theme colours of a terminal: the sixteen ANSI colours and the theme value with its 261-entry palette
// (16 ANSI colours, the 6x6x6 cube, 24 greys, the bold colour at 256, four text colours at 257-260).
// Values of immutable colours: safe to read from any thread.

#include <VavuDudEngine/Color.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace vavudud
{

inline constexpr std::size_t PaletteSize = 261;
inline constexpr std::size_t BoldColorIndex = 256;

struct ANSI16Colors
{
    Color black = defaultColor(0);
    Color red = defaultColor(1);
    Color green = defaultColor(2);
    Color yellow = defaultColor(3);
    Color blue = defaultColor(4);
    Color magenta = defaultColor(5);
    Color cyan = defaultColor(6);
    Color white = defaultColor(7);
    Color brightBlack = defaultColor(8);
    Color brightRed = defaultColor(9);
    Color brightGreen = defaultColor(10);
    Color brightYellow = defaultColor(11);
    Color brightBlue = defaultColor(12);
    Color brightMagenta = defaultColor(13);
    Color brightCyan = defaultColor(14);
    Color brightWhite = defaultColor(15);

    // The sixteen in field order, black first.
    [[nodiscard]] std::array<Color, 16> colors() const;
    // The default of field `index` (0 black ... 15 bright white).
    static Color defaultColor(int index);

    friend bool operator==(const ANSI16Colors&, const ANSI16Colors&) = default;
};

class Theme
{
  public:
    // The default theme: dark grey text on a pale blue-grey, no selection colour, default ANSI
    // colours, bold and cursor colours equal to the text colour.
    Theme();
    // A selection colour more opaque than 0.65 is stored with alpha 0.65; the bold colour defaults to
    // the text colour.
    Theme(Color textColor, Color backgroundColor, std::optional<Color> selectionColor, Color cursorColor,
          const ANSI16Colors& ansi16Colors = {}, std::optional<Color> boldColor = std::nullopt);

    static const Theme& defaultTheme();
    static std::vector<Color> makePalette(const ANSI16Colors& ansi16Colors,
                                          const std::array<Color, 5>& extraColors);

    [[nodiscard]] const Color& boldColor() const { return palette[BoldColorIndex]; }

    // Text colour and palette are fixed once made (entries 257-260 copy the text colour): a
    // different text colour means a new theme.
    Color textColor;
    Color backgroundColor;
    std::optional<Color> selectionColor;
    std::vector<Color> palette;
    Color cursorColor;

    friend bool operator==(const Theme&, const Theme&) = default;
};

} // namespace vavudud
