#pragma once
// The hosts list's entry points: the application's hosts list over the shared store, and the key mapping
// its table and search field use for modifier flags. Main thread.

#include <VelkWindowCore/HostsDecisions.hpp>

#include <Qt>

#include <memory>

class QWidget;

namespace velk::window
{

// A hosts list over the shared store (the application's hosts-list factory): it opens profiles through
// the frontmost main window controller and the application delegate.
[[nodiscard]] std::unique_ptr<QWidget> makeHostsList();

// The modifier flags of a key event through the application's key mapping: Ctrl+Shift is Command.
[[nodiscard]] ModifierFlags keyboardModifierFlags(Qt::KeyboardModifiers modifiers);
// The modifier flags of a mouse gesture: Super is Command.
[[nodiscard]] ModifierFlags mouseModifierFlags(Qt::KeyboardModifiers modifiers);

} // namespace velk::window
