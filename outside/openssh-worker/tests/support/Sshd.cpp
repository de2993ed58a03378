#include "Sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace worker::testing
{
namespace
{

// An exception rather than an abort: the test fails at once with the reason, and its fixture still
// ends the processes it started (a display left behind would hold the test runner's pipe open).
[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "sshd fixture: %s\n", message.c_str());
    throw std::runtime_error("sshd fixture: " + message);
}

// A command line's exit status and what it wrote to both outputs.
std::pair<int, std::string> probe(const std::string& command)
{
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return {-1, "cannot run " + command};
    std::string out;
    char buffer[1024];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Why a private mount namespace cannot be had (tried once, with a mount that changes nothing outside it);
// none when it can.
std::optional<std::string> privateMountsRefused()
{
    static const std::optional<std::string> refused = []() -> std::optional<std::string> {
        auto [status, said] =
            probe("unshare --mount --propagation private /bin/sh -c 'mount --bind /etc/shadow /etc/shadow'");
        if (status == 0)
            return std::nullopt;
        return said;
    }();
    return refused;
}

// What the server runs in its mount namespace before it becomes sshd: the login records it writes for
// each session with a terminal (wtmp, btmp, lastlog under /var/log, and utmp) go to files of the
// fixture's folder, and its /etc/shadow is the fixture's when one is given. $0: the records folder,
// $1: the shadow file or "", $2: the configuration.
constexpr const char* NamespaceScript =
    "mount --bind \"$0\" /var/log || exit 1; "
    "if [ -e /var/run/utmp ]; then mount --bind \"$0/utmp\" /var/run/utmp || exit 1; fi; "
    "if [ -n \"$1\" ]; then mount --bind \"$1\" /etc/shadow || exit 1; fi; "
    "exec /usr/sbin/sshd -D -e -f \"$2\"";

int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        die("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode)
{
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// The live processes whose parent is `parent` (an ended one its parent has not reaped yet is none).
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec))
    {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid …: the command may hold blanks and parentheses, so read after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z")
            children.push_back(std::stoi(name));
    }
    return children;
}

std::string commandLine(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return std::to_string(pid) + " " + text;
}

std::string describeSession(pid_t session)
{
    std::string text = "  " + commandLine(session) + "\n";
    for (pid_t child : childrenOf(session))
        text += "    " + commandLine(child) + "\n";
    return text;
}

// Ends a process and everything below it, the deepest first, so that none is left to a new parent.
void endTree(pid_t pid)
{
    ::kill(pid, SIGSTOP); // no new children while they are ended
    for (pid_t child : childrenOf(pid))
        endTree(child);
    ::kill(pid, SIGKILL);
}

// The servers alive now: the check at the end of the tests looks at those that static objects hold,
// which outlive the test program's main().
std::mutex liveMutex;
std::set<const Sshd*> live;

// Fails the test program when a connection to a server is still open once every test has ended: each
// test ends the clients it starts, and a session left behind outlives the run (as a stray process
// holding the test runner's output, or an orphan on the machine).
class SessionCheck final : public ::testing::Environment
{
  public:
    void TearDown() override
    {
        std::lock_guard lock(liveMutex);
        for (const Sshd* server : live)
        {
            auto left = server->endOutlivingSessions();
            if (!left.empty())
                ADD_FAILURE() << "sshd fixture: sessions outlived the tests that started them:\n" << left;
        }
    }
};

} // namespace

std::string runShell(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        die("cannot run " + command);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    if (::pclose(pipe) != 0)
        die("failed: " + command);
    return out;
}

Sshd::Sshd() : Sshd(Options{}) {}

Sshd::Sshd(const std::string& knownPassword) : Sshd(Options{.passwordLogin = true}, knownPassword) {}

std::optional<std::string> Sshd::unavailable()
{
    if (::access("/usr/sbin/sshd", X_OK) != 0)
        return "no /usr/sbin/sshd on this machine (openssh-server)";
    if (probe("command -v ssh-keygen").first != 0)
        return "no ssh-keygen on this machine (openssh-client)";
    return std::nullopt;
}

std::optional<std::string> Sshd::passwordUnavailable()
{
    if (auto why = unavailable())
        return why;
    if (::getuid() != 0)
        return "giving the account a password for the test server needs root";
    // The server's own /etc/shadow is bound over the machine's in a private mount namespace: tried once
    // here with the machine's own file, which changes nothing outside the namespace.
    if (auto why = privateMountsRefused())
        return "no private mount namespace for the test server's password: " + *why;
    return std::nullopt;
}

