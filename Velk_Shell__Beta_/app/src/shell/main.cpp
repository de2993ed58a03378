// velk-shell: the application. One instance per session bus; the helper is restarted at every launch
// and ended at quit; SIGTERM, SIGINT and SIGHUP quit as the menu does.

#include <VelkApp/AppDelegate.hpp>
#include <VelkApp/ApplicationBus.hpp>
#include <VelkApp/DesktopNotifications.hpp>
#include <VelkApp/ExitAlert.hpp>
#include <VelkApp/HelperLoginItem.hpp>
#include <VelkApp/KeyDelivery.hpp>
#include <VelkApp/Scripting.hpp>
#include <VelkApp/URLHandler.hpp>
#include <VelkAppUI/QtUserInteraction.hpp>
#include <VelkWindow/MainWindowController.hpp>

#include <VelkAppUI/QtFontCatalog.hpp>
#include <VelkProfiles/VelkPreferences.hpp>

#include <VavuDud/TermPasteboard.hpp>
#include <VavuDud/TextView.hpp>
#include <VavuDud/View.hpp>

#include <VelkAppCore/Globals.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkSessions/OpenSSHLauncher.hpp>
#include <VelkSessionsUI/PromptDialogPresenter.hpp>
#include <VelkXPC/Protocols.hpp>

#include <Logging/Logging.hpp>

