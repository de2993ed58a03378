// The real helper starts the real OpenSSH worker, which runs the real ssh against a throwaway sshd on
// 127.0.0.1; a small client stands in for the application on both connections.

#include "Collector.hpp"
#include "EndToEnd.hpp"
#include "Sshd.hpp"
#include "Support.hpp"

#include <Security/Envelope.hpp>
#include <VelkHelper/ProcessTable.hpp>
#include <VelkHelper/Spawn.hpp>
#include <VelkTestSupport/GridSize.hpp>
#include <VelkXPC/Protocols.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace
{

namespace fs = std::filesystem;
using velkxpc::SSHResponding;
using velkxpc::VelkHelperServiceProtocol;
using worker::testing::Collector;
using worker::testing::Patience;
using worker::testing::Sshd;

using e2e::Events;
using e2e::LaunchClient;
using e2e::makeTemporaryFolder;
using e2e::ServiceName;

// One sshd serves every test in the process: the function-local static starts it at first use and
// it lives until the program ends.
Sshd& sshd()
{
    static Sshd server;
    return server;
}

// The application's responder: answers prompts by sealing the answer for the worker's key.
class Responder final : public SSHResponding
{
  public:
    // By default no prompt gets an answer, so askPassWithPrompt refuses it; the passphrase test
    // replaces this before launching.
    std::function<std::optional<std::string>(const std::string&)> answer = [](const std::string&) {
        return std::optional<std::string>();
    };

    // Each report adds one event in arrival order; the tests filter these by prefix with events.of
    // and compare whole sequences.
    void reportAuthenticating() override { events.add("authenticating"); }
    void reportJumping() override { events.add("jumping"); }
    void reportConnected() override { events.add("connected"); }
    void reportLogWithLevel(std::int64_t level, std::string content) override
    {
        // Only levels 1 and 2 are kept, as "fatal" and "error"; other levels leave no event, so
        // the tests' filters see just these two.
        if (level == 1)
            events.add("fatal " + content);
        else if (level == 2)
            events.add("error " + content);
    }
    void reportHostWithHost(std::string host, std::string ip) override
    {
        events.add("host " + host + " " + ip);
    }
    void reportAuthMethod(std::string method) override { events.add("method " + method); }
    void reportIdentity(std::string identity) override { events.add("identity " + identity); }
    void reportHostKey(std::string hostKey) override
    {
        // Keeps only the key's type, the text before the first space; with no space, find gives
        // npos and substr keeps the whole string.
        events.add("hostkey " + hostKey.substr(0, hostKey.find(' ')));
    }
    void reportAlgorithm(std::string algorithm) override { events.add("algorithm " + algorithm); }
    void reportCipher(std::string cipher, bool ctos) override
    {
        events.add((ctos ? "ctos " : "stoc ") + cipher);
    }
    void reportConnectInfoWithHost(std::string host, std::uint16_t port, std::string user) override
    {
        events.add("info " + user + "@" + host + ":" + std::to_string(port));
    }
    void reportAttempt(std::int64_t attempt) override { events.add("attempt " + std::to_string(attempt)); }
    // As the application does: the exit report ends the worker connection.
    void reportExit(std::int64_t status) override
    {
        events.add("exit " + std::to_string(status));
        // Invalidating here makes the invalidation handler set in launch add "invalidated" right
        // after "exit", the order the tests wait for and expect.
        if (auto connection = xpc::Connection::current())
            connection->invalidate();
    }
    void proxyJump(std::string, xpc::FileHandle, xpc::FileHandle, xpc::FileHandle, xpc::Strings,
                   xpc::Dictionary) override
    {
        // Only recorded: none of the handles or arguments are used.
        events.add("proxyJump");
    }
    void askPassWithPrompt(std::string prompt, bool, xpc::Data publicKey,
                           xpc::Reply<std::optional<xpc::Data>, bool> reply) override
    {
        // The prompt is recorded before answering, so the tests also see prompts that get refused.
        events.add("prompt " + prompt);
        auto text = answer(prompt);
        auto key = security::PublicKey::fromData(publicKey);
        // With no answer or an unreadable key, the reply carries no data and a true flag, and
        // nothing is sealed.
        if (!text || !key)
            return reply(std::nullopt, true);
        // The answer's bytes are encrypted with the worker's public key; if that fails, the reply
        // carries no data and a false flag.
        auto sealed = key->encrypt(std::vector<std::uint8_t>(text->begin(), text->end()));
        reply(sealed ? std::optional<xpc::Data>(std::move(*sealed)) : std::nullopt, false);
    }

    // Filled from the connection callbacks and read by the tests through waitForPrefix, of and
    // all.
    Events events;
};

class WorkerEndToEnd : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Fresh runtime, bundle and data folders for each test, removed again in TearDown.
        runtime_ = makeTemporaryFolder("velk-runtime");
        bundle_ = makeTemporaryFolder("velk-bundle");
        data_ = makeTemporaryFolder("velk-data");
        for (const char* program :
             {VELK_TEST_HELPER, VELK_TEST_WORKER, VELK_TEST_ASKPASS, VELK_TEST_LOGIN, VELK_TEST_INFO_PLIST})
            e2e::copyIntoBundle(program, bundle_);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
        // The worker's ssh folder under the data home; known_hosts holds the test sshd's line, so
        // ssh meets a host key it already knows.
        sshFolder_ = data_ / "Q7RM2XZK4P.io.velkssh.ssh" / ".ssh";
        fs::create_directories(sshFolder_);
        std::ofstream(sshFolder_ / "known_hosts") << sshd().knownHostsLine();

        // The helper is started only after the environment variables and known_hosts are in place.
        auto pid = e2e::startHelper(bundle_);
        ASSERT_TRUE(pid) << pid.error().description();
        helper_ = *pid;
        // Nothing can connect before the helper's service shows up at runtime/velk/ServiceName.
        ASSERT_TRUE(e2e::waitForService((runtime_ / "velk" / ServiceName).string()))
            << "the helper never published its service";
    }

    void TearDown() override
    {
        // The helper is stopped with the connections still held; the collector of ssh's output
        // goes after that, then the folders, where failures are ignored.
        e2e::stopHelper(connections_, helper_);
        out_.reset();
        std::error_code ignored;
        for (const auto& folder : {runtime_, bundle_, data_})
            fs::remove_all(folder, ignored);
    }

    // Launches a worker through the helper and runs ssh with `arguments` in it, as the application does.
    xpc::ConnectionPtr launch(std::vector<std::string> arguments)
    {
        // Two connections per run: this one to the helper hands launcher_ the worker's endpoint
        // through didLaunchWithEndpoint, and the second reaches the worker at that endpoint.
        auto helperConnection = xpc::Connection::toService(ServiceName);
        helperConnection->setRemoteInterface<VelkHelperServiceProtocol>();
        helperConnection->setExported<velkxpc::OpenSSHClientProtocol>(launcher_);
        helperConnection->resume();
        // Kept in connections_ to stay open; the first helper connection is the one
        // PrivateFolderGoesWithTheWorkerHoweverItEnds invalidates.
        connections_.push_back(helperConnection);
        helperConnection->remoteObjectProxy()
            .as<VelkHelperServiceProtocol>()
            ->send<&VelkHelperServiceProtocol::launchSSH>();
        // An EXPECT rather than an ASSERT, since the method returns a value; on a timeout the
        // endpoint read below is whatever launcher_ holds.
        EXPECT_TRUE(launcher_->events.waitForPrefix("didLaunchWithEndpoint"))
            << testing::PrintToString(launcher_->events.all());

        xpc::Endpoint endpoint;
        {
            // The endpoint is written from a connection callback, so it is read under the
            // launcher's mutex.
            std::lock_guard lock(launcher_->mutex);
            endpoint = launcher_->endpoint;
        }
        auto worker = xpc::Connection::toEndpoint(endpoint);
        worker->setRemoteInterface<velkxpc::SSHServiceProtocol>();
        worker->setExported<SSHResponding>(responder_);
        // The handler holds its own copy of the responder pointer, so after a test replaces
        // responder_, a closing earlier worker records into the old responder and not the new one.
        worker->setInvalidationHandler([r = responder_] { r->events.add("invalidated"); });
        worker->resume();
        connections_.push_back(worker);

        // ssh reads from inRead and writes to outWrite and errWrite; the test keeps inWrite for
        // typing, errRead, and outRead inside the Collector.
        auto [inRead, inWrite] = worker::testing::makePipe();
        auto [outRead, outWrite] = worker::testing::makePipe();
        auto [errRead, errWrite] = worker::testing::makePipe();
        input_ = std::move(inWrite);
        errRead_ = std::move(errRead);
        out_ = std::make_unique<Collector>(std::move(outRead));
        // 80 columns by 24 rows, which stty size prints rows first as "24 80".
        winsize size = velk::test::gridSize(80, 24);
        worker->remoteObjectProxy()
            .as<velkxpc::SSHServiceProtocol>()
            ->send<&velkxpc::SSHServiceProtocol::runWith>(
                xpc::Strings(std::move(arguments)), xpc::FileHandle::owning(std::move(inRead)),
                xpc::FileHandle::owning(std::move(outWrite)), xpc::FileHandle::owning(std::move(errWrite)),
                size, xpc::Dictionary{{"TERM", "xterm-256color"}});
        return worker;
    }

    // The private folders of runs in the runtime folder.
    std::vector<std::string> runFolders() const
    {
        // Only entries whose names start with velk-openssh- count; other files in the runtime
        // folder, such as the helper's service folder, are skipped.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(runtime_))
            if (entry.path().filename().string().starts_with("velk-openssh-"))
                names.push_back(entry.path().filename().string());
        return names;
    }

    // The workers the helper started and has not reaped.
    std::vector<pid_t> workers() const
    {
        // An unreadable process table counts as no workers.
        return helper::ProcessTable().childrenOf(helper_).value_or(std::vector<pid_t>{});
    }

    std::vector<std::string> keyLogin(const std::string& command, const fs::path& key)
    {
        // -tt forces a terminal even though ssh's input is a pipe, which stty size in the tests
        // needs; -i picks the key and -p the sshd's port.
        return {"-tt",  "-i", key.string(), "-p", std::to_string(sshd().port()), sshd().destination(),
                command};
    }

    fs::path runtime_, bundle_, data_, sshFolder_;
    pid_t helper_ = -1;
    std::vector<xpc::ConnectionPtr> connections_;
    // Shared pointers, since the connections export these same objects; tests replace both before
    // a second launch so its events and endpoint start empty.
    std::shared_ptr<LaunchClient> launcher_ = std::make_shared<LaunchClient>();
    std::shared_ptr<Responder> responder_ = std::make_shared<Responder>();
    velk::UniqueFd input_, errRead_;
    std::unique_ptr<Collector> out_;
};

