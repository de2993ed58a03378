#pragma once
// The application delegate: brings the process up and down (start-up order, activation syncs, the
// questions before quitting, the final sync, the helper's login item) and presents every main window,
// builds the menus of every main window, runs and validates their actions, and keeps the records of
// closed SSH tabs. Main thread, but for the fatal-signal handler.

#include <VelkWindow/AppDelegateInterface.hpp>
#include <VelkWindow/MainWindowController.hpp>

#include <AppKit/Window.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/UserInteraction.hpp>

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QMenuBar;

namespace velk::app
{

// One closed SSH tab: the uuid of its profile; always reopened as a tab.
struct ClosedShellWindowState
{
    profiles::Uuid uid;
    bool tabbed = true;
};

// The menu actions by their original selector names; menus, the dock menu and D-Bus actions carry them.
enum class MenuAction
{
    newDocument,
    newWindowForTab,
    newWindowWithLocalShell,
    newTabWithLocalShell,
    newWindowWithRemoteShell,
    newTabWithRemoteShell,
    connectAllInNewTab,
    connectAllInNewWindow,
    toggleSecureInput,
    toggleAllowMouseReporting,
    reopenLastClosedShell,
    performClose,
    terminate,
    openFAQ,
    openWebsite,
    whatsNew,
    securityAndPrivacy,
    requireVelkHelper,
    contactSupport,
    terminalShortcuts,
    openContactUs,
    openFileTransferHowto,
};

class AppDelegate final : public QObject, public window::AppDelegateInterface, public appkit::WindowDelegate
{
    Q_OBJECT

  public:
    // The process-level steps start-up and quit take, replaceable so tests record their order.
    struct Environment
    {
        std::function<void()> unregisterHelper;
        std::function<void()> registerHelper;
        std::function<void()> removeCachesDirectoryOnce;
        std::function<void()> ensureQuitAlwaysKeepsWindows;
        std::function<void()> reloadIdentities;
        std::function<void()> startSync;
        // Completion on the main thread; `lazy` skips a sync less than 10 s after the last one.
        std::function<void(std::function<void()> completion, bool lazy)> syncStore;
        std::function<void()> ensureLocalShellProfile;
        std::function<void()> saveTransfers;
        // The profile store's view context; none in tests without a store.
        std::function<std::shared_ptr<derodata::Context>()> viewContext;
        std::function<void(const std::string& url)> openURL;
        // Asks the user for the links' stored-profile form; the Qt one unless a test scripts it.
        std::shared_ptr<profiles::UserInteraction> userInteraction;
        // Ends the event loop (after the final sync replied).
        std::function<void()> quit;
    };
    // The real steps.
    static Environment standardEnvironment();

    explicit AppDelegate(Environment environment);
    ~AppDelegate() override;

    // --- Start-up and quit ----------------------------------------------------------------------
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();
    void applicationDidResignActive();
    // Asks the editors, then runs the final sync; the application quits when it replied. Answers false
    // when an editor stopped the quit.
    bool applicationShouldTerminate();
    void applicationWillTerminate();
    // The dock icon or a second start: with no visible window, the main window in front or a new hosts
    // window.
    void applicationShouldHandleReopen(bool hasVisibleWindows);

    // --- Presentation -----------------------------------------------------------------------------
    void presentMainWindowController(std::shared_ptr<window::MainWindowController> controller,
                                     appkit::Window* tabWindow, std::optional<bool> activate) override;
    [[nodiscard]] std::shared_ptr<window::MainWindowController> frontmostMainWindowController()
        const override;
    [[nodiscard]] const std::vector<std::shared_ptr<window::MainWindowController>>& holder() const
    {
        return holder_;
    }
    // Links handed to the application (its command line, a second start): each opens as
    // `profileForURL` says, into the lone hosts window when that is the only window. (OpeningURLs.cpp)
    void openURLs(const std::vector<std::string>& urls);
    // The window whose terminal tab holds the SSH session with this UUID; none when it is gone.
    [[nodiscard]] std::shared_ptr<window::MainWindowController> mainWindowControllerForSession(
        const profiles::Uuid& sessionUUID) const;
    [[nodiscard]] const std::vector<ClosedShellWindowState>& closedShellWindows() const
    {
        return closedShellWindows_;
    }

    // --- Menus -------------------------------------------------------------------------------------
    // Fills a main window's menu bar with the application's menus.
    void buildMenuBar(QMenuBar& menuBar);
    // The profiles submenu of New Window (true) or New Tab (false).
    [[nodiscard]] std::unique_ptr<QMenu> profilesMenu(bool forNewWindow);
    [[nodiscard]] QMenu* dockMenu() const { return dockMenu_.get(); }
    // Runs an action as its menu item would (`item` carries the represented profile or tag, if any).
    void perform(MenuAction action, QAction* item = nullptr);
    // Validates one item: enables, checks and retitles it.
    void validate(QAction& item);

    // --- Window delegate ----------------------------------------------------------------------------
    bool windowShouldClose(appkit::Window& window) override;
    void windowWillClose(appkit::Window& window) override;
    void windowDidBecomeKey(appkit::Window& window) override;

    // The Ctrl+Shift+digit tab switch of the application; true when it consumed the key.
    bool handleTabShortcut(const class QKeyEvent& event);

  private:
    [[nodiscard]] std::shared_ptr<window::MainWindowController> controllerFor(
        const appkit::Window& window) const;
    [[nodiscard]] profiles::ProfilePtr defaultLocalProfile() const;
    void openTerminal(const profiles::ProfilePtr& profile, appkit::Window* tabWindow,
                      std::optional<bool> activate);
    [[nodiscard]] appkit::Window* frontTabWindow() const;
    void openRemoteShells(QAction* item, bool inTab);
    void connectAll(bool inTab);
    void openHelpPage(MenuAction action);

    Environment environment_;
    std::vector<ClosedShellWindowState> closedShellWindows_;
    std::unique_ptr<QMenu> dockMenu_;
    QPoint cascadeOrigin_{10, 10};
    std::vector<std::shared_ptr<window::MainWindowController>> holder_;
    std::weak_ptr<window::MainWindowController> frontmost_;
};

[[nodiscard]] std::string_view selectorName(MenuAction action);

} // namespace velk::app

Q_DECLARE_METATYPE(velk::app::MenuAction)
