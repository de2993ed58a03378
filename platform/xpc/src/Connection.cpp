/*
 * Runs one message connection over a stream socket on its own serial queue. resume() moves a
 * suspended connection to Active, keeps it alive, and queues start(), which connects when needed,
 * starts the reader and flushes what send() queued before then. send() encodes frames under mutex_
 * into outgoing_ and records calls that wait for a reply. writeQueued moves frames into writing_
 * and writes them on the queue, and falls back to a write source when the socket is full. Reads
 * feed the FrameDecoder, and each frame becomes a call, an answer to a pending reply, or a
 * goodbye. invalidate() only flips the state; finishInvalidation on the queue writes the
 * remainder, closes the socket, fails pending calls and runs the handlers.
 */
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

// Set only while a frame is handled on this thread, so current() is null outside of handling.
thread_local Connection* currentConnection = nullptr;

// Marks the connection whose message the thread handles, for Connection::current().
class CurrentScope
{
  public:
    // The previous value is kept and restored, so a frame handled inside another connection's
    // handler gives the outer connection back afterwards.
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
constexpr int ReadsPerEvent = 16;
// The buffer lives on the stack in readable(). With 16 reads per event, one event takes in at most
// 1 MiB.
constexpr std::size_t ReadBuffer = std::size_t{64} * 1024;
// Writes per flush before the queue is let go for other work; the flush carries on in a later task.
constexpr int WritesPerFlush = 64;

} // namespace

// --- RemoteProxy ---------------------------------------------------------------------------------------

struct RemoteProxy::ErrorState
{
    ErrorHandler handler;
    // The first failing call sets it through exchange, so one proxy's handler is queued at most
    // once, however many of its calls fail.
    std::atomic<bool> fired{false};
};

// Without a handler error_ stays null, and fireError ignores every failure of this proxy's calls.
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
    // The arguments could not be encoded, so nothing is sent. The descriptors already duplicated
    // close as the vector goes.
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
    // The one ErrorState goes with every call of this proxy, so whichever call fails first fires
    // the handler.
    connection_->send(std::move(message), std::move(descriptors), std::move(pending), error_);
}

// --- Connection ----------------------------------------------------------------------------------------

// Answers one incoming call; lives as long as the reply block that holds it.
class Connection::Sink final : public ReplySink
{
  public:
    // Held weakly: a reply block kept past the connection's end does not keep the connection
    // alive.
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
    // Sends a Dropped message, so the caller's pending entry is removed and its dropped() path
    // runs.
    void drop() override
    {
        Message message;
        message.kind = MessageKind::Dropped;
        message.replyId = id_;
        post(std::move(message), {});
    }

  private:
    // Sent with no pending reply and no error state: an answer never waits for one, and a failed
    // answer is silent.
    void post(Message message, std::vector<velk::UniqueFd> descriptors)
    {
        // After invalidation a reply goes nowhere.
        if (auto connection = connection_.lock())
            connection->send(std::move(message), std::move(descriptors), std::nullopt, nullptr);
    }

    std::weak_ptr<Connection> connection_;
    std::uint64_t id_;
};

// Only a Socket connection gets its socket here; the others get one from connectSocket() in
// start().
Connection::Connection(Kind kind, std::string service, Endpoint endpoint, velk::UniqueFd socket,
                       PeerCredentials peer)
    : kind_(kind), service_(std::move(service)), queue_(dispatch::Queue::serial("io.velkssh.xpc.connection")),
      peer_(peer), endpoint_(std::move(endpoint)), socket_(std::move(socket))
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
    ConnectionPtr connection(new Connection(Kind::Socket, {}, {}, std::move(socket), peer));
    // The reader's descriptor is taken now, on the accepting thread, never later on the connection's
    // queue: a listener out of descriptors frees its spare to refuse a peer and counts on no other thread
    // of ours taking it in that moment.
    auto reader = dispatch::ReadSource::create(connection->socket_.get(), connection->queue_);
    // A failure is kept and reported by start(), which invalidates on the queue.
    if (reader)
        connection->reader_ = std::move(*reader);
    else
        connection->readerError_ = reader.error();
    return connection;
}

