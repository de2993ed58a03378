// The application delegate's links and the lookup of a session's window.

#include <VelkApp/AppDelegate.hpp>
#include <VelkApp/URLHandler.hpp>

#include <VelkAppUI/QtUserInteraction.hpp>
#include <VelkSessions/SecureSession.hpp>
#include <VelkWindow/ShellViewController.hpp>

namespace velk::app
{

// Each URL is resolved to a profile with the environment's interaction object, or with a shared Qt
// one made once, and a URL that yields no profile is skipped. When the only window exists but
// shows no shell yet, that window takes the first profile in place. Later URLs open terminals,
// placed in the front tab window when the link asks for a new tab.
void AppDelegate::openURLs(const std::vector<std::string>& urls)
{
    static const auto QtInteraction = std::make_shared<ui::QtUserInteraction>();
    auto interaction = environment_.userInteraction ? environment_.userInteraction : QtInteraction;
    for (const auto& url : urls)
    {
        auto context = environment_.viewContext ? environment_.viewContext() : nullptr;
        auto opening = profileForURL(url, context.get(), *interaction);
        if (!opening)
            continue;
        if (holder_.size() == 1 && holder_.front()->window() && !holder_.front()->shellViewController())
        {
            holder_.front()->showShell(opening->profile);
            continue;
        }
        openTerminal(opening->profile, opening->newTab ? frontTabWindow() : nullptr, true);
    }
}

// Searches the open windows in order and returns the first whose tab's shell is a SecureSession
// with this UUID. Tabs with other kinds of shell never match, and the result is null when nothing
// matches.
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
