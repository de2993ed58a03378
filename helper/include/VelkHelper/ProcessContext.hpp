#pragma once
// One node of a login session's process tree: a process, its command line in display form and its
// children. The whole tree lives on the session's monitor queue: every member function below runs
// there, and nodes are created and released there.
//
// A process's exit arrives through a process source (pidfd). Fork and exec are found by poll(),
// which the session calls on a timer: a changed list of children counts as a fork, a changed argument
// list as an exec.

#include "VelkHelper/ProcessTable.hpp"

#include <Dispatch/Source.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace helper
{

class ProcessContext;

// Called on the monitor queue.
class ProcessContextDelegate
{
  public:
    virtual ~ProcessContextDelegate() = default;
    // A node saw a fork, exit or exec.
    virtual void processContextDidChange(ProcessContext& context) = 0;
    // The node's process exited.
    virtual void processContextDidExit(ProcessContext& context) = 0;
};

// The display form of an argument list: `command` is the program's name (for a script run by an
// interpreter, the script's name), `commandArgs` the whole line from there. None when the list gives
// no name (empty, or a first word of slashes only): the node then keeps what it showed before.
struct DisplayNames
{
    std::string command;
    std::string commandArgs;
    friend bool operator==(const DisplayNames&, const DisplayNames&) = default;
};
[[nodiscard]] std::optional<DisplayNames> displayNames(std::vector<std::string> arguments);

class ProcessContext : public std::enable_shared_from_this<ProcessContext>
{
  public:
    enum Event : std::uint32_t
    {
        Fork = 1u << 0,
        Exit = 1u << 1,
        Exec = 1u << 2,
    };

    // Builds the node and, through `table`, its whole subtree; the exit source starts at once. Call
    // on `queue`.
    static std::shared_ptr<ProcessContext> create(pid_t pid, dispatch::QueuePtr queue,
                                                  std::weak_ptr<ProcessContextDelegate> delegate,
                                                  std::weak_ptr<ProcessContext> parent, ProcessTable& table);
    ~ProcessContext();
    ProcessContext(const ProcessContext&) = delete;
    ProcessContext& operator=(const ProcessContext&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::vector<std::shared_ptr<ProcessContext>>& children() const { return children_; }
    [[nodiscard]] const std::optional<std::vector<std::string>>& arguments() const { return arguments_; }
    [[nodiscard]] const std::string& command() const { return command_; }
    [[nodiscard]] const std::string& commandArgs() const { return commandArgs_; }
    [[nodiscard]] std::shared_ptr<ProcessContext> parent() const { return parent_.lock(); }

    // This node or the first match among its descendants, searching the children from the last.
    [[nodiscard]] std::shared_ptr<ProcessContext> find(pid_t pid);

    // Compares this subtree with `table` and the processes' argument lists, handling a fork event
    // where the children changed and an exec event where the arguments changed.
    void poll(ProcessTable& table);

    void handleEvent(std::uint32_t events, ProcessTable& table);
    void updateChildren(ProcessTable& table);
    void updateCommand();

    friend bool operator==(const ProcessContext& a, const ProcessContext& b) { return a.pid_ == b.pid_; }

  private:
    ProcessContext(pid_t pid, dispatch::QueuePtr queue, std::weak_ptr<ProcessContextDelegate> delegate,
                   std::weak_ptr<ProcessContext> parent);
    void startExitSource();
    void updateCommand(std::optional<std::vector<std::string>> arguments);

    pid_t pid_;
    dispatch::QueuePtr queue_;
    std::weak_ptr<ProcessContextDelegate> delegate_;
    std::weak_ptr<ProcessContext> parent_;
    std::vector<std::shared_ptr<ProcessContext>> children_;
    std::shared_ptr<dispatch::ProcessSource> source_;
    std::optional<std::vector<std::string>> arguments_;
    std::string commandArgs_;
    std::string command_;
};

} // namespace helper
