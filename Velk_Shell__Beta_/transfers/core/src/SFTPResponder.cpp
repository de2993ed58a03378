#include <VelkTransfersCore/SFTPResponder.hpp>

#include <Dispatch/Dispatch.hpp>

#include <limits>

namespace velk::transfers
{
namespace
{

SFTPResponder::MoveFailureAlert& alertSlot()
{
    static SFTPResponder::MoveFailureAlert alert;
    return alert;
}

logging::Level levelOf(std::int64_t workerLevel)
{
    switch (workerLevel)
    {
        case 1: return logging::Level::Critical;
        case 2: return logging::Level::Error;
        case 3:
        case 4: return logging::Level::Info;
        default: return logging::Level::Debug;
    }
}

std::string trimmedLineBreaks(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == '\n' || text[start] == '\r'))
        ++start;
    return text.substr(start);
}

} // namespace

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

void SFTPResponder::setMoveFailureAlert(MoveFailureAlert alert) { alertSlot() = std::move(alert); }

SFTPResponder::SFTPResponder(std::weak_ptr<TransferTask> task, bool isResume, bool privileged)
    : task_(std::move(task)), isResume_(isResume), privileged_(privileged)
{
}

void SFTPResponder::onMain(std::function<void(TransferTask&)> work)
{
    dispatch::Queue::main().async([weak = task_, work = std::move(work)] {
        if (auto task = weak.lock())
            work(*task);
    });
}

void SFTPResponder::reportConnected()
{
    onMain([self = shared_from_this()](TransferTask& task) { self->holdLocalBookmark(task); });
}

void SFTPResponder::holdLocalBookmark(TransferTask& task)
{
    const TransferModel& model = task.model();
    const auto item = model.kind == TransferKind::uploading ? model.localURL : model.packageURL();
    const std::string path = item.string();
    std::vector<std::uint8_t> bookmark(path.begin(), path.end());
    if (!holdBookmark_)
        return;
    std::string line;
    if (auto batch = model.batchCommand(isResume_))
        line = *batch;
    std::weak_ptr<TransferTask> weak = task_;
    holdBookmark_(std::move(bookmark), [weak, line](std::optional<std::string> error) {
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
    });
}

void SFTPResponder::reportExit(std::int64_t status)
{
    dispatch::runOnMainThreadSync([&] {
        if (auto task = task_.lock())
            task->exitStatus = status;
    });
    if (invalidate_)
        invalidate_();
}

void SFTPResponder::reportLogWithLevel(std::int64_t level, std::string content)
{
    onMain([level, text = trimmedLineBreaks(std::move(content))](TransferTask& task) {
        task.log(levelOf(level), text);
    });
}

void SFTPResponder::connectHostWithFin(velk::UniqueFd fin, velk::UniqueFd fout, velk::UniqueFd ferr,
                                       std::vector<std::string> args, std::map<std::string, std::string> envs)
{
    auto held = std::make_shared<std::tuple<velk::UniqueFd, velk::UniqueFd, velk::UniqueFd>>(
        std::move(fin), std::move(fout), std::move(ferr));
    dispatch::runOnMainThreadSync([&] {
        auto task = task_.lock();
        if (!task || !connectTransport_)
            return; // the handles close here: the worker sees its transport end
        connectTransport_(*task, std::move(std::get<0>(*held)), std::move(std::get<1>(*held)),
                          std::move(std::get<2>(*held)), std::move(args), std::move(envs));
    });
}

void SFTPResponder::reportInitializeWithFilePath(std::string, std::int64_t type)
{
    onMain([type, resume = isResume_](TransferTask& task) {
        task.state.set(TransferState::transferring);
        if (auto& progress = task.progress())
        {
            progress->setCompletedUnitCount(0);
            if (resume)
                progress->setTotalUnitCount(task.model().progressTotalToLoad);
        }
        task.model().fileType = type >= -1 && type <= 2 ? static_cast<TransferModel::FileType>(type)
                                                        : TransferModel::FileType::regular;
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
            auto size = totalSize > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(totalSize);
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
    if (command != static_cast<std::int64_t>(C::I_GET) && command != static_cast<std::int64_t>(C::I_PUT) &&
        command != static_cast<std::int64_t>(C::I_REGET) && command != static_cast<std::int64_t>(C::I_REPUT))
        return;
    onMain([result](TransferTask& task) {
        auto& progress = task.progress();
        if (task.model().fileType == TransferModel::FileType::unknown || !progress)
            return;
        const bool complete =
            task.model().fileType == TransferModel::FileType::regular ? result : progress->isFinished();
        if (complete)
        {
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
        task.writeToWorker("bye\n");
    });
}

} // namespace velk::transfers
