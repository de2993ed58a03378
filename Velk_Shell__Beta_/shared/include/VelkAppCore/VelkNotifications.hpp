#pragma once
// The one poster of user notifications (connections and transfers), free of Qt: the sessions and the
// transfer task build their content here and hand it to whatever backend the application installed (the
// desktop's notification service). Without a backend nothing is shown. Tests install the recording one.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app
{

// What one notification says.
struct NotificationContent
{
    std::string categoryIdentifier;
    std::string title;
    std::string subtitle;
    std::optional<std::string> body;
    // For connections: "SessionUID" with the session's UUID text.
    std::map<std::string, std::string> userInfo;

    bool operator==(const NotificationContent&) const = default;
};

// Shows or posts a notification. Called on the main thread; it decides itself whether the application's
// state lets the notification through.
class NotificationBackend
{
  public:
    virtual ~NotificationBackend() = default;
    // requestIdentifier: the UUID text that names the request (a newer one with the same text replaces
    // the older).
    virtual void deliver(const std::string& requestIdentifier, const NotificationContent& content) = 0;
};

class VelkNotifications
{
  public:
    static constexpr std::string_view ConnectionCategoryIdentifier =
        "io.velkssh.user-notification.connection";
    static constexpr std::string_view TransferCategoryIdentifier = "io.velkssh.user-notification.transfer";
    static constexpr std::string_view SessionUIDKey = "SessionUID";

    static VelkNotifications& shared();

    // Any thread. Null removes the backend: notifications are then dropped.
    void setBackend(std::shared_ptr<NotificationBackend> backend);
    [[nodiscard]] std::shared_ptr<NotificationBackend> backend() const;

    // A connection notification: the title, the subtitle, the body when given and "SessionUID" with the
    // session UUID's text; requestIdentifier is the profile's UUID text.
    void postConnectionNotification(const std::string& subtitle, const std::string& requestIdentifier,
                                    const std::string& sessionUUID, const std::string& title,
                                    std::optional<std::string> body = std::nullopt);
    // Hands prepared content (a transfer's, say) to the backend.
    void deliver(const std::string& requestIdentifier, const NotificationContent& content);

  private:
    mutable std::mutex mutex_; // guards backend_
    std::shared_ptr<NotificationBackend> backend_;
};

// Keeps what it is given, in order, for tests to read. Any thread.
class RecordingNotificationBackend final : public NotificationBackend
{
  public:
    struct Delivery
    {
        std::string requestIdentifier;
        NotificationContent content;
    };
    void deliver(const std::string& requestIdentifier, const NotificationContent& content) override;
    [[nodiscard]] std::vector<Delivery> deliveries() const;
    void clear();

  private:
    mutable std::mutex mutex_; // guards deliveries_
    std::vector<Delivery> deliveries_;
};

} // namespace velk::app
