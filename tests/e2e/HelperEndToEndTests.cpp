// The helper program as the application meets it: started in a temporary runtime folder, reached
// through its named service, with a worker of our own beside it.

#include "EndToEnd.hpp"

#include "Support.hpp"
#include <VelkTestSupport/GridSize.hpp>

#include <VelkHelper/ProcessTable.hpp>
#include <VelkHelper/Spawn.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <VelkXPC/Protocols.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velkxpc::VelkHelperServiceProtocol;

using e2e::Events;
using e2e::LaunchClient;
using e2e::makeTemporaryFolder;
using e2e::Patience;
using e2e::ServiceName;
using helper::test::eventually;
using helper::test::Screen;
// Bash without profile or rc files, so no startup file of the user changes the prompt or the
// title; the title test waits for these words without the /bin/ directory.
constexpr const char* PlainBash = "/bin/bash --noprofile --norc";

// The application's side of a local shell.
class TerminalClient final : public velkxpc::DudeveClientProtocol
{
  public:
    // With accepts false the client refuses the helper's version check, which the
    // refused-handshake test uses to see that the helper then ends the connection.
    explicit TerminalClient(bool accepts = true) : accepts_(accepts) {}
    void checkProtocolVersion(double version, std::string description, xpc::Reply<bool> result) override
    {
        // std::to_string of a double prints six decimals, so the test builds its expected text
        // with the same std::to_string(6.2) rather than writing the number out.
        events.add("version:" + std::to_string(version) + " " + description);
        result(accepts_);
    }
    void commandNotFound(std::string command) override { events.add("commandNotFound:" + command); }
    void didFailToLaunch() override { events.add("didFailToLaunch"); }
    // Titles go to their own list, so that waiting for a title never mixes with the event lists
    // the tests compare in full.
    void didChangeTitle(std::string title) override { titles.add(title); }
    // The status is recorded as the raw wait status; the tests decode it with WIFEXITED and
    // WEXITSTATUS.
    void didExitWithStatus(std::int32_t status) override { events.add("status:" + std::to_string(status)); }

    // Filled from the connection's callbacks and read by the test through waitFor, waitForPrefix,
    // last and all.
    Events events;
    Events titles;

  private:
    bool accepts_;
};

