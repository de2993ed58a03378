/*
 * Coordinates the application's start-up, quitting, main windows and menu bar. An Environment of
 * optional callbacks supplies every side effect (preferences, sync, transfers, opening URLs,
 * quitting, controller factories), and each call site checks a callback before calling it;
 * standardEnvironment fills them for the real program. holder_ keeps the shared main window
 * controllers alive while their windows are open, and frontmost_ weakly tracks the one that menus,
 * shortcuts and new tabs act on. Menu items carry a selector name and are sent along a responder
 * chain that ends with the delegate, which answers the MenuAction selectors through perform and
 * validateAction. Every quit path goes through applicationShouldTerminate, which asks editors to
 * save, waits a bounded time for a final sync and then calls the quit callback.
 */
#include <VelkApp/AppDelegate.hpp>

#include <VelkApp/AboutViewController.hpp>
#include <VelkWindow/HostsList.hpp>
#include <VelkWindow/MenuResponders.hpp>
#include <VelkWindow/ProfileEditing.hpp>
#include <VelkWindow/ShellViewController.hpp>
#include <VelkWindowCore/TabShortcuts.hpp>

#include <VelkAppCore/Globals.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/Images.hpp>
#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkProfiles/VelkSync.hpp>
#include <VelkSessions/SecureEventInput.hpp>
#include <VelkSessions/SecureShell.hpp>
#include <VelkSettingsUI/PreferencesWindow.hpp>
#include <VelkTransfers/TransferList.hpp>
#include <VelkTransfers/TransferServices.hpp>
#include <VelkTransfersCore/TransferManager.hpp>

#include <Foundation/MainBundle.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <Logging/Logging.hpp>

#include <AppKit/ScreenFit.hpp>
#include <AppKit/TabHost.hpp>

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMargins>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <system_error>
#include <vector>

namespace velk::app
{

namespace
{
// Names of the dynamic properties stored on QActions: the MenuAction as an int and, for profile
// submenu items, the chosen profile's UUID string or tag name.
constexpr const char* ActionProperty = "velkMenuAction";
constexpr const char* ProfileProperty = "velkRepresentedProfile";
constexpr const char* TagProperty = "velkRepresentedTag";

QString text(const std::string& value) { return QString::fromStdString(value); }

// Every chord the menus show with Command is Ctrl+Shift+key here, so plain Ctrl chords reach the host.
QKeySequence chord(Qt::Key key) { return QKeySequence(Qt::CTRL | Qt::SHIFT | key); }

// Set as the Secure Keyboard Entry item's tooltip both when the item is built and each time it is
// validated.
const QString SecureKeyboardEntryUnavailable =
    QStringLiteral("This desktop has no secure keyboard input: other programs can read what you type.");

// Compares the selector of every enum value from 0 through showAbout, so only actions numbered in
// that range can be found, and an unknown selector yields nullopt. The search is linear and runs
// for each delegate item validated or performed.
std::optional<MenuAction> menuActionNamed(std::string_view selector)
{
    for (int i = 0; i <= static_cast<int>(MenuAction::showAbout); ++i)
        if (selectorName(static_cast<MenuAction>(i)) == selector)
            return static_cast<MenuAction>(i);
    return std::nullopt;
}

// What secure keyboard entry asks of the windows: the application's activity and the key main window's
// terminal tab.
class WindowSecureInputEnvironment final : public sessions::SecureEventInputEnvironment
{
  public:
    explicit WindowSecureInputEnvironment(AppDelegate& delegate) : delegate_(delegate) {}
    bool isApplicationActive() const override
    {
        return QGuiApplication::applicationState() == Qt::ApplicationActive;
    }
    // True only when there is a frontmost main window, it is the key window, and its terminal tab
    // asks for secure input; any missing link gives false.
    bool keyWindowRequestsSecureInput() const override
    {
        auto front = delegate_.frontmostMainWindowController();
        auto* tab = front ? front->shellViewController() : nullptr;
        return tab && front->window() && front->window()->isKeyWindow() && tab->isRequestingSecureInput();
    }

