#pragma once
// What the helper's tests share: waiting on a condition, reading a terminal, recording a session's
// reports.

#include <VelkHelper/LoginSession.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace helper::test
{

using namespace std::chrono_literals;

inline constexpr auto Patience = std::chrono::seconds(20);

// Reports of one session, as they arrive on its monitor queue.
class Recorder final : public LoginSessionDelegate
{
  public:
    void loginSessionDidChangeTitle(LoginSession&, const std::string& title) override
    {
        std::lock_guard lock(mutex_);
        titles_.push_back(title);
        changed_.notify_all();
    }
    void loginSessionDidExit(LoginSession&, int status) override
    {
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
        changed_.notify_all();
    }

    // Waits until `done` holds for the titles and statuses seen so far.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&, const std::vector<int>&)>& done,
                   std::chrono::milliseconds timeout = Patience)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(titles_, statuses_); });
    }
    bool waitForTitle(const std::string& title)
    {
        return waitUntil(
            [&](const auto& titles, const auto&) { return !titles.empty() && titles.back() == title; });
    }
    std::optional<int> waitForStatus()
    {
        if (!waitUntil([](const auto&, const auto& statuses) { return !statuses.empty(); }))
            return std::nullopt;
        std::lock_guard lock(mutex_);
        return statuses_.front();
    }
    std::vector<std::string> titles()
    {
        std::lock_guard lock(mutex_);
        return titles_;
    }
    std::string lastTitle()
    {
        std::lock_guard lock(mutex_);
        return titles_.empty() ? std::string() : titles_.back();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> titles_;
    std::vector<int> statuses_;
};

// Everything the terminal's master side has shown so far.
class Screen
{
  public:
    explicit Screen(int fd) : fd_(fd) {}

    void type(const std::string& text) const
    {
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Reads until `text` has appeared or the time is up.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = Patience)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text) == std::string::npos)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return false;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return output_.find(text) != std::string::npos;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    [[nodiscard]] const std::string& output() const { return output_; }

  private:
    int fd_;
    std::string output_;
};

// Waits for a condition no event announces (another process's start or end) by looking again after a
// moment.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = Patience)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        ::poll(nullptr, 0, 10);
    }
    return true;
}

// Waits until process `pid` is gone for good (reaped, not merely a zombie).
inline bool waitUntilReaped(pid_t pid, std::chrono::milliseconds timeout = Patience)
{
    return eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, timeout);
}

// A temporary folder, removed with everything in it.
class TemporaryFolder
{
  public:
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velk-helper-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // An executable script in the folder.
    std::filesystem::path script(const std::string& name, const std::string& body) const
    {
        auto file = path_ / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    }

  private:
    std::filesystem::path path_;
};

} // namespace helper::test