Connection::~Connection() = default;

// old is declared before the lock, so it is destroyed after the lock is released: the previous
// object's destructor runs without mutex_ held.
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

// Unlike the handler setters, this is stored even after invalidation.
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

pid_t Connection::processIdentifier() const
{
    std::lock_guard lock(mutex_);
    return peer_.pid;
}

uid_t Connection::effectiveUserIdentifier() const
{
    std::lock_guard lock(mutex_);
    return peer_.uid;
}

// Stored in any state. finishInvalidation runs it after the invalidation handler.
void Connection::setTeardownHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    teardownHandler_ = std::move(handler);
}

RemoteProxy Connection::remoteObjectProxy() { return RemoteProxy(shared_from_this(), nullptr); }

RemoteProxy Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler)
{
    return RemoteProxy(shared_from_this(), std::move(handler));
}

// Only the connection whose frame this thread is handling; null elsewhere.
ConnectionPtr Connection::current()
{
    return currentConnection != nullptr ? currentConnection->shared_from_this() : nullptr;
}

velk::Expected<void> Connection::connectSocket()
{
    if (kind_ == Kind::Service)
    {
        // Connects to the service's socket path and accepts only a peer of our own effective user.
        // peer_ is written under the mutex because the identifier getters read it from other
        // threads.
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
        {
            std::lock_guard lock(mutex_);
            peer_ = *peer;
        }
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
        // SCM_RIGHTS must ride on at least one byte of data, so one byte goes with the descriptor.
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
        // MSG_DONTWAIT makes a listener whose socket is full fail the connect instead of holding
        // this queue. A call cut by a signal is retried.
        do
            n = ::sendmsg(endpoint_.descriptor(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return velk::failPosix("connect to endpoint");
        // The endpoint is let go once used. The far end closes here when pair goes, and the
        // listener keeps the copy the kernel gave it.
        endpoint_ = Endpoint();
        socket_ = std::move(pair->first);
        return {};
    }
    // A Socket connection already has its socket.
    return {};
}

// Only Suspended moves on: a second resume(), or one after invalidate(), does nothing. keepAlive_
// keeps the connection alive until finishInvalidation takes it.
void Connection::resume()
{
    auto self = shared_from_this();
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Suspended)
            return;
        state_ = State::Active;
        keepAlive_ = self;
    }
    // Connecting happens on the queue too: a service whose backlog is full never holds up the caller.
    queue_->async([self] { self->start(); });
}

void Connection::start()
{
    // Runs even when the connection was invalidated since resume(): what was sent before that still goes
    // out, with the goodbye, in the teardown that follows on this queue.
    if (auto connected = connectSocket(); !connected)
    {
        log(LogLevel::Error, "connection failed: " + connected.error().description());
        invalidate();
        return;
    }
    if (readerError_)
    {
        log(LogLevel::Error, "closing connection: " + readerError_->description());
        invalidate();
        return;
    }
    // Service and Endpoint connections get their socket only in connectSocket(), so their reader
    // is made here.
    if (!reader_)
    {
        auto reader = dispatch::ReadSource::create(socket_.get(), queue_);
        if (!reader)
        {
            log(LogLevel::Error, "closing connection: " + reader.error().description());
            invalidate();
            return;
        }
        reader_ = std::move(*reader);
    }
    // started_ is read only on the queue. It tells flush() and the teardown that the socket is
    // connected and watched.
    started_ = true;
    std::weak_ptr<Connection> weak = weak_from_this();
    // The source holds the connection weakly, so only keepAlive_ and queued tasks keep it alive.
    reader_->setEventHandler([weak] {
        if (auto c = weak.lock())
            c->readable();
    });
    reader_->resume();
    flush(); // what was sent before resume()
}

