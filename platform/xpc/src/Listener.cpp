#include "Xpc/Connection.hpp"
#include "Xpc/Log.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace xpc
{

namespace
{

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A socket file left behind by a helper that died is reused; one that answers belongs to a running helper.
velk::Expected<void> clearStaleSocket(const std::string& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    if (!S_ISSOCK(info.st_mode))
        return velk::fail(
            velk::Error{velk::Error::Domain::Posix, EEXIST, "listen on " + path, "not a socket"});
    velk::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = addressOf(path);
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return velk::fail(velk::Error{velk::Error::Domain::Posix, EADDRINUSE, "listen on " + path,
                                      "the service is already running"});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return velk::failPosix("remove stale " + path);
    return {};
}

velk::UniqueFd openSpare() { return velk::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

} // namespace

Listener::Listener(velk::UniqueFd socket, std::string path, velk::UniqueFd endpointEnd,
                   dispatch::QueuePtr queue, std::shared_ptr<dispatch::ReadSource> reader)
    : socket_(std::make_shared<velk::UniqueFd>(std::move(socket))), path_(std::move(path)),
      endpointEnd_(std::move(endpointEnd)), queue_(std::move(queue)), reader_(std::move(reader)),
      spare_(openSpare())
{
}

velk::Expected<ListenerPtr> Listener::make(velk::UniqueFd socket, std::string path,
                                           velk::UniqueFd endpointEnd)
{
    auto queue = dispatch::Queue::serial("io.velkssh.xpc.listener");
    auto reader = dispatch::ReadSource::create(socket.get(), queue);
    if (!reader)
    {
        if (!path.empty())
            ::unlink(path.c_str());
        return velk::fail(reader.error());
    }
    return ListenerPtr(
        new Listener(std::move(socket), std::move(path), std::move(endpointEnd), std::move(queue), *reader));
}

velk::Expected<ListenerPtr> Listener::service(const std::string& name)
{
    auto path = servicePath(name);
    if (!path)
        return velk::fail(path.error());
    if (auto cleared = clearStaleSocket(*path); !cleared)
        return velk::fail(cleared.error());
    velk::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return velk::failPosix("create socket");
    auto address = addressOf(*path);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return velk::failPosix("bind " + *path);
    ::chmod(path->c_str(), 0600);
    if (::listen(fd.get(), SOMAXCONN) != 0)
    {
        int error = errno;
        ::unlink(path->c_str());
        return velk::failPosix("listen on " + *path, error);
    }
    return make(std::move(fd), *path, {});
}

velk::Expected<ListenerPtr> Listener::anonymous()
{
    // A rendezvous pair: each connect sends one end of a fresh stream pair through the endpoint end.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return velk::failPosix("create listener");
    return make(velk::UniqueFd(fds[0]), {}, velk::UniqueFd(fds[1]));
}

Listener::~Listener() { invalidate(); }

void Listener::setDelegate(std::function<bool(const ConnectionPtr&)> shouldAccept)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(shouldAccept);
}

void Listener::setConnectionLimitPerProcess(std::size_t limit)
{
    std::lock_guard lock(mutex_);
    limitPerProcess_ = limit;
}

void Listener::resume()
{
    std::lock_guard lock(mutex_);
    if (invalidated_ || resumed_)
        return;
    resumed_ = true;
    std::weak_ptr<Listener> weak = weak_from_this();
    reader_->setEventHandler([weak] {
        if (auto listener = weak.lock())
            listener->readable();
    });
    reader_->resume();
}

void Listener::invalidate()
{
    std::shared_ptr<dispatch::ReadSource> reader;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_)
            return;
        invalidated_ = true;
        reader = std::move(reader_);
        delegate_ = nullptr;
    }
    if (!path_.empty())
        ::unlink(path_.c_str());
    // The descriptor stays open until the source has let go of it; only the queue touches it.
    reader->setCancelHandler([socket = socket_] { socket->reset(); });
    reader->setEventHandler(nullptr);
    reader->cancel();
}

