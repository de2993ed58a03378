#pragma once
// The responders a main window puts in the menus' chain besides its content and the application
// delegate: the terminal view (its commands and their validation) and the window controller (the transfer
// list, close). A chain is made when a menu opens or an item fires and lives no longer than that call.
// Main thread.

#include <VelkWindow/Responder.hpp>

#include <QPointer>

#include <memory>
#include <vector>

namespace vavudud::view
{
class Cathode;
}

namespace velk::window
{

class MainWindowController;

// The property of a "performFindPanelAction:" item holding its find action's number (1 show, 2 next,
// 3 previous, 7 use selection, 11 hide).
inline constexpr const char* FindActionTagProperty = "velkFindTag";

class CathodeResponder final : public Responder
{
  public:
    explicit CathodeResponder(vavudud::view::Cathode* cathode) : cathode_(cathode) {}
    [[nodiscard]] bool respondsToAction(std::string_view action) const override;
    void validateMenuItem(std::string_view action, QAction& item) override;
    void performAction(std::string_view action, QObject* sender) override;

  private:
    QPointer<vavudud::view::Cathode> cathode_;
};

// The chain of `controller`'s window before the application delegate: its view, its content, the
// controller. The adaptors it makes are owned by `keep`.
[[nodiscard]] std::vector<Responder*> windowResponderChain(
    const std::shared_ptr<MainWindowController>& controller, std::vector<std::unique_ptr<Responder>>& keep);

} // namespace velk::window
