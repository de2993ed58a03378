// The ssh run against a real sshd on 127.0.0.1, with a recorder in the application's place.

#include "Collector.hpp"
#include "Sshd.hpp"

#include <OpenSSHWorkerCore/SshRun.hpp>
#include <Security/Envelope.hpp>
#include <VelkCore/CarefulIo.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using worker::testing::Collector;
using worker::testing::makePipe;
using worker::testing::Sshd;

constexpr auto Patience = worker::testing::Patience;

Sshd& sshd()
{
    static Sshd server;
    return server;
}

// The size of a new pipe of this process, and the size it gets when it asks for a megabyte (less where
// the machine refuses).
int pipeSize(bool megabyteAsked)
{
    auto [read, write] = makePipe();
    if (megabyteAsked)
        (void)::fcntl(write.get(), F_SETPIPE_SZ, 1024 * 1024);
    return ::fcntl(write.get(), F_GETPIPE_SZ);
}

// Stands in for the application: records every report as one line of text and answers prompts.
class Recorder : public worker::Reports
{
  public:
    // Returns the answer to a prompt, or nothing to cancel it.
    std::function<std::optional<std::string>(const std::string& prompt)> answer = [](const std::string&) {
        return std::optional<std::string>();
    };
    // What a cancelled prompt's reply says besides no answer (the application's password dialog says
    // cancelled, its passphrase dialog only gives nothing).
    bool cancelledFlag = true;

    void reportAuthenticating() override { add("authenticating"); }
    void reportJumping() override { add("jumping"); }
    void reportConnected() override { add("connected"); }
    void reportLogWithLevel(std::int64_t level, std::string content) override
    {
        std::lock_guard lock(mutex_);
        logs_ += std::to_string(level) + " " + content + "\n";
        if (level == 1)
            events_.push_back("fatal " + content);
        changed_.notify_all();
    }
    void reportHostWithHost(std::string host, std::string ip) override { add("host " + host + " " + ip); }
    void reportAuthMethod(std::string method) override { add("method " + method); }
    void reportIdentity(std::string identity) override { add("identity " + identity); }
    void reportHostKey(std::string hostKey) override
    {
        add("hostkey " + hostKey.substr(0, hostKey.find(' ')));
    }
    void reportAlgorithm(std::string algorithm) override { add("algorithm " + algorithm); }
    void reportCipher(std::string cipher, bool ctos) override
    {
        add(std::string(ctos ? "ctos " : "stoc ") + cipher);
    }
    void reportConnectInfoWithHost(std::string host, std::uint16_t port, std::string user) override
    {
        add("info " + user + "@" + host + ":" + std::to_string(port));
    }
    void reportAttempt(std::int64_t attempt) override { add("attempt " + std::to_string(attempt)); }
    void reportExit(std::int64_t status) override { add("exit " + std::to_string(status)); }
    // As the application does: the hop's ssh in a run of its own, reporting to `hop` (none: the hop's
    // handles are dropped, and the hop fails at once).
    void proxyJump(std::string jump, velk::UniqueFd fin, velk::UniqueFd fout, velk::UniqueFd ferr,
                   std::vector<std::string> params, std::map<std::string, std::string> envs) override
    {
        add("jump " + jump);
        {
            std::lock_guard lock(mutex_);
            jumpParams_ = params;
        }
        if (!hop)
            return;
        worker::RunRequest request{std::move(params), std::move(fin), std::move(fout), std::move(ferr), {},
                                   std::move(envs)};
        auto run = worker::SshRun::start(std::move(request), hopPaths, hop, worker::makePromptKey);
        if (run)
            hopRun = std::move(*run);
        else
            add("hop failed to start: " + run.error().description());
    }
    void askPassWithPrompt(std::string prompt, bool echo, std::vector<std::uint8_t> publicKey,
                           AnswerReply reply) override
    {
        add("prompt " + prompt + (echo ? " [echo]" : ""));
        auto text = answer(prompt);
        if (!text)
            return reply(std::nullopt, cancelledFlag);
        auto key = security::PublicKey::fromData(publicKey);
        ASSERT_TRUE(key);
        auto sealed = key->encrypt(std::vector<std::uint8_t>(text->begin(), text->end()));
        ASSERT_TRUE(sealed);
        reply(std::move(*sealed), false);
    }

    std::vector<std::string> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> jumpParams()
    {
        std::lock_guard lock(mutex_);
        return jumpParams_;
    }

