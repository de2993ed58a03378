#pragma once
// What the sessions' end-to-end tests share: a helper bundle in throwaway folders (its Info.plist
// optionally saying another version) and a terminal tab stand-in with a real Terminal.

#include "EndToEnd.hpp"

#include <VelkSessions/ShellInterface.hpp>

#include <VavuDudEngine/Terminal.hpp>
#include <Xpc/Socket.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Misc/GridSize.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace sessions::test
{

namespace fs = std::filesystem;

// The helper and its neighbours copied into a bundle folder, and a private runtime folder.
class HelperBundle
{
  public:
    // `shortVersion` replaces the helper's "6.2" in its Info.plist when given.
    explicit HelperBundle(const std::vector<const char*>& programs, const char* shortVersion = nullptr)
        : runtime_(e2e::makeTemporaryFolder("velk-runtime")), bundle_(e2e::makeTemporaryFolder("velk-bundle"))
    {
        fs::copy_file(VELK_TEST_HELPER, bundle_ / e2e::ServiceName);
        for (const char* program : programs)
            e2e::copyIntoBundle(program, bundle_);
        std::ifstream in(VELK_TEST_INFO_PLIST);
        std::stringstream text;
        text << in.rdbuf();
        auto info = text.str();
        if (shortVersion)
        {
            const std::string from = "<string>6.2</string>";
            info.replace(info.find(from), from.size(), std::string("<string>") + shortVersion + "</string>");
        }
        std::ofstream(bundle_ / "Info.plist") << info;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    ~HelperBundle()
    {
        e2e::stopHelper({}, helper_);
        std::error_code ignored;
        fs::remove_all(runtime_, ignored);
        fs::remove_all(bundle_, ignored);
    }
    HelperBundle(const HelperBundle&) = delete;
    HelperBundle& operator=(const HelperBundle&) = delete;

    // Starts the helper and waits until its service answers.
    bool start()
    {
        auto pid = e2e::startHelper(bundle_);
        if (!pid)
            return false;
        helper_ = *pid;
        auto socketPath = xpc::servicePath(e2e::ServiceName).value_or("");
        auto deadline = std::chrono::steady_clock::now() + e2e::Patience;
        while (std::chrono::steady_clock::now() < deadline)
        {
            velk::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
            if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                return true;
            if (::waitpid(helper_, nullptr, WNOHANG) == helper_)
            {
                helper_ = -1;
                return false;
            }
            ::poll(nullptr, 0, 10);
        }
        return false;
    }
    [[nodiscard]] pid_t helper() const { return helper_; }
    [[nodiscard]] const fs::path& bundle() const { return bundle_; }

  private:
    fs::path runtime_, bundle_;
    pid_t helper_ = -1;
};

// The terminal tab as far as a session sees it: a real Terminal fed on the session's reader queue, whatever
// it types written back to the session, every other report recorded as a line of text (main thread).
class TabStandIn : public velk::sessions::ShellDelegate,
                   public vavudud::TerminalDelegate,
                   public std::enable_shared_from_this<TabStandIn>
{
  public:
    using Bytes = velk::sessions::Bytes;

    // Main thread. Without a terminal the bytes are only collected.
    void makeTerminal(winsize size)
    {
        terminal_ = vavudud::Terminal::create(vavudud::Theme{}, vavudud::CursorShape::block,
                                              vavudud::Font{"Mono", 12}, size, false, weak_from_this());
    }

    // --- ShellDelegate
    void shellDidReceive(velk::sessions::ShellInterface&, const Bytes& data) override
    {
        {
            std::lock_guard lock(mutex_);
            received_.append(data.begin(), data.end());
        }
        if (terminal_)
            terminal_->receive(std::string(data.begin(), data.end()));
    }
    void shellDidStartWithName(velk::sessions::ShellInterface&, const std::string& name) override
    {
        events.push_back("start " + name);
    }
    void shellDidTerminateCleanly(velk::sessions::ShellInterface&, bool cleanly) override
    {
        events.push_back(cleanly ? "clean" : "unclean");
    }
    void shellDidChangeTitle(velk::sessions::ShellInterface&, const std::string&) override {}
    void shellIsPromptingForPassword(velk::sessions::ShellInterface&, bool prompting) override
    {
        events.push_back(prompting ? "prompting" : "not prompting");
    }
    void shellDidFailWithMessage(velk::sessions::ShellInterface&, const std::string& message) override
    {
        events.push_back("fail " + message);
    }
    void setIsFirstDeal(bool) override {}

    // --- TerminalDelegate: typed bytes go to the session.
    void terminalSend(vavudud::Terminal&, std::string_view bytes) override
    {
        if (auto target = shell.lock())
            target->write(Bytes(bytes.begin(), bytes.end()));
    }

    // Test side.
    std::string received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t receivedSize()
    {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    bool has(const std::string& event) const
    {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    long count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
    bool waitFor(const std::string& event)
    {
        return dispatch::runMainUntil([&] { return has(event); }, e2e::Patience);
    }
    // Waits until the screen holds `text`.
    bool screenShows(const std::string& text)
    {
        return dispatch::runMainUntil([&] { return terminal_->contents().find(text) != std::string::npos; },
                                      e2e::Patience);
    }
    // Types as the user would: through the terminal, which hands the bytes to the session.
    void type(const std::string& text) { terminal_->send(text); }

    std::weak_ptr<velk::sessions::ShellInterface> shell;
    std::vector<std::string> events;

  private:
    std::shared_ptr<vavudud::Terminal> terminal_;
    std::mutex mutex_;
    std::string received_;
};

// Waits for a shell's first output (its prompt): text typed before the session has started is dropped,
// and on a busy machine the launch through the helper can take a while.
inline bool waitForFirstOutput(const vavudud::Terminal& terminal)
{
    return dispatch::runMainUntil(
        [&] {
            auto text = terminal.contents();
            return std::any_of(text.begin(), text.end(),
                               [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
        },
        e2e::Patience);
}

} // namespace sessions::test
