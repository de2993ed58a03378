#pragma once
// Connections between processes of the same user over Unix-domain stream sockets.
//
// A connection is made suspended; configure it, then resume(). Messages, replies and every handler run on
// the connection's own serial queue (never the main thread), one at a time, in the order the peer sent
// them. invalidate() may be called from any thread and more than once; the invalidation handler runs
// exactly once. When the peer goes away without invalidating (it crashed or exited), the interruption
// handler runs first and the connection is then invalidated. An invalidated connection releases its
// exported object and its handlers; its pending replies are discarded, and the error handler of each proxy
// that has one of them (or that sends on the dead connection) runs once.
//
// Sending never waits, on any thread: a message is encoded at once and queued on the connection, whose
// queue writes it when the socket takes more (the main thread never blocks on a peer). A peer that stops
// reading is not waited for either: past MaxQueuedBytes or MaxQueuedDescriptors unwritten, the connection
// is invalidated. What is still queued when a connection is invalidated goes out as far as the socket takes
// it without waiting; the rest is dropped and its proxies' error handlers run.

#include "Dispatch/Dispatch.hpp"
#include "Dispatch/Source.hpp"
#include "Xpc/Frame.hpp"
#include "Xpc/Interface.hpp"
#include "Xpc/Socket.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace xpc
{

// What a connection holds for a peer that does not read before it gives up on it. Every message of the
// contract is far smaller than the byte cap; the descriptor cap keeps a stalled peer from using up ours.
inline constexpr std::size_t MaxQueuedBytes = 8u << 20;
inline constexpr std::size_t MaxQueuedDescriptors = 256;
// How long a frame may stay unfinished after its first bytes came, on the dispatch clock. Our peers write
// a frame at once; one that stalls mid-frame holds our memory (up to MaxPayload) and is dropped.
inline constexpr std::chrono::seconds FrameCompletionTimeout{30};
// Connections a listener keeps at one time for one peer process; further ones are refused.
inline constexpr std::size_t DefaultConnectionsPerProcess = 256;

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;
template <class P>
class TypedProxy;

using ErrorHandler = std::function<void(const velk::Error&)>;

// A reply block waiting on the calling side: the answer decodes and calls it; dropped applies its
// DroppedReply rule.
struct PendingReply
{
    std::function<velk::Expected<void>(const Json& arguments, DecodeContext& context)> answer;
    std::function<void()> dropped;
};

// Calls that go to something other than an exported object (relays and tools see selectors and raw
// arguments). Runs on the connection's queue; sink is null for calls without a reply.
using CallHandler =
    std::function<velk::Expected<void>(const std::string& selector, const Json& arguments,
                                       DecodeContext& context, std::shared_ptr<ReplySink> sink)>;

// The calling side of a connection. The error handler, if any, runs at most once, on the connection's queue.
class RemoteProxy
{
  public:
    RemoteProxy(ConnectionPtr connection, ErrorHandler errorHandler);

    // Whether the connection's remote interface is P or derives from it.
    template <class P>
    [[nodiscard]] bool conformsTo() const;
    // This proxy as P, or nothing when the remote interface does not conform.
    template <class P>
    [[nodiscard]] std::optional<TypedProxy<P>> as() const;

    // The untyped call under every typed one. Descriptors are sent and then closed.
    void sendCall(std::string_view selector, velk::Expected<Json> arguments,
                  std::vector<velk::UniqueFd> descriptors, std::optional<PendingReply> pending) const;

    [[nodiscard]] const ConnectionPtr& connection() const { return connection_; }

  private:
    struct ErrorState;
    ConnectionPtr connection_;
    std::shared_ptr<ErrorState> error_;
    friend class Connection;
};

template <class P>
class TypedProxy
{
  public:
    explicit TypedProxy(RemoteProxy proxy) : proxy_(std::move(proxy)) {}

    // Sends method M of P (or of a protocol P derives from) with its arguments; a reply block is passed
    // last, as any callable taking the reply's values.
    template <auto M, class... A>
    void send(A&&... arguments) const;

    [[nodiscard]] const RemoteProxy& proxy() const { return proxy_; }

  private:
    RemoteProxy proxy_;
};

class Connection : public std::enable_shared_from_this<Connection>
{
  public:
    // To the named service of a listener in the service folder; connects on resume().
    static ConnectionPtr toService(std::string name);
    // To the anonymous listener the endpoint came from; connects on resume().
    static ConnectionPtr toEndpoint(Endpoint endpoint);
    // Over a socket already connected (a listener's accepted peer, a test's socket pair).
    static ConnectionPtr fromSocket(velk::UniqueFd socket, PeerCredentials peer);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // What the peer can call: an object of protocol P. Settable at any time; calls arriving while none is
    // set are refused (their replies dropped).
    template <class P, class Object>
    void setExported(std::shared_ptr<Object> object)
    {
        std::shared_ptr<P> typed = std::move(object);
        setExported(&interfaceOf<P>(), std::shared_ptr<void>(std::move(typed)));
    }
    void setExported(const Interface* interface, std::shared_ptr<void> object);
    void setCallHandler(CallHandler handler);

    // What we call on the peer; may change while the connection is in use.
    template <class P>
    void setRemoteInterface()
    {
        setRemoteInterface(&interfaceOf<P>());
    }
    void setRemoteInterface(const Interface* interface);
    [[nodiscard]] const Interface* remoteInterface() const;

    // Both run on the connection's queue.
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    void resume();
    void invalidate();
    [[nodiscard]] bool isValid() const;

    [[nodiscard]] RemoteProxy remoteObjectProxy();
    [[nodiscard]] RemoteProxy remoteObjectProxyWithErrorHandler(ErrorHandler handler);

    // The peer process as the kernel saw it when the socket was connected; 0 when unknown (the calling side
    // of an endpoint connection, or before a connection to a service has connected on its queue).
    [[nodiscard]] pid_t processIdentifier() const;
    [[nodiscard]] uid_t effectiveUserIdentifier() const;

    // The connection whose message or reply the calling thread is handling, or null.
    [[nodiscard]] static ConnectionPtr current();

    [[nodiscard]] const dispatch::QueuePtr& queue() const { return queue_; }

  private:
    enum class Kind
    {
        Service,
        Endpoint,
        Socket,
    };
    enum class State
    {
        Suspended,
        Active,
        Invalidated,
    };
    // One encoded frame waiting to be written; its descriptors ride on its first byte and are closed once
    // it is out.
    struct Outgoing
    {
        std::vector<std::uint8_t> bytes; // header and payload
        std::vector<velk::UniqueFd> descriptors;
        std::shared_ptr<RemoteProxy::ErrorState> error;
    };
    class Sink;
    friend class RemoteProxy;
    friend class Listener;

    Connection(Kind kind, std::string service, Endpoint endpoint, velk::UniqueFd socket,
               PeerCredentials peer);

    void send(Message message, std::vector<velk::UniqueFd> descriptors, std::optional<PendingReply> pending,
              const std::shared_ptr<RemoteProxy::ErrorState>& error);
    void fireError(const std::shared_ptr<RemoteProxy::ErrorState>& error, velk::Error cause);
    velk::Error endError() const;
    // Runs on the queue after the invalidation handler; the listener that accepted us counts us here.
    void setTeardownHandler(std::function<void()> handler);

    // On the queue.
    void start();
    velk::Expected<void> connectSocket();
    void flush();
    void writeQueued(bool mayWait);
    void dropQueued(const velk::Error& cause);
    void readable();
    void watchUnfinishedFrame();
    void checkUnfinishedFrame();
    velk::Expected<void> handleFrame(Frame frame);
    velk::Expected<void> handleCall(Message message, DecodeContext& context);
    void peerWentAway(const std::string& why);
    void finishInvalidation();

    const Kind kind_;
    const std::string service_;
    const dispatch::QueuePtr queue_;

    mutable std::mutex mutex_; // everything below up to the queue's own state
    PeerCredentials peer_;
    State state_ = State::Suspended;
    bool peerSaidGoodbye_ = false;
    bool sayGoodbye_ = false;
    std::atomic<bool> interrupted_{false};
    const Interface* exportedInterface_ = nullptr;
    std::shared_ptr<void> exportedObject_;
    CallHandler callHandler_;
    const Interface* remoteInterface_ = nullptr;
    std::function<void()> interruptionHandler_;
    std::function<void()> invalidationHandler_;
    std::function<void()> teardownHandler_;
    std::uint64_t nextReplyId_ = 1;
    std::map<std::uint64_t, std::pair<PendingReply, std::shared_ptr<RemoteProxy::ErrorState>>> pending_;
    std::deque<Outgoing> outgoing_;     // sent, not yet taken by the queue
    std::size_t queuedBytes_ = 0;       // in outgoing_ and writing_, not yet written
    std::size_t queuedDescriptors_ = 0; // likewise
    bool flushScheduled_ = false;
    ConnectionPtr keepAlive_; // an active connection lives until it is invalidated

    // The queue's own state: the socket (set before the queue first runs for us, as is an accepted
    // connection's reader), the writer and the reader.
    Endpoint endpoint_;
    velk::UniqueFd socket_;
    bool started_ = false;
    std::deque<Outgoing> writing_;
    std::size_t frontWritten_ = 0; // bytes of writing_.front() already out
    bool writeFailed_ = false;     // the peer closed its end: what is queued can only be dropped
    std::shared_ptr<dispatch::WriteSource> writer_;
    bool writerWatching_ = false;
    std::shared_ptr<dispatch::ReadSource> reader_;
    std::optional<velk::Error> readerError_; // an accepted connection's reader could not be made
    FrameDecoder decoder_;
    std::optional<std::uint64_t> unfinishedFrame_; // the frame whose deadline runs
    dispatch::TimePoint unfinishedSince_{};
    bool unfinishedCheckPending_ = false;
};

// Accepts connections: on a named service in the service folder, or anonymously through endpoints.
class Listener;
using ListenerPtr = std::shared_ptr<Listener>;

class Listener : public std::enable_shared_from_this<Listener>
{
  public:
    // Binds now, so a second instance of a service fails here.
    [[nodiscard]] static velk::Expected<ListenerPtr> service(const std::string& name);
    [[nodiscard]] static velk::Expected<ListenerPtr> anonymous();
    ~Listener();

    // Runs on the listener's queue for each peer of our own user; configure and resume the connection and
    // answer true, or answer false to close it. Peers of other users are refused and logged before this,
    // and so are connections the process cannot afford (no descriptor left) and those of a peer process
    // that holds its limit already.
    void setDelegate(std::function<bool(const ConnectionPtr&)> shouldAccept);
    // Per process rather than per user: every peer is of our own user, so a per-user limit would be one
    // budget for the application and all its workers, and one runaway process would lock out the rest.
    void setConnectionLimitPerProcess(std::size_t limit);
    void resume();
    void invalidate();

    // For an anonymous listener: an endpoint through which it can be reached (nil for a named service).
    [[nodiscard]] Endpoint endpoint() const;
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    Listener(velk::UniqueFd socket, std::string path, velk::UniqueFd endpointEnd, dispatch::QueuePtr queue,
             std::shared_ptr<dispatch::ReadSource> reader);
    [[nodiscard]] static velk::Expected<ListenerPtr> make(velk::UniqueFd socket, std::string path,
                                                          velk::UniqueFd endpointEnd);
    void readable();
    // True when it refused a waiting peer and accepting may go on.
    bool refuseForLackOfDescriptors();
    void offer(velk::UniqueFd socket);
    void connectionEnded(pid_t pid);

    std::shared_ptr<velk::UniqueFd> socket_; // reset on the queue once a reader exists
    std::string path_;
    velk::UniqueFd endpointEnd_;
    dispatch::QueuePtr queue_;
    std::mutex mutex_;
    std::function<bool(const ConnectionPtr&)> delegate_;
    std::shared_ptr<dispatch::ReadSource> reader_; // made with the listener: it needs a descriptor
    bool resumed_ = false;
    bool invalidated_ = false;
    std::size_t limitPerProcess_ = DefaultConnectionsPerProcess;
    std::map<pid_t, std::size_t> connectionsPerProcess_;
    // Kept open to be given up when accept finds no descriptor left: the waiting peer can then be
    // accepted and closed, instead of staying in the backlog and waking us for ever. Queue only.
    velk::UniqueFd spare_;
};

// --- templates ---------------------------------------------------------------------------------------

template <class P>
bool RemoteProxy::conformsTo() const
{
    const Interface* remote = connection_->remoteInterface();
    return remote != nullptr && remote->conformsTo(interfaceOf<P>());
}

template <class P>
std::optional<TypedProxy<P>> RemoteProxy::as() const
{
    if (!conformsTo<P>())
        return std::nullopt;
    return TypedProxy<P>(*this);
}

template <class P>
template <auto M, class... A>
void TypedProxy<P>::send(A&&... arguments) const
{
    static_assert(detail::hasMethod<P, M>(), "the method is not part of this protocol");
    constexpr const auto& Declared = detail::methodOf<P, M>();
    using Traits = MemberTraits<decltype(M)>;
    using Parameters = typename Traits::Parameters;
    static_assert(sizeof...(A) == Traits::Count, "wrong number of arguments");

    Parameters values{std::forward<A>(arguments)...};
    EncodeContext context;
    constexpr bool HasReply = LastIsReply<Parameters>::value;
    auto encoded = [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        return encodeValues(context, std::get<I>(values)...);
    }
    (std::make_index_sequence<Traits::Count - (HasReply ? 1 : 0)>{});

    std::optional<PendingReply> pending;
    if constexpr (HasReply)
    {
        auto reply = std::get<Traits::Count - 1>(std::move(values));
        pending = [&]<class... Ts>(std::type_identity<Reply<Ts...>>) {
            PendingReply p;
            p.answer = [reply](const Json& json, DecodeContext& decode) -> velk::Expected<void> {
                auto answer = decodeValues<Ts...>(json, decode);
                if (!answer)
                    return velk::fail(answer.error());
                std::apply(reply, std::move(*answer));
                return {};
            };
            if (Declared.dropped == DroppedReply::AnswerDefaults)
            {
#if !defined(__clang__)
#pragma GCC diagnostic push
// g++ 12 under -fsanitize=thread takes the moved-from empty optional for uninitialized memory (a
// g++-only warning group: clang and clang-tidy do not know it).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
                p.dropped = [reply] { reply(Ts{}...); };
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
            }
            else
                p.dropped = [reply] {};
            return p;
        }(std::type_identity<std::tuple_element_t<Traits::Count - 1, Parameters>>{});
    }
    proxy_.sendCall(Declared.selector, std::move(encoded), std::move(context.descriptors),
                    std::move(pending));
}

} // namespace xpc
