/*
 * Checks the environment handed to an ssh child and to a local shell: each holds exactly the names
 * its builder adds, with the values taken from preferences, the process environment and the
 * bundle. Then checks the version handshake of `OpenSSHClient`, which always replies, tells its
 * delegate the helper's description and, on refusal, the download text. Last, it checks how
 * `OpenSSHLogging::log` sorts stderr lines into the last error and the fatal message, and on which
 * thread each lands.
 */
#include <VelkSessions/LocalShell.hpp>
#include <VelkSessions/OpenSSHLauncher.hpp>

#include <VelkAppCore/Globals.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Foundation/UserDefaults.hpp>
#include <Misc/ShellString.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace
{

using namespace velk::sessions;
using logging::Level;

// Collects the names alone, so a test can compare the exact set an environment holds.
std::set<std::string> keys(const xpc::Dictionary& environment)
{
    std::set<std::string> names;
    for (const auto& [name, value] : environment)
        names.insert(name);
    return names;
}

// `HOME` is a temporary folder and `SSH_AUTH_SOCK` is unset, so the bare environment holds only
// the three entries the builder always adds.
TEST(OpenSSHEnvironment, HoldsOnlyItsOwnEntries)
{
    velk::test::TempDir home;
    velk::test::ScopedEnv env{{"HOME", home.path().c_str()}, {"SSH_AUTH_SOCK", nullptr}};
    auto defaults = foundation::UserDefaults::inMemory();
    velk::profiles::VelkPreferences preferences(*defaults, home.path());

    auto bare = openSSHEnvironment(false, std::nullopt, preferences);
    EXPECT_EQ(keys(bare), (std::set<std::string>{"SSH_ASKPASS", "SSH_ASKPASS_REQUIRE",
                                                 "OBJC_DISABLE_INITIALIZE_FORK_SAFETY"}));
    EXPECT_EQ(bare["SSH_ASKPASS_REQUIRE"], "force");
    // Beside our own executable's libexec folder, whatever folder we were started from.
    EXPECT_TRUE(bare["SSH_ASKPASS"].ends_with("/libexec/velk-shell/AskPass")) << bare["SSH_ASKPASS"];
    // The path is normalised: no ".." survives between the executable's folder and libexec.
    EXPECT_EQ(bare["SSH_ASKPASS"].find(".."), std::string::npos);

    {
        // Restored when the block ends, so the localised case below runs without an agent socket.
        velk::test::ScopedEnv agent{{"SSH_AUTH_SOCK", "/run/agent.sock"}};
        auto inherited = openSSHEnvironment(false, "xterm-256color", preferences);
        EXPECT_EQ(inherited["SSH_AUTH_SOCK"], "/run/agent.sock");
        EXPECT_EQ(inherited["TERM"], "xterm-256color");

        // The custom socket wins, with "~/" expanded to the home folder.
        preferences.setCustomAuthAgentUnixSock("~/agent/socket");
        // The preference now wins over the `SSH_AUTH_SOCK` still set in the environment.
        auto custom = openSSHEnvironment(false, std::nullopt, preferences);
        EXPECT_EQ(custom["SSH_AUTH_SOCK"], misc::expandingTilde("~") + "/agent/socket");
        EXPECT_FALSE(custom["SSH_AUTH_SOCK"].starts_with("~"));
    }

    // With a locale in the environment and `true` passed, at least one of `LANG` or `LC_CTYPE`
    // must be present.
    velk::test::ScopedEnv locale{{"LC_ALL", "C.UTF-8"}};
    auto localised = openSSHEnvironment(true, std::nullopt, preferences);
    EXPECT_TRUE(localised.count("LANG") || localised.count("LC_CTYPE"));
}

// A bundle made from an empty folder has no version, so `TERM_PROGRAM_VERSION` is left out and
// three entries remain.
TEST(LocalShellEnvironment, HoldsOnlyItsOwnEntries)
{
    velk::test::TempDir bundleFolder;
    auto withoutVersion = foundation::MainBundle::forExecutableDirectory(bundleFolder.path());
    auto bare = localShellEnvironment(std::nullopt, false, withoutVersion);
    EXPECT_EQ(keys(bare),
              (std::set<std::string>{"OBJC_DISABLE_INITIALIZE_FORK_SAFETY", "TERM_PROGRAM", "COLORTERM"}));
    EXPECT_EQ(bare["COLORTERM"], "truecolor");
    EXPECT_EQ(bare["TERM_PROGRAM"], "Apple_Terminal");

    // The test program runs as the application: its Info.plist lies beside it.
    auto application = foundation::MainBundle::shared();
    ASSERT_TRUE(application.bundleVersion());
    auto full = localShellEnvironment("xterm-256color", false, application);
    EXPECT_EQ(full["TERM_PROGRAM_VERSION"], *application.bundleVersion());
    EXPECT_EQ(full["TERM"], "xterm-256color");
    // The three bare entries plus `TERM_PROGRAM_VERSION` and `TERM` make 5.
    EXPECT_EQ(keys(full).size(), 5u);
}

// --- The handshake ----------------------------------------------------------------------------------

class RecordingDelegate : public OpenSSHClientDelegate
{
  public:
    // Records each delegate call as text, in order.
    void didCheckHelperVersion(const std::string& description) override
    {
        calls.push_back("version " + description);
    }
    void didFailToLaunch(const std::string& message) override { calls.push_back("fail " + message); }
    std::vector<std::string> calls;
};

// Cases: 6.0 and 6.2 are accepted, while 5.9, 0 and NaN are refused. The reply arrives before
// `checkProtocolVersion` returns, since it is checked right after. The description is always told
// first, and a refusal adds the download text as a second call.
TEST(OpenSSHClient, AcceptsSixAndAboveAndAlwaysReplies)
{
    struct Case
    {
        double version;
        bool accepted;
    };
    for (auto c : {Case{6.0, true}, Case{6.2, true}, Case{5.9, false}, Case{0, false}, Case{NAN, false}})
    {
        SCOPED_TRACE(c.version);
        auto delegate = std::make_shared<RecordingDelegate>();
        OpenSSHClient client(delegate, nullptr);
        std::optional<bool> reply;
        client.checkProtocolVersion(c.version, "Embeded Helper", [&](bool accepted) { reply = accepted; });
        ASSERT_EQ(reply, c.accepted);
        ASSERT_GE(delegate->calls.size(), 1u);
        EXPECT_EQ(delegate->calls[0], "version Embeded Helper");
        if (c.accepted)
            EXPECT_EQ(delegate->calls.size(), 1u);
        else
            EXPECT_EQ(delegate->calls.at(1),
                      "fail Version outdated, please download and install the latest version of Velk Helper "
                      "from our website: " +
                          velk::app::helperDownloadPageURL());
    }

    // A launcher that is gone gets no calls, and the helper still gets its answer.
    std::optional<bool> reply;
    // An empty weak pointer plays a launcher that is gone: nothing is told, yet the reply still
    // comes, and a launch failure goes through without a delegate.
    OpenSSHClient orphan(std::weak_ptr<OpenSSHClientDelegate>(), nullptr);
    orphan.checkProtocolVersion(5.9, "", [&](bool accepted) { reply = accepted; });
    EXPECT_EQ(reply, false);
    orphan.didFailToLaunchWithError("ignored");
}

// --- OpenSSHLogging -----------------------------------------------------------------------------------

class Conformer : public OpenSSHLogging, public std::enable_shared_from_this<Conformer>
{
  public:
    // Gives `OpenSSHLogging` the state its `log` reads and writes. Its logger takes Info and
    // above, so Debug lines are dropped. `shared_from_this` needs the object made by
    // `make_shared`, as every use here does.
    const logging::Logger* logger() const override { return &logger_; }
    std::optional<std::string> lastErrorMessage() const override { return lastError; }
    void setLastErrorMessage(std::optional<std::string> message) override { lastError = std::move(message); }
    std::optional<std::string> fatalMessage() const override { return fatal; }
    void setFatalMessage(std::optional<std::string> message) override { fatal = std::move(message); }
    std::weak_ptr<OpenSSHLogging> loggingReference() override { return shared_from_this(); }

    std::vector<logging::Record> records;
    std::optional<std::string> lastError, fatal;

  private:
    logging::Logger logger_{"test",
                            std::make_shared<logging::CallbackHandler>(
                                [this](const logging::Record& record) { records.push_back(record); }),
                            Level::Info};
};

TEST(OpenSSHLogging, ErrorsReplaceCriticalsStayBlanksChangeNothing)
{
    struct Step
    {
        Level level;
        const char* message;
        const char* lastError; // afterwards, "" for none
        const char* fatal;
    };
    // Traced: Debug is dropped and Warning changes nothing. The two errors are trimmed and each
    // replaces the last one. A blank critical is ignored. The first real critical becomes fatal,
    // and a second one does not replace it. A blank error leaves everything as it was.
    const Step steps[] = {
        {Level::Debug, "below the logger", "", ""},
        {Level::Warning, "warned", "", ""},
        {Level::Error, "  first error\n", "first error", ""},
        {Level::Error, "second error", "second error", ""},
        {Level::Critical, " \r\n\t ", "second error", ""},
        {Level::Critical, "\nfirst critical ", "second error", "first critical"},
        {Level::Critical, "second critical", "second error", "first critical"},
        {Level::Error, "\n\n", "second error", "first critical"},
    };
    auto conformer = std::make_shared<Conformer>();
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.message);
        conformer->log(step.level, step.message, "stderr");
        // The last error is set on the main thread, so it is drained before checking.
        dispatch::drainMain();
        EXPECT_EQ(conformer->lastError.value_or(""), step.lastError);
        EXPECT_EQ(conformer->fatal.value_or(""), step.fatal);
    }
    // Everything at or above the logger's level reached it, with its source.
    ASSERT_EQ(conformer->records.size(), std::size(steps) - 1);
    EXPECT_EQ(conformer->records[0].source, "stderr");
    // The logger gets the message untrimmed; trimming applies only to the stored error.
    EXPECT_EQ(conformer->records[1].message, "  first error\n");

    // From another thread: the error arrives on the main thread later, the critical before log() returns.
    auto other = std::make_shared<Conformer>();
    // Read on the worker right after `log` returns, to show the critical was already stored by
    // then.
    std::optional<std::string> seenAfterwards;
    std::thread worker([&] {
        other->log(Level::Critical, "from a queue");
        seenAfterwards = other->fatal;
    });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return other->fatal.has_value(); }));
    worker.join();
    EXPECT_EQ(seenAfterwards, "from a queue");
}

} // namespace
