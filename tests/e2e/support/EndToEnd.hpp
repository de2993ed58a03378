#pragma once
// What every end-to-end test needs on the application's side: a record of what arrived, the client of a
// worker launch, throwaway folders for the helper's bundle and runtime, and the helper's start and stop.

#include <VelkCore/UniqueFd.hpp>
#include <VelkHelper/ProcessTable.hpp>
#include <VelkHelper/Spawn.hpp>
#include <VelkXPC/Protocols.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e
{

// How long a test waits for another process before it gives up; only a failing test waits this long.
inline constexpr std::chrono::seconds Patience{30};

inline constexpr const char* ServiceName = "Q7RM2XZK4P.io.velkssh.VelkHelperBeta";
inline constexpr const char* WorkerName = "io.velkssh.openssh";
// The worker loads it from beside itself, as installed.
inline constexpr const char* WorkerKeyModuleName = "io.velkssh.openssh-keys.so";

// Copies a built program into a bundle folder; the worker takes its key module along from beside it.
inline void copyIntoBundle(const std::filesystem::path& program, const std::filesystem::path& bundle)
{
    std::filesystem::copy_file(program, bundle / program.filename());
    if (program.filename() == WorkerName)
        std::filesystem::copy_file(program.parent_path() / WorkerKeyModuleName, bundle / WorkerKeyModuleName);
}

// What arrived from the other processes, in order, as lines of text. Filled on any thread.
class Events
{
  public:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // Waits until `event` is the latest arrival.
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = Patience)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !events_.empty() && events_.back() == event; });
    }
    bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = Patience)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const auto& e) { return e.starts_with(prefix); });
        });
    }
    // The arrivals that start with one of `kinds`, in order.
    std::vector<std::string> of(std::initializer_list<std::string_view> kinds)
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> picked;
        for (const auto& e : events_)
            if (std::any_of(kinds.begin(), kinds.end(), [&](std::string_view k) { return e.starts_with(k); }))
                picked.push_back(e);
        return picked;
    }
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::string last()
    {
        std::lock_guard lock(mutex_);
        return events_.empty() ? "" : events_.back();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// The application's side of a worker launch. Called on the connection's queue.
class LaunchClient final : public velkxpc::OpenSSHClientProtocol
{
  public:
    explicit LaunchClient(bool accepts = true) : accepts_(accepts) {}
    void checkProtocolVersion(double, std::string, xpc::Reply<bool> result) override
    {
        events.add("version");
        result(accepts_);
    }
    void didFailToLaunchWithError(std::string message) override
    {
        events.add("didFailToLaunchWithError:" + message);
    }
    void didLaunchWithEndpoint(xpc::Endpoint received) override
    {
        {
            std::lock_guard lock(mutex);
            endpoint = std::move(received);
        }
        events.add("didLaunchWithEndpoint");
    }

    Events events;
    std::mutex mutex; // guards endpoint
    xpc::Endpoint endpoint;

  private:
    bool accepts_;
};

// A fresh folder under the system's temporary folder; the test removes it.
inline std::filesystem::path makeTemporaryFolder(const char* name)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data());
}

// Starts the helper program at <bundle>/<ServiceName> with this process's environment plus `extra`.
inline velk::Expected<pid_t> startHelper(const std::filesystem::path& bundle,
                                         const std::vector<std::string>& extra = {})
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), extra.begin(), extra.end());
    auto path = (bundle / ServiceName).string();
    return helper::spawn({.path = path, .arguments = {path}, .environment = environment});
}

// Waits until a connection to the service's socket gets through: the socket file comes a moment
// before the helper listens on it.
inline bool waitForService(const std::string& socketPath, std::chrono::milliseconds timeout = Patience)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    for (auto deadline = std::chrono::steady_clock::now() + timeout;;)
    {
        velk::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        ::poll(nullptr, 0, 10); // no event tells when another process starts listening
    }
}

// Waits up to `patience` for the child to end and reaps it: its wait status; none while it still runs,
// and none at once when it is no child to wait for (reaped already).
inline std::optional<int> waitForExit(pid_t child, std::chrono::milliseconds patience = Patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (int status = 0;; ::poll(nullptr, 0, 5))
    {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child)
            return status;
        if (ended < 0 || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
    }
}

// Ends the connections first, so the helper sees its clients leave, then the helper, if it was started
// (with SIGKILL when it does not end on SIGTERM: a test fails, it does not wait on).
inline void stopHelper(const std::vector<xpc::ConnectionPtr>& connections, pid_t helper)
{
    for (const auto& connection : connections)
        connection->invalidate();
    if (helper > 0)
    {
        ::kill(helper, SIGTERM);
        // A test that ended the helper itself has reaped it already.
        if (!waitForExit(helper) && ::waitpid(helper, nullptr, WNOHANG) == 0)
        {
            ADD_FAILURE() << "the helper did not end on SIGTERM";
            ::kill(helper, SIGKILL);
            ::waitpid(helper, nullptr, 0);
        }
    }
}

// The application group's ".ssh" folder under `dataHome`, where the worker looks for keys and
// known_hosts, with its "privatekey" folder; the group folder is its owner's alone, as ssh insists.
inline std::filesystem::path makeGroupSshFolder(const std::filesystem::path& dataHome)
{
    namespace fs = std::filesystem;
    const fs::path group = dataHome / "Q7RM2XZK4P.io.velkssh.ssh";
    fs::create_directories(group / ".ssh" / "privatekey");
    fs::permissions(group, fs::perms::owner_all);
    return group / ".ssh";
}

// A copy of `key` at <ssh>/privatekey/<name>, readable by its owner alone; returns its path.
inline std::filesystem::path installPrivateKey(const std::filesystem::path& ssh,
                                               const std::filesystem::path& key, const std::string& name)
{
    namespace fs = std::filesystem;
    const fs::path copy = ssh / "privatekey" / name;
    fs::copy_file(key, copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    return copy;
}

// The processes `parent` started and still runs (the helper's workers); none once it is gone.
inline std::vector<pid_t> childrenOf(pid_t parent)
{
    return helper::ProcessTable().childrenOf(parent).value_or(std::vector<pid_t>{});
}

// The application's side of a worker run that takes every report and ignores it and cancels every
// prompt: tests override the calls they watch.
class QuietResponder : public velkxpc::SSHResponding
{
  public:
    void reportAuthenticating() override {}
    void reportJumping() override {}
    void reportConnected() override {}
    void reportLogWithLevel(std::int64_t, std::string) override {}
    void reportHostWithHost(std::string, std::string) override {}
    void reportAuthMethod(std::string) override {}
    void reportIdentity(std::string) override {}
    void reportHostKey(std::string) override {}
    void reportAlgorithm(std::string) override {}
    void reportCipher(std::string, bool) override {}
    void reportConnectInfoWithHost(std::string, std::uint16_t, std::string) override {}
    void reportAttempt(std::int64_t) override {}
    void reportExit(std::int64_t) override {}
    void proxyJump(std::string, xpc::FileHandle, xpc::FileHandle, xpc::FileHandle, xpc::Strings,
                   xpc::Dictionary) override
    {
    }
    void askPassWithPrompt(std::string, bool, xpc::Data,
                           xpc::Reply<std::optional<xpc::Data>, bool> reply) override
    {
        reply(std::nullopt, true);
    }
};

} // namespace e2e
