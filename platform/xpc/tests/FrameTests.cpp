/*
 * Tests the framing and message layers of xpc against hand-built byte streams. FrameHeader must
 * survive an encode/decode round trip and refuse headers that differ from a valid one in a single
 * field. FrameDecoder must give the same frames however a stream is split across reads, and refuse
 * an oversized frame from its header alone. It must attach passed descriptors to the frame they
 * arrived with and close any it cannot match. encodeMessage and decodeMessage must round-trip each
 * message kind and refuse malformed CBOR or a wrongly shaped array.
 */
#include "Xpc/Frame.hpp"
#include "Xpc/Wire.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

// Each int is narrowed to uint8_t, so the tests can write header bytes as plain literals; a value
// above 255 would wrap modulo 256.
std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

std::vector<std::uint8_t> payloadOf(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Gives the descriptor tests real, owned descriptors to hand to the decoder.
velk::UniqueFd openNull() { return velk::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// F_GETFD fails with EBADF on a closed descriptor, so this shows whether the decoder closed one it
// was given.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(FrameHeader, RoundTripsAndRefusesBadHeaders)
{
    // A payload length of 70000 is above 65535, so the round trip also shows the length field is
    // wider than 16 bits.
    xpc::FrameHeader ok{3, 70000};
    auto decoded = xpc::FrameHeader::decode(ok.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->descriptorCount, 3);
    EXPECT_EQ(decoded->payloadLength, 70000u);

    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> header;
    };
    const Case cases[] = {
        {"wrong version", bytesOf({2, 0, 0, 0, 0, 0, 0, 1})},
        {"unknown flags", bytesOf({1, 1, 0, 0, 0, 0, 0, 1})},
        {"empty payload", bytesOf({1, 0, 0, 0, 0, 0, 0, 0})},
        {"one byte over the limit", bytesOf({1, 0, 0, 0, 0, 0x10, 0, 1})},
        {"four gigabytes", bytesOf({1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
        {"too many descriptors", bytesOf({1, 0, 0, 17, 0, 0, 0, 1})},
    };
    for (const auto& c : cases)
    {
        // decode takes a fixed-extent span of HeaderSize bytes, so each case vector must hold at
        // least that many.
        std::span<const std::uint8_t, xpc::HeaderSize> span(c.header.data(), xpc::HeaderSize);
        EXPECT_FALSE(xpc::FrameHeader::decode(span)) << c.name;
    }
}

TEST(FrameDecoder, GivesTheSameFramesWhateverTheReadsAre)
{
    std::vector<std::uint8_t> stream;
    std::vector<std::vector<std::uint8_t>> payloads = {payloadOf("a"), payloadOf("second frame"),
                                                       std::vector<std::uint8_t>(3000, 0x5a)};
    for (const auto& p : payloads)
    {
        auto frame = xpc::encodeFrame(p);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }

    // All at once (coalesced), byte by byte, and split once at every point.
    auto check = [&](const std::vector<std::size_t>& cuts, const std::string& how) {
        // Each check starts a fresh decoder. The cuts are cumulative end offsets, and each feed
        // passes the bytes between the previous cut and this one: {5, size} feeds [0,5) and then
        // [5,size).
        xpc::FrameDecoder decoder;
        std::vector<xpc::Frame> frames;
        std::size_t from = 0;
        for (std::size_t cut : cuts)
        {
            auto got = decoder.feed(std::span(stream.data() + from, cut - from));
            ASSERT_TRUE(got) << how;
            for (auto& f : *got)
                frames.push_back(std::move(f));
            from = cut;
        }
        ASSERT_EQ(frames.size(), payloads.size()) << how;
        for (std::size_t i = 0; i < payloads.size(); ++i)
            EXPECT_EQ(frames[i].payload, payloads[i]) << how;
        // After the last frame no partial header or payload may remain buffered.
        EXPECT_TRUE(decoder.atBoundary()) << how;
    };
    check({stream.size()}, "whole");
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i <= stream.size(); ++i)
        everyByte.push_back(i);
    check(everyByte, "byte by byte");
    // Splits run from 1 to size-1, so both reads are non-empty.
    for (std::size_t split = 1; split < stream.size(); ++split)
        check({split, stream.size()}, "split at " + std::to_string(split));
}

TEST(FrameDecoder, RefusesAnOversizedFrameAtItsHeader)
{
    xpc::FrameDecoder decoder;
    auto header = bytesOf({1, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff});
    // Refused with the header alone: nothing waits for two gigabytes to arrive.
    EXPECT_FALSE(decoder.feed(header));
    // Once a feed has failed, the decoder refuses even valid bytes that come afterwards.
    EXPECT_FALSE(decoder.feed(payloadOf("x"))) << "a failed stream stays failed";
}

TEST(FrameDecoder, HandsDescriptorsToTheFrameTheyCameWith)
{
    auto first = xpc::encodeFrame(payloadOf("no descriptors"));
    // The second argument declares how many descriptors travel with the frame.
    auto second = xpc::encodeFrame(payloadOf("two"), 2);
    std::vector<std::uint8_t> stream(first.begin(), first.end());
    stream.insert(stream.end(), second.begin(), second.end());

    // The read that carries the descriptors holds the end of the first frame and the start of the second.
    xpc::FrameDecoder decoder;
    // Holding back the last three bytes of the first frame makes the read that carries the
    // descriptors span both frames. The decoder must give them to the second frame, which declares
    // two, and not to the first, which finishes in that same read.
    std::size_t cut = first.size() - 3;
    auto a = decoder.feed(std::span(stream.data(), cut));
    ASSERT_TRUE(a);
    std::vector<velk::UniqueFd> fds;
    fds.push_back(openNull());
    fds.push_back(openNull());
    auto b = decoder.feed(std::span(stream.data() + cut, stream.size() - cut), std::move(fds));
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 2u);
    EXPECT_TRUE((*b)[0].descriptors.empty());
    EXPECT_EQ((*b)[1].descriptors.size(), 2u);
}

TEST(FrameDecoder, ClosesDescriptorsThatMatchNoFrame)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t descriptors;
    };
    auto plain = xpc::encodeFrame(payloadOf("plain"));
    auto wantsTwo = xpc::encodeFrame(payloadOf("two"), 2);
    const Case cases[] = {
        {"descriptors with a frame that declares none", plain, 1},
        {"fewer descriptors than declared", wantsTwo, 1},
        {"more descriptors than declared", wantsTwo, 3},
    };
    for (const auto& c : cases)
    {
        xpc::FrameDecoder decoder;
        std::vector<velk::UniqueFd> fds;
        std::vector<int> raw;
        for (std::size_t i = 0; i < c.descriptors; ++i)
        {
            fds.push_back(openNull());
            // The raw numbers are kept because the owning handles are moved into feed, and they
            // are checked after it returns.
            raw.push_back(fds.back().get());
        }
        // In every case the feed fails, and each descriptor it was given must be closed rather
        // than leaked.
        EXPECT_FALSE(decoder.feed(c.bytes, std::move(fds))) << c.name;
        for (int fd : raw)
            EXPECT_FALSE(isOpen(fd)) << c.name << ": descriptor " << fd << " left open";
    }

    // Declared descriptors that never came.
    xpc::FrameDecoder decoder;
    EXPECT_FALSE(decoder.feed(wantsTwo));
}

