// The check that outside property-list bytes pass before libplist sees them. libplist asserts when a
// string holds a NUL, recurses once per nesting level when it reads and frees a list, and copies an
// object of a binary list once for every reference to it; so a small crafted file aborts the process,
// overflows the stack, fills the memory or holds its reader for minutes. This reads just enough of the
// layout to rule those out, and stops as soon as a list holds more nodes than its reader allows.

#include "Foundation/PropertyList.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace foundation
{
namespace
{

constexpr std::string_view BinaryMagic = "bplist";

velk::Unexpected refused(std::string detail)
{
    return velk::fail(velk::Error::decode("check property list", std::move(detail)));
}

std::string tooManyNodes(std::uint64_t maxNodes)
{
    return "more than " + std::to_string(maxNodes) + " nodes";
}

// --- XML ---------------------------------------------------------------------------------------------

// The XML is read by stricter rules than the library's, so that wherever the two could differ on where a
// tag ends, whether it is empty or which element it closes, the list is refused instead of mis-counted:
// element names are letters; quoted values hold none of < > " ' [ ]; a document type has no internal
// subset; a closing tag closes the element open innermost; markup other than declarations, comments,
// character data and elements is refused. Every element but the first plist element is one node.
// The library decodes an entity or character reference by moving the rest of its run of character data
// (up to the next markup) down in place, so a long run of text holding many references costs their count
// times its length: the bytes so moved are bounded.
class XmlCheck
{
  public:
    XmlCheck(std::string_view xml, std::uint64_t maxNodes) : xml_(xml), maxNodes_(maxNodes) {}

    velk::Expected<void> run()
    {
        if (xml_.find('\0') != std::string_view::npos)
            return refused("NUL in the text");
        for (;;)
        {
            const auto markup = xml_.find('<', at_);
            if (auto problem = characterData(at_, markup == std::string_view::npos ? xml_.size() : markup))
                return refused(std::move(*problem));
            if (markup == std::string_view::npos)
                break;
            at_ = markup;
            const auto rest = xml_.substr(at_);
            std::optional<std::string> problem;
            if (rest.starts_with("<?"))
                problem = declaration();
            else if (rest.starts_with("<!--"))
                problem = comment();
            else if (rest.starts_with("<![CDATA["))
                problem = skipPast(at_ + 9, "]]>");
            else if (rest.starts_with("<!DOCTYPE"))
                problem = documentType();
            else if (rest.starts_with("</"))
                problem = closingTag();
            else
                problem = openingTag();
            if (problem)
                return refused(std::move(*problem));
        }
        return {};
    }

  private:
    static constexpr std::size_t MaxElementDepth = MaxPropertyListNesting + 2; // plist, then node levels
    // A few milliseconds of moving, so that a list of the largest size with references still reads well
    // within 100 ms on a busy machine; a megabyte of text with a hundred references needs less than half.
    static constexpr std::uint64_t MaxReferenceShift = std::uint64_t{1} << 28;

    static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool isNameCharacter(char c)
    {
        return isLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    }

    // The run of character data in [from, end): each reference in it moves the bytes after it.
    std::optional<std::string> characterData(std::size_t from, std::size_t end)
    {
        const auto text = xml_.substr(from, end - from);
        for (auto at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1))
        {
            referenceShift_ += text.size() - at;
            if (referenceShift_ > MaxReferenceShift)
                return "too many references to decode in its text";
        }
        return std::nullopt;
    }

    std::optional<std::string> skipPast(std::size_t from, std::string_view end)
    {
        const auto found = xml_.find(end, from);
        if (found == std::string_view::npos)
            return "unterminated markup";
        at_ = found + end.size();
        return std::nullopt;
    }

    // From `from` to the '>' that ends a tag: names, blanks, '=' and quoted values, with `last` allowed
    // only just before the '>'. Sets at_ past the '>' and answers whether `last` was there.
    std::optional<std::string> tagBody(std::size_t from, char last, bool& lastSeen)
    {
        for (std::size_t i = from; i < xml_.size(); ++i)
        {
            const char c = xml_[i];
            if (c == '>')
            {
                lastSeen = last != '\0' && i > from && xml_[i - 1] == last;
                at_ = i + 1;
                return std::nullopt;
            }
            if (c == '"' || c == '\'')
            {
                const auto close = xml_.find(c, i + 1);
                if (close == std::string_view::npos)
                    return "unterminated quoted value";
                if (xml_.substr(i + 1, close - i - 1).find_first_of("<>\"'[]") != std::string_view::npos)
                    return "markup inside a quoted value";
                i = close;
            }
            else if (c == last && last != '\0')
            {
                if (i + 1 >= xml_.size() || xml_[i + 1] != '>')
                    return "a tag the check does not read";
            }
            else if (!isNameCharacter(c) && !isSpace(c) && c != '=')
                return "a tag the check does not read";
        }
        return "unterminated tag";
    }

    // <?xml version="1.0"?>: ends at the first "?>".
    std::optional<std::string> declaration()
    {
        bool closed = false;
        if (auto problem = tagBody(at_ + 2, '?', closed))
            return problem;
        if (!closed)
            return "a declaration the check does not read";
        return std::nullopt;
    }

    // A comment ends at the first "-->" after "<!--"; one that could be read as ending sooner ("<!-->",
    // "<!--->") is refused.
    std::optional<std::string> comment()
    {
        if (xml_.find("-->", at_ + 2) != xml_.find("-->", at_ + 4))
            return "a comment the check does not read";
        return skipPast(at_ + 4, "-->");
    }

    // A document type names its public and system identifiers only: an internal subset is refused.
    std::optional<std::string> documentType()
    {
        bool unused = false;
        return tagBody(at_ + 9, '\0', unused);
    }

    std::optional<std::string> closingTag()
    {
        std::size_t i = at_ + 2;
        while (i < xml_.size() && isLetter(xml_[i]))
            ++i;
        const auto name = xml_.substr(at_ + 2, i - at_ - 2);
        while (i < xml_.size() && isSpace(xml_[i]))
            ++i;
        if (name.empty() || i >= xml_.size() || xml_[i] != '>')
            return "a closing tag the check does not read";
        if (open_.empty() || open_.back() != name)
            return "a closing tag that closes no open element";
        open_.pop_back();
        at_ = i + 1;
        return std::nullopt;
    }

    std::optional<std::string> openingTag()
    {
        std::size_t i = at_ + 1;
        while (i < xml_.size() && isLetter(xml_[i]))
            ++i;
        const auto name = xml_.substr(at_ + 1, i - at_ - 1);
        if (name.empty() || (i < xml_.size() && !isSpace(xml_[i]) && xml_[i] != '/' && xml_[i] != '>'))
            return "a tag the check does not read";
        const bool outermostPlist = name == "plist" && !plistSeen_;
        plistSeen_ = plistSeen_ || outermostPlist;
        if (!outermostPlist && ++nodes_ > maxNodes_)
            return tooManyNodes(maxNodes_);
        bool empty = false;
        if (auto problem = tagBody(i, '/', empty))
            return problem;
        if (empty)
            return std::nullopt;
        open_.push_back(name);
        if (open_.size() > MaxElementDepth)
            return "nested deeper than " + std::to_string(MaxPropertyListNesting);
        return std::nullopt;
    }

    std::string_view xml_;
    std::uint64_t maxNodes_;
    std::size_t at_ = 0;
    std::uint64_t nodes_ = 0;
    bool plistSeen_ = false;
    std::uint64_t referenceShift_ = 0;
    std::vector<std::string_view> open_;
};

// --- Binary ------------------------------------------------------------------------------------------

// Each object is decoded once however often it is referred to, and every reference read counts against
// the node bound (each becomes at least one node once read), so the check's work stays within the bound
// whatever the layout.
class BinaryCheck
{
  public:
    BinaryCheck(std::string_view bytes, const PropertyListLimits& limits)
        : bytes_(bytes), maxNodes_(limits.maxNodes), maxSize_(limits.maxSize)
    {
    }

    velk::Expected<void> run()
    {
        constexpr std::size_t HeaderSize = 8;
        constexpr std::size_t TrailerSize = 32;
        if (bytes_.size() < HeaderSize + TrailerSize)
            return refused("binary list too short");
        const std::size_t trailer = bytes_.size() - TrailerSize;
        offsetSize_ = byteAt(trailer + 6);
        referenceSize_ = byteAt(trailer + 7);
        objectCount_ = bigEndian(trailer + 8, 8);
        const std::uint64_t root = bigEndian(trailer + 16, 8);
        offsetTable_ = bigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8)
            return refused("binary list with bad field sizes");
        if (objectCount_ == 0 || root >= objectCount_ || offsetTable_ < HeaderSize ||
            offsetTable_ > trailer || objectCount_ > (trailer - offsetTable_) / offsetSize_)
            return refused("binary list with a bad offset table");
        // Every object a writer keeps is read as one node at least; more of them would only make the
        // check's own tables large.
        if (objectCount_ > maxNodes_)
            return refused(tooManyNodes(maxNodes_));
        heights_.assign(static_cast<std::size_t>(objectCount_), Unvisited);
        expanded_.assign(static_cast<std::size_t>(objectCount_), {});
        if (!visit(root, 1))
            return refused(problem_);
        return {};
    }

  private:
    static constexpr std::uint8_t Unvisited = 0;
    static constexpr std::uint8_t InProgress = 0xFF;

    struct Object
    {
        std::uint8_t type = 0;
        std::uint64_t count = 0;   // elements, characters or bytes
        std::uint64_t content = 0; // where they start
        std::uint64_t size = 0;    // encoded bytes, marker and count included
    };

    std::uint8_t byteAt(std::uint64_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }
    std::uint64_t bigEndian(std::uint64_t at, std::uint64_t size) const
    {
        std::uint64_t value = 0;
        for (std::uint64_t i = 0; i < size; ++i)
            value = (value << 8) | byteAt(at + i);
        return value;
    }

    bool fail(std::string problem)
    {
        problem_ = std::move(problem);
        return false;
    }

    // Whether `size` bytes from `at` lie inside the object area (between header and offset table).
    bool fits(std::uint64_t at, std::uint64_t size) const
    {
        return at <= offsetTable_ && size <= offsetTable_ - at;
    }

    std::optional<Object> object(std::uint64_t index)
    {
        const std::uint64_t start = bigEndian(offsetTable_ + index * offsetSize_, offsetSize_);
        if (start < 8 || !fits(start, 1))
            return std::nullopt;
        const std::uint8_t marker = byteAt(start);
        Object o{static_cast<std::uint8_t>(marker >> 4), marker & 0x0Fu, start + 1, 1};
        switch (o.type)
        {
            case 0x0: // false, true
                return o.count == 0x8 || o.count == 0x9 ? std::optional(o) : std::nullopt;
            case 0x1: // integer of 2^n bytes
            case 0x2: // real of 2^n bytes
            case 0x3: // date
                o.size += std::uint64_t{1} << std::min<std::uint64_t>(o.count, 5);
                return o.count <= 4 && fits(o.content, o.size - 1) ? std::optional(o) : std::nullopt;
            case 0x8: // uid of n + 1 bytes
                o.size += o.count + 1;
                return fits(o.content, o.count + 1) ? std::optional(o) : std::nullopt;
            case 0x4: // data
            case 0x5: // ASCII string
            case 0x6: // UTF-16 string
            case 0xA: // array
            case 0xD: // dictionary
                break;
            default: return std::nullopt; // kinds the library does not read
        }
        if (o.count == 0x0F)
        {
            // The count follows as an integer object.
            if (!fits(o.content, 1) || (byteAt(o.content) >> 4) != 0x1)
                return std::nullopt;
            const std::uint64_t size = std::uint64_t{1} << (byteAt(o.content) & 0x0Fu);
            if (size > 8 || !fits(o.content + 1, size))
                return std::nullopt;
            o.count = bigEndian(o.content + 1, size);
            o.content += 1 + size;
        }
        std::uint64_t unit = 1;
        if (o.type == 0x6)
            unit = 2;
        else if (o.type == 0xA)
            unit = referenceSize_;
        else if (o.type == 0xD)
            unit = 2 * referenceSize_;
        if (o.count > offsetTable_ / unit || !fits(o.content, o.count * unit))
            return std::nullopt;
        o.size = o.content + o.count * unit - start;
        return o;
    }

    bool stringHasNul(const Object& o) const
    {
        if (o.type == 0x5)
            return bytes_.substr(o.content, o.count).find('\0') != std::string_view::npos;
        for (std::uint64_t i = 0; i < o.count; ++i)
            if (bigEndian(o.content + 2 * i, 2) == 0)
                return true;
        return false;
    }

    // Checks the object and what it refers to; `level` is its nesting level (the root's is 1).
    // Each object is checked once: its height and expanded nodes and bytes are kept for later references.
    bool visit(std::uint64_t index, std::size_t level)
    {
        if (index >= objectCount_)
            return fail("reference out of range");
        auto& height = heights_[static_cast<std::size_t>(index)];
        if (height == InProgress)
            return fail("an object contains itself");
        if (height != Unvisited)
            return level + height - 1 <= MaxPropertyListNesting + 1 ||
                   fail("nested deeper than " + std::to_string(MaxPropertyListNesting));
        if (level > MaxPropertyListNesting + 1)
            return fail("nested deeper than " + std::to_string(MaxPropertyListNesting));
        const auto o = object(index);
        if (!o)
            return fail("malformed object");
        if ((o->type == 0x5 || o->type == 0x6) && stringHasNul(*o))
            return fail("NUL in a string");
        std::uint8_t ownHeight = 1;
        std::uint64_t nodes = 1;
        std::uint64_t size = o->size;
        if (o->type == 0xA || o->type == 0xD)
        {
            height = InProgress;
            const std::uint64_t references = o->type == 0xD ? 2 * o->count : o->count;
            for (std::uint64_t i = 0; i < references; ++i)
            {
                if (++referencesRead_ > maxNodes_)
                    return fail(tooManyNodes(maxNodes_));
                const std::uint64_t child = bigEndian(o->content + i * referenceSize_, referenceSize_);
                if (!visit(child, level + 1))
                    return false;
                if (o->type == 0xD && i < o->count)
                {
                    const auto key = object(child);
                    if (!key || (key->type != 0x5 && key->type != 0x6))
                        return fail("a dictionary key that is not a string");
                }
                const auto c = static_cast<std::size_t>(child);
                ownHeight = std::max<std::uint8_t>(ownHeight, static_cast<std::uint8_t>(heights_[c] + 1));
                nodes += expanded_[c].nodes;
                size += expanded_[c].bytes;
                if (nodes > maxNodes_)
                    return fail(tooManyNodes(maxNodes_));
                if (size > maxSize_)
                    return fail("shared objects expand to more than " + std::to_string(maxSize_) + " bytes");
            }
        }
        height = ownHeight;
        expanded_[static_cast<std::size_t>(index)] = {nodes, size};
        return true;
    }

    std::string_view bytes_;
    std::uint64_t maxNodes_;
    std::uint64_t maxSize_;
    std::uint64_t referencesRead_ = 0;
    std::uint64_t offsetSize_ = 0;
    std::uint64_t referenceSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t offsetTable_ = 0;
    std::vector<std::uint8_t> heights_;
    struct Expanded
    {
        std::uint64_t nodes = 0;
        std::uint64_t bytes = 0;
    };
    std::vector<Expanded> expanded_;
    std::string problem_;
};

} // namespace

velk::Expected<void> checkPropertyList(std::string_view bytes, std::uint64_t maxNodes)
{
    return checkPropertyList(bytes, PropertyListLimits{MaxPropertyListSize, maxNodes});
}

velk::Expected<void> checkPropertyList(std::string_view bytes, const PropertyListLimits& limits)
{
    static_assert(MaxPropertyListNesting + 2 < 0xFF, "heights are kept in a byte");
    if (bytes.size() > limits.maxSize)
        return refused("larger than " + std::to_string(limits.maxSize) + " bytes");
    if (bytes.starts_with(BinaryMagic))
        return BinaryCheck(bytes, limits).run();
    return XmlCheck(bytes, limits.maxNodes).run();
}

} // namespace foundation
