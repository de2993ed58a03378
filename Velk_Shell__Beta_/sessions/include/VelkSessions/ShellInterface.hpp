#pragma once
// How a terminal tab and its session talk: the tab drives the session through ShellInterface, the session
// reports through ShellDelegate. Output arrives on the session's own reader queue, one chunk at a time and
// in order; every other report arrives on the main thread. Sessions hold their delegate weakly: a tab that
// is gone gets no calls.

#include <sys/ioctl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::sessions
{

using Bytes = std::vector<std::uint8_t>;

class ShellDelegate;

class ShellInterface
{
  public:
    virtual ~ShellInterface() = default;

    [[nodiscard]] virtual std::shared_ptr<ShellDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<ShellDelegate> delegate) = 0;

    // Main thread, all four. Bytes for the program at the other end; undeliverable bytes are dropped.
    virtual void write(Bytes bytes) = 0;
    virtual void changeGridSize(winsize gridSize) = 0;
    // termInfo: the TERM to announce, none for none. Returns true.
    virtual bool start(winsize gridSize, std::optional<std::string> termInfo, bool setLocale) = 0;
    virtual void terminate() = 0;
};

class ShellDelegate
{
  public:
    virtual ~ShellDelegate() = default;

    // The session's reader queue, never the main thread.
    virtual void shellDidReceive(ShellInterface& shell, const Bytes& data) = 0;

    // Main thread, all below.
    // A local session passes its terminal device name, an SSH session its configuration's name.
    virtual void shellDidStartWithName(ShellInterface& shell, const std::string& name) = 0;
    virtual void shellDidTerminateCleanly(ShellInterface& shell, bool cleanly) = 0;
    virtual void shellDidChangeTitle(ShellInterface& shell, const std::string& title) = 0;
    virtual void shellIsPromptingForPassword(ShellInterface& shell, bool prompting) = 0;
    // A failure text to show inside the terminal.
    virtual void shellDidFailWithMessage(ShellInterface& shell, const std::string& message) = 0;
    // The tab's first-output flag: a session sets it just before it reports that it started.
    virtual void setIsFirstDeal(bool value) = 0;
};

} // namespace velk::sessions