// Each test gets a fresh runtime folder and a fresh bundle folder, so nothing a helper published
// or left behind reaches the next test.
class HelperEndToEnd : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The runtime folder becomes XDG_RUNTIME_DIR below, so the helper's service socket lands
        // in a folder TearDown removes.
        runtime_ = makeTemporaryFolder("velk-runtime");
        bundle_ = makeTemporaryFolder("velk-bundle");
        // The helper finds its information file, its worker and its login program beside itself.
        fs::copy_file(VELK_TEST_HELPER, bundle_ / ServiceName);
        fs::copy_file(VELK_TEST_INFO_PLIST, bundle_ / "Info.plist");
        fs::copy_file(VELK_TEST_LOGIN, bundle_ / "login");
        // The fake worker takes the worker's name; tests that remove this file make the worker
        // missing.
        fs::copy_file(VELK_TEST_FAKE_WORKER, bundle_ / "io.velkssh.openssh");
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }

    // The helper is stopped before its folders are removed; errors from remove_all go into an
    // ignored error_code instead of being thrown.
    void TearDown() override
    {
        e2e::stopHelper(connections_, helper_);
        std::error_code ignored;
        fs::remove_all(runtime_, ignored);
        fs::remove_all(bundle_, ignored);
    }

    // Call it as ASSERT_TRUE(startHelper()): without the helper a test only waits.
    [[nodiscard]] testing::AssertionResult startHelper(const std::vector<std::string>& extraEnvironment = {})
    {
        // Extra environment entries go to the helper; the worker tests use them to pass
        // VELK_FAKE_WORKER on.
        auto pid = e2e::startHelper(bundle_, extraEnvironment);
        if (!pid)
            return testing::AssertionFailure() << pid.error().description();
        // Kept before the wait, so TearDown stops the helper even when its service never shows up.
        helper_ = *pid;
        // Where every program finds the service under the environment the helper got from us.
        if (!e2e::waitForService(xpc::servicePath(ServiceName).value_or("")))
            return testing::AssertionFailure() << "the helper never published its service";
        return testing::AssertionSuccess();
    }

    // The same named service serves both kinds of client; ClientProtocol picks which interface the
    // client object exports on this connection.
    template <class ClientProtocol, class Client>
    xpc::ConnectionPtr connect(std::shared_ptr<Client> client, Events& events)
    {
        auto connection = xpc::Connection::toService(ServiceName);
        connection->setRemoteInterface<VelkHelperServiceProtocol>();
        connection->setExported<ClientProtocol>(client);
        // The invalidation is recorded as an event, so a test can wait for the end of the
        // connection just as for any callback.
        connection->setInvalidationHandler([&events] { events.add("invalidated"); });
        connection->resume();
        // Kept so that TearDown hands every connection of the test to stopHelper.
        connections_.push_back(connection);
        return connection;
    }

    // Dereferences the proxy without a check, so the connection must have
    // VelkHelperServiceProtocol as its remote interface, as connect sets it.
    static xpc::TypedProxy<VelkHelperServiceProtocol> service(const xpc::ConnectionPtr& connection)
    {
        return *connection->remoteObjectProxy().as<VelkHelperServiceProtocol>();
    }

    // Launches a terminal; the completion's handle and name land in `launched`.
    struct Launched
    {
        std::mutex mutex;
        std::optional<xpc::FileHandle> handle;
        std::string name;
        // Counts calls of the reply, so a test can show that no reply came at all (0) or that
        // exactly one came.
        int completions = 0;
    };
    // The first optional argument is sent empty; command and environ are passed as given, nullopt
    // meaning none.
    std::shared_ptr<Launched> launchTerminal(const xpc::ConnectionPtr& connection, TerminalClient& client,
                                             std::optional<std::string> command,
                                             std::optional<xpc::Dictionary> environ = std::nullopt)
    {
        // Shared, because the reply can run after this function has returned and on another
        // thread; the mutex guards every field.
        auto launched = std::make_shared<Launched>();
        // 80 columns by 24 rows.
        const winsize size = velk::test::gridSize(80, 24);
        service(connection)
            .send<&VelkHelperServiceProtocol::launchDudeveWithGridSize>(
                size, std::optional<std::string>(), std::move(command), std::move(environ),
                [launched, &client](xpc::FileHandle handle, std::string name) {
                    {
                        std::lock_guard lock(launched->mutex);
                        launched->handle = std::move(handle);
                        launched->name = name;
                        ++launched->completions;
                    }
                    // The event is added only after handle and name are stored, so a test that has
                    // seen "launched:" finds the handle set.
                    client.events.add("launched:" + name);
                });
        return launched;
    }

    // An empty list also when the process table cannot be read, so "no children" holds as well for
    // a helper that is gone.
    std::vector<pid_t> helperChildren()
    {
        return helper::ProcessTable().childrenOf(helper_).value_or(std::vector<pid_t>{});
    }

    // Zero until startHelper has a pid.
    pid_t helper_ = 0;
    fs::path runtime_;
    fs::path bundle_;
    std::vector<xpc::ConnectionPtr> connections_;
};

