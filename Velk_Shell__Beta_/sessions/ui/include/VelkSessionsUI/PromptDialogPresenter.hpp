#pragma once
// The prompt dialogs on screen: each one a non-modal window that stays on top, blocks no other window
// (several tabs may ask at once), and asks for attention while the application is in the background.
// It stands in front of the window of the tab that asks, raised, with the keyboard in its field: Return
// answers with the default button, or with the button Tab moved to, Escape cancels. Main thread (the Qt GUI
// thread). Install it with velk::sessions::setUserNotificationPresenter().

#include <VelkSessions/UserNotification.hpp>

#include <functional>
#include <memory>
#include <string>

class QDialog;
class QWidget;

namespace velk::sessions::ui
{

class PromptDialogPresenter final : public UserNotificationPresenter
{
  public:
    // The window a dialog stands in front of, for the dialog's owner (a session's identifier, empty for a
    // prompt of no tab); null for none. Called on the main thread at each present().
    using OwnerWindow = std::function<QWidget*(const std::string& owner)>;

    PromptDialogPresenter() = default;
    explicit PromptDialogPresenter(OwnerWindow ownerWindow) : ownerWindow_(std::move(ownerWindow)) {}

    std::shared_ptr<PresentedDialog> present(const DialogDictionary& dictionary, std::uint64_t flags,
                                             double timeout, const std::string& owner) override;

  private:
    OwnerWindow ownerWindow_;
};

// The window behind a presented dialog (tests drive it); null once it is gone.
[[nodiscard]] QDialog* dialogWindow(const PresentedDialog& dialog);

} // namespace velk::sessions::ui
