/*
 * Builds the colours a Theme carries: sixteen default ANSI colours, a palette that extends them
 * with a colour cube, a grey ramp and five extras, and the default text and background colours;
 * defaultTheme hands out one shared instance built from these defaults.
 */
#include <VavuDudEngine/ColorMath.hpp>
#include <VavuDudEngine/Theme.hpp>

namespace vavudud
{

Color ANSI16Colors::defaultColor(int index)
{
    static constexpr int Table[16][3] = {
        {0, 0, 0},     {153, 0, 0},     {0, 166, 0},     {153, 153, 0},   {0, 0, 178}, {178, 0, 178},
        {0, 166, 178}, {191, 191, 191}, {102, 102, 102}, {230, 0, 0},     {0, 217, 0}, {230, 230, 0},
        {0, 0, 255},   {230, 0, 230},   {0, 230, 230},   {230, 230, 230},
    };
    // Masking with 15 keeps any index inside the table, so 17 reads entry 1.
    const auto& c = Table[index & 15];
    return colors::rgb255(c[0], c[1], c[2]);
}

std::array<Color, 16> ANSI16Colors::colors() const
{
    return {black,      red,           green,       yellow,     blue,        magenta,
            cyan,       white,         brightBlack, brightRed,  brightGreen, brightYellow,
            brightBlue, brightMagenta, brightCyan,  brightWhite};
}

std::vector<Color> Theme::makePalette(const ANSI16Colors& ansi16Colors,
                                      const std::array<Color, 5>& extraColors)
{
    std::vector<Color> palette;
    palette.reserve(PaletteSize);
    for (const Color& c : ansi16Colors.colors())
        palette.push_back(c);
    // Cube levels: 0 stays 0 and the others step by 40 from 95, so level 5 is 255; entry i=40
    // splits into 1, 0, 4 and gives (95, 0, 215).
    auto level = [](int l) { return l == 0 ? 0 : 55 + 40 * l; };
    for (int i = 0; i < 216; ++i)
        palette.push_back(colors::rgb255(level(i / 36), level((i % 36) / 6), level(i % 6)));
    // 24 greys from 8 to 238 in steps of 10; with the 16 + 216 before them and the 5 extras after,
    // the palette holds 261 colours.
    for (int v = 8; v <= 238; v += 10)
        palette.push_back(colors::rgb255(v, v, v));
    for (const Color& c : extraColors)
        palette.push_back(c);
    return palette;
}

namespace
{
Color defaultTextColor()
{
    static const Color Default = colors::hsb(0, 0, 0.17);
    return Default;
}
Color defaultBackgroundColor()
{
    static const Color Default = colors::hsb(192.0 / 360.0, 0.02, 0.95);
    return Default;
}
} // namespace

Theme::Theme() : Theme(defaultTextColor(), defaultBackgroundColor(), std::nullopt, defaultTextColor()) {}

Theme::Theme(Color text, Color background, std::optional<Color> selection, Color cursor,
             const ANSI16Colors& ansi16Colors, std::optional<Color> boldText)
    : textColor(text), backgroundColor(background), selectionColor(selection), cursorColor(cursor)
{
    // A selection more opaque than 0.65 is brought down to 0.65; an absent one stays absent.
    if (selectionColor && selectionColor->alpha() > 0.65)
        selectionColor = colors::withAlpha(*selectionColor, 0.65);
    const Color bold = boldText.value_or(textColor);
    // The five extras are the bold colour, which falls back to the text colour, then the text
    // colour four times.
    palette = makePalette(ansi16Colors, {bold, textColor, textColor, textColor, textColor});
}

const Theme& Theme::defaultTheme()
{
    static const Theme Default;
    return Default;
}

} // namespace vavudud
