/*
 * Decides, from a task's state and model alone, which list actions a row offers, what a double
 * click does and the text of its tool tip.
 */
#include <VelkTransfersCore/TransferListDecisions.hpp>

namespace velk::transfers
{
namespace
{

bool isRunning(const TransferTask& task) { return task.state.value() != TransferState::notRunning; }

bool isComplete(const TransferModel& model) { return model.isCompleteDownload(); }

} // namespace

// The order is fixed: open, reveal, stop, resume, restart, then logs, address and remove. An idle
// download at 40 of 100 bytes gets reveal, resume, restart, revealLogs, copyAddress and remove.
std::vector<TransferListAction> contextMenuActions(const TransferTask& task)
{
    using A = TransferListAction;
    const auto& model = task.model();
    std::vector<A> actions;
    if (isComplete(model))
        actions.push_back(A::open);
    actions.push_back(A::reveal);
    if (isRunning(task))
        actions.push_back(A::stop);
    // Resume needs a known total that is not yet reached; restart is offered to any idle task.
    if (!isRunning(task) && model.progressTotalToLoad > 0 &&
        model.progressBytesSoFar < model.progressTotalToLoad)
        actions.push_back(A::resume);
    if (!isRunning(task))
        actions.push_back(A::restart);
    actions.insert(actions.end(), {A::revealLogs, A::copyAddress, A::remove});
    return actions;
}

TransferListAction doubleClickAction(const TransferTask& task)
{
    if (isComplete(task.model()))
        return TransferListAction::open;
    // An idle task that is not a complete download resumes, even when no total was ever known.
    return isRunning(task) ? TransferListAction::stop : TransferListAction::resume;
}

std::string toolTipText(const TransferTask& task, const std::string& created)
{
    const auto& model = task.model();
    const std::string address = model.sftpURL.value_or("");
    std::string text;
    if (model.kind == TransferKind::uploading)
        text = "Upload\n\u00BB " + model.localURL.string() + "\n\nTo\n\u00BB " + address;
    else
    {
        // Without a set downloadPath, the destination shown is the next free name for localURL's
        // file name in the folder two levels above it.
        const std::string destination =
            model.downloadPath
                ? *model.downloadPath
                : nextAvailableFileURL(model.localURL.parent_path().parent_path() / model.localURL.filename())
                      .string();
        text = "Download\n\u00BB " + address + "\n\nSave As\n\u00BB " + destination;
    }
    text += "\n\nCreated\n\u00BB " + created;
    // The row's status line is cut to its width: the whole reason is read here.
    if (task.failure())
        text += "\n\nError\n\u00BB " + *task.failure();
    return text;
}

} // namespace velk::transfers
