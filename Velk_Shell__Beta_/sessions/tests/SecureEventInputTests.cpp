/*
 * Drives the secure event input controller with a fake backend that counts enable and disable
 * calls and a fake environment reporting whether the application is active and whether the key
 * window wants secure input. Each test changes the environment, then calls update() or posts an
 * activation notification on the default center, and checks the controller's counter, its menu
 * state and the backend's call counts.
 */
#include <VelkSessions/SecureEventInput.hpp>

#include <Foundation/NotificationCenter.hpp>

#include <gtest/gtest.h>

namespace
{

using namespace velk::sessions;

// Fake backend: count holds net enables; with failNext set, one enable returns -1 without touching
// count; enables and disables count every call.
class Backend final : public SecureEventInputBackend
{
  public:
    int enable() override
    {
        ++enables;
        if (failNext)
        {
            failNext = false;
            return -1;
        }
        ++count;
        return 0;
    }
    int disable() override
    {
        ++disables;
        --count;
        return 0;
    }
    bool isEnabled() const override { return count > 0; }
    int count = 0, enables = 0, disables = 0;
    bool failNext = false;
};

class Environment final : public SecureEventInputEnvironment
{
  public:
    bool isApplicationActive() const override { return active; }
    bool keyWindowRequestsSecureInput() const override { return requesting; }
    bool active = true, requesting = false;
};

// Posts on the default center, which the controller under test watches: the counter changes after
// a post with no update() call.
void post(std::string_view name) { foundation::NotificationCenter::defaultCenter().post(std::string(name)); }

TEST(SecureEventInput, PromptInTheKeyWindowTurnsItOnWhileActive)
{
    Backend backend;
    auto environment = std::make_shared<Environment>();
    SecureEventInput input(backend, false, environment);
    EXPECT_EQ(input.counter(), 0);
    environment->requesting = true;
    input.update();
    EXPECT_EQ(input.counter(), 1);
    // -1 means on only because the key window asks; 1 means on by the preference and 0 means off.
    EXPECT_EQ(input.menuState(), -1); // on, but not by the preference
    input.update();
    // A second update() with nothing changed must not call the backend again.
    EXPECT_EQ(backend.enables, 1) << "nothing changed, nothing called";
    environment->active = false;
    post(ApplicationDidResignActive);
    EXPECT_EQ(input.counter(), 0);
    environment->active = true;
    post(ApplicationDidBecomeActive);
    EXPECT_EQ(input.counter(), 1);
    environment->requesting = false;
    input.update();
    EXPECT_EQ(input.counter(), 0);
    EXPECT_EQ(backend.count, 0);
    EXPECT_EQ(input.menuState(), 0);
}

// The first enable fails, and the same update() tries again: two enable calls, counter 1.
TEST(SecureEventInput, PreferenceKeepsItOnAndAFailedEnableIsTriedAgain)
{
    Backend backend;
    backend.failNext = true;
    auto environment = std::make_shared<Environment>();
    SecureEventInput input(backend, true, environment);
    EXPECT_EQ(input.counter(), 0);
    input.update();
    EXPECT_EQ(input.counter(), 1);
    EXPECT_EQ(backend.enables, 2);
    EXPECT_EQ(input.menuState(), 1);
    input.setEnabledByUserDefaults(false);
    input.update();
    EXPECT_EQ(backend.count, 0);
}

// A disable with nothing enabled reports failure and the count stays at zero.
TEST(CountedSecureEventInput, NeverGoesBelowZero)
{
    CountedSecureEventInput counted;
    EXPECT_NE(counted.disable(), 0);
    EXPECT_EQ(counted.enable(), 0);
    EXPECT_TRUE(counted.isEnabled());
    EXPECT_EQ(counted.disable(), 0);
    EXPECT_FALSE(counted.isEnabled());
}

} // namespace