void Connection::send(Message message, std::vector<velk::UniqueFd> descriptors,
                      std::optional<PendingReply> pending,
                      const std::shared_ptr<RemoteProxy::ErrorState>& error)
{
    // Checked before taking the lock: the peer's frame decoder refuses a frame with more than
    // MaxDescriptors, so such a message fails at once.
    if (descriptors.size() > MaxDescriptors)
    {
        log(LogLevel::Error, "cannot send " + message.selector + ": too many descriptors");
        fireError(error, velk::Error::logic("send message", "too many descriptors"));
        return;
    }
    std::unique_lock lock(mutex_);
    if (state_ == State::Invalidated)
    {
        lock.unlock();
        fireError(error, endError());
        return;
    }
    // Reply ids are taken under the mutex, so they are unique and rising per connection, and each
    // is written into the message before encoding.
    std::optional<std::uint64_t> id;
    if (pending)
    {
        id = nextReplyId_++;
        message.replyId = id;
    }
    auto payload = encodeMessage(message);
    // Above MaxPayload (1 MiB) the peer would refuse the frame and close.
    if (payload.size() > MaxPayload)
    {
        lock.unlock();
        log(LogLevel::Error, "cannot send " + message.selector + ": message too large");
        fireError(error, velk::Error::logic("send message", "message too large"));
        return;
    }
    Outgoing out{encodeFrame(payload, descriptors.size()), std::move(descriptors), error};
    // queuedBytes_ counts bytes not yet written, in outgoing_ and in writing_ alike, so a peer
    // that stops reading is found whether frames wait in one deque or the other.
    if (queuedBytes_ + out.bytes.size() > MaxQueuedBytes ||
        queuedDescriptors_ + out.descriptors.size() > MaxQueuedDescriptors)
    {
        // The peer stopped reading: give up on it rather than hold more or wait.
        std::size_t bytes = queuedBytes_;
        lock.unlock();
        log(LogLevel::Error, "closing connection: the peer stopped reading (" + std::to_string(bytes) +
                                 " bytes waiting to be written)");
        fireError(error, velk::Error{velk::Error::Domain::Posix, ENOBUFS, "send " + message.selector,
                                     "the peer stopped reading"});
        invalidate();
        return;
    }
    // The pending entry is recorded only after every check passed, so a refused call leaves none
    // behind; its id is used up anyway.
    if (id)
        pending_.emplace(*id, std::pair{std::move(*pending), error});
    queuedBytes_ += out.bytes.size();
    queuedDescriptors_ += out.descriptors.size();
    outgoing_.push_back(std::move(out));
    // Only an Active connection schedules a flush. A Suspended one keeps its frames for start()'s
    // flush, and flushScheduled_ keeps one flush task queued at a time.
    bool schedule = state_ == State::Active && !flushScheduled_;
    if (schedule)
        flushScheduled_ = true;
    lock.unlock();
    if (schedule)
        queue_->async([self = shared_from_this()] { self->flush(); });
}

void Connection::flush()
{
    {
        std::lock_guard lock(mutex_);
        // Cleared before writing, so a send() during the write schedules a fresh flush.
        flushScheduled_ = false;
    }
    if (!started_ || !socket_)
        return; // the start or the teardown that follows takes care of what is queued
    writeQueued(true);
}

