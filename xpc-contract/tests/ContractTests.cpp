// Every method of the nine protocols sent to a peer process that sends it straight back: the arguments
// must arrive exactly as sent, and a reply must travel back the same way. Plus the shapes of the version
// handshake on the wire.

#include "TestSupport.hpp"

#include "VelkXPC/Protocols.hpp"
#include <VelkTestSupport/GridSize.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace velkxpc;
using xpctest::Counter;

namespace
{

// --- comparing values as they arrive --------------------------------------------------------------------

bool sameFile(int a, int b)
{
    // Compares device and inode rather than descriptor numbers, because a descriptor that reaches
    // another process usually arrives under a different number; if either fstat fails the files
    // count as different.
    struct stat sa
    {
    }, sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
// struct winsize has no operator==, so all four fields are compared one by one.
bool same(const winsize& a, const winsize& b)
{
    return a.ws_row == b.ws_row && a.ws_col == b.ws_col && a.ws_xpixel == b.ws_xpixel &&
           a.ws_ypixel == b.ws_ypixel;
}
// A nil handle matches only another nil handle; two live handles match when their descriptors name
// the same open file.
bool same(const FileHandle& a, const FileHandle& b)
{
    return a.isNil() == b.isNil() && (a.isNil() || sameFile(a.fileDescriptor(), b.fileDescriptor()));
}
// Same rule as for FileHandle, applied to the endpoint's descriptor.
bool same(const Endpoint& a, const Endpoint& b)
{
    return a.isNil() == b.isNil() && (a.isNil() || sameFile(a.descriptor(), b.descriptor()));
}
// Fallback for plain values; overload resolution prefers the more specialised overloads above for
// winsize, FileHandle, Endpoint and optionals.
template <class T>
bool same(const T& a, const T& b)
{
    return a == b;
}
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b)
{
    // Two empty optionals are equal; two full ones compare their contents through same, so an
    // optional FileHandle is still compared by file identity.
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
template <class... T>
bool sameAll(const std::tuple<T...>& a, const std::tuple<T...>& b)
{
    // Expands an index pack in an immediately invoked lambda and folds the comparisons with &&,
    // which stops at the first mismatch; an empty tuple yields true, so argument-less methods
    // always match.
    return [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        return (same(std::get<I>(a), std::get<I>(b)) && ...);
    }
    (std::index_sequence_for<T...>{});
}

// --- the echo peer --------------------------------------------------------------------------------------

using CallTap = std::function<void(const std::string&, const xpc::Json&, xpc::DecodeContext&,
                                   std::shared_ptr<xpc::ReplySink>)>;

// One echo peer per test. The tap is swapped by each roundTrip, and mutex guards that swap.
struct Echo
{
    xpctest::TempRuntime runtime;
    std::unique_ptr<xpctest::PeerProcess> peer;
    xpc::ConnectionPtr connection;
    std::mutex mutex;
    CallTap tap;

    Echo()
    {
        // The peer is started with the service name it must serve, and waitReady blocks until it
        // prints that it is ready, before the connection to that service is made.
        peer = std::make_unique<xpctest::PeerProcess>(XPC_TEST_PEER,
                                                      std::vector<std::string>{"io.velkssh.test-echo"});
        EXPECT_TRUE(peer->waitReady());
        connection = xpc::Connection::toService("io.velkssh.test-echo");
        // Calls the peer sends back arrive here. The tap is copied under the lock and called
        // outside it, so a running tap never holds the mutex while roundTrip installs the next
        // one; the handler itself always reports success.
        connection->setCallHandler([this](const std::string& selector, const xpc::Json& arguments,
                                          xpc::DecodeContext& context, std::shared_ptr<xpc::ReplySink> sink) {
            CallTap t;
            {
                std::lock_guard lock(mutex);
                t = tap;
            }
            t(selector, arguments, context, std::move(sink));
            return velk::Expected<void>();
        });
        connection->resume();
    }
    ~Echo() { connection->invalidate(); }
};

// Declared only for use inside decltype: it yields a tuple of the first N element types of Tuple,
// e.g. a five-parameter method whose last parameter is the reply gives back the first four.
template <class Tuple, std::size_t... I>
auto firstTypes(std::index_sequence<I...>) -> std::tuple<std::tuple_element_t<I, Tuple>...>;

// Sends M of P with `arguments` to the echo peer, checks what comes back, answers a reply with
// `answer` and checks that the caller's reply block gets exactly that.
template <class P, auto M, class... A, class... R>
void roundTrip(Echo& echo, std::tuple<A...> arguments, std::tuple<R...> answer = {})
{
    using Parameters = typename xpc::MemberTraits<decltype(M)>::Parameters;
    // The reply block is the last parameter when present, so count excludes it. For
    // launchDudeveWithGridSize, five parameters minus the reply gives four argument types.
    constexpr bool hasReply = xpc::LastIsReply<Parameters>::value;
    constexpr std::size_t count = std::tuple_size_v<Parameters> - (hasReply ? 1 : 0);
    using Values = decltype(firstTypes<Parameters>(std::make_index_sequence<count>{}));
    // The tuple types come from class template argument deduction, so a case must spell each type
    // exactly: a plain 2 where std::int64_t is expected fails to compile here.
    static_assert(std::is_same_v<Values, std::tuple<A...>>, "the case's arguments do not match the method");
    const auto selector = std::string(xpc::detail::methodOf<P, M>().selector);

    // The counters record that a callback ran; the two flags are read only after waiting on the
    // matching counter.
    Counter echoed, answered;
    bool argumentsMatch = false;
    bool answerMatches = false;
    {
        std::lock_guard lock(echo.mutex);
        echo.tap = [&](const std::string& got, const xpc::Json& json, xpc::DecodeContext& context,
                       std::shared_ptr<xpc::ReplySink> sink) {
            // The returned JSON is decoded as the very types that were sent, with descriptors
            // taken from context. The arguments match only if the selector is unchanged, decoding
            // succeeds and every value compares equal.
            auto decoded = xpc::decodeValues<A...>(json, context);
            argumentsMatch = got == selector && decoded && sameAll(*decoded, arguments);
            if constexpr (hasReply)
                xpc::detail::replyTo<R...>(sink)(std::get<R>(answer)...);
            // Counted last, so both flags are set before the waiting test sees the count.
            echoed.add();
        };
    }
    // The remote interface must be set before the proxy can be viewed as P.
    echo.connection->setRemoteInterface<P>();
    auto proxy = echo.connection->remoteObjectProxy().as<P>();
    ASSERT_TRUE(proxy) << selector;
    // Path of a reply: proxy call to the peer, the peer sends the call back, the Echo call handler
    // runs the tap, the tap answers through the sink, the peer passes that answer on, and this
    // block compares it with answer.
    if constexpr (hasReply)
        std::apply(
            [&](auto&... values) {
                proxy->template send<M>(values..., [&](R... got) {
                    answerMatches = sameAll(std::tuple<R...>(got...), answer);
                    answered.add();
                });
            },
            arguments);
    else
        std::apply([&](auto&... values) { proxy->template send<M>(values...); }, arguments);

    // ASSERT returns early because the remaining checks depend on the tap having run.
    ASSERT_TRUE(echoed.waitFor(1)) << selector << " did not come back";
    EXPECT_TRUE(argumentsMatch) << selector << ": arguments changed on the way";
    if constexpr (hasReply)
    {
        ASSERT_TRUE(answered.waitFor(1)) << selector << ": no reply";
        EXPECT_TRUE(answerMatches) << selector << ": reply changed on the way";
    }
}

// Each make opens a new pipe, so every handle in a case names a distinct file and swapped
// positions are detected by sameFile. Write ends stay in ends for the lifetime of the Pipes
// object; the read end is handed to the returned FileHandle.
struct Pipes
{
    std::vector<velk::UniqueFd> ends;
    FileHandle make()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ends.emplace_back(fds[1]);
        return FileHandle::owning(velk::UniqueFd(fds[0]));
    }
};

// Aggregate order is ws_row, ws_col, ws_xpixel, ws_ypixel.
const winsize Grid{24, 80, 640, 480};
// The empty value checks that an empty string survives as a value rather than vanishing.
const Dictionary Environment{{"TERM", "xterm-256color"}, {"LANG", "de_DE.UTF-8"}, {"EMPTY", ""}};
// Spaces, quotes and non-ASCII text must arrive byte for byte.
const Strings Arguments{"-v", "user@host", "ls -l 'a b'", "ünïcødé"};

TEST(Contract, HelperServiceMethodsRoundTrip)
{
    Echo echo;
    // The listener only supplies a live endpoint to send.
    auto listener = xpc::Listener::anonymous();
    ASSERT_TRUE(listener);
    using P = VelkHelperServiceProtocol;
    Pipes pipes;
    roundTrip<P, &P::opensshDidLaunchWith>(echo, std::tuple{(*listener)->endpoint()});
    roundTrip<P, &P::launchSSH>(echo, std::tuple{});
    roundTrip<P, &P::launchSFTP>(echo, std::tuple{});
    // Every optional present, answered with a live pipe handle and a path.
    roundTrip<P, &P::launchDudeveWithGridSize>(echo,
                                               std::tuple{Grid, std::optional<std::string>("/home/u"),
                                                          std::optional<std::string>("/bin/sh"),
                                                          std::optional<Dictionary>(Environment)},
                                               std::tuple{pipes.make(), std::string("/dev/pts/7")});
    // All of working directory, command and environment nil is a valid launch.
    roundTrip<P, &P::launchDudeveWithGridSize>(
        echo,
        std::tuple{velk::test::gridSize(1, 1), std::optional<std::string>(), std::optional<std::string>(),
                   std::optional<Dictionary>()},
        std::tuple{pipes.make(), std::string()});
}

TEST(Contract, ClientMethodsRoundTrip)
{
    Echo echo;
    auto listener = xpc::Listener::anonymous();
    ASSERT_TRUE(listener);
    using D = DudeveClientProtocol;
    using O = OpenSSHClientProtocol;
    // The reply value travels both ways: true here, false with an empty description below.
    roundTrip<D, &D::checkProtocolVersion>(echo, std::tuple{6.2, std::string("Embeded Helper 6.2 (r812)")},
                                           std::tuple{true});
    roundTrip<D, &D::checkProtocolVersion>(echo, std::tuple{5.9, std::string()}, std::tuple{false});
    roundTrip<D, &D::commandNotFound>(echo, std::tuple{std::string("/no/such command")});
    roundTrip<D, &D::didFailToLaunch>(echo, std::tuple{});
    roundTrip<D, &D::didChangeTitle>(echo, std::tuple{std::string("vim — ~/notes.txt")});
    roundTrip<D, &D::didExitWithStatus>(echo, std::tuple{std::int32_t{256}});
    // The most negative int32 checks that the sign survives encoding.
    roundTrip<D, &D::didExitWithStatus>(echo, std::tuple{std::numeric_limits<std::int32_t>::min()});
    roundTrip<O, &O::checkProtocolVersion>(echo, std::tuple{6.0, std::string("x")}, std::tuple{true});
    roundTrip<O, &O::didFailToLaunchWithError>(echo, std::tuple{std::string("Killed: 9\n")});
    roundTrip<O, &O::didLaunchWithEndpoint>(echo, std::tuple{(*listener)->endpoint()});
}

TEST(Contract, WorkerServiceMethodsRoundTrip)
{
    Echo echo;
    Pipes pipes;
    using S = SSHServiceProtocol;
    using F = SFTPServiceProtocol;
    roundTrip<S, &S::runWith>(
        echo, std::tuple{Arguments, pipes.make(), pipes.make(), pipes.make(), Grid, Environment});
    // Absent handles travel as nil.
    roundTrip<S, &S::runWith>(echo,
                              std::tuple{Strings{}, FileHandle(), pipes.make(), FileHandle(),
                                         velk::test::gridSize(65535, 65535, 65535, 65535), Dictionary{}});
    roundTrip<S, &S::terminate>(echo, std::tuple{});
    roundTrip<S, &S::changeGridSize>(echo, std::tuple{velk::test::gridSize(132, 50)});
    roundTrip<F, &F::runWith>(
        echo, std::tuple{Arguments, pipes.make(), pipes.make(), pipes.make(), Grid, Environment});
    roundTrip<F, &F::terminate>(echo, std::tuple{});
    // A zero byte and 0xff inside the data check that it travels as binary, not as a terminated
    // string.
    roundTrip<F, &F::holdLocalURLBookmark>(echo, std::tuple{Data{'/', 't', 'm', 'p', 0, 0xff}},
                                           std::tuple{std::optional<std::string>("granted")});
    // Empty data paired with an empty optional answer.
    roundTrip<F, &F::holdLocalURLBookmark>(echo, std::tuple{Data{}},
                                           std::tuple{std::optional<std::string>()});
}

TEST(Contract, SSHRespondingMethodsRoundTrip)
{
    Echo echo;
    Pipes pipes;
    using R = SSHResponding;
    roundTrip<R, &R::reportAuthenticating>(echo, std::tuple{});
    roundTrip<R, &R::reportJumping>(echo, std::tuple{});
    roundTrip<R, &R::reportConnected>(echo, std::tuple{});
    // A negative level must keep its sign.
    roundTrip<R, &R::reportLogWithLevel>(echo, std::tuple{std::int64_t{-3}, std::string("debug1: line\n")});
    roundTrip<R, &R::reportHostWithHost>(echo, std::tuple{std::string("example.org"), std::string("::1")});
    roundTrip<R, &R::reportAuthMethod>(echo, std::tuple{std::string("publickey")});
    roundTrip<R, &R::reportIdentity>(echo, std::tuple{std::string("/home/u/.ssh/id_ed25519")});
    roundTrip<R, &R::reportHostKey>(echo, std::tuple{std::string("ssh-ed25519 SHA256:abc")});
    roundTrip<R, &R::reportAlgorithm>(echo, std::tuple{std::string("curve25519-sha256")});
    roundTrip<R, &R::reportCipher>(echo, std::tuple{std::string("aes256-gcm"), true});
    roundTrip<R, &R::reportCipher>(echo, std::tuple{std::string("chacha20"), false});
    roundTrip<R, &R::reportConnectInfoWithHost>(
        echo, std::tuple{std::string("h"), std::uint16_t{65535}, std::string("root")});
    // The int64 extremes here and in reportExit check the full signed range.
    roundTrip<R, &R::reportAttempt>(echo, std::tuple{std::numeric_limits<std::int64_t>::max()});
    roundTrip<R, &R::reportExit>(echo, std::tuple{std::numeric_limits<std::int64_t>::min()});
    roundTrip<R, &R::proxyJump>(echo, std::tuple{std::string("jump@bastion:2222"), pipes.make(), pipes.make(),
                                                 pipes.make(), Arguments, Environment});
    // The reply carries data plus a flag; the next case answers with an empty optional.
    roundTrip<R, &R::askPassWithPrompt>(echo, std::tuple{std::string("Password: "), false, Data{1, 2, 3}},
                                        std::tuple{std::optional<Data>(Data{9, 8, 7}), false});
    roundTrip<R, &R::askPassWithPrompt>(echo, std::tuple{std::string("Passphrase: "), true, Data{}},
                                        std::tuple{std::optional<Data>(), true});
}

TEST(Contract, SFTPRespondingMethodsRoundTrip)
{
    Echo echo;
    Pipes pipes;
    using R = SFTPResponding;
    roundTrip<R, &R::reportConnected>(echo, std::tuple{});
    roundTrip<R, &R::reportExit>(echo, std::tuple{std::int64_t{255}});
    roundTrip<R, &R::reportLogWithLevel>(echo, std::tuple{std::int64_t{2}, std::string("")});
    roundTrip<R, &R::connectHostWithFin>(
        echo, std::tuple{pipes.make(), pipes.make(), pipes.make(), Arguments, Environment});
    roundTrip<R, &R::reportInitializeWithFilePath>(echo,
                                                   std::tuple{std::string("/srv/a b.txt"), std::int64_t{6}});
    roundTrip<R, &R::reportFinalizeWithCommand>(echo, std::tuple{std::int64_t{27}, true});
    // The uint64 maximum lies beyond the int64 range, so it checks that unsigned values are
    // encoded as unsigned.
    roundTrip<R, &R::reportIncreaseWithTotalSize>(echo,
                                                  std::tuple{std::numeric_limits<std::uint64_t>::max()});
    // A size of 2^40 does not fit in 32 bits.
    roundTrip<R, &R::reportStartProgressWithFilePath>(
        echo, std::tuple{std::string("f"), std::int64_t{1} << 40, std::int64_t{4096}});
    roundTrip<R, &R::reportUpdateProgressWithTransferred>(echo,
                                                          std::tuple{std::int64_t{10}, std::int64_t{-1}});
    roundTrip<R, &R::reportStopProgress>(echo, std::tuple{});
}

// --- the handshake on the wire -----------------------------------------------------------------------

class Client final : public DudeveClientProtocol
{
  public:
    // Records what arrived and accepts any version of 6.0 or more, so 5.9 is refused.
    void checkProtocolVersion(double version, std::string description, Reply<bool> result) override
    {
        seenVersion = version;
        seenDescription = description;
        result(version >= 6.0);
    }
    void commandNotFound(std::string) override {}
    void didFailToLaunch() override {}
    void didChangeTitle(std::string) override {}
    void didExitWithStatus(std::int32_t) override {}
    double seenVersion = 0;
    std::string seenDescription;
};

// Reads one frame from a raw socket and decodes its message.
xpc::Message readMessage(int socket)
{
    // Feeds received bytes to the decoder until at least one whole frame is complete and decodes
    // the first one. End of stream, a receive error or an undecodable payload yields a default
    // Message.
    xpc::FrameDecoder decoder;
    std::vector<std::uint8_t> buffer(4096);
    for (;;)
    {
        ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return {};
        auto frames = decoder.feed(std::span(buffer.data(), static_cast<std::size_t>(n)));
        if (frames && !frames->empty())
            return xpc::decodeMessage(frames->front().payload).value_or(xpc::Message{});
    }
}

void writeMessage(int socket, const xpc::Json& value)
{
    // Encodes the value as CBOR and sends it as one frame; ASSERT here leaves only this helper,
    // not the test.
    ASSERT_TRUE(xpc::sendFrame(socket, xpc::Json::to_cbor(value)));
}

TEST(Contract, HandshakeMessagesHaveTheirShapes)
{
    // The helper's side: the question it sends and what each answer becomes.
    struct Case
    {
        const char* name;
        xpc::Json answer; // null: the application drops the reply
        std::optional<bool> expected;
    };
    // Each answer repeats reply id 1 from the question. The first two carry a boolean, the third
    // is the dropped form, and the fourth carries a number where a boolean belongs.
    const Case cases[] = {
        {"yes", xpc::Json::array({1, 1, xpc::Json::array({true})}), true},
        {"no", xpc::Json::array({1, 1, xpc::Json::array({false})}), false},
        {"dropped reply counts as no", xpc::Json::array({2, 1}), false},
        {"a number is no boolean: the connection closes", xpc::Json::array({1, 1, xpc::Json::array({1})}),
         std::nullopt},
    };
    for (const auto& c : cases)
    {
        // A fresh socket pair per case, so a case that closes its connection cannot affect the
        // next one.
        auto sockets = xpc::streamPair();
        velk::UniqueFd app = std::move(sockets->second);
        auto helper = xpc::Connection::fromSocket(std::move(sockets->first), {});
        helper->setRemoteInterface<DudeveClientProtocol>();
        Counter invalidated;
        // The invalidation count is how the closing case is detected.
        helper->setInvalidationHandler([&] { invalidated.add(); });
        helper->resume();
        Counter answered;
        std::optional<bool> got;
        helper->remoteObjectProxy()
            .as<VelkHelperClientProtocol>()
            ->send<&VelkHelperClientProtocol::checkProtocolVersion>(
                6.2, std::string("Embeded Helper 6.2 (r812)"), [&](bool accepted) {
                    got = accepted;
                    answered.add();
                });
        auto question = readMessage(app.get());
        EXPECT_EQ(question.kind, xpc::MessageKind::Call) << c.name;
        EXPECT_EQ(question.selector, "checkProtocolVersion::result:") << c.name;
        EXPECT_EQ(question.arguments, xpc::Json::array({6.2, "Embeded Helper 6.2 (r812)"})) << c.name;
        // The first reply-bearing call on a fresh connection is expected to get reply id 1.
        EXPECT_EQ(question.replyId, 1u) << c.name;
        writeMessage(app.get(), c.answer);
        // Cases with an expected value wait for the reply block; the closing case waits for
        // invalidation instead.
        if (c.expected)
            ASSERT_TRUE(answered.waitFor(1)) << c.name;
        else
            ASSERT_TRUE(invalidated.waitFor(1)) << c.name;
        // got stays empty when the connection closed, and a dropped reply reaches the block as
        // false.
        EXPECT_EQ(got, c.expected) << c.name;
        helper->invalidate();
        // In the closing case the count is already 1, so this returns at once.
        ASSERT_TRUE(invalidated.waitFor(1));
    }

    // The application's side: the question arrives at its exported object; the answer is a CBOR boolean,
    // which both sides read alike whatever their processor.
    auto sockets = xpc::streamPair();
    velk::UniqueFd helperEnd = std::move(sockets->second);
    auto app = xpc::Connection::fromSocket(std::move(sockets->first), {});
    auto client = std::make_shared<Client>();
    app->setExported<DudeveClientProtocol>(client);
    app->resume();
    // A raw call with reply id 4; since 5.9 is below 6.0, the answer must be a reply with id 4
    // carrying false.
    writeMessage(helperEnd.get(),
                 xpc::Json::array({0, "checkProtocolVersion::result:", xpc::Json::array({5.9, "old"}), 4}));
    auto answer = readMessage(helperEnd.get());
    EXPECT_EQ(answer.kind, xpc::MessageKind::Reply);
    EXPECT_EQ(answer.replyId, 4u);
    EXPECT_EQ(answer.arguments, xpc::Json::array({false}));
    EXPECT_EQ(client->seenVersion, 5.9);
    EXPECT_EQ(client->seenDescription, "old");
    app->invalidate();
}

TEST(Contract, ATerminalLaunchCompletionIsNeverCalledWhenTheHelperDropsIt)
{
    // The helper lets go of the completion after sending commandNotFound: or didFailToLaunch.
    struct Helper final : VelkHelperServiceProtocol
    {
        // Apart from launchDudeveWithGridSize, the helper's methods do nothing.
        void opensshDidLaunchWith(Endpoint) override {}
        void launchSSH() override {}
        void launchSFTP() override {}
        void launchDudeveWithGridSize(winsize, std::optional<std::string>, std::optional<std::string>,
                                      std::optional<Dictionary>, Reply<FileHandle, std::string>) override
        {
            // Counts the call but never invokes or keeps the completion.
            launches.add();
        }
        Counter launches;
    };
    auto sockets = xpc::streamPair();
    auto helperSide = xpc::Connection::fromSocket(std::move(sockets->first), {});
    auto appSide = xpc::Connection::fromSocket(std::move(sockets->second), {});
    auto helper = std::make_shared<Helper>();
    helperSide->setExported<VelkHelperServiceProtocol>(helper);
    appSide->setRemoteInterface<VelkHelperServiceProtocol>();
    helperSide->resume();
    appSide->resume();

    bool completed = false;
    // The proxy is copied out of the optional-like result; the launch call below goes through this
    // copy.
    auto proxy = *appSide->remoteObjectProxy().as<VelkHelperServiceProtocol>();
    proxy.send<&VelkHelperServiceProtocol::launchDudeveWithGridSize>(
        Grid, std::optional<std::string>(), std::optional<std::string>("/no/such"),
        std::optional<Dictionary>(), [&](FileHandle, std::string) { completed = true; });
    // Waiting here proves the launch reached the helper before the askpass exchange begins.
    ASSERT_TRUE(helper->launches.waitFor(1));
    // An askpass reply dropped the same way is answered with no data instead.
    Counter asked;
    // Both start opposite to the expected results, so the check fails unless the reply block
    // overwrites them.
    std::optional<Data> answer = Data{1};
    bool cancelled = true;
    // Replaces the remote interface so the proxy can be viewed as SSHResponding.
    appSide->setRemoteInterface<SSHResponding>();
    struct Responder final : SSHResponding
    {
        void reportAuthenticating() override {}
        void reportJumping() override {}
        void reportConnected() override {}
        void reportLogWithLevel(std::int64_t, std::string) override {}
        void reportHostWithHost(std::string, std::string) override {}
        void reportAuthMethod(std::string) override {}
        void reportIdentity(std::string) override {}
        void reportHostKey(std::string) override {}
        void reportAlgorithm(std::string) override {}
        void reportCipher(std::string, bool) override {}
        void reportConnectInfoWithHost(std::string, std::uint16_t, std::string) override {}
        void reportAttempt(std::int64_t) override {}
        void reportExit(std::int64_t) override {}
        void proxyJump(std::string, FileHandle, FileHandle, FileHandle, Strings, Dictionary) override {}
        // Ignores its reply, so the reply is dropped.
        void askPassWithPrompt(std::string, bool, Data, Reply<std::optional<Data>, bool>) override {}
    };
    helperSide->setExported<SSHResponding>(std::make_shared<Responder>());
    appSide->remoteObjectProxy().as<SSHResponding>()->send<&SSHResponding::askPassWithPrompt>(
        std::string("Password:"), false, Data{}, [&](std::optional<Data> a, bool c) {
            answer = a;
            cancelled = c;
            asked.add();
        });
    ASSERT_TRUE(asked.waitFor(1));
    EXPECT_FALSE(answer);
    EXPECT_FALSE(cancelled);
    // Checked only after the later askpass exchange has finished.
    EXPECT_FALSE(completed);
    helperSide->invalidate();
    appSide->invalidate();
}

} // namespace