  private:
    AppDelegate& delegate_;
};

// Example: scan code 12 gives 3. A key whose scan code is outside the number row falls back to
// Qt's digit keys, and anything else gives nullopt.
std::optional<int> digitOfKey(const QKeyEvent& event)
{
    // The number row's keys by position (X key codes 10–19 are 1…9, 0), whatever Shift makes them type.
    const auto code = event.nativeScanCode();
    // Subtracting 9 maps scan codes 10 through 18 to 1 through 9, and 19 alone maps to 0.
    if (code >= 10 && code <= 19)
        return code == 19 ? 0 : static_cast<int>(code) - 9;
    if (event.key() >= Qt::Key_0 && event.key() <= Qt::Key_9)
        return event.key() - Qt::Key_0;
    return std::nullopt;
}

} // namespace

// Colon-ended selector strings that the responder chain matches on, and menuActionNamed reverses
// this table. showAbout answers to the standard about-panel selector rather than to a name of its
// own.
std::string_view selectorName(MenuAction action)
{
    switch (action)
    {
        case MenuAction::newDocument: return "newDocument:";
        case MenuAction::newWindowForTab: return "newWindowForTab:";
        case MenuAction::newWindowWithLocalShell: return "newWindowWithLocalShell:";
        case MenuAction::newTabWithLocalShell: return "newTabWithLocalShell:";
        case MenuAction::newWindowWithRemoteShell: return "newWindowWithRemoteShell:";
        case MenuAction::newTabWithRemoteShell: return "newTabWithRemoteShell:";
        case MenuAction::connectAllInNewTab: return "connectAllInNewTab:";
        case MenuAction::connectAllInNewWindow: return "connectAllInNewWindow:";
        case MenuAction::toggleSecureInput: return "toggleSecureInput:";
        case MenuAction::toggleAllowMouseReporting: return "toggleAllowMouseReporting:";
        case MenuAction::reopenLastClosedShell: return "reopenLastClosedShell:";
        case MenuAction::performClose: return "performClose:";
        case MenuAction::terminate: return "terminate:";
        case MenuAction::openFAQ: return "openFAQ:";
        case MenuAction::openWebsite: return "openWebsite:";
        case MenuAction::whatsNew: return "whatsNew:";
        case MenuAction::securityAndPrivacy: return "securityAndPrivacy:";
        case MenuAction::requireVelkHelper: return "requireVelkHelper:";
        case MenuAction::contactSupport: return "contactSupport:";
        case MenuAction::terminalShortcuts: return "terminalShortcuts:";
        case MenuAction::openContactUs: return "openContactUs:";
        case MenuAction::openFileTransferHowto: return "openFileTransferHowto:";
        case MenuAction::showPreferences: return "showPreferences:";
        case MenuAction::showAbout: return "orderFrontStandardAboutPanel:";
    }
    // Reached only for a value outside the enum; the empty view matches no item.
    return {};
}

// Connects each Environment callback to the shared objects the real application uses.
// unregisterHelper, registerHelper and profileForURL are not set here.
AppDelegate::Environment AppDelegate::standardEnvironment()
{
    Environment environment;
    environment.removeCachesDirectoryOnce = [] {
        profiles::VelkPreferences::shared().removeCachesDirectoryOnce();
    };
    environment.ensureQuitAlwaysKeepsWindows = [] {
        profiles::VelkPreferences::shared().ensureQuitAlwaysKeepsWindows();
    };
    environment.reloadIdentities = [] { profiles::AppGroupContainer::shared().reloadIdentities(); };
    environment.startSync = [] {
        auto& preferences = profiles::VelkPreferences::shared();
        // The stored service type is cast to the sync engine's enum and paired with the configured
        // folder URL.
        profiles::VelkSync::shared().start(
            static_cast<profiles::VelkSync::ServiceType>(preferences.syncServiceType()),
            preferences.syncServiceFolderURL());
    };
    // Adapts the delegate's plain completion to the sync's error-reporting callback: the error is
    // dropped, an empty completion is not called, and the lazy flag passes through unchanged.
    environment.syncStore = [](std::function<void()> completion, bool lazy) {
        profiles::VelkSync::shared().syncStore(
            [completion = std::move(completion)](const std::optional<velk::Error>&) {
                if (completion)
                    completion();
            },
            lazy);
    };
    environment.ensureLocalShellProfile = [] { profiles::ProfileStack::shared().ensureLocalShellProfile(); };
    // The list's room (the front main window's content height) is the delegate's own: see its constructor.
    environment.installTransferServices = [] { transfers::ui::installTransferServices(); };
    environment.saveTransfers = [] {
        // Quitting goes on: the transfers still running are stopped either way.
        if (auto saved = transfers::TransferManager::shared()->save(true); !saved)
            logging::Logger("io.velkssh.transfers")
                .error("cannot save the transfer list: {}", saved.error().description());
    };
    environment.viewContext = [] { return profiles::ProfileStack::shared().viewContext(); };
    environment.openURL = [](const std::string& url) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    // exit(), not quit(): Qt's quit() first sends every window a close event and gives up when one is
    // refused, and a terminal window closes through its own asynchronous path (its session ends first),
    // so the application stayed up. Editors have been asked before this point.
    environment.quit = [] { QCoreApplication::exit(0); };
    environment.openPartialDownload = [](const std::filesystem::path& package) {
        (void)transfers::ui::openPartialDownloadPackage(package);
    };
    // Each factory builds a fresh controller on every call, and MainWindowController's instantiate
    // functions receive the whole set.
    environment.factories.shell = [] { return std::make_unique<window::ShellViewController>(); };
    environment.factories.hostsList = [] { return window::makeHostsList(); };
    environment.factories.preferences = [] { return settings::ui::makePreferencesWindow(); };
    return environment;
}

// Registers this delegate in three global hooks: the window module's delegate, the secure-input
// environment and the transfer list's height provider. The destructor undoes each of them.
AppDelegate::AppDelegate(Environment environment) : environment_(std::move(environment))
{
    window::setAppDelegate(this);
    sessions::SecureEventInput::setEnvironment(std::make_shared<WindowSecureInputEnvironment>(*this));
    // The transfer list grows up to the room the front main window has.
    transfers::ui::TransferViewController::setFrontWindowContentHeight([this]() -> std::optional<double> {
        auto front = frontmostMainWindowController();
        if (!front || !front->window() || !front->window()->centralWidget())
            return std::nullopt;
        return static_cast<double>(front->window()->centralWidget()->height());
    });
}

AppDelegate::~AppDelegate()
{
    // The window module's pointer is cleared only while it still points here, so a delegate
    // registered later keeps its registration.
    if (window::appDelegate() == this)
        window::setAppDelegate(nullptr);
    sessions::SecureEventInput::setEnvironment(nullptr);
    transfers::ui::TransferViewController::setFrontWindowContentHeight({});
    // data() is null when the window already deleted itself on close, and deleting null does
    // nothing.
    delete preferencesWindow_.data();
    delete aboutWindow_.data();
    // Windows that are still open are left with no delegate pointing at this destroyed object.
    for (auto& controller : holder_)
        if (auto* window = controller->window())
            window->setDelegate(nullptr);
}

// --- Start-up and quit ---------------------------------------------------------------------------------

void AppDelegate::applicationWillFinishLaunching()
{
    // The Applications-folder check has no meaning on Linux: programs run from wherever they are.
    if (environment_.removeCachesDirectoryOnce)
        environment_.removeCachesDirectoryOnce();
    // The fatal-signal handlers are installed by the program's entry, which knows the helper's pid.
    if (environment_.unregisterHelper)
        environment_.unregisterHelper();
    // Registration comes after the unregistration above, so each launch starts from an
    // unregistered helper before registering one.
    if (environment_.registerHelper)
        environment_.registerHelper();
    if (environment_.ensureQuitAlwaysKeepsWindows)
        environment_.ensureQuitAlwaysKeepsWindows();
    if (environment_.reloadIdentities)
        environment_.reloadIdentities();
    if (environment_.startSync)
        environment_.startSync();
    if (environment_.installTransferServices)
        environment_.installTransferServices();
}

// The first window is always an activated profile-manager window. The (void) call only brings the
// shared secure-input object into existence, and the local shell profile is ensured after the
// window is up.
void AppDelegate::applicationDidFinishLaunching()
{
    presentMainWindowController(
        window::MainWindowController::instantiateWithProfileManager(environment_.factories), nullptr, true);
    (void)sessions::SecureEventInput::shared();
    if (environment_.ensureLocalShellProfile)
        environment_.ensureLocalShellProfile();
}

void AppDelegate::openURLs(const std::vector<std::string>& urls)
{
    for (const auto& url : urls)
    {
        // Only a path or a "file:" URL names a package: a link whose text ends in ".velkdown" stays a link.
        const QUrl given(QString::fromStdString(url));
        std::filesystem::path path;
        // A string with no scheme is taken as a path. For any other scheme, path stays empty and
        // has no extension, so a link such as an https address ending in .velkdown is never opened
        // as a package.
        if (given.scheme().isEmpty() || given.isLocalFile())
        {
            std::error_code failed;
            // On failure, absolute() with an error code returns an empty path, which also skips
            // the package branch.
            path = std::filesystem::absolute(given.isLocalFile() ? given.toLocalFile().toStdString() : url,
                                             failed);
        }
        if (path.extension() == ".velkdown")
        {
            // Checked by the transfers before anything in the package is used.
            if (environment_.openPartialDownload)
                environment_.openPartialDownload(path);
            continue;
        }
        // A URL that no profile matches is skipped silently; the request also decides whether the
        // profile opens as a tab of the front window.
        auto request = environment_.profileForURL ? environment_.profileForURL(url) : std::nullopt;
        if (!request || !request->profile)
            continue;
        // The single hosts window becomes the terminal instead of a second window opening; a profile
        // editor in that window is no hosts list, and replacing it would lose its unsaved work.
        if (holder_.size() == 1 && !holder_.front()->shellViewController() &&
            !dynamic_cast<window::SaveBeforeClosing*>(holder_.front()->contentViewController()))
        {
            holder_.front()->showShell(request->profile);
            continue;
        }
        openTerminal(request->profile, request->newTab ? frontTabWindow() : nullptr, true);
    }
}

// Both activation changes broadcast through the notification centre and ask for a lazy sync with
// no completion.
void AppDelegate::applicationDidBecomeActive()
{
    foundation::NotificationCenter::defaultCenter().post(std::string(sessions::ApplicationDidBecomeActive));
    if (environment_.syncStore)
        environment_.syncStore({}, true);
}

void AppDelegate::applicationDidResignActive()
{
    foundation::NotificationCenter::defaultCenter().post(std::string(sessions::ApplicationDidResignActive));
    if (environment_.syncStore)
        environment_.syncStore({}, true);
}

// Walks a copy of holder_, since saving or closing may change the list; each editor with unsaved
// work is asked in turn, and one refusal cancels the whole quit.
bool AppDelegate::applicationShouldTerminate()
{
    for (const auto& controller : std::vector(holder_))
        if (auto* editor = dynamic_cast<window::SaveBeforeClosing*>(controller->contentViewController()))
            if (!askEditorToSave(*controller, *editor, LocalizedStrings::commonSaveBeforeQuitAlert(),
                                 LocalizedStrings::commonActionSaveAndQuit(), true))
                return false;
    // replied makes reply run once: whichever comes first, the sync's completion or the deadline
    // timer, calls applicationWillTerminate and the quit callback, and the later one returns at
    // once.
    auto replied = std::make_shared<bool>(false);
    auto reply = [this, replied] {
        if (std::exchange(*replied, true))
            return;
        applicationWillTerminate();
        if (environment_.quit)
            environment_.quit();
    };
    // Without a sync callback the quit happens immediately.
    if (!environment_.syncStore)
    {
        reply();
        return true;
    }
    // A sync that does not end (a share that stopped answering) never holds the quit: every step of a
    // merge is its own transaction, so leaving in the middle loses nothing.
    QTimer::singleShot(environment_.finalSyncDeadline, this, [reply, replied] {
        // Runs at the deadline. If the sync already replied, only reply's guard runs; otherwise
        // the quit goes on without it. The timer is parented to the delegate, so it never fires
        // after the delegate is gone.
        if (!*replied)
            logging::Logger("io.velkssh.sync").error("Quitting without waiting longer for the final sync");
        reply();
    });
    environment_.syncStore(reply, false);
    // Returns true although the exit waits for the sync or the deadline; the quit callback is what
    // ends the event loop.
    return true;
}

// Reached once per quit through reply; transfers are saved before the helper is unregistered.
void AppDelegate::applicationWillTerminate()
{
    if (environment_.saveTransfers)
        environment_.saveTransfers();
    if (environment_.unregisterHelper)
        environment_.unregisterHelper();
}

// With no visible windows, the front window is raised if it still shows; otherwise a new
// profile-manager window opens.
void AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    if (hasVisibleWindows)
        return;
    if (auto front = frontmostMainWindowController();
        front && front->window() && front->window()->isVisible())
    {
        front->window()->makeKeyAndOrderFront();
        return;
    }
    presentMainWindowController(
        window::MainWindowController::instantiateWithProfileManager(environment_.factories), nullptr, true);
}

