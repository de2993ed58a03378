/*
 * Encodes and decodes the sync engine's binary event files, standalone attribute values and change
 * records, and builds and parses the names those files use. Writer appends little-endian varints,
 * zigzag integers, raw doubles and length-prefixed strings to a buffer. Reader consumes the same
 * forms from a view and throws Malformed on anything short, overlong or out of place. A change
 * list is written as a deduplicated table of change keys, followed by changes that point into that
 * table by index. The public decoders run a Reader over the whole input, check each value against
 * the Model, and turn Malformed into a velk decode error. encodeEvent wraps the payload in a
 * header of magic, version, length and SHA-256 digest, which decodeEvent checks before parsing.
 */
#include "DeroDataSync/EventFile.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>

namespace derodata::sync
{
namespace
{

constexpr std::string_view Magic = "VKSYNCEV";
// Header layout: the 8-byte magic, a 4-byte little-endian format version, an 8-byte little-endian
// payload length, then the 32-byte SHA-256 of the payload, 52 bytes in all. decodeEvent therefore
// finds the digest at offset 20.
constexpr std::size_t HeaderSize = 8 + 4 + 8 + 32;

// One-shot SHA-256 through OpenSSL's EVP_Digest. The reported length is not used because a SHA-256
// digest is 32 bytes.
std::array<unsigned char, 32> sha256(std::string_view bytes)
{
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// Lowercase hex, two characters per byte, high nibble first, so a 32-byte digest becomes 64
// characters.
std::string hex(const unsigned char* bytes, std::size_t n)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i)
    {
        out.push_back(Digits[bytes[i] >> 4]);
        out.push_back(Digits[bytes[i] & 15]);
    }
    return out;
}

bool isDecimal(std::string_view text)
{
    // The cap of 18 digits means decimal() cannot overflow a signed 64-bit value: the largest
    // accepted text, eighteen nines, is below 9.22e18.
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Does no checking of its own and relies on text that isDecimal has already accepted.
std::int64_t decimal(std::string_view text)
{
    std::int64_t value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    return value;
}

// --- Writing -----------------------------------------------------------------------------------------

class Writer
{
  public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    // LEB128 form: seven bits per byte, low group first, with the high bit set on every byte but
    // the last. For 300 this writes 0xAC and then 0x02.
    void uvarint(std::uint64_t v)
    {
        while (v >= 0x80)
        {
            // The cast keeps only the low eight bits, so OR-ing with 0x80 puts the continuation
            // bit above the low seven bits of v.
            u8(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        u8(static_cast<std::uint8_t>(v));
    }
    void svarint(std::int64_t v)
    {
        // Zigzag mapping keeps small negative numbers short: 0 becomes 0, -1 becomes 1, 1 becomes
        // 2 and -2 becomes 3. The arithmetic shift v >> 63 gives all ones for negatives and zero
        // otherwise.
        uvarint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
    }
    void f64(double v)
    {
        // Stores the IEEE bit pattern little-endian, byte for byte, so NaN payloads and signed
        // zero round-trip exactly. Reader::f64 reverses it.
        auto bits = std::bit_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i)
            u8(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    void string(std::string_view s)
    {
        // A uvarint byte count followed by the raw bytes, with no terminator. Keys, identifiers
        // and byte blobs all use this form.
        uvarint(s.size());
        out_.append(s);
    }
    void raw(std::string_view s) { out_.append(s); }
    std::string& out() { return out_; }

  private:
    std::string out_;
};

// One-byte tags that lead each encoded Value. readValue switches on the same numbers, so
// renumbering a tag makes existing data unreadable.
enum ValueTag : std::uint8_t
{
    TagNil = 0,
    TagFalse = 1,
    TagTrue = 2,
    TagInteger = 3,
    TagDouble = 4,
    TagString = 5,
    TagUuid = 6,
    TagDate = 7,
    TagBytes = 8,
    TagDictionary = 9,
};

void writeValue(Writer& w, const Value& value)
{
    // Each alternative is written as its tag and then its payload. Uuid is raw with no length,
    // since the reader takes exactly 16 bytes. Strings and Bytes carry a length, and Date is a
    // zigzag count of its duration ticks. A dictionary is an entry count followed by key and text
    // pairs, in the container's iteration order.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                w.u8(TagNil);
            else if constexpr (std::is_same_v<T, bool>)
                w.u8(v ? TagTrue : TagFalse);
            else if constexpr (std::is_same_v<T, std::int64_t>)
            {
                w.u8(TagInteger);
                w.svarint(v);
            }
            else if constexpr (std::is_same_v<T, double>)
            {
                w.u8(TagDouble);
                w.f64(v);
            }
            else if constexpr (std::is_same_v<T, std::string>)
            {
                w.u8(TagString);
                w.string(v);
            }
            else if constexpr (std::is_same_v<T, Uuid>)
            {
                w.u8(TagUuid);
                w.raw(std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()));
            }
            else if constexpr (std::is_same_v<T, Date>)
            {
                w.u8(TagDate);
                w.svarint(v.time_since_epoch().count());
            }
            else if constexpr (std::is_same_v<T, Bytes>)
            {
                w.u8(TagBytes);
                w.string(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
            }
            else if constexpr (std::is_same_v<T, StringDictionary>)
            {
                w.u8(TagDictionary);
                w.uvarint(v.size());
                for (auto& [key, text] : v)
                {
                    w.string(key);
                    w.string(text);
                }
            }
        },
        value);
}

// --- Reading -----------------------------------------------------------------------------------------

struct Malformed
{
    // Used only inside this translation unit. Only the message survives, as the detail of a velk
    // decode error.
    std::string why;
};

// Reads from a borrowed view, so the data must outlive the Reader and any string_view returned by
// bytes(). Each read checks the remaining length first, so running short throws Malformed instead
// of reading past the end.
class Reader
{
  public:
    explicit Reader(std::string_view data) : data_(data) {}
    [[nodiscard]] bool atEnd() const { return pos_ == data_.size(); }
    [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }

    std::uint8_t u8()
    {
        need(1);
        return static_cast<std::uint8_t>(data_[pos_++]);
    }
    std::uint64_t uvarint()
    {
        std::uint64_t value = 0;
        // Accepts at most ten bytes (shifts 0 to 63). If the continuation bit is still set after
        // that, it throws.
        for (int shift = 0; shift < 64; shift += 7)
        {
            auto byte = u8();
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if (!(byte & 0x80))
                return value;
        }
        throw Malformed{"overlong number"};
    }
    std::int64_t svarint()
    {
        auto v = uvarint();
        // Reverses the writer's zigzag. ~(v & 1) + 1 is all ones when the low bit is set and zero
        // otherwise. So 3 gives 1 XOR all ones, which is -2.
        return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
    }
    double f64()
    {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits |= std::uint64_t{u8()} << (8 * i);
        return std::bit_cast<double>(bits);
    }
    std::string_view bytes(std::size_t n)
    {
        need(n);
        auto view = data_.substr(pos_, n);
        pos_ += n;
        return view;
    }
    // The cap is compared with the declared length before any bytes are taken. An oversized
    // identifier therefore fails even when enough data follows it.
    std::string string(std::size_t cap = std::numeric_limits<std::size_t>::max())
    {
        auto n = uvarint();
        if (n > cap)
            throw Malformed{"text too long"};
        need(n);
        return std::string(bytes(static_cast<std::size_t>(n)));
    }
    // A count of items that take at least one byte each: never more than what is left.
    std::size_t count()
    {
        auto n = uvarint();
        if (n > remaining())
            throw Malformed{"count beyond the end"};
        return static_cast<std::size_t>(n);
    }

  private:
    // Takes a 64-bit count, so an unchecked varint length is compared before any narrowing to
    // size_t.
    void need(std::uint64_t n) const
    {
        if (n > remaining())
            throw Malformed{"truncated"};
    }
    std::string_view data_;
    std::size_t pos_ = 0;
};

// Only the 16-bit and 32-bit attribute types are range checked. Every other type accepts the full
// int64 range here.
bool fitsInteger(AttributeType type, std::int64_t v)
{
    switch (type)
    {
        case AttributeType::Integer16: return v >= INT16_MIN && v <= INT16_MAX;
        case AttributeType::Integer32: return v >= INT32_MIN && v <= INT32_MAX;
        default: return true;
    }
}

// Decodes one tagged value, then checks it against the attribute it belongs to. The variant must
// suit the attribute type, integers must fit 16-bit or 32-bit types, and doubles must be finite,
// so NaN and infinities are refused. A nil tag leaves the monostate, which still goes through
// valueFits.
Value readValue(Reader& r, const AttributeDescription& attribute)
{
    Value value;
    switch (r.u8())
    {
        case TagNil: break;
        case TagFalse: value = false; break;
        case TagTrue: value = true; break;
        case TagInteger: value = r.svarint(); break;
        case TagDouble: value = r.f64(); break;
        case TagString: value = r.string(); break;
        case TagUuid: {
            Uuid uuid;
            auto raw = r.bytes(16);
            std::memcpy(uuid.bytes.data(), raw.data(), 16);
            value = uuid;
            break;
        }
        // The stored count is taken as nanoseconds since the epoch of Date.
        case TagDate: value = Date(std::chrono::nanoseconds(r.svarint())); break;
        case TagBytes: {
            auto raw = r.string();
            value = Bytes(raw.begin(), raw.end());
            break;
        }
        case TagDictionary: {
            StringDictionary dictionary;
            // count() limits the number of pairs to the bytes left, so a huge declared size fails
            // before the loop runs.
            auto n = r.count();
            for (std::size_t i = 0; i < n; ++i)
            {
                auto key = r.string();
                // If a key repeats, the last text read for it is kept.
                dictionary[key] = r.string();
            }
            value = std::move(dictionary);
            break;
        }
        default: throw Malformed{"unknown value type"};
    }
    if (!valueFits(attribute.type, value))
        throw Malformed{"a value of the wrong type for " + attribute.name};
    if (auto* i = std::get_if<std::int64_t>(&value); i && !fitsInteger(attribute.type, *i))
        throw Malformed{"a number out of range for " + attribute.name};
    if (auto* d = std::get_if<double>(&value); d && !std::isfinite(*d))
        throw Malformed{"a number that is not finite for " + attribute.name};
    return value;
}

// A global identifier must be non-empty, within MaxIdentifierLength and free of NUL bytes.
std::string readIdentifier(Reader& r)
{
    auto text = r.string(MaxIdentifierLength);
    if (text.empty() || text.find('\0') != std::string::npos)
        throw Malformed{"a bad global identifier"};
    return text;
}

// Reads the layout that writeChanges produces: first a table of change keys, each shared as a
// KeyPtr, then the changes that refer into it. Entity, attribute and relationship names must all
// exist in the model. entriesAllowed decides whether property kind 4 (dictionary entries) is
// accepted. It is false only when decodeEvent reads a file whose version is below 2.
std::vector<ObjectChange> readChanges(Reader& r, const Model& model, bool entriesAllowed)
{
    std::vector<ObjectChange> changes;
    std::vector<KeyPtr> keys;
    for (std::size_t i = 0, n = r.count(); i < n; ++i)
    {
        ChangeKey key;
        key.globalCount = r.svarint();
        key.timestamp = r.f64();
        key.store = r.string(MaxIdentifierLength);
        key.seq = static_cast<std::int32_t>(r.svarint());
        // A key needs a non-negative global count, a finite timestamp and a store that passes
        // isStoreIdentifier.
        if (key.globalCount < 0 || !std::isfinite(key.timestamp) || !isStoreIdentifier(key.store))
            throw Malformed{"a bad change key"};
        keys.push_back(std::make_shared<const ChangeKey>(std::move(key)));
    }
    // Optional references are stored shifted by one, so that 0 means no key. Required references
    // are the table index itself. With three keys, optional 0 gives null and optional 3 gives
    // keys[2], while a required 3 throws.
    auto keyRef = [&](bool optional) -> KeyPtr {
        auto index = r.uvarint();
        if (optional && index == 0)
            return nullptr;
        if (optional)
            --index;
        if (index >= keys.size())
            throw Malformed{"a change key out of range"};
        return keys[static_cast<std::size_t>(index)];
    };

    for (std::size_t i = 0, n = r.count(); i < n; ++i)
    {
        ObjectChange change;
        auto changeType = r.u8();
        // Change types are 0 to 3 on the wire, and anything higher is refused before the cast.
        if (changeType > 3)
            throw Malformed{"an unknown change type"};
        change.type = static_cast<ChangeType>(changeType);
        auto entityName = r.string(MaxIdentifierLength);
        change.entity = model.entity(entityName);
        if (!change.entity)
            throw Malformed{"an unknown entity " + entityName};
        change.globalIdentifier = readIdentifier(r);
        change.inserted = keyRef(true);
        change.deleted = keyRef(true);
        for (std::size_t p = 0, np = r.count(); p < np; ++p)
        {
            PropertyChange property;
            property.name = r.string(MaxIdentifierLength);
            // The kind codes read here are 0 for attribute, 1 for to-one, 2 for to-many and 4 for
            // dictionary entries. The kind byte comes before the property's key reference,
            // matching the writer's order.
            auto kind = r.u8();
            property.key = keyRef(false);
            if (kind == 0)
            {
                property.kind = PropertyKind::Attribute;
                auto* attribute = change.entity->attribute(property.name);
                if (!attribute)
                    throw Malformed{"an unknown attribute " + property.name};
                // Form 0 is an inline value. Form 1 names a separate data file that holds the
                // value, and that name must pass isPlainFileName.
                auto form = r.u8();
                if (form == 0)
                    property.value = readValue(r, *attribute);
                else if (form == 1)
                {
                    property.filename = r.string(MaxIdentifierLength);
                    if (!isPlainFileName(property.filename))
                        throw Malformed{"a data file name that leaves its folder"};
                }
                else
                    throw Malformed{"an unknown value form"};
            }
            else if (kind == 1 || kind == 2)
            {
                auto* relationship = change.entity->relationship(property.name);
                // The wire kind must agree with the model: kind 2 only for a to-many relationship,
                // kind 1 only for a to-one.
                if (!relationship || relationship->toMany != (kind == 2))
                    throw Malformed{"an unknown relationship " + property.name};
                property.kind = kind == 1 ? PropertyKind::ToOne : PropertyKind::ToMany;
                if (kind == 1)
                {
                    // A to-one target is only checked for NUL bytes, not with readIdentifier, so
                    // an empty string is accepted here.
                    property.related = r.string(MaxIdentifierLength);
                    if (property.related.find('\0') != std::string::npos)
                        throw Malformed{"a bad global identifier"};
                }
                else
                    for (std::size_t m = 0, nm = r.count(); m < nm; ++m)
                    {
                        MemberChange member;
                        member.identifier = readIdentifier(r);
                        // Any non-zero byte counts as present.
                        member.present = r.u8() != 0;
                        member.key = keyRef(false);
                        property.members.push_back(std::move(member));
                    }
            }
            else if (kind == 4 && entriesAllowed)
            {
                property.kind = PropertyKind::Entries;
                auto* attribute = change.entity->attribute(property.name);
                if (!attribute || attribute->type != AttributeType::Dictionary)
                    throw Malformed{"entries of an attribute that is no dictionary: " + property.name};
                for (std::size_t e = 0, ne = r.count(); e < ne; ++e)
                {
                    EntryChange entry;
                    entry.name = r.string();
                    // Entry form 0 leaves the value unset, and form 1 carries a text. The writer
                    // emits 1 exactly when the value holds a string.
                    const auto present = r.u8();
                    if (present > 1)
                        throw Malformed{"an unknown entry form"};
                    if (present)
                        entry.value = r.string();
                    entry.key = keyRef(false);
                    property.entries.push_back(std::move(entry));
                }
            }
            else
                throw Malformed{"a property kind the model does not have"};
            change.properties.push_back(std::move(property));
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

// Reads the payload in the order encodeEvent writes it: type, unique identifier, count and time,
// the model's entity hashes, the store revision, the other revisions, the included baseline
// identifiers, then the change records. Nothing may follow them.
Event readPayload(Reader& r, const Model& model, bool entriesAllowed)
{
    Event event;
    auto type = r.uvarint();
    // Only the type codes 100, 200 and 300 are accepted, and anything else is refused before the
    // cast to EventType.
    if (type != 100 && type != 200 && type != 300)
        throw Malformed{"an unknown event type"};
    event.type = static_cast<EventType>(type);
    event.uniqueIdentifier = r.string(MaxIdentifierLength);
    event.globalCount = r.svarint();
    event.timestamp = r.f64();
    if (event.globalCount < 0 || !std::isfinite(event.timestamp))
        throw Malformed{"a bad count or time"};

    std::map<std::string, std::string> hashes;
    for (std::size_t i = 0, n = r.count(); i < n; ++i)
    {
        auto name = r.string(MaxIdentifierLength);
        hashes[name] = r.string(MaxIdentifierLength);
    }
    // The map must equal the current model's exactly, with the same entity names and the same
    // digests. A file written under a model with any changed attribute or relationship is refused
    // instead of being misread.
    if (hashes != entityHashes(model))
        throw Malformed{"written with another model"};

    event.revision.store = r.string(MaxIdentifierLength);
    event.revision.revision = r.svarint();
    if (!isStoreIdentifier(event.revision.store) || event.revision.revision < 0)
        throw Malformed{"a bad store revision"};
    for (std::size_t i = 0, n = r.count(); i < n; ++i)
    {
        Revision revision;
        revision.store = r.string(MaxIdentifierLength);
        revision.revision = r.svarint();
        if (!isStoreIdentifier(revision.store) || revision.revision < 0)
            throw Malformed{"a bad store revision"};
        event.otherRevisions.push_back(std::move(revision));
    }
    // Baseline identifiers are checked only for length, not content.
    for (std::size_t i = 0, n = r.count(); i < n; ++i)
        event.includedBaselines.push_back(r.string(MaxIdentifierLength));

    event.objectChanges = readChanges(r, model, entriesAllowed);
    if (!r.atEnd())
        throw Malformed{"bytes after the end"};
    return event;
}

// Gathers every key the changes reference into a table in first-seen order, deduplicated by
// pointer identity. It writes that table, then writes each change with indices into it. Two
// KeyPtrs with equal contents but distinct objects get separate rows.
void writeChanges(Writer& w, const std::vector<ObjectChange>& changes)
{
    // One table of the keys the changes use, referred to by index.
    std::vector<const ChangeKey*> keys;
    std::unordered_map<const ChangeKey*, std::size_t> index;
    auto note = [&](const KeyPtr& key) {
        if (key && index.emplace(key.get(), keys.size()).second)
            keys.push_back(key.get());
    };
    for (auto& change : changes)
    {
        note(change.inserted);
        note(change.deleted);
        for (auto& property : change.properties)
        {
            note(property.key);
            for (auto& member : property.members)
                note(member.key);
            for (auto& entry : property.entries)
                note(entry.key);
        }
    }
    w.uvarint(keys.size());
    for (auto* key : keys)
    {
        w.svarint(key->globalCount);
        w.f64(key->timestamp);
        w.string(key->store);
        w.svarint(key->seq);
    }
    // index.at finds every key asked for here, because note() has already visited each key that
    // the loop below passes to ref().
    auto ref = [&](const KeyPtr& key) { return key ? index.at(key.get()) : 0; };

    w.uvarint(changes.size());
    for (auto& change : changes)
    {
        w.u8(static_cast<std::uint8_t>(change.type));
        w.string(change.entity->name());
        w.string(change.globalIdentifier);
        // Optional references are shifted by one so that 0 stands for no key, matching
        // keyRef(true).
        w.uvarint(change.inserted ? ref(change.inserted) + 1 : 0);
        w.uvarint(change.deleted ? ref(change.deleted) + 1 : 0);
        w.uvarint(change.properties.size());
        for (auto& property : change.properties)
        {
            w.string(property.name);
            w.u8(static_cast<std::uint8_t>(property.kind));
            w.uvarint(ref(property.key));
            switch (property.kind)
            {
                case PropertyKind::Attribute:
                    // A non-empty filename selects form 1, and the value itself is then not
                    // written.
                    if (!property.filename.empty())
                    {
                        w.u8(1);
                        w.string(property.filename);
                    }
                    else
                    {
                        w.u8(0);
                        writeValue(w, property.value);
                    }
                    break;
                case PropertyKind::ToOne: w.string(property.related); break;
                // Both to-many kinds write the same member list: identifier, presence byte and key
                // index.
                case PropertyKind::ToMany:
                case PropertyKind::OrderedToMany:
                    w.uvarint(property.members.size());
                    for (auto& member : property.members)
                    {
                        w.string(member.identifier);
                        w.u8(member.present ? 1 : 0);
                        w.uvarint(ref(member.key));
                    }
                    break;
                case PropertyKind::Entries:
                    w.uvarint(property.entries.size());
                    for (auto& entry : property.entries)
                    {
                        w.string(entry.name);
                        // Any entry value that does not hold a string is written as absent.
                        auto* text = std::get_if<std::string>(&entry.value);
                        w.u8(text ? 1 : 0);
                        if (text)
                            w.string(*text);
                        w.uvarint(ref(entry.key));
                    }
                    break;
            }
        }
    }
}

} // namespace

// Letters, digits and hyphens only. A store identifier therefore never contains the underscore
// that separates the parts of an event file name.
bool isStoreIdentifier(std::string_view text)
{
    return !text.empty() && text.size() <= MaxIdentifierLength &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
           });
}

// Refuses empty names, names over 255 bytes, names starting with a dot (which covers "." and
// ".."), and any slash or NUL, so the name cannot point outside its folder.
bool isPlainFileName(std::string_view name)
{
    return !name.empty() && name.size() <= 255 && name.front() != '.' &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Splits the name, without its extension, on underscores into two or three parts, the first being
// the decimal global count. Three parts whose last is not 8 characters long make an event name:
// count, store, revision. Otherwise the name is a baseline: count and unique identifier, with an
// optional 8-character store prefix. For example, 42_abc_7 plus the extension is an event with
// count 42, store abc and revision 7, while 42_u1_abcdefgh is a baseline.
std::optional<EventFileName> parseEventFileName(std::string_view name)
{
    if (name.size() <= EventFileExtension.size() || !name.ends_with(EventFileExtension) ||
        name.front() == '.')
        return std::nullopt;
    name.remove_suffix(EventFileExtension.size());
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;)
    {
        auto end = name.find('_', start);
        // A length of npos takes the rest of the name. Adjacent or trailing underscores produce
        // empty parts, which then fail the isDecimal or isStoreIdentifier checks.
        parts.push_back(name.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if ((parts.size() != 2 && parts.size() != 3) || !isDecimal(parts[0]))
        return std::nullopt;
    EventFileName parsed;
    parsed.globalCount = decimal(parts[0]);
    if (parts.size() == 3 && parts[2].size() != 8)
    {
        if (!isStoreIdentifier(parts[1]) || !isDecimal(parts[2]))
            return std::nullopt;
        parsed.kind = EventFileName::Kind::Event;
        parsed.storeIdentifier = parts[1];
        parsed.revision = decimal(parts[2]);
        return parsed;
    }
    if (!isStoreIdentifier(parts[1]) || (parts.size() == 3 && !isStoreIdentifier(parts[2])))
        return std::nullopt;
    parsed.kind = EventFileName::Kind::Baseline;
    parsed.uniqueIdentifier = parts[1];
    if (parts.size() == 3)
        parsed.storePrefix = parts[2];
    return parsed;
}

// Builds the form parseEventFileName reads back as an event: 42, abc and 7 give 42_abc_7 followed
// by the extension.
std::string eventFileName(std::int64_t globalCount, std::string_view store, std::int64_t revision)
{
    return std::to_string(globalCount) + "_" + std::string(store) + "_" + std::to_string(revision) +
           std::string(EventFileExtension);
}

std::string baselineFileName(std::int64_t globalCount, std::string_view uniqueIdentifier,
                             std::string_view store)
{
    // Only the first 8 characters of the store go in, matching the 8-character prefix the parser
    // expects in a baseline name.
    return std::to_string(globalCount) + "_" + std::string(uniqueIdentifier) + "_" +
           std::string(store.substr(0, 8)) + std::string(EventFileExtension);
}

double referenceTimestamp(std::chrono::system_clock::time_point time)
{
    // 2001-01-01 00:00 UTC is 978307200 s after 1970.
    return std::chrono::duration<double>(time.time_since_epoch()).count() - 978307200.0;
}

// Builds one SHA-256 hex digest per entity. The hashed text is made of its name, each attribute's
// name and numeric type, and each relationship's name, destination, cardinality and inverse, in
// the order the model lists them. Any change to these, including reordering, changes the digest
// and makes readPayload refuse events written under the other model.
std::map<std::string, std::string> entityHashes(const Model& model)
{
    std::map<std::string, std::string> hashes;
    for (auto& entity : model.entities())
    {
        std::string description = entity->name();
        for (auto& a : entity->attributes())
            description += "|a:" + a.name + ":" + std::to_string(static_cast<std::uint32_t>(a.type));
        for (auto& r : entity->relationships())
            description +=
                "|r:" + r.name + ":" + r.destination + ":" + (r.toMany ? "many" : "one") + ":" + r.inverse;
        auto digest = sha256(description);
        hashes[entity->name()] = hex(digest.data(), digest.size());
    }
    return hashes;
}

// Produces exactly the tagged form that decodeValue expects, with nothing before or after it.
std::string encodeValue(const Value& value)
{
    Writer w;
    writeValue(w, value);
    return std::move(w.out());
}

namespace
{

// Reads the whole of `bytes` with `read`: bytes left over are as malformed as bytes missing. `what`
// names the reading in errors.
template <class Read>
auto decodeWhole(std::string_view bytes, const char* what, const Read& read)
    -> velk::Expected<std::invoke_result_t<const Read&, Reader&>>
{
    try
    {
        Reader r(bytes);
        auto decoded = read(r);
        if (!r.atEnd())
            throw Malformed{"bytes after the end"};
        return decoded;
    }
    catch (const Malformed& m)
    {
        return velk::fail(velk::Error::decode(what, m.why));
    }
}

} // namespace

// The attribute supplies the type and range checks that readValue applies. Trailing bytes after
// the value are an error.
velk::Expected<Value> decodeValue(std::string_view bytes, const AttributeDescription& attribute)
{
    return decodeWhole(bytes, "read data file", [&](Reader& r) { return readValue(r, attribute); });
}

std::string encodeRecords(const std::vector<ObjectChange>& changes)
{
    Writer w;
    writeChanges(w, changes);
    return std::move(w.out());
}

velk::Expected<std::vector<ObjectChange>> decodeRecords(std::string_view bytes, const Model& model)
{
    // Records always allow dictionary entries, unlike event files below version 2.
    return decodeWhole(bytes, "read records", [&](Reader& r) { return readChanges(r, model, true); });
}

// Writes the payload fields in readPayload's order. It then picks the format version:
// EventFormatVersion only when some property carries dictionary entries, otherwise
// FirstEventFormatVersion, so files without entries keep the lower number. The header is built
// after the payload is complete because its length and digest cover the whole payload.
std::string encodeEvent(const Event& event, const Model& model)
{
    Writer w;
    w.uvarint(static_cast<std::uint64_t>(event.type));
    w.string(event.uniqueIdentifier);
    w.svarint(event.globalCount);
    w.f64(event.timestamp);
    auto hashes = entityHashes(model);
    w.uvarint(hashes.size());
    for (auto& [name, hash] : hashes)
    {
        w.string(name);
        w.string(hash);
    }
    w.string(event.revision.store);
    w.svarint(event.revision.revision);
    w.uvarint(event.otherRevisions.size());
    for (auto& revision : event.otherRevisions)
    {
        w.string(revision.store);
        w.svarint(revision.revision);
    }
    w.uvarint(event.includedBaselines.size());
    for (auto& id : event.includedBaselines)
        w.string(id);

    writeChanges(w, event.objectChanges);
    bool entries = false;
    for (auto& change : event.objectChanges)
        for (auto& property : change.properties)
            entries = entries || property.kind == PropertyKind::Entries;
    const auto version = entries ? EventFormatVersion : FirstEventFormatVersion;

    auto& payload = w.out();
    auto digest = sha256(payload);
    std::string file;
    file.reserve(HeaderSize + payload.size());
    file.append(Magic);
    // Version, then payload length, each little-endian, at the offsets decodeEvent reads (8 and
    // 12).
    for (int i = 0; i < 4; ++i)
        file.push_back(static_cast<char>(version >> (8 * i)));
    for (int i = 0; i < 8; ++i)
        file.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> (8 * i)));
    file.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    file.append(payload);
    return file;
}

velk::Expected<Event> decodeEvent(std::string_view bytes, const Model& model)
{
    // Checks run cheapest first: size and magic, version range, payload length against the header,
    // then the SHA-256 digest, and only then parsing. A length mismatch catches a file cut short
    // or extended, and the digest catches altered bytes of the right length.
    if (bytes.size() < HeaderSize || bytes.substr(0, Magic.size()) != Magic)
        return velk::fail(velk::Error::decode("read event file", "not an event file of this engine"));
    std::uint32_t version = 0;
    std::uint64_t length = 0;
    for (int i = 0; i < 4; ++i)
        version |= std::uint32_t{static_cast<unsigned char>(bytes[8 + i])} << (8 * i);
    for (int i = 0; i < 8; ++i)
        length |= std::uint64_t{static_cast<unsigned char>(bytes[12 + i])} << (8 * i);
    if (version < FirstEventFormatVersion || version > EventFormatVersion)
        return velk::fail(
            velk::Error::decode("read event file", "format version " + std::to_string(version) + " is not " +
                                                       std::to_string(FirstEventFormatVersion) + " to " +
                                                       std::to_string(EventFormatVersion)));
    auto payload = bytes.substr(HeaderSize);
    if (length != payload.size())
        return velk::fail(velk::Error::decode("read event file", "torn: the length does not match"));
    auto digest = sha256(payload);
    if (std::memcmp(digest.data(), bytes.data() + 20, digest.size()) != 0)
        return velk::fail(velk::Error::decode("read event file", "the checksum does not match"));
    try
    {
        Reader r(payload);
        // Dictionary entries are allowed only for format version 2 and above.
        return readPayload(r, model, version >= 2);
    }
    catch (const Malformed& m)
    {
        return velk::fail(velk::Error::decode("read event file", m.why));
    }
}

} // namespace derodata::sync
