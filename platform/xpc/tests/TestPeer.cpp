// The other process of the IPC tests. Modes:
//   service NAME            serve TestService on a named service; print "ready"
//   worker NAME             connect to NAME, serve TestService on an anonymous listener and offer its
//   endpoint client PATH UID         as UID, connect to the socket at PATH; exit 3 when the server closes it
//   at once endpoint-client FD UID  as UID, connect through the endpoint at descriptor FD and ping; same
//   exits
// A process that serves forwards an offered endpoint to its other connections and passes readHandle on to
// a worker when it has one, so tests can relay through it.

#include "support/TestProtocol.hpp"
#include "support/TestSupport.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

std::mutex peersMutex;
std::vector<std::weak_ptr<xpc::Connection>> peers;
std::weak_ptr<xpc::Connection> workerConnection;

class Server final : public TestService
{
  public:
    void ping(std::string text, xpc::Reply<std::string> reply) override { reply("pong " + text); }
    void whoAmI(xpc::Reply<std::int64_t> reply) override
    {
        reply(xpc::Connection::current()->processIdentifier());
    }
    void readHandle(xpc::FileHandle handle, xpc::Reply<xpc::Data> reply) override
    {
        auto worker = workerConnection.lock();
        if (worker && worker != xpc::Connection::current())
        {
            if (auto proxy = worker->remoteObjectProxy().as<TestService>())
                proxy->send<&TestService::readHandle>(handle, [reply](xpc::Data data) { reply(data); });
            return;
        }
        reply(xpctest::readAll(handle.fileDescriptor()));
    }
    void offerEndpoint(xpc::Endpoint endpoint) override
    {
        auto self = xpc::Connection::current();
        std::lock_guard lock(peersMutex);
        workerConnection = self;
        for (auto& weak : peers)
        {
            auto peer = weak.lock();
            if (!peer || peer == self)
                continue;
            if (auto proxy = peer->remoteObjectProxy().as<TestService>())
                proxy->send<&TestService::offerEndpoint>(endpoint);
        }
    }
    void ignore(xpc::Reply<bool, std::string>) override {}
    void ignoreUnanswered(xpc::Reply<bool>) override {}
    void note(std::int64_t) override {}
};

void serveOn(const xpc::ConnectionPtr& connection)
{
    connection->setExported<TestService>(std::make_shared<Server>());
    connection->setRemoteInterface<TestService>();
    {
        std::lock_guard lock(peersMutex);
        peers.push_back(connection);
    }
    connection->resume();
}

[[noreturn]] void waitForever()
{
    for (;;)
        ::pause();
}

int pingAs(const xpc::ConnectionPtr& connection, uid_t uid)
{
    connection->setRemoteInterface<TestService>();
    dispatch::Semaphore done;
    std::atomic<int> status{3};
    connection->setInvalidationHandler([&] { done.signal(); });
    connection->resume();
    auto proxy = connection->remoteObjectProxy().as<TestService>();
    proxy->send<&TestService::ping>(std::string("from ") + std::to_string(uid), [&](std::string) {
        status = 0;
        connection->invalidate();
    });
    done.waitFor(std::chrono::seconds(20));
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 3)
        return 2;
    std::string mode = argv[1];
    if (mode == "service")
    {
        auto listener = xpc::Listener::service(argv[2]);
        if (!listener)
        {
            std::fprintf(stderr, "%s\n", listener.error().description().c_str());
            return 1;
        }
        (*listener)->setDelegate([](const xpc::ConnectionPtr& connection) {
            serveOn(connection);
            return true;
        });
        (*listener)->resume();
        std::printf("ready\n");
        std::fflush(stdout);
        waitForever();
    }
    if (mode == "worker")
    {
        auto listener = xpc::Listener::anonymous();
        if (!listener)
            return 1;
        (*listener)->setDelegate([](const xpc::ConnectionPtr& connection) {
            serveOn(connection);
            return true;
        });
        (*listener)->resume();
        auto helper = xpc::Connection::toService(argv[2]);
        serveOn(helper);
        helper->remoteObjectProxy().as<TestService>()->send<&TestService::offerEndpoint>(
            (*listener)->endpoint());
        std::printf("ready\n");
        std::fflush(stdout);
        waitForever();
    }
    if (mode == "client" && argc == 4)
    {
        uid_t uid = static_cast<uid_t>(std::atoi(argv[3]));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            return 2;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[2]);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return 4;
        char byte;
        return ::read(fd, &byte, 1) == 0 ? 3 : 0;
    }
    if (mode == "endpoint-client" && argc == 4)
    {
        uid_t uid = static_cast<uid_t>(std::atoi(argv[3]));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            return 2;
        return pingAs(xpc::Connection::toEndpoint(xpc::Endpoint(velk::UniqueFd(std::atoi(argv[2])))), uid);
    }
    return 2;
}