// --- Presentation ----------------------------------------------------------------------------------------

void AppDelegate::presentMainWindowController(std::shared_ptr<window::MainWindowController> controller,
                                              appkit::Window* tabWindow, std::optional<bool> activate)
{
    // A controller without a window is a programming error and ends the program.
    auto* window = controller->window();
    if (!window)
        velk::fatal("A main window controller without a window was presented");
    // An empty menu bar marks a window that has not been presented, so each window gets its bar
    // built exactly once.
    if (window->menuBar()->actions().isEmpty())
    {
        buildMenuBar(*window->menuBar(), window);
        // The menu bar takes room from the content: a new window is sized again with it.
        if (!tabWindow)
            controller->fitStandardGrid();
    }
    auto front = frontmostMainWindowController();
    // A tab joins the given window, and a standalone window cascades from the front one. Only
    // standalone windows are fitted to the screen, because a tab shares its group's frame.
    if (tabWindow)
        tabWindow->addTabbedWindow(window, appkit::WindowOrdering::above);
    else if (front && front->window())
        cascade(*window, *front->window()->frame());
    if (!tabWindow)
        appkit::fitToScreenOnceFramed(*window);
    // From here until windowWillClose removes it, holder_ is what keeps the controller alive.
    holder_.push_back(controller);
    window->setDelegate(this);
    // With no explicit choice, the user preference decides. A window that does not activate goes
    // just below the front one, and frontmost_ keeps pointing at that front window.
    const bool activates = activate.value_or(profiles::VelkPreferences::shared().activeNewTabOrWindow());
    if (!activates && front && front->window())
    {
        window->orderBelow(front->window());
        return;
    }
    controller->showWindow();
    frontmost_ = controller;
}

void AppDelegate::cascade(appkit::Window& window, const QWidget& front)
{
    // Frames (title bars and borders included) in screen coordinates. The new window is not framed yet:
    // the window manager will give it the decoration it gave the front window.
    constexpr int Step = 22;
    // All geometry below is the front window's frame in screen coordinates, title bar and borders
    // included.
    const QRect frontFrame = front.frameGeometry();
    const QMargins decoration = appkit::decorationOf(front);
    const auto* screen = front.screen() ? front.screen() : QGuiApplication::primaryScreen();
    // With no screen at all, a 1920×1080 area at the origin is assumed.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    // A window bigger than the screen (a large font's standard grid) is made to fit it.
    const QSize room = available.size().shrunkBy(decoration);
    // Only an oversized window is shrunk, bounded in each dimension to the available area less the
    // decoration.
    if (window.width() > room.width() || window.height() > room.height())
        window.resize(window.size().boundedTo(room));
    // play is the room left for the frame's corner. Example: on a 1920×1080 screen at the origin
    // with an 800×600 frame, play is 1120×480, so corners may range over x 0–1120 and y 0–480.
    const QSize frame = window.size().grownBy(decoration);
    // How far the frame's corner may go from the screen's, along each side.
    const QSize play = available.size() - frame;
    // A step right and down; along a side where the frame would pass the screen's edge, back to its start.
    const auto next = [&](QPoint from) {
        // From a front corner at (1100,470) the step gives (1122,492). Both exceed the play, so
        // each coordinate resets to the screen's edge, giving (0,0). A front window partly
        // off-screen at a negative offset resets the same way.
        QPoint to = from + QPoint(Step, Step);
        if (to.x() < available.left() || to.x() - available.left() > play.width())
            to.setX(available.left());
        if (to.y() < available.top() || to.y() - available.top() > play.height())
            to.setY(available.top());
        return to;
    };
    // A step on where that place is taken: past an edge it goes round, so that the next round of steps
    // falls between those of the last.
    const auto round = [&](QPoint from) {
        const auto along = [](int at, int start, int span) {
            // Wraps within span+1 positions instead of resetting. At x 1110 with a play of 1120,
            // (1110 + 22) % 1121 is 11, so the next pass lands 11 pixels from the edge, between
            // the earlier 22-pixel steps. A zero or negative play pins that axis to the screen's
            // start.
            return span > 0 ? start + (at - start + Step) % (span + 1) : start;
        };
        return QPoint(along(from.x(), available.left(), play.width()),
                      along(from.y(), available.top(), play.height()));
    };
    // Never exactly on another window of ours: windows opened one after the other (by a script, say)
    // would hide one another.
    std::vector<QPoint> taken;
    // Only visible windows of ours, other than the one being placed, count as taken.
    for (const auto& controller : holder_)
        if (auto* other = controller->window(); other && other != &window && other->frame()->isVisible())
            taken.push_back(other->frame()->frameGeometry().topLeft());
    QPoint origin = next(frontFrame.topLeft());
    const auto free = [&](QPoint at) { return std::ranges::find(taken, at) == taken.end(); };
    // The search stops after play width plus play height plus two tries. On a crowded screen the
    // last position tried is used, so the loop always ends.
    for (int tries = 0; !free(origin) && tries < play.width() + play.height() + 2; ++tries)
        origin = round(origin);
    window.move(origin);
}

// A controller whose window is gone counts as none, so a non-null result always has a window.
std::shared_ptr<window::MainWindowController> AppDelegate::frontmostMainWindowController() const
{
    auto front = frontmost_.lock();
    if (front && !front->window())
        return nullptr;
    return front;
}

// Lowers the window. If it was the frontmost, the newest other visible window in holder_ becomes
// frontmost and key, and with none left frontmost_ is cleared.
void AppDelegate::orderBack(appkit::Window& window)
{
    auto* frame = window.frame();
    if (!frame)
        return;
    frame->lower();
    auto front = frontmostMainWindowController();
    if (!front || front->window()->frame() != frame)
        return;
    for (auto it = holder_.rbegin(); it != holder_.rend(); ++it)
        if (auto* other = (*it)->window(); other && other->isVisible() && other->frame() != frame)
        {
            frontmost_ = *it;
            other->makeKeyAndOrderFront();
            return;
        }
    frontmost_.reset();
}

