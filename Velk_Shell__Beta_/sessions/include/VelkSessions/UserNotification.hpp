#pragma once
// A prompt dialog outside the application's windows: its description is collected in a dictionary, shown
// by the installed presenter (the Qt one in the application, a scripted one in tests), and its response
// delivered once, on the main thread, through the notification "io.velkssh.user-notification". Releasing
// the wrapper dismisses the dialog; its handler is then never called.

#include <Foundation/ObserverToken.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::sessions
{

// The dialog description's keys.
namespace userNotificationKeys
{
inline constexpr std::string_view AlertHeader = "AlertHeader";
inline constexpr std::string_view IconURL = "IconURL";
inline constexpr std::string_view AlertMessage = "AlertMessage";
inline constexpr std::string_view DefaultButtonTitle = "DefaultButtonTitle";
inline constexpr std::string_view AlternateButtonTitle = "AlternateButtonTitle";
inline constexpr std::string_view TextFieldTitles = "TextFieldTitles";
inline constexpr std::string_view CheckBoxTitles = "CheckBoxTitles";
} // namespace userNotificationKeys

// Flag and response bits.
namespace userNotificationFlags
{
// The first check box starts checked; in a response, the box's state.
inline constexpr std::uint64_t CheckBoxChecked0 = 1u << 8;
// The first text field hides its text.
inline constexpr std::uint64_t SecureTextField0 = 1u << 16;
// The low two bits of a response: the button.
inline constexpr std::uint64_t ButtonMask = 0x3;
inline constexpr std::uint64_t DefaultResponse = 0;
inline constexpr std::uint64_t AlternateResponse = 1;
inline constexpr std::uint64_t OtherResponse = 2;
inline constexpr std::uint64_t CancelResponse = 3;
} // namespace userNotificationFlags

// The notification that carries a response; its user-info key holds the response flags (uint64_t).
inline constexpr std::string_view UserNotificationName = "io.velkssh.user-notification";
inline constexpr std::string_view ResponseFlagsKey = "responseFlags";

using DialogValue = std::variant<std::string, std::vector<std::string>>;
using DialogDictionary = std::map<std::string, DialogValue, std::less<>>;

// A shown dialog, as the presenter made it. Main thread.
class PresentedDialog
{
  public:
    using Callout = std::function<void(PresentedDialog& dialog, std::uint64_t responseFlags)>;
    virtual ~PresentedDialog() = default;
    // Closes the dialog without a response; a response after it is never delivered.
    virtual void cancel() = 0;
    // Where the response goes (at most once, on the main thread). False when it cannot be delivered.
    virtual bool setCallout(Callout callout) = 0;
    // The text of a text field in the response; none when it cannot be read.
    [[nodiscard]] virtual std::optional<std::string> responseText(std::size_t index) const = 0;
};

// Shows dialogs. Main thread.
class UserNotificationPresenter
{
  public:
    virtual ~UserNotificationPresenter() = default;
    // Null when the dialog cannot be shown. owner: which terminal tab asks (its session's identifier), so
    // the dialog can stand in front of that tab's window; empty for a prompt of no tab (a transfer).
    [[nodiscard]] virtual std::shared_ptr<PresentedDialog> present(const DialogDictionary& dictionary,
                                                                   std::uint64_t flags, double timeout,
                                                                   const std::string& owner) = 0;
};

// The presenter every UserNotification uses; none (the default) refuses every dialog. Any thread.
void setUserNotificationPresenter(std::shared_ptr<UserNotificationPresenter> presenter);
[[nodiscard]] std::shared_ptr<UserNotificationPresenter> userNotificationPresenter();

// The dialog's flag bits given at creation; no named members (the prompt code sets rawFlags instead).
struct UserNotificationOptionFlags
{
    std::uint64_t rawValue = 0;
    bool operator==(const UserNotificationOptionFlags&) const = default;
    UserNotificationOptionFlags operator|(UserNotificationOptionFlags other) const
    {
        return {rawValue | other.rawValue};
    }
};

class UserNotification
{
  public:
    using OptionFlags = UserNotificationOptionFlags;
    using Handler = std::function<void(UserNotification& notification, std::uint64_t responseFlags)>;

    // Main thread, all of it.
    UserNotification(std::string header, OptionFlags flags = {}, double timeout = 0);
    ~UserNotification();
    UserNotification(const UserNotification&) = delete;
    UserNotification& operator=(const UserNotification&) = delete;

    [[nodiscard]] std::string header() const;
    void setHeader(std::string header);
    [[nodiscard]] std::optional<std::string> iconURL() const;
    void setIconURL(std::optional<std::string> url);
    [[nodiscard]] std::optional<std::string> message() const;
    void setMessage(std::optional<std::string> message);
    [[nodiscard]] std::optional<std::string> defaultButtonTitle() const;
    void setDefaultButtonTitle(std::optional<std::string> title);
    [[nodiscard]] std::optional<std::string> alternateButtonTitle() const;
    void setAlternateButtonTitle(std::optional<std::string> title);
    [[nodiscard]] std::optional<std::vector<std::string>> textFieldTitles() const;
    void setTextFieldTitles(std::optional<std::vector<std::string>> titles);
    [[nodiscard]] std::optional<std::vector<std::string>> checkBoxTitles() const;
    void setCheckBoxTitles(std::optional<std::vector<std::string>> titles);

    [[nodiscard]] double timeout() const { return timeout_; }
    [[nodiscard]] OptionFlags flags() const { return flags_; }
    [[nodiscard]] std::uint64_t rawFlags() const { return rawFlags_; }
    void setRawFlags(std::uint64_t flags) { rawFlags_ = flags; }
    [[nodiscard]] const DialogDictionary& dictionary() const { return dictionary_; }
    // The tab that asks (its session's identifier), handed to the presenter; empty for none.
    [[nodiscard]] const std::string& owner() const { return owner_; }
    void setOwner(std::string owner) { owner_ = std::move(owner); }

    // Shows the dialog with flags | rawFlags; false when the presenter refused it.
    bool show();
    // False when nothing was shown or the response cannot be delivered.
    bool observeResponse(Handler handler);
    // The text of the response's first text field.
    [[nodiscard]] std::optional<std::string> responseText(std::size_t index = 0) const;

    // What answers the prompt behind this dialog when its owner dismisses it before the user answered
    // (a newer prompt replaced it): the prompt is then answered as its Cancel would, so the worker never
    // waits forever. Release alone never runs it.
    void setUnansweredHandler(std::function<void()> handler) { unansweredHandler_ = std::move(handler); }
    // Closes the dialog; runs the unanswered handler once when no response was delivered.
    void dismiss();
    [[nodiscard]] bool isAnswered() const { return answered_; }

  private:
    std::optional<std::string> text(std::string_view key) const;
    void setText(std::string_view key, std::optional<std::string> value);
    std::optional<std::vector<std::string>> texts(std::string_view key) const;
    void setTexts(std::string_view key, std::optional<std::vector<std::string>> value);

    double timeout_;
    OptionFlags flags_;
    std::uint64_t rawFlags_ = 0;
    DialogDictionary dictionary_;
    std::string owner_;
    std::shared_ptr<PresentedDialog> rawUserNotification_;
    foundation::ObserverToken calloutObserver_;
    std::function<void()> unansweredHandler_;
    bool answered_ = false;
};

} // namespace velk::sessions