    std::shared_ptr<Recorder> hop;
    worker::RunPaths hopPaths;
    std::unique_ptr<worker::SshRun> hopRun;
    std::string logs()
    {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    bool waitForEvent(const std::string& prefix)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Patience, [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        });
    }

  private:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::string logs_;
    std::vector<std::string> jumpParams_;
};

// One run with its own application-group ".ssh" folder.
class SshRunTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velk-group-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        sshFolder_ = pattern;
        runtime_ = sshFolder_ / "runtime";
        std::filesystem::create_directory(runtime_);
    }
    void TearDown() override
    {
        run_.reset();
        recorder_->hopRun.reset();
        out_.reset();
        err_.reset();
        std::filesystem::remove_all(sshFolder_);
    }

    void trustServer() { std::ofstream(sshFolder_ / "known_hosts") << sshd().knownHostsLine(); }

    std::vector<std::string> keyLogin(const std::string& command, const std::filesystem::path& key)
    {
        return {"-tt",  "-i", key.string(), "-p", std::to_string(sshd().port()), sshd().destination(),
                command};
    }

    void start(std::vector<std::string> arguments, winsize size = {24, 80, 0, 0})
    {
        auto [inRead, inWrite] = makePipe();
        auto [outRead, outWrite] = makePipe();
        auto [errRead, errWrite] = makePipe();
        input_ = std::move(inWrite);
        worker::RunRequest request{
            std::move(arguments),        std::move(inRead), std::move(outWrite), std::move(errWrite), size,
            {{"TERM", "xterm-256color"}}};
        worker::RunPaths paths{sshProgram_, VELK_ASKPASS_PATH, sshFolder_, runtime_};
        for (auto* r = recorder_.get(); r != nullptr; r = r->hop.get())
            r->hopPaths = paths;
        auto run = worker::SshRun::start(std::move(request), paths, recorder_, worker::makePromptKey);
        ASSERT_TRUE(run) << run.error().description();
        run_ = std::move(*run);
        pipeSizes_ = {::fcntl(input_.get(), F_GETPIPE_SZ), ::fcntl(outRead.get(), F_GETPIPE_SZ)};
        out_ = std::make_unique<Collector>(std::move(outRead));
        err_ = std::make_unique<Collector>(std::move(errRead));
    }

    // The events of the given kinds, in the order they came.
    std::vector<std::string> eventsOf(std::initializer_list<std::string_view> kinds)
    {
        std::vector<std::string> picked;
        for (const auto& e : recorder_->events())
            for (auto kind : kinds)
                if (e.rfind(kind, 0) == 0)
                    picked.push_back(e);
        return picked;
    }

    // What the run's private folder left in its runtime folder.
    std::vector<std::string> leftInRuntime() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::filesystem::path sshFolder_, runtime_;
    std::filesystem::path sshProgram_ = "/usr/bin/ssh";
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    velk::UniqueFd input_;
    std::pair<int, int> pipeSizes_; // of the input and the output pipe, once the run has started
    std::unique_ptr<worker::SshRun> run_;
    std::unique_ptr<Collector> out_, err_;
};

TEST_F(SshRunTest, KeyLoginReachesConnectedWithTheReportsInOrder)
{
    trustServer();
    start(keyLogin("echo hello from $USER", sshd().key()));
    ASSERT_TRUE(run_->waitFinished(Patience));
    EXPECT_TRUE(out_->waitForText("hello from"));

    auto events = recorder_->events();
    std::string port = std::to_string(sshd().port());
    std::vector<std::string> expected{"host 127.0.0.1 127.0.0.1",
                                      "info " + sshd().user() + "@127.0.0.1:" + port,
                                      "algorithm",
                                      "stoc",
                                      "ctos",
                                      "hostkey ssh-ed25519",
                                      "authenticating",
                                      "identity " + sshd().key().string(),
                                      "method publickey",
                                      "connected",
                                      "exit 0"};
    ASSERT_EQ(events.size(), expected.size()) << testing::PrintToString(events);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(events[i].rfind(expected[i], 0), 0u) << events[i] << " vs " << expected[i];
    // Debug lines travel as log reports, never on standard error.
    EXPECT_NE(recorder_->logs().find("5 Connecting to 127.0.0.1"), std::string::npos);
    EXPECT_EQ(err_->text().find("debug1"), std::string::npos);
}

