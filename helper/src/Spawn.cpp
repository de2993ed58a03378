/*
 * Starts a program as a child process in one of two ways. spawn forks, and the child resets signal
 * dispositions and mask, may make a terminal its controlling terminal and standard streams,
 * redirects standard error, and closes inherited descriptors. The child then blocks on a gate pipe
 * until the parent has run the started callback with its pid, and only then changes folder and
 * calls execve. An exec failure comes back either as an errno on a close-on-exec error pipe, which
 * spawn turns into an error after reaping the child, or, when execFailureName is set, as a message
 * on the child's standard output. spawnWithoutFork does a smaller subset through posix_spawn, and
 * findExecutable searches a colon-separated folder list.
 */
#include "VelkHelper/Spawn.hpp"

#include <VelkCore/UniqueFd.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/close_range.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace helper
{

namespace
{

// Everything the child needs, made before the fork: the child may not allocate.
struct Prepared
{
    std::vector<std::string> storage;
    std::vector<char*> argv;
    std::vector<char*> envp; // empty: keep environ
    // Upper bound for the descriptor-by-descriptor close loop; it stays 1024 when the limit is
    // unlimited or cannot be read.
    int maxFd = 1024;
};

// The pointers point into the strings' buffers, so the strings must outlive them unchanged; the
// trailing null ends the array as execve expects.
std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Kept apart from velk::writeAll: the forked child may only make async-signal-safe calls (no allocation).
void writeAll(int fd, const char* text, std::size_t length)
{
    while (length > 0)
    {
        // Partial writes advance the text; an interrupted write is retried, and an error or a
        // write of zero bytes ends it silently.
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

void closeRange(int first, int last, int maxFd)
{
    if (first > last)
        return;
    // close_range closes the whole span in one call; if it fails, descriptors below maxFd are
    // closed one at a time.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0)
        return;
    for (int fd = first; fd <= last && fd < maxFd; ++fd)
        ::close(fd);
}

// Closes every descriptor from 3 up, except the (at most two) given ones.
void closeAllBut(int keepA, int keepB, int maxFd)
{
    // Example: keeps 7 and 4 close 3, then 5–6, then 8 upward; a keep below 3 (such as -1 for no
    // error pipe) or a repeated keep is skipped by the keep < next test.
    int low = std::min(keepA, keepB), high = std::max(keepA, keepB);
    int next = 3;
    for (int keep : {low, high})
    {
        if (keep < next)
            continue;
        closeRange(next, keep - 1, maxFd);
        next = keep + 1;
    }
    closeRange(next, std::numeric_limits<int>::max(), maxFd);
}

[[noreturn]] void failChild(const SpawnRequest& request, int errorPipe, int error)
{
    if (request.execFailureName)
    {
        // Exit status 255 marks this path, apart from the 127 used when the error travels through
        // the pipe.
        const char* text = ::strerrordesc_np(error);
        writeText(STDOUT_FILENO, "## exec failed, path=");
        writeText(STDOUT_FILENO, request.execFailureName->c_str());
        writeText(STDOUT_FILENO, " error=");
        writeText(STDOUT_FILENO, text ? text : "");
        writeText(STDOUT_FILENO, " ##\n");
        ::_exit(255);
    }
    // The parent treats exactly sizeof(int) bytes on this pipe as a failed exec.
    writeAll(errorPipe, reinterpret_cast<const char*>(&error), sizeof error);
    ::_exit(127);
}

// Async-signal-safe calls only, up to exec or _exit.
[[noreturn]] void runChild(const SpawnRequest& request, const Prepared& prepared, int gateRead, int gateWrite,
                           int errorPipe)
{
    ::close(gateWrite);

    // The forked child inherits the parent's handlers, so every signal that can be changed goes
    // back to its default; SIGKILL and SIGSTOP cannot be changed and are skipped.
    struct sigaction defaultAction
    {
    };
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
    {
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &defaultAction, nullptr);
    }
    // Unblocks everything, undoing the full mask spawn set around the fork.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (request.controllingTerminal >= 0)
    {
        int tty = request.controllingTerminal;
        // setsid comes first because TIOCSCTTY needs a session leader without a terminal; the
        // terminal then becomes descriptors 0 to 2.
        if (::setsid() < 0 || ::ioctl(tty, TIOCSCTTY, 0) < 0)
            failChild(request, errorPipe, errno);
        for (int target = 0; target <= 2; ++target)
        {
            if (::dup2(tty, target) < 0)
                failChild(request, errorPipe, errno);
        }
    }
    // This runs after the terminal dup, so a given standardError replaces the terminal on
    // descriptor 2.
    if (request.standardError >= 0 && ::dup2(request.standardError, STDERR_FILENO) < 0)
        failChild(request, errorPipe, errno);

    // Before waiting, let go of everything inherited: the write end of another spawn's gate, forked
    // from another thread a moment before, must not be held here while that child waits for it, or
    // two children can wait on each other for ever. Only the gate and the error pipe stay (both are
    // closed by the exec).
    closeAllBut(gateRead, errorPipe, prepared.maxFd);

    // Wait until the parent has recorded our pid: it closes its end of the gate.
    char byte;
    // The child closed its own write end, so end of file comes only when the parent closes its
    // end; a byte or any error other than EINTR also ends the wait.
    while (::read(gateRead, &byte, 1) < 0 && errno == EINTR)
    {
    }

    // A chdir failure is ignored, and the program then runs in the inherited folder.
    if (request.workingDirectory)
        (void)::chdir(request.workingDirectory->c_str());

    char* const* envp = prepared.envp.empty() ? environ : prepared.envp.data();
    ::execve(request.path.c_str(), prepared.argv.data(), envp);
    failChild(request, errorPipe, errno);
}

} // namespace

velk::Expected<pid_t> spawn(const SpawnRequest& request, const std::function<void(pid_t)>& started)
{
    // argv[0] comes from this list, so an empty list cannot be executed.
    if (request.arguments.empty())
        return velk::fail(velk::Error::logic("spawn " + request.path, "no argument list"));

    Prepared prepared;
    auto arguments = request.arguments;
    prepared.argv = pointersTo(arguments);
    std::vector<std::string> environment;
    if (request.environment)
    {
        environment = *request.environment;
        prepared.envp = pointersTo(environment);
    }
    struct rlimit limit
    {
    };
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        prepared.maxFd = static_cast<int>(limit.rlim_cur);

    int gate[2];
    // Both pipes are close-on-exec: a successful exec closes the child's error end, and the parent
    // then reads end of file.
    if (::pipe2(gate, O_CLOEXEC) < 0)
        return velk::failPosix("pipe for " + request.path);
    velk::UniqueFd gateRead(gate[0]), gateWrite(gate[1]);
    velk::UniqueFd errorRead, errorWrite;
    // With execFailureName set, the child reports failure on its standard output, so no error pipe
    // is made.
    if (!request.execFailureName)
    {
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) < 0)
            return velk::failPosix("pipe for " + request.path);
        errorRead.reset(errors[0]);
        errorWrite.reset(errors[1]);
    }

    // All signals are blocked across the fork so no inherited handler runs in the child before it
    // resets them; errno is kept before the parent restores its mask.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0)
        runChild(request, prepared, gateRead.get(), gateWrite.get(), errorWrite.get());
    int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return velk::failPosix("fork for " + request.path, forkError);

    // The parent drops its read end of the gate and its write end of the error pipe, so only the
    // child's copy can keep the error pipe open.
    gateRead.reset();
    errorWrite.reset();
    // started runs while the child still waits on the gate, so the pid is recorded before the
    // program can run or exit; closing gateWrite then releases the child.
    if (started)
        started(pid);
    gateWrite.reset();

    if (errorRead)
    {
        int error = 0;
        ssize_t n;
        // Zero bytes means the exec closed the pipe and succeeded; a whole int is the child's
        // errno, and that child, which exits with 127, is reaped before the error is returned.
        while ((n = ::read(errorRead.get(), &error, sizeof error)) < 0 && errno == EINTR)
        {
        }
        if (n == static_cast<ssize_t>(sizeof error))
        {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
            {
            }
            return velk::failPosix(request.path, error);
        }
    }
    return pid;
}