TEST_F(WorkerEndToEnd, KeyLoginReachesConnectedAndReportsItsExitBeforeClosing)
{
    // The remote command echoes once and ends, so ssh exits 0 and the exit report closes the
    // worker connection.
    launch(keyLogin("echo hello through the helper", sshd().key()));
    ASSERT_TRUE(responder_->events.waitForPrefix("invalidated"))
        << testing::PrintToString(responder_->events.all());
    EXPECT_TRUE(out_->waitForText("hello through the helper"));
    // events.of keeps, in order, only events starting with one of the prefixes; "host " has its
    // space so "hostkey" events stay out.
    EXPECT_EQ(
        responder_->events.of(
            {"host ", "info", "authenticating", "identity", "method", "connected", "exit", "invalidated"}),
        (std::vector<std::string>{"host 127.0.0.1 127.0.0.1",
                                  "info " + sshd().user() + "@127.0.0.1:" + std::to_string(sshd().port()),
                                  "authenticating", "identity " + sshd().key().string(), "method publickey",
                                  "connected", "exit 0", "invalidated"}));
    // Removed before the exit is reported: the worker may end any moment after that.
    EXPECT_EQ(runFolders(), std::vector<std::string>{});
}

TEST_F(WorkerEndToEnd, PassphraseTravelsSealedAndAWrongOneIsNotReplayed)
{
    int asked = 0;
    // The first prompt gets "wrong" and every later one the real passphrase, so ssh must ask
    // twice: two attempts, each with the same prompt, then connected.
    responder_->answer = [&](const std::string&) {
        return std::optional<std::string>(++asked == 1 ? "wrong" : Sshd::LockedPassphrase);
    };
    launch(keyLogin("echo unlocked", sshd().lockedKey()));
    ASSERT_TRUE(responder_->events.waitForPrefix("exit"));
    EXPECT_TRUE(out_->waitForText("unlocked"));
    std::string prompt = "prompt Enter passphrase for key '" + sshd().lockedKey().string() + "': ";
    EXPECT_EQ(responder_->events.of({"attempt", "prompt", "connected", "exit"}),
              (std::vector<std::string>{"attempt 1", prompt, "attempt 2", prompt, "connected", "exit 0"}));
}

