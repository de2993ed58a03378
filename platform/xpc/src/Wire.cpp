/*
 * Turns message payloads from CBOR into Message values and back. Parsing goes through BoundedSax,
 * which forwards every event to the JSON library's DOM builder but stops at nesting deeper than
 * MaxDepth and at containers that claim more elements than the input has bytes. decodeMessage then
 * requires an array that starts with an unsigned kind number, followed by the fields fixed for
 * that kind; encodeMessage writes the same shapes.
 */
#include "Xpc/Wire.hpp"

namespace xpc
{

namespace
{

// A message is at most four levels deep (message, arguments, list or map, text); the parser of the CBOR
// library recurses per level, so a deep garbage payload must stop here instead of exhausting the stack.
constexpr std::size_t MaxDepth = 8;

// Builds the document exactly as the library's own DOM parser would, adding only the depth and
// length limits checked in enter and a failure flag that parseCbor reads after the parse.
class BoundedSax
{
  public:
    using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

    // The false tells the DOM builder to report errors through its return values instead of
    // throwing.
    BoundedSax(Json& root, std::size_t inputSize) : dom_(root, false), inputSize_(inputSize) {}

    // The SAX event names are the JSON library's, which calls them by these names.
    // NOLINTBEGIN(readability-identifier-naming)
    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text)
    {
        return dom_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool key(Json::string_t& value) { return dom_.key(value); }
    bool start_object(std::size_t length) { return enter(length) && dom_.start_object(length); }
    bool end_object()
    {
        // An end event only follows a start that enter accepted, so depth_ stays balanced.
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t length) { return enter(length) && dom_.start_array(length); }
    bool end_array()
    {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error)
    {
        // Recorded here as well as in the DOM builder, so failed() sees the error whatever the DOM
        // builder returns.
        failed_ = true;
        return dom_.parse_error(position, token, error);
    }
    // NOLINTEND(readability-identifier-naming)
    [[nodiscard]] bool failed() const { return failed_ || dom_.is_errored(); }

  private:
    bool enter(std::size_t length)
    {
        // Every element takes at least one byte; a length beyond the input is a lie.
        if (++depth_ > MaxDepth || (length != static_cast<std::size_t>(-1) && length > inputSize_))
        {
            failed_ = true;
            return false;
        }
        return true;
    }

    DomParser dom_;
    std::size_t inputSize_;
    std::size_t depth_ = 0;
    bool failed_ = false;
};

// Every decode failure in this file carries the same "decode message" context.
velk::Unexpected malformed(std::string detail)
{
    return velk::fail(velk::Error::decode("decode message", std::move(detail)));
}

} // namespace

// Parses exactly one CBOR value that fills the whole span; any failure, thrown or reported,
// becomes a decode error.
velk::Expected<Json> parseCbor(std::span<const std::uint8_t> bytes)
{
    Json value;
    try
    {
        BoundedSax sax(value, bytes.size());
        // The final true asks for strict parsing, so bytes left over after the first value make
        // the parse fail.
        bool ok =
            Json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::cbor, true);
        // All three are checked because the parse can fail by return value, by an event BoundedSax
        // recorded, or by a document the DOM builder marked discarded.
        if (!ok || sax.failed() || value.is_discarded())
            return malformed("not a CBOR value");
    }
    catch (const std::exception& error)
    {
        return malformed(error.what());
    }
    return value;
}

velk::Expected<Message> decodeMessage(std::span<const std::uint8_t> payload)
{
    auto value = parseCbor(payload);
    if (!value)
        return velk::fail(value.error());
    const Json& v = *value;
    // Every kind begins with its kind number, so an empty array or one led by anything else is
    // refused before the kind is looked at.
    if (!v.is_array() || v.empty() || !v[0].is_number_unsigned())
        return malformed("not a message");

    Message message;
    // Validates an item as a reply id and, when it is one, stores it in the message being built.
    auto id = [&](const Json& item) -> bool {
        if (!item.is_number_unsigned())
            return false;
        message.replyId = item.get<std::uint64_t>();
        return true;
    };
    switch (v[0].get<std::uint64_t>())
    {
        case 0:
            message.kind = MessageKind::Call;
            // A call is [kind, selector, argument array, reply id or null]; null marks a call that
            // expects no reply and leaves replyId empty.
            if (v.size() != 4 || !v[1].is_string() || !v[2].is_array() || !(v[3].is_null() || id(v[3])))
                return malformed("bad call");
            message.selector = v[1].get<std::string>();
            message.arguments = v[2];
            return message;
        case 1:
            message.kind = MessageKind::Reply;
            // A reply is [kind, reply id, argument array].
            if (v.size() != 3 || !id(v[1]) || !v[2].is_array())
                return malformed("bad reply");
            message.arguments = v[2];
            return message;
        case 2:
            message.kind = MessageKind::Dropped;
            if (v.size() != 2 || !id(v[1]))
                return malformed("bad dropped reply");
            return message;
        case 3:
            message.kind = MessageKind::Goodbye;
            if (v.size() != 1)
                return malformed("bad goodbye");
            return message;
        default: return malformed("unknown message kind");
    }
}

std::vector<std::uint8_t> encodeMessage(const Message& message)
{
    // The kind's numeric value leads the array, where decodeMessage looks for it.
    Json v = Json::array({static_cast<std::uint8_t>(message.kind)});
    switch (message.kind)
    {
        case MessageKind::Call:
            v.push_back(message.selector);
            v.push_back(message.arguments);
            // A call without a reply id writes null, which decodeMessage accepts only for calls.
            v.push_back(message.replyId ? Json(*message.replyId) : Json(nullptr));
            break;
        case MessageKind::Reply:
            // A reply or dropped message without an id is written with id 0.
            v.push_back(message.replyId.value_or(0));
            v.push_back(message.arguments);
            break;
        case MessageKind::Dropped: v.push_back(message.replyId.value_or(0)); break;
        case MessageKind::Goodbye: break;
    }
    return Json::to_cbor(v);
}

} // namespace xpc
