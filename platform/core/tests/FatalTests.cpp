#include <VelkCore/Fatal.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

void shoutHook(std::string_view message)
{
    const std::string line = "hooked <" + std::string(message) + ">\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void refatalHook(std::string_view message) { velk::fatal("again: {}", message); }

TEST(FatalDeathTest, DefaultHookWritesTheMessageAndAborts)
{
    EXPECT_DEATH(velk::fatal("the cursor row has no line"), "fatal: the cursor row has no line");
    EXPECT_DEATH(velk::fatal("grid size {} {} is outside {}", "columns", 70000, "0...65535"),
                 "fatal: grid size columns 70000 is outside 0...65535");
    // A message is text, never a format: braces pass through unchanged.
    EXPECT_DEATH(velk::fatal(std::string("odd {} {")), "fatal: odd \\{\\} \\{");
}

TEST(FatalDeathTest, InstalledHookReceivesTheMessage)
{
    EXPECT_DEATH(
        {
            velk::setFatalHook(shoutHook);
            velk::fatal("queue {} misused", "io.velkssh.x");
        },
        "hooked <queue io.velkssh.x misused>");
}

TEST(FatalDeathTest, HookThatFailsAgainStillAborts)
{
    EXPECT_DEATH(
        {
            velk::setFatalHook(refatalHook);
            velk::fatal("first");
        },
        "fatal: again: first");
}

TEST(Fatal, SetHookReturnsThePreviousOne)
{
    EXPECT_EQ(velk::setFatalHook(shoutHook), nullptr);
    EXPECT_EQ(velk::setFatalHook(nullptr), &shoutHook);
}

} // namespace
