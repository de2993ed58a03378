#pragma once
// What the application wires at start-up, and the opening of partial-download packages. Main thread.

#include <QString>

#include <filesystem>
#include <memory>

namespace velk::transfers
{
class TransferManager;
}

namespace velk::transfers::ui
{

// Installs the logind idle hold for running transfers and the alert of a download that cannot be moved
// out of its package (raised from a Qt event of its own, never inside main-queue work).
void installTransferServices();

// Opens a partial-download package (a ".velkdown" folder the application was handed): the listed
// transfer it belongs to, else a new one for a profile of this user that still exists (the package's
// own arguments are never run), resumed where it stopped. A package that cannot be opened shows why in
// an alert posted as a Qt event of its own, and answers false. The window layer routes such paths here.
// `manager` none: TransferManager::shared().
bool openPartialDownloadPackage(const std::filesystem::path& package,
                                const std::shared_ptr<TransferManager>& manager = nullptr);

// Whether a path names a partial-download package (by its extension).
[[nodiscard]] bool isPartialDownloadPackage(const std::filesystem::path& path);

// Raises the alert in a Qt event of its own: safe to call from main-queue work.
void postTransferAlert(const QString& message, const QString& informativeText);

} // namespace velk::transfers::ui
