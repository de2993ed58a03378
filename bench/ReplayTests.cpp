// Recorded output of real programs (vim, less, top on an 80x24 pseudo-terminal; see recordings/README.md)
// replays to the same screen text, cursor and cell attributes as the reference emulator gives for the
// same bytes, in whatever chunks the bytes arrive.

#include "VTermReference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace vavudud;

namespace
{

std::string load(const std::string& name)
{
    std::ifstream in(std::string(VAVUDUD_RECORDINGS) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Rows and cursor. Our cursor stands on column 80 after the last column is written (the pending wrap);
// the reference keeps it on the last column with a flag, so both are shown as the last column.
std::string text(const replay::Screen& screen, int columns = 80)
{
    std::string out;
    for (const auto& row : screen.rows)
        out += row + "\n";
    const auto x = std::min<std::int64_t>(screen.cursor.x, columns - 1);
    return out + "cursor " + std::to_string(screen.cursor.y) + "," + std::to_string(x) + "\n";
}

// The attribute codes of the cells that show a character, one row a line.
std::string cells(const replay::Screen& screen)
{
    std::string out;
    for (std::size_t row = 0; row < screen.cellCodes.size(); ++row)
    {
        out += std::to_string(row) + ":";
        for (std::size_t column = 0; column < screen.cellCodes[row].size(); ++column)
        {
            if (!screen.cellCodes[row][column].empty())
                out += " " + std::to_string(column) + "=" + screen.cellCodes[row][column];
        }
        out += "\n";
    }
    return out;
}

class RecordingTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(RecordingTest, MatchesTheReferenceInAnyChunking)
{
    const auto bytes = load(GetParam());
    ASSERT_FALSE(bytes.empty());
    const auto expected = text(replay::reference(bytes, 80, 24));
    const auto reference = replay::reference(bytes, 80, 24);
    for (std::size_t chunk : {std::size_t{65536}, std::size_t{4096}, std::size_t{7}, std::size_t{1}})
    {
        const auto ours = replay::run(bytes, chunk, misc::gridSize(80, 24));
        EXPECT_EQ(text(ours), expected) << "chunks of " << chunk;
        EXPECT_EQ(cells(ours), cells(reference)) << "chunks of " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, RecordingTest, ::testing::Values("vim.bin", "less.bin", "top.bin"),
                         [](const ::testing::TestParamInfo<const char*>& c) {
                             std::string name = c.param;
                             return name.substr(0, name.find('.'));
                         });

TEST(Replay, FormatsRowsCursorAndAttributes)
{
    const auto screen = replay::run("\x1b[1;31mred\x1b[m plain\r\n\x1b[4mu\x1b[m", 3, misc::gridSize(20, 3));
    EXPECT_EQ(replay::format(screen),
              "red plain\nu\n\ncursor: 1,1\nattributes:\n0: 0-2 fg1=#990000,B\n1: 0-0 U\n");
}

} // namespace
