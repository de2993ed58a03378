#pragma once
// A TCP relay on 127.0.0.1 in front of a test server that passes the server's bytes on at a fixed rate,
// reading them from the server as fast as it sends: like a slow link whose far end keeps replies queued,
// so a client that stops reading still has megabytes on their way to it. The client's bytes pass at once.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace worker::testing
{

class SlowRelay
{
  public:
    // Listens on a free port of 127.0.0.1 and relays every connection to 127.0.0.1:targetPort, the
    // server's bytes at `bytesPerSecond`; aborts the test program when it cannot listen.
    SlowRelay(int targetPort, std::size_t bytesPerSecond);
    ~SlowRelay();
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // Any thread. While stalled, nothing of the server's reaches any client (it is still read and held):
    // a link or server that has stopped answering, whatever the client does.
    void stall(bool stalled) { stalled_ = stalled; }

  private:
    void acceptLoop();
    void relay(int client, int server);

    int targetPort_;
    std::size_t bytesPerSecond_;
    int listener_ = -1;
    int port_ = 0;
    int stopFd_ = -1; // eventfd: every thread ends
    std::atomic<bool> stalled_ = false;
    std::thread acceptor_;
    std::vector<std::thread> relays_; // the acceptor's only
};

} // namespace worker::testing
