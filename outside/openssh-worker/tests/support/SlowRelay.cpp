#include "SlowRelay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace worker::testing
{
namespace
{

// How much of the server's output the relay holds back at most: far more than a client stops for.
constexpr std::size_t MaxHeld = std::size_t{64} * 1024 * 1024;

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "slow relay: %s failed\n", what);
    std::abort();
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

} // namespace

SlowRelay::SlowRelay(int targetPort, std::size_t bytesPerSecond)
    : targetPort_(targetPort), bytesPerSecond_(bytesPerSecond)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(0);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        die("listen");
    port_ = ntohs(address.sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0)
        die("eventfd");
    acceptor_ = std::thread([this] { acceptLoop(); });
}

SlowRelay::~SlowRelay()
{
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    acceptor_.join();
    for (auto& thread : relays_)
        thread.join();
    ::close(listener_);
    ::close(stopFd_);
}

void SlowRelay::acceptLoop()
{
    for (;;)
    {
        std::array<pollfd, 2> fds{{{listener_, POLLIN, 0}, {stopFd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = loopback(targetPort_);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            ::close(client);
            if (server >= 0)
                ::close(server);
            continue;
        }
        relays_.emplace_back([this, client, server] { relay(client, server); });
    }
}

void SlowRelay::relay(int client, int server)
{
    using Clock = std::chrono::steady_clock;
    std::string held; // the server's bytes not yet passed on
    std::size_t sent = 0;
    bool clientReads = true, serverReads = true;
    // Bytes the rate allows now; at most a tenth of a second's worth piles up.
    double allowance = 0;
    const double burst = static_cast<double>(bytesPerSecond_) / 10;
    auto last = Clock::now();
    char buffer[65536];
    for (;;)
    {
        const auto now = Clock::now();
        allowance = std::min(burst, allowance + std::chrono::duration<double>(now - last).count() *
                                                    static_cast<double>(bytesPerSecond_));
        last = now;
        const bool pending = sent < held.size();
        if (!pending && !serverReads)
            break; // the server has ended and everything it said is passed on
        const bool mayWrite = pending && allowance >= 1 && !stalled_;
        std::array<pollfd, 3> fds{
            {{client, static_cast<short>((clientReads ? POLLIN : 0) | (mayWrite ? POLLOUT : 0)), 0},
             {server, static_cast<short>(serverReads && held.size() - sent < MaxHeld ? POLLIN : 0), 0},
             {stopFd_, POLLIN, 0}}};
        // Waits for the next slice of the rate (or the end of a stall) when nothing else holds the bytes.
        const int timeout = pending && !mayWrite ? 10 : -1;
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[2].revents & POLLIN)
            break;
        if (fds[0].revents & POLLIN)
        {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0)
            {
                clientReads = false;
                ::shutdown(server, SHUT_WR);
            }
            else if (::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        if (fds[1].revents & (POLLIN | POLLHUP))
        {
            ssize_t n = ::read(server, buffer, sizeof buffer);
            if (n <= 0)
                serverReads = false;
            else
                held.append(buffer, static_cast<std::size_t>(n));
        }
        if (fds[0].revents & (POLLERR | POLLHUP))
            break; // the client has gone
        if (fds[0].revents & POLLOUT)
        {
            const auto chunk = std::min(held.size() - sent, static_cast<std::size_t>(allowance));
            ssize_t n = ::send(client, held.data() + sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (n > 0)
            {
                sent += static_cast<std::size_t>(n);
                allowance -= static_cast<double>(n);
                if (sent > MaxHeld)
                {
                    held.erase(0, sent);
                    sent = 0;
                }
            }
        }
    }
    ::close(client);
    ::close(server);
}

} // namespace worker::testing
