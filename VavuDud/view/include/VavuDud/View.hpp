#pragma once
// The one install call of the terminal view, made by the application once its QApplication exists and
// before it makes a Terminal: Qt font metrics for the engine, the Cathode factory, the clipboard writer,
// and the driver that runs the main queue from Qt's event loop (the application's only one).

#include <string>

namespace vavudud::view
{

// Main thread. Installing again changes nothing. `undoTyping` is the undo item's text for typed input
// ("Undo Typing"): the application's string catalogue holds the texts users see, the view only shows it.
void install(const std::string& undoTyping);

} // namespace vavudud::view
