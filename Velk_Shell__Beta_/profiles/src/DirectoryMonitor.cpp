#include "VelkProfiles/DirectoryMonitor.hpp"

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
    if (directoryMonitorSource_ || fd_.load() != -1)
        return;
    // A descriptor for events only: O_PATH reads nothing from the folder.
    int fd = ::open(url_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Watch the folder that was opened, even if its path is replaced meanwhile.
    auto source =
        dispatch::VnodeSource::create("/proc/self/fd/" + std::to_string(fd),
                                      dispatch::VnodeWrite | dispatch::VnodeDelete | dispatch::VnodeRename |
                                          dispatch::VnodeAttrib | dispatch::VnodeExtend,
                                      directoryMonitorQueue_);
    if (!source)
    {
        ::close(fd);
        return;
    }
    fd_ = fd;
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
    directoryMonitorSource_->setCancelHandler([weak, fd] {
        ::close(fd);
        if (auto self = weak.lock())
        {
            self->fd_ = -1;
            std::lock_guard guard(self->mutex_);
            self->directoryMonitorSource_.reset();
        }
    });
    directoryMonitorSource_->resume();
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
