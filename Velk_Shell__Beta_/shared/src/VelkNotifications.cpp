/*
 * Sends notifications through a backend that can be swapped at any time and is guarded by
 * `mutex_`. `postConnectionNotification` fills a `NotificationContent` with the connection
 * category, the texts and the session UUID under `SessionUIDKey` in `userInfo`, then passes it to
 * `deliver`. `deliver` takes a copy of the current backend and forwards to it, so with no backend
 * the post is dropped and not queued. `RecordingNotificationBackend` keeps each delivery in
 * arrival order under its own lock, for tests to read and clear.
 */
#include "VelkAppCore/VelkNotifications.hpp"

namespace velk::app
{

VelkNotifications& VelkNotifications::shared()
{
    // Never released: posts may come late in shut-down.
    static auto* instance = new VelkNotifications();
    return *instance;
}

// Passing nullptr turns delivery off; posts made afterwards are lost, not held for the next
// backend.
void VelkNotifications::setBackend(std::shared_ptr<NotificationBackend> backend)
{
    std::lock_guard lock(mutex_);
    backend_ = std::move(backend);
}

std::shared_ptr<NotificationBackend> VelkNotifications::backend() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy of the pointer, so the caller keeps the backend alive even if `setBackend`
    // replaces it right after.
    return backend_;
}

void VelkNotifications::postConnectionNotification(const std::string& subtitle,
                                                   const std::string& requestIdentifier,
                                                   const std::string& sessionUUID, const std::string& title,
                                                   std::optional<std::string> body)
{
    NotificationContent content;
    content.categoryIdentifier = std::string(ConnectionCategoryIdentifier);
    content.title = title;
    content.subtitle = subtitle;
    content.body = std::move(body);
    // The session UUID travels only in `userInfo`, keyed by `SessionUIDKey`, so whoever handles
    // the notification reads it back from there.
    content.userInfo[std::string(SessionUIDKey)] = sessionUUID;
    deliver(requestIdentifier, content);
}

void VelkNotifications::deliver(const std::string& requestIdentifier, const NotificationContent& content)
{
    // The lock is released before the backend is called, because `backend()` returns a copy; a
    // slow or re-entrant backend does not block `setBackend`.
    if (auto target = backend())
        target->deliver(requestIdentifier, content);
}

void RecordingNotificationBackend::deliver(const std::string& requestIdentifier,
                                           const NotificationContent& content)
{
    std::lock_guard lock(mutex_);
    deliveries_.push_back({requestIdentifier, content});
}

std::vector<RecordingNotificationBackend::Delivery> RecordingNotificationBackend::deliveries() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so later deliveries do not change the vector a caller
    // is reading.
    return deliveries_;
}

void RecordingNotificationBackend::clear()
{
    std::lock_guard lock(mutex_);
    deliveries_.clear();
}

} // namespace velk::app