TEST_F(HelperEndToEnd, LoginShellEchoesTypedCommandsAndReportsItsExitStatus)
{
    ASSERT_TRUE(startHelper());
    auto client = std::make_shared<TerminalClient>();
    auto connection = connect<velkxpc::DudeveClientProtocol>(client, client->events);
    auto launched = launchTerminal(connection, *client, std::nullopt);
    // The name reported with the handle is the path of a pseudo-terminal under /dev/pts.
    ASSERT_TRUE(client->events.waitForPrefix("launched:/dev/pts/")) << client->events.last();
    // The version check comes before the launch, so it is the first event.
    EXPECT_EQ(client->events.all().front(),
              "version:" + std::to_string(6.2) + " Embeded Helper 6.2 (r" VELK_TEST_BUILD_NUMBER ")");

    Screen screen(launched->handle->fileDescriptor());
    // The arithmetic keeps the typed line and the output apart: the echo shows "velk-$((6*7))",
    // only the shell's answer shows "velk-42".
    screen.type("echo velk-$((6*7)) v=$VELK_HELPER_VERSION\n");
    EXPECT_TRUE(screen.waitFor("velk-42 v=" VELK_TEST_BUILD_NUMBER)) << screen.output();
    screen.type("exit 3\n");
    ASSERT_TRUE(client->events.waitForPrefix("status:"));
    // substr(7) skips "status:"; e.g. "status:768" gives 768, an exit with WEXITSTATUS 3 (768 is 3
    // shifted left by 8).
    auto status = std::stoi(client->events.last().substr(7));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(HelperEndToEnd, TitleFollowsTheForegroundProgram)
{
    ASSERT_TRUE(startHelper());
    auto client = std::make_shared<TerminalClient>();
    auto connection = connect<velkxpc::DudeveClientProtocol>(client, client->events);
    auto launched =
        launchTerminal(connection, *client, PlainBash, xpc::Dictionary{{"TERM", "xterm-256color"}});
    ASSERT_TRUE(client->events.waitForPrefix("launched:"));
    Screen screen(launched->handle->fileDescriptor());

    const std::string shell = "bash --noprofile --norc";
    // The first title is the shell's own command line.
    EXPECT_TRUE(client->titles.waitFor(shell)) << client->titles.last();
    screen.type("sleep 30\n");
    EXPECT_TRUE(client->titles.waitFor("sleep 30")) << client->titles.last();
    // Ctrl+C ends the sleep, and the title goes back to the shell.
    screen.type("\x03");
    EXPECT_TRUE(client->titles.waitFor(shell)) << client->titles.last();
    screen.type("vi\n");
    EXPECT_TRUE(client->titles.waitFor("vi")) << client->titles.last();
    // Escape, then :q! and a carriage return leave vi without saving.
    screen.type("\x1b:q!\r");
    EXPECT_TRUE(client->titles.waitFor(shell)) << client->titles.last();
}

TEST_F(HelperEndToEnd, MissingCustomCommandIsReportedWithoutCompletion)
{
    ASSERT_TRUE(startHelper());
    auto client = std::make_shared<TerminalClient>();
    auto connection = connect<velkxpc::DudeveClientProtocol>(client, client->events);
    auto launched = launchTerminal(connection, *client, "/nonexistent/velk-command -x");
    EXPECT_TRUE(client->events.waitFor("commandNotFound:/nonexistent/velk-command -x"))
        << client->events.last();
    // Ending the connection first means no late completion can still arrive when the count is
    // checked below.
    connection->invalidate();
    ASSERT_TRUE(client->events.waitFor("invalidated"));
    std::lock_guard lock(launched->mutex);
    EXPECT_EQ(launched->completions, 0);
    // The missing command left no process behind.
    EXPECT_TRUE(helperChildren().empty());
}

TEST_F(HelperEndToEnd, RefusedHandshakeEndsTheConnectionAndStartsNothing)
{
    ASSERT_TRUE(startHelper());
    auto terminal = std::make_shared<TerminalClient>(false);
    auto terminalConnection = connect<velkxpc::DudeveClientProtocol>(terminal, terminal->events);
    launchTerminal(terminalConnection, *terminal, std::nullopt);
    EXPECT_TRUE(terminal->events.waitFor("invalidated")) << terminal->events.last();

    auto launcher = std::make_shared<LaunchClient>(false);
    auto launchConnection = connect<velkxpc::OpenSSHClientProtocol>(launcher, launcher->events);
    service(launchConnection).send<&VelkHelperServiceProtocol::launchSSH>();
    EXPECT_TRUE(launcher->events.waitFor("invalidated")) << launcher->events.last();

    // Only the version check, whatever its text, and the end: no launch, no title, no status.
    EXPECT_EQ(terminal->events.all(),
              (std::vector<std::string>{terminal->events.all().front(), "invalidated"}));
    // The launch client also refuses, and its launchSSH starts no worker.
    EXPECT_EQ(launcher->events.all(), (std::vector<std::string>{"version", "invalidated"}));
    EXPECT_TRUE(helperChildren().empty());
}

TEST_F(HelperEndToEnd, WorkerEndpointIsRelayedAndTheWorkerEndsWithItsConnection)
{
    ASSERT_TRUE(startHelper());
    auto launcher = std::make_shared<LaunchClient>();
    auto connection = connect<velkxpc::OpenSSHClientProtocol>(launcher, launcher->events);
    service(connection).send<&VelkHelperServiceProtocol::launchSSH>();
    ASSERT_TRUE(launcher->events.waitFor("didLaunchWithEndpoint")) << launcher->events.last();

    xpc::Endpoint endpoint;
    {
        std::lock_guard lock(launcher->mutex);
        endpoint = launcher->endpoint;
    }
    // The test connects straight to the worker's anonymous listener, through the endpoint the
    // helper relayed.
    auto worker = xpc::Connection::toEndpoint(endpoint);
    worker->setRemoteInterface<velkxpc::SSHServiceProtocol>();
    worker->resume();
    connections_.push_back(worker);

    // The read loop below ends only at end of file, which needs every write end closed: this
    // test's own one right after the send, and the worker's, which its runWith closes after
    // writing.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const winsize size = velk::test::gridSize(100, 30);
    worker->remoteObjectProxy()
        .as<velkxpc::SSHServiceProtocol>()
        ->send<&velkxpc::SSHServiceProtocol::runWith>(xpc::Strings{"-V", "host"}, xpc::FileHandle(),
                                                      xpc::FileHandle::borrowing(fds[1]), xpc::FileHandle(),
                                                      size, xpc::Dictionary{});
    ::close(fds[1]);
    std::string line;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        line.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_TRUE(line.starts_with("pid=")) << line;
    // The worker writes its first argument as its kind, its grid as columns x rows and each
    // argument followed by ";": here ssh, 100x30 and -V;host;.
    EXPECT_NE(line.find(" kind=ssh size=100x30 args=-V;host;"), std::string::npos) << line;
    // stoi stops at the space after the number: "pid=1234 kind=..." gives 1234.
    pid_t workerPid = std::stoi(line.substr(4));
    EXPECT_EQ(helperChildren(), std::vector<pid_t>{workerPid}); // the very process the helper started

    connection->invalidate(); // the application goes away: its worker must not outlive it
    // kill with signal 0 still succeeds on an unreaped zombie, so ESRCH means the worker has ended
    // and been reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(workerPid, 0) != 0 && errno == ESRCH; }));
    ASSERT_TRUE(launcher->events.waitFor("invalidated")) << launcher->events.last();
    EXPECT_EQ(launcher->events.all(),
              (std::vector<std::string>{"version", "didLaunchWithEndpoint", "invalidated"}));
}

// A worker that ends before it offers its endpoint, or by a signal, is reported as a failed launch.
struct WorkerEndCase
{
    std::string name;
    // The fake worker reads this variable and fails in the way it names instead of serving.
    std::string mode; // VELK_FAKE_WORKER
    // The exact error text the launch client must receive.
    std::string report;
};

// The same fixture, run once for each WorkerEndCase below.
class WorkerEnd : public HelperEndToEnd, public testing::WithParamInterface<WorkerEndCase>
{
};

TEST_P(WorkerEnd, IsReportedAsAFailedLaunch)
{
    ASSERT_TRUE(startHelper({"VELK_FAKE_WORKER=" + GetParam().mode}));
    auto launcher = std::make_shared<LaunchClient>();
    auto connection = connect<velkxpc::OpenSSHClientProtocol>(launcher, launcher->events);
    // launchSFTP here: the failure report is checked for this launch as well.
    service(connection).send<&VelkHelperServiceProtocol::launchSFTP>();
    EXPECT_TRUE(launcher->events.waitFor("didFailToLaunchWithError:" + GetParam().report))
        << launcher->events.last();
    EXPECT_TRUE(eventually([&] { return helperChildren().empty(); }));
    // Two events: the version check and the one failure report, no endpoint besides.
    EXPECT_EQ(launcher->events.all().size(), 2u) << testing::PrintToString(launcher->events.all());
}

// Each case's name field becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    HelperEndToEnd, WorkerEnd,
    testing::Values(WorkerEndCase{"KilledAfterWriting", "crash", "worker broke: \xc3\xbcnicode\n"},
                    WorkerEndCase{"KilledSilently", "silent-crash",
                                  "The SSH worker was ended by signal SIGKILL."},
                    WorkerEndCase{"ExitedBeforeItsEndpoint", "early-exit",
                                  "The SSH worker ended with status 3 before it could serve."}),
    [](const auto& param) { return param.param.name; });

