#pragma once
// Watches one folder (its own entries and attributes; subfolders are not seen) and calls a handler at
// most once per latency interval: the first change after a quiet spell leads to exactly one call
// `latency` later on the dispatch clock; changes during the wait add nothing.

#include <Dispatch/Dispatch.hpp>
#include <Dispatch/Source.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

namespace velk::profiles
{

class DirectoryMonitor : public std::enable_shared_from_this<DirectoryMonitor>
{
  public:
    // Nothing is opened yet.
    static std::shared_ptr<DirectoryMonitor> create(std::filesystem::path url,
                                                    std::chrono::duration<double> latency);
    ~DirectoryMonitor();
    DirectoryMonitor(const DirectoryMonitor&) = delete;
    DirectoryMonitor& operator=(const DirectoryMonitor&) = delete;

    // The handler runs on the monitor's queue "io.velkssh.directory-monitor". Does nothing while watching.
    // A folder that cannot be opened (missing, no permission) is watched by nothing and reports nothing.
    void startMonitoring(std::function<void(DirectoryMonitor&)> handler);
    // Ends the watching; the source goes in its cancel handler.
    void stopMonitoring();

    [[nodiscard]] const std::filesystem::path& url() const { return url_; }
    [[nodiscard]] std::chrono::duration<double> latency() const { return latency_; }
    // A watch is in place (Linux has no event-only descriptor to keep: the inotify watch stands for it).
    [[nodiscard]] bool isMonitoring();
    // A handler call is pending.
    [[nodiscard]] bool scheduled() const { return scheduled_.load(); }

  private:
    DirectoryMonitor(std::filesystem::path url, std::chrono::duration<double> latency);

    const std::filesystem::path url_;
    const std::chrono::duration<double> latency_;
    // Serial, so that the test-and-set of `scheduled_` by an event and its reset by the delayed call
    // never interleave.
    const dispatch::QueuePtr directoryMonitorQueue_;
    std::mutex mutex_; // guards directoryMonitorSource_
    std::shared_ptr<dispatch::VnodeSource> directoryMonitorSource_;
    std::atomic<bool> scheduled_{false};
};

} // namespace velk::profiles
