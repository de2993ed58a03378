// libFuzzer target: arbitrary bytes as a peer's stream, read in arbitrary pieces, through the frame decoder,
// the message decoder and typed argument decoding. Nothing may crash, leak or allocate beyond the limits.

#include "Xpc/Codec.hpp"
#include "Xpc/Frame.hpp"
#include "Xpc/Wire.hpp"

#include <cstddef>
#include <cstdint>

namespace
{

void decodeArguments(const xpc::Json& arguments)
{
    xpc::DecodeContext context;
    (void)xpc::decodeValues<xpc::Strings, xpc::FileHandle, xpc::Dictionary, std::uint16_t, double>(arguments,
                                                                                                   context);
    (void)xpc::decodeValues<std::optional<std::string>, bool, xpc::Data, std::int32_t>(arguments, context);
    (void)xpc::decodeValues<std::optional<xpc::Data>, std::uint64_t, xpc::Endpoint>(arguments, context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the size of the reads the stream arrives in.
    std::size_t piece = 1 + data[0] % 64;
    ++data;
    --size;

    xpc::FrameDecoder decoder;
    for (std::size_t offset = 0; offset < size; offset += piece)
    {
        auto frames = decoder.feed(std::span(data + offset, std::min(piece, size - offset)));
        if (!frames)
            return 0;
        for (const auto& frame : *frames)
        {
            auto message = xpc::decodeMessage(frame.payload);
            if (message)
                decodeArguments(message->arguments);
        }
    }
    // The whole input as one payload too, without the frame around it.
    if (auto message = xpc::decodeMessage(std::span(data, size)))
        decodeArguments(message->arguments);
    return 0;
}