TEST_F(HelperEndToEnd, TwoWorkerLaunchesOnOneConnectionAreBothAnsweredAndEnded)
{
    ASSERT_TRUE(startHelper());
    auto launcher = std::make_shared<LaunchClient>();
    auto connection = connect<velkxpc::OpenSSHClientProtocol>(launcher, launcher->events);
    service(connection).send<&VelkHelperServiceProtocol::launchSSH>();
    service(connection).send<&VelkHelperServiceProtocol::launchSSH>();
    EXPECT_TRUE(eventually([&] { return launcher->events.of({"didLaunchWithEndpoint"}).size() == 2; }))
        << testing::PrintToString(launcher->events.all());
    // One child per launch.
    EXPECT_EQ(helperChildren().size(), 2u);

    connection->invalidate(); // both workers go with the connection
    EXPECT_TRUE(eventually([&] { return helperChildren().empty(); }))
        << testing::PrintToString(helperChildren());
}

TEST_F(HelperEndToEnd, WorkerThatCannotStartIsReported)
{
    ASSERT_TRUE(startHelper());
    // The helper would not start without its worker (see HelperWithoutItsWorkerStopsAtStartUp), so
    // it is removed only once the helper runs.
    fs::remove(bundle_ / "io.velkssh.openssh"); // gone after start-up
    auto launcher = std::make_shared<LaunchClient>();
    auto connection = connect<velkxpc::OpenSSHClientProtocol>(launcher, launcher->events);
    service(connection).send<&VelkHelperServiceProtocol::launchSSH>();
    ASSERT_TRUE(launcher->events.waitForPrefix("didFailToLaunchWithError:")) << launcher->events.last();
    // The system's text for ENOENT reaches the client.
    EXPECT_NE(launcher->events.last().find("No such file or directory"), std::string::npos)
        << launcher->events.last();
}

