// Two connections in one process over a socket pair, or one connection and a raw socket that plays a
// misbehaving peer.

#include "Xpc/Log.hpp"
#include "support/Recorder.hpp"

#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

using namespace xpctest;
using namespace std::chrono_literals;

namespace
{

// Both ends of every pair live in this process, so its own credentials stand for the peer.
xpc::PeerCredentials ourselves() { return xpc::PeerCredentials{::getpid(), ::geteuid(), ::getegid()}; }

// a sends calls through a TestService proxy and b runs them on an exported Recorder; the handlers
// on both ends count interruptions and invalidations.
struct Pair
{
    xpc::ConnectionPtr a;
    xpc::ConnectionPtr b;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    Counter aInterrupted, aInvalidated, bInterrupted, bInvalidated;

    Pair()
    {
        auto sockets = xpc::streamPair();
        a = xpc::Connection::fromSocket(std::move(sockets->first), ourselves());
        b = xpc::Connection::fromSocket(std::move(sockets->second), ourselves());
        a->setRemoteInterface<TestService>();
        b->setExported<TestService>(recorder);
        a->setInterruptionHandler([this] { aInterrupted.add(); });
        a->setInvalidationHandler([this] { aInvalidated.add(); });
        b->setInterruptionHandler([this] { bInterrupted.add(); });
        b->setInvalidationHandler([this] { bInvalidated.add(); });
        a->resume();
        b->resume();
    }
    // Waits for both invalidation handlers, which capture this, so they have run before the
    // counters they touch are destroyed.
    ~Pair()
    {
        a->invalidate();
        b->invalidate();
        aInvalidated.waitFor(1);
        bInvalidated.waitFor(1);
    }
    // Dereferences the cast unchecked, so a remote interface other than TestService must not be
    // set on a.
    xpc::TypedProxy<TestService> proxy() const { return *a->remoteObjectProxy().as<TestService>(); }
};

// One connection whose peer is a bare socket we write bytes to.
struct RawPeer
{
    xpc::ConnectionPtr connection;
    // The other end of the pair, on which the test writes and reads frame bytes by hand.
    velk::UniqueFd raw;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    Counter interrupted, invalidated;

