/*
 * Takes the sftp worker's reports, which arrive off the main thread, and applies them to its
 * TransferTask on the main queue. It keeps only a weak reference, so work for a task that is gone
 * is dropped. Once connected, it sends the local item and the batch line. Size reports grow the
 * progress total, and start and update reports add to the completed count. A finalize report ends
 * the item, moves a finished download out of its package and says "bye". The exit report stops the
 * transport and drops the worker's connection.
 */
#include <VelkTransfersCore/SFTPResponder.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Misc/GridSize.hpp>
#include <Misc/Strings.hpp>
#include <VelkSessions/SSHResponder.hpp>

#include <limits>

namespace velk::transfers
{
namespace
{

// A function-local static holds the application's alert for a failed move; setMoveFailureAlert
// replaces it.
SFTPResponder::MoveFailureAlert& alertSlot()
{
    static SFTPResponder::MoveFailureAlert alert;
    return alert;
}

} // namespace

// On overflow the sum sticks at the end that b pushes toward, so max + 1 stays at max and progress
// counts never wrap negative.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

void SFTPResponder::setMoveFailureAlert(MoveFailureAlert alert) { alertSlot() = std::move(alert); }

std::shared_ptr<SFTPResponder> SFTPResponder::create(std::weak_ptr<TransferTask> task, bool isResume,
                                                     bool privileged)
{
    std::shared_ptr<SFTPResponder> responder(new SFTPResponder(std::move(task), isResume, privileged));
    std::weak_ptr<TransferTask> weak = responder->task_;
    // The log callback holds the task weakly, so the responder does not keep it alive; lines that
    // come after the task is gone are dropped.
    responder->setLogCallback([weak](logging::Level level, const std::string& text) {
        if (auto owner = weak.lock())
            owner->log(level, text);
    });
    return responder;
}

SFTPResponder::SFTPResponder(std::weak_ptr<TransferTask> task, bool isResume, bool privileged)
    : sessions::OpenSSHLauncher(true), task_(std::move(task)), isResume_(isResume), privileged_(privileged)
{
}

void SFTPResponder::onMain(std::function<void(TransferTask&)> work)
{
    // The task is looked up again when the work runs, not when it is queued, so a task that goes
    // away in between gets nothing.
    dispatch::Queue::main().async([weak = task_, work = std::move(work)] {
        if (auto task = weak.lock())
            work(*task);
    });
}

void SFTPResponder::reportConnected()
{
    // The lambda holds the responder itself, so it lives until the main-thread work has run.
    auto self = std::static_pointer_cast<SFTPResponder>(shared_from_this());
    onMain([self](TransferTask& task) { self->holdLocalBookmark(task); });
}

void SFTPResponder::holdLocalBookmark(TransferTask& task)
{
    const TransferModel& model = task.model();
    // An upload's item is its local file; a download's is its package.
    const auto item = model.kind == TransferKind::uploading ? model.localURL : model.packageURL();
    const std::string path = item.string();
    std::vector<std::uint8_t> bookmark(path.begin(), path.end());
    std::string line;
    if (auto batch = model.batchCommand(isResume_))
        line = *batch;
    std::weak_ptr<TransferTask> weak = task_;
    // On an error, or when the model gives no batch line, the task logs a critical line and pauses
    // its progress; its pausing handler then stops the run. Without either, the line goes to the
    // worker's standard input.
    auto answered = [weak, line](const std::optional<std::string>& error) {
        dispatch::Queue::main().async([weak, line, error] {
            auto owner = weak.lock();
            if (!owner)
                return;
            if (error || line.empty())
            {
                owner->log(logging::Level::Critical, error ? *error : "The transfer's paths cannot be sent.");
                if (owner->progress())
                    owner->progress()->pause();
                return;
            }
            owner->writeToWorker(line);
        });
    };
    // When holdBookmark_ is set, it takes the place of the service call.
    if (holdBookmark_)
        return holdBookmark_(std::move(bookmark), answered);
    auto service = task.sftpService();
    if (!service)
        return; // the worker is gone: its end ends the run
    service->send<&velkxpc::SFTPServiceProtocol::holdLocalURLBookmark>(std::move(bookmark), answered);
}

void SFTPResponder::reportExit(std::int64_t status)
{
    std::shared_ptr<TransferTask> task;
    // The block runs synchronously so exitStatus is set before the connection goes. The task is
    // kept in a shared_ptr past the block so its connection can still be reached.
    dispatch::runOnMainThreadSync([&] {
        task = task_.lock();
        if (task)
            task->exitStatus = status;
        // A stopped run's transport may still wait for a server with replies on their way: it ends
        // with the run (a transport that has ended already leaves nothing to do).
        terminate();
    });
    if (invalidate_)
        invalidate_();
    else if (auto connection = task ? task->connection() : nullptr)
        connection->invalidate();
}

void SFTPResponder::reportLogWithLevel(std::int64_t level, std::string content)
{
    // Trailing CR and LF are trimmed, so each worker line logs as one line.
    onMain([level, text = std::string(misc::trimmed(content, "\r\n"))](TransferTask& task) {
        task.log(sessions::responderLogLevel(level), text);
    });
}

void SFTPResponder::connectHostWithFin(xpc::FileHandle fin, xpc::FileHandle fout, xpc::FileHandle ferr,
                                       xpc::Strings args, xpc::Dictionary envs)
{
    // The transport is set up on the main thread before the call returns, while the handles are
    // still in hand.
    dispatch::runOnMainThreadSync([&] {
        auto task = task_.lock();
        if (!task)
            return; // the handles close with the report: the worker sees its transport end
        // When connectTransport_ is set, it replaces the SSHResponder launch below.
        if (connectTransport_)
            return connectTransport_(*task, fin, fout, ferr, std::move(args), std::move(envs));
        // The transport's prompts (host key, passphrase, password) are asked like a terminal's, under
        // the host's name; its log lines go to the task.
        std::weak_ptr<TransferTask> weak = task_;
        auto transport = sessions::SSHResponder::create(
            task->model().hostName, privileged_, [weak](logging::Level level, const std::string& text) {
                if (auto owner = weak.lock())
                    owner->log(level, text);
            });
        launch(std::shared_ptr<velkxpc::SSHResponding>(transport), std::move(args), fin, fout, ferr,
               misc::DefaultGridSize, std::move(envs));
    });
}

void SFTPResponder::reportInitializeWithFilePath(std::string, std::int64_t type)
{
    // A new item starts from zero done. A resume takes its total from the model's saved
    // progressTotalToLoad, and the resume offset is then added by the start report.
    onMain([type, resume = isResume_](TransferTask& task) {
        task.state.set(TransferState::transferring);
        if (auto& progress = task.progress())
        {
            progress->setCompletedUnitCount(0);
            if (resume)
                progress->setTotalUnitCount(task.model().progressTotalToLoad);
        }
        // File types outside -1…2 are read as regular, so the cast never gives a value the enum
        // does not name.
        task.model().fileType = type >= -1 && type <= 2 ? static_cast<TransferModel::FileType>(type)
                                                        : TransferModel::FileType::regular;
        task.representedImage.set(task.model().icon());
        if (auto& progress = task.progress())
            progress->publish();
        task.postProgressDidChange(&task);
    });
}

void SFTPResponder::reportIncreaseWithTotalSize(std::uint64_t totalSize)
{
    onMain([totalSize](TransferTask& task) {
        if (auto& progress = task.progress())
        {
            // A size past the int64 range is clamped to its maximum before the add, since the cast
            // would otherwise turn negative.
            auto size = totalSize > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(totalSize);
            // Sizes are added to the total, not set, so more than one size report builds the total
            // up.
            progress->setTotalUnitCount(saturatingAdd(progress->totalUnitCount(), size));
            task.setProgressMessage(progress->localizedAdditionalDescription());
        }
    });
}

void SFTPResponder::reportStartProgressWithFilePath(std::string, std::int64_t, std::int64_t offset)
{
    onMain([offset](TransferTask& task) {
        auto& progress = task.progress();
        if (!progress)
            return;
        // The offset is what a resume already has, so the bar starts there, and from now on it is
        // no longer indeterminate.
        progress->setCompletedUnitCount(saturatingAdd(progress->completedUnitCount(), offset));
        task.setProgressMessage(progress->localizedAdditionalDescription());
        task.isIndeterminate.set(false);
        task.postProgressDidChange(&task);
    });
}

void SFTPResponder::reportUpdateProgressWithTransferred(std::int64_t transferred, std::int64_t throughput)
{
    onMain([transferred, throughput](TransferTask& task) {
        auto& progress = task.progress();
        if (!progress)
            return;
        progress->setCompletedUnitCount(saturatingAdd(progress->completedUnitCount(), transferred));
        if (throughput > 0)
        {
            // Whole seconds: 10,000,000 bytes left at 2,000,000 bytes per second gives 5. A zero
            // rate is skipped, so there is no division by zero, and the last estimate stays.
            progress->estimatedTimeRemaining =
                (progress->totalUnitCount() - progress->completedUnitCount()) / throughput;
            progress->throughput = throughput;
        }
        task.setProgressMessage(progress->localizedAdditionalDescription());
        task.postProgressDidChange(&task);
    });
}

void SFTPResponder::reportFinalizeWithCommand(std::int64_t command, bool result)
{
    using C = SFTPCommandCode;
    // Only the four transfer commands end an item; every other command's finalize is ignored.
    if (command != static_cast<std::int64_t>(C::I_GET) && command != static_cast<std::int64_t>(C::I_PUT) &&
        command != static_cast<std::int64_t>(C::I_REGET) && command != static_cast<std::int64_t>(C::I_REPUT))
        return;
    onMain([result](TransferTask& task) {
        auto& progress = task.progress();
        // While the file type is unknown, or there is no progress, nothing happens, "bye"
        // included.
        if (task.model().fileType == TransferModel::FileType::unknown || !progress)
            return;
        // A regular file trusts the worker's result. Any other type counts as done only if the
        // counts reached a known total.
        const bool complete =
            task.model().fileType == TransferModel::FileType::regular ? result : progress->isFinished();
        if (complete)
        {
            task.setRunFinished();
            progress->setCompletedUnitCount(progress->totalUnitCount());
            task.postProgressDidChange(&task);
            if (task.model().kind == TransferKind::downloading)
                if (auto moved = task.model().moveOutOfPackage(); !moved)
                {
                    // The alert runs from a Qt slot, never inside this main-queue work.
                    if (auto& alert = alertSlot())
                        alert(moved.error().description());
                }
        }
        // "bye" ends the worker's batch, whether the item completed or not.
        task.writeToWorker("bye\n");
    });
}

} // namespace velk::transfers
