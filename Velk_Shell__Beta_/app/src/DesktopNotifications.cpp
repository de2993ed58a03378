/*
 * Shows notifications either as a bezel or as freedesktop desktop notifications, and routes clicks
 * on them back to the application through `Hooks`. While the application is active,
 * transfer-category content shows as a short bezel over the front window and everything else is
 * dropped. Otherwise the content is posted asynchronously: `GetCapabilities` first, then `Notify`.
 * `lastId_` maps each uppercased request identifier to the server's latest id, so reposts replace
 * the old notification. `posted_` maps ids back to content so `ActionInvoked` can open the session
 * or transfer list. `NotificationClosed` prunes both maps.
 */
#include <VelkApp/DesktopNotifications.hpp>

#include <VelkApp/AppDelegate.hpp>
#include <VelkWindow/MainWindowController.hpp>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>

#include <chrono>

namespace velk::app
{

namespace
{

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
const QString DefaultAction = QStringLiteral("default");
constexpr std::chrono::milliseconds BezelTime{1000};

QString text(const std::string& value) { return QString::fromStdString(value); }

// Changes only ASCII letters, e.g. "ab-12é" gives "AB-12é"; other bytes are kept.
std::string upperCase(std::string value)
{
    for (auto& c : value)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return value;
}

} // namespace

DesktopNotifications::Hooks DesktopNotifications::applicationHooks(AppDelegate& delegate)
{
    Hooks hooks;
    // Each hook captures the delegate by reference, so the delegate must outlive the hooks.
    hooks.isActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    hooks.frontMainWindow = [&delegate]() -> QWidget* {
        auto front = delegate.frontmostMainWindowController();
        return front ? front->window() : nullptr;
    };
    hooks.activateApplication = [&delegate] {
        if (auto front = delegate.frontmostMainWindowController(); front && front->window())
        {
            front->window()->raise();
            front->window()->activateWindow();
        }
    };
    hooks.showSession = [&delegate](const profiles::Uuid& session) {
        if (auto controller = delegate.mainWindowControllerForSession(session);
            controller && controller->window())
            controller->window()->makeKeyAndOrderFront();
    };
    hooks.showTransferList = [&delegate](const std::string& transfer) {
        auto front = delegate.frontmostMainWindowController();
        if (!front || !front->window())
        {
            // With no usable window, a new main window is created and presented so the transfer
            // list has somewhere to appear.
            front = window::MainWindowController::instantiateWithProfileManager(delegate.factories());
            delegate.presentMainWindowController(front, nullptr, true);
        }
        front->showTransferList(transfer);
    };
    return hooks;
}

DesktopNotifications::DesktopNotifications(QDBusConnection bus, Hooks hooks, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), hooks_(std::move(hooks))
{
    // Connected by the service's name: signals of any other sender never arrive here.
    bus_.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
}

DesktopNotifications::~DesktopNotifications()
{
    // Disconnects the same four-part match used in the constructor, so no signal reaches a
    // destroyed object.
    bus_.disconnect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
    bus_.disconnect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
}

void DesktopNotifications::deliver(const std::string& requestIdentifier, const NotificationContent& content)
{
    // Widgets and the bus belong to the main thread: a post from elsewhere goes there first.
    if (QThread::currentThread() != thread())
    {
        // The identifier and content are copied into the lambda, so they outlive the caller's
        // objects.
        QMetaObject::invokeMethod(
            this, [this, requestIdentifier, content] { deliver(requestIdentifier, content); },
            Qt::QueuedConnection);
        return;
    }
    // Non-transfer content is dropped while the application is active.
    if (hooks_.isActive && hooks_.isActive())
    {
        if (content.categoryIdentifier == VelkNotifications::TransferCategoryIdentifier)
            showBezel(content);
        return;
    }
    post(requestIdentifier, content);
}

QString DesktopNotifications::makeBezelText(const NotificationContent& content)
{
    // Title and subtitle are escaped so markup characters in them show as text.
    return QStringLiteral("<div align=\"center\"><span style=\"font-size:18pt; font-weight:bold\">%1</span>"
                          "<br>%2</div>")
        .arg(text(content.title).toHtmlEscaped(), text(content.subtitle).toHtmlEscaped());
}

void DesktopNotifications::showBezel(const NotificationContent& content)
{
    auto* over = hooks_.frontMainWindow ? hooks_.frontMainWindow() : nullptr;
    if (!over)
        return;
    // Only one bezel is shown at a time; an earlier one is deleted when a new one arrives.
    if (bezelAlert_)
        bezelAlert_->deleteLater();
    auto* bezel = new appkit::Bezel(over);
    bezel->setTextFormat(Qt::RichText);
    bezelAlert_ = bezel;
    bezel->show(makeBezelText(content), BezelTime);
    // The `QPointer` turns null if the bezel was already deleted (replaced, or its window closed);
    // `bezelAlert_` is cleared only if it still points at this bezel, so a newer one is kept.
    QTimer::singleShot(BezelTime, this, [this, finished = QPointer<appkit::Bezel>(bezel)] {
        if (!finished)
            return;
        if (bezelAlert_ == finished)
            bezelAlert_ = nullptr;
        finished->deleteLater();
    });
}

void DesktopNotifications::post(const std::string& requestIdentifier, const NotificationContent& content)
{
    // A service that answers GetCapabilities is what lets us post at all; one that does not (none on
    // the bus, or one that fails) posts nothing and reports nothing.
    auto ask = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, identifier = upperCase(requestIdentifier), content](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                QDBusPendingReply<QStringList> capabilities = *done;
                if (capabilities.isError())
                    return;
                const bool markup = capabilities.value().contains(QStringLiteral("body-markup"));
                QString body = text(content.subtitle);
                if (content.body)
                    body += QStringLiteral("\n") + text(*content.body);
                // When the server parses body markup, escaping keeps characters such as `&` and
                // `<` literal.
                if (markup)
                    body = body.toHtmlEscaped();
                const auto last = lastId_.find(identifier);
                // `replaces_id` 0 requests a new notification. A stored id asks the server to
                // replace it, e.g. a second post for "S1" after the server returned 7 sends 7.
                const uint replaces = last == lastId_.end() ? 0U : last->second;
                QVariantMap hints;
                hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("io.velkssh.shell-beta"));
                auto notify =
                    QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
                // `Notify` takes app name, `replaces_id`, icon, summary, body, actions as
                // key/label pairs ("default" labelled "Show"), hints, and an expiry of -1 for the
                // server's default.
                notify << QCoreApplication::applicationName() << replaces
                       << QStringLiteral("io.velkssh.shell-beta") << text(content.title) << body
                       << QStringList{DefaultAction, QStringLiteral("Show")} << hints << -1;
                auto* posting = new QDBusPendingCallWatcher(bus_.asyncCall(notify), this);
                connect(posting, &QDBusPendingCallWatcher::finished, this,
                        [this, identifier, content](QDBusPendingCallWatcher* answered) {
                            answered->deleteLater();
                            QDBusPendingReply<uint> id = *answered;
                            // Errors of posting are not reported, as the platform's are not.
                            if (id.isError() || id.value() == 0)
                                return;
                            // If the server issued a new id instead of replacing, the old id's
                            // entry goes, e.g. `lastId_` 7 and reply 9 erase `posted_[7]`;
                            // `posted_` keeps one id per identifier.
                            if (auto previous = lastId_.find(identifier);
                                previous != lastId_.end() && previous->second != id.value())
                                posted_.erase(previous->second);
                            lastId_[identifier] = id.value();
                            posted_[id.value()] = Posted{identifier, content};
                        });
            });
}