TEST_F(SshRunTest, ArgumentsUseTheGroupFolderAndNeverTheUsersOwnFiles)
{
    auto plain = worker::SshRun::sshArguments({"-tt", "host"}, "/run/fifo", "/run/config", sshFolder_);
    EXPECT_EQ(plain, (std::vector<std::string>{"-v", "-E", "/run/fifo", "-F", "/run/config", "-tt", "host"}));
    EXPECT_EQ(worker::SshRun::runConfig("/g/.ssh"), "# The OpenSSH worker's configuration for one run.\n"
                                                    "UserKnownHostsFile \"/g/.ssh/known_hosts\"\n"
                                                    "IdentityFile none\n"
                                                    "Include \"/g/.ssh/config\"\n");

    // The caller's own file stands, with the group folder's known_hosts unless the caller names one.
    auto own =
        worker::SshRun::sshArguments({"-F", "/etc/other", "host"}, "/run/fifo", "/run/config", sshFolder_);
    EXPECT_EQ(
        own, (std::vector<std::string>{"-v", "-E", "/run/fifo", "-o",
                                       "UserKnownHostsFile=\"" + (sshFolder_ / "known_hosts").string() + "\"",
                                       "-o", "IdentityFile=none", "-F", "/etc/other", "host"}));
    auto ownKnownHosts = worker::SshRun::sshArguments({"-F/etc/other", "-oUserKnownHostsFile=/k", "host"},
                                                      "/run/fifo", "/run/config", sshFolder_);
    EXPECT_EQ(
        std::count_if(ownKnownHosts.begin(), ownKnownHosts.end(),
                      [](const std::string& a) { return a.find("UserKnownHostsFile") != std::string::npos; }),
        1);
    // Words after the destination belong to the remote command.
    auto command =
        worker::SshRun::sshArguments({"host", "grep", "-F", "x"}, "/run/fifo", "/run/config", sshFolder_);
    EXPECT_EQ(command[3], "-F");
    EXPECT_EQ(command[4], "/run/config");
}

TEST_F(SshRunTest, PassphraseWrongThenRightCountsAttempts)
{
    trustServer();
    int asked = 0;
    recorder_->answer = [&](const std::string&) {
        return std::optional<std::string>(++asked == 1 ? "not it" : Sshd::LockedPassphrase);
    };
    start(keyLogin("echo unlocked", sshd().lockedKey()));
    ASSERT_TRUE(run_->waitFinished(Patience));
    EXPECT_TRUE(out_->waitForText("unlocked"));
    std::string prompt = "prompt Enter passphrase for key '" + sshd().lockedKey().string() + "': ";
    EXPECT_EQ(eventsOf({"attempt", "prompt", "connected", "exit"}),
              (std::vector<std::string>{"attempt 1", prompt, "attempt 2", prompt, "connected", "exit 0"}));
    // The connect info comes before the first prompt.
    auto events = recorder_->events();
    auto info = std::find_if(events.begin(), events.end(),
                             [](const std::string& e) { return e.rfind("info ", 0) == 0; });
    auto first = std::find_if(events.begin(), events.end(),
                              [](const std::string& e) { return e.rfind("prompt", 0) == 0; });
    EXPECT_LT(info, first);
    // The answer is nowhere in what the run wrote.
    EXPECT_EQ(recorder_->logs().find(Sshd::LockedPassphrase), std::string::npos);
    EXPECT_EQ(err_->text().find(Sshd::LockedPassphrase), std::string::npos);
}

Sshd& passwordSshd()
{
    static Sshd server(Sshd::Options{.passwordLogin = true});
    return server;
}

struct CancelCase
{
    const char* name;
    bool password; // a password prompt of a password server; else the locked key's passphrase
    bool cancelledFlag;
};

class CancelledPrompt : public SshRunTest, public testing::WithParamInterface<CancelCase>
{
};

// Backing out of a prompt ends ssh there: no empty answer goes to the host (a failed login, counted
// against the account), ssh asks nothing more, and the run ends as a failure.
TEST_P(CancelledPrompt, EndsSshWithoutAnAnswerOrAnotherPrompt)
{
    Sshd& server = GetParam().password ? passwordSshd() : sshd();
    std::ofstream(sshFolder_ / "known_hosts") << server.knownHostsLine();
    recorder_->cancelledFlag = GetParam().cancelledFlag;
    const auto logged = server.log().size();
    if (GetParam().password)
        start({"-tt", "-p", std::to_string(server.port()), server.destination(), "true"});
    else
        start(keyLogin("true", server.lockedKey()));
    ASSERT_TRUE(run_->waitFinished(Patience));

    EXPECT_EQ(eventsOf({"prompt"}).size(), 1u) << testing::PrintToString(recorder_->events());
    const auto last = recorder_->events().back();
    EXPECT_TRUE(last.rfind("exit ", 0) == 0 && last != "exit 0") << last;
    EXPECT_EQ(recorder_->logs().find("Permission denied"), std::string::npos) << recorder_->logs();
    // The server has seen the connection go, and no failed login on it.
    EXPECT_TRUE(server.waitForLog(logged, [](std::string_view said) {
        return said.find("Connection closed") != std::string_view::npos ||
               said.find("Connection reset") != std::string_view::npos ||
               said.find("Disconnected from") != std::string_view::npos;
    })) << server.log().substr(logged);
    const auto said = server.log().substr(logged);
    EXPECT_EQ(said.find("Failed "), std::string::npos) << said;
    // ssh's AskPass is let go once ssh has gone: nothing of the run stays in the runtime folder.
    EXPECT_TRUE(leftInRuntime().empty()) << testing::PrintToString(leftInRuntime());
}