velk::Expected<pid_t> spawnWithoutFork(const SpawnRequest& request)
{
    if (request.arguments.empty())
        return velk::fail(velk::Error::logic("spawn " + request.path, "no argument list"));
    // Entering a folder or terminal and reporting on standard output need the hand-written child
    // of spawn().
    if (request.workingDirectory || request.controllingTerminal >= 0 || request.execFailureName)
        return velk::fail(
            velk::Error::logic("spawn " + request.path, "only spawn() enters a folder or terminal"));

    auto arguments = request.arguments;
    auto argv = pointersTo(arguments);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (request.environment)
    {
        environment = *request.environment;
        envp = pointersTo(environment);
    }

    // What spawn()'s child does by hand: default dispositions, nothing blocked, standard error given,
    // every other descriptor from 3 up closed.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (request.standardError >= 0)
        posix_spawn_file_actions_adddup2(&actions, request.standardError, STDERR_FILENO);
    // addclosefrom_np is a GNU C library extension that closes every descriptor from 3 up in the
    // child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    ::sigemptyset(&none);
    // Every bit: sigfillset leaves out the C library's own two signals, which posix_spawn would then leave
    // ignored in the child.
    std::memset(&all, 0xff, sizeof all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno.
    const int error = ::posix_spawn(&pid, request.path.c_str(), &actions, &attributes, argv.data(),
                                    envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return velk::failPosix(request.path, error);
    return pid;
}

std::optional<std::string> findExecutable(const std::string& name, const std::string& searchPath)
{
    if (name.empty())
        return std::nullopt;
    // A name containing a slash is returned as given, without any check.
    if (name.find('/') != std::string::npos)
        return name;
    std::size_t start = 0;
    for (;;)
    {
        auto end = searchPath.find(':', start);
        auto folder = searchPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the current folder, so "/bin::/usr/bin" tries "./name" second.
        auto candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        struct stat info
        {
        };
        // The first candidate in list order that is a regular file the caller may execute wins.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return std::nullopt;
        start = end + 1;
    }
}

} // namespace helper
