#include <VavuDudEngine/GridElement.hpp>

#include <Misc/Utf8.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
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

namespace
{
bool lookUpDoubleWidth(char32_t scalar)
{
    auto it = std::upper_bound(DoubleWidth.begin(), DoubleWidth.end(), scalar,
                               [](char32_t s, const auto& range) { return s < range.first; });
    if (it != DoubleWidth.begin() && scalar <= std::prev(it)->second)
        return true;
    return scalar <= 0x10FFFF && utf8proc_charwidth(static_cast<utf8proc_int32_t>(scalar)) == 2;
}

// The answers for the Basic Multilingual Plane and for U+1F000-U+1FFFF (most emoji), one bit each, kept
// as they are first asked for, a block of 256 characters at a time: every character printed asks, and
// the search above costs more than the character. Engines on several threads may fill a block at once;
// they write the same bits.
class WidthBits
{
  public:
    static constexpr char32_t EmojiStart = 0x1F000;
    static constexpr char32_t Plane = 0x10000;
    static constexpr char32_t EmojiCount = 0x1000;

    // `index`: the scalar in the plane, or Plane + its offset from EmojiStart.
    [[nodiscard]] bool get(char32_t index)
    {
        const char32_t block = index / BlockSize;
        if (!filled_[block].load(std::memory_order_acquire))
            fill(block);
        return (bits_[index / 64].load(std::memory_order_relaxed) >> (index % 64)) & 1;
    }

  private:
    static constexpr char32_t BlockSize = 256;
    static constexpr char32_t Count = Plane + EmojiCount;

    void fill(char32_t block)
    {
        for (char32_t word = block * BlockSize / 64; word < (block + 1) * BlockSize / 64; ++word)
        {
            std::uint64_t bits = 0;
            for (char32_t bit = 0; bit < 64; ++bit)
            {
                const char32_t index = word * 64 + bit;
                const char32_t scalar = index < Plane ? index : EmojiStart + (index - Plane);
                if (scalar >= 0x1100 && lookUpDoubleWidth(scalar))
                    bits |= std::uint64_t(1) << bit;
            }
            bits_[word].store(bits, std::memory_order_relaxed);
        }
        filled_[block].store(true, std::memory_order_release);
    }

    std::array<std::atomic<std::uint64_t>, Count / 64> bits_{};
    std::array<std::atomic<bool>, Count / BlockSize> filled_{};
};

WidthBits widthBits;
} // namespace

bool isDoubleWidth(char32_t scalar)
{
    if (scalar < 0x1100)
        return false;
    if (scalar < WidthBits::Plane)
        return widthBits.get(scalar);
    if (scalar >= WidthBits::EmojiStart && scalar < WidthBits::EmojiStart + WidthBits::EmojiCount)
        return widthBits.get(WidthBits::Plane + (scalar - WidthBits::EmojiStart));
    return lookUpDoubleWidth(scalar);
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
    // Each cell is written in place, field by field: a cell put together on the stack and copied in was
    // read back whole right after its two narrower fields were stored, and that read stalled on every
    // character printed.
    const auto append = [&into](ElementType kind, std::int32_t units) {
        GridElement& cell = into.emplace_back();
        cell.type = kind;
        cell.length = units;
    };
    if (isDoubleWidth(firstScalar(sequence)))
    {
        append(ElementType::wideLeft, length);
        append(ElementType::wideRight, 0);
    }
    else
        append(ElementType::normal, length);
}

} // namespace vavudud