TEST(Wire, MessagesRoundTrip)
{
    xpc::Message call;
    call.kind = xpc::MessageKind::Call;
    call.selector = "ping:withReply:";
    call.arguments = xpc::Json::array({"x", 2});
    call.replyId = 7;
    xpc::Message reply;
    reply.kind = xpc::MessageKind::Reply;
    reply.replyId = 7;
    reply.arguments = xpc::Json::array({true});
    xpc::Message dropped;
    dropped.kind = xpc::MessageKind::Dropped;
    dropped.replyId = 9;
    // A copy of the call without a reply id stands for a one-way call.
    xpc::Message oneWay = call;
    oneWay.replyId.reset();

    // A default-constructed Message must round-trip as well.
    for (const auto& m : {call, reply, dropped, oneWay, xpc::Message{}})
    {
        auto decoded = xpc::decodeMessage(xpc::encodeMessage(m));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->kind, m.kind);
        EXPECT_EQ(decoded->selector, m.selector);
        EXPECT_EQ(decoded->replyId, m.replyId);
        // Arguments are compared only for the two kinds this test fills them for.
        if (m.kind == xpc::MessageKind::Call || m.kind == xpc::MessageKind::Reply)
        {
            EXPECT_EQ(decoded->arguments, m.arguments);
        }
    }
}

TEST(Wire, RefusesMalformedPayloads)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> payload;
    };
    std::vector<std::uint8_t> deep(100000, 0x81); // arrays of one, nested a hundred thousand deep
    // The final 0x00 is the single item of the innermost array.
    deep.push_back(0x00);
    // The first cases fail at CBOR parsing: bad bytes, truncation, excessive nesting, huge
    // declared lengths and tags. The rest are valid CBOR that does not match the expected message
    // array shape.
    const Case cases[] = {
        {"not CBOR", payloadOf("\xff\xff\xff")},
        {"truncated text", bytesOf({0x84, 0x00, 0x65, 'p', 'i'})},
        {"deep nesting", deep},
        {"array claiming 2^64-1 items", bytesOf({0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {"map claiming 2^32 items", bytesOf({0xbb, 0, 0, 0, 1, 0, 0, 0, 0})},
        {"text claiming 2^63 bytes", bytesOf({0x7b, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"tagged value", bytesOf({0xc1, 0x00})},
        {"not an array", xpc::Json::to_cbor(xpc::Json{{"k", 1}})},
        {"unknown kind", xpc::Json::to_cbor(xpc::Json::array({9}))},
        {"call without arguments", xpc::Json::to_cbor(xpc::Json::array({0, "sel"}))},
        {"call with a negative reply id", xpc::Json::to_cbor(xpc::Json::array({0, "s", xpc::Json::array(), -1}))},
        {"reply without id", xpc::Json::to_cbor(xpc::Json::array({1, nullptr, xpc::Json::array()}))},
        {"goodbye with extras", xpc::Json::to_cbor(xpc::Json::array({3, 1}))},
        {"trailing bytes", [] {
             // This is a valid one-element message followed by one extra byte, which must not be
             // ignored.
             auto b = xpc::Json::to_cbor(xpc::Json::array({3}));
             b.push_back(0);
             return b;
         }()},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(xpc::decodeMessage(c.payload)) << c.name;
}

} // namespace
