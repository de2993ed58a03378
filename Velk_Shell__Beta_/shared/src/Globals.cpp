/*
 * Implements the application-wide values, each held in a function-local static set on first call,
 * along with the fatal-exit path. exitWithError writes to standard error before calling the
 * optional alert from setExitAlert, so the message is kept even if the alert never returns. The
 * support folder path depends on bundleIdentifier, which ends the program when the bundle has no
 * identifier.
 */
#include "VelkAppCore/Globals.hpp"

#include <Foundation/MainBundle.hpp>

#include <Foundation/Locations.hpp>
#include <VelkCore/Fatal.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velk::app
{

namespace
{

// A function-local static exists before any setExitAlert call, whatever the static initialisation
// order.
std::function<void(std::string_view)>& exitAlert()
{
    static std::function<void(std::string_view)> alert;
    return alert;
}

} // namespace

void setExitAlert(std::function<void(std::string_view message)> alert) { exitAlert() = std::move(alert); }

void exitWithError(std::string_view message)
{
    // The precision taken from the view's size prints exactly its bytes, since a string_view need
    // not end in a null character. Flushing keeps the text even if the alert never returns.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // A second error while the first one's alert is up ends the program at once.
    static std::atomic<bool> alerted{false};
    // exchange lets only the first caller show the alert; any later error, nested or concurrent,
    // goes straight to exit.
    if (exitAlert() && !alerted.exchange(true))
        exitAlert()(message);
    std::exit(EXIT_FAILURE);
}

const std::string& bundleIdentifier()
{
    static const std::string Identifier = [] {
        auto id = foundation::MainBundle::shared().bundleIdentifier();
        if (!id || id->empty())
            velk::fatal("the main bundle has no identifier (CFBundleIdentifier in Info.plist)");
        return *id;
    }();
    return Identifier;
}

const std::string& appName()
{
    static const std::string Name = foundation::MainBundle::shared().displayName();
    return Name;
}

const std::filesystem::path& applicationSupportURL()
{
    static const std::filesystem::path Url = [] {
        auto base = foundation::dataHome();
        // Failing to create the base folder is fatal rather than returning a path nothing can be
        // written under.
        if (auto made = foundation::createDirectories(base, 0700); !made)
            velk::fatal("cannot create the application support folder: {}", made.error().description());
        return base / bundleIdentifier();
    }();
    return Url;
}

// Each expansion defines an accessor that returns a static string built on its first call.
#define VELK_PAGE(function, address)                                                                         \
    const std::string& function()                                                                            \
    {                                                                                                        \
        static const std::string url = address;                                                              \
        return url;                                                                                          \
    }

VELK_PAGE(faqURL, "https://forum.velkssh.io/t/frequently-asked-questions")
VELK_PAGE(websiteURL, "https://velkssh.io/shell")
VELK_PAGE(releaseNotesURL, "https://forum.velkssh.io/c/announcements")
VELK_PAGE(securityAndPrivacyURL, "https://forum.velkssh.io/t/security-and-privacy")
VELK_PAGE(helperPageURL, "https://forum.velkssh.io/t/velk-helper")
VELK_PAGE(helperDownloadPageURL, "https://velkssh.io/helper/download")
VELK_PAGE(supportForumURL, "https://forum.velkssh.io/c/velk-shell")
VELK_PAGE(terminalShortcutsURL, "https://forum.velkssh.io/t/terminal-keyboard-shortcuts")
VELK_PAGE(contactUsURL, "https://forum.velkssh.io/t/contact-us")
VELK_PAGE(fileTransferHowtoURL, "https://forum.velkssh.io/t/file-transfers")
VELK_PAGE(manPageBaseURL, "https://man.openbsd.org/")

#undef VELK_PAGE

} // namespace velk::app