// mayWait is false only in the teardown: a full socket then ends the writing instead of arming the
// write source.
void Connection::writeQueued(bool mayWait)
{
    {
        std::lock_guard lock(mutex_);
        // outgoing_ is shared with senders under the mutex. writing_ is touched only on the queue,
        // so the socket calls below run without the lock.
        while (!outgoing_.empty())
        {
            writing_.push_back(std::move(outgoing_.front()));
            outgoing_.pop_front();
        }
    }
    // After EPIPE or ECONNRESET nothing can be written, so later frames fail with the end error.
    if (writeFailed_)
    {
        dropQueued(endError());
        return;
    }
    for (int round = 0; !writing_.empty(); ++round)
    {
        // After 64 writes the rest goes to a new flush task, unless one is already scheduled.
        if (round == WritesPerFlush)
        {
            // Others get the queue now; the rest follows in a task of its own.
            std::lock_guard lock(mutex_);
            if (!flushScheduled_)
            {
                flushScheduled_ = true;
                queue_->async([self = shared_from_this()] { self->flush(); });
            }
            return;
        }
        // One write: the rest of the first frame and the frames after it, up to the next one that carries
        // descriptors, which must start a write of its own so that they ride on its first byte.
        std::vector<std::span<const std::uint8_t>> pieces;
        std::vector<int> descriptors;
        // A write takes at most 64 pieces.
        for (std::size_t i = 0; i < writing_.size() && pieces.size() < 64; ++i)
        {
            const auto& out = writing_[i];
            if (i == 0)
            {
                pieces.emplace_back(std::span(out.bytes).subspan(frontWritten_));
                // Descriptors ride only on a frame's first byte: once part of the front frame is
                // out, they have already gone with that earlier write.
                if (frontWritten_ == 0)
                    for (const auto& fd : out.descriptors)
                        descriptors.push_back(fd.get());
                continue;
            }
            // With frames A (no descriptors), B (descriptors) and C queued, one write carries A,
            // and the next carries B and C with B's descriptors.
            if (!out.descriptors.empty())
                break;
            pieces.emplace_back(out.bytes);
        }
        auto written = sendSome(socket_.get(), pieces, descriptors);
        if (!written)
        {
            int code = written.error().code;
            // Not invalidated here: the reader decides whether the peer said goodbye or was
            // interrupted.
            if (code == EPIPE || code == ECONNRESET)
            {
                // The peer closed its end; our reader learns how (a goodbye first, or not) and ends the
                // connection. Nothing more can be written.
                log(LogLevel::Debug, "send failed: " + written.error().description());
                writeFailed_ = true;
                dropQueued(written.error());
                return;
            }
            log(LogLevel::Error, "closing connection: " + written.error().description());
            dropQueued(written.error());
            invalidate();
            return;
        }
        // Zero bytes written means the socket is full.
        if (*written == 0)
        {
            if (!mayWait)
                return;
            if (!writer_)
            {
                auto writer = dispatch::WriteSource::create(socket_.get(), queue_);
                if (!writer)
                {
                    log(LogLevel::Error, "closing connection: " + writer.error().description());
                    dropQueued(writer.error());
                    invalidate();
                    return;
                }
                std::weak_ptr<Connection> weak = weak_from_this();
                writer_ = std::move(*writer);
                writer_->setEventHandler([weak] {
                    if (auto c = weak.lock())
                        c->flush();
                });
            }
            // The write source watches only while frames wait; the end of the loop suspends it
            // again.
            if (!writerWatching_)
            {
                writerWatching_ = true;
                writer_->resume();
            }
            return;
        }
        // Take what went out off the front; frames that are out close their descriptors.
        std::size_t left = *written;
        std::size_t done = 0;
        // With 150 bytes written, 100 left of the front frame and 120 in the next, the front is
        // popped and 50 of the next count as written: frontWritten_ becomes 50 and done 150.
        while (left > 0)
        {
            auto& front = writing_.front();
            std::size_t rest = front.bytes.size() - frontWritten_;
            if (left < rest)
            {
                frontWritten_ += left;
                done += left;
                left = 0;
                break;
            }
            left -= rest;
            done += rest;
            {
                std::lock_guard lock(mutex_);
                // Descriptors are counted off only when their whole frame is out; bytes are
                // counted off by done below.
                queuedDescriptors_ -= front.descriptors.size();
            }
            writing_.pop_front();
            frontWritten_ = 0;
        }
        std::lock_guard lock(mutex_);
        queuedBytes_ -= done;
    }
    if (writerWatching_)
    {
        writerWatching_ = false;
        writer_->suspend();
    }
}

void Connection::dropQueued(const velk::Error& cause)
{
    // Both deques are collected, and every dropped frame's caller gets cause through its proxy's
    // handler.
    std::deque<Outgoing> dropped = std::move(writing_);
    writing_.clear();
    std::size_t alreadyOut = std::exchange(frontWritten_, 0); // counted off when it went
    {
        std::lock_guard lock(mutex_);
        while (!outgoing_.empty())
        {
            dropped.push_back(std::move(outgoing_.front()));
            outgoing_.pop_front();
        }
        for (const auto& out : dropped)
        {
            queuedBytes_ -= out.bytes.size();
            queuedDescriptors_ -= out.descriptors.size();
        }
        // The written part of the front frame was already counted off, so it is added back after
        // the whole size was subtracted: a 100-byte frame with 40 out gives −100 + 40.
        queuedBytes_ += alreadyOut;
    }
    for (auto& out : dropped)
        fireError(out.error, cause);
}

