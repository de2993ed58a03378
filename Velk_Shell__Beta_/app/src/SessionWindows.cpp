// The application delegate's lookup of a session's window.

#include <VelkApp/AppDelegate.hpp>

#include <VelkSessions/SecureSession.hpp>
#include <VelkWindow/ShellViewController.hpp>

namespace velk::app
{

// Returns the first held controller whose shell view's shell is a SecureSession with this UUID;
// controllers without a shell view or with another kind of shell are passed over, and nullptr
// means no match.
std::shared_ptr<window::MainWindowController> AppDelegate::mainWindowControllerForSession(
    const profiles::Uuid& sessionUUID) const
{
    for (const auto& controller : holder_)
        if (auto* tab = controller->shellViewController())
            if (auto* session = dynamic_cast<sessions::SecureSession*>(tab->shell().get()))
                if (session->sessionUUID() == sessionUUID)
                    return controller;
    return nullptr;
}

} // namespace velk::app
