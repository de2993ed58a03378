/*
 * Creates random version-4 UUIDs, reads and writes their 36-character hyphenated text form, and
 * renders any Value as short debug text. random fills the bytes from the kernel's generator,
 * falling back to std::random_device if that call fails, then stamps the version and variant bits.
 * parse and the file-local format agree on one layout: hex pairs grouped 8-4-4-4-12 and separated
 * by hyphens, so formatting a parsed UUID gives the same text up to the case of its letters.
 */
#include <DeroData/Value.hpp>

#include <Foundation/FileURL.hpp>
#include <fmt/format.h>
#include <sys/random.h>

#include <cstdio>
#include <random>

namespace derodata
{

Uuid Uuid::random()
{
    Uuid uuid;
    auto* out = uuid.bytes.data();
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop keeps asking for the remainder;
    // got counts the bytes filled so far and is where the fallback resumes.
    while (got < uuid.bytes.size())
    {
        auto n = ::getrandom(out + got, uuid.bytes.size() - got, 0);
        if (n <= 0)
        {
            // getrandom cannot fail on a supported kernel short of a signal; fall back to the
            // standard generator rather than hand out a predictable identifier.
            std::random_device device;
            for (; got < uuid.bytes.size(); ++got)
                out[got] = static_cast<std::uint8_t>(device());
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Keeps the low nibble of byte 6 and sets the high nibble to 4, the version: 0xAB becomes
    // 0x4B.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    // Clears the top two bits of byte 8 and sets them to 10, the variant: 0xFF becomes 0xBF.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    // i steps two characters per hex pair and one per hyphen; each group has an even digit count,
    // so a pair never straddles positions 8, 13, 18 or 23, and the last pair starts at 34, keeping
    // text[i + 1] in range.
    for (std::size_t i = 0; i < text.size();)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int hi = foundation::hexDigitValue(text[i]);
        const int lo = foundation::hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // Two digits make one byte: "4f" gives 4 * 16 + 15 = 79. The length check and the fixed
        // hyphen positions leave exactly 32 digits, filling all 16 bytes.
        uuid.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return uuid;
}

static std::string format(const Uuid& uuid, const char* digits)
{
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i)
    {
        // A hyphen before bytes 4, 6, 8 and 10 yields the same 8-4-4-4-12 grouping that parse
        // expects.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[uuid.bytes[i] >> 4]);
        text.push_back(digits[uuid.bytes[i] & 0x0F]);
    }
    return text;
}

std::string Uuid::uuidString() const { return format(*this, "0123456789ABCDEF"); }

std::string Uuid::lowercaseString() const { return format(*this, "0123456789abcdef"); }

std::string describe(const Value& value)
{
    struct Visitor
    {
        std::string operator()(std::monostate) const { return "nil"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return fmt::format("{}", d); }
        std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
        std::string operator()(const Uuid& u) const { return u.uuidString(); }
        std::string operator()(const Date& d) const
        {
            return fmt::format("date({}ns)", d.time_since_epoch().count());
        }
        std::string operator()(const Bytes& b) const { return fmt::format("<{} bytes>", b.size()); }
        std::string operator()(const StringDictionary& d) const
        {
            return fmt::format("{{{} entries}}", d.size());
        }
    };
    return std::visit(Visitor{}, value);
}

} // namespace derodata
