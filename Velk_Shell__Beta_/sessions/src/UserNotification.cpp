/*
 * Wraps an alert dialog. Header, message, button titles and field titles are stored in a
 * dictionary under fixed keys, as strings or lists of strings. show passes that dictionary,
 * together with the flags and timeout, to a process-wide presenter that returns the dialog. A
 * response arrives as a notification posted by the dialog's callout with the response flags, and
 * observeResponse subscribes a handler to notifications from this wrapper's dialog. Construction,
 * show, observeResponse and dismiss must run on the main thread.
 */
#include "VelkSessions/UserNotification.hpp"

#include "Threads.hpp"

#include <Foundation/NotificationCenter.hpp>

#include <mutex>

namespace velk::sessions
{

namespace
{

// The presenter can be replaced from any thread; every read and write goes through this mutex.
std::mutex presenterMutex; // guards thePresenter
std::shared_ptr<UserNotificationPresenter> thePresenter;

// Posts the response the way every dialog's response travels.
void userNotificationCallout(PresentedDialog& dialog, std::uint64_t responseFlags)
{
    // The dialog is the sender, so each observer receives only its own dialog's responses.
    foundation::NotificationCenter::defaultCenter().post(std::string(UserNotificationName), &dialog,
                                                         {{std::string(ResponseFlagsKey), responseFlags}});
}

} // namespace

void setUserNotificationPresenter(std::shared_ptr<UserNotificationPresenter> presenter)
{
    std::lock_guard lock(presenterMutex);
    thePresenter = std::move(presenter);
}

std::shared_ptr<UserNotificationPresenter> userNotificationPresenter()
{
    std::lock_guard lock(presenterMutex);
    // Returns a shared_ptr, so a caller keeps the presenter alive even if it is replaced
    // meanwhile.
    return thePresenter;
}

UserNotification::UserNotification(std::string header, OptionFlags flags, double timeout)
    : timeout_(timeout), flags_(flags)
{
    detail::requireMainThread("UserNotification");
    setHeader(std::move(header));
}

UserNotification::~UserNotification()
{
    // The observer, which captures this, is dropped before the dialog is cancelled, so no response
    // can reach the handler during destruction.
    calloutObserver_.reset();
    if (rawUserNotification_)
        rawUserNotification_->cancel();
}

std::optional<std::string> UserNotification::text(std::string_view key) const
{
    // A missing key, or a key holding a list rather than a string, gives nullopt.
    auto found = dictionary_.find(key);
    if (found == dictionary_.end())
        return std::nullopt;
    if (const auto* value = std::get_if<std::string>(&found->second))
        return *value;
    return std::nullopt;
}

void UserNotification::setText(std::string_view key, std::optional<std::string> value)
{
    // Passing nullopt removes the key.
    if (value)
        dictionary_[std::string(key)] = std::move(*value);
    else if (auto found = dictionary_.find(key); found != dictionary_.end())
        dictionary_.erase(found);
}

std::optional<std::vector<std::string>> UserNotification::texts(std::string_view key) const
{
    auto found = dictionary_.find(key);
    if (found == dictionary_.end())
        return std::nullopt;
    if (const auto* value = std::get_if<std::vector<std::string>>(&found->second))
        return *value;
    return std::nullopt;
}

void UserNotification::setTexts(std::string_view key, std::optional<std::vector<std::string>> value)
{
    if (value)
        dictionary_[std::string(key)] = std::move(*value);
    else if (auto found = dictionary_.find(key); found != dictionary_.end())
        dictionary_.erase(found);
}

// An absent header reads as an empty string.
std::string UserNotification::header() const { return text(userNotificationKeys::AlertHeader).value_or(""); }
void UserNotification::setHeader(std::string header)
{
    setText(userNotificationKeys::AlertHeader, std::move(header));
}
std::optional<std::string> UserNotification::iconURL() const { return text(userNotificationKeys::IconURL); }
void UserNotification::setIconURL(std::optional<std::string> url)
{
    setText(userNotificationKeys::IconURL, std::move(url));
}
std::optional<std::string> UserNotification::message() const
{
    return text(userNotificationKeys::AlertMessage);
}
void UserNotification::setMessage(std::optional<std::string> message)
{
    setText(userNotificationKeys::AlertMessage, std::move(message));
}
std::optional<std::string> UserNotification::defaultButtonTitle() const
{
    return text(userNotificationKeys::DefaultButtonTitle);
}
void UserNotification::setDefaultButtonTitle(std::optional<std::string> title)
{
    setText(userNotificationKeys::DefaultButtonTitle, std::move(title));
}
std::optional<std::string> UserNotification::alternateButtonTitle() const
{
    return text(userNotificationKeys::AlternateButtonTitle);
}
void UserNotification::setAlternateButtonTitle(std::optional<std::string> title)
{
    setText(userNotificationKeys::AlternateButtonTitle, std::move(title));
}
std::optional<std::vector<std::string>> UserNotification::textFieldTitles() const
{
    return texts(userNotificationKeys::TextFieldTitles);
}
void UserNotification::setTextFieldTitles(std::optional<std::vector<std::string>> titles)
{
    setTexts(userNotificationKeys::TextFieldTitles, std::move(titles));
}
std::optional<std::vector<std::string>> UserNotification::checkBoxTitles() const
{
    return texts(userNotificationKeys::CheckBoxTitles);
}
void UserNotification::setCheckBoxTitles(std::optional<std::vector<std::string>> titles)
{
    setTexts(userNotificationKeys::CheckBoxTitles, std::move(titles));
}

bool UserNotification::show()
{
    detail::requireMainThread("UserNotification::show");
    auto presenter = userNotificationPresenter();
    // Without a presenter no dialog is made and show returns false. The flags passed are the
    // option flags combined with rawFlags_.
    auto dialog =
        presenter ? presenter->present(dictionary_, flags_.rawValue | rawFlags_, timeout_, owner_) : nullptr;
    // An earlier dialog is released, not cancelled.
    rawUserNotification_ = dialog;
    return dialog != nullptr;
}

bool UserNotification::observeResponse(Handler handler)
{
    detail::requireMainThread("UserNotification::observeResponse");
    // show must succeed first; otherwise there is no dialog to observe.
    if (!rawUserNotification_)
        return false;
    // The token goes with this wrapper, so a response after it is never delivered.
    calloutObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        std::string(UserNotificationName), rawUserNotification_.get(), nullptr,
        [this, handler = std::move(handler)](const foundation::Notification& notification) {
            const auto* flags = notification.info<std::uint64_t>(std::string(ResponseFlagsKey));
            // A notification that lacks response flags is ignored.
            if (!flags)
                return;
            // Set before the handler runs, so a dismiss from inside the handler does not also run
            // the unanswered handler.
            answered_ = true;
            // The handler may release this wrapper: nothing touches it afterwards.
            auto run = handler;
            run(*this, *flags);
        });
    return rawUserNotification_->setCallout(userNotificationCallout);
}

std::optional<std::string> UserNotification::responseText(std::size_t index) const
{
    if (!rawUserNotification_)
        return std::nullopt;
    // nullopt until show has produced a dialog.
    return rawUserNotification_->responseText(index);
}

void UserNotification::dismiss()
{
    detail::requireMainThread("UserNotification::dismiss");
    calloutObserver_.reset();
    if (rawUserNotification_)
        rawUserNotification_->cancel();
    if (!answered_)
    {
        answered_ = true;
        // exchange clears the handler, so it runs at most once.
        if (auto handler = std::exchange(unansweredHandler_, nullptr))
            handler();
    }
}

} // namespace velk::sessions