// Recovers a frontmost window only when none is tracked, as after orderBack cleared it: the first
// visible held window whose frame holds the used widget becomes frontmost.
void AppDelegate::windowWasUsed(const QWidget& widget)
{
    if (!frontmost_.expired())
        return;
    auto* frame = widget.window();
    for (const auto& controller : holder_)
        if (auto* window = controller->window(); window && window->isVisible() && window->frame() == frame)
        {
            frontmost_ = controller;
            return;
        }
}

// A linear search by window identity; it returns null for a window that no held controller owns.
std::shared_ptr<window::MainWindowController> AppDelegate::controllerFor(const appkit::Window& window) const
{
    for (const auto& controller : holder_)
        if (controller->window() == &window)
            return controller;
    return nullptr;
}

// Finds the window whose terminal runs the SSH session with this UUID; a tab without a secure
// shell never matches.
std::shared_ptr<window::MainWindowController> AppDelegate::mainWindowControllerForSession(
    const profiles::Uuid& sessionUUID) const
{
    for (const auto& controller : holder_)
        if (auto* tab = controller->shellViewController())
            if (auto* shell = tab->secureShell(); shell && shell->sessionUUID() == sessionUUID)
                return controller;
    return nullptr;
}

// New tabs join the frontmost main window, and null means they open as a window of their own.
appkit::Window* AppDelegate::frontTabWindow() const
{
    auto front = frontmostMainWindowController();
    return front ? front->window() : nullptr;
}

// Null without a view context, which disables the local-shell menu items in validateAction.
profiles::ProfilePtr AppDelegate::defaultLocalProfile() const
{
    if (!environment_.viewContext)
        return nullptr;
    auto context = environment_.viewContext();
    return context ? profiles::defaultProfile(*context) : nullptr;
}

// A null profile, or a controller that cannot show the shell, opens nothing, and the unpresented
// controller is then dropped.
void AppDelegate::openTerminal(const profiles::ProfilePtr& profile, appkit::Window* tabWindow,
                               std::optional<bool> activate)
{
    if (!profile)
        return;
    auto controller = window::MainWindowController::instantiate(environment_.factories);
    // A tab's terminal starts with the grid of the window it opens in.
    if (tabWindow && controller->window())
        controller->window()->resize(tabWindow->size());
    if (!controller->showShell(profile))
        return;
    presentMainWindowController(std::move(controller), tabWindow, activate);
}

// --- Window delegate -----------------------------------------------------------------------------------

bool AppDelegate::windowShouldClose(appkit::Window& window)
{
    // Windows not held here close freely. A window whose content is an editor closes only if that
    // editor's save prompt allows it.
    auto controller = controllerFor(window);
    if (!controller)
        return true;
    if (auto* editor = dynamic_cast<window::SaveBeforeClosing*>(controller->contentViewController()))
        return askEditorToSave(*controller, *editor, LocalizedStrings::profileCancelAlertMessage(),
                               LocalizedStrings::commonActionSave(), false);
    return true;
}

// The window is brought forward only when there is something to save, so the prompt appears over
// the editor it concerns. passSelfAsSender is forwarded as given: quitting passes true, closing a
// window passes false.
bool AppDelegate::askEditorToSave(window::MainWindowController& controller, window::SaveBeforeClosing& editor,
                                  const std::string& message, const std::string& saveButtonTitle,
                                  bool passSelfAsSender)
{
    if (editor.hasUnsavedChanges() && controller.window())
        controller.window()->makeKeyAndOrderFront();
    return editor.askToSaveChanges(message, saveButtonTitle, passSelfAsSender);
}

void AppDelegate::windowWillClose(appkit::Window& window)
{
    auto controller = controllerFor(window);
    if (!controller)
        return;
    // Newest first: reopenLastClosedShell takes the front entry, so repeated reopens walk back
    // through closed shells in reverse order of closing. Every record is marked tabbed, so
    // reopened shells join the front window.
    if (auto* tab = controller->shellViewController())
    {
        // Only SSH tabs can be reopened; a local shell's end is final.
        if (auto* shell = tab->secureShell())
            closedShellWindows_.insert(closedShellWindows_.begin(),
                                       ClosedShellWindowState{shell->config().uuid, true});
    }
    // controllerFor found this controller in holder_, so find cannot return end() here.
    holder_.erase(std::find(holder_.begin(), holder_.end(), controller));
    // No dock here to bring a window back: closing the last main window quits through the normal quit
    // path (editors asked, transfers saved to resume at the next start). Posted, so the window finishes
    // closing first.
    if (holder_.empty())
        QTimer::singleShot(0, this, [this] {
            // Checked again when the posted call runs, so a window opened in the meantime cancels
            // the quit.
            if (holder_.empty())
                applicationShouldTerminate();
        });
}

// Whichever held window becomes key is the frontmost from then on.
void AppDelegate::windowDidBecomeKey(appkit::Window& window)
{
    if (auto controller = controllerFor(window))
        frontmost_ = controller;
}

bool AppDelegate::handleTabShortcut(const QKeyEvent& event)
{
    window::TabKey key;
    key.digit = digitOfKey(event);
    const auto modifiers = event.modifiers();
    key.control = modifiers.testFlag(Qt::ControlModifier);
    key.shift = modifiers.testFlag(Qt::ShiftModifier);
    key.alt = modifiers.testFlag(Qt::AltModifier);
    key.meta = modifiers.testFlag(Qt::MetaModifier);
    // Every key typed passes here: one that cannot pick a tab (no Ctrl+Shift digit) leaves at once,
    // before the window list and the preference are read.
    if (!key.digit || !key.control || !key.shift)
        return false;
    auto* front = frontTabWindow();
    if (!front)
        return false;
    const auto tabs = front->tabbedWindows();
    // tabIndexForKey picks the tab, if any, from the digit, the modifiers, the preference and the
    // tab count. With no index the key is not consumed and goes on to the window.
    auto index = window::tabIndexForKey(key, profiles::VelkPreferences::shared().switchTabsWithShortcuts(),
                                        tabs.size());
    if (!index)
        return false;
    tabs[*index]->makeKeyAndOrderFront();
    return true;
}

// Every key or mouse press on a widget marks its window as used. A key press that picked a tab
// returns true, so the terminal never receives it.
bool TabShortcutFilter::eventFilter(QObject* watched, QEvent* event)
{
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress) &&
        watched->isWidgetType())
        delegate_.windowWasUsed(*static_cast<QWidget*>(watched));
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        delegate_.handleTabShortcut(*static_cast<QKeyEvent*>(event)))
        return true;
    return QObject::eventFilter(watched, event);
}

// --- Menus ---------------------------------------------------------------------------------------------

std::vector<window::Responder*> AppDelegate::responderChain(
    appkit::Window* window, std::vector<std::unique_ptr<window::Responder>>& keep)
{
    // The chain starts at the given window's controller, or at the frontmost one when no window is
    // given, and ends with the delegate so that application actions answer last. keep owns the
    // temporary responders the chain points to, so it must outlive every use of the chain.
    auto controller = window ? controllerFor(*window) : frontmostMainWindowController();
    auto chain = window::windowResponderChain(controller, keep);
    chain.push_back(this);
    return chain;
}

// Validates every item of a menu as it opens, along the same chain that sending would use.
void AppDelegate::validateMenu(QMenu& menu, appkit::Window* window)
{
    std::vector<std::unique_ptr<window::Responder>> keep;
    const auto chain = responderChain(window, keep);
    for (auto* item : menu.actions())
        window::validateAlong(chain, *item);
}