// The exchange lets one failure win across threads. The handler is moved out on the queue, so it
// and whatever it captured go once it has run.
void Connection::fireError(const std::shared_ptr<RemoteProxy::ErrorState>& error, velk::Error cause)
{
    // Only the flag is read here: the handler itself belongs to the queue once it fired.
    if (!error || error->fired.exchange(true))
        return;
    queue_->async([error, cause = std::move(cause)] {
        auto handler = std::move(error->handler);
        error->handler = nullptr;
        handler(cause);
    });
}

velk::Error Connection::endError() const
{
    // ECONNRESET when the peer went away without a goodbye; ENOTCONN after an invalidation.
    return velk::Error{velk::Error::Domain::Posix, interrupted_ ? ECONNRESET : ENOTCONN, "send message",
                       interrupted_ ? "the connection was interrupted" : "the connection was invalidated"};
}

// Can be called from any thread and more than once; only the first call does anything.
void Connection::invalidate()
{
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Invalidated)
            return;
        // Only an Active connection whose peer neither said goodbye nor vanished sends a goodbye
        // of its own.
        sayGoodbye_ = state_ == State::Active && !peerSaidGoodbye_ && !interrupted_;
        state_ = State::Invalidated;
    }
    // The socket belongs to the queue: the teardown, goodbye included, runs there. It keeps the connection
    // alive until it has run.
    queue_->async([self = shared_from_this()] { self->finishInvalidation(); });
}

