#include <VelkWindowCore/OutputTracking.hpp>

#include <gtest/gtest.h>

namespace
{

using velk::window::RawOutputText;
using velk::window::trackingFolder;

TEST(TrackingFolder, TheSessionNameIsOneComponent)
{
    EXPECT_EQ(trackingFolder("/base", "/dev/pts/3"), std::filesystem::path("/base/-dev-pts-3"));
    EXPECT_EQ(trackingFolder("/base", "web server"), std::filesystem::path("/base/web server"));
    EXPECT_EQ(trackingFolder("/base", ".."), std::filesystem::path("/base/-"));
    EXPECT_EQ(trackingFolder("/base", ""), std::filesystem::path("/base/-"));
}

TEST(RawOutputText, ACharacterSplitAcrossChunksIsTrackedWhole)
{
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a é € 😀 z
    // Every split point: the concatenation of what is tracked is the whole text.
    for (std::size_t split = 0; split <= text.size(); ++split)
    {
        RawOutputText decoder;
        std::string tracked;
        for (auto chunk : {text.substr(0, split), text.substr(split)})
            if (auto piece = decoder.take(chunk))
                tracked += *piece;
        EXPECT_EQ(tracked, text) << split;
    }
    // Byte by byte as well.
    RawOutputText decoder;
    std::string tracked;
    for (char byte : text)
        if (auto piece = decoder.take(std::string(1, byte)))
            tracked += *piece;
    EXPECT_EQ(tracked, text);
}

TEST(RawOutputText, AChunkThatIsNotUtf8IsDroppedWhole)
{
    RawOutputText decoder;
    EXPECT_EQ(decoder.take("ok\xFF"
                           "x"),
              std::nullopt);
    EXPECT_EQ(decoder.take("\x80"), std::nullopt);
    EXPECT_EQ(decoder.take("fine"), "fine");
    // A lead byte followed by a byte that continues nothing is no split character.
    EXPECT_EQ(decoder.take("\xC3"
                           "A"),
              std::nullopt);
    EXPECT_EQ(decoder.take("\x1b[1mbold"), "\x1b[1mbold");
}

} // namespace
