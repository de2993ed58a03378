#include <MiscUI/Workspace.hpp>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>

namespace misc::ui
{

Workspace& Workspace::shared()
{
    static Workspace workspace;
    return workspace;
}

bool Workspace::open(const QUrl& url)
{
    if (!url.isValid() || url.isEmpty())
        return false;
    return opener_ ? opener_(url) : QDesktopServices::openUrl(url);
}

void Workspace::revealItems(const QList<QUrl>& items)
{
    if (items.isEmpty())
        return;
    if (revealer_)
    {
        revealer_(items);
        return;
    }
    // Without a file manager that answers, the folder of the first item opens.
    const QUrl& first = items.front();
    auto openFolder = [this, first] {
        if (first.isLocalFile())
            open(QUrl::fromLocalFile(QFileInfo(first.toLocalFile()).absolutePath()));
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
    {
        openFolder();
        return;
    }
    QStringList uris;
    for (const QUrl& item : items)
        uris << item.toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // The second argument is the start-up notification id; we have none.
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [openFolder](QDBusPendingCallWatcher* finished) {
                         if (finished->isError())
                             openFolder();
                         finished->deleteLater();
                     });
}

void Workspace::setOpener(Opener opener) { opener_ = std::move(opener); }

void Workspace::setRevealer(std::function<void(const QList<QUrl>&)> revealer)
{
    revealer_ = std::move(revealer);
}

void Workspace::reset()
{
    opener_ = nullptr;
    revealer_ = nullptr;
}

} // namespace misc::ui