TEST_F(WorkerEndToEnd, WithoutItsKeyModuleThePromptIsRefusedWithTheLoadersReason)
{
    // Removing the worker's key module from the bundle leaves the worker unable to load it when a
    // passphrase prompt comes.
    const fs::path module = bundle_ / e2e::WorkerKeyModuleName;
    ASSERT_TRUE(fs::remove(module));
    launch(keyLogin("echo unlocked", sshd().lockedKey()));
    ASSERT_TRUE(responder_->events.waitForPrefix("exit"));
    const auto errors = responder_->events.of({"error"});
    ASSERT_FALSE(errors.empty()) << testing::PrintToString(responder_->events.all());
    // The loader's own reason (in the user's language) for the path beside the worker.
    const std::string named =
        "error Cannot make the prompt key: load the prompt key module: " + module.string() + ": ";
    EXPECT_TRUE(errors.front().starts_with(named)) << errors.front();
    // Something must follow the module path: the loader's own reason.
    EXPECT_GT(errors.front().size(), named.size()) << errors.front();
    // No prompt reaches the responder and ssh never connects; it exits with 255.
    EXPECT_EQ(responder_->events.of({"prompt", "connected", "exit"}), std::vector<std::string>{"exit 255"});
    EXPECT_EQ(out_->text().find("unlocked"), std::string::npos);
}

