#include "SftpWorker.hpp"

#include <Logging/Logging.hpp>
#include <OpenSSHWorkerCore/SftpRun.hpp>
#include <VelkXPC/Protocols.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace worker
{
namespace
{

using velkxpc::SFTPResponding;

struct ExitState
{
    std::mutex mutex;
    std::condition_variable changed;
    bool applicationGone = false;
    bool reported = false;
    int status = 0;
};

class XpcSftpReports final : public SftpReports
{
  public:
    XpcSftpReports(xpc::TypedProxy<SFTPResponding> proxy, ExitState& exit)
        : proxy_(std::move(proxy)), exit_(exit)
    {
    }

    void reportConnected() override { proxy_.send<&SFTPResponding::reportConnected>(); }
    void reportExit(std::int64_t status) override
    {
        proxy_.send<&SFTPResponding::reportExit>(status);
        std::lock_guard lock(exit_.mutex);
        exit_.reported = true;
        exit_.status = static_cast<int>(status & 0xff);
        exit_.changed.notify_all();
    }
    void reportLogWithLevel(std::int64_t level, std::string content) override
    {
        proxy_.send<&SFTPResponding::reportLogWithLevel>(level, std::move(content));
    }
    void connectHostWithFin(velk::UniqueFd fin, velk::UniqueFd fout, velk::UniqueFd ferr,
                            std::vector<std::string> args, std::map<std::string, std::string> envs) override
    {
        proxy_.send<&SFTPResponding::connectHostWithFin>(
            xpc::FileHandle::owning(std::move(fin)), xpc::FileHandle::owning(std::move(fout)),
            xpc::FileHandle::owning(std::move(ferr)), std::move(args), std::move(envs));
    }
    void reportInitializeWithFilePath(std::string path, std::int64_t type) override
    {
        proxy_.send<&SFTPResponding::reportInitializeWithFilePath>(std::move(path), type);
    }
    void reportFinalizeWithCommand(std::int64_t command, bool result) override
    {
        proxy_.send<&SFTPResponding::reportFinalizeWithCommand>(command, result);
    }
    void reportIncreaseWithTotalSize(std::uint64_t totalSize) override
    {
        proxy_.send<&SFTPResponding::reportIncreaseWithTotalSize>(totalSize);
    }
    void reportStartProgressWithFilePath(std::string path, std::int64_t totalSize,
                                         std::int64_t offset) override
    {
        proxy_.send<&SFTPResponding::reportStartProgressWithFilePath>(std::move(path), totalSize, offset);
    }
    void reportUpdateProgressWithTransferred(std::int64_t transferred, std::int64_t throughput) override
    {
        proxy_.send<&SFTPResponding::reportUpdateProgressWithTransferred>(transferred, throughput);
    }
    void reportStopProgress() override { proxy_.send<&SFTPResponding::reportStopProgress>(); }

  private:
    xpc::TypedProxy<SFTPResponding> proxy_;
    ExitState& exit_;
};

velk::UniqueFd ownCopy(const xpc::FileHandle& handle, int nullFlags)
{
    if (handle && handle.fileDescriptor() >= 0)
        return velk::UniqueFd(::fcntl(handle.fileDescriptor(), F_DUPFD_CLOEXEC, 3));
    return velk::UniqueFd(::open("/dev/null", nullFlags | O_CLOEXEC));
}

// The application's side of one sftp worker: at most one run.
class SftpService final : public velkxpc::SFTPServiceProtocol
{
  public:
    SftpService(std::weak_ptr<xpc::Connection> connection, ExitState& exit)
        : connection_(std::move(connection)), exit_(exit)
    {
    }

    void runWith(xpc::Strings arguments, xpc::FileHandle fin, xpc::FileHandle fout, xpc::FileHandle ferr,
                 winsize gridSize, xpc::Dictionary environ) override
    {
        std::lock_guard lock(mutex_);
        auto connection = connection_.lock();
        if (run_ || !connection)
            return;
        auto responder = connection->remoteObjectProxy().as<SFTPResponding>();
        if (!responder)
            return;
        auto reports = std::make_shared<XpcSftpReports>(*responder, exit_);
        RunRequest request{std::move(arguments),
                           ownCopy(fin, O_RDONLY),
                           ownCopy(fout, O_WRONLY),
                           ownCopy(ferr, O_WRONLY),
                           gridSize,
                           std::move(environ)};
        auto run = SftpRun::start(std::move(request), reports);
        if (!run)
        {
            reports->reportLogWithLevel(1, run.error().description());
            reports->reportExit(255);
            return;
        }
        run_ = std::move(*run);
    }

    void terminate() override
    {
        std::lock_guard lock(mutex_);
        if (run_)
            run_->terminate();
        else
            markGone();
    }

    void holdLocalURLBookmark(xpc::Data bookmark, xpc::Reply<std::optional<std::string>> reply) override
    {
        // A bookmark is the item's absolute path on this system.
        std::string path(bookmark.begin(), bookmark.end());
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
            return reply(std::string("The local item's bookmark is not valid."));
        reply(SftpRun::holdLocalItem(path));
    }

    void stop()
    {
        std::lock_guard lock(mutex_);
        if (run_)
            run_->terminate();
    }

    std::unique_ptr<SftpRun> release()
    {
        std::lock_guard lock(mutex_);
        return std::move(run_);
    }

  private:
    void markGone()
    {
        std::lock_guard lock(exit_.mutex);
        exit_.applicationGone = true;
        exit_.changed.notify_all();
    }

    std::mutex mutex_;
    std::weak_ptr<xpc::Connection> connection_;
    ExitState& exit_;
    std::unique_ptr<SftpRun> run_;
};

} // namespace

int runSftpWorker(const char* service)
{
    static ExitState exitState;
    auto markApplicationGone = [] {
        std::lock_guard lock(exitState.mutex);
        exitState.applicationGone = true;
        exitState.changed.notify_all();
    };
    const logging::Logger logger("io.velkssh.openssh");
    auto helper = xpc::Connection::toService(service);
    helper->setRemoteInterface<velkxpc::VelkHelperServiceProtocol>();
    helper->resume();

    auto listener = xpc::Listener::anonymous();
    if (!listener)
    {
        logger.error("{}", listener.error().description());
        return 1;
    }
    std::shared_ptr<SftpService> served;
    std::mutex servedMutex;
    (*listener)->setDelegate([&](const xpc::ConnectionPtr& connection) {
        std::lock_guard lock(servedMutex);
        if (served)
            return false; // one application connection per worker
        served = std::make_shared<SftpService>(connection, exitState);
        connection->setExported<velkxpc::SFTPServiceProtocol>(served);
        connection->setRemoteInterface<SFTPResponding>();
        std::weak_ptr<SftpService> weak = served;
        connection->setInvalidationHandler([weak, markApplicationGone] {
            if (auto s = weak.lock())
                s->stop();
            markApplicationGone();
        });
        connection->resume();
        return true;
    });
    (*listener)->resume();

    auto proxy = helper->remoteObjectProxyWithErrorHandler([&](const velk::Error&) { markApplicationGone(); })
                     .as<velkxpc::VelkHelperServiceProtocol>();
    if (!proxy)
        return 1;
    proxy->send<&velkxpc::VelkHelperServiceProtocol::opensshDidLaunchWith>((*listener)->endpoint());

    std::unique_lock lock(exitState.mutex);
    exitState.changed.wait(lock, [] { return exitState.applicationGone || exitState.reported; });
    if (!exitState.applicationGone)
        exitState.changed.wait_for(lock, std::chrono::seconds(5), [] { return exitState.applicationGone; });
    if (!exitState.reported)
    {
        lock.unlock();
        std::shared_ptr<SftpService> s;
        {
            std::lock_guard held(servedMutex);
            s = served;
        }
        if (s)
            if (auto run = s->release())
                run->waitFinished(std::chrono::seconds(5));
        lock.lock();
    }
    int status = exitState.status;
    lock.unlock();
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace worker
