/*
 * Starts, finds and stops a detached helper process that serves a local socket named by a service
 * name. Whether the helper runs is judged only by whether its socket accepts a connection, and
 * servingPid reads the peer's process id from that connection through SO_PEERCRED. registerItem
 * reuses a helper that already answers, or double-forks and execs the helper binary and then polls
 * until the socket answers. unregister sends SIGTERM and polls until the socket stops answering.
 * pid_ holds the last serving process id found, and unregister resets it to 0.
 */
#include <VelkApp/HelperLoginItem.hpp>

#include <Foundation/MainBundle.hpp>
#include <Logging/Logging.hpp>
#include <VelkCore/UniqueFd.hpp>
#include <Xpc/Socket.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk::app
{

namespace
{
const logging::Logger& log()
{
    static const logging::Logger Instance("io.velkssh.shell-beta.helper-login-item");
    return Instance;
}

// Connects to the service's socket; an invalid descriptor when nothing answers.
velk::UniqueFd connectTo(const std::string& serviceName)
{
    // An empty path from servicePath means there is no socket to reach, so no connection is tried.
    auto path = xpc::servicePath(serviceName);
    if (!path)
        return velk::UniqueFd();
    velk::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus a terminating zero, so a path that fills the whole array is
    // refused rather than cut short. copy writes no terminator; the zero-initialised address
    // supplies it.
    if (path->size() >= sizeof address.sun_path)
        return velk::UniqueFd();
    path->copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return velk::UniqueFd();
    return socket;
}

// Checks the predicate every 10 ms until it holds or the patience runs out, and returns false only
// on timeout. The check comes before the deadline test, so a predicate that is already true
// returns true even with zero patience.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 10);
    }
    return true;
}
} // namespace

HelperLoginItem::HelperLoginItem(std::filesystem::path helper, std::string serviceName)
    : helper_(std::move(helper)), serviceName_(std::move(serviceName))
{
}

std::filesystem::path HelperLoginItem::defaultHelperPath()
{
    return foundation::MainBundle::shared().executableDirectory() / ".." / "libexec" / "velk-shell" /
           "Q7RM2XZK4P.io.velkssh.VelkHelperBeta";
}

pid_t HelperLoginItem::servingPid() const
{
    auto socket = connectTo(serviceName_);
    if (!socket)
        return 0;
    // The credentials are those of the process at the other end of the connection, the one serving
    // the socket.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return 0;
    return credentials.pid;
}

bool HelperLoginItem::unregister()
{
    const pid_t serving = servingPid();
    // No helper answers, or this very process serves the socket: there is nothing to stop, so this
    // counts as success.
    if (serving <= 0 || serving == ::getpid())
    {
        pid_ = 0;
        return true;
    }
    ::kill(serving, SIGTERM);
    // Stopped means the socket no longer accepts connections within Patience, not that the process
    // was seen to exit.
    const bool stopped = waitUntil([&] { return !connectTo(serviceName_); }, Patience);
    // A helper we started ourselves is our child until the double fork's middle process ended; reap
    // whatever is left so no zombie stays.
    while (::waitpid(-1, nullptr, WNOHANG) > 0)
    {
    }
    if (!stopped)
        log().error("The helper (pid {}) did not stop", serving);
    pid_ = 0;
    return stopped;
}

bool HelperLoginItem::registerItem()
{
    if (const pid_t serving = servingPid(); serving > 0)
    {
        pid_ = serving;
        return true;
    }
    // Every signal is blocked across the fork, so no handler of this process runs in the child
    // before the child resets all handlers to default. The parent restores its previous mask right
    // after the fork.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const std::string program = helper_.string();
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Detached: a session of its own, and the grandchild is adopted by init once the middle one
        // ends, so the helper outlives us as a login item would.
        for (int signal = 1; signal < NSIG; ++signal)
            ::signal(signal, SIG_DFL);
        ::sigset_t none;
        ::sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        // The middle process exits at once, so the parent's waitpid below returns promptly. The
        // grandchild is not a session leader and is no child of ours.
        if (::fork() != 0)
            ::_exit(0);
        // stdin and stdout go to /dev/null, while stderr is left as inherited. close_range then
        // closes every descriptor from 3 up, and O_CLOEXEC closes the /dev/null descriptor itself
        // at exec.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0)
        {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        ::close_range(3, ~0U, 0);
        // The path string is built before the fork, so the child only reads it.
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // On a failed fork the signal mask is already restored, and there is no child to wait for.
    if (child < 0)
    {
        log().error("Could not start the helper: {}", std::strerror(errno));
        return false;
    }
    ::waitpid(child, nullptr, 0);
    // The helper counts as started once its socket accepts a connection. A failed exec exits the
    // grandchild with 127, which is not reaped here, so that failure shows up only as this
    // timeout.
    if (!waitUntil([&] { return static_cast<bool>(connectTo(serviceName_)); }, Patience))
    {
        log().error("The helper {} did not answer", program);
        return false;
    }
    // The process id is read again from the socket. It is 0 if the helper stopped answering in
    // between.
    pid_ = servingPid();
    return true;
}

} // namespace velk::app
