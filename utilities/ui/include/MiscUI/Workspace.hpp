#pragma once
// Opening URLs and files with the desktop's handlers. Injectable, so tests start no browser: every open
// goes through one opener, QDesktopServices::openUrl unless replaced. Revealing files asks the desktop's
// file manager over the session bus (org.freedesktop.FileManager1 ShowItems) and, when none answers,
// opens the folder of the first item through the opener. Main thread.

#include <QList>
#include <QUrl>

#include <functional>

namespace misc::ui
{

class Workspace
{
  public:
    using Opener = std::function<bool(const QUrl&)>;

    static Workspace& shared();

    // Answers whether the desktop took the URL.
    bool open(const QUrl& url);
    bool openFile(const QString& path) { return open(QUrl::fromLocalFile(path)); }
    // Shows the items in the file manager; without one that answers, opens the folder of the first.
    // The answer comes later, from the event loop: the call never waits for the bus.
    void revealItems(const QList<QUrl>& items);
    void revealFile(const QString& path) { revealItems({QUrl::fromLocalFile(path)}); }

    // Replaces the opener (and the revealer, which otherwise asks the file manager over the session bus).
    void setOpener(Opener opener);
    void setRevealer(std::function<void(const QList<QUrl>&)> revealer);
    // Back to the desktop's handlers.
    void reset();

  private:
    Opener opener_;
    std::function<void(const QList<QUrl>&)> revealer_;
};

} // namespace misc::ui