void AppDelegate::sendFromMenu(QAction* item, appkit::Window* window)
{
    // A shortcut fires without its menu opening: validate first, as a menu would, then send.
    std::vector<std::unique_ptr<window::Responder>> keep;
    const auto chain = responderChain(window, keep);
    window::validateAlong(chain, *item);
    // The enabled state after validation decides whether to send. The item is then re-enabled, so
    // its shortcut keeps firing and keeps coming back through this validation.
    const bool enabled = item->isEnabled();
    item->setEnabled(true);
    if (enabled)
        window::sendAlong(chain, window::selectorOf(*item), item);
}

// Sends along the frontmost window's chain and reports whether some responder took the action.
bool AppDelegate::sendAction(std::string_view action, QObject* sender)
{
    std::vector<std::unique_ptr<window::Responder>> keep;
    return window::sendAlong(responderChain(nullptr, keep), action, sender);
}

// The delegate answers exactly the selectors that name a MenuAction.
bool AppDelegate::respondsToAction(std::string_view action) const
{
    return menuActionNamed(action).has_value();
}

void AppDelegate::validateMenuItem(std::string_view action, QAction& item)
{
    if (auto which = menuActionNamed(action))
        validateAction(*which, item);
}

void AppDelegate::performAction(std::string_view action, QObject* sender)
{
    if (auto which = menuActionNamed(action))
        perform(*which, qobject_cast<QAction*>(sender));
}

