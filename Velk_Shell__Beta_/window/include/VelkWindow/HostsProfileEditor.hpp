#pragma once
// The profile editor as the content of a hosts window: the editor's widgets, the question the window
// asks before it closes or the application quits, and the hosts list it replaced, kept for the way
// back. Main thread.

#include <VelkWindow/ProfileEditing.hpp>
#include <VelkWindow/Responder.hpp>

#include <VelkSettingsUI/HostSettingsWidget.hpp>

#include <memory>

namespace velk::window
{

class HostsProfileEditor final : public settings::ui::HostSettingsWidget,
                                 public SaveBeforeClosing,
                                 public Responder
{
  public:
    explicit HostsProfileEditor(settings::ui::EditorServices services, QWidget* parent = nullptr)
        : HostSettingsWidget(services, parent)
    {
    }

    bool askToSaveChanges(const std::string& message, const std::string& saveButtonTitle,
                          bool passSelfAsSender) override
    {
        return HostSettingsWidget::askToSaveChanges(
            QString::fromStdString(message), QString::fromStdString(saveButtonTitle), passSelfAsSender);
    }
    [[nodiscard]] bool hasUnsavedChanges() const override { return editor().hasUnsavedChanges(); }

    // The menus reach the editor for Save ("saveDocument:") and for Escape's "cancelOperation:".
    [[nodiscard]] bool respondsToAction(std::string_view action) const override
    {
        return action == "saveDocument:" || action == "cancelOperation:";
    }
    void validateMenuItem(std::string_view action, QAction& item) override
    {
        if (const auto title = settings::ProfileEditor::menuItemTitle(action))
            item.setText(QString::fromStdString(*title));
        item.setEnabled(true);
    }
    void performAction(std::string_view action, QObject*) override
    {
        if (action == "saveDocument:")
            saveDocument();
        else if (action == "cancelOperation:")
            cancelHost();
    }

    // The controller the editor goes back to; the editor owns it until then (a window closed under the
    // editor takes both with it).
    void setGoBackController(std::unique_ptr<QWidget> controller)
    {
        goBackController_ = std::move(controller);
    }
    [[nodiscard]] QWidget* goBackController() const { return goBackController_.get(); }
    [[nodiscard]] std::unique_ptr<QWidget> takeGoBackController() { return std::move(goBackController_); }

  private:
    std::unique_ptr<QWidget> goBackController_;
};

} // namespace velk::window
