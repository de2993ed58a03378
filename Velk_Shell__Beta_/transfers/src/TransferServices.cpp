/*
 * Connects the transfer core's UI hooks and handles partial-download packages.
 * installTransferServices registers the allowance dialog, a logind idle inhibitor and the SFTP
 * move-failure alert. The package functions recognise a package by its extension and open it
 * through a TransferManager. Alerts and the allowance dialog are posted as queued calls on the
 * application object, so they run in a later event-loop turn however deep the caller's work is. A
 * package that fails to open is reported through that same posted alert.
 */
#include <VelkTransfers/TransferServices.hpp>

#include <VelkTransfers/LogindIdleInhibitor.hpp>
#include <VelkTransfers/TransferList.hpp>

#include <VelkTransfersCore/SFTPResponder.hpp>
#include <VelkTransfersCore/TransferManager.hpp>
#include <VelkTransfersCore/TransferTask.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/ProfileValuesAlert.hpp>
#include <VelkSessions/OpenSSHLauncher.hpp>

#include <QApplication>

namespace velk::transfers::ui
{

// Both strings are captured by value, so the alert still has them after the caller returns.
// Because the call is queued, the alert appears only once events are processed, never inside this
// call.
void postTransferAlert(const QString& message, const QString& informativeText)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [message, informativeText] { showTransferAlert(message, informativeText); }, Qt::QueuedConnection);
}

namespace
{

// The reply gets true only when the clicked button is the proceed button. Closing the alert any
// other way, such as Escape or another button, gives false.
void askTransferAllowance(const TransferTask::AllowanceRequest& request, std::function<void(bool)> reply)
{
    // From a toolkit event: the start may come from main-queue work, which never runs a dialog.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [request, reply = std::move(reply)] {
            // Passed to the alert factory and later compared with clickedButton() in the finished
            // handler.
            QAbstractButton* proceed = nullptr;
            // release() gives up the unique_ptr. From here the WA_DeleteOnClose attribute set
            // below is what frees the alert once it closes.
            auto* alert = app::ui::makeProfileValuesAlert(
                              QApplication::activeWindow(),
                              {request.loosenedChecks ? app::ui::ProfileValues::loosenedChecks
                                                      : app::ui::ProfileValues::commands,
                               request.hostName, false, request.values, sessions::workerEnvironmentNames()},
                              proceed)
                              .release();
            alert->setAttribute(Qt::WA_DeleteOnClose);
            // With no active window the alert has no parent to stay above, so it is kept on top of
            // all windows instead.
            if (!alert->parentWidget())
                alert->setWindowFlag(Qt::WindowStaysOnTopHint);
            QObject::connect(alert, &QMessageBox::finished, alert,
                             [alert, proceed, reply] { reply(alert->clickedButton() == proceed); });
            // open() returns at once. The answer comes only through the finished connection above.
            alert->open();
        },
        Qt::QueuedConnection);
}

} // namespace

// Each call hands one hook to the transfer core: the allowance question, the idle inhibitor and
// the move-failure alert, which goes through the queued postTransferAlert.
void installTransferServices()
{
    TransferTask::setAllowanceQuestion(askTransferAllowance);
    setIdleInhibitor(std::make_shared<LogindIdleInhibitor>());
    SFTPResponder::setMoveFailureAlert(
        [](const std::string& message) { postTransferAlert(QString::fromStdString(message), QString()); });
}

bool isPartialDownloadPackage(const std::filesystem::path& path)
{
    // Compares only the last extension. For example, "a.tar" plus a dot and PackageExtension
    // matches, while the bare extension without its dot or a different case does not.
    return path.extension() == "." + std::string(PackageExtension);
}

bool openPartialDownloadPackage(const std::filesystem::path& package,
                                const std::shared_ptr<TransferManager>& manager)
{
    // A null manager falls back to the shared one.
    auto opened = (manager ? manager : TransferManager::shared())->openPackage(package);
    if (opened)
        return true;
    // The detail is preferred and the description is used only when the detail is empty. The first
    // letter is upper-cased and a period appended, so "no such file" becomes "No such file.".
    std::string why = opened.error().detail.empty() ? opened.error().description() : opened.error().detail;
    // Guards the index: an error with neither detail nor description leaves why empty, and the
    // alert then shows just ".".
    if (!why.empty())
        why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    postTransferAlert(QString::fromStdString(app::LocalizedStrings::shellTransferCannotOpenAlertMessage()),
                      QString::fromStdString(why + "."));
    return false;
}

} // namespace velk::transfers::ui