void AppDelegate::buildMenuBar(QMenuBar& menuBar, appkit::Window* window)
{
    // Held as a QPointer: an item triggered after its window is destroyed passes null, and the
    // frontmost window's chain is used instead.
    QPointer<appkit::Window> owner(window);
    // An item sent along the chain of the window whose menu bar holds it.
    auto add = [this, owner](QMenu* menu, const QString& title, const char* selector,
                             const QKeySequence& shortcut = {}) {
        auto* item = menu->addAction(title);
        // validateAlong, sendAlong and selectorOf route the item by this selector property.
        item->setProperty(window::ActionSelectorProperty, QString::fromLatin1(selector));
        item->setShortcut(shortcut);
        connect(item, &QAction::triggered, this, [this, item, owner] { sendFromMenu(item, owner); });
        return item;
    };
    auto addApp = [&](QMenu* menu, const QString& title, MenuAction action,
                      const QKeySequence& shortcut = {}) {
        // addApp items also record their MenuAction, so validate uses it directly instead of
        // searching by selector name.
        auto* item = add(menu, title, selectorName(action).data(), shortcut);
        item->setProperty(ActionProperty, static_cast<int>(action));
        return item;
    };
    auto validateOnShow = [this, owner](QMenu* menu) {
        connect(menu, &QMenu::aboutToShow, this, [this, menu, owner] { validateMenu(*menu, owner); });
        // Closed menus keep their items enabled so shortcuts reach sendFromMenu, which validates.
        connect(menu, &QMenu::aboutToHide, this, [menu] {
            for (auto* item : menu->actions())
                item->setEnabled(true);
        });
    };
    // A menu closed with Escape leaves Qt's bar in its keyboard mode, where typed letters open menus and
    // Return triggers items: the keyboard goes back to the widget that had it before the menu opened.
    auto lastFocus = std::make_shared<QPointer<QWidget>>();
    QPointer<QMenuBar> bar(&menuBar);
    // lastFocus is shared by all top-level menus of this bar, so moving from one menu to the next
    // keeps the widget that had focus before the first one opened.
    auto giveKeyboardBack = [this, bar, owner, lastFocus](QMenu* menu) {
        connect(menu, &QMenu::aboutToShow, this, [bar, lastFocus] {
            QWidget* focus = QApplication::focusWidget();
            // The bar itself and other menus are not remembered, since giving focus back to them
            // would leave the keyboard in the bar.
            if (focus && focus != bar && !qobject_cast<QMenu*>(focus))
                *lastFocus = focus;
        });
        connect(menu, &QMenu::aboutToHide, this, [bar, owner, lastFocus] {
            // Once the menu is gone: Left and Right open the next menu, which keeps the bar.
            QTimer::singleShot(0, bar, [bar, owner, lastFocus] {
                // The bar holds its window's focus in keyboard mode, active or not.
                if (!bar || bar->window()->focusWidget() != bar || QApplication::activePopupWidget())
                    return;
                // Skipped when another popup is open or the bar no longer holds its window's
                // focus. Otherwise a synthetic Escape takes the bar out of keyboard mode, then
                // focus returns to the remembered widget if it is still visible, or else to the
                // window's content.
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QCoreApplication::sendEvent(bar, &escape);
                if (QWidget* previous = lastFocus->data(); previous && previous->isVisible())
                    previous->setFocus(Qt::OtherFocusReason);
                else if (owner)
                    owner->focusContent();
            });
        });
    };
    auto addMenu = [&](QMenu* parent, const QString& title) {
        // Top-level menus also give the keyboard back; submenus only validate.
        auto* menu = parent ? parent->addMenu(title) : menuBar.addMenu(title);
        validateOnShow(menu);
        if (!parent)
            giveKeyboardBack(menu);
        return menu;
    };
    auto text = [](const std::string& value) { return QString::fromStdString(value); };

    auto* app = addMenu(nullptr, QStringLiteral("Ve&lk Shell"));
    addApp(app, QStringLiteral("About Velk Shell"), MenuAction::showAbout);
    app->addSeparator();
    addApp(app, QStringLiteral("Preferences…"), MenuAction::showPreferences, chord(Qt::Key_Comma));
    app->addSeparator();
    addApp(app, QStringLiteral("Quit Velk Shell"), MenuAction::terminate, chord(Qt::Key_Q));

    auto* shell = addMenu(nullptr, QStringLiteral("&Shell"));
    addApp(shell, text(LocalizedStrings::commonActionNewWindow()), MenuAction::newDocument, chord(Qt::Key_H));
    // The local-shell titles start with a placeholder name, and validateAction fills in the
    // default local profile's name each time the menu opens.
    addApp(shell, text(formatString(LocalizedStrings::commonActionNewLocalTerminalWindow(), {"NA"})),
           MenuAction::newWindowWithLocalShell, chord(Qt::Key_N));
    addApp(shell, text(formatString(LocalizedStrings::commonActionNewLocalTerminalTab(), {"NA"})),
           MenuAction::newTabWithLocalShell, chord(Qt::Key_T));
    auto* newWindowItem = shell->addAction(QStringLiteral("New Window with Profile"));
    auto* newTabItem = shell->addAction(QStringLiteral("New Tab with Profile"));
    // Rebuilt each time they open, so added and removed profiles and tags show at once.
    for (auto [item, forWindow] : {std::pair{newWindowItem, true}, std::pair{newTabItem, false}})
    {
        auto* submenu = new QMenu(shell);
        item->setMenu(submenu);
        // Each opening clears the submenu, builds a fresh menu and moves its actions across. The
        // emptied builder is then parented to the submenu, so the tag submenus it owns live as
        // long as the submenu.
        connect(submenu, &QMenu::aboutToShow, this, [this, submenu, forWindow = forWindow] {
            submenu->clear();
            auto fresh = profilesMenu(forWindow);
            for (auto* action : fresh->actions())
            {
                action->setParent(submenu);
                submenu->addAction(action);
            }
            // The submenu owns what was built for it.
            fresh.release()->setParent(submenu);
        });
    }
    shell->addSeparator();
    addApp(shell, text(LocalizedStrings::shellActionConnectAllInWindow()), MenuAction::connectAllInNewWindow);
    addApp(shell, text(LocalizedStrings::shellActionConnectAllInTab()), MenuAction::connectAllInNewTab);
    // Alt is added because Ctrl+Shift+T already opens a local terminal tab.
    addApp(shell, QStringLiteral("Reopen Last Closed Shell"), MenuAction::reopenLastClosedShell,
           QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::ALT | Qt::Key_T));
    shell->addSeparator();
    add(shell, text(LocalizedStrings::commonActionDuplicateTerminal()), "duplicateItem:");
    add(shell, text(LocalizedStrings::commonActionReconnect()), "reconnect:", chord(Qt::Key_R));
    add(shell, QStringLiteral("Connect or Disconnect"), "toggleConnect:");
    add(shell, QStringLiteral("Show Inspector"), "showInspector:", chord(Qt::Key_I));
    shell->addSeparator();
    add(shell, text(LocalizedStrings::commonActionDownloadFileFallback()), "downloadFiles:");
    add(shell, text(LocalizedStrings::commonActionDownloadFileAndSaveToFallback()), "downloadFilesAs:");
    add(shell, text(LocalizedStrings::commonActionUploadFileFallback()), "uploadFiles:");
    add(shell, text(LocalizedStrings::shellActionEnableQuickTransferMessage()), "enableQuickTransfer:");
    shell->addSeparator();
    add(shell, QStringLiteral("Save"), "saveDocument:", chord(Qt::Key_S));
    add(shell, QStringLiteral("Save Selection…"), "saveSelection:");
    add(shell, QStringLiteral("Print…"), "print:", chord(Qt::Key_P));
    add(shell, QStringLiteral("Print Selection…"), "printSelection:");
    shell->addSeparator();
    // Built with add but tagged with performClose's MenuAction, so validate resolves it to that
    // action without a name search.
    add(shell, QStringLiteral("Close"), "performClose:", chord(Qt::Key_W))
        ->setProperty(ActionProperty, static_cast<int>(MenuAction::performClose));

    auto* edit = addMenu(nullptr, QStringLiteral("&Edit"));
    // Redo's extra Shift becomes Alt, as for Find Previous: Ctrl+Shift+Z is Undo's.
    add(edit, QStringLiteral("Undo"), "undo:", chord(Qt::Key_Z));
    add(edit, QStringLiteral("Redo"), "redo:", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::ALT | Qt::Key_Z));
    edit->addSeparator();
    add(edit, QStringLiteral("Cut"), "cut:", chord(Qt::Key_X));
    add(edit, QStringLiteral("Copy"), "copy:", chord(Qt::Key_C));
    add(edit, QStringLiteral("Paste"), "paste:", chord(Qt::Key_V));
    add(edit, QStringLiteral("Paste Selection"), "pasteSelection:");
    add(edit, QStringLiteral("Paste Escaped Text"),
        "pasteAsEscaped:", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::ALT | Qt::Key_V));
    add(edit, QStringLiteral("Delete"), "delete:");
    add(edit, QStringLiteral("Select All"), "selectAll:", chord(Qt::Key_A));
    edit->addSeparator();
    auto* find = addMenu(edit, QStringLiteral("Find"));
    // The two arrays line up by index: each find item gets its paired tag number and the shortcut
    // at the same position, and the last item has no shortcut.
    const std::pair<const char*, int> findItems[] = {{"Find…", 1},
                                                     {"Find Next", 2},
                                                     {"Find Previous", 3},
                                                     {"Use Selection for Find", 7},
                                                     {"Hide Find Bar", 11}};
    const QKeySequence findKeys[] = {chord(Qt::Key_F),
                                     chord(Qt::Key_G),
                                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::ALT | Qt::Key_G),
                                     chord(Qt::Key_E),
                                     {}};
    for (std::size_t i = 0; i < std::size(findItems); ++i)
        add(find, QString::fromUtf8(findItems[i].first), "performFindPanelAction:", findKeys[i])
            ->setProperty(window::FindActionTagProperty, findItems[i].second);

    auto* view = addMenu(nullptr, QStringLiteral("&View"));
    // Shift turns "=" into "+" and "-" into "_" on most layouts: the chord answers under both names, and
    // on the keypad.
    add(view, QStringLiteral("Bigger"), "biggerFontSize:", chord(Qt::Key_Plus))
        ->setShortcuts({chord(Qt::Key_Plus), chord(Qt::Key_Equal),
                        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::KeypadModifier | Qt::Key_Plus)});
    add(view, QStringLiteral("Smaller"), "smallerFontSize:", chord(Qt::Key_Minus))
        ->setShortcuts({chord(Qt::Key_Minus), chord(Qt::Key_Underscore),
                        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::KeypadModifier | Qt::Key_Minus)});
    add(view, QStringLiteral("Default Size"), "defaultFontSize:");
    view->addSeparator();
    add(view, QStringLiteral("Show Alternate Screen"), "showAlternateScreen:");
    add(view, QStringLiteral("Hide Alternate Screen"), "hideAlternateScreen:");
    view->addSeparator();
    add(view, text(LocalizedStrings::commonActionReset()), "softReset:");
    add(view, text(LocalizedStrings::commonActionHardReset()), "fullReset:");
    add(view, QStringLiteral("Reset and Keep Scrollback"), "fullResetKeepScrollback:");
    view->addSeparator();
    add(view, QStringLiteral("Clear to Start"), "clearToStart:");
    add(view, QStringLiteral("Clear Scrollback"), "clearScrollback:", chord(Qt::Key_K));
    add(view, QStringLiteral("Clear Screen"), "clearScreen:");
    view->addSeparator();
    // Its checked state comes from the frontmost terminal each time validateAction runs.
    addApp(view, QStringLiteral("Allow Mouse Reporting"), MenuAction::toggleAllowMouseReporting,
           QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::ALT | Qt::Key_R))
        ->setCheckable(true);
    // Always shown disabled, because validateAction turns it off each time the menu opens.
    auto* secureItem = addApp(view, QStringLiteral("Secure Keyboard Entry"), MenuAction::toggleSecureInput);
    secureItem->setToolTip(SecureKeyboardEntryUnavailable);
    view->setToolTipsVisible(true);

    auto* hosts = addMenu(nullptr, QStringLiteral("H&osts"));
    add(hosts, QStringLiteral("New SSH Profile"), "newSSHProfile:");
    add(hosts, QStringLiteral("New Local Shell Profile"), "newLocalProfile:");
    add(hosts, QStringLiteral("New Tag"), "newTag:");
    hosts->addSeparator();
    add(hosts, QStringLiteral("Connect"), "connect:");
    add(hosts, QStringLiteral("Connect in New Tab"), "connectInNewTab:");
    add(hosts, QStringLiteral("Connect in New Window"), "connectInNewWindow:");
    add(hosts, QStringLiteral("Connect in Current Tab"), "connectInCurrentTab:");
    // Nothing browses a host's files yet: the item stays out of sight until something does.
    add(hosts, QStringLiteral("Browse Files"), "browse:")->setVisible(false);
    hosts->addSeparator();
    add(hosts, QStringLiteral("Edit"), "editHost:");
    add(hosts, QStringLiteral("Rename"), "renameHost:");
    add(hosts, text(LocalizedStrings::profileMenuItemDuplicate()), "duplicateItem:");
    add(hosts, QStringLiteral("Pin or Unpin"), "pinUnpinItems:");
    add(hosts, QStringLiteral("Mark as Default Local Shell"), "markDefaultLocalProfile:");
    add(hosts, QStringLiteral("Rename Tag"), "renameTag:");
    hosts->addSeparator();
    add(hosts, QStringLiteral("Import…"), "importHosts:");
    add(hosts, QStringLiteral("Export…"), "exportHosts:");
    add(hosts, QStringLiteral("Export All…"), "exportAllHosts:");
    hosts->addSeparator();
    add(hosts, QStringLiteral("Show or Hide Tags"), "toggleSidebar:");

    auto* windows = addMenu(nullptr, QStringLiteral("&Window"));
    add(windows, QStringLiteral("Transfers"), "showTransfers:", chord(Qt::Key_L));

    auto* help = addMenu(nullptr, QStringLiteral("&Help"));
    addApp(help, QStringLiteral("Terminal Shortcuts"), MenuAction::terminalShortcuts);
    addApp(help, QStringLiteral("File Transfer How-To"), MenuAction::openFileTransferHowto);
    addApp(help, QStringLiteral("Frequently Asked Questions"), MenuAction::openFAQ);
    addApp(help, QStringLiteral("What's New"), MenuAction::whatsNew);
    addApp(help, QStringLiteral("Security and Privacy"), MenuAction::securityAndPrivacy);
    addApp(help, QStringLiteral("About the Helper"), MenuAction::requireVelkHelper);
    help->addSeparator();
    addApp(help, QStringLiteral("Website"), MenuAction::openWebsite);
    addApp(help, QStringLiteral("Support Forum"), MenuAction::contactSupport);
    addApp(help, QStringLiteral("Contact Us"), MenuAction::openContactUs);
}