Sshd::Sshd(Options options) : Sshd(options, std::string()) {}

Sshd::Sshd(Options options, const std::string& knownPassword)
{
    static const bool checked = (::testing::AddGlobalTestEnvironment(new SessionCheck), true);
    (void)checked;
    char pattern[] = "/tmp/velk-sshd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        die("no temporary folder");
    folder_ = pattern;
    // A constructor that throws runs no destructor: the folder goes here.
    auto giveUp = [this](const std::string& message) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        die(message);
    };
    const passwd* me = ::getpwuid(::getuid());
    if (me == nullptr)
        giveUp("no user entry");
    user_ = me->pw_name;

    std::string f = folder_.string();
    if (options.hostKey.empty())
        runShell("ssh-keygen -q -t ed25519 -N '' -C host -f '" + f + "/host_key'");
    else
        runShell("cp '" + options.hostKey.string() + "' '" + f + "/host_key' && cp '" +
                 options.hostKey.string() + ".pub' '" + f + "/host_key.pub' && chmod 600 '" + f +
                 "/host_key'");
    runShell("ssh-keygen -q -t ed25519 -N '' -C plain -f '" + f + "/id_plain'");
    runShell("ssh-keygen -q -t ed25519 -N '" + std::string(LockedPassphrase) + "' -C locked -f '" + f +
             "/id_locked'");
    runShell("cat '" + f + "/id_plain.pub' '" + f + "/id_locked.pub' > '" + f + "/authorized_keys'");
    if (::getuid() == 0)
        ::mkdir("/run/sshd", 0755); // privilege separation needs it when sshd runs as root
    const bool ownShadow = options.passwordLogin && !knownPassword.empty();
    if (ownShadow)
    {
        if (auto why = passwordUnavailable())
            giveUp(*why);
        // The account's line with the password's hash; every other line as the machine has it.
        writeFile(folder_ / "password", knownPassword, 0600);
        std::string hash = runShell("openssl passwd -6 -stdin < '" + f + "/password'");
        while (!hash.empty() && hash.back() == '\n')
            hash.pop_back();
        std::string shadow;
        std::istringstream lines(runShell("cat /etc/shadow"));
        for (std::string line; std::getline(lines, line);)
        {
            if (line.rfind(user_ + ":", 0) == 0)
            {
                const auto rest = line.find(':', user_.size() + 1);
                line =
                    user_ + ":" + hash + (rest == std::string::npos ? std::string(":") : line.substr(rest));
            }
            shadow += line + "\n";
        }
        writeFile(folder_ / "shadow", shadow, 0600);
    }

    // sshd run as root records every session with a terminal in the machine's login records; a test's
    // sessions are recorded in the fixture's folder instead. Without root nothing is recorded; where a
    // private mount namespace is refused (an unprivileged container), the container's records are written.
    const bool ownNamespace = ownShadow || (::getuid() == 0 && !privateMountsRefused());
    if (ownNamespace)
    {
        std::filesystem::create_directory(folder_ / "records");
        // sshd appends to these only where they exist; it makes lastlog itself.
        for (const char* name : {"wtmp", "btmp", "utmp"})
            writeFile(folder_ / "records" / name, "", 0644);
    }

    std::string lastSaid;
    for (int tries = 0; tries < 5; ++tries)
    {
        port_ = freePort();
        writeFile(folder_ / "sshd_config",
                  "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n" + "HostKey " + f + "/host_key\n" +
                      "AuthorizedKeysFile " + f + "/authorized_keys\n" + "PidFile none\n" +
                      "StrictModes no\n" + "UsePAM no\n" +
                      (options.passwordLogin
                           ? "PubkeyAuthentication no\nPasswordAuthentication yes\nPermitRootLogin yes\n"
                           : "PasswordAuthentication no\nPermitRootLogin prohibit-password\n") +
                      "KbdInteractiveAuthentication no\n" + "AllowUsers " + user_ + "\n" + "UseDNS no\n" +
                      "PrintMotd no\n" + "PrintLastLog no\n" + "SetEnv SHLVL=1\n" +
                      "Subsystem sftp internal-sftp\n" + "LogLevel VERBOSE\n",
                  0600);
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0)
            giveUp("pipe");
        pid_ = ::fork();
        if (pid_ < 0)
            giveUp("fork"); // going on would signal pid -1 below: every process of the user
        if (pid_ == 0)
        {
            ::dup2(err[1], STDERR_FILENO);
            if (ownNamespace)
                ::execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        NamespaceScript, (f + "/records").c_str(), ownShadow ? (f + "/shadow").c_str() : "",
                        (f + "/sshd_config").c_str(), nullptr);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (f + "/sshd_config").c_str(),
                    nullptr);
            ::_exit(127);
        }
        ::close(err[1]);
        // sshd says when it listens; anything else first (a taken port) means another try.
        std::string said;
        bool listening = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!listening && std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{err[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            char buffer[512];
            ssize_t n = ::read(err[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            said.append(buffer, static_cast<std::size_t>(n));
            listening = said.find("Server listening on 127.0.0.1 port") != std::string::npos;
        }
        // Keep draining sshd's log so it never blocks on a full pipe (a thread: a forked child would
        // also hold every descriptor the program has open at this moment).
        if (listening)
        {
            {
                std::lock_guard lock(liveMutex);
                live.insert(this);
            }
            log_->text = said;
            std::thread([fd = err[0], log = log_] {
                char buffer[4096];
                for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                {
                    std::lock_guard lock(log->mutex);
                    log->text.append(buffer, static_cast<std::size_t>(n));
                    log->grew.notify_all();
                }
                ::close(fd);
            }).detach();
            return;
        }
        ::close(err[0]);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        lastSaid = said;
    }
    giveUp("sshd did not start: " + lastSaid);
}

Sshd::~Sshd()
{
    {
        std::lock_guard lock(liveMutex);
        live.erase(this);
    }
    // Sessions are children of the listening sshd that outlive it: they are checked before it goes.
    if (auto left = endOutlivingSessions(); !left.empty())
        ADD_FAILURE() << "sshd fixture: sessions outlived the server's owner:\n" << left;
    if (pid_ > 0)
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::string Sshd::log() const
{
    std::lock_guard lock(log_->mutex);
    return log_->text;
}

int Sshd::endSessions() const
{
    int ended = 0;
    if (pid_ > 0)
        for (pid_t session : childrenOf(pid_))
            if (::kill(session, SIGKILL) == 0)
                ++ended;
    return ended;
}

std::string Sshd::openSessions() const
{
    std::string open;
    if (pid_ > 0)
        for (pid_t session : childrenOf(pid_))
            open += describeSession(session);
    return open;
}

std::string Sshd::endOutlivingSessions(std::chrono::milliseconds patience) const
{
    if (pid_ <= 0)
        return {};
    // A client that has just ended leaves its session a moment to see the connection close.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto sessions = childrenOf(pid_);
    while (!sessions.empty() && std::chrono::steady_clock::now() < deadline)
    {
        ::poll(nullptr, 0, 20);
        sessions = childrenOf(pid_);
    }
    std::string left;
    for (pid_t session : sessions)
    {
        left += describeSession(session);
        endTree(session);
    }
    if (!left.empty())
        std::fprintf(stderr, "sshd fixture: ended sessions still open at its end:\n%s", left.c_str());
    return left;
}

bool Sshd::waitForLog(std::size_t from, const std::function<bool(std::string_view)>& done,
                      std::chrono::seconds patience) const
{
    std::unique_lock lock(log_->mutex);
    return log_->grew.wait_for(lock, patience, [&] {
        return done(std::string_view(log_->text).substr(std::min(from, log_->text.size())));
    });
}

std::string Sshd::proxyCommand(const std::filesystem::path& marker) const
{
    // The writer ends when ssh closes its side; the hang-up ssh sends as it goes is ignored so that the
    // reader is still ended then.
    return "bash -c 'touch \"$0\"; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) +
           "; trap \"\" HUP; cat <&3 & cat >&3; kill $! 2>/dev/null' '" + marker.string() + "'";
}

std::string Sshd::knownHostsLine() const
{
    std::string key = runShell("cat '" + (folder_ / "host_key.pub").string() + "'");
    key = key.substr(0, key.rfind(' ')); // without the comment
    return "[127.0.0.1]:" + std::to_string(port_) + " " + key + "\n";
}

} // namespace worker::testing