TEST_F(WorkerEndToEnd, GridSizeAndTerminateReachSsh)
{
    // The remote loop prints the size again for each line typed, starting with "24 80".
    auto worker = launch(keyLogin("stty size; while read line; do stty size; done", sshd().key()));
    ASSERT_TRUE(out_->waitForText("24 80"));
    auto service = *worker->remoteObjectProxy().as<velkxpc::SSHServiceProtocol>();
    service.send<&velkxpc::SSHServiceProtocol::changeGridSize>(velk::test::gridSize(120, 50));
    // The new size and the typing travel apart: ask again until the remote side has the new size.
    auto deadline = std::chrono::steady_clock::now() + Patience;
    bool resized = false;
    while (!resized && std::chrono::steady_clock::now() < deadline)
    {
        // Each carriage return ends a line for the remote read, making it print the size again;
        // this repeats once a second until Patience runs out.
        ASSERT_EQ(::write(input_.get(), "\r", 1), 1);
        resized = out_->waitFor([](const std::string& t) { return t.find("50 120") != std::string::npos; },
                                std::chrono::seconds(1));
    }
    ASSERT_TRUE(resized) << out_->text();

    // After terminate the worker still reports exit 0 before its connection closes.
    service.send<&velkxpc::SSHServiceProtocol::terminate>();
    ASSERT_TRUE(responder_->events.waitForPrefix("invalidated"));
    EXPECT_EQ(responder_->events.of({"exit", "invalidated"}),
              (std::vector<std::string>{"exit 0", "invalidated"}));
}

