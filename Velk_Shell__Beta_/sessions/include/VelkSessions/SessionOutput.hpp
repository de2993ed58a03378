#pragma once
// The terminal tab's handling of its session's output, as plain code the tab calls from its
// ShellDelegate::shellDidReceive: the bytes go straight into the tab's terminal on the reader queue; then,
// on the main queue, a copy goes to the output tracking and the first output after a local shell started
// types the profile's run command when the profile asks for it to run inside the shell.

#include <VelkSessions/ShellInterface.hpp>

#include <memory>
#include <string>

namespace vavudud
{
class Terminal;
}
namespace velk::profiles
{
class Profile;
}

namespace velk::sessions
{

// What the output handling needs of the tab, which implements it.
class TerminalTab
{
  public:
    virtual ~TerminalTab() = default;
    // Any thread: the tab's terminal, none when it has none.
    [[nodiscard]] virtual std::shared_ptr<vavudud::Terminal> terminal() const = 0;
    // Main thread, all below.
    [[nodiscard]] virtual std::shared_ptr<profiles::Profile> profile() const = 0;
    // The first-output flag: set when a session reports that it started, cleared only here.
    [[nodiscard]] virtual bool isFirstDeal() const = 0;
    virtual void setIsFirstDeal(bool value) = 0;
    // The raw bytes for the output tracking; decoding and the tracking preferences are the tab's.
    virtual void trackRawOutput(const Bytes& bytes) = 0;
};

// On the session's reader queue, never the main thread. The main-queue step holds the tab weakly.
void handleSessionOutput(const std::shared_ptr<TerminalTab>& tab, const ShellInterface& shell,
                         const Bytes& data);

// Main thread. Types the command and a line feed into the terminal as if the user had typed them.
void sendRunCommand(const std::shared_ptr<vavudud::Terminal>& terminal, const std::string& command);

} // namespace velk::sessions