    RawPeer()
    {
        auto sockets = xpc::streamPair();
        raw = std::move(sockets->second);
        connection = xpc::Connection::fromSocket(std::move(sockets->first), ourselves());
        connection->setExported<TestService>(recorder);
        connection->setRemoteInterface<TestService>();
        connection->setInterruptionHandler([this] { interrupted.add(); });
        connection->setInvalidationHandler([this] { invalidated.add(); });
        connection->resume();
    }
    // Waits for the invalidation handler, which captures this, before the members go.
    ~RawPeer()
    {
        connection->invalidate();
        invalidated.waitFor(1);
    }
    void write(const std::vector<std::uint8_t>& bytes) const
    {
        // A short write fails the test, since every case counts on the connection receiving
        // exactly these bytes.
        ASSERT_EQ(::send(raw.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
};

// Builds the bytes of one complete call frame as a connection would send it, so tests can pass
// them off as coming from a peer or change them first.
std::vector<std::uint8_t> callFrame(const std::string& selector, xpc::Json arguments,
                                    std::optional<std::uint64_t> replyId = std::nullopt)
{
    xpc::Message message;
    message.kind = xpc::MessageKind::Call;
    message.selector = selector;
    message.arguments = std::move(arguments);
    message.replyId = replyId;
    return xpc::encodeFrame(xpc::encodeMessage(message));
}

// What a raw peer reads: frames in order, and whether the stream ended.
struct RawFrames
{
    std::vector<xpc::Frame> frames;
    bool ended = false;
};

// Reads `chunk` bytes at a time until `count` frames came or the stream ended.
RawFrames readFrames(int fd, std::size_t count, std::size_t chunk = 64 * 1024)
{
    RawFrames out;
    xpc::FrameDecoder decoder;
    std::vector<std::uint8_t> buffer(chunk);
    while (out.frames.size() < count)
    {
        pollfd p{fd, POLLIN, 0};
        // Twenty seconds without data ends the read, so a frame that never comes fails the test
        // instead of hanging it.
        if (::poll(&p, 1, 20000) <= 0)
            break;
        auto received = xpc::receive(fd, buffer);
        if (!received)
            break;
        // poll can report readiness and the read still find nothing, so that case just polls
        // again.
        if (received->status == xpc::Received::Status::WouldBlock)
            continue;
        if (received->status == xpc::Received::Status::EndOfStream)
        {
            out.ended = true;
            break;
        }
        auto frames =
            decoder.feed(std::span(buffer.data(), received->size), std::move(received->descriptors));
        if (!frames)
            break;
        for (auto& frame : *frames)
            out.frames.push_back(std::move(frame));
    }
    return out;
}

// Runs `sends` on a thread of its own, which stands in for the main thread: true when it got through them
// all without waiting on the peer. Should a send wait, the connection is invalidated to let it go.
bool sendsWithoutWaiting(const xpc::ConnectionPtr& connection, const std::function<void()>& sends)
{
    std::promise<void> sent;
    auto done = sent.get_future();
    std::thread mainStandIn([&] {
        sends();
        sent.set_value();
    });
    // Twenty seconds is the bound beyond which a send counts as waiting.
    bool finished = done.wait_for(20s) == std::future_status::ready;
    if (!finished)
        connection->invalidate();
    mainStandIn.join();
    return finished;
}

// Inodes identify a file regardless of descriptor number, which differs once a descriptor has
// crossed the socket.
ino_t inodeOf(int fd)
{
    struct stat info
    {
    };
    ::fstat(fd, &info);
    return info.st_ino;
}

// Five hundred one-way calls from one thread must arrive in the order they were sent, each on b's
// queue.
TEST(Connection, DeliversCallsInOrderOnItsOwnQueue)
{
    Pair pair;
    auto proxy = pair.proxy();
    constexpr int count = 500;
    for (int i = 0; i < count; ++i)
        proxy.send<&TestService::note>(std::int64_t{i});
    ASSERT_TRUE(pair.recorder->calls.waitFor(count));
    std::lock_guard lock(pair.recorder->mutex);
    ASSERT_EQ(pair.recorder->notes.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(pair.recorder->notes[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(pair.recorder->wrongPlace)
        << "a call ran off its connection's queue or without a current connection";
}

// Threads interleave, so only the order within each thread is checked: note 2057 belongs to thread
// 2057 / 1000 = 2 and must come after every earlier note of thread 2.
TEST(Connection, OrdersCallsFromManyThreadsPerThread)
{
    Pair pair;
    auto proxy = pair.proxy();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                proxy.send<&TestService::note>(std::int64_t{t * 1000 + i});
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(pair.recorder->calls.waitFor(400));
    std::lock_guard lock(pair.recorder->mutex);
    std::map<std::int64_t, std::int64_t> last;
    for (auto note : pair.recorder->notes)
    {
        auto thread = note / 1000;
        if (last.count(thread))
        {
            EXPECT_LT(last[thread], note);
        }
        last[thread] = note;
    }
}

// The reply block must run on the queue of a, the connection that made the call, with a as the
// current connection.
TEST(Connection, AnswersRepliesOnTheCallingConnectionsQueue)
{
    Pair pair;
    Counter answered;
    std::string answer;
    bool onQueue = false;
    pair.proxy().send<&TestService::ping>(std::string("hi"), [&](std::string text) {
        answer = text;
        onQueue = pair.a->queue()->isCurrent() && xpc::Connection::current() == pair.a;
        answered.add();
    });
    ASSERT_TRUE(answered.waitFor(1));
    EXPECT_EQ(answer, "pong hi");
    EXPECT_TRUE(onQueue);
}

// TestService::ignore drops its reply without answering, so the caller's block gets default
// values: false and an empty string instead of "unchanged".
TEST(Connection, DroppedRepliesAnswerDefaultsOrStayUnanswered)
{
    Pair pair;
    Counter answered;
    bool value = true;
    std::string text = "unchanged";
    pair.proxy().send<&TestService::ignore>([&](bool b, std::string s) {
        value = b;
        text = s;
        answered.add();
    });
    ASSERT_TRUE(answered.waitFor(1));
    EXPECT_FALSE(value);
    EXPECT_EQ(text, "");

    // An unanswered reply is let go of without a call once the callee dropped it.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool called = false;
    pair.proxy().send<&TestService::ignoreUnanswered>([&called, token](bool) { called = true; });
    token.reset();
    // Two calls have arrived: ignore and ignoreUnanswered.
    ASSERT_TRUE(pair.recorder->calls.waitFor(2));
    // A later round trip is answered after the drop was handled: calls and replies stay in order.
    Counter pinged;
    pair.proxy().send<&TestService::ping>(std::string(), [&](std::string) { pinged.add(); });
    ASSERT_TRUE(pinged.waitFor(1));
    EXPECT_FALSE(called);
    EXPECT_TRUE(watch.expired()) << "the waiting reply block was kept";
}

// Copies of a Reply share one answer: answering from another thread and then from this one runs
// the block only once, and the drop block runs only when every copy is gone unanswered.
TEST(Reply, AnswersAtMostOnceAndReportsADrop)
{
    int calls = 0;
    int drops = 0;
    {
        xpc::Reply<int> reply([&](int) { ++calls; }, [&] { ++drops; });
        auto copy = reply;
        std::thread other([copy] { copy(1); });
        other.join();
        reply(2);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(drops, 0);
    {
        xpc::Reply<int> reply([&](int) { ++calls; }, [&] { ++drops; });
        auto copy = reply;
    }
    // One drop for the two copies that both went unanswered.
    EXPECT_EQ(drops, 1);
}

// With replies held by the callee, invalidating a from four threads at once must run its
// invalidation handler once, end b too, and discard both pending reply blocks unanswered.
TEST(Connection, InvalidationRunsOnceAndDiscardsPendingReplies)
{
    Pair pair;
    // The Recorder keeps the reply objects instead of answering, so both pings are still pending
    // when a is invalidated.
    pair.recorder->holdReplies = true;
    Counter errors;
    bool answered = false;
    auto proxy = pair.a->remoteObjectProxyWithErrorHandler([&](const velk::Error&) { errors.add(); });
    proxy.as<TestService>()->send<&TestService::ping>(std::string("one"),
                                                      [&](std::string) { answered = true; });
    proxy.as<TestService>()->send<&TestService::ping>(std::string("two"),
                                                      [&](std::string) { answered = true; });
    // Both calls have reached b, so both replies are pending on a.
    ASSERT_TRUE(pair.recorder->calls.waitFor(2));

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { pair.a->invalidate(); });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(pair.aInvalidated.waitFor(1));
    ASSERT_TRUE(pair.bInvalidated.waitFor(1)) << "the peer learns of the end";
    ASSERT_TRUE(errors.waitFor(1));

    // Answers after the end go nowhere; a send on the dead connection reaches the error handler, which
    // already ran for this proxy.
    {
        std::lock_guard lock(pair.recorder->mutex);
        for (auto& reply : pair.recorder->heldPing)
            reply("late");
    }
    proxy.as<TestService>()->send<&TestService::note>(std::int64_t{1});
    Counter fresh;
    pair.a->remoteObjectProxyWithErrorHandler([&](const velk::Error&) { fresh.add(); })
        .as<TestService>()
        ->send<&TestService::note>(std::int64_t{2});
    // A proxy made after the end still reports the failed send to its own error handler.
    ASSERT_TRUE(fresh.waitFor(1));
    pair.a->invalidate();

    EXPECT_FALSE(answered);
    // The first proxy's handler has run only once, although it also made a send after the end.
    EXPECT_EQ(errors.value(), 1);
    EXPECT_EQ(pair.aInvalidated.value(), 1);
    EXPECT_EQ(pair.aInterrupted.value(), 0);
    EXPECT_EQ(pair.bInterrupted.value(), 0) << "an orderly end is no interruption";
    EXPECT_FALSE(pair.a->isValid());
}

// Invalidating b must let go of the exported Recorder; after reset, b's hold is the only one left,
// which is why watch expires.
TEST(Connection, ReleasesItsExportedObjectWhenInvalidated)
{
    std::weak_ptr<Recorder> watch;
    {
        Pair pair;
        watch = pair.recorder;
        pair.recorder.reset();
        EXPECT_FALSE(watch.expired());
        pair.b->invalidate();
        ASSERT_TRUE(pair.bInvalidated.waitFor(1));
        EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    }
}

// Closing the raw end without a goodbye must give the interruption first and then the
// invalidation.
TEST(Connection, PeerGoneWithoutGoodbyeIsAnInterruptionThenAnInvalidation)
{
    RawPeer peer;
    std::vector<std::string> order;
    std::mutex mutex;
    peer.connection->setInterruptionHandler([&] {
        {
            std::lock_guard lock(mutex);
            order.push_back("interrupted");
        }
        peer.interrupted.add();
    });
    peer.connection->setInvalidationHandler([&] {
        {
            std::lock_guard lock(mutex);
            order.push_back("invalidated");
        }
        peer.invalidated.add();
    });
    // Closing the raw end looks to the connection like a peer that vanished without saying
    // goodbye.
    peer.raw.reset();
    ASSERT_TRUE(peer.invalidated.waitFor(1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"interrupted", "invalidated"}));
}

// Each case writes bad input from a raw peer to a fresh connection: the connection must end
// exactly once and must not call the exported object.
TEST(Connection, ClosesOnMalformedInputWithoutCallingAnything)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool closeAfter;
    };
    auto huge = std::vector<std::uint8_t>{1, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff};
    auto truncated = callFrame("note:", xpc::Json::array({1}));
    // Two bytes short of a whole call frame, so the connection only learns that it is malformed
    // once the stream ends, which closeAfter provides.
    truncated.resize(truncated.size() - 2);
    const Case cases[] = {
        {"garbage", std::vector<std::uint8_t>(64, 0xee), false},
        {"oversized frame", huge, false},
        {"CBOR garbage", xpc::encodeFrame(std::vector<std::uint8_t>{0xff, 0x00, 0x13}), false},
        {"wrong argument type", callFrame("note:", xpc::Json::array({"seven"})), false},
        {"missing argument", callFrame("note:", xpc::Json::array()), false},
        {"extra argument", callFrame("note:", xpc::Json::array({1, 2})), false},
        {"reply id on a one-way call", callFrame("note:", xpc::Json::array({1}), 5), false},
        {"no reply id where a reply is due", callFrame("ping:withReply:", xpc::Json::array({"x"})), false},
        {"handle index without a descriptor", callFrame("readHandle:withReply:", xpc::Json::array({0}), 1),
         false},
        {"reply nobody waits for",
         xpc::encodeFrame(
             xpc::encodeMessage(xpc::Message{xpc::MessageKind::Reply, "", xpc::Json::array(), 77})),
         false},
        {"frame cut short by the end of the stream", truncated, true},
    };
    for (const auto& c : cases)
    {
        RawPeer peer;
        peer.write(c.bytes);
        // Only the truncated frame needs the end of the stream; the other cases are refused as
        // soon as the bytes arrive.
        if (c.closeAfter)
            peer.raw.reset();
        ASSERT_TRUE(peer.invalidated.waitFor(1)) << c.name;
        EXPECT_EQ(peer.recorder->calls.value(), 0) << c.name;
        EXPECT_EQ(peer.invalidated.value(), 1) << c.name;
    }
}

// A file passed in a call reaches the callee even though the caller closes its own handle right
// after sending.
TEST(Connection, PassesOpenFilesAsCloseOnExecDuplicates)
{
    Pair pair;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    velk::UniqueFd writeEnd(fds[1]);
    auto handle = xpc::FileHandle::owning(velk::UniqueFd(fds[0]));

    Counter answered;
    xpc::Data got;
    pair.proxy().send<&TestService::readHandle>(handle, [&](xpc::Data data) {
        got = data;
        answered.add();
    });
    // Our copy may go right after the call: the message carries its own duplicate.
    handle.close();
    const std::string text = "through the socket";
    ASSERT_EQ(::write(writeEnd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closes the only write end, so a read on the pipe can come to an end of file after the text.
    writeEnd.reset();
    ASSERT_TRUE(answered.waitFor(1));
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
}

// Works at socket level: a descriptor opened without O_CLOEXEC must arrive as a different number
// that has FD_CLOEXEC set.
TEST(Connection, ReceivedDescriptorsAreCloseOnExec)
{
    auto sockets = xpc::streamPair();
    velk::UniqueFd file(::open("/dev/null", O_RDONLY)); // deliberately inheritable on our side
    int fd = file.get();
    // A one-byte payload carrying one descriptor.
    ASSERT_TRUE(xpc::sendFrame(sockets->first.get(), std::vector<std::uint8_t>{0xf6}, std::span(&fd, 1)));
    std::vector<std::uint8_t> buffer(64);
    auto received = xpc::receive(sockets->second.get(), buffer);
    ASSERT_TRUE(received);
    ASSERT_EQ(received->descriptors.size(), 1u);
    EXPECT_NE(received->descriptors[0].get(), fd);
    // MSG_CMSG_CLOEXEC in receive sets this flag.
    EXPECT_TRUE(::fcntl(received->descriptors[0].get(), F_GETFD) & FD_CLOEXEC);
}

// A proxy conforms to the remote interface and to its bases, and follows the interface as it
// changes: after switching back to TestService it no longer converts to ExtendedTestService, and
// with no interface it converts to nothing.
TEST(Connection, ProxiesConformToTheRemoteInterfaceAndItsBases)
{
    Pair pair;
    pair.a->setRemoteInterface<ExtendedTestService>();
    EXPECT_TRUE(pair.a->remoteObjectProxy().conformsTo<TestService>());
    EXPECT_TRUE(pair.a->remoteObjectProxy().conformsTo<ExtendedTestService>());
    // The remote interface may change while the connection is in use.
    pair.a->setRemoteInterface<TestService>();
    EXPECT_FALSE(pair.a->remoteObjectProxy().as<ExtendedTestService>());
    EXPECT_TRUE(pair.a->remoteObjectProxy().as<TestService>());
    pair.a->setRemoteInterface(nullptr);
    EXPECT_FALSE(pair.a->remoteObjectProxy().as<TestService>());
}

// With nothing exported, b drops the call and the caller's reply block gets defaults, here an
// empty string; the connection stays valid.
TEST(Connection, CallsToAnObjectNotExportedAreDroppedAndTheirRepliesDefaulted)
{
    Pair pair;
    pair.b->setExported(nullptr, nullptr);
    Counter answered;
    std::string text = "unchanged";
    pair.proxy().send<&TestService::ping>(std::string("x"), [&](std::string s) {
        text = s;
        answered.add();
    });
    ASSERT_TRUE(answered.waitFor(1));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(pair.a->isValid());
}

// Calls made before resume wait and go out first, in order, once the connection resumes; here b is
// resumed before a.
TEST(Connection, MessagesSentBeforeResumeGoOutInOrderAfterIt)
{
    auto sockets = xpc::streamPair();
    auto a = xpc::Connection::fromSocket(std::move(sockets->first), ourselves());
    auto b = xpc::Connection::fromSocket(std::move(sockets->second), ourselves());
    auto recorder = std::make_shared<Recorder>();
    b->setExported<TestService>(recorder);
    a->setRemoteInterface<TestService>();
    auto proxy = *a->remoteObjectProxy().as<TestService>();
    proxy.send<&TestService::note>(std::int64_t{1});
    proxy.send<&TestService::note>(std::int64_t{2});
    b->resume();
    a->resume();
    proxy.send<&TestService::note>(std::int64_t{3});
    ASSERT_TRUE(recorder->calls.waitFor(3));
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->notes, (std::vector<std::int64_t>{1, 2, 3}));
    }
    a->invalidate();
    b->invalidate();
}

// A connection to a service name that nothing serves invalidates itself after resume and reports
// the call queued before resume to that proxy's error handler.
TEST(Connection, AServiceThatDoesNotExistInvalidatesAndReportsTheSend)
{
    TempRuntime runtime;
    auto connection = xpc::Connection::toService("io.velkssh.nobody-home");
    Counter invalidated, errors;
    connection->setInvalidationHandler([&] { invalidated.add(); });
    connection->setRemoteInterface<TestService>();
    connection->remoteObjectProxyWithErrorHandler([&](const velk::Error&) { errors.add(); })
        .as<TestService>()
        ->send<&TestService::ping>(std::string("x"), [](std::string) {});
    connection->resume();
    ASSERT_TRUE(invalidated.waitFor(1));
    ASSERT_TRUE(errors.waitFor(1));
}

// Calls sent before invalidate still reach the peer before the goodbye, and the peer sees an
// orderly end, not an interruption.
TEST(SendQueue, WhatWasSentBeforeInvalidationGoesOutBeforeTheGoodbye)
{
    Pair pair;
    auto proxy = pair.proxy();
    for (std::int64_t i = 0; i < 3; ++i)
        proxy.send<&TestService::note>(i);
    pair.a->invalidate();
    ASSERT_TRUE(pair.bInvalidated.waitFor(1));
    std::lock_guard lock(pair.recorder->mutex);
    EXPECT_EQ(pair.recorder->notes, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(pair.bInterrupted.value(), 0) << "an orderly end is no interruption";
}

// A peer that does not read must not make any send wait: the calls must finish within the bound of
// sendsWithoutWaiting while the connection queues what the socket cannot hold.
TEST(SendQueue, SendsNeverWaitForAPeerThatDoesNotRead)
{
    RawPeer peer;
    auto proxy = *peer.connection->remoteObjectProxy().as<TestService>();
    constexpr std::size_t Count = 10000;
    // About 5 MiB in all: far more than the socket holds, less than the connection queues.
    const std::string padding(500, '.');
    ASSERT_TRUE(sendsWithoutWaiting(peer.connection, [&] {
        for (std::size_t i = 0; i < Count; ++i)
            proxy.send<&TestService::ping>(std::to_string(i) + padding, [](std::string) {});
    })) << "a send waited for the peer";
    EXPECT_TRUE(peer.connection->isValid());

    // When the peer reads at last, every message is there, in order.
    auto got = readFrames(peer.raw.get(), Count);
    ASSERT_EQ(got.frames.size(), Count);
    for (std::size_t i = 0; i < Count; ++i)
    {
        auto message = xpc::decodeMessage(got.frames[i].payload);
        ASSERT_TRUE(message);
        ASSERT_EQ(message->arguments.at(0), std::to_string(i) + padding) << "frame " << i;
    }
    EXPECT_EQ(peer.invalidated.value(), 0);
}

// Past the connection's queueing cap, a peer that does not read is invalidated, never waited for:
// the connection reports once to the error handler, logs why, and drops what it queued.
TEST(SendQueue, APeerThatStopsReadingPastACapIsInvalidatedNeverWaitedFor)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    velk::UniqueFd writeEnd(fds[1]);
    auto handle = xpc::FileHandle::owning(velk::UniqueFd(fds[0]));
    const std::string kilobyte(1024, 'k');

    struct Case
    {
        const char* name;
        std::size_t count;
        std::function<void(const xpc::TypedProxy<TestService>&)> send;
    };
    const Case cases[] = {
        {"bytes", 10000,
         [&](const xpc::TypedProxy<TestService>& proxy) {
             // 10000 calls of one kilobyte each, about 10 MiB, fill the cap by their bytes.
             proxy.send<&TestService::ping>(kilobyte, [](std::string) {});
         }},
        {"descriptors", 1000,
         [&](const xpc::TypedProxy<TestService>& proxy) {
             // 1000 calls, each carrying a duplicate of the pipe's read end, fill the cap by their
             // descriptors.
             proxy.send<&TestService::readHandle>(handle, [](xpc::Data) {});
         }},
    };
    for (const auto& c : cases)
    {
        LogCapture logs;
        RawPeer peer;
        Counter errors;
        auto proxy =
            *peer.connection->remoteObjectProxyWithErrorHandler([&](const velk::Error&) { errors.add(); })
                 .as<TestService>();
        ASSERT_TRUE(sendsWithoutWaiting(peer.connection, [&] {
            for (std::size_t i = 0; i < c.count; ++i)
                c.send(proxy);
        })) << c.name;
        ASSERT_TRUE(peer.invalidated.waitFor(1)) << c.name;
        ASSERT_TRUE(errors.waitFor(1)) << c.name;
        EXPECT_TRUE(logs.contains("the peer stopped reading")) << c.name;

        // The peer finds what the socket held and then the end; the rest was dropped, not kept.
        auto got = readFrames(peer.raw.get(), c.count);
        EXPECT_TRUE(got.ended) << c.name;
        // Fewer frames than were sent: the ones still queued were dropped when the connection
        // ended.
        EXPECT_LT(got.frames.size(), c.count) << c.name;
        EXPECT_EQ(errors.value(), 1) << c.name;
    }
}

// With frames far larger than each read, every frame must arrive whole and in order with its own
// descriptor, not one from a neighbouring frame.
TEST(SendQueue, ASlowReaderGetsEveryFrameInOrderWithItsOwnDescriptors)
{
    velk::UniqueFd first(::memfd_create("first", MFD_CLOEXEC));
    velk::UniqueFd second(::memfd_create("second", MFD_CLOEXEC));
    ASSERT_TRUE(first && second);
    auto handles =
        std::array{xpc::FileHandle::borrowing(first.get()), xpc::FileHandle::borrowing(second.get())};
    // Inodes tell the two files apart once their descriptors have been renumbered in transit.
    const std::array<ino_t, 2> inodes{inodeOf(first.get()), inodeOf(second.get())};

    RawPeer peer;
    auto proxy = *peer.connection->remoteObjectProxy().as<TestService>();
    // Every twentieth message carries one of two files; the others are long enough to fill the socket
    // several times over before the peer starts reading.
    constexpr std::size_t Count = 3000;
    const std::string padding(300, '.');
    for (std::size_t i = 0; i < Count; ++i)
    {
        // Every twentieth message carries a file, alternating between the two: i = 20 gives (20 /
        // 20) % 2 = 1, the second file, and i = 40 gives 0, the first.
        if (i % 20 == 0)
            proxy.send<&TestService::readHandle>(handles[(i / 20) % 2], [](xpc::Data) {});
        else
            proxy.send<&TestService::ping>(std::to_string(i) + padding, [](std::string) {});
    }

    // A hundred bytes per read.
    auto got = readFrames(peer.raw.get(), Count, 100);
    ASSERT_EQ(got.frames.size(), Count);
    for (std::size_t i = 0; i < Count; ++i)
    {
        const auto& frame = got.frames[i];
        auto message = xpc::decodeMessage(frame.payload);
        ASSERT_TRUE(message) << "frame " << i;
        if (i % 20 == 0)
        {
            ASSERT_EQ(message->selector, "readHandle:withReply:") << "frame " << i;
            ASSERT_EQ(frame.descriptors.size(), 1u) << "frame " << i;
            EXPECT_EQ(inodeOf(frame.descriptors[0].get()), inodes[(i / 20) % 2]) << "frame " << i;
        }
        else
        {
            ASSERT_EQ(message->arguments.at(0), std::to_string(i) + padding) << "frame " << i;
            EXPECT_TRUE(frame.descriptors.empty()) << "frame " << i;
        }
    }
    EXPECT_TRUE(peer.connection->isValid());
}

// Time is the dispatch clock's, moved by the test.
class UnfinishedFrame : public ::testing::Test
{
  protected:
    // Every connection made in these tests measures time on this manual clock, which only advance
    // moves; TearDown puts the normal clock back.
    void SetUp() override { dispatch::setClock(clock_); }
    void TearDown() override { dispatch::resetClock(); }

    // Returns once the connection has read everything written to it and handled the read.
    static void waitConsumed(const RawPeer& peer)
    {
        EXPECT_TRUE(eventually([&] {
            int unread = -1;
            return ::ioctl(peer.raw.get(), SIOCOUTQ, &unread) == 0 && unread == 0;
        }));
        peer.connection->queue()->sync([] {});
    }
    // After the clock moves, each queue is synced so the timers now due have run before the test
    // looks.
    void advance(dispatch::Duration by, std::initializer_list<const RawPeer*> peers)
    {
        clock_->advance(by);
        for (const auto* peer : peers)
            peer->connection->queue()->sync([] {});
    }

    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
};

// The deadline for a frame counts from its first byte: more bytes do not move it, a frame finished
// in time is delivered, and a connection between frames never times out.
TEST_F(UnfinishedFrame, IsDroppedWhenItStaysUnfinishedPastTheTimeout)
{
    LogCapture logs;
    RawPeer idle, slow, stalled;
    auto frame = callFrame("note:", xpc::Json::array({7}));
    auto half = frame.size() / 2;
    const std::vector<std::uint8_t> firstHalf(frame.begin(),
                                              frame.begin() + static_cast<std::ptrdiff_t>(half));
    const std::vector<std::uint8_t> secondHalf(frame.begin() + static_cast<std::ptrdiff_t>(half),
                                               frame.end());
    // A frame of over 4000 bytes, so both of the partial writes below leave it unfinished.
    auto big = callFrame("ping:withReply:", xpc::Json::array({std::string(4000, 'x')}), 1);

    idle.write(frame);
    slow.write(firstHalf);
    stalled.write(std::vector<std::uint8_t>(big.begin(), big.begin() + 100));
    for (const auto* peer : {&idle, &slow, &stalled})
        waitConsumed(*peer);

    // More bytes of the same frame do not move its deadline; a frame finished in time is delivered.
    advance(20s, {&idle, &slow, &stalled});
    // Bytes 100 to 2000 of the big frame arrive 20 s after its first bytes, still leaving it
    // unfinished.
    stalled.write(std::vector<std::uint8_t>(big.begin() + 100, big.begin() + 2000));
    slow.write(secondHalf);
    ASSERT_TRUE(slow.recorder->calls.waitFor(1));
    waitConsumed(stalled);

    // Brings the total to 20 s + (timeout − 21 s) = timeout − 1 s after the stalled frame began,
    // so it must still be alive.
    advance(xpc::FrameCompletionTimeout - 20s - 1s, {&idle, &slow, &stalled});
    EXPECT_TRUE(stalled.connection->isValid()) << "dropped before the timeout";

    // Exactly the timeout after the first bytes: the stalled frame is dropped and its connection
    // ends without a call.
    advance(1s, {&idle, &slow, &stalled});
    ASSERT_TRUE(stalled.invalidated.waitFor(1));
    EXPECT_TRUE(logs.contains("stayed unfinished"));
    EXPECT_EQ(stalled.recorder->calls.value(), 0);

    // A connection between frames may stay idle as long as it likes.
    advance(24h, {&idle, &slow});
    EXPECT_TRUE(idle.connection->isValid());
    EXPECT_TRUE(slow.connection->isValid());
    EXPECT_EQ(idle.recorder->calls.value(), 1);
}

} // namespace
