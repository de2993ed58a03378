#pragma once
// How main windows and the application make the controllers of other subsystems: the application fills
// these at start-up (AppDelegate::standardEnvironment) and tests put their own in. A window made from
// another passes its factories on. Main thread.

#include <functional>
#include <memory>

class QWidget;

namespace velk::window
{

class ShellViewController;

struct Factories
{
    // A terminal tab; none: a plain ShellViewController.
    std::function<std::unique_ptr<ShellViewController>()> shell;
    // The hosts list, the content of a hosts window; none: an empty view.
    std::function<std::unique_ptr<QWidget>()> hostsList;
    // The preferences window; none: the application's Preferences item stays disabled.
    std::function<std::unique_ptr<QWidget>()> preferences;
};

} // namespace velk::window
