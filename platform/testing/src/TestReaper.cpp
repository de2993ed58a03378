// velk-test-reaper PROGRAM [ARGUMENT…]: runs a test program so that nothing it started outlives it.
//
// The reaper is a child subreaper: whatever the test starts, directly or detached (the helper that the
// application starts on its own, a clipboard owner that forks into the background), stays a descendant of
// the reaper. When the test program ends, however it ends (a failure, a crash, SIGKILL from ctest's
// timeout or from a user), the reaper ends every descendant still running, names each on standard error,
// and exits with the test's status (128 + the signal number when a signal ended it, as a shell reports
// it). When ctest ends the whole tree at its timeout, it finds the detached processes too: they are the
// reaper's children by then.
//
// Only the lowest room's rules apply: plain POSIX, no other target of this tree.

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

volatile sig_atomic_t testProgram = 0;

// Signals sent to the reaper (ctest's or a user's SIGTERM, a terminal's SIGINT) go on to the test program.
void forward(int signal)
{
    if (testProgram > 0)
        ::kill(static_cast<pid_t>(testProgram), signal);
}

const int Forwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Every process of the machine with its parent, from /proc/<pid>/stat (the field after the command,
// which may itself hold blanks and parentheses).
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent* entry = ::readdir(proc))
    {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent)
            found[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
    }
    ::closedir(proc);
    return found;
}

// The processes below the reaper, parents before their children.
std::vector<pid_t> descendants()
{
    const auto all = parents();
    std::vector<pid_t> below{::getpid()};
    for (std::size_t next = 0; next < below.size(); ++next)
        for (const auto& [pid, parent] : all)
            if (parent == below[next])
                below.push_back(pid);
    below.erase(below.begin());
    return below;
}

std::string commandLine(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), {}};
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Reaps every child that has ended; true when no child is left.
bool reapEnded()
{
    for (;;)
    {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0)
            continue;
        return pid < 0 && errno == ECHILD;
    }
}

// Ends what the test left: SIGTERM first, so that a server may remove its files, then SIGKILL for
// whatever still runs after a grace period; repeated until nothing is left below the reaper (a process
// ended leaves its own children to the reaper).
void endDescendants()
{
    // What was already ending with the test (a bus its wrapper has just signalled) is given a moment.
    const auto settleEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!reapEnded() && !descendants().empty() && std::chrono::steady_clock::now() < settleEnd)
        ::poll(nullptr, 0, 10);
    const auto left = descendants();
    for (pid_t pid : left)
    {
        if (auto command = commandLine(pid); !command.empty())
            ::fprintf(stderr, "velk-test-reaper: left running after the test, ended: %d %s\n", pid,
                      command.c_str());
        ::kill(pid, SIGTERM);
    }
    const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!reapEnded() && std::chrono::steady_clock::now() < graceEnd)
        ::poll(nullptr, 0, 20);
    for (int round = 0; round < 100 && !reapEnded(); ++round)
    {
        for (pid_t pid : descendants())
            ::kill(pid, SIGKILL);
        ::poll(nullptr, 0, 10);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        ::fprintf(stderr, "usage: velk-test-reaper PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        ::fprintf(stderr, "velk-test-reaper: not a subreaper (%s): detached processes may outlive the test\n",
                  ::strerror(errno));

    // Blocked across the fork, so the test program starts with the signal state the reaper was given.
    sigset_t forwarded, previous;
    ::sigemptyset(&forwarded);
    for (int signal : Forwarded)
        ::sigaddset(&forwarded, signal);
    ::sigprocmask(SIG_BLOCK, &forwarded, &previous);
    const pid_t child = ::fork();
    if (child < 0)
    {
        ::perror("velk-test-reaper: fork");
        return 127;
    }
    if (child == 0)
    {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::execvp(argv[1], argv + 1);
        ::fprintf(stderr, "velk-test-reaper: cannot run %s: %s\n", argv[1], ::strerror(errno));
        ::_exit(127);
    }
    testProgram = child;
    struct sigaction action
    {
    };
    action.sa_handler = forward;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    for (int signal : Forwarded)
        ::sigaction(signal, &action, nullptr);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);

    // Orphans adopted meanwhile are reaped as they end; the test program's end ends the wait.
    int status = 0;
    for (;;)
    {
        int ended = 0;
        const pid_t pid = ::waitpid(-1, &ended, 0);
        if (pid == child)
        {
            status = ended;
            break;
        }
        if (pid < 0 && errno != EINTR)
        {
            ::perror("velk-test-reaper: waitpid");
            return 127;
        }
    }
    testProgram = 0;
    endDescendants();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
