#pragma once
// The prompt dialogs on screen: each one a non-modal window that stays on top, blocks no other window
// (several tabs may ask at once), and asks for attention while the application is in the background.
// Main thread (the Qt GUI thread). Install it with velk::sessions::setUserNotificationPresenter().

#include <VelkSessions/UserNotification.hpp>

#include <memory>

class QDialog;

namespace velk::sessions::ui
{

class PromptDialogPresenter final : public UserNotificationPresenter
{
  public:
    std::shared_ptr<PresentedDialog> present(const DialogDictionary& dictionary, std::uint64_t flags,
                                             double timeout) override;
};

// The window behind a presented dialog (tests drive it); null once it is gone.
[[nodiscard]] QDialog* dialogWindow(const PresentedDialog& dialog);

} // namespace velk::sessions::ui
