#include <Foundation/FileURL.hpp>

#include <Foundation/Locations.hpp>
#include <VelkCore/CarefulIo.hpp>

#include <cctype>
#include <sstream>
#include <string>
#include <string_view>

namespace foundation
{
namespace
{

// A trash info file holds two short lines.
constexpr std::size_t MaxTrashInfoSize = std::size_t{64} * 1024;

} // namespace

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const int high = text[i] == '%' && i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
        const int low = high >= 0 ? hexDigitValue(text[i + 2]) : -1;
        if (low >= 0)
        {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

bool isInTrash(const std::filesystem::path& path)
{
    const auto info = dataHome() / "Trash" / "info";
    const auto wanted = path.lexically_normal();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(info, ec), end; !ec && it != end; it.increment(ec))
    {
        if (it->path().extension() != ".trashinfo")
            continue;
        // The trash is shared with every program of the desktop: a FIFO or a huge file there is skipped.
        auto text = velk::readRegularFile(it->path(), MaxTrashInfoSize);
        if (!text)
            continue;
        std::istringstream in(*text);
        std::string line;
        while (std::getline(in, line))
        {
            // Trash info files keep the original path percent-encoded.
            if (line.rfind("Path=", 0) == 0 &&
                std::filesystem::path(percentDecoded(line.substr(5))).lexically_normal() == wanted)
                return true;
        }
    }
    return false;
}

std::string trashInfoPath(const std::filesystem::path& path)
{
    constexpr std::string_view Kept = "-._~/";
    constexpr std::string_view Hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : path.string())
    {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 && byte < 0x80)
            out += c;
        else if (Kept.find(c) != std::string_view::npos)
            out += c;
        else
        {
            out += '%';
            out += Hex[byte >> 4U];
            out += Hex[byte & 0x0FU];
        }
    }
    return out;
}

std::filesystem::path nextAvailableFileURL(const std::filesystem::path& path)
{
    const auto exists = [](const std::filesystem::path& candidate) {
        std::error_code ec;
        return std::filesystem::symlink_status(candidate, ec).type() != std::filesystem::file_type::not_found;
    };
    if (!exists(path))
        return path;
    // A leading dot is part of the name, not an extension start: ".profile" → ".profile (1)".
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    for (unsigned long n = 1;; ++n)
    {
        auto candidate =
            path.parent_path() /
            std::string(stem).append(" (").append(std::to_string(n)).append(")").append(extension);
        if (!exists(candidate))
            return candidate;
    }
}

} // namespace foundation
