#pragma once
// What the window layer needs of the application delegate. The application target implements it and
// installs the instance at start; the window layer never links the application. Main thread.

#include <VelkWindow/Factories.hpp>

#include <memory>
#include <optional>
#include <string_view>

class QObject;

namespace appkit
{
class Window;
}

namespace velk::window
{

class MainWindowController;

class AppDelegateInterface
{
  public:
    virtual ~AppDelegateInterface() = default;

    // Presents a controller's window: as a tab of `tabWindow` when given, else cascaded from the front
    // window. `activate`: true shows it in front, false behind the front window, none follows the
    // preference "activeNewTabOrWindow".
    virtual void presentMainWindowController(std::shared_ptr<MainWindowController> controller,
                                             appkit::Window* tabWindow, std::optional<bool> activate) = 0;
    // The controller whose window became key last; none when it is gone.
    [[nodiscard]] virtual std::shared_ptr<MainWindowController> frontmostMainWindowController() const = 0;
    // Sends an action (a selector name such as "openFileTransferHowto:") along the responder chain of the
    // key main window, ending at the application delegate; false when no responder implements it.
    // What new main windows are made with (the application's own).
    [[nodiscard]] virtual const Factories& factories() const = 0;
    virtual bool sendAction(std::string_view action, QObject* sender)
    {
        (void)action;
        (void)sender;
        return false;
    }
};

// The installed delegate; none before the application installs it (tests install a fake).
[[nodiscard]] AppDelegateInterface* appDelegate();
void setAppDelegate(AppDelegateInterface* delegate);

} // namespace velk::window
