/*
 * Splits a byte stream into frames and builds them. Each frame is a header followed by a payload.
 * The header holds a version byte, a zero flags byte, a big-endian 16-bit descriptor count and a
 * big-endian 32-bit payload length. FrameDecoder::feed takes reads of any size together with the
 * descriptors that came with each read. It rebuilds headers and payloads across calls, and
 * completeFrame joins each finished payload with the oldest pending descriptor batch. Batches are
 * tracked by stream offset. After any error the decoder refuses all further input.
 */
#include "Xpc/Frame.hpp"

#include <algorithm>
#include <string>

namespace xpc
{

namespace
{
// What a frame's payload buffer starts with; it grows as the bytes arrive.
constexpr std::size_t InitialPayloadReserve = std::size_t{64} * 1024;
} // namespace

std::array<std::uint8_t, HeaderSize> FrameHeader::encode() const
{
    // Fields are written most significant byte first: a descriptorCount of 2 and a payloadLength
    // of 300 encode as WireVersion, 0, 0, 2, 0, 0, 1, 44.
    return {WireVersion,
            0,
            static_cast<std::uint8_t>(descriptorCount >> 8),
            static_cast<std::uint8_t>(descriptorCount),
            static_cast<std::uint8_t>(payloadLength >> 24),
            static_cast<std::uint8_t>(payloadLength >> 16),
            static_cast<std::uint8_t>(payloadLength >> 8),
            static_cast<std::uint8_t>(payloadLength)};
}

velk::Expected<FrameHeader> FrameHeader::decode(std::span<const std::uint8_t, HeaderSize> bytes)
{
    if (bytes[0] != WireVersion)
        return velk::fail(velk::Error::decode("read frame", "wire version " + std::to_string(bytes[0])));
    if (bytes[1] != 0)
        return velk::fail(velk::Error::decode("read frame", "unknown flags"));
    FrameHeader header;
    header.descriptorCount = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
    header.payloadLength = static_cast<std::uint32_t>(bytes[4]) << 24 |
                           static_cast<std::uint32_t>(bytes[5]) << 16 |
                           static_cast<std::uint32_t>(bytes[6]) << 8 | bytes[7];
    // A zero-length payload is refused, so every header must be followed by at least one payload
    // byte.
    if (header.payloadLength == 0)
        return velk::fail(velk::Error::decode("read frame", "empty payload"));
    if (header.payloadLength > MaxPayload)
        return velk::fail(velk::Error::decode(
            "read frame", "payload of " + std::to_string(header.payloadLength) + " bytes"));
    if (header.descriptorCount > MaxDescriptors)
        return velk::fail(
            velk::Error::decode("read frame", std::to_string(header.descriptorCount) + " descriptors"));
    return header;
}

std::vector<std::uint8_t> encodeFrame(std::span<const std::uint8_t> payload, std::size_t descriptorCount)
{
    // Both counts are narrowed by cast, so a value above 16 or 32 bits would wrap; the decoding
    // side rejects counts above MaxDescriptors or MaxPayload.
    FrameHeader header{static_cast<std::uint16_t>(descriptorCount),
                       static_cast<std::uint32_t>(payload.size())};
    auto head = header.encode();
    std::vector<std::uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

velk::Unexpected FrameDecoder::failWith(velk::Error error)
{
    // Once set, every later feed returns an error without reading its input.
    failed_ = true;
    batches_.clear(); // closes every descriptor still held
    payload_ = {};
    return velk::fail(std::move(error));
}

velk::Expected<std::vector<Frame>> FrameDecoder::feed(std::span<const std::uint8_t> bytes,
                                                      std::vector<velk::UniqueFd> descriptors)
{
    if (failed_)
        return velk::fail(velk::Error::decode("read frame", "stream already failed"));
    if (!descriptors.empty())
    {
        if (bytes.empty())
            return failWith(velk::Error::decode("read frame", "descriptors without bytes"));
        // The batch records the stream offsets of the read that carried it: a 50-byte read at
        // offset 100 gives 100 to 150.
        batches_.push_back(Batch{offset_, offset_ + bytes.size(), std::move(descriptors)});
    }

    std::vector<Frame> frames;
    while (!bytes.empty())
    {
        if (!inPayload_)
        {
            // frameStart_ is the stream offset of the frame's first header byte, used to match it
            // against descriptor batches.
            if (headerFilled_ == 0)
                frameStart_ = offset_;
            std::size_t take = std::min(bytes.size(), HeaderSize - headerFilled_);
            std::copy_n(bytes.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(headerFilled_));
            headerFilled_ += take;
            offset_ += take;
            bytes = bytes.subspan(take);
            // A partial header waits for the next feed; headerFilled_ keeps how much has arrived.
            if (headerFilled_ < HeaderSize)
                break;
            auto header = FrameHeader::decode(header_);
            if (!header)
                return failWith(header.error());
            current_ = *header;
            payload_.clear();
            // A header alone takes no more than a read's worth: the rest grows as bytes come.
            payload_.reserve(std::min<std::size_t>(current_.payloadLength, InitialPayloadReserve));
            inPayload_ = true;
        }
        // Only bytes up to the end of this frame are taken; the rest loops round to begin the next
        // header.
        std::size_t take = std::min<std::size_t>(bytes.size(), current_.payloadLength - payload_.size());
        payload_.insert(payload_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        offset_ += take;
        bytes = bytes.subspan(take);
        if (payload_.size() == current_.payloadLength)
        {
            if (auto done = completeFrame(frames); !done)
                return failWith(done.error());
        }
    }

    // Descriptors must belong to a frame that starts in the read they came with; a batch whose read holds
    // no unfinished frame start was claimed by nobody.
    std::uint64_t nextStart = (headerFilled_ > 0 || inPayload_) ? frameStart_ : offset_;
    // If the oldest batch ends at or before the next unfinished frame's start, no frame can claim
    // it.
    if (!batches_.empty() && batches_.front().end <= nextStart)
        return failWith(velk::Error::decode("read frame", "descriptors that belong to no frame"));
    return frames;
}

velk::Expected<void> FrameDecoder::completeFrame(std::vector<Frame>& out)
{
    Frame frame;
    frame.payload = std::move(payload_);
    payload_ = {};
    inPayload_ = false;
    headerFilled_ = 0;

    // A batch that ended before this frame began came with an earlier read that no frame claimed.
    if (!batches_.empty() && batches_.front().end <= frameStart_)
        return velk::fail(velk::Error::decode("read frame", "descriptors that belong to no frame"));
    if (current_.descriptorCount > 0)
    {
        // The batch must start at or before the frame's first byte: with the frame at offset 100,
        // a batch covering 100 to 150 matches, but one covering 120 to 150 does not.
        if (batches_.empty() || batches_.front().begin > frameStart_ ||
            batches_.front().descriptors.size() != current_.descriptorCount)
            return velk::fail(velk::Error::decode("read frame", "descriptors do not match the frame"));
        frame.descriptors = std::move(batches_.front().descriptors);
        batches_.pop_front();
    }
    out.push_back(std::move(frame));
    ++framesDecoded_;
    return {};
}

} // namespace xpc
