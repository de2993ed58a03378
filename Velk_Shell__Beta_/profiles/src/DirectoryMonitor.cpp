#include "VelkProfiles/DirectoryMonitor.hpp"

#include <VelkCore/UniqueFd.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace velk::profiles
{

std::shared_ptr<DirectoryMonitor> DirectoryMonitor::create(std::filesystem::path url,
                                                           std::chrono::duration<double> latency)
{
    return std::shared_ptr<DirectoryMonitor>(new DirectoryMonitor(std::move(url), latency));
}

DirectoryMonitor::DirectoryMonitor(std::filesystem::path url, std::chrono::duration<double> latency)
    : url_(std::move(url)), latency_(latency),
      directoryMonitorQueue_(dispatch::Queue::serial("io.velkssh.directory-monitor"))
{
}

DirectoryMonitor::~DirectoryMonitor() { stopMonitoring(); }

void DirectoryMonitor::startMonitoring(std::function<void(DirectoryMonitor&)> handler)
{
    std::lock_guard lock(mutex_);
    if (directoryMonitorSource_)
        return;
    // Linux has no event-only open: the folder is opened just long enough to put the watch on the folder
    // that was opened (not on whatever its path names later). The watch does not keep a share from being
    // unmounted; a held descriptor would.
    velk::UniqueFd fd(::open(url_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return;
    auto source =
        dispatch::VnodeSource::create("/proc/self/fd/" + std::to_string(fd.get()),
                                      dispatch::VnodeWrite | dispatch::VnodeDelete | dispatch::VnodeRename |
                                          dispatch::VnodeAttrib | dispatch::VnodeExtend,
                                      directoryMonitorQueue_);
    if (!source)
        return;
    directoryMonitorSource_ = *source;
    std::weak_ptr<DirectoryMonitor> weak = weak_from_this();
    auto shared = std::make_shared<std::function<void(DirectoryMonitor&)>>(std::move(handler));
    directoryMonitorSource_->setEventHandler([weak, shared] {
        // The queue is serial: this test and the set below never interleave with the delayed call.
        auto self = weak.lock();
        if (!self || self->scheduled_.load())
            return;
        auto delay = std::chrono::duration_cast<dispatch::Duration>(self->latency_);
        self->directoryMonitorQueue_->asyncAfter(delay, [weak, shared] {
            auto monitor = weak.lock();
            if (!monitor)
                return;
            (*shared)(*monitor);
            monitor->scheduled_ = false;
        });
        self->scheduled_ = true;
    });
    directoryMonitorSource_->setCancelHandler([weak] {
        if (auto self = weak.lock())
        {
            std::lock_guard guard(self->mutex_);
            self->directoryMonitorSource_.reset();
        }
    });
    directoryMonitorSource_->resume();
}

bool DirectoryMonitor::isMonitoring()
{
    std::lock_guard lock(mutex_);
    return directoryMonitorSource_ != nullptr;
}

void DirectoryMonitor::stopMonitoring()
{
    std::shared_ptr<dispatch::VnodeSource> source;
    {
        std::lock_guard lock(mutex_);
        source = directoryMonitorSource_;
    }
    if (source)
        source->cancel();
}

} // namespace velk::profiles
