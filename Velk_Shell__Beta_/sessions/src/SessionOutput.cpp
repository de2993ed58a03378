/*
 * Sends a session's output to its tab's terminal on the calling thread, which must not be the main
 * thread. On the main queue it then records the raw bytes and clears the tab's first-output flag.
 * When that first chunk comes from a local shell whose profile asks for it, the profile's run
 * command is typed into the terminal.
 */
#include "VelkSessions/SessionOutput.hpp"

#include "Threads.hpp"

#include <VelkSessions/LocalShell.hpp>

#include <VavuDudEngine/Terminal.hpp>
#include <VelkProfiles/Profile.hpp>

namespace velk::sessions
{

void handleSessionOutput(const std::shared_ptr<TerminalTab>& tab, const ShellInterface& shell,
                         const Bytes& data)
{
    detail::requireNotMainThread("the session output handler");
    if (auto terminal = tab->terminal())
        terminal->receive(std::string(data.begin(), data.end()));
    // Only a local shell's first output types the run command; an SSH session sends its own.
    const bool local = dynamic_cast<const LocalShell*>(&shell) != nullptr;
    // The bytes are copied into the block, and the tab is held weakly, so a tab closed in the
    // meantime is skipped.
    dispatch::Queue::main().async([weak = std::weak_ptr<TerminalTab>(tab), data, local] {
        auto owner = weak.lock();
        if (!owner)
            return;
        owner->trackRawOutput(data);
        if (!owner->isFirstDeal())
            return;
        // The flag is cleared for SSH sessions too, so only the first chunk after connecting can
        // trigger the command.
        owner->setIsFirstDeal(false);
        if (!local)
            return;
        auto profile = owner->profile();
        if (!profile || !profile->runCommandInsideShell())
            return;
        if (auto command = profile->runCommand())
            sendRunCommand(owner->terminal(), *command);
    });
}

void sendRunCommand(const std::shared_ptr<vavudud::Terminal>& terminal, const std::string& command)
{
    detail::requireMainThread("sendRunCommand");
    if (!terminal)
        return;
    terminal->send(command);
    // The newline is sent separately so that the command is submitted.
    terminal->send("\n");
}

} // namespace velk::sessions
