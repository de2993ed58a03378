#pragma once
// What /proc tells about processes: argument lists, children, process groups. Linux gives no events
// for fork and exec to an unprivileged process, so the session's process tree compares successive
// readings of this table instead.

#include <VelkCore/UniqueFd.hpp>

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

// The open /proc files (stat, children, cmdline) of the first few processes a session's last look
// showed, so that the next look reads them again without finding and opening them, which is most of
// what a look costs; reading a file again from its start gives its current text. A file stays tied to
// the process it was opened for: once that process has been reaped its reads fail, even when its pid
// has gone to another process, so a reused pid is never taken for the old process. Used by one table
// at a time, on that table's queue.
class ProcessFiles
{
  public:
    // Files are kept for this many processes at most, so that a large tree cannot use up the
    // program's descriptors; the others are read by path, as without this cache.
    static constexpr std::size_t MaxProcesses = 4;

  private:
    friend class ProcessTable;
    struct Files
    {
        velk::UniqueFd stat;
        velk::UniqueFd children;
        velk::UniqueFd arguments;
        bool seen = false;    // in the current look
        bool checked = false; // its stat was read in the current look: the files are its process's
    };
    std::unordered_map<pid_t, Files> processes_;
};

// One look at who is whose child: each process's children are read once per table, so a table is one
// poll's snapshot. Reads the per-thread "children" files where the kernel offers them; otherwise scans
// /proc once per table, so one round over a whole tree costs one scan. Zombies are left out: their
// parent is about to reap them and they run nothing.
class ProcessTable
{
  public:
    ProcessTable() = default;
    // Reads through `files`, which keeps the files of the processes this look sees; those of the
    // others are closed when the table goes.
    explicit ProcessTable(ProcessFiles& files);
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // The children of `pid`, oldest first; none when the process does not exist.
    [[nodiscard]] std::optional<std::vector<pid_t>> childrenOf(pid_t pid);
    // As processArguments(pid), read now.
    [[nodiscard]] std::optional<std::vector<std::string>> arguments(pid_t pid);

  private:
    struct Entry
    {
        pid_t pid = 0;
        unsigned long long startTime = 0;
    };
    enum class Leaf
    {
        Stat,
        Children,
        Arguments
    };
    std::optional<std::string> read(pid_t pid, Leaf leaf);
    std::optional<ProcessStatus> status(pid_t pid);
    std::optional<std::vector<pid_t>> listChildren(pid_t pid);
    std::optional<std::vector<pid_t>> listChildrenOfThreads(pid_t pid);
    void addLiveChildren(std::string_view listing, std::vector<pid_t>& children);
    void scan();
    ProcessFiles* files_ = nullptr;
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
