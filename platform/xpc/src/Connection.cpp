#include "Xpc/Connection.hpp"

#include "Xpc/Log.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace xpc
{

namespace
{

thread_local Connection* currentConnection = nullptr;

// Marks the connection whose message the thread handles, for Connection::current().
class CurrentScope
{
  public:
    explicit CurrentScope(Connection* connection) : previous_(currentConnection)
    {
        currentConnection = connection;
    }
    ~CurrentScope() { currentConnection = previous_; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

  private:
    Connection* previous_;
};

// Reads per readiness event; the source fires again while more is waiting, so one busy peer cannot hold
// the queue.
constexpr int kReadsPerEvent = 16;
constexpr std::size_t kReadBuffer = 64 * 1024;

} // namespace

// --- RemoteProxy ---------------------------------------------------------------------------------------

struct RemoteProxy::ErrorState
{
    ErrorHandler handler;
    std::atomic<bool> fired{false};
};

RemoteProxy::RemoteProxy(ConnectionPtr connection, ErrorHandler errorHandler)
    : connection_(std::move(connection))
{
    if (errorHandler)
    {
        error_ = std::make_shared<ErrorState>();
        error_->handler = std::move(errorHandler);
    }
}

void RemoteProxy::sendCall(std::string_view selector, velk::Expected<Json> arguments,
                           std::vector<velk::UniqueFd> descriptors, std::optional<PendingReply> pending) const
{
    if (!arguments)
    {
        log(LogLevel::Error, "cannot send " + std::string(selector) + ": " + arguments.error().description());
        connection_->fireError(error_, arguments.error());
        return;
    }
    Message message;
    message.kind = MessageKind::Call;
    message.selector = selector;
    message.arguments = std::move(*arguments);
    connection_->send(std::move(message), std::move(descriptors), std::move(pending), error_);
}

// --- Connection ----------------------------------------------------------------------------------------

// Answers one incoming call; lives as long as the reply block that holds it.
class Connection::Sink final : public ReplySink
{
  public:
    Sink(std::weak_ptr<Connection> connection, std::uint64_t id) : connection_(std::move(connection)), id_(id)
    {
    }

    void answer(Json arguments, std::vector<velk::UniqueFd> descriptors) override
    {
        Message message;
        message.kind = MessageKind::Reply;
        message.replyId = id_;
        message.arguments = std::move(arguments);
        post(std::move(message), std::move(descriptors));
    }
    void drop() override
    {
        Message message;
        message.kind = MessageKind::Dropped;
        message.replyId = id_;
        post(std::move(message), {});
    }

  private:
    void post(Message message, std::vector<velk::UniqueFd> descriptors)
    {
        // After invalidation a reply goes nowhere.
        if (auto connection = connection_.lock())
            connection->send(std::move(message), std::move(descriptors), std::nullopt, nullptr);
    }

    std::weak_ptr<Connection> connection_;
    std::uint64_t id_;
};

Connection::Connection(Kind kind, std::string service, Endpoint endpoint, velk::UniqueFd socket,
                       PeerCredentials peer)
    : kind_(kind), service_(std::move(service)), endpoint_(std::move(endpoint)), peer_(peer),
      queue_(dispatch::Queue::serial("io.velkssh.xpc.connection")), socket_(std::move(socket))
{
}

ConnectionPtr Connection::toService(std::string name)
{
    return ConnectionPtr(new Connection(Kind::Service, std::move(name), {}, {}, {}));
}

ConnectionPtr Connection::toEndpoint(Endpoint endpoint)
{
    return ConnectionPtr(new Connection(Kind::Endpoint, {}, std::move(endpoint), {}, {}));
}

ConnectionPtr Connection::fromSocket(velk::UniqueFd socket, PeerCredentials peer)
{
    return ConnectionPtr(new Connection(Kind::Socket, {}, {}, std::move(socket), peer));
}

Connection::~Connection() = default;

void Connection::setExported(const Interface* interface, std::shared_ptr<void> object)
{
    std::shared_ptr<void> old;
    std::lock_guard lock(mutex_);
    if (state_ == State::Invalidated)
        return;
    exportedInterface_ = interface;
    old = std::exchange(exportedObject_, std::move(object));
}

void Connection::setCallHandler(CallHandler handler)
{
    std::lock_guard lock(mutex_);
    if (state_ != State::Invalidated)
        callHandler_ = std::move(handler);
}

void Connection::setRemoteInterface(const Interface* interface)
{
    std::lock_guard lock(mutex_);
    remoteInterface_ = interface;
}

const Interface* Connection::remoteInterface() const
{
    std::lock_guard lock(mutex_);
    return remoteInterface_;
}

void Connection::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    if (state_ != State::Invalidated)
        interruptionHandler_ = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    if (state_ != State::Invalidated)
        invalidationHandler_ = std::move(handler);
}

bool Connection::isValid() const
{
    std::lock_guard lock(mutex_);
    return state_ != State::Invalidated;
}

RemoteProxy Connection::remoteObjectProxy() { return RemoteProxy(shared_from_this(), nullptr); }

RemoteProxy Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler)
{
    return RemoteProxy(shared_from_this(), std::move(handler));
}

