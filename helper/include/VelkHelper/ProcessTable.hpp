#pragma once
// What /proc tells about processes: argument lists, children, process groups. Linux gives no events
// for fork and exec to an unprivileged process, so the session's process tree compares successive
// readings of this table instead.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace helper
{

// The argument list of a process (from /proc/<pid>/cmdline), or none when it cannot be read or is
// empty (kernel threads, zombies, processes of others we may not read).
[[nodiscard]] std::optional<std::vector<std::string>> processArguments(pid_t pid);

// The fields of /proc/<pid>/stat this system reads.
struct ProcessStatus
{
    char state = '?';
    pid_t parent = 0;
    pid_t processGroup = 0;
    pid_t session = 0;
    long threads = 0;
    unsigned long long startTime = 0;
};

// One look at who is whose child: each process's children are read once per table, so a table is one
// poll's snapshot. Reads the per-thread "children" files where the kernel offers them; otherwise scans
// /proc once per table, so one round over a whole tree costs one scan. Zombies are left out: their
// parent is about to reap them and they run nothing.
class ProcessTable
{
  public:
    // The children of `pid`, oldest first; none when the process does not exist.
    [[nodiscard]] std::optional<std::vector<pid_t>> childrenOf(pid_t pid);

  private:
    struct Entry
    {
        pid_t pid = 0;
        unsigned long long startTime = 0;
    };
    std::optional<std::vector<pid_t>> listChildren(pid_t pid);
    std::optional<std::vector<pid_t>> listChildrenOfThreads(pid_t pid);
    void addLiveChildren(std::string_view listing, std::vector<pid_t>& children);
    void scan();
    std::optional<std::unordered_map<pid_t, std::vector<Entry>>> byParent_;
    // What this table has read: the children listed per process, and the status of each process it
    // listed (a process with one thread has one children file, named after the process).
    std::unordered_map<pid_t, std::optional<std::vector<pid_t>>> children_;
    std::unordered_map<pid_t, ProcessStatus> statuses_;
};

[[nodiscard]] std::optional<ProcessStatus> processStatus(pid_t pid);
// The same from the text of a stat file; none when it is malformed.
[[nodiscard]] std::optional<ProcessStatus> parseProcessStatus(const std::string& text);

// The processes whose session id is `session`, zombies left out, from one scan of /proc.
struct SessionMember
{
    pid_t pid = 0;
    pid_t processGroup = 0;
    friend bool operator==(const SessionMember&, const SessionMember&) = default;
};
[[nodiscard]] std::vector<SessionMember> sessionMembers(pid_t session);

} // namespace helper