TEST_F(WorkerEndToEnd, PrivateFolderGoesWithTheWorkerHoweverItEnds)
{
    // Ended by the helper (SIGTERM) when the application's connection to the helper goes.
    launch(keyLogin("echo started; sleep 60", sshd().key()));
    ASSERT_TRUE(out_->waitForText("started"));
    ASSERT_EQ(workers().size(), 1u);
    ASSERT_EQ(runFolders().size(), 1u);
    // The first connection in connections_ is the helper connection; closing it makes the helper
    // end the worker.
    connections_.front()->invalidate();
    EXPECT_TRUE(helper::test::eventually([&] { return workers().empty(); }));
    EXPECT_EQ(runFolders(), std::vector<std::string>{});

    // Killed outright: its folder stays until the next worker starts.
    launcher_ = std::make_shared<LaunchClient>();
    // The responder and launcher are replaced so this run's events and endpoint start empty.
    responder_ = std::make_shared<Responder>();
    launch(keyLogin("echo again; sleep 60", sshd().key()));
    ASSERT_TRUE(out_->waitForText("again"));
    const auto running = workers();
    ASSERT_EQ(running.size(), 1u);
    auto killed = runFolders();
    ASSERT_EQ(killed.size(), 1u);
    ::kill(running.front(), SIGKILL);
    ASSERT_TRUE(helper::test::eventually([&] { return workers().empty(); }));
    // After SIGKILL nothing removed the folder, so it is the same one as before.
    EXPECT_EQ(runFolders(), killed);
    launcher_ = std::make_shared<LaunchClient>();
    responder_ = std::make_shared<Responder>();
    // A run without a terminal that just runs true; starting it clears the folder the killed
    // worker left.
    launch({"-T", "-p", std::to_string(sshd().port()), "-i", sshd().key().string(), sshd().destination(),
            "true"});
    ASSERT_TRUE(responder_->events.waitForPrefix("invalidated"));
    EXPECT_EQ(runFolders(), std::vector<std::string>{});
}

TEST(WorkerProgram, ExitsWithAFailureWhenItCannotReachItsService)
{
    // Runs the worker directly, without the helper, against a service name nothing publishes.
    auto runtime = makeTemporaryFolder("velk-runtime");
    std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin"};
    auto pid = helper::spawn({.path = VELK_TEST_WORKER,
                              .arguments = {"io.velkssh.openssh", "ssh", "no.such.service"},
                              .environment = environment});
    ASSERT_TRUE(pid) << pid.error().description();
    const auto status = e2e::waitForExit(*pid);
    // A worker that never ended is killed so it does not outlive the test.
    if (!status)
        ::kill(*pid, SIGKILL);
    fs::remove_all(runtime);
    ASSERT_TRUE(status) << "the worker did not end";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
}

TEST_F(WorkerEndToEnd, RefusedConnectionReportsTheFailureText)
{
    int closedPort;
    {
        // The port is read from a server that ends with this block; the test expects ssh's
        // connection to it to be refused.
        Sshd probe;
        closedPort = probe.port();
    }
    launch({"-tt", "-p", std::to_string(closedPort), "127.0.0.1"});
    ASSERT_TRUE(responder_->events.waitForPrefix("exit"));
    EXPECT_EQ(responder_->events.of({"fatal", "exit"}),
              (std::vector<std::string>{"fatal ssh: connect to host 127.0.0.1 port " +
                                            std::to_string(closedPort) + ": Connection refused",
                                        "exit 255"}));
}

} // namespace