void DesktopNotifications::actionInvoked(uint id, const QString& actionKey)
{
    const auto found = posted_.find(id);
    // Only clicks on the notification itself (the default action) of notifications posted here are
    // handled.
    if (found == posted_.end() || actionKey != DefaultAction)
        return;
    const auto& [requestIdentifier, content] = found->second;
    const auto session = content.userInfo.find(std::string(VelkNotifications::SessionUIDKey));
    // The session uid in `userInfo` is preferred; otherwise the request identifier is parsed as
    // the UUID, and if neither parses nothing happens.
    const auto uuid =
        profiles::Uuid::parse(session != content.userInfo.end() ? session->second : requestIdentifier);
    if (!uuid)
        return;
    const bool transfer = content.categoryIdentifier == VelkNotifications::TransferCategoryIdentifier;
    // The hooks open and raise windows: run them from the event loop, never inside the bus's delivery.
    QTimer::singleShot(0, this, [this, transfer, session = *uuid] {
        if (hooks_.activateApplication)
            hooks_.activateApplication();
        if (transfer)
        {
            if (hooks_.showTransferList)
                hooks_.showTransferList(session.uuidString());
        }
        else if (hooks_.showSession)
            hooks_.showSession(session);
    });
}

void DesktopNotifications::notificationClosed(uint id, uint)
{
    const auto found = posted_.find(id);
    if (found == posted_.end())
        return;
    // `lastId_` is cleared only if it still names this id, so closing an old notification keeps a
    // newer one replaceable.
    if (auto last = lastId_.find(found->second.requestIdentifier);
        last != lastId_.end() && last->second == id)
        lastId_.erase(last);
    posted_.erase(found);
}

} // namespace velk::app
