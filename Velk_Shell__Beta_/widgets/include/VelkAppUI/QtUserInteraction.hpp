#pragma once
// The Qt side of the model's panels and alerts: file dialogs and message boxes, as sheets (window-modal)
// on the given window or application-modal in front of every window. Main thread, from Qt slots: each
// call runs a nested event loop, which never drains main-queue work, so work on the main queue that needs
// an answer re-posts itself as a Qt event first.

#include <VelkProfiles/UserInteraction.hpp>

#include <QMessageBox>

class QWidget;

namespace velk::app::ui
{

// The window a panel or an alert attaches to.
[[nodiscard]] profiles::WindowHandle windowHandle(QWidget* window);
[[nodiscard]] QWidget* windowWidget(profiles::WindowHandle handle);

// The message box of an alert, with the request's buttons and keys. Answers, from exec() or result(),
// 1000 for the first button, 1001 for the second, and so on.
class AlertBox : public QMessageBox
{
  public:
    explicit AlertBox(const profiles::AlertRequest& request, QWidget* parent = nullptr);

    // The answer of the button that ended the alert (its index plus 1000); the Return button's when none
    // has been pressed.
    [[nodiscard]] int response() const;

  private:
    std::vector<QAbstractButton*> buttons_;
};

class QtUserInteraction final : public profiles::UserInteraction
{
  public:
    std::optional<std::vector<std::filesystem::path>> runOpenPanel(const profiles::OpenPanelRequest& request,
                                                                   profiles::WindowHandle window) override;
    std::optional<std::filesystem::path> runSavePanel(const profiles::SavePanelRequest& request,
                                                      profiles::WindowHandle window) override;
    int runAlertSheet(const profiles::AlertRequest& request, profiles::WindowHandle window) override;
    // In front of every window even while the application is in the background: application-modal,
    // raised, activated and kept on top.
    int runAlertModalInFront(const profiles::AlertRequest& request) override;
};

} // namespace velk::app::ui