INSTANTIATE_TEST_SUITE_P(Prompts, CancelledPrompt,
                         testing::Values(CancelCase{"Password", true, true},
                                         CancelCase{"Passphrase", false, true},
                                         CancelCase{"PassphraseWithNoAnswer", false, false}),
                         [](const testing::TestParamInfo<CancelCase>& c) {
                             return std::string(c.param.name);
                         });

struct HostKeyCase
{
    const char* answer;
    bool connects;
};

class UnknownHostKey : public SshRunTest, public testing::WithParamInterface<HostKeyCase>
{
};

TEST_P(UnknownHostKey, AsksYesOrNoAndTheAnswerDecides)
{
    recorder_->answer = [](const std::string&) { return std::optional<std::string>(GetParam().answer); };
    start(keyLogin("echo in", sshd().key()));
    ASSERT_TRUE(run_->waitFinished(Patience));
    auto prompts = eventsOf({"prompt"});
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_NE(prompts[0].find("(yes/no)? "), std::string::npos) << prompts[0];
    EXPECT_NE(prompts[0].find("[echo]"), std::string::npos);
    EXPECT_EQ(prompts[0].find("fingerprint]"), std::string::npos);

    std::ifstream knownHosts(sshFolder_ / "known_hosts");
    std::string stored((std::istreambuf_iterator<char>(knownHosts)), std::istreambuf_iterator<char>());
    if (GetParam().connects)
    {
        EXPECT_EQ(recorder_->events().back(), "exit 0");
        EXPECT_NE(stored.find("ssh-ed25519"), std::string::npos)
            << "the group folder's known_hosts learns the key";
    }
    else
    {
        EXPECT_EQ(recorder_->events().back(), "exit 255");
        EXPECT_TRUE(recorder_->waitForEvent("fatal Host key verification failed."));
        EXPECT_EQ(stored, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, UnknownHostKey,
                         testing::Values(HostKeyCase{"yes", true}, HostKeyCase{"no", false}));

TEST_F(SshRunTest, RemoteTerminalFollowsTheGridSize)
{
    trustServer();
    start(keyLogin("stty size; read line; stty size", sshd().key()), {24, 80, 0, 0});
    ASSERT_TRUE(out_->waitForText("24 80"));
    run_->changeGridSize({40, 132, 0, 0});
    ASSERT_EQ(::write(input_.get(), "\r", 1), 1);
    EXPECT_TRUE(out_->waitForText("40 132")) << out_->text();
    EXPECT_TRUE(run_->waitFinished(Patience));
}

TEST_F(SshRunTest, TenMegabytesArriveIntact)
{
    trustServer();
    // Text lines: the remote terminal turns each line feed into CR LF, and nothing else.
    std::filesystem::path data = sshFolder_ / "data";
    std::string expected;
    {
        std::ofstream file(data);
        std::uint32_t x = 12345;
        std::string line;
        std::size_t total = 0;
        while (total < 10 * 1024 * 1024)
        {
            line.clear();
            for (int i = 0; i < 99; ++i)
            {
                x = x * 1103515245 + 12345;
                line += static_cast<char>('!' + (x >> 16) % 94);
            }
            file << line << '\n';
            expected += line + "\r\n";
            total += line.size() + 1;
        }
    }
    start(keyLogin("cat '" + data.string() + "'", sshd().key()));
    ASSERT_TRUE(run_->waitFinished(Patience));
    ASSERT_TRUE(out_->waitFor([&](const std::string& t) { return t.size() >= expected.size(); }));
    EXPECT_TRUE(out_->text() == expected)
        << "got " << out_->text().size() << " bytes, expected " << expected.size();
    // ssh writes the output pipe itself and gets room in it; the input passes through the worker.
    EXPECT_EQ(pipeSizes_, std::make_pair(pipeSize(false), pipeSize(true)));
}

TEST_F(SshRunTest, TerminateEndsSshAndReportsTheExit)
{
    trustServer();
    start(keyLogin("echo started; sleep 60", sshd().key()));
    ASSERT_TRUE(out_->waitForText("started"));
    auto asked = std::chrono::steady_clock::now();
    run_->terminate();
    ASSERT_TRUE(run_->waitFinished(Patience));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, worker::SshRun::TerminateGrace + 2s);
    EXPECT_EQ(recorder_->events().back(), "exit 0");
    EXPECT_TRUE(out_->waitEnd()) << "the run lets go of the application's handles";
    EXPECT_EQ(leftInRuntime(), std::vector<std::string>{});
}

TEST_F(SshRunTest, WithoutATerminalSshGetsTheApplicationsHandles)
{
    // Every byte value, control characters included: a terminal on the way would change some of them.
    trustServer();
    std::string bytes;
    for (int round = 0; round < 64; ++round)
        for (int b = 0; b < 256; ++b)
            bytes += static_cast<char>(b);
    start({"-T", "-i", sshd().key().string(), "-p", std::to_string(sshd().port()), sshd().destination(),
           "cat"});
    ASSERT_TRUE(velk::writeAll(input_.get(), bytes));
    input_.reset(); // the end of input reaches cat, which ends
    ASSERT_TRUE(run_->waitFinished(Patience));
    EXPECT_TRUE(out_->waitEnd());
    EXPECT_TRUE(out_->text() == bytes) << "got " << out_->text().size() << " bytes";
    EXPECT_EQ(eventsOf({"connected", "exit"}), (std::vector<std::string>{"connected", "exit 0"}));
    EXPECT_EQ(leftInRuntime(), std::vector<std::string>{});
    // ssh reads and writes the application's pipes itself: they get the room a stream needs to keep ssh
    // busy, when this machine grants it.
    EXPECT_EQ(pipeSizes_, std::make_pair(pipeSize(true), pipeSize(true)));
}

struct TerminalCase
{
    const char* name;
    std::vector<std::string> arguments;
    bool terminal;
};

class WantsTerminal : public testing::TestWithParam<TerminalCase>
{
};

TEST_P(WantsTerminal, AsSshDecides)
{
    EXPECT_EQ(worker::SshRun::wantsTerminal(GetParam().arguments), GetParam().terminal);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, WantsTerminal,
    testing::Values(TerminalCase{"InteractiveLogin", {"-p", "22", "host"}, true},
                    TerminalCase{"Command", {"host", "ls", "-l"}, false},
                    TerminalCase{"CommandWithT", {"-t", "host", "ls"}, true},
                    TerminalCase{"ForcedWithTT", {"-tt", "host", "ls"}, true},
                    TerminalCase{"NoTerminal", {"-T", "host"}, false},
                    TerminalCase{"LastOfTAndTWins", {"-t", "-T", "host", "top"}, false},
                    TerminalCase{"OptionAfterTheDestination", {"host", "-t", "top"}, true},
                    TerminalCase{"Subsystem", {"-s", "host", "sftp"}, false},
                    TerminalCase{"NoSession", {"-N", "-L", "8080:localhost:80", "host"}, false},
                    TerminalCase{"StdioForward", {"-W", "inner:22", "jump"}, false},
                    TerminalCase{"RequestTtyNo", {"-o", "RequestTTY=no", "host"}, false},
                    TerminalCase{"RequestTtyForce", {"-oRequestTTY force", "host", "ls"}, true},
                    TerminalCase{"RemoteCommandOption", {"-o", "RemoteCommand=uptime", "host"}, false},
                    TerminalCase{"OptionValueLooksLikeAFlag", {"-p", "-T", "host"}, true},
                    TerminalCase{"CommandAfterDoubleDash", {"--", "host", "-T"}, false},
                    TerminalCase{"LoginAfterDoubleDash", {"-T", "--", "host"}, false}),
    [](const testing::TestParamInfo<TerminalCase>& p) { return std::string(p.param.name); });

// ssh's standard error can close well before ssh ends (ssh closes it on its way out, a proxy command
// holds it longer): the worker then waits for the end without polling the closed pipe again and again,
// which took the processor from ssh's own exit on a busy machine. A stand-in for ssh closes it, then
// lingers; the worker's processor time over the run stays far below what a poll loop would burn.
TEST_F(SshRunTest, AClosedStandardErrorIsNotPolledUntilSshEnds)
{
    sshProgram_ = sshFolder_ / "ssh-closing-its-standard-error";
    std::ofstream(sshProgram_) << "#!/bin/sh\nexec 2>&-\nsleep 2\n";
    std::filesystem::permissions(sshProgram_, std::filesystem::perms::owner_all);
    auto processorTime = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const auto before = processorTime();
    start({"-T", "host", "true"});
    ASSERT_TRUE(run_->waitFinished(Patience));
    // The prompt key's search (a fraction of a second at most) is the only work left to the worker.
    EXPECT_LT(processorTime() - before, std::chrono::seconds(1));
}

TEST(RunFolders, OnlyThoseOfEndedWorkersAreRemoved)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-runtime-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::filesystem::path runtime = pattern;
    pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    auto folder = [&](const std::string& name) {
        std::filesystem::create_directory(runtime / name);
        std::ofstream(runtime / name / "log") << "x";
    };
    std::string endedPid = std::to_string(ended), ownPid = std::to_string(::getpid());
    folder("velk-openssh-" + endedPid + "-a1b2c3");
    folder("velk-openssh-" + ownPid + "-d4e5f6");
    folder("velk-openssh-g7h8i9");      // no pid in its name: not ours to judge
    folder("other-" + endedPid + "-x"); // not a run folder
    std::ofstream(runtime / ("velk-openssh-" + endedPid + "-file")) << "not a folder";

    worker::SshRun::removeStaleRunFolders(runtime);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(runtime))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{"other-" + endedPid + "-x", "velk-openssh-" + endedPid + "-file",
                                      "velk-openssh-" + ownPid + "-d4e5f6", "velk-openssh-g7h8i9"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    std::filesystem::remove_all(runtime);
}

