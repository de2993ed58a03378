/*
 * Maps menu action selectors to the terminal view's actions and builds the responder chain a
 * window's menus consult. A constant table pairs selector strings with Cathode actions. The
 * find-panel selector is resolved separately, through the sender's tag property. CathodeResponder
 * wraps a Cathode pointer and disables or ignores any action that the Cathode does not validate.
 * windowResponderChain orders responders from the innermost view out to the window controller. Any
 * responder it creates is stored in the caller's keep vector, so the chain's raw pointer stays
 * valid as long as keep holds it.
 */
#include <VelkWindow/MenuResponders.hpp>

#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VavuDud/Cathode.hpp>
#include <VavuDud/TextView.hpp>

#include <array>
#include <optional>
#include <utility>

namespace velk::window
{

namespace
{
using Action = vavudud::view::Cathode::Action;

// Searched linearly by cathodeAction, but performFindPanelAction: is handled before the table is
// reached, so its entry here is never the one returned.
constexpr std::array<std::pair<std::string_view, Action>, 27> CathodeActions{{
    {"biggerFontSize:", Action::biggerFontSize},
    {"smallerFontSize:", Action::smallerFontSize},
    {"defaultFontSize:", Action::defaultFontSize},
    {"showAlternateScreen:", Action::showAlternateScreen},
    {"hideAlternateScreen:", Action::hideAlternateScreen},
    {"softReset:", Action::softReset},
    {"fullReset:", Action::fullReset},
    {"fullResetKeepScrollback:", Action::fullResetKeepScrollback},
    {"clearToStart:", Action::clearToStart},
    {"clearScrollback:", Action::clearScrollback},
    {"clearScreen:", Action::clearScreen},
    {"saveDocument:", Action::saveDocument},
    {"saveSelection:", Action::saveSelection},
    {"copy:", Action::copy},
    {"paste:", Action::paste},
    {"pasteSelection:", Action::pasteSelection},
    {"pasteAsEscaped:", Action::pasteAsEscaped},
    {"selectAll:", Action::selectAll},
    {"cut:", Action::cut},
    {"delete:", Action::deleteSelection},
    {"print:", Action::print},
    {"printSelection:", Action::printSelection},
    {"undo:", Action::undo},
    {"redo:", Action::redo},
    // The find bar's, by the item's find action (see FindActionTagProperty); "find:" is the default.
    {"performFindPanelAction:", Action::find},
    {"findNext:", Action::findNext},
    {"findPrevious:", Action::findPrevious},
}};

std::optional<Action> cathodeAction(std::string_view action, const QObject* sender)
{
    if (action == "performFindPanelAction:")
    {
        // With no sender, as respondsToAction passes, the tag is taken as 1 and falls to the
        // default, find. A menu item tagged 3, for example, yields findPrevious.
        switch (sender ? sender->property(FindActionTagProperty).toInt() : 1)
        {
            case 2: return Action::findNext;
            case 3: return Action::findPrevious;
            case 7: return Action::useSelectionForFind;
            case 11: return Action::hideFindBar;
            default: return Action::find;
        }
    }
    for (const auto& [name, value] : CathodeActions)
        if (name == action)
            return value;
    return std::nullopt;
}
} // namespace

bool CathodeResponder::respondsToAction(std::string_view action) const
{
    // Asks only whether a Cathode exists and the selector is known, not whether the Cathode would
    // currently accept the action.
    return cathode_ && cathodeAction(action, nullptr).has_value();
}

void CathodeResponder::validateMenuItem(std::string_view action, QAction& item)
{
    const auto which = cathodeAction(action, &item);
    // Disabled when there is no Cathode, when the selector is unknown, or when the Cathode refuses
    // the action right now.
    item.setEnabled(cathode_ && which && cathode_->validate(*which));
}

void CathodeResponder::performAction(std::string_view action, QObject* sender)
{
    // Validates again before performing, so an action reached without a prior menu validation is
    // still dropped if the Cathode refuses it.
    if (const auto which = cathodeAction(action, sender); cathode_ && which && cathode_->validate(*which))
        cathode_->perform(*which);
}

// Returns an empty chain for a null controller. Otherwise the chain holds a CathodeResponder (when
// the shell tab has a Cathode) and then the shell tab, or else the content view controller if it
// is itself a Responder. The window controller always comes last.
std::vector<Responder*> windowResponderChain(const std::shared_ptr<MainWindowController>& controller,
                                             std::vector<std::unique_ptr<Responder>>& keep)
{
    std::vector<Responder*> chain;
    if (!controller)
        return chain;
    auto* content = controller->contentViewController();
    if (auto* tab = controller->shellViewController())
    {
        if (tab->cathode())
        {
            // keep owns the new responder; the chain only borrows its pointer.
            keep.push_back(std::make_unique<CathodeResponder>(tab->cathode()));
            chain.push_back(keep.back().get());
        }
        chain.push_back(tab);
    }
    else if (auto* own = dynamic_cast<Responder*>(content))
        chain.push_back(own); // the hosts list answers for itself
    chain.push_back(controller.get());
    return chain;
}

} // namespace velk::window
