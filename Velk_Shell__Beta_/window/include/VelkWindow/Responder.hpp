#pragma once
// The responder chain of the menus: an action travels, by its selector name ("copy:", "reconnect:"), from
// the key main window's focused terminal view to its tab, its window controller and last the application
// delegate; the first responder that implements it performs it. A menu validates each item when it opens
// by asking that same responder; an item nobody implements is disabled. Main thread.

#include <QAction>
#include <QObject>

#include <string>
#include <string_view>
#include <vector>

namespace velk::window
{

class Responder
{
  public:
    virtual ~Responder() = default;
    [[nodiscard]] virtual bool respondsToAction(std::string_view action) const = 0;
    // Only asked for an action this responder implements: enables, retitles and checks the item.
    virtual void validateMenuItem(std::string_view action, QAction& item) = 0;
    // `sender` is the menu item or control, or null.
    virtual void performAction(std::string_view action, QObject* sender) = 0;
};

// The property of a QAction holding its selector name.
inline constexpr const char* ActionSelectorProperty = "velkSelector";

[[nodiscard]] inline std::string selectorOf(const QAction& item)
{
    return item.property(ActionSelectorProperty).toString().toStdString();
}

// The first responder of `chain` that implements `action`; null when none does.
[[nodiscard]] inline Responder* firstResponder(const std::vector<Responder*>& chain, std::string_view action)
{
    for (auto* responder : chain)
        if (responder && responder->respondsToAction(action))
            return responder;
    return nullptr;
}

// Validates `item` along `chain`: its responder decides, and without one it is disabled. An item without
// a selector is left alone.
inline void validateAlong(const std::vector<Responder*>& chain, QAction& item)
{
    const auto action = selectorOf(item);
    if (action.empty())
        return;
    if (auto* responder = firstResponder(chain, action))
        responder->validateMenuItem(action, item);
    else
        item.setEnabled(false);
}

// Sends `action` along `chain`; false when nobody implements it.
inline bool sendAlong(const std::vector<Responder*>& chain, std::string_view action, QObject* sender)
{
    if (auto* responder = firstResponder(chain, action))
    {
        responder->performAction(action, sender);
        return true;
    }
    return false;
}

} // namespace velk::window