TEST_F(HelperEndToEnd, EndpointFromAProcessThatIsNoWorkerReachesNobody)
{
    ASSERT_TRUE(startHelper());
    auto launcher = std::make_shared<LaunchClient>();
    auto connection = connect<velkxpc::OpenSSHClientProtocol>(launcher, launcher->events);
    service(connection).send<&VelkHelperServiceProtocol::launchSSH>();
    ASSERT_TRUE(launcher->events.waitFor("didLaunchWithEndpoint"));

    // We are no worker of the helper's: our endpoint goes nowhere, not even to the launching connection.
    auto strangerClient = std::make_shared<LaunchClient>(false);
    auto stranger = connect<velkxpc::OpenSSHClientProtocol>(strangerClient, strangerClient->events);
    auto listener = xpc::Listener::anonymous();
    ASSERT_TRUE(listener);
    // An endpoint from a process the helper never started, sent as if a worker had launched.
    service(stranger).send<&VelkHelperServiceProtocol::opensshDidLaunchWith>((*listener)->endpoint());
    // Messages of one connection are handled in order: once this launch asks for the version, the
    // endpoint before it has been dealt with.
    service(stranger).send<&VelkHelperServiceProtocol::launchSSH>();
    // This client refuses the version check of its launchSSH, so its connection is ended.
    ASSERT_TRUE(strangerClient->events.waitFor("invalidated"));
    // The first launcher got nothing past its own endpoint: the stranger's endpoint went to
    // nobody.
    EXPECT_EQ(launcher->events.all(), (std::vector<std::string>{"version", "didLaunchWithEndpoint"}));
    EXPECT_EQ(strangerClient->events.all(), (std::vector<std::string>{"version", "invalidated"}));
}