Endpoint Listener::endpoint() const
{
    if (!endpointEnd_)
        return {};
    int copy = ::fcntl(endpointEnd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return {};
    return Endpoint(velk::UniqueFd(copy));
}

void Listener::readable()
{
    for (int i = 0; i < 16; ++i)
    {
        {
            std::lock_guard lock(mutex_);
            if (invalidated_)
                return;
        }
        if (!endpointEnd_)
        {
            int fd = ::accept4(socket_->get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
            {
                if (errno == EMFILE || errno == ENFILE)
                {
                    if (refuseForLackOfDescriptors())
                        continue;
                    return;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                    log(LogLevel::Error, "accept on " + path_ + ": " + std::strerror(errno));
                return;
            }
            offer(velk::UniqueFd(fd));
            continue;
        }
        // One message per connect, carrying one stream socket. Without a descriptor to spare the kernel
        // drops the socket and reports it cut off: that peer sees its connection end.
        std::uint8_t byte;
        auto received = receive(socket_->get(), std::span(&byte, 1));
        if (!received)
        {
            log(LogLevel::Error, "refused a connection: " + received.error().description());
            continue;
        }
        if (received->status != Received::Status::Bytes)
            return;
        if (received->descriptors.size() != 1)
        {
            log(LogLevel::Error, "refused a connection: expected one socket");
            continue;
        }
        int type = 0;
        socklen_t length = sizeof type;
        auto& fd = received->descriptors.front();
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        {
            log(LogLevel::Error, "refused a connection: not a stream socket");
            continue;
        }
        offer(std::move(fd));
    }
}

bool Listener::refuseForLackOfDescriptors()
{
    // accept reports the lack of a descriptor before it looks at the backlog: only a peer actually taken
    // off it was refused. The refused peer's socket, shut down, is kept as the next spare: closing it and
    // opening a new spare would leave its number free for a moment, and another thread (a connection
    // starting on its own queue) that took it would leave the listener without a spare for as long as
    // the process stays full, every peer then waiting in the backlog.
    if (spare_)
    {
        spare_.reset();
        velk::UniqueFd refused(::accept4(socket_->get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (refused)
        {
            ::shutdown(refused.get(), SHUT_RDWR);
            spare_ = std::move(refused);
            log(LogLevel::Error,
                "refused a connection on " + path_ + ": this process has no descriptor left");
            return true;
        }
        spare_ = openSpare();
        if (spare_)
            return false;
    }
    // No spare either (another thread took it): stop looking for a moment rather than spin on a peer that
    // waits in the backlog.
    log(LogLevel::Error,
        "accepting on " + path_ + " paused for a second: this process has no descriptor left");
    {
        std::lock_guard lock(mutex_);
        if (reader_)
            reader_->suspend();
    }
    std::weak_ptr<Listener> weak = weak_from_this();
    queue_->asyncAfter(std::chrono::seconds(1), [weak] {
        if (auto listener = weak.lock())
        {
            if (!listener->spare_)
                listener->spare_ = openSpare();
            std::lock_guard lock(listener->mutex_);
            if (listener->reader_)
                listener->reader_->resume();
        }
    });
    return false;
}

void Listener::offer(velk::UniqueFd socket)
{
    auto peer = peerCredentials(socket.get());
    if (!peer)
    {
        log(LogLevel::Error, "refused a connection: " + peer.error().description());
        return;
    }
    if (auto checked = checkPeer(*peer, ::geteuid()); !checked)
    {
        log(LogLevel::Error, "refused a connection: " + checked.error().description());
        return;
    }
    std::function<bool(const ConnectionPtr&)> delegate;
    {
        std::lock_guard lock(mutex_);
        auto& count = connectionsPerProcess_[peer->pid];
        if (count >= limitPerProcess_)
        {
            std::size_t limit = limitPerProcess_;
            if (count == 0)
                connectionsPerProcess_.erase(peer->pid);
            log(LogLevel::Error, "refused a connection: process " + std::to_string(peer->pid) + " holds " +
                                     std::to_string(limit) + " connections already");
            return;
        }
        ++count;
        delegate = delegate_;
    }
    auto connection = Connection::fromSocket(std::move(socket), *peer);
    std::weak_ptr<Listener> weak = weak_from_this();
    connection->setTeardownHandler([weak, pid = peer->pid] {
        if (auto listener = weak.lock())
            listener->connectionEnded(pid);
    });
    if (!delegate || !delegate(connection))
        connection->invalidate();
}

void Listener::connectionEnded(pid_t pid)
{
    std::lock_guard lock(mutex_);
    auto found = connectionsPerProcess_.find(pid);
    if (found != connectionsPerProcess_.end() && --found->second == 0)
        connectionsPerProcess_.erase(found);
}

} // namespace xpc
