#pragma once
// What the application handed to install(), for the view's own sources. Main thread.

#include <QString>

namespace vavudud::view
{

// The undo item's text for typed input; empty before install(). Kept as Qt's string: every typed key
// makes an undo item with it.
[[nodiscard]] const QString& undoTypingTitle();

// A key was typed into a terminal: for a while the output of terminals nobody sees rests longer between
// its passes on the main queue, so the echo of the next key does not wait behind it.
void noteKeyTyped();

// Bytes the user typed went to a program: the main thread waits awake a little while for their echo
// (EchoWait).
void expectEcho();

} // namespace vavudud::view