TEST_F(HelperEndToEnd, SecondTerminalLaunchEndsTheFirstSession)
{
    ASSERT_TRUE(startHelper());
    auto client = std::make_shared<TerminalClient>();
    auto connection = connect<velkxpc::DudeveClientProtocol>(client, client->events);
    auto first = launchTerminal(connection, *client, PlainBash);
    ASSERT_TRUE(client->events.waitForPrefix("launched:"));
    // Waited for, since the login process may not yet be listed right after the reply.
    ASSERT_TRUE(eventually([&] { return helperChildren().size() == 1; }));
    pid_t firstLogin = helperChildren().front();

    auto second = launchTerminal(connection, *client, PlainBash);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(second->mutex);
        return second->completions == 1;
    }));
    // The first login process is hung up and reaped by the helper; the second one runs.
    EXPECT_TRUE(eventually([&] { return ::kill(firstLogin, 0) != 0 && errno == ESRCH; }));
    EXPECT_TRUE(
        eventually([&] { return helperChildren().size() == 1 && helperChildren().front() != firstLogin; }));
    Screen screen(second->handle->fileDescriptor());
    screen.type("echo second-$((6*7))\n");
    EXPECT_TRUE(screen.waitFor("second-42")) << screen.output();
}

TEST_F(HelperEndToEnd, ConcurrentLaunchesAllStartAndLeaveNothingBehind)
{
    // Several tabs opened at once: every launch is answered, and nothing outlives its connection.
    ASSERT_TRUE(startHelper());
    // Five terminal connections and five worker connections.
    constexpr int Each = 5;
    std::vector<std::shared_ptr<TerminalClient>> terminals;
    std::vector<std::shared_ptr<Launched>> shells;
    std::vector<std::shared_ptr<LaunchClient>> launchers;
    std::vector<xpc::ConnectionPtr> terminalConnections, workerConnections;
    for (int i = 0; i < Each; ++i)
    {
        terminals.push_back(std::make_shared<TerminalClient>());
        terminalConnections.push_back(
            connect<velkxpc::DudeveClientProtocol>(terminals.back(), terminals.back()->events));
        launchers.push_back(std::make_shared<LaunchClient>());
        workerConnections.push_back(
            connect<velkxpc::OpenSSHClientProtocol>(launchers.back(), launchers.back()->events));
    }
    for (int i = 0; i < Each; ++i)
    {
        shells.push_back(launchTerminal(terminalConnections[i], *terminals[i], PlainBash));
        service(workerConnections[i]).send<&VelkHelperServiceProtocol::launchSSH>();
    }
    for (int i = 0; i < Each; ++i)
    {
        ASSERT_TRUE(terminals[i]->events.waitForPrefix("launched:"))
            << i << " " << terminals[i]->events.last();
        Screen screen(shells[i]->handle->fileDescriptor());
        // As above, typed text and output differ: "shell-$((40+2))" types, "shell-42" comes back.
        screen.type("echo shell-$((40+" + std::to_string(i) + "))\n");
        EXPECT_TRUE(screen.waitFor("shell-" + std::to_string(40 + i))) << screen.output();
        ASSERT_TRUE(launchers[i]->events.waitFor("didLaunchWithEndpoint")) << launchers[i]->events.last();
    }
    // One login process and one worker for each pair: 10 children.
    EXPECT_EQ(helperChildren().size(), 2u * Each);

    for (const auto& connection : terminalConnections)
        connection->invalidate();
    for (const auto& connection : workerConnections)
        connection->invalidate();
    EXPECT_TRUE(eventually([&] { return helperChildren().empty(); }))
        << testing::PrintToString(helperChildren());
}

