#pragma once
// The application delegate: brings the process up and down (start-up order, activation syncs, the
// questions before quitting, the final sync, the helper's login item) and presents every main window,
// builds the menus of every main window, runs and validates their actions, and keeps the records of
// closed SSH tabs. Main thread, but for the fatal-signal handler.

#include <VelkWindow/AppDelegateInterface.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ProfileEditing.hpp>
#include <VelkWindow/Responder.hpp>

#include <AppKit/Window.hpp>
#include <VelkApp/URLHandler.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/UserInteraction.hpp>

#include <QObject>

#include <QPointer>
#include <chrono>

#include <filesystem>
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

// The menu actions by their original selector names; menus and D-Bus actions carry them.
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
    showPreferences,
    showAbout,
};

class AppDelegate final : public QObject,
                          public window::AppDelegateInterface,
                          public appkit::WindowDelegate,
                          public window::Responder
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
        // The idle hold while transfers run, the transfers' own alerts and the list's room.
        std::function<void()> installTransferServices;
        // Completion on the main thread; `lazy` skips a sync less than 10 s after the last one.
        std::function<void(std::function<void()> completion, bool lazy)> syncStore;
        std::function<void()> ensureLocalShellProfile;
        std::function<void()> saveTransfers;
        // The profile store's view context; none in tests without a store.
        std::function<std::shared_ptr<derodata::Context>()> viewContext;
        std::function<void(const std::string& url)> openURL;
        // Ends the event loop (after the final sync replied, or after this long without its reply).
        std::function<void()> quit;
        std::chrono::milliseconds finalSyncDeadline{10000};
        // The checked open of a partial-download package (".velkdown").
        std::function<void(const std::filesystem::path& package)> openPartialDownload;
        // The profile a URL names; none ignores the URL (the URL schemes install it).
        std::function<std::optional<URLOpening>(const std::string& url)> profileForURL;
        // What main windows and the Preferences item make; none of them in tests that need none.
        window::Factories factories;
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
    // Files and URLs handed to the application, in order: partial-download packages to the transfers'
    // checked open, anything else to the profile it names.
    void openURLs(const std::vector<std::string>& urls);

    // --- Presentation -----------------------------------------------------------------------------
    void presentMainWindowController(std::shared_ptr<window::MainWindowController> controller,
                                     appkit::Window* tabWindow, std::optional<bool> activate) override;
    [[nodiscard]] std::shared_ptr<window::MainWindowController> frontmostMainWindowController()
        const override;
    // Sends the window's frame to the back: the newest other main window in front becomes the main
    // window; with none, no window is until the user turns to one again.
    void orderBack(appkit::Window& window);
    // A key or a click in a widget of one of our windows while no main window is in front makes its
    // window the main window (the window system reports no activation for a window that never lost it).
    void windowWasUsed(const QWidget& widget);
    [[nodiscard]] const std::vector<std::shared_ptr<window::MainWindowController>>& holder() const
    {
        return holder_;
    }
    // The controller whose terminal tab holds the SSH session with this session UUID (the notifications
    // find the window of a session so); none when no window holds it.
    [[nodiscard]] std::shared_ptr<window::MainWindowController> mainWindowControllerForSession(
        const profiles::Uuid& sessionUUID) const;
    [[nodiscard]] const std::vector<ClosedShellWindowState>& closedShellWindows() const
    {
        return closedShellWindows_;
    }

    // --- Menus -------------------------------------------------------------------------------------
    // Fills a main window's menu bar with the application's menus; their items go along `window`'s chain.
    void buildMenuBar(QMenuBar& menuBar, appkit::Window* window);
    // The profiles submenu of New Window (true) or New Tab (false).
    [[nodiscard]] std::unique_ptr<QMenu> profilesMenu(bool forNewWindow);
    // Runs an action as its menu item would (`item` carries the represented profile or tag, if any).
    void perform(MenuAction action, QAction* item = nullptr);
    // Validates one item: enables, checks and retitles it.
    void validate(QAction& item);
    // The chain of `window` (its view, content and controller), then this delegate; the adaptors it
    // needs live in `keep`.
    [[nodiscard]] std::vector<window::Responder*> responderChain(
        appkit::Window* window, std::vector<std::unique_ptr<window::Responder>>& keep);
    // Validates every item of `menu` along the chain of `window`.
    void validateMenu(QMenu& menu, appkit::Window* window);

    // --- Responder chain ----------------------------------------------------------------------------
    bool sendAction(std::string_view action, QObject* sender) override;
    [[nodiscard]] const window::Factories& factories() const override { return environment_.factories; }
    [[nodiscard]] bool respondsToAction(std::string_view action) const override;
    void validateMenuItem(std::string_view action, QAction& item) override;
    void performAction(std::string_view action, QObject* sender) override;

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
    // Asks the editor of the controller's window whether it may close; when it has something to ask,
    // its tab and window come to the front first, so the user sees the editor the question is about.
    bool askEditorToSave(window::MainWindowController& controller, window::SaveBeforeClosing& editor,
                         const std::string& message, const std::string& saveButtonTitle,
                         bool passSelfAsSender);
    void openTerminal(const profiles::ProfilePtr& profile, appkit::Window* tabWindow,
                      std::optional<bool> activate);
    [[nodiscard]] appkit::Window* frontTabWindow() const;
    // Places a new window wholly on the front window's screen, a step right and down from the front
    // window's frame, made to fit the screen when it is bigger.
    void cascade(appkit::Window& window, const QWidget& front);
    void openRemoteShells(QAction* item, bool inTab);
    void connectAll(bool inTab);
    void openHelpPage(MenuAction action);
    void validateAction(MenuAction action, QAction& item);

    void sendFromMenu(QAction* item, appkit::Window* window);

    Environment environment_;
    QPointer<QWidget> preferencesWindow_;
    QPointer<QWidget> aboutWindow_;
    std::vector<ClosedShellWindowState> closedShellWindows_;
    std::vector<std::shared_ptr<window::MainWindowController>> holder_;
    std::weak_ptr<window::MainWindowController> frontmost_;
};

[[nodiscard]] std::string_view selectorName(MenuAction action);

// The application-wide key filter: every key press goes to the delegate's tab shortcuts before menus and
// windows see it (install it on the application). Main thread.
class TabShortcutFilter final : public QObject
{
  public:
    explicit TabShortcutFilter(AppDelegate& delegate) : delegate_(delegate) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    AppDelegate& delegate_;
};

} // namespace velk::app

Q_DECLARE_METATYPE(velk::app::MenuAction)
