// login -p -f [-q] [-l] USER [command…]
//
// Our stand-in for the system's login program, which on Linux will not log a normal user in without
// authentication. It serves the calling user only: it runs that user's shell as a login shell (or the
// given command) as its child, waits for it and ends the way the child ended, so a session's process
// tree has a login process at its root.
//
//   -p  keep the environment (HOME, SHELL, USER and LOGNAME are still set from the account)
//   -f  no authentication: accepted only for the calling user's own name, and required
//   -q  hushed: there is no login banner of our own to leave out, so it changes nothing
//   -l  not a login session: argv[0] of the shell gets no "-" and the working directory is kept

#include <Logging/Logging.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr const char* DefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

const logging::Logger Log("login");

[[noreturn]] void usage()
{
    Log.error("usage: login -p -f [-q] [-l] user [command ...]");
    std::exit(1);
}

[[noreturn]] void refuse(const char* message)
{
    Log.error("{}", message);
    std::exit(1);
}

std::string baseName(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Ends this process the way the child ended: the same exit code, or the same signal.
[[noreturn]] void endLike(int status)
{
    if (WIFSIGNALED(status))
    {
        int sig = WTERMSIG(status);
        std::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        // A core of ours is of no use to anybody.
        ::raise(sig);
        ::_exit(128 + sig);
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

} // namespace

int main(int argc, char** argv)
{
    // A person reads these messages in the session's terminal: plain lines.
    logging::bootstrap(
        std::make_shared<logging::StreamHandler>(STDERR_FILENO, logging::StreamHandler::Style::Bare));
    bool keepEnvironment = false, noAuthentication = false, notLoginSession = false;
    int option;
    while ((option = ::getopt(argc, argv, "+pfql")) != -1)
    {
        switch (option)
        {
            case 'p': keepEnvironment = true; break;
            case 'f': noAuthentication = true; break;
            case 'q': break;
            case 'l': notLoginSession = true; break;
            default: usage();
        }
    }
    if (optind >= argc)
        usage();
    std::string user = argv[optind++];
    std::vector<std::string> command(argv + optind, argv + argc);

    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* account = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &account) != 0 || !account)
        refuse("the calling user has no account entry");
    if (user != account->pw_name)
        refuse("only the calling user may log in here");
    if (!noAuthentication)
        refuse("authentication is not supported; use -f");

    std::string home = account->pw_dir && *account->pw_dir ? account->pw_dir : "/";
    std::string shell = account->pw_shell && *account->pw_shell ? account->pw_shell : "/bin/sh";
    if (!keepEnvironment)
    {
        const char* term = std::getenv("TERM");
        std::string keptTerm = term ? term : "";
        ::clearenv();
        if (!keptTerm.empty())
            ::setenv("TERM", keptTerm.c_str(), 1);
        ::setenv("PATH", DefaultSearchPath, 1);
    }
    else if (!std::getenv("PATH"))
    {
        ::setenv("PATH", DefaultSearchPath, 1);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("SHELL", shell.c_str(), 1);
    ::setenv("USER", account->pw_name, 1);
    ::setenv("LOGNAME", account->pw_name, 1);
    if (!notLoginSession && ::chdir(home.c_str()) < 0)
        (void)::chdir("/");

    std::vector<std::string> arguments = command;
    std::string program;
    if (arguments.empty())
    {
        program = shell;
        arguments.push_back((notLoginSession ? "" : "-") + baseName(shell));
    }
    else
    {
        program = arguments[0];
    }
    std::vector<char*> childArgv;
    for (auto& argument : arguments)
        childArgv.push_back(argument.data());
    childArgv.push_back(nullptr);

    // Terminal signals are for the job in the foreground, not for us; a hang-up or termination is
    // passed on to the child, whose end then ends us.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGHUP, SIGTERM, SIGCHLD})
        sigaddset(&handled, sig);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);

    pid_t child = ::fork();
    if (child < 0)
    {
        Log.error("fork: {}", std::strerror(errno));
        return 1;
    }
    if (child == 0)
    {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(program.c_str(), childArgv.data());
        int error = errno;
        Log.error("{}: {}", program, std::strerror(error)); // single-threaded: safe after fork
        ::_exit(error == ENOENT ? 127 : 126);
    }

    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
        std::signal(sig, SIG_IGN);
    sigprocmask(SIG_SETMASK, &handled, nullptr); // only the three we wait for stay blocked
    for (;;)
    {
        int sig = 0;
        if (::sigwait(&handled, &sig) != 0)
            continue;
        if (sig == SIGHUP || sig == SIGTERM)
        {
            ::kill(child, sig);
            continue;
        }
        int status = 0;
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            endLike(status);
        if (done < 0 && errno != EINTR)
            return 1;
    }
}
