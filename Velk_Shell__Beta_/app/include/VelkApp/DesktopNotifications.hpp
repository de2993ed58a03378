#pragma once
// The desktop's notification service (org.freedesktop.Notifications on the session bus) as the backend of
// `VelkNotifications`. While the application is active, connection notices are dropped and transfer
// notices show as a bezel over the front main window; in the background they are posted when the service
// answers GetCapabilities, each replacing the last one posted under the same request identifier. A click
// (the action "default") on one of ours brings the session's window to the front, or opens the transfer
// list. Main thread; every bus call is asynchronous, so a slow service never holds the application.

#include <VelkAppCore/VelkNotifications.hpp>
#include <VelkProfiles/Profile.hpp>

#include <AppKit/Bezel.hpp>

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>

class QWidget;

namespace velk::app
{

class AppDelegate;

class DesktopNotifications final : public QObject, public NotificationBackend
{
    Q_OBJECT

  public:
    // What the notices need of the application; tests replace parts.
    struct Hooks
    {
        std::function<bool()> isActive;
        // The front main window's widget, for the bezel; null when none.
        std::function<QWidget*()> frontMainWindow;
        std::function<void()> activateApplication;
        // Brings the window of the SSH session with this UUID to the front; nothing when it is gone.
        std::function<void(const profiles::Uuid& session)> showSession;
        // The transfer list of the front main window, or of a new hosts window when there is none, with
        // the row of the transfer of this identifier selected.
        std::function<void(const std::string& transfer)> showTransferList;
    };
    // The hooks of the running application.
    [[nodiscard]] static Hooks applicationHooks(AppDelegate& delegate);

    DesktopNotifications(QDBusConnection bus, Hooks hooks, QObject* parent = nullptr);
    ~DesktopNotifications() override;

    // The backend's entry, from VelkNotifications::deliver on the main thread.
    void deliver(const std::string& requestIdentifier, const NotificationContent& content) override;

    // The bezel being shown; null once it finished.
    [[nodiscard]] appkit::Bezel* bezelAlert() const { return bezelAlert_; }
    // The title in bold 18 pt over the subtitle, both centred (rich text).
    [[nodiscard]] static QString makeBezelText(const NotificationContent& content);

  private Q_SLOTS:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

  private:
    void post(const std::string& requestIdentifier, const NotificationContent& content);
    void showBezel(const NotificationContent& content);

    struct Posted
    {
        std::string requestIdentifier;
        NotificationContent content;
    };

    QDBusConnection bus_;
    Hooks hooks_;
    QPointer<appkit::Bezel> bezelAlert_;
    // Notices the service shows for us, by its ids; a click on any other id is not ours.
    std::map<uint, Posted> posted_;
    // The service's id of the last notice per request identifier, which the next one replaces.
    std::map<std::string, uint> lastId_;
};

} // namespace velk::app
