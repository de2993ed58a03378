#include "SftpWorker.hpp"
#include "WorkerHost.hpp"

#include <Logging/Logging.hpp>
#include <OpenSSHWorkerCore/SftpRun.hpp>
#include <VelkXPC/Protocols.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace worker
{
namespace
{

using velkxpc::SFTPResponding;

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
        exit_.markReported(status);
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

// The application's side of one sftp worker: at most one run.
class SftpService final : public velkxpc::SFTPServiceProtocol, public OneRunService<SftpRun, SFTPResponding>
{
  public:
    using OneRunService::OneRunService;

    void runWith(xpc::Strings arguments, xpc::FileHandle fin, xpc::FileHandle fout, xpc::FileHandle ferr,
                 winsize gridSize, xpc::Dictionary environ) override
    {
        std::lock_guard lock(mutex_);
        auto responder = responderForFirstRun();
        if (!responder)
            return;
        auto reports = std::make_shared<XpcSftpReports>(*responder, exit_);
        auto run = SftpRun::start(
            runRequest(std::move(arguments), fin, fout, ferr, gridSize, std::move(environ)), reports);
        if (!run)
            return reportFailedStart(*reports, run.error());
        run_ = std::move(*run);
    }

    void terminate() override { terminateRun(); }

    void holdLocalURLBookmark(xpc::Data bookmark, xpc::Reply<std::optional<std::string>> reply) override
    {
        // A bookmark is the item's absolute path on this system.
        std::string path(bookmark.begin(), bookmark.end());
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
            return reply(std::string("The local item's bookmark is not valid."));
        reply(SftpRun::holdLocalItem(path));
    }
};

} // namespace

int runSftpWorker(const char* service)
{
    static ExitState exitState;
    const logging::Logger logger("io.velkssh.openssh");
    OneConnectionHost<SftpService, velkxpc::SFTPServiceProtocol, SFTPResponding> host(
        exitState, [](const xpc::ConnectionPtr& connection) {
            return std::make_shared<SftpService>(connection, exitState);
        });
    if (!host.offer(
            service, [] { exitState.mark(&ExitState::applicationGone); }, logger))
        return 1;

    std::unique_lock lock(exitState.mutex);
    exitState.changed.wait(lock, [] { return exitState.applicationGone || exitState.reported; });
    if (!exitState.applicationGone)
        exitState.changed.wait_for(lock, std::chrono::seconds(5), [] { return exitState.applicationGone; });
    if (!exitState.reported)
    {
        lock.unlock();
        if (auto s = host.service())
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
