#pragma once
// The messages inside frames, as CBOR arrays:
//
//   [0, selector, [arguments…], reply id or null]   a call; with an id the peer answers once
//   [1, reply id, [arguments…]]                      the answer to a call
//   [2, reply id]                                    the callee let go of the reply without answering
//   [3]                                              the sender invalidated the connection
//
// Arguments are typed by the method's declaration on both sides (Codec.hpp); a file handle or endpoint is
// the index of its descriptor in the frame.

#include "VelkCore/Expected.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace xpc
{

using Json = nlohmann::json;

enum class MessageKind : std::uint8_t
{
    Call = 0,
    Reply = 1,
    Dropped = 2,
    Goodbye = 3,
};

struct Message
{
    MessageKind kind = MessageKind::Goodbye;
    std::string selector;           // calls
    Json arguments = Json::array(); // calls and replies
    std::optional<std::uint64_t> replyId;
};

// CBOR to a value, refusing nesting deeper than any message has and lengths the bytes cannot hold;
// never throws.
[[nodiscard]] velk::Expected<Json> parseCbor(std::span<const std::uint8_t> bytes);
[[nodiscard]] velk::Expected<Message> decodeMessage(std::span<const std::uint8_t> payload);
[[nodiscard]] std::vector<std::uint8_t> encodeMessage(const Message& message);

} // namespace xpc