ConnectionPtr Connection::current()
{
    return currentConnection != nullptr ? currentConnection->shared_from_this() : nullptr;
}

velk::Expected<void> Connection::connectSocket()
{
    if (kind_ == Kind::Service)
    {
        auto path = servicePath(service_);
        if (!path)
            return velk::fail(path.error());
        velk::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return velk::failPosix("create socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return velk::failPosix("connect to " + *path);
        auto peer = peerCredentials(fd.get());
        if (!peer)
            return velk::fail(peer.error());
        if (auto checked = checkPeer(*peer, ::geteuid()); !checked)
            return velk::fail(checked.error());
        peer_ = *peer;
        std::lock_guard lock(sendMutex_);
        socket_ = std::move(fd);
        return {};
    }
    if (kind_ == Kind::Endpoint)
    {
        if (endpoint_.isNil())
            return velk::fail(velk::Error::logic("connect to endpoint", "nil endpoint"));
        // A fresh socket pair: one end travels to the listener, so the kernel records us as its creator.
        auto pair = streamPair();
        if (!pair)
            return velk::fail(pair.error());
        std::uint8_t byte = 'c';
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        int far = pair->second.get();
        std::memcpy(CMSG_DATA(cmsg), &far, sizeof far);
        ssize_t n;
        do
            n = ::sendmsg(endpoint_.descriptor(), &msg, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return velk::failPosix("connect to endpoint");
        endpoint_ = Endpoint();
        std::lock_guard lock(sendMutex_);
        socket_ = std::move(pair->first);
        return {};
    }
    return {};
}

void Connection::resume()
{
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Suspended)
            return;
    }
    auto connected = connectSocket();
    if (!connected)
    {
        log(LogLevel::Error, "connection failed: " + connected.error().description());
        invalidate();
        return;
    }

    auto self = shared_from_this();
    std::weak_ptr<Connection> weak = self;
    std::vector<Outgoing> outbox;
    {
        std::unique_lock lock(mutex_);
        if (state_ != State::Suspended)
            return;
        state_ = State::Active;
        keepAlive_ = self;
        outbox = std::move(outbox_);
        // Held across the hand-over so that later sends queue behind the outbox.
        std::lock_guard sendLock(sendMutex_);
        lock.unlock();
        for (auto& out : outbox)
        {
            std::vector<int> fds;
            for (auto& fd : out.descriptors)
                fds.push_back(fd.get());
            if (auto sent = sendFrame(socket_.get(), out.payload, fds); !sent)
                fireError(out.error, sent.error());
        }
    }

    queue_->async([weak] {
        auto connection = weak.lock();
        if (!connection || !connection->isValid())
            return;
        auto reader = dispatch::ReadSource::create(connection->socket_.get(), connection->queue_);
        reader->setEventHandler([weak] {
            if (auto c = weak.lock())
                c->readable();
        });
        connection->reader_ = reader;
        reader->resume();
    });
}

