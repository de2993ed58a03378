#include "src/EchoWait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vavudud::view::testing
{
namespace
{

using namespace std::chrono_literals;

// A clock that moves 100 us at every look and a poll that records what it was asked: whether the loop
// slept (a wait other than 0) and for how long.
class EchoWaitTest : public ::testing::Test
{
  protected:
    EchoWait wait{1000us, [this] { return now += 100us; }};
    EchoWait::Clock::time_point now{};
    std::vector<int> asked;
    // The poll finds something ready at this call (counted from 0); none: never.
    int readyAt = -1;

    int poll(int timeoutMs)
    {
        asked.push_back(timeoutMs);
        return static_cast<int>(asked.size()) - 1 == readyAt ? 1 : 0;
    }
    int iterate(int timeoutMs)
    {
        asked.clear();
        return wait.poll(timeoutMs, [this](int ms) { return poll(ms); });
    }
    [[nodiscard]] bool slept() const
    {
        return std::any_of(asked.begin(), asked.end(), [](int ms) { return ms != 0; });
    }
};

TEST_F(EchoWaitTest, WithoutTypedBytesTheLoopSleepsAsItAsked)
{
    EXPECT_EQ(iterate(-1), 0);
    EXPECT_EQ(asked, (std::vector<int>{-1}));
    EXPECT_EQ(iterate(7), 0);
    EXPECT_EQ(asked, (std::vector<int>{7}));
}

TEST_F(EchoWaitTest, WhatBecomesReadyEndsTheWaitWithoutASleep)
{
    wait.expect();
    readyAt = 3;
    EXPECT_EQ(iterate(-1), 1);
    EXPECT_EQ(asked, (std::vector<int>{0, 0, 0, 0}));
    // Another event first (input, say): the echo is still awaited awake.
    readyAt = 1;
    EXPECT_EQ(iterate(-1), 1);
    EXPECT_FALSE(slept());
}

TEST_F(EchoWaitTest, AnEchoNotInTimeLetsTheLoopSleepAndLaterKeysWaitAsleep)
{
    wait.expect();
    EXPECT_EQ(iterate(-1), 0);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), -1) << "after the patience the loop sleeps until something comes";
    EXPECT_LE(asked.size(), 12U) << "about a millisecond of looks, no more";
    wait.arrived();

    // A remote host's echo comes late every time: the next key is not waited for awake.
    wait.expect();
    EXPECT_EQ(iterate(-1), 0);
    EXPECT_EQ(asked, (std::vector<int>{-1}));

    // Once an echo comes within the patience again, the key after it is.
    wait.arrived();
    wait.expect();
    readyAt = 2;
    EXPECT_EQ(iterate(-1), 1);
    EXPECT_FALSE(slept());
}

TEST_F(EchoWaitTest, ATimerDueBeforeThePatienceEndsTheWaitOnTime)
{
    wait = EchoWait{5000us, [this] { return now += 100us; }};
    wait.expect();
    // The loop would sleep 2 ms for its next timer: the looks stop there, and the last poll waits for
    // nothing more.
    EXPECT_EQ(iterate(2), 0);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), 0);
    EXPECT_LE(asked.size(), 22U);
    // A loop that was not meant to sleep is never held.
    EXPECT_EQ(iterate(0), 0);
    EXPECT_EQ(asked, (std::vector<int>{0}));
}

} // namespace
} // namespace vavudud::view::testing
