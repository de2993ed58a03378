#pragma once
// The alert of an error that ends the application (velk::app::exitWithError): a user who started it from
// the desktop sees why it ends, not only a line on standard error. Main thread.

#include <string_view>

namespace velk::app
{

// Shows the message in an alert and returns when the user has dismissed it. Nothing else of the
// application runs meanwhile: the error may come from inside the first use of a part that is half made
// (the profile store), which any timer, queued call or script call would reach again. Off the main
// thread, or before the application object exists, it shows nothing.
void showExitAlert(std::string_view message);

} // namespace velk::app