void Connection::send(Message message, std::vector<velk::UniqueFd> descriptors,
                      std::optional<PendingReply> pending,
                      const std::shared_ptr<RemoteProxy::ErrorState>& error)
{
    std::unique_lock lock(mutex_);
    if (state_ == State::Invalidated)
    {
        lock.unlock();
        fireError(error, endError());
        return;
    }
    if (pending)
    {
        std::uint64_t id = nextReplyId_++;
        message.replyId = id;
        pending_.emplace(id, std::pair{std::move(*pending), error});
    }
    auto payload = encodeMessage(message);
    if (payload.size() > kMaxPayload)
    {
        lock.unlock();
        log(LogLevel::Error, "cannot send " + message.selector + ": message too large");
        fireError(error, velk::Error::logic("send message", "message too large"));
        return;
    }
    if (state_ == State::Suspended)
    {
        outbox_.push_back(Outgoing{std::move(payload), std::move(descriptors), error});
        return;
    }
    std::lock_guard sendLock(sendMutex_);
    lock.unlock();
    std::vector<int> fds;
    for (auto& fd : descriptors)
        fds.push_back(fd.get());
    if (!socket_)
    {
        fireError(error, endError());
        return;
    }
    if (auto sent = sendFrame(socket_.get(), payload, fds); !sent)
    {
        log(LogLevel::Debug, "send failed: " + sent.error().description());
        fireError(error, sent.error());
    }
}

void Connection::fireError(const std::shared_ptr<RemoteProxy::ErrorState>& error, velk::Error cause)
{
    if (!error || !error->handler || error->fired.exchange(true))
        return;
    queue_->async([error, cause = std::move(cause)] {
        auto handler = std::move(error->handler);
        error->handler = nullptr;
        handler(cause);
    });
}

velk::Error Connection::endError() const
{
    return velk::Error{velk::Error::Domain::Posix, interrupted_ ? ECONNRESET : ENOTCONN, "send message",
                       interrupted_ ? "the connection was interrupted" : "the connection was invalidated"};
}

void Connection::invalidate()
{
    bool sayGoodbye;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Invalidated)
            return;
        sayGoodbye = state_ == State::Active && !peerSaidGoodbye_ && !interrupted_;
        state_ = State::Invalidated;
    }
    {
        std::lock_guard sendLock(sendMutex_);
        if (socket_)
        {
            // Tell the peer this end is over on purpose, then wake our reader with the end of stream.
            if (sayGoodbye)
            {
                Message bye;
                (void)sendFrame(socket_.get(), encodeMessage(bye));
            }
            ::shutdown(socket_.get(), SHUT_RDWR);
        }
    }
    // Keep the connection alive until its teardown has run on the queue.
    auto self = shared_from_this();
    queue_->async([self] { self->finishInvalidation(); });
}

void Connection::finishInvalidation()
{
    if (reader_)
    {
        // The descriptor stays open until the source has let go of it.
        auto socket = std::make_shared<velk::UniqueFd>();
        {
            std::lock_guard sendLock(sendMutex_);
            *socket = std::move(socket_);
        }
        reader_->setCancelHandler([socket] { socket->reset(); });
        reader_->setEventHandler(nullptr);
        reader_->cancel();
        reader_.reset();
    }
    else
    {
        std::lock_guard sendLock(sendMutex_);
        socket_.reset();
    }

    std::map<std::uint64_t, std::pair<PendingReply, std::shared_ptr<RemoteProxy::ErrorState>>> pending;
    std::vector<Outgoing> outbox;
    std::function<void()> invalidation;
    std::shared_ptr<void> exported;
    CallHandler callHandler;
    std::function<void()> interruption;
    ConnectionPtr keepAlive;
    {
        std::lock_guard lock(mutex_);
        pending = std::move(pending_);
        outbox = std::move(outbox_);
        invalidation = std::move(invalidationHandler_);
        interruption = std::move(interruptionHandler_);
        exported = std::move(exportedObject_);
        exportedInterface_ = nullptr;
        callHandler = std::move(callHandler_);
        keepAlive = std::move(keepAlive_);
    }
    auto cause = endError();
    for (auto& [id, entry] : pending)
        fireError(entry.second, cause);
    for (auto& out : outbox)
        fireError(out.error, cause);
    pending.clear(); // the waiting reply blocks are discarded, never called
    if (invalidation)
        invalidation();
    // The exported object, the handlers and this connection's self-reference go after the handler ran.
}