TEST_F(SshRunTest, RefusedConnectionReportsTheFailureText)
{
    int closedPort;
    {
        Sshd probe; // a port that was just free and is free again once this server is gone
        closedPort = probe.port();
    }
    start({"-tt", "-p", std::to_string(closedPort), "127.0.0.1"});
    ASSERT_TRUE(run_->waitFinished(Patience));
    std::string text =
        "fatal ssh: connect to host 127.0.0.1 port " + std::to_string(closedPort) + ": Connection refused";
    EXPECT_TRUE(recorder_->waitForEvent(text)) << testing::PrintToString(recorder_->events());
    EXPECT_EQ(recorder_->events().back(), "exit 255");
    EXPECT_TRUE(err_->waitForText("Connection refused"));
    EXPECT_EQ(eventsOf({"connected", "authenticating"}).size(), 0u);
}

TEST_F(SshRunTest, RemoteCommandEndingWith255IsNoFailureOfSsh)
{
    trustServer();
    start(keyLogin("exit 255", sshd().key()));
    ASSERT_TRUE(run_->waitFinished(Patience));
    EXPECT_EQ(eventsOf({"connected", "fatal", "exit"}), (std::vector<std::string>{"connected", "exit 255"}));
}

// The hop's ssh is the application's to run: the run asks for it with what ssh made of ProxyJump, and
// the hop reports to a responder of its own.
TEST_F(SshRunTest, JumpThroughTheSameServer)
{
    trustServer();
    // The jump's own ssh gets no -i: its identity comes from the group folder's configuration, and its
    // known hosts from the group folder too. The alias keeps ssh from seeing a jump to itself.
    std::ofstream(sshFolder_ / "config") << "Host jumpbox\n\tHostName 127.0.0.1\n\tPort " << sshd().port()
                                         << "\nHost *\n\tIdentityFile " << sshd().key().string() << "\n";
    recorder_->hop = std::make_shared<Recorder>();
    start({"-tt", "-J", sshd().user() + "@jumpbox", "-p", std::to_string(sshd().port()), sshd().destination(),
           "echo through"});
    ASSERT_TRUE(run_->waitFinished(Patience));
    EXPECT_TRUE(out_->waitForText("through")) << recorder_->logs() << err_->text();
    EXPECT_EQ(eventsOf({"jumping", "jump ", "authenticating", "connected", "exit"}),
              (std::vector<std::string>{"jumping", "jump " + sshd().user() + "@jumpbox", "authenticating",
                                        "connected", "exit 0"}));
    // ssh's own reading of the jump, without its -v: the hop's worker logs for itself.
    auto params = recorder_->jumpParams();
    ASSERT_GE(params.size(), 5U) << testing::PrintToString(params);
    EXPECT_EQ(std::vector<std::string>(params.begin(), params.begin() + 2),
              (std::vector<std::string>{"-l", sshd().user()}));
    EXPECT_EQ(std::vector<std::string>(params.end() - 3, params.end()),
              (std::vector<std::string>{"-W", "[127.0.0.1]:" + std::to_string(sshd().port()), "jumpbox"}));
    EXPECT_EQ(std::count(params.begin(), params.end(), "-v"), 0) << testing::PrintToString(params);
    // The hop logged in on its own: its reports are its responder's, not the target's.
    EXPECT_TRUE(recorder_->hop->waitForEvent("authenticating"));
    EXPECT_TRUE(
        recorder_->hop->waitForEvent("info " + sshd().user() + "@127.0.0.1:" + std::to_string(sshd().port())))
        << testing::PrintToString(recorder_->hop->events());
}

