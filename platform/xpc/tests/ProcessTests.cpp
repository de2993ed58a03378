// The peer program in real processes: named services, endpoints relayed through a middle process,
// descriptors passed along two hops, a peer killed outright, and peers of another user refused.

#include "Xpc/Log.hpp"
#include "support/Recorder.hpp"

#include <VelkTestSupport/DescriptorLimit.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace xpctest;

namespace
{

struct Client
{
    xpc::ConnectionPtr connection;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    Counter interrupted, invalidated;
    std::vector<std::string> order;
    std::mutex mutex;

    explicit Client(xpc::ConnectionPtr c) : connection(std::move(c))
    {
        connection->setRemoteInterface<TestService>();
        connection->setExported<TestService>(recorder);
        // The counters are told after the lock is released: a waiter may destroy this object at once.
        connection->setInterruptionHandler([this] {
            {
                std::lock_guard lock(mutex);
                order.push_back("interrupted");
            }
            interrupted.add();
        });
        connection->setInvalidationHandler([this] {
            {
                std::lock_guard lock(mutex);
                order.push_back("invalidated");
            }
            invalidated.add();
        });
        connection->resume();
    }
    ~Client()
    {
        connection->invalidate();
        invalidated.waitFor(1);
    }
    [[nodiscard]] xpc::TypedProxy<TestService> proxy() const
    {
        return *connection->remoteObjectProxy().as<TestService>();
    }
    std::string ping(const std::string& text) const
    {
        Counter done;
        std::string answer;
        proxy().send<&TestService::ping>(text, [&](std::string s) {
            answer = s;
            done.add();
        });
        return done.waitFor(1) ? answer : "(no answer)";
    }
    std::int64_t whoAmI() const
    {
        Counter done;
        std::int64_t pid = -1;
        proxy().send<&TestService::whoAmI>([&](std::int64_t p) {
            pid = p;
            done.add();
        });
        done.waitFor(1);
        return pid;
    }
};

TEST(Processes, NamedServiceKnowsBothPeers)
{
    TempRuntime runtime;
    PeerProcess service(XPC_TEST_PEER, {"service", "io.velkssh.test-service"});
    ASSERT_TRUE(service.waitReady());

    struct stat folder
    {
    };
    ASSERT_EQ(::stat((runtime.path() + "/velk").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    Client client(xpc::Connection::toService("io.velkssh.test-service"));
    EXPECT_EQ(client.ping("there"), "pong there");
    EXPECT_EQ(client.whoAmI(), ::getpid()) << "the service sees our pid";
    EXPECT_EQ(client.connection->processIdentifier(), service.pid());
}

TEST(Processes, APeerKilledOutrightInterruptsThenInvalidatesOnce)
{
    TempRuntime runtime;
    PeerProcess service(XPC_TEST_PEER, {"service", "io.velkssh.test-service"});
    ASSERT_TRUE(service.waitReady());
    Client client(xpc::Connection::toService("io.velkssh.test-service"));
    ASSERT_EQ(client.ping("x"), "pong x");

    // A reply that was waiting is discarded; the proxy's error handler tells of it once. The service is
    // stopped first so that the call is certainly still unanswered when it dies.
    ASSERT_TRUE(service.stop());
    Counter errors;
    std::atomic<bool> answered{false};
    client.connection->remoteObjectProxyWithErrorHandler([&](const velk::Error&) { errors.add(); })
        .as<TestService>()
        ->send<&TestService::ping>(std::string("never answered"), [&](std::string) { answered = true; });

    service.kill(SIGKILL);
    ASSERT_TRUE(client.invalidated.waitFor(1));
    ASSERT_TRUE(errors.waitFor(1));
    client.connection->invalidate();
    EXPECT_EQ(client.interrupted.value(), 1);
    EXPECT_EQ(client.invalidated.value(), 1);
    {
        std::lock_guard lock(client.mutex);
        EXPECT_EQ(client.order, (std::vector<std::string>{"interrupted", "invalidated"}));
    }
    EXPECT_FALSE(answered);
}

TEST(Processes, AnEndpointRelayedThroughAMiddleProcessConnects)
{
    TempRuntime runtime;
    PeerProcess middle(XPC_TEST_PEER, {"service", "io.velkssh.test-middle"});
    ASSERT_TRUE(middle.waitReady());
    Client app(xpc::Connection::toService("io.velkssh.test-middle"));
    ASSERT_EQ(app.ping("registered"), "pong registered");

    PeerProcess worker(XPC_TEST_PEER, {"worker", "io.velkssh.test-middle"});
    ASSERT_TRUE(worker.waitReady());
    ASSERT_TRUE(app.recorder->calls.waitFor(1)) << "no endpoint came through the middle";
    xpc::Endpoint endpoint;
    {
        std::lock_guard lock(app.recorder->mutex);
        endpoint = app.recorder->endpoints.front();
    }

    Client direct(xpc::Connection::toEndpoint(endpoint));
    EXPECT_EQ(direct.ping("direct"), "pong direct");
    EXPECT_EQ(direct.whoAmI(), ::getpid()) << "the worker sees our pid on the endpoint connection";

    // A descriptor from us to the middle, from the middle to the worker: the worker reads our pipe.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    velk::UniqueFd writeEnd(fds[1]);
    Counter answered;
    xpc::Data got;
    app.proxy().send<&TestService::readHandle>(xpc::FileHandle::owning(velk::UniqueFd(fds[0])),
                                               [&](xpc::Data d) {
                                                   got = d;
                                                   answered.add();
                                               });
    const std::string text = "from A through B to C";
    ASSERT_EQ(::write(writeEnd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    writeEnd.reset();
    ASSERT_TRUE(answered.waitFor(1));
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
}

TEST(Processes, APeerOfAnotherUserIsRefusedAndLogged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer under another uid";
    TempRuntime runtime;
    LogCapture logs;
    Counter offered;
    auto listener = xpc::Listener::service("io.velkssh.test-guarded");
    ASSERT_TRUE(listener);
    (*listener)->setDelegate([&](const xpc::ConnectionPtr&) {
        offered.add();
        return false;
    });
    (*listener)->resume();

    // The folder keeps others out; open it up so the check on the socket itself is what refuses.
    ::chmod((runtime.path()).c_str(), 0711);
    ::chmod((runtime.path() + "/velk").c_str(), 0711);
    ::chmod((*listener)->path().c_str(), 0777);
    PeerProcess stranger(XPC_TEST_PEER, {"client", (*listener)->path(), "65534"});
    EXPECT_EQ(stranger.wait(), 3 << 8) << "the connection was not closed at once";
    EXPECT_TRUE(logs.contains("runs as uid 65534"));

    // Through an endpoint, which needs no folder at all.
    auto anonymous = xpc::Listener::anonymous();
    ASSERT_TRUE(anonymous);
    (*anonymous)->setDelegate([&](const xpc::ConnectionPtr&) {
        offered.add();
        return false;
    });
    (*anonymous)->resume();
    auto endpoint = (*anonymous)->endpoint();
    PeerProcess viaEndpoint(XPC_TEST_PEER,
                            {"endpoint-client", std::to_string(endpoint.descriptor()), "65534"},
                            {endpoint.descriptor()});
    EXPECT_EQ(viaEndpoint.wait(), 3 << 8);
    EXPECT_EQ(offered.value(), 0);
    (*listener)->invalidate();
    (*anonymous)->invalidate();
}

TEST(Processes, TheServiceFolderIsPrivateToItsUser)
{
    TempRuntime runtime;
    const std::string folder = runtime.path() + "/velk";
    auto made = xpc::serviceFolder();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, folder);

    // Others' access is taken away again.
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(xpc::serviceFolder());
    struct stat info
    {
    };
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder of another user is not ours to listen in; nor is a link.
    if (::geteuid() == 0)
    {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(xpc::serviceFolder());
        EXPECT_FALSE(xpc::Listener::service("io.velkssh.test-foreign-folder"));
    }
    ::rmdir(folder.c_str());
    ASSERT_EQ(::symlink("/tmp", folder.c_str()), 0);
    EXPECT_FALSE(xpc::serviceFolder());

    // Names are one path component.
    for (const char* name : {"", ".", "..", "a/b", "../escape"})
        EXPECT_FALSE(xpc::servicePath(name)) << name;
}

TEST(Processes, ASecondInstanceOfAServiceIsRefusedAndAStaleSocketReused)
{
    TempRuntime runtime;
    PeerProcess first(XPC_TEST_PEER, {"service", "io.velkssh.test-once"});
    ASSERT_TRUE(first.waitReady());
    auto second = xpc::Listener::service("io.velkssh.test-once");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EADDRINUSE);

    first.kill(SIGKILL);
    first.wait();
    auto again = xpc::Listener::service("io.velkssh.test-once");
    ASSERT_TRUE(again) << again.error().description();
    (*again)->invalidate();
}

// A bare client socket, made before a test takes the process's spare descriptors away.
velk::UniqueFd rawSocket() { return velk::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool connectRaw(int fd, const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// True once the server closed its end (no bytes ever come to a raw client).
bool hasEnded(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Serves TestService on every connection it accepts and counts them. What the handlers touch is shared
// with them: a queue may still be running one when the test ends.
struct Server
{
    struct State
    {
        std::mutex mutex;
        std::vector<xpc::ConnectionPtr> connections;
        Counter accepted, ended;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    xpc::ListenerPtr listener;

    explicit Server(const std::string& name)
    {
        auto made = xpc::Listener::service(name);
        EXPECT_TRUE(made) << made.error().description();
        listener = *made;
        listener->setDelegate([state = state](const xpc::ConnectionPtr& connection) {
            connection->setExported<TestService>(std::make_shared<Recorder>());
            connection->setInvalidationHandler([state] { state->ended.add(); });
            {
                std::lock_guard lock(state->mutex);
                state->connections.push_back(connection);
            }
            connection->resume();
            state->accepted.add();
            return true;
        });
        listener->resume();
    }
    ~Server()
    {
        listener->invalidate();
        std::vector<xpc::ConnectionPtr> all;
        {
            std::lock_guard lock(state->mutex);
            all = std::move(state->connections);
        }
        for (auto& connection : all)
            connection->invalidate();
    }
    [[nodiscard]] int live() const { return state->accepted.value() - state->ended.value(); }
    // Returns once the connection the server accepted n-th (from 0) has ended and been counted off.
    void waitEnded(std::size_t n)
    {
        xpc::ConnectionPtr connection;
        {
            std::lock_guard lock(state->mutex);
            connection = state->connections.at(n);
        }
        ASSERT_TRUE(eventually([&] { return !connection->isValid(); }));
        connection->queue()->sync([] {}); // the listener counts it off on this queue, after invalidation
        connection->queue()->sync([] {});
    }
};

TEST(Listener, RefusesAProcessPastItsConnectionLimitAndTakesItBackWhenOneEnds)
{
    TempRuntime runtime;
    LogCapture logs;
    Server server("io.velkssh.test-limit");
    server.listener->setConnectionLimitPerProcess(3);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i)
    {
        clients.push_back(std::make_unique<Client>(xpc::Connection::toService("io.velkssh.test-limit")));
        ASSERT_EQ(clients.back()->ping("n"), "pong n");
    }
    Client refused(xpc::Connection::toService("io.velkssh.test-limit"));
    ASSERT_TRUE(refused.invalidated.waitFor(1));
    EXPECT_EQ(refused.interrupted.value(), 1);
    EXPECT_TRUE(logs.contains("holds 3 connections already"));
    EXPECT_EQ(server.state->accepted.value(), 3);

    clients.front()->connection->invalidate();
    server.waitEnded(0);
    Client next(xpc::Connection::toService("io.velkssh.test-limit"));
    EXPECT_EQ(next.ping("again"), "pong again");
}

TEST(Listener, RefusesWhatItHasNoDescriptorForAndServesOnAfterwards)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime probes memory through a pipe of its own: with no descriptor left it takes
    // live objects for bad ones and reports them. The default and ThreadSanitizer builds run this test.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
    TempRuntime runtime;
    LogCapture logs;
    Server server("io.velkssh.test-exhausted");
    constexpr int Clients = 24;
    std::vector<velk::UniqueFd> clients;
    for (int i = 0; i < Clients; ++i)
        clients.push_back(rawSocket());

    int refused = 0;
    int live = 0;
    {
        // Room for a handful of connections (each takes two descriptors here), not for all of them.
        velk::test::DescriptorLimit limit(10);
        for (auto& client : clients)
            ASSERT_TRUE(connectRaw(client.get(), server.listener->path()));
        // Every client is either served or closed, none left waiting.
        ASSERT_TRUE(eventually([&] {
            refused = 0;
            for (auto& client : clients)
                refused += hasEnded(client.get()) ? 1 : 0;
            live = server.live();
            return refused + live == Clients;
        }));
    }
    EXPECT_GT(live, 0);
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(logs.contains("no descriptor left") || logs.contains("Too many open files"));

    // With descriptors to spare again, the service answers as before.
    clients.clear();
    Client fresh(xpc::Connection::toService("io.velkssh.test-exhausted"));
    EXPECT_EQ(fresh.ping("again"), "pong again");
}

TEST(Processes, WithoutXdgRuntimeDirEveryProgramFindsTheServiceInOurOwnTemporaryFolder)
{
    velk::test::TempDir temporary;
    velk::test::ScopedEnv env{{"XDG_RUNTIME_DIR", nullptr}, {"TMPDIR", temporary.path().c_str()}};
    LogCapture logs;
    const auto expected = temporary.path() / ("velk-runtime-" + std::to_string(::geteuid()));

    auto folder = xpc::runtimeFolder();
    ASSERT_TRUE(folder) << folder.error().description();
    EXPECT_EQ(*folder, expected.string());
    struct stat info
    {
    };
    ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_TRUE(logs.contains("XDG_RUNTIME_DIR is not set"));
    EXPECT_EQ(xpc::serviceFolder().value_or(""), (expected / "velk").string());

    // A program started with the same environment publishes there, and we find it.
    PeerProcess service(XPC_TEST_PEER, {"service", "io.velkssh.test-fallback"});
    ASSERT_TRUE(service.waitReady());
    Client client(xpc::Connection::toService("io.velkssh.test-fallback"));
    EXPECT_EQ(client.ping("x"), "pong x");

    // A relative value is no runtime folder either.
    env.set("XDG_RUNTIME_DIR", "relative/run");
    EXPECT_EQ(xpc::runtimeFolder().value_or(""), expected.string());
}

TEST(Processes, TheFallbackRuntimeFolderIsCheckedAsTheServiceFolderIs)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::filesystem::path&, const std::filesystem::path&)> prepare;
        bool accepted;
        bool needsRoot;
    };
    const Case cases[] = {
        {"open to others: made private again",
         [](const auto& folder, const auto&) {
             ::mkdir(folder.c_str(), 0700);
             ::chmod(folder.c_str(), 0777);
         },
         true, false},
        {"a link to a folder of ours",
         [](const auto& folder, const auto& elsewhere) { ::symlink(elsewhere.c_str(), folder.c_str()); },
         false, false},
        {"a file", [](const auto& folder, const auto&) { std::ofstream(folder) << "x"; }, false, false},
        {"a folder of another user",
         [](const auto& folder, const auto&) {
             ::mkdir(folder.c_str(), 0700);
             [[maybe_unused]] int ignored = ::chown(folder.c_str(), 65534, 65534);
         },
         false, true},
    };
    for (const auto& c : cases)
    {
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        velk::test::TempDir temporary;
        velk::test::ScopedEnv env{{"XDG_RUNTIME_DIR", nullptr}, {"TMPDIR", temporary.path().c_str()}};
        const auto folder = temporary.path() / ("velk-runtime-" + std::to_string(::geteuid()));
        ::mkdir((temporary.path() / "elsewhere").c_str(), 0700);
        c.prepare(folder, temporary.path() / "elsewhere");
        auto found = xpc::runtimeFolder();
        EXPECT_EQ(found.has_value(), c.accepted) << c.name;
        EXPECT_EQ(xpc::serviceFolder().has_value(), c.accepted) << c.name;
        if (c.accepted)
        {
            struct stat info
            {
            };
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << c.name;
            EXPECT_EQ(info.st_mode & 0777, 0700u) << c.name;
        }
    }
}

} // namespace
