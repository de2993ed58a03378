#pragma once
// The frame that carries one message on a connection's stream socket:
//
//   byte 0     wire version (1)
//   byte 1     flags (0)
//   bytes 2-3  number of descriptors that travel with the frame (big endian)
//   bytes 4-7  payload length (big endian)
//   payload    one CBOR value
//
// The descriptors travel as SCM_RIGHTS with the frame's first bytes, so they arrive with the read that
// holds the frame's start. The header is checked before any payload memory is taken, and memory grows only
// with the bytes that arrived: a peer holds at most MaxPayload per connection, and only for as long as the
// connection lets an unfinished frame wait (Connection.hpp).

#include "VelkCore/Expected.hpp"
#include "VelkCore/UniqueFd.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace xpc
{

inline constexpr std::uint8_t WireVersion = 1;
inline constexpr std::size_t HeaderSize = 8;
// Every message of the contract is small (texts, lists, a bookmark, a public key); a megabyte leaves room.
inline constexpr std::size_t MaxPayload = 1u << 20;
// The most any message carries is three handles.
inline constexpr std::size_t MaxDescriptors = 16;

struct Frame
{
    std::vector<std::uint8_t> payload;
    std::vector<velk::UniqueFd> descriptors;
};

struct FrameHeader
{
    std::uint16_t descriptorCount = 0;
    std::uint32_t payloadLength = 0;

    [[nodiscard]] std::array<std::uint8_t, HeaderSize> encode() const;
    // Refuses a wrong version, unknown flags, an empty or oversized payload, too many descriptors.
    [[nodiscard]] static velk::Expected<FrameHeader> decode(std::span<const std::uint8_t, HeaderSize> bytes);
};

// Header and payload as one byte string (descriptors go beside it).
[[nodiscard]] std::vector<std::uint8_t> encodeFrame(std::span<const std::uint8_t> payload,
                                                    std::size_t descriptorCount = 0);

// Reassembles frames from reads of any size. After the first error it stays failed and has closed every
// descriptor it held: the connection is to be closed.
class FrameDecoder
{
  public:
    // One read: its bytes and the descriptors that came with it. Returns the frames it completed.
    [[nodiscard]] velk::Expected<std::vector<Frame>> feed(std::span<const std::uint8_t> bytes,
                                                          std::vector<velk::UniqueFd> descriptors = {});

    // True between frames (end of stream here is a clean end).
    [[nodiscard]] bool atBoundary() const { return headerFilled_ == 0 && !inPayload_; }
    // Frames completed so far; while not at a boundary, also the number of the frame being read.
    [[nodiscard]] std::uint64_t framesDecoded() const { return framesDecoded_; }

  private:
    struct Batch
    {
        std::uint64_t begin = 0; // stream offsets of the read the descriptors came with
        std::uint64_t end = 0;
        std::vector<velk::UniqueFd> descriptors;
    };

    velk::Expected<void> completeFrame(std::vector<Frame>& out);
    velk::Unexpected failWith(velk::Error error);

    std::array<std::uint8_t, HeaderSize> header_{};
    std::size_t headerFilled_ = 0;
    bool inPayload_ = false;
    FrameHeader current_;
    std::vector<std::uint8_t> payload_;
    std::uint64_t offset_ = 0;     // bytes consumed so far
    std::uint64_t frameStart_ = 0; // offset of the current frame's first header byte
    std::deque<Batch> batches_;
    std::uint64_t framesDecoded_ = 0;
    bool failed_ = false;
};

} // namespace xpc
