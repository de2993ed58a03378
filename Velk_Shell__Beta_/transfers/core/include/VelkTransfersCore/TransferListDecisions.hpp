#pragma once
// What the transfer list decides for one row, kept apart from its widgets: the context menu by state,
// the double click and the tooltip. Main thread only, like the tasks.

#include <VelkTransfersCore/TransferTask.hpp>

#include <string>
#include <vector>

namespace velk::transfers
{

enum class TransferListAction
{
    open,
    reveal,
    stop,
    resume,
    restart,
    revealLogs,
    copyAddress,
    remove,
};

// The context menu's commands for the task, in menu order.
[[nodiscard]] std::vector<TransferListAction> contextMenuActions(const TransferTask& task);
// A complete transfer opens; a running one stops; any other resumes.
[[nodiscard]] TransferListAction doubleClickAction(const TransferTask& task);
// The row's tooltip; `created` is the date added in the medium date and time style.
[[nodiscard]] std::string toolTipText(const TransferTask& task, const std::string& created);

} // namespace velk::transfers
