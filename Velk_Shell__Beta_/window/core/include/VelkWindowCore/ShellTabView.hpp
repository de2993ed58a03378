#pragma once
// What the terminal tab's core (ShellTab) asks of the view that shows it: the Qt widget in the
// application, a recorder in tests. Every call is made on the main thread; the core never calls a view
// that has been taken away from it.

#include <VelkWindowCore/ShellDecisions.hpp>

#include <VelkProfiles/LocalCommands.hpp>
#include <VelkSessions/SessionState.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::window
{

// What the tool box, the window tab's spinner and the connect button show for an SSH session's state.
struct SessionStatus
{
    bool toolBoxVisible = false;
    bool spinner = false;
    // "Reconnect" while the session can connect, else "Disconnect".
    std::string connectTitle;
    bool connectEnabled = false;
    std::string summary;
    sessions::StatusImage image = sessions::StatusImage::statusNone;
};

class ShellTabView
{
  public:
    virtual ~ShellTabView() = default;

    // Whether the tab is the content of a window: titles, the represented path and close on exit need one.
    [[nodiscard]] virtual bool isInWindow() const = 0;
    virtual void showTitles(const Titles& titles) = 0;
    // The window's represented path: the host's current document, else its working directory; none
    // clears it.
    virtual void showRepresentedPath(const std::optional<std::string>& path) = 0;
    virtual void showSessionStatus(const SessionStatus& status) = 0;
    // The session started: the view takes undo, and offers transfers only for an SSH session.
    virtual void sessionDidStart(bool secure) = 0;
    // The session ended, before its last line is written: the view leaves the alternate screen, resets
    // keeping the scrollback, and drops undo and the transfers.
    virtual void sessionDidEnd() = 0;
    // A session the user did not allow to run is gone: nothing that acts on it stays offered.
    virtual void sessionWasDropped() = 0;
    virtual void closeWindow() = 0;
    virtual void ringBell() = 0;
    // Asked before the profile runs programs here that the user never allowed; true to run them. It may
    // run a window-modal question, so it is called from a toolkit event only, never inside main-queue work.
    [[nodiscard]] virtual bool confirmLocalCommands(const profiles::Profile& profile,
                                                    const std::vector<profiles::LocalCommand>& commands) = 0;
    // The same for the other options that act on this computer (LocalCommands.hpp).
    [[nodiscard]] virtual bool confirmLoosenedChecks(const profiles::Profile& profile,
                                                     const std::vector<profiles::LocalCommand>& checks) = 0;
};

} // namespace velk::window
