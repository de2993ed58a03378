#include <VelkWindowCore/OutputTracking.hpp>

#include <Misc/Utf8.hpp>

#include <algorithm>

namespace velk::window
{

namespace
{
// How many bytes the sequence led by `lead` takes; 0 for a byte that leads none.
std::size_t sequenceLength(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}
} // namespace

std::filesystem::path trackingFolder(const std::filesystem::path& base, const std::string& sessionName)
{
    std::string name = sessionName;
    std::replace(name.begin(), name.end(), '/', '-');
    if (name.empty() || name == "." || name == "..")
        name.assign(1, '-'); // assign(1, c): g++ 12 warns falsely on assigning a literal here
    return base / name;
}

std::optional<std::string> RawOutputText::take(std::string_view bytes)
{
    std::string text = std::move(pending_);
    pending_.clear();
    text.append(bytes);
    const std::size_t prefix = misc::utf8::wellFormedPrefix(text);
    if (prefix < text.size())
    {
        // A sequence cut off by the end of the chunk is the start of a character the next chunk ends.
        const auto decoded = misc::utf8::decode(text, prefix);
        const auto needed = sequenceLength(static_cast<unsigned char>(text[prefix]));
        if (prefix + decoded.length == text.size() && decoded.length < needed)
        {
            pending_ = text.substr(prefix);
            text.resize(prefix);
        }
        else
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    return text;
}

} // namespace velk::window
