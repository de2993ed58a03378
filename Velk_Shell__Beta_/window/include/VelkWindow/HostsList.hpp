#pragma once
// The hosts list's entry points: its factory over the shared store, and the key mapping its table and
// search field use for modifier flags. Main thread.

#include <VelkWindowCore/HostsDecisions.hpp>

#include <Qt>

namespace velk::window
{

// Registers the hosts list as the "ManageProfiles" factory over the shared store: it opens profiles
// through the frontmost main window controller and the application delegate.
void registerHostsListFactory();

// The modifier flags of a key event through the application's key mapping: Ctrl+Shift is Command.
[[nodiscard]] ModifierFlags keyboardModifierFlags(Qt::KeyboardModifiers modifiers);
// The modifier flags of a mouse gesture: Super is Command.
[[nodiscard]] ModifierFlags mouseModifierFlags(Qt::KeyboardModifiers modifiers);

} // namespace velk::window
