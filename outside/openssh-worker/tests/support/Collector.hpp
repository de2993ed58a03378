#pragma once
// Test helpers around pipes: a reader that collects a pipe to its end, and pipe pairs.

#include <VelkCore/UniqueFd.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace worker::testing
{

inline constexpr std::chrono::seconds Patience{30};

// Reads a pipe to its end on a thread of its own.
class Collector
{
  public:
    explicit Collector(velk::UniqueFd fd) : fd_(std::move(fd)), thread_([this] { run(); }) {}
    ~Collector() { thread_.join(); }
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool waitFor(const std::function<bool(const std::string&)>& done,
                 std::chrono::seconds patience = Patience)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return done(text_); });
    }
    bool waitForText(const std::string& part)
    {
        return waitFor([&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
    bool waitEnd()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Patience, [&] { return ended_; });
    }

  private:
    void run()
    {
        std::vector<char> buffer(1 << 16);
        for (;;)
        {
            ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(mutex_);
            if (n <= 0)
            {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            text_.append(buffer.data(), static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    }
    velk::UniqueFd fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    std::thread thread_;
};

inline std::pair<velk::UniqueFd, velk::UniqueFd> makePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    return {velk::UniqueFd(fds[0]), velk::UniqueFd(fds[1])};
}

} // namespace worker::testing
