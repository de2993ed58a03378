#pragma once
// Starting a program in a child process, safely in a program with threads: signals stay blocked from
// before the fork until the child has reset every disposition, the child calls only async-signal-safe
// functions, closes every descriptor it was not given, and ends with _exit on any failure.

#include <VelkCore/Expected.hpp>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace helper
{

struct SpawnRequest
{
    // Executed as it stands: no search along PATH (see findExecutable).
    std::string path = {};
    // The whole argument list, argv[0] included.
    std::vector<std::string> arguments = {};
    // "KEY=value" texts; none keeps this process's environment.
    std::optional<std::vector<std::string>> environment = {};
    // Entered before the exec; a folder that cannot be entered leaves the child where it is.
    std::optional<std::string> workingDirectory = {};
    // A terminal's slave side: the child starts a new session with it as controlling terminal and as
    // standard input, output and error.
    int controllingTerminal = -1;
    // Made the child's standard error (after the terminal, if any).
    int standardError = -1;
    // When set, a failed exec writes "## exec failed, path=<this> error=<text> ##" to the child's standard
    // output and ends it with status 255, which its parent later reaps. When not set, the failure comes
    // back as this call's error and the child is reaped here.
    std::optional<std::string> execFailureName = {};
};

// Starts the child. `started`, when given, runs in this process with the child's pid before the child
// may exec: whoever must recognise the child by its pid can record it there first.
[[nodiscard]] velk::Expected<pid_t> spawn(const SpawnRequest& request,
                                          const std::function<void(pid_t)>& started = {});

// Starts the child as spawn() does, but without a copy of this process's memory: the child borrows it
// until its exec (posix_spawn). A fork copies the page tables of every thread's memory and each page the
// child or this process then writes is copied on the fault, which took several milliseconds per start
// on a virtual machine. There is no `started` step: the pid is known only once the child has exec'd, so
// whoever must recognise it by its pid has to hold its messages until then (WorkerProcess does). Only
// `path`, `arguments`, `environment` and `standardError` apply: a request with anything else is refused.
[[nodiscard]] velk::Expected<pid_t> spawnWithoutFork(const SpawnRequest& request);

// `name` itself when it holds a slash; else the first executable file named so in the folders of
// `searchPath` (a PATH value); none when there is none.
[[nodiscard]] std::optional<std::string> findExecutable(const std::string& name,
                                                        const std::string& searchPath);

} // namespace helper
