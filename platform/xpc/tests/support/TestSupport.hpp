#pragma once
// Shared by the IPC tests: a private runtime folder, the peer program as a child process, and waiting.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace xpctest
{

// Points XDG_RUNTIME_DIR at a fresh folder for the life of the object.
class TempRuntime
{
  public:
    TempRuntime()
    {
        char pattern[] = "/tmp/xpc-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            old_ = old;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~TempRuntime()
    {
        if (old_.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string old_;
};

// The peer program, started with fork and exec; its standard output is a pipe to us.
class PeerProcess
{
  public:
    // `keep` descriptors stay open in the child at the same numbers.
    PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<int>& keep = {})
    {
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0)
        {
            ::dup2(out[1], STDOUT_FILENO);
            for (int fd : keep)
                ::fcntl(fd, F_SETFD, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        stdout_ = out[0];
    }
    ~PeerProcess()
    {
        if (pid_ > 0 && !reaped_)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0)
            ::close(stdout_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // True once the child printed its ready line.
    bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char c;
            if (::read(stdout_, &c, 1) != 1)
                return false;
            if (c == '\n')
                return line == "ready";
            line += c;
        }
        return false;
    }

    // The wait status, or -1 when the child did not end in time.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
            {
                reaped_ = true;
                return status;
            }
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);
        }
        return -1;
    }

    void kill(int signal) const { ::kill(pid_, signal); }
    // Returns once every thread of the child has stopped.
    bool stop() const
    {
        int status = 0;
        return ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ &&
               WIFSTOPPED(status);
    }

  private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
};

// Everything a descriptor gives up to its end.
inline std::vector<std::uint8_t> readAll(int fd)
{
    std::vector<std::uint8_t> data;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    return data;
}

// Waits on a condition that another thread makes true.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 2);
    }
    return true;
}

} // namespace xpctest

#include <condition_variable>
#include <mutex>

namespace xpctest
{

// Counts events from any thread; tests wait for a count with a generous timeout instead of sleeping.
class Counter
{
  public:
    void add()
    {
        std::lock_guard lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    [[nodiscard]] int value() const
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

} // namespace xpctest
