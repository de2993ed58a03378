#include <VavuDudEngine/Storage.hpp>

#include "ControlSequence.hpp"

#include <cstdio>
#include <cstdlib>

namespace vavudud
{

Storage::Storage(Font font) : font_(std::move(font))
{
}

void Storage::beginEditing()
{
    ++editingDepth_;
}

void Storage::endEditing()
{
    if (editingDepth_ == 0)
    {
        std::fprintf(stderr, "Storage::endEditing without beginEditing\n");
        std::abort();
    }
    if (--editingDepth_ == 0)
    {
        ++batches_;
        didEndEditing();
    }
}

std::string Storage::plainText() const
{
    return toUtf8(text_);
}

void Storage::replaceCharacters(std::size_t location, std::size_t length, std::u16string_view text)
{
    text_.replace(location, length, text);
}

std::u16string toUtf16(std::string_view utf8)
{
    std::string repaired;
    if (!detail::decodeUtf8(utf8, repaired))
        utf8 = repaired;
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
    {
        const auto b = static_cast<unsigned char>(utf8[i]);
        char32_t cp = 0;
        std::size_t n = 1;
        if (b < 0x80)
            cp = b;
        else if (b < 0xe0)
            cp = b & 0x1f, n = 2;
        else if (b < 0xf0)
            cp = b & 0x0f, n = 3;
        else
            cp = b & 0x07, n = 4;
        for (std::size_t k = 1; k < n; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        i += n;
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        }
        else
        {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string toUtf8(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i)
    {
        char32_t cp = utf16[i];
        if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < utf16.size() && utf16[i + 1] >= 0xdc00 && utf16[i + 1] <= 0xdfff)
            cp = 0x10000 + ((cp - 0xd800) << 10) + (utf16[++i] - 0xdc00);
        else if (cp >= 0xd800 && cp <= 0xdfff)
            cp = 0xfffd;
        if (cp < 0x80)
            out.push_back(static_cast<char>(cp));
        else if (cp < 0x800)
        {
            out.push_back(static_cast<char>(0xc0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
        else if (cp < 0x10000)
        {
            out.push_back(static_cast<char>(0xe0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
        else
        {
            out.push_back(static_cast<char>(0xf0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    return out;
}

} // namespace vavudud
