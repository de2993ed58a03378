// Runs under tests/run-with-keyring.sh, in a program of its own: it stops, kills and restarts the
// keyring daemon of its private bus, which the other keychain tests share.
#include <Security/Keychain.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string output(const std::string& command)
{
    std::string text;
    if (std::FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

// The pid of the process that owns the Secret Service's name on the bus, 0 when none does.
pid_t keyringPid()
{
    const auto reply =
        output("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
               "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets "
               "2>/dev/null");
    const auto at = reply.find("uint32 ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(reply.substr(at + 7)));
}

template <class Condition>
bool waitUntil(Condition condition, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (!condition())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A keyring daemon of our own, unlocked with the password the wrapper's daemon used, so it opens the
// same login collection.
pid_t startKeyring()
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::execl("/bin/sh", "sh", "-c",
                "printf velk-test-keyring | exec gnome-keyring-daemon --foreground --unlock "
                "--components=secrets >/dev/null 2>&1",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

TEST(SecretServiceKeychainFaults, AStoppedKeyringHoldsNoCallerAndARestartedOneIsUsed)
{
    constexpr auto Deadline = 100ms;
    auto keychain = security::makeSecretServiceKeychain(Deadline);
    const security::InternetPasswordKey key{"faults.test", 22, "alice"};
    ASSERT_TRUE(
        waitUntil([&] { return keychain->storeInternetPassword(key, "l", "SSH password", "kept"); }, 30s));
    const pid_t daemon = keyringPid();
    ASSERT_GT(daemon, 0);

    // Stopped: every call comes back within the deadline, the first one included.
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    std::chrono::milliseconds longest{0};
    auto timed = [&](auto call) {
        const auto start = Clock::now();
        call();
        longest =
            std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    };
    for (int i = 0; i < 5; ++i)
    {
        timed([&] { EXPECT_FALSE(keychain->findInternetPassword(key)); });
        timed([&] { EXPECT_FALSE(keychain->storeGenericPassword("s", "a", "l", "d", "v")); });
    }
    ::kill(daemon, SIGCONT);
    // Bounded by the deadline, not by the stopped daemon (which held a caller for most of a minute); the
    // margin is for a loaded machine's scheduling.
    EXPECT_LT(longest, Deadline * 20);
    std::printf("longest hold of a call with the keyring stopped: %lld ms\n",
                static_cast<long long>(longest.count()));
    // Running again: answered again.
    EXPECT_TRUE(waitUntil([&] { return keychain->findInternetPassword(key).has_value(); }, 30s));

    // Killed and started anew: the running keychain opens a session with the new daemon.
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    // Nothing calls the keychain in between: a call would start a locked daemon through bus activation.
    ASSERT_TRUE(waitUntil([&] { return keyringPid() == 0; }, 30s));
    const pid_t restarted = startKeyring();
    ASSERT_TRUE(waitUntil([&] { return keyringPid() != 0; }, 30s));
    EXPECT_TRUE(waitUntil(
        [&] {
            auto found = keychain->findInternetPassword(key);
            return found && found->value == "kept";
        },
        30s));
    ::kill(restarted, SIGTERM);
    ::waitpid(restarted, nullptr, 0);
}

} // namespace