TEST_F(HelperEndToEnd, HelperWithoutItsWorkerStopsAtStartUp)
{
    fs::remove(bundle_ / "io.velkssh.openssh");
    auto path = (bundle_ / ServiceName).string();
    // In the temporary folder, so that a core file, if the system writes one, goes with it.
    auto pid = helper::spawn({.path = path, .arguments = {path}, .workingDirectory = bundle_.string()});
    ASSERT_TRUE(pid);
    const auto status = e2e::waitForExit(*pid);
    // A helper that did not stop in time is killed, so no process outlives the test.
    if (!status)
        ::kill(*pid, SIGKILL);
    ASSERT_TRUE(status) << "the helper did not stop";
    // Without its worker the helper aborts.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
    // It also never published its socket under the runtime folder.
    EXPECT_FALSE(fs::exists(runtime_ / "velk" / ServiceName));
}

TEST_F(HelperEndToEnd, OutOfDescriptorsTheHelperRefusesConnectionsAndServesOn)
{
    ASSERT_TRUE(startHelper());
    // Room for a few connections above the highest descriptor the helper holds now.
    int highest = 0;
    // The entries of /proc/<pid>/fd are named by descriptor number.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(helper_) + "/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit old{};
    ASSERT_EQ(::prlimit(helper_, RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit low = old;
    // e.g. a highest descriptor of 7 gives a limit of 18: descriptors 0 to 17, ten free above the
    // highest.
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + 10);
    ASSERT_EQ(::prlimit(helper_, RLIMIT_NOFILE, &low, nullptr), 0);

    auto socketPath = *xpc::servicePath(ServiceName);
    std::vector<velk::UniqueFd> clients;
    // Forty connections, far more than the ten descriptors left to the helper.
    for (int i = 0; i < 40; ++i)
    {
        velk::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        clients.push_back(std::move(fd));
    }
    // Some are closed at once for want of descriptors.
    ASSERT_TRUE(eventually([&] {
        for (auto& client : clients)
        {
            pollfd p{client.get(), POLLIN, 0};
            char byte;
            // Readable and a peek of 0 bytes means end of file: the helper closed that connection.
            if (::poll(&p, 1, 0) > 0 && ::recv(client.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0)
                return true;
        }
        return false;
    }));
    // WNOHANG returns 0 while the helper is still running.
    ASSERT_EQ(::waitpid(helper_, nullptr, WNOHANG), 0) << "the helper ended";

    // With descriptors back, the helper still serves.
    ASSERT_EQ(::prlimit(helper_, RLIMIT_NOFILE, &old, nullptr), 0);
    clients.clear();
    auto client = std::make_shared<TerminalClient>();
    auto connection = connect<velkxpc::DudeveClientProtocol>(client, client->events);
    launchTerminal(connection, *client, std::nullopt);
    EXPECT_TRUE(client->events.waitForPrefix("launched:/dev/pts/")) << client->events.last();
}

TEST_F(HelperEndToEnd, WithoutXdgRuntimeDirTheHelperAndItsClientsMeetInOurOwnTemporaryFolder)
{
    // XDG_RUNTIME_DIR is unset for this scope and TMPDIR points into the test's runtime folder.
    velk::test::ScopedEnv environment{{"XDG_RUNTIME_DIR", nullptr}, {"TMPDIR", runtime_.c_str()}};
    ASSERT_TRUE(startHelper());
    // The fallback folder is velk-runtime-<effective uid> under TMPDIR, with the service under its
    // velk folder.
    EXPECT_TRUE(
        fs::exists(runtime_ / ("velk-runtime-" + std::to_string(::geteuid())) / "velk" / ServiceName));
    auto client = std::make_shared<TerminalClient>();
    auto connection = connect<velkxpc::DudeveClientProtocol>(client, client->events);
    auto launched = launchTerminal(connection, *client, std::nullopt);
    ASSERT_TRUE(client->events.waitForPrefix("launched:/dev/pts/")) << client->events.last();
    Screen screen(launched->handle->fileDescriptor());
    screen.type("echo fallback-$((6*7))\n");
    // A local shell still runs through the service found in that fallback folder.
    EXPECT_TRUE(screen.waitFor("fallback-42")) << screen.output();
}

} // namespace