Sshd& secondSshd()
{
    static Sshd server;
    return server;
}

struct HopFailureCase
{
    const char* name;
    bool passwordHop;   // a hop that refuses every password, its key known; else a hop of unknown key
    const char* answer; // to every prompt of the hop
    const char* reason; // what the run's fatal line says after the hop's name
};

class FailingHop : public SshRunTest, public testing::WithParamInterface<HopFailureCase>
{
};

// A hop that fails ends the run with the hop's reason, never with the line ssh writes when the hop's
// connection closes under it.
TEST_P(FailingHop, EndsTheRunWithTheHopsReason)
{
    Sshd& hop = GetParam().passwordHop ? passwordSshd() : secondSshd();
    std::ofstream(sshFolder_ / "known_hosts")
        << sshd().knownHostsLine() << (GetParam().passwordHop ? hop.knownHostsLine() : "");
    recorder_->hop = std::make_shared<Recorder>();
    recorder_->hop->answer = [](const std::string&) { return std::optional<std::string>(GetParam().answer); };
    const std::string jump = hop.user() + "@127.0.0.1:" + std::to_string(hop.port());
    auto arguments = keyLogin("true", sshd().key());
    arguments.insert(arguments.begin(), {"-J", jump});
    start(arguments);
    ASSERT_TRUE(run_->waitFinished(Patience));

    const auto fatal = eventsOf({"fatal"});
    ASSERT_EQ(fatal.size(), 1U) << testing::PrintToString(recorder_->events());
    EXPECT_EQ(fatal[0].rfind("fatal [" + jump + "] ", 0), 0U) << fatal[0];
    EXPECT_NE(fatal[0].find(GetParam().reason), std::string::npos) << fatal[0];
    EXPECT_EQ(recorder_->events().back(), "exit 255");
    // The hop's lines reach the user as ssh's own would; the reason under the hop's name only as the
    // fatal report (a hop's own worker shows it for the worker above it, the outermost one does not).
    EXPECT_TRUE(err_->waitForText(GetParam().reason)) << err_->text();
    EXPECT_EQ(err_->text().find("[" + jump + "] "), std::string::npos) << err_->text();
    EXPECT_EQ(eventsOf({"authenticating", "connected"}).size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Hops, FailingHop,
    testing::Values(HopFailureCase{"WrongPassword", true, "wrong", "Permission denied"},
                    HopFailureCase{"HostKeyRefused", false, "no", "Host key verification failed."}),
    [](const testing::TestParamInfo<HopFailureCase>& c) { return std::string(c.param.name); });

// Two hops (ProxyJump a,b): the second hop's worker asks for the first in turn, and a failure at the
// first ends every run of the chain with the first hop's words, under both hops' names.
TEST_F(SshRunTest, AFailureAtTheFirstOfTwoHopsEndsTheChainWithItsReason)
{
    Sshd& first = passwordSshd();
    Sshd& second = secondSshd();
    std::ofstream(sshFolder_ / "known_hosts")
        << sshd().knownHostsLine() << first.knownHostsLine() << second.knownHostsLine();
    recorder_->hop = std::make_shared<Recorder>();
    recorder_->hop->hop = std::make_shared<Recorder>();
    recorder_->hop->hop->answer = [](const std::string&) { return std::optional<std::string>("wrong"); };
    const std::string firstJump = first.user() + "@127.0.0.1:" + std::to_string(first.port());
    const std::string secondJump = second.user() + "@127.0.0.1:" + std::to_string(second.port());
    auto arguments = keyLogin("true", sshd().key());
    arguments.insert(arguments.begin(), {"-J", firstJump + "," + secondJump});
    start(arguments);
    ASSERT_TRUE(run_->waitFinished(Patience));

    EXPECT_EQ(eventsOf({"jump "}), (std::vector<std::string>{"jump " + secondJump}));
    EXPECT_TRUE(recorder_->hop->waitForEvent("jump " + firstJump));
    EXPECT_TRUE(recorder_->hop->hop->waitForEvent("authenticating"));
    const auto fatal = eventsOf({"fatal"});
    ASSERT_EQ(fatal.size(), 1U) << testing::PrintToString(recorder_->events());
    EXPECT_EQ(fatal[0].rfind("fatal [" + secondJump + "] [" + firstJump + "] ", 0), 0U) << fatal[0];
    EXPECT_NE(fatal[0].find("Permission denied"), std::string::npos) << fatal[0];
    // The second hop's worker hands the reason on unseen: the user reads it once, in the report.
    EXPECT_TRUE(err_->waitForText("Permission denied")) << err_->text();
    EXPECT_EQ(err_->text().find("[" + firstJump + "] "), std::string::npos) << err_->text();
}

struct OptionsCase
{
    const char* name;
    std::vector<std::string> arguments; // before the destination
    const char* config;                 // the group folder's own configuration
    std::int64_t status;
    const char* reason;
};

class RefusedOptions : public SshRunTest, public testing::WithParamInterface<OptionsCase>
{
};

// Options ssh refuses end the run with ssh's words and a status of their own (another run would only
// fail again); a connection that fails keeps ssh's.
TEST_P(RefusedOptions, EndWithSshsWordsAndTheirOwnStatus)
{
    std::ofstream(sshFolder_ / "config") << GetParam().config;
    auto arguments = GetParam().arguments;
    arguments.insert(arguments.end(), {"-tt", "-p", "1", "127.0.0.1", "true"});
    start(arguments);
    ASSERT_TRUE(run_->waitFinished(Patience));
    const auto fatal = eventsOf({"fatal"});
    ASSERT_EQ(fatal.size(), 1U) << testing::PrintToString(recorder_->events());
    EXPECT_NE(fatal[0].find(GetParam().reason), std::string::npos) << fatal[0];
    EXPECT_EQ(recorder_->events().back(), "exit " + std::to_string(GetParam().status));
    EXPECT_EQ(eventsOf({"jump"}).size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RefusedOptions,
    testing::Values(
        OptionsCase{"JumpHostWithACommand", {"-J", "root@$(id):22"}, "", 78, "invalid hostname"},
        OptionsCase{"LineFeedInAValue", {"-o", "ConnectTimeout=5\nx"}, "", 78, "invalid time value"},
        OptionsCase{
            "UnknownOptionInTheGroupConfig", {}, "NoSuchOption yes\n", 78, "Bad configuration option"},
        OptionsCase{"ClosedPort", {}, "", 255, "Connection refused"}),
    [](const testing::TestParamInfo<OptionsCase>& c) { return std::string(c.param.name); });

// A client that stays connected past its test: the fixture's end check finds its session, names it and
// ends it, and the client sees its connection drop.
TEST(SshdFixture, EndsAndNamesASessionLeftOpen)
{
    Sshd server;
    std::ofstream(server.folder() / "known_hosts") << server.knownHostsLine();
    const std::string knownHosts = "UserKnownHostsFile=" + (server.folder() / "known_hosts").string();
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0)
    {
        ::execlp("ssh", "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", knownHosts.c_str(), "-i",
                 server.key().c_str(), "-p", std::to_string(server.port()).c_str(),
                 server.destination().c_str(), "exec sleep 600", nullptr);
        ::_exit(127);
    }
    const bool started = server.waitForLog(0, [](std::string_view log) {
        return log.find("Starting session: command") != std::string_view::npos;
    });
    // sshd logs the session's start before its processes take their titles; a busy machine can show
    // the bare "sshd: user" for a while.
    const std::string titled = "sshd: " + server.user() + "@notty";
    const auto titleDeadline = std::chrono::steady_clock::now() + Patience;
    while (started && server.openSessions().find(titled) == std::string::npos &&
           std::chrono::steady_clock::now() < titleDeadline)
        ::poll(nullptr, 0, 20);
    const auto left = server.endOutlivingSessions(std::chrono::milliseconds(0));
    int status = 0;
    const bool clientEnded = [&] {
        const auto deadline = std::chrono::steady_clock::now() + Patience;
        while (::waitpid(client, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            ::poll(nullptr, 0, 20);
        }
        return true;
    }();
    if (!clientEnded)
    {
        ::kill(client, SIGKILL);
        ::waitpid(client, nullptr, 0);
    }
    ASSERT_TRUE(started) << server.log();
    EXPECT_NE(left.find(titled), std::string::npos) << left;
    EXPECT_TRUE(clientEnded) << "the client still holds a connection the server has ended";
    EXPECT_EQ(server.endOutlivingSessions(std::chrono::milliseconds(0)), "");
}

} // namespace
