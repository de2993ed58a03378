/*
 * Tests Observable<T>, which holds a value and calls each observer with the old and new values
 * when set() changes it. observe() returns an ObserverToken whose scope end, move or reset ends
 * the observation. Observers may remove themselves or others during a call, and a token may
 * outlive the property it watches.
 */
#include "Foundation/Observable.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using foundation::Observable;
using foundation::ObserverToken;

namespace
{

TEST(Observable, TellsObserversOfRealChangesWithOldAndNewValues)
{
    Observable<std::string> title("first");
    std::vector<std::string> first, second;
    auto a = title.observe([&](const std::string& o, const std::string& n) { first.push_back(o + ">" + n); });
    auto b =
        title.observe([&](const std::string& o, const std::string& n) { second.push_back(o + ">" + n); });

    title.set("second");
    // An equal value triggers no call, so each observer logs only two changes.
    title.set("second"); // unchanged: nobody hears of it
    title.set("third");

    const std::vector<std::string> expected{"first>second", "second>third"};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(title.value(), "third");
}

TEST(Observable, ObservationEndsWithItsToken)
{
    Observable<int> count(0);
    int calls = 0;
    {
        auto token = count.observe([&](int, int) { ++calls; });
        count.set(1);
    }
    count.set(2);
    EXPECT_EQ(calls, 1);

    ObserverToken kept = count.observe([&](int, int) { ++calls; });
    // Moving transfers the observation: the moved-from token is inactive, the new one still hears
    // set(3), and its reset silences set(4).
    ObserverToken moved = std::move(kept);
    EXPECT_FALSE(kept.active());
    count.set(3);
    moved.reset();
    count.set(4);
    EXPECT_EQ(calls, 2);
}

TEST(Observable, AnObserverMayRemoveItselfAndOthersWhileBeingCalled)
{
    Observable<int> value(0);
    ObserverToken self, other;
    std::vector<std::string> calls;
    self = value.observe([&](int, int n) {
        calls.push_back("self " + std::to_string(n));
        // Removal takes effect within the same round: other was reset before its turn, so set(1)
        // skips it and set(2) reaches nobody.
        self.reset();
        other.reset();
    });
    other = value.observe([&](int, int n) { calls.push_back("other " + std::to_string(n)); });

    value.set(1);
    value.set(2);
    // `other` was removed before its turn in the first round.
    EXPECT_EQ(calls, std::vector<std::string>{"self 1"});
}

TEST(Observable, TokenMayOutliveTheProperty)
{
    ObserverToken token;
    {
        auto value = std::make_unique<Observable<int>>(0);
        token = value->observe([](int, int) {});
    }
    token.reset(); // must not touch the destroyed property
    SUCCEED();
}

} // namespace