void Connection::readable()
{
    std::array<std::uint8_t, kReadBuffer> buffer;
    for (int i = 0; i < kReadsPerEvent; ++i)
    {
        if (!isValid())
            return;
        // The socket changes only on this queue once the reader exists; senders never close it.
        auto received = receive(socket_.get(), buffer);
        if (!received)
        {
            if (received.error().domain == velk::Error::Domain::Decode)
            {
                log(LogLevel::Error, "closing connection: " + received.error().description());
                invalidate();
            }
            else
            {
                peerWentAway(received.error().description());
            }
            return;
        }
        if (received->status == Received::Status::WouldBlock)
            return;
        if (received->status == Received::Status::EndOfStream)
        {
            if (!decoder_.atBoundary())
                log(LogLevel::Error, "closing connection: the peer's last frame was cut short");
            peerWentAway("end of stream");
            return;
        }
        auto frames =
            decoder_.feed(std::span(buffer.data(), received->size), std::move(received->descriptors));
        if (!frames)
        {
            log(LogLevel::Error, "closing connection: " + frames.error().description());
            invalidate();
            return;
        }
        for (auto& frame : *frames)
        {
            if (!isValid())
                return;
            if (auto handled = handleFrame(std::move(frame)); !handled)
            {
                log(LogLevel::Error, "closing connection: " + handled.error().description());
                invalidate();
                return;
            }
        }
    }
}

velk::Expected<void> Connection::handleFrame(Frame frame)
{
    auto message = decodeMessage(frame.payload);
    if (!message)
        return velk::fail(message.error());
    DecodeContext context{std::move(frame.descriptors)};
    CurrentScope scope(this);

    switch (message->kind)
    {
        case MessageKind::Call: return handleCall(std::move(*message), context);
        case MessageKind::Reply:
        case MessageKind::Dropped: {
            std::optional<PendingReply> entry;
            {
                std::lock_guard lock(mutex_);
                auto found = pending_.find(*message->replyId);
                if (found != pending_.end())
                {
                    entry = std::move(found->second.first);
                    pending_.erase(found);
                }
            }
            if (!entry)
                return velk::fail(velk::Error::decode("handle reply", "no call waits for this reply"));
            if (message->kind == MessageKind::Dropped)
            {
                entry->dropped();
                return {};
            }
            return entry->answer(message->arguments, context);
        }
        case MessageKind::Goodbye: {
            {
                std::lock_guard lock(mutex_);
                peerSaidGoodbye_ = true;
            }
            invalidate();
            return {};
        }
    }
    return {};
}

velk::Expected<void> Connection::handleCall(Message message, DecodeContext& context)
{
    std::shared_ptr<ReplySink> sink;
    if (message.replyId)
        sink = std::make_shared<Sink>(weak_from_this(), *message.replyId);

    const Interface* interface;
    std::shared_ptr<void> object;
    CallHandler handler;
    {
        std::lock_guard lock(mutex_);
        interface = exportedInterface_;
        object = exportedObject_;
        handler = callHandler_;
    }
    if (handler)
        return handler(message.selector, message.arguments, context, std::move(sink));

    const Interface::Entry* entry = interface != nullptr ? interface->find(message.selector) : nullptr;
    if (entry == nullptr || !object)
    {
        // A peer that speaks a protocol we do not export: its message is lost, its reply answered as dropped.
        log(LogLevel::Error, "dropped a call to " + message.selector + ": not exported on this connection");
        if (sink)
            sink->drop();
        return {};
    }
    if (entry->hasReply != (sink != nullptr))
        return velk::fail(velk::Error::decode("handle call", message.selector + " with a wrong reply"));
    return entry->invoke(object.get(), message.arguments, context, std::move(sink));
}

void Connection::peerWentAway(const std::string& why)
{
    std::function<void()> interruption;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Invalidated)
            return;
        if (!peerSaidGoodbye_)
        {
            interrupted_ = true;
            interruption = interruptionHandler_;
        }
    }
    log(LogLevel::Debug, "peer went away: " + why);
    if (interruption)
        interruption();
    invalidate();
}

} // namespace xpc
