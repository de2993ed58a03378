#include <VavuDudEngine/GridElement.hpp>

#include <Misc/Utf8.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vavudud
{

namespace
{
// These 39 closed ranges are always wide; isDoubleWidth adds what the Unicode tables of the host's
// libraries call wide (emoji and later scripts), so programs that measure with wcwidth line up.
constexpr std::array<std::pair<char32_t, char32_t>, 39> DoubleWidth{{
    {0x1100, 0x115F},   {0x11A3, 0x11A7},   {0x11FA, 0x11FF},   {0x2329, 0x232A},   {0x2E80, 0x2E99},
    {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3000, 0x303E},   {0x3041, 0x3096},
    {0x3099, 0x30FF},   {0x3105, 0x312D},   {0x3131, 0x318E},   {0x3190, 0x31BA},   {0x31C0, 0x31E3},
    {0x31F0, 0x321E},   {0x3220, 0x3247},   {0x3250, 0x32FE},   {0x3300, 0x4DBF},   {0x4E00, 0xA48C},
    {0xA490, 0xA4C6},   {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},   {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},
    {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1B000, 0x1B001}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23A},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
}};
static_assert(std::is_sorted(DoubleWidth.begin(), DoubleWidth.end()));

char32_t firstScalar(std::u16string_view text)
{
    std::size_t i = 0;
    return misc::utf8::nextUtf16(text, i);
}
} // namespace

std::string_view elementTypeName(ElementType type)
{
    switch (type)
    {
        case ElementType::normal: return "normal";
        case ElementType::wideLeft: return "wideLeft";
        case ElementType::wideRight: return "wideRight";
        case ElementType::wideOrphan: return "wideOrphan";
        case ElementType::padding: return "padding";
        case ElementType::void_: return "void";
        case ElementType::tabular: return "tabular";
    }
    return "unknown";
}

bool isDoubleWidth(char32_t scalar)
{
    if (scalar < 0x1100)
        return false;
    auto it = std::upper_bound(DoubleWidth.begin(), DoubleWidth.end(), scalar,
                               [](char32_t s, const auto& range) { return s < range.first; });
    if (it != DoubleWidth.begin() && scalar <= std::prev(it)->second)
        return true;
    return scalar <= 0x10FFFF && utf8proc_charwidth(static_cast<utf8proc_int32_t>(scalar)) == 2;
}

bool isZeroWidth(char32_t scalar)
{
    return scalar == 0x200B || scalar == 0x200C || scalar == 0x200D || scalar == 0xFEFF;
}

std::string GridElement::description() const
{
    return "GridElement: " + std::string(elementTypeName(type)) + ", length " + std::to_string(length);
}

void GridElement::elements(std::u16string_view sequence, std::int32_t length, std::vector<GridElement>& into)
{
    if (sequence.empty())
        return;
    if (isDoubleWidth(firstScalar(sequence)))
    {
        into.push_back({ElementType::wideLeft, length});
        into.push_back({ElementType::wideRight, 0});
    }
    else
        into.push_back({ElementType::normal, length});
}

} // namespace vavudud