#include <QApplication>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace
{

// Written once before the handlers are installed; read by them.
volatile sig_atomic_t helperPid = 0;
int quitPipe[2] = {-1, -1};

// A fatal signal: end the helper we started (only async-signal-safe calls), restore the default action
// and return; the next delivery takes the default action.
extern "C" void handleFatalSignal(int signal)
{
    if (helperPid > 0)
        ::kill(static_cast<pid_t>(helperPid), SIGTERM);
    ::signal(signal, SIG_DFL);
}

// Every other way out (exit() after an "Unresolved error" of the store, Qt's exit when the display goes):
// the helper we started is ended too, not left running with our standard error. The quit path has ended it
// already and cleared the pid.
extern "C" void endHelperAtExit()
{
    if (helperPid > 0)
        ::kill(static_cast<pid_t>(helperPid), SIGTERM);
}

extern "C" void handleQuitSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(quitPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    logging::bootstrap(logging::StreamHandler::standardError());
    // A write to a worker that is gone must fail with EPIPE, not end the application.
    ::signal(SIGPIPE, SIG_IGN);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velk Shell (Beta)"));
    QApplication::setDesktopFileName(QString::fromLatin1(velk::app::BusName));
    // Qt does not quit by itself: closing the last main window takes the application's own quit path.
    QApplication::setQuitOnLastWindowClosed(false);
    // An error that ends the application (a store that cannot be read) is shown, not only written.
    velk::app::setExitAlert(velk::app::showExitAlert);
    // Keys typed into a terminal go at once; dialogs, fields and menus keep Qt's usual way.
    const auto keyDelivery = velk::app::installKeyDelivery(application, [] {
        return qobject_cast<const vavudud::view::BaseTextView*>(QApplication::focusWidget()) != nullptr;
    });

    QStringList urls = QApplication::arguments().mid(1);
    // "--action NAME": an action of the desktop entry (New Window, New Window with Profile).
    QString desktopAction;
    if (urls.size() >= 2 && urls.front() == QLatin1String("--action"))
    {
        desktopAction = urls.at(1);
        urls = urls.mid(2);
    }
    velk::app::ApplicationBus bus;
    if (bus.claim(urls, desktopAction) == velk::app::ApplicationBus::Claim::handedOver)
        return 0;

    // The terminal view's install: Qt font metrics, the view factory and the one main-queue driver.
    vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
    // The terminal font's fallbacks ask the desktop's font database which faces exist.
    static velk::app::ui::QtFontCatalog fontCatalog;
    velk::profiles::VelkPreferences::shared().setFontCatalog(&fontCatalog);

    velk::app::HelperLoginItem helper(velk::app::HelperLoginItem::defaultHelperPath(),
                                      std::string(velkxpc::HelperServiceName));
    auto environment = velk::app::AppDelegate::standardEnvironment();
    std::atexit(endHelperAtExit);
    auto startHelper = [&] {
        (void)helper.registerItem();
        helperPid = helper.helperPid();
    };
    environment.unregisterHelper = [&] {
        // From now on (quit, or the restart of start-up) no session starts a helper of its own.
        velk::sessions::VelkHelperConnection::setHelperStarter({});
        helperPid = 0;
        (void)helper.unregister();
    };
    environment.registerHelper = [&] {
        startHelper();
        // A helper found gone (killed, crashed) is started again when a session needs it.
        velk::sessions::VelkHelperConnection::setHelperStarter(startHelper);
    };
    // Links: the profile each one opens, asking in front of every window when a stored one is missing.
    environment.profileForURL =
        velk::app::urlProfiles([] { return velk::profiles::ProfileStack::shared().viewContext(); },
                               std::make_shared<velk::app::ui::QtUserInteraction>());
    velk::app::AppDelegate delegate(std::move(environment));
    // Connection and transfer notices go to the desktop's notification service from now on.
    auto notifications = std::make_shared<velk::app::DesktopNotifications>(
        QDBusConnection::sessionBus(), velk::app::DesktopNotifications::applicationHooks(delegate));
    velk::app::VelkNotifications::shared().setBackend(notifications);
    // Every prompt of a connection or a transfer (host keys, passwords, passphrases, questions) reaches the
    // user: in front of the asking tab's window, or of the front main window for a prompt of no tab.
    velk::sessions::setUserNotificationPresenter(std::make_shared<velk::sessions::ui::PromptDialogPresenter>(
        [&delegate](const std::string& owner) -> QWidget* {
            if (auto session = velk::profiles::Uuid::parse(owner))
                if (auto controller = delegate.mainWindowControllerForSession(*session);
                    controller && controller->window())
                    return controller->window();
            auto front = delegate.frontmostMainWindowController();
            return front ? front->window() : nullptr;
        }));
    // Scripts reach the application on its bus object.
    velk::app::ScriptingAdaptor::Services scripting;
    scripting.delegate = &delegate;
    scripting.viewContext = [] { return velk::profiles::ProfileStack::shared().viewContext(); };
    new velk::app::ScriptingAdaptor(&bus, QDBusConnection::sessionBus(), std::move(scripting));

    for (int signal : {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS})
        ::signal(signal, handleFatalSignal);
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) == 0)
    {
        auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &application, [&] {
            char drained[16];
            while (::read(quitPipe[0], drained, sizeof drained) > 0)
            {
            }
            delegate.applicationShouldTerminate();
        });
        struct sigaction action
        {
        };
        action.sa_handler = handleQuitSignal;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        // A hang-up (the terminal it was started from closed) would end us without ending the helper; one
        // started with nohup keeps ignoring it.
        struct sigaction hangUp
        {
        };
        if (::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
            ::sigaction(SIGHUP, &action, nullptr);
    }

    bus.activate = [&] { delegate.applicationShouldHandleReopen(false); };
    bus.open = [&](const std::vector<std::string>& opened) { delegate.openURLs(opened); };
    bus.activateAction = [&](const QString& name) {
        if (name == QLatin1String("new-window"))
            delegate.perform(velk::app::MenuAction::newDocument);
        else if (name == QLatin1String("new-window-with-profile"))
            delegate.perform(velk::app::MenuAction::newWindowWithLocalShell);
    };

    velk::app::TabShortcutFilter filter(delegate);
    application.installEventFilter(&filter);
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &delegate,
                     [&](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive)
                             delegate.applicationDidBecomeActive();
                         else if (state == Qt::ApplicationInactive)
                             delegate.applicationDidResignActive();
                     });

    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    if (!desktopAction.isEmpty())
        QTimer::singleShot(0, &delegate, [&bus, desktopAction] {
            if (bus.activateAction)
                bus.activateAction(desktopAction);
        });
    // What this start was given: files (partial-download packages) and URLs.
    std::vector<std::string> given;
    for (const auto& url : urls)
        given.push_back(url.toStdString());
    delegate.openURLs(given);
    const int status = QApplication::exec();
    velk::sessions::setUserNotificationPresenter(nullptr);
    velk::app::VelkNotifications::shared().setBackend(nullptr);
    // The normal exit path: what we selected in a terminal is not left for others to paste.
    vavudud::view::TermPasteboard::shared().clear();
    return status;
}
