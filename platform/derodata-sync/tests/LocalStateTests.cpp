#include "LocalState.hpp"

#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{

using derodata::sync::LocalState;

constexpr int Rows = 300;

std::size_t countObjects(const LocalState& state, velk::Expected<void>& result)
{
    std::size_t n = 0;
    result = state.forEachObject([&](std::string_view, std::string_view, std::int64_t) { ++n; });
    return n;
}

// A read that stops on a damaged page must fail, not hand back the rows before it as the whole state:
// the engine would take the missing objects for ones never recorded.
TEST(LocalState, ReadOfADamagedStateFailsInsteadOfEndingEarly)
{
    velk::test::TempDir dir;
    const auto file = dir / "state.sqlite";
    {
        auto state = LocalState::open(file);
        ASSERT_TRUE(state) << state.error().description();
        ASSERT_TRUE((*state)->begin());
        for (int i = 0; i < Rows; ++i)
            ASSERT_TRUE((*state)->putObject("object-" + std::to_string(i), std::string(1000, 'r'), i));
        ASSERT_TRUE((*state)->commit());
    }
    {
        auto state = LocalState::open(file);
        ASSERT_TRUE(state);
        velk::Expected<void> read;
        EXPECT_EQ(countObjects(**state, read), std::size_t{Rows});
        EXPECT_TRUE(read);
    }

    // The schema is on the first page; the rows' pages at the end of the file are overwritten.
    const auto size = std::filesystem::file_size(file);
    ASSERT_GT(size, std::uintmax_t{64 * 1024});
    {
        std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
        const std::string garbage(size - size / 2 / 4096 * 4096, '\xff');
        damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    auto state = LocalState::open(file);
    ASSERT_TRUE(state) << state.error().description();
    velk::Expected<void> read;
    const auto seen = countObjects(**state, read);
    EXPECT_LT(seen, std::size_t{Rows});
    EXPECT_FALSE(read) << seen << " rows read as the whole state";
}

} // namespace