// Returns an owned, unparented menu: a template item, then one submenu per used tag (a connect-all
// item, a separator and the tag's sorted profiles), then the untagged profiles. Untagged profiles
// sit inline when there are no tag menus and under an Untagged submenu otherwise.
std::unique_ptr<QMenu> AppDelegate::profilesMenu(bool forNewWindow)
{
    auto menu = std::make_unique<QMenu>();
    const auto action =
        forNewWindow ? MenuAction::newWindowWithRemoteShell : MenuAction::newTabWithRemoteShell;
    auto addItem = [this, action](QMenu* into, const QString& title, const QVariant& profile,
                                  const QVariant& tag) {
        auto* item = into->addAction(title);
        item->setProperty(ActionProperty, static_cast<int>(action));
        item->setProperty(ProfileProperty, profile);
        item->setProperty(TagProperty, tag);
        connect(item, &QAction::triggered, this, [this, item, action] { perform(action, item); });
        return item;
    };
    auto addProfileItems = [&](QMenu* into, const std::vector<profiles::ProfilePtr>& list) {
        for (const auto& profile : list)
        {
            auto uuid = profile->uuid();
            // An unnamed profile shows the localized unnamed title. A profile without a UUID gets
            // an invalid property, so openRemoteShells sees no profile chosen.
            addItem(into, text(profile->name().value_or(LocalizedStrings::profileNameUnnamed())),
                    uuid ? QVariant(text(uuid->uuidString())) : QVariant(), {});
        }
    };
    // The template: the window or tab the submenu's parent item opens without a profile.
    auto* templateItem = menu->addAction(forNewWindow ? text(LocalizedStrings::commonActionNewWindow())
                                                      : QStringLiteral("New Tab"));
    const auto templateAction = forNewWindow ? MenuAction::newDocument : MenuAction::newWindowForTab;
    connect(templateItem, &QAction::triggered, this, [this, templateAction] { perform(templateAction); });
    // The number of items before any profile, here one; the separator is inserted at this position
    // only if something followed.
    const auto templateCount = menu->actions().size();

    auto context = environment_.viewContext ? environment_.viewContext() : nullptr;
    if (context)
    {
        const QIcon tagIcon(QPixmap::fromImage(app::ui::Images::sidebarTagIcon()));
        int tagMenus = 0;
        if (auto tags = profiles::usedTags(*context))
            for (const auto& tag : *tags)
            {
                // A tag without a name gets an empty title, and its connect-all item stores that
                // same empty name.
                auto* submenu = menu->addMenu(tagIcon, text(tag->name().value_or("")));
                addItem(submenu,
                        text(forNewWindow ? LocalizedStrings::shellActionConnectAllInWindow()
                                          : LocalizedStrings::shellActionConnectAllInTab()),
                        {}, text(tag->name().value_or("")));
                submenu->addSeparator();
                addProfileItems(submenu, profiles::sortedProfiles(*tag));
                ++tagMenus;
            }
        if (auto untagged = profiles::untaggedProfiles(*context); untagged && !untagged->empty())
        {
            if (tagMenus == 0)
                addProfileItems(menu.get(), *untagged);
            else
                addProfileItems(
                    menu->addMenu(QIcon(QPixmap::fromImage(app::ui::Images::untaggedPlaceholderIcon())),
                                  text(LocalizedStrings::tagNameUntagged())),
                    *untagged);
        }
    }
    // With nothing after the template, no separator is added, so an empty profile store shows only
    // the template item.
    if (menu->actions().size() > templateCount)
        menu->insertSeparator(menu->actions().at(templateCount));
    return menu;
}

// The item's properties choose the case: a profile UUID opens that profile, a tag name opens each
// profile of every tag with that name, and neither opens a profile-manager window. A UUID that
// fails to parse or finds no profile opens nothing.
void AppDelegate::openRemoteShells(QAction* item, bool inTab)
{
    auto context = environment_.viewContext ? environment_.viewContext() : nullptr;
    const QVariant profile = item ? item->property(ProfileProperty) : QVariant();
    const QVariant tag = item ? item->property(TagProperty) : QVariant();
    if (context && profile.isValid())
    {
        if (auto uuid = profiles::Uuid::parse(profile.toString().toStdString()))
            openTerminal(profiles::findByUUID(*uuid, *context), inTab ? frontTabWindow() : nullptr,
                         std::nullopt);
        return;
    }
    if (context && tag.isValid())
    {
        // Tags are matched by displayed name, and frontTabWindow is read again for each member, so
        // in tab mode each terminal joins whatever window is frontmost at that moment.
        if (auto tags = profiles::usedTags(*context))
            for (const auto& each : *tags)
                if (text(each->name().value_or("")) == tag.toString())
                    for (const auto& member : profiles::sortedProfiles(*each))
                        openTerminal(member, inTab ? frontTabWindow() : nullptr, std::nullopt);
        return;
    }
    presentMainWindowController(
        window::MainWindowController::instantiateWithProfileManager(environment_.factories),
        inTab ? frontTabWindow() : nullptr, true);
}

// Opens one terminal for each profile the empty search returns; a failed fetch opens nothing.
void AppDelegate::connectAll(bool inTab)
{
    auto context = environment_.viewContext ? environment_.viewContext() : nullptr;
    if (!context)
        return;
    auto all = context->fetchAs<profiles::Profile>(profiles::searchQuery({}));
    if (!all)
        return;
    for (const auto& profile : *all)
        openTerminal(profile, inTab ? frontTabWindow() : nullptr, std::nullopt);
}