void Connection::finishInvalidation()
{
    bool sayGoodbye;
    {
        std::lock_guard lock(mutex_);
        sayGoodbye = sayGoodbye_;
    }
    // Skipped when nothing was connected or writing already failed with EPIPE or ECONNRESET.
    if (started_ && socket_ && !writeFailed_)
    {
        // What was sent before the end goes out as far as the socket takes it now, the goodbye last: this
        // end is over on purpose.
        if (sayGoodbye)
        {
            // A default Message is a Goodbye, queued after everything sent before.
            auto bytes = encodeFrame(encodeMessage(Message{}));
            std::lock_guard lock(mutex_);
            queuedBytes_ += bytes.size();
            outgoing_.push_back(Outgoing{std::move(bytes), {}, nullptr});
        }
        // Writes only what the socket takes now; the frames it cannot take are failed by
        // dropQueued below.
        writeQueued(false);
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
    dropQueued(endError());
    if (writer_)
    {
        writer_->setEventHandler(nullptr);
        writer_->cancel();
        writer_.reset();
    }
    if (reader_)
    {
        // The descriptor stays open until the source has let go of it.
        auto socket = std::make_shared<velk::UniqueFd>(std::move(socket_));
        // The socket closes only when the cancelled reader is done with it, not while the source
        // may still watch it.
        reader_->setCancelHandler([socket] { socket->reset(); });
        reader_->setEventHandler(nullptr);
        reader_->cancel();
        reader_.reset();
    }
    else
    {
        socket_.reset();
    }

    // Everything is moved out under the lock and called without it. The locals are destroyed when
    // the function returns, after the handlers ran.
    std::map<std::uint64_t, std::pair<PendingReply, std::shared_ptr<RemoteProxy::ErrorState>>> pending;
    std::function<void()> invalidation;
    std::function<void()> teardown;
    std::shared_ptr<void> exported;
    CallHandler callHandler;
    std::function<void()> interruption;
    ConnectionPtr keepAlive;
    {
        std::lock_guard lock(mutex_);
        pending = std::move(pending_);
        invalidation = std::move(invalidationHandler_);
        teardown = std::move(teardownHandler_);
        interruption = std::move(interruptionHandler_);
        exported = std::move(exportedObject_);
        exportedInterface_ = nullptr;
        callHandler = std::move(callHandler_);
        keepAlive = std::move(keepAlive_);
    }
    auto cause = endError();
    // Each pending call's proxy handler is told, at most once per proxy.
    for (auto& [id, entry] : pending)
        fireError(entry.second, cause);
    pending.clear(); // the waiting reply blocks are discarded, never called
    if (invalidation)
        invalidation();
    if (teardown)
        teardown();
    // The exported object, the handlers and this connection's self-reference go after the handler ran.
}

void Connection::readable()
{
    std::array<std::uint8_t, ReadBuffer> buffer;
    // Each read re-checks validity, because a handled frame may have invalidated the connection.
    for (int i = 0; i < ReadsPerEvent; ++i)
    {
        if (!isValid())
            return;
        // The socket changes only on this queue.
        auto received = receive(socket_.get(), buffer);
        if (!received)
        {
            // A Decode error from receive() is a malformed read, such as too many descriptors, and
            // closes the connection. Other errors count as the peer going away, which runs the
            // interruption handler.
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
            break;
        if (received->status == Received::Status::EndOfStream)
        {
            // A stream that ends mid-frame is logged but ends like any departure.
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
            // Frames after one that invalidated the connection are not handled.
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
    // Reached after the socket has no more to give or after 16 reads.
    watchUnfinishedFrame();
}

void Connection::watchUnfinishedFrame()
{
    if (decoder_.atBoundary())
        return;
    // The deadline runs from the read that left this frame unfinished; later bytes of the same frame do
    // not move it, so a peer cannot hold the memory by trickling.
    if (unfinishedFrame_ != decoder_.framesDecoded())
    {
        unfinishedFrame_ = decoder_.framesDecoded();
        unfinishedSince_ = dispatch::now();
    }
    // One timer at a time; a frame that finishes earlier is caught when the timer fires.
    if (unfinishedCheckPending_)
        return;
    unfinishedCheckPending_ = true;
    std::weak_ptr<Connection> weak = weak_from_this();
    queue_->asyncAt(unfinishedSince_ + FrameCompletionTimeout, [weak] {
        if (auto c = weak.lock())
            c->checkUnfinishedFrame();
    });
}

void Connection::checkUnfinishedFrame()
{
    // Frame 5 is unfinished since t0. When the timer fires and frame 5 is still unfinished after
    // the timeout, the connection closes. If 5 finished and 6 has been waiting since t1, the timer
    // is set again for t1's deadline.
    unfinishedCheckPending_ = false;
    if (!isValid() || decoder_.atBoundary())
        return;
    if (unfinishedFrame_ == decoder_.framesDecoded() &&
        dispatch::now() >= unfinishedSince_ + FrameCompletionTimeout)
    {
        log(LogLevel::Error, "closing connection: a frame stayed unfinished for " +
                                 std::to_string(FrameCompletionTimeout.count()) + " s");
        invalidate();
        return;
    }
    watchUnfinishedFrame(); // a later frame is unfinished now: its own deadline
}

velk::Expected<void> Connection::handleFrame(Frame frame)
{
    // A malformed message fails, and readable() invalidates the connection.
    auto message = decodeMessage(frame.payload);
    if (!message)
        return velk::fail(message.error());
    // Arguments take their descriptors by index. Any that none takes close with the context.
    DecodeContext context{std::move(frame.descriptors)};
    // Lets the handlers called below find this connection through current().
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
            // A reply with an unknown id, or one for a call already answered, closes the
            // connection.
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
                // Set before invalidate(), so no goodbye is sent back and the end does not count
                // as an interruption.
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
    // A sink exists only when the caller waits for a reply. A call that is dropped without any
    // reply block releasing it still gets an explicit drop below.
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
    // A call handler takes precedence over the exported interface.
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
    // A call with a reply to a method without one, or the reverse, closes the connection.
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
        // Only a departure without a goodbye interrupts. The handler is copied, called on the
        // queue before invalidation, and moved out later in the teardown.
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
