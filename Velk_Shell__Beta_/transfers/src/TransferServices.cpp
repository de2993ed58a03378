#include <VelkTransfers/TransferServices.hpp>

#include <VelkTransfers/LogindIdleInhibitor.hpp>
#include <VelkTransfers/TransferList.hpp>

#include <VelkTransfersCore/SFTPResponder.hpp>
#include <VelkTransfersCore/TransferManager.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <QCoreApplication>

namespace velk::transfers::ui
{

void postTransferAlert(const QString& message, const QString& informativeText)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [message, informativeText] { showTransferAlert(message, informativeText); }, Qt::QueuedConnection);
}

void installTransferServices()
{
    setIdleInhibitor(std::make_shared<LogindIdleInhibitor>());
    SFTPResponder::setMoveFailureAlert(
        [](const std::string& message) { postTransferAlert(QString::fromStdString(message), QString()); });
}

bool isPartialDownloadPackage(const std::filesystem::path& path)
{
    return path.extension() == "." + std::string(PackageExtension);
}

bool openPartialDownloadPackage(const std::filesystem::path& package,
                                const std::shared_ptr<TransferManager>& manager)
{
    auto opened = (manager ? manager : TransferManager::shared())->openPackage(package);
    if (opened)
        return true;
    std::string why = opened.error().detail.empty() ? opened.error().description() : opened.error().detail;
    if (!why.empty())
        why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    postTransferAlert(QString::fromStdString(app::LocalizedStrings::shellTransferCannotOpenAlertMessage()),
                      QString::fromStdString(why + "."));
    return false;
}

} // namespace velk::transfers::ui
