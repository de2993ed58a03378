/*
 * Opens URLs and reveals files through one process-wide instance whose hooks, installed by
 * setOpener and setRevealer, replace the desktop services until reset() clears them. Without a
 * revealer, revealing opens the first local item's folder through open(), so an installed opener
 * also receives that request.
 */
#include <MiscUI/Workspace.hpp>

#include <QDesktopServices>
#include <QFileInfo>

namespace misc::ui
{

Workspace& Workspace::shared()
{
    static Workspace workspace;
    return workspace;
}

bool Workspace::open(const QUrl& url)
{
    // An invalid or empty URL gives false before any hook or desktop service runs.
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
    // Without a file manager service the folder of the first item opens.
    const QUrl& first = items.front();
    // A non-local first item reveals nothing, and later items are never looked at.
    if (first.isLocalFile())
        open(QUrl::fromLocalFile(QFileInfo(first.toLocalFile()).absolutePath()));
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
