/*
 * Checks whether an absolute path was moved to the Trash. It reads every ".trashinfo" file under
 * the data home's Trash/info folder and compares each decoded, lexically normalized "Path=" value
 * with the normalized path asked about.
 */
#include "Trash.hpp"

#include <Foundation/Locations.hpp>

#include <filesystem>
#include <fstream>

namespace velk::profiles
{
namespace
{

// Gives the value of one hex digit in either case, or -1 so the caller rejects the escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Trash info files keep the original path percent-encoded.
std::string percentDecoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // An escape needs two hex digits after '%': "a%20b" gives "a b", while "50%" and "%zz" are
        // copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0)
        {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

} // namespace

bool isInTrash(const std::string& path)
{
    const auto info = foundation::dataHome() / "Trash" / "info";
    const auto wanted = std::filesystem::path(path).lexically_normal();
    std::error_code ec;
    // A missing or unreadable info folder sets ec, which ends the loop, so the answer is false.
    for (std::filesystem::directory_iterator it(info, ec), end; !ec && it != end; it.increment(ec))
    {
        if (it->path().extension() != ".trashinfo")
            continue;
        std::ifstream in(it->path());
        std::string line;
        while (std::getline(in, line))
        {
            if (line.rfind("Path=", 0) == 0 &&
                std::filesystem::path(percentDecoded(line.substr(5))).lexically_normal() == wanted)
                return true;
        }
    }
    return false;
}

} // namespace velk::profiles
