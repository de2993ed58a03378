#pragma once
// What one run offers its sftp worker: the worker's reports turned into changes of the task and of its
// progress. Reports arrive on the connection's queue; every one that touches the task hops to the main
// queue with the task held weakly (reportConnected too: reading the model off the main thread races),
// and reportExit waits there so the status is set before the connection goes.

#include <VelkTransfersCore/TransferTask.hpp>

#include <VelkXPC/Protocols.hpp>

#include <functional>
#include <memory>

namespace velk::transfers
{

// The sftp command codes whose results the responder handles.
enum class SFTPCommandCode : std::int64_t
{
    I_GET = 6,
    I_PUT = 16,
    I_REGET = 19,
    I_REPUT = 21,
};

// The responder is also the launcher of the run's transport, an ssh worker started for the sftp worker.
class SFTPResponder : public sessions::OpenSSHLauncher, public velkxpc::SFTPResponding
{
  public:
    static std::shared_ptr<SFTPResponder> create(std::weak_ptr<TransferTask> task, bool isResume,
                                                 bool privileged);

    // What the responder reaches through the task's launcher, replaceable in tests: the worker's
    // holdLocalURLBookmark:withReply:, the invalidation of its connection, the transport's launch.
    using HoldBookmark = std::function<void(std::vector<std::uint8_t> bookmark,
                                            std::function<void(std::optional<std::string>)> reply)>;
    void setHoldBookmark(HoldBookmark hold) { holdBookmark_ = std::move(hold); }
    void setInvalidate(std::function<void()> invalidate) { invalidate_ = std::move(invalidate); }
    // Starts the transport (an ssh worker with the sessions' SSHResponder). Main thread.
    using ConnectTransport =
        std::function<void(TransferTask& task, xpc::FileHandle fin, xpc::FileHandle fout,
                           xpc::FileHandle ferr, xpc::Strings args, xpc::Dictionary envs)>;
    void setConnectTransport(ConnectTransport connect) { connectTransport_ = std::move(connect); }

    [[nodiscard]] bool isResume() const { return isResume_; }
    [[nodiscard]] bool privileged() const { return privileged_; }

    // The reports, on the worker connection's queue.
    void reportConnected() override;
    void reportExit(std::int64_t status) override;
    void reportLogWithLevel(std::int64_t level, std::string content) override;
    void connectHostWithFin(xpc::FileHandle fin, xpc::FileHandle fout, xpc::FileHandle ferr,
                            xpc::Strings args, xpc::Dictionary envs) override;
    void reportInitializeWithFilePath(std::string path, std::int64_t type) override;
    void reportFinalizeWithCommand(std::int64_t command, bool result) override;
    void reportIncreaseWithTotalSize(std::uint64_t totalSize) override;
    void reportStartProgressWithFilePath(std::string path, std::int64_t totalSize,
                                         std::int64_t offset) override;
    void reportUpdateProgressWithTransferred(std::int64_t transferred, std::int64_t throughput) override;
    void reportStopProgress() override {}

    // How a failed finishing move tells the user: an alert raised from a Qt slot by the application.
    using MoveFailureAlert = std::function<void(const std::string& message)>;
    static void setMoveFailureAlert(MoveFailureAlert alert);

  private:
    SFTPResponder(std::weak_ptr<TransferTask> task, bool isResume, bool privileged);
    void holdLocalBookmark(TransferTask& task);
    void onMain(std::function<void(TransferTask&)> work);

    std::weak_ptr<TransferTask> task_;
    bool isResume_;
    bool privileged_;
    HoldBookmark holdBookmark_;
    std::function<void()> invalidate_;
    ConnectTransport connectTransport_;
};

// Counts may not pass the 64-bit range: a sum that would is held at its limit.
[[nodiscard]] std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

} // namespace velk::transfers