// Maps each help action to its URL; any other action returns before opening anything.
void AppDelegate::openHelpPage(MenuAction action)
{
    const std::string* url = nullptr;
    switch (action)
    {
        case MenuAction::openFAQ: url = &faqURL(); break;
        case MenuAction::openWebsite: url = &websiteURL(); break;
        case MenuAction::whatsNew: url = &releaseNotesURL(); break;
        case MenuAction::securityAndPrivacy: url = &securityAndPrivacyURL(); break;
        case MenuAction::requireVelkHelper: url = &helperPageURL(); break;
        case MenuAction::contactSupport: url = &supportForumURL(); break;
        case MenuAction::terminalShortcuts: url = &terminalShortcutsURL(); break;
        case MenuAction::openContactUs: url = &contactUsURL(); break;
        case MenuAction::openFileTransferHowto: url = &fileTransferHowtoURL(); break;
        default: return;
    }
    if (!environment_.openURL)
        return;
    // Our quick-transfer set-up changes the host's start-up files: the page we ship says which line goes
    // where and how to take it out.
    if (action == MenuAction::openFileTransferHowto)
    {
        std::error_code ignored;
        const auto page =
            foundation::MainBundle::shared().resourceDirectory() / "help" / "file-transfers.html";
        // The bundled page is used when it exists as a regular file. Otherwise, including on a
        // filesystem error, the how-to URL opens.
        if (std::filesystem::is_regular_file(page, ignored))
            return environment_.openURL(
                QUrl::fromLocalFile(QString::fromStdString(page.string())).toString().toStdString());
    }
    environment_.openURL(*url);
}

void AppDelegate::perform(MenuAction action, QAction* item)
{
    // Raises the currently active window if there is one; the actions that open standalone windows
    // call this first.
    auto activateApplication = [] {
        if (auto* active = QApplication::activeWindow())
            active->activateWindow();
    };
    switch (action)
    {
        case MenuAction::newDocument:
            activateApplication();
            presentMainWindowController(
                window::MainWindowController::instantiateWithProfileManager(environment_.factories), nullptr,
                true);
            break;
        case MenuAction::newWindowForTab:
            presentMainWindowController(
                window::MainWindowController::instantiateWithProfileManager(environment_.factories),
                frontTabWindow(), true);
            break;
        case MenuAction::newWindowWithLocalShell:
            activateApplication();
            openTerminal(defaultLocalProfile(), nullptr, true);
            break;
        case MenuAction::newTabWithLocalShell:
            openTerminal(defaultLocalProfile(), frontTabWindow(), true);
            break;
        case MenuAction::newWindowWithRemoteShell:
            activateApplication();
            openRemoteShells(item, false);
            break;
        case MenuAction::newTabWithRemoteShell:
            activateApplication();
            openRemoteShells(item, true);
            break;
        case MenuAction::connectAllInNewTab: connectAll(true); break;
        case MenuAction::connectAllInNewWindow: connectAll(false); break;
        // Flips the user's choice, lets the secure-input object recompute, then saves the new
        // choice in the preferences.
        case MenuAction::toggleSecureInput: {
            auto& secure = sessions::SecureEventInput::shared();
            secure.setEnabledByUserDefaults(!secure.enabledByUserDefaults());
            secure.update();
            profiles::VelkPreferences::shared().setEnableSecureKeyboardInput(secure.enabledByUserDefaults());
            break;
        }
        case MenuAction::showPreferences: {
            // The window deletes itself on close and the QPointer then reads null, so the next
            // request builds a fresh one. A missing factory or a null result leaves nothing open.
            if (!preferencesWindow_)
            {
                auto made =
                    environment_.factories.preferences ? environment_.factories.preferences() : nullptr;
                if (!made)
                    break;
                preferencesWindow_ = made.release();
                preferencesWindow_->setAttribute(Qt::WA_DeleteOnClose);
            }
            preferencesWindow_->show();
            preferencesWindow_->raise();
            preferencesWindow_->activateWindow();
            break;
        }
        case MenuAction::showAbout:
            if (!aboutWindow_)
            {
                aboutWindow_ = new AboutViewController;
                aboutWindow_->setAttribute(Qt::WA_DeleteOnClose);
            }
            aboutWindow_->show();
            aboutWindow_->raise();
            aboutWindow_->activateWindow();
            break;
        case MenuAction::toggleAllowMouseReporting:
            // Toggles mouse reporting on the frontmost terminal only; a window without a terminal
            // is left alone.
            if (auto front = frontmostMainWindowController())
                if (auto* tab = front->shellViewController(); tab && tab->cathode())
                    tab->cathode()->isMouseReportingEnabled = !tab->cathode()->isMouseReportingEnabled;
            break;
        case MenuAction::reopenLastClosedShell: {
            if (closedShellWindows_.empty())
                break;
            // Removed before the context check, so a missing context also uses the record up.
            const auto record = closedShellWindows_.front();
            closedShellWindows_.erase(closedShellWindows_.begin());
            auto context = environment_.viewContext ? environment_.viewContext() : nullptr;
            if (!context)
                break;
            // A profile deleted meanwhile uses the record up and opens nothing.
            if (auto profile = profiles::findByUUID(record.uid, *context))
                openTerminal(profile, record.tabbed ? frontTabWindow() : nullptr, std::nullopt);
            break;
        }
        case MenuAction::performClose:
            if (auto front = frontmostMainWindowController(); front && front->window())
                front->window()->performClose();
            break;
        // Quitting from the menu takes the same path as every other quit, with editors asked
        // first.
        case MenuAction::terminate: applicationShouldTerminate(); break;
        // Every remaining action is a help page.
        default: openHelpPage(action); break;
    }
}

// A stored MenuAction is used first; items without one are resolved by their selector, so Close
// and the addApp items skip the name search.
void AppDelegate::validate(QAction& item)
{
    const QVariant tagged = item.property(ActionProperty);
    if (tagged.isValid())
        validateAction(static_cast<MenuAction>(tagged.toInt()), item);
    else if (auto action = menuActionNamed(window::selectorOf(item)))
        validateAction(*action, item);
}

// Sets the enabled state, check mark and title for the delegate's own actions; an action without a
// case here is simply enabled.
void AppDelegate::validateAction(MenuAction action, QAction& item)
{
    switch (action)
    {
        case MenuAction::toggleSecureInput: {
            // On, mixed (enabled, but not by the user's choice) or off.
            // The switch is still counted for the prompts that read it, but this desktop has no secure
            // keyboard input to turn on: the item is shown unavailable, with no check mark that would
            // promise protection.
            const int state = sessions::SecureEventInput::shared().menuState();
            // The computed state is stored as a property for anything that reads menuState, while
            // the item itself stays disabled.
            item.setProperty("menuState", state);
            item.setCheckable(false);
            item.setChecked(false);
            item.setIcon(QIcon());
            item.setToolTip(SecureKeyboardEntryUnavailable);
            item.setEnabled(false);
            break;
        }
        case MenuAction::showPreferences:
            // Without a preferences factory there is nothing to open.
            item.setEnabled(static_cast<bool>(environment_.factories.preferences));
            break;
        case MenuAction::newTabWithLocalShell:
        case MenuAction::newWindowWithLocalShell: {
            auto profile = defaultLocalProfile();
            // With a default local profile the title is the localized format filled with that
            // profile's name, or "NA" if it has none. Without a profile the title uses "NA" and
            // the item is disabled.
            const auto& format = action == MenuAction::newTabWithLocalShell
                                     ? LocalizedStrings::commonActionNewLocalTerminalTab()
                                     : LocalizedStrings::commonActionNewLocalTerminalWindow();
            item.setText(
                text(formatString(format, {profile ? profile->name().value_or("NA") : std::string("NA")})));
            item.setEnabled(profile != nullptr);
            break;
        }
        case MenuAction::reopenLastClosedShell: item.setEnabled(!closedShellWindows_.empty()); break;
        case MenuAction::toggleAllowMouseReporting: {
            auto front = frontmostMainWindowController();
            auto* tab = front ? front->shellViewController() : nullptr;
            // Checked only when the frontmost terminal has mouse reporting on, and disabled when
            // there is no terminal.
            item.setChecked(tab && tab->cathode() && tab->cathode()->isMouseReportingEnabled);
            item.setEnabled(tab && tab->cathode());
            break;
        }
        default: item.setEnabled(true); break;
    }
}

} // namespace velk::app
