#include "RunEnd.hpp"

#include <OpenSSHWorkerCore/AskPassWire.hpp>
#include <OpenSSHWorkerCore/GiveWay.hpp>
#include <OpenSSHWorkerCore/LogLine.hpp>
#include <OpenSSHWorkerCore/SshRun.hpp>

#include <VelkCore/CarefulIo.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace worker
{
namespace
{

constexpr std::size_t ChunkSize = std::size_t{64} * 1024;
// What a pipe of the application's that ssh reads or writes itself is given room for.
constexpr int ApplicationPipeSize = 1024 * 1024;
// What a run's private folder is called: the worker's pid tells a later worker whether it is stale.
constexpr std::string_view RunFolderPrefix = "velk-openssh-";

bool setNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits until `fd` has `events` or `stopFd` is readable. False when stopped, timed out or on error;
// a negative timeout waits for ever.
bool waitFor(int fd, short events, int stopFd,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(-1))
{
    std::array<pollfd, 2> fds{{{fd, events, 0}, {stopFd, POLLIN, 0}}};
    for (;;)
    {
        int n = ::poll(fds.data(), stopFd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (stopFd >= 0 && (fds[1].revents & POLLIN))
            return false;
        return true;
    }
}

void signalFd(int fd)
{
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// What ssh's own options say (those before the destination, and those right after it, which ssh
// reads as options too).
struct NamedOptions
{
    bool configFile = false;
    std::vector<std::string> settings; // the values of -o, as given
    std::optional<bool> requestTty;    // the last of -t, -T and -o RequestTTY
    bool noShell = false;              // -N, -s or -W: no command runs in a shell
    bool stdioForward = false;         // -W: this ssh is the proxy of another, a hop
    bool hasCommand = false;           // words after the destination (or -o RemoteCommand)
};

// `value` of a -o option names `name` (case-insensitive, then '=' or a blank): the value after it.
std::optional<std::string_view> settingValue(std::string_view value, std::string_view name)
{
    if (value.size() <= name.size() ||
        !std::equal(name.begin(), name.end(), value.begin(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); }) ||
        (value[name.size()] != '=' && value[name.size()] != ' '))
        return std::nullopt;
    return value.substr(name.size() + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

NamedOptions optionsOf(const std::vector<std::string>& arguments)
{
    static constexpr std::string_view WithValue = "BbcDEeFIiJLlmOoPpQRSWw";
    NamedOptions named;
    bool sawDestination = false;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& a = arguments[i];
        if (a == "--")
        {
            // No option follows: the destination, unless it came already, then the remote command.
            named.hasCommand = named.hasCommand || i + (sawDestination ? 1 : 2) < arguments.size();
            break;
        }
        if (a.size() < 2 || a[0] != '-')
        {
            // The destination; from the next word that is no option on, the remote command.
            if (sawDestination)
            {
                named.hasCommand = true;
                break;
            }
            sawDestination = true;
            continue;
        }
        for (std::size_t c = 1; c < a.size(); ++c)
        {
            switch (a[c])
            {
                case 't': named.requestTty = true; break;
                case 'T': named.requestTty = false; break;
                case 'N':
                case 's': named.noShell = true; break;
                default: break;
            }
            if (WithValue.find(a[c]) == std::string_view::npos)
                continue;
            std::string value =
                c + 1 < a.size() ? a.substr(c + 1) : (i + 1 < arguments.size() ? arguments[++i] : "");
            if (a[c] == 'F')
                named.configFile = true;
            else if (a[c] == 'W')
                named.noShell = named.stdioForward = true;
            else if (a[c] == 'o')
            {
                if (auto tty = settingValue(value, "RequestTTY"))
                {
                    if (equalsIgnoringCase(*tty, "yes") || equalsIgnoringCase(*tty, "force"))
                        named.requestTty = true;
                    else if (equalsIgnoringCase(*tty, "no"))
                        named.requestTty = false;
                    else
                        named.requestTty.reset();
                }
                if (auto command = settingValue(value, "RemoteCommand"))
                    named.hasCommand = named.hasCommand || !equalsIgnoringCase(*command, "none");
                named.settings.push_back(value);
            }
            break;
        }
    }
    return named;
}

bool setsOption(const NamedOptions& named, std::string_view name)
{
    return std::any_of(named.settings.begin(), named.settings.end(),
                       [&](const std::string& value) { return settingValue(value, name).has_value(); });
}

// Opens the line in which a hop's worker hands its end reason to the worker above it, through the hop's
// standard error: that worker takes it for the hop's reason and does not show it (its own report says
// it, once, under the hop's name).
constexpr char HopReasonMark = '\x1e';

// The header of an AskPass request and the descriptors that came with it (a jump host's ssh sends its
// standard input and output; others send none, and any beyond two are closed).
bool readHeader(int fd, unsigned char (&header)[5], std::array<velk::UniqueFd, 2>& handed,
                const velk::IoLimits& limits)
{
    pollfd ready{fd, POLLIN, 0};
    int n;
    do
        n = ::poll(&ready, 1, static_cast<int>(limits.timeout.count()));
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    iovec part{header, sizeof header};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    std::size_t next = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
    {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i)
        {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
            velk::UniqueFd owned(received);
            if (next < handed.size())
                handed[next++] = std::move(owned);
        }
    }
    if (got <= 0)
        return false;
    const auto size = static_cast<std::size_t>(got);
    return size == sizeof header || velk::readExactly(fd, header + size, sizeof header - size, limits);
}

// Whether a path may stand unquoted in the command line ssh hands to the shell for a ProxyCommand, where
// '%' would be expanded too.
bool standsUnquoted(const std::string& path)
{
    return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
               c == '.' || c == '_' || c == '-';
    });
}

using KeyPointer = std::shared_ptr<const PromptKey>;

// Searches for the prompt key on a thread of its own from ssh's first log line (begin()), so that the
// first prompt finds it ready: the key takes longer to make than ssh takes to reach its first prompt. Not
// earlier: a search from the worker's own start (0.05 to 0.1 s of processor time) competed with that
// start, which the application waits for before it can even ask for the run; and one from ssh's start
// made ssh's own start-up (loading its libraries, some 20 ms of processor time before its first line)
// some 5 ms later, in the search's set-up, which gives no way. From its first line on, ssh mostly waits
// for the server, and no prompt can come before it has connected. A prompt that comes before
// the key is found searches too, at the prompt's own priority, and takes whichever key is found first:
// prime searches vary widely in length.
// The search on the thread takes only processor time nothing else wants: at ssh's own priority its 0.05
// to 0.1 s competed with ssh's login on a busy machine and made a run's first output some 15 to 25 ms
// later, for a key that most runs never use. Idle priority (SCHED_IDLE) alone kept it from the worker's
// own threads but not from ssh, which runs in a session, and so a scheduling group, of its own: on a
// shared processor the search still took half of it in whole ticks, and a login on one processor came
// 50 to 70 ms late. So the search also steps aside whenever ssh waits for its processor (GiveWay).
// Once ssh is in its session, or has ended, a prompt is unlikely or impossible: stopSearching() ends the
// search, so that neither the session's output nor the end of the run competes with it.
class PromptKeyMaker
{
  public:
    PromptKeyMaker(pid_t ssh, MakePromptKey make) : shared_(std::make_shared<Shared>(std::move(make)))
    {
        thread_ = std::thread([shared = shared_, ssh] {
            // Before the wait: woken by begin(), the thread takes no processor from the one that woke it.
            const sched_param none{};
            (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none); // refused: searches as before
            {
                std::unique_lock lock(shared->mutex);
                shared->found.wait(lock, [&] { return shared->begun || shared->stop.load(); });
                if (!shared->begun)
                {
                    shared->searching = false; // never began: a prompt searches on its own
                    shared->found.notify_all();
                    return;
                }
            }
            GiveWay giveWay(ssh);
            // The first search loads the key's library and sets it up: several milliseconds in which no
            // candidate prime comes to look at ssh. ssh is still starting at its first line; it gets that
            // time once it waits for the server.
            giveWay.waitUntilRivalWaits(shared->stop);
            auto made = shared->make([&] {
                giveWay.yieldToRival(shared->stop);
                return !shared->stop.load();
            });
            std::lock_guard lock(shared->mutex);
            shared->searching = false;
            if (made && !shared->key)
            {
                shared->key = std::move(*made);
                if (shared->promptSearch)
                    *shared->promptSearch = true; // the prompt's own search ends
            }
            shared->found.notify_all();
        });
    }
    PromptKeyMaker(const PromptKeyMaker&) = delete;
    PromptKeyMaker& operator=(const PromptKeyMaker&) = delete;
    ~PromptKeyMaker()
    {
        stopSearching();
        thread_.join();
    }

    // Lets the thread search. Any thread; returns at once.
    void begin()
    {
        std::lock_guard lock(shared_->mutex);
        shared_->begun = true;
        shared_->found.notify_all();
    }

    // The key, once found; searches for it on the calling thread too while it is not. One caller at a
    // time.
    velk::Expected<KeyPointer> take()
    {
        std::atomic<bool> ownStop{false};
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->key)
                return shared_->key;
            shared_->promptSearch = &ownStop;
            // Both search: prime searches vary widely in length.
            shared_->begun = true;
            shared_->found.notify_all();
        }
        auto made = shared_->make([&ownStop] { return !ownStop.load(); }); // made again after a failure
        std::unique_lock lock(shared_->mutex);
        shared_->promptSearch = nullptr;
        if (!shared_->key && made)
        {
            shared_->key = std::move(*made);
            shared_->stop = true;
        }
        // A search that failed while the other one goes on waits for that one.
        shared_->found.wait(lock, [&] { return shared_->key || !shared_->searching; });
        if (shared_->key)
            return shared_->key;
        return velk::fail(made.error());
    }

    // Any thread; returns at once. A later take() searches on its own.
    void stopSearching()
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
        shared_->found.notify_all(); // a thread that never began ends
    }

  private:
    struct Shared
    {
        explicit Shared(MakePromptKey makeKey) : make(std::move(makeKey)) {}
        const MakePromptKey make;
        std::atomic<bool> stop{false}; // the search on the thread ends: a key was found, or is not wanted
        std::mutex mutex;
        std::condition_variable found;
        KeyPointer key;                            // guarded by mutex
        bool begun = false;                        // the thread may search; guarded by mutex
        bool searching = true;                     // guarded by mutex
        std::atomic<bool>* promptSearch = nullptr; // a prompt's own search, ended by a key; guarded by mutex
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// ssh's environment: what the application gave, the prompt channel, and what ssh needs to find
// programs and its user when the application gave none.
std::vector<std::string> sshEnvironment(const std::map<std::string, std::string>& given,
                                        const std::filesystem::path& askPass,
                                        const std::filesystem::path& promptSocket)
{
    auto environment = given;
    environment["SSH_ASKPASS"] = askPass.string();
    environment["SSH_ASKPASS_REQUIRE"] = "force";
    environment[std::string(AskPassSocketVariable)] = promptSocket.string();
    for (const char* inherited : {"PATH", "HOME", "USER", "LOGNAME"})
        if (const char* value = ::getenv(inherited); value != nullptr && !environment.count(inherited))
            environment[inherited] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment)
        entries.push_back(std::string(name).append("=").append(value));
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::string SshRun::runConfig(const std::filesystem::path& sshFolder)
{
    // First values win in ssh's configuration, so these come before the group folder's own file.
    return "# The OpenSSH worker's configuration for one run.\n"
           "UserKnownHostsFile \"" +
           (sshFolder / "known_hosts").string() +
           "\"\n"
           "IdentityFile none\n"
           "Include \"" +
           (sshFolder / "config").string() + "\"\n";
}

bool SshRun::wantsTerminal(const std::vector<std::string>& arguments)
{
    // As ssh decides: -t asks for a terminal even with a command, -T refuses one; otherwise a command,
    // a subsystem or no session at all runs without one, and an interactive login gets one.
    NamedOptions named = optionsOf(arguments);
    if (named.requestTty)
        return *named.requestTty;
    return !named.hasCommand && !named.noShell;
}

namespace
{
// Gone, or a zombie its parent has not reaped yet: a killed worker is one until the helper reaps it.
bool hasEnded(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}
} // namespace

void SshRun::removeStaleRunFolders(const std::filesystem::path& runtimeFolder)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(runtimeFolder, ec))
    {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(RunFolderPrefix))
            continue;
        std::string_view rest = std::string_view(name).substr(RunFolderPrefix.size());
        pid_t pid = 0;
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        struct stat info
        {
        };
        if (error != std::errc() || end == rest.data() || *end != '-' || pid <= 0 ||
            ::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
            continue;
        // A live pid may be another program's by now: such a folder is left, never one in use.
        if (hasEnded(pid))
            std::filesystem::remove_all(entry.path(), ec);
    }
}

std::vector<std::string> SshRun::sshArguments(const std::vector<std::string>& arguments,
                                              const std::filesystem::path& logFifo,
                                              const std::filesystem::path& runConfigFile,
                                              const std::filesystem::path& sshFolder)
{
    // Our options come first: options after the destination would be taken for the remote command.
    std::vector<std::string> out{"-v", "-E", logFifo.string()};
    NamedOptions named = optionsOf(arguments);
    if (!named.configFile)
        out.insert(out.end(), {"-F", runConfigFile.string()});
    else
    {
        // The caller's own file stands; the group folder's known_hosts and no default identities
        // still apply to this ssh.
        if (!setsOption(named, "UserKnownHostsFile"))
            out.insert(out.end(),
                       {"-o", "UserKnownHostsFile=\"" + (sshFolder / "known_hosts").string() + "\""});
        out.insert(out.end(), {"-o", "IdentityFile=none"});
    }
    out.insert(out.end(), arguments.begin(), arguments.end());
    return out;
}

std::optional<SshRun::JumpParameters> SshRun::jumpParameters(const std::vector<std::string>& given)
{
    JumpParameters out;
    std::string user, port;
    bool forwards = false;
    for (std::size_t i = 0; i < given.size(); ++i)
    {
        const std::string& a = given[i];
        if (a.size() >= 2 && a[0] == '-' && a.find_first_not_of('v', 1) == std::string::npos)
            continue; // -v, -vv, -vvv
        const bool withValue = a == "-l" || a == "-p" || a == "-J" || a == "-F" || a == "-W";
        if (withValue)
        {
            if (i + 1 >= given.size())
                return std::nullopt;
            const std::string& value = given[i + 1];
            if (a == "-l")
                user = value;
            else if (a == "-p")
                port = value;
            forwards = forwards || a == "-W";
            out.params.insert(out.params.end(), {a, value});
            ++i;
            continue;
        }
        // The hop comes last, after the forwarding.
        if (!forwards || i + 1 != given.size() || a.empty() || a[0] == '-')
            return std::nullopt;
        out.params.push_back(a);
        if (!user.empty())
            out.jump.append(user).append("@");
        out.jump.append(a);
        if (!port.empty())
            out.jump.append(":").append(port);
    }
    if (out.jump.empty())
        return std::nullopt;
    return out;
}

struct SshRun::State : std::enable_shared_from_this<SshRun::State>, RunEnd
{
    std::shared_ptr<Reports> reports;
    // Whether ssh runs on a terminal of ours (its standard input and controlling terminal, whose size
    // it forwards); without one, it gets the application's input handle too. Either way its output
    // handle is the application's, so output never passes through this process: in raw mode, which
    // ssh sets on its terminal, a pass through the terminal would change no byte and only cost time.
    bool terminal = true;
    bool servesAsHop = false; // ssh -W: another worker's ssh runs through this one
    velk::UniqueFd master;
    velk::UniqueFd fin, fout, ferr;
    velk::UniqueFd logFifo;  // ssh's -E log
    velk::UniqueFd errPipe;  // ssh's standard error (and that of its proxy commands)
    velk::UniqueFd listener; // AskPass connections
    velk::UniqueFd stopFd;   // eventfd: the input and log threads end
    velk::UniqueFd pidFd;
    std::filesystem::path privateFolder;
    std::filesystem::path fifoPath, socketPath, configPath;
    // What ssh is started as: a link to the AskPass program, which ssh then runs as a jump host's ssh;
    // empty when the private folder's path cannot stand unquoted in ssh's ProxyCommand (ssh runs its
    // own then).
    std::filesystem::path jumpProgram;
    std::string slaveName;
    pid_t pid = -1;
    std::map<std::string, std::string> environment; // the application's, for a jump host's ssh too
    std::vector<std::string> environmentOfSsh;      // ssh's own
    std::vector<std::string> checkArguments;        // ssh -G with ssh's options: are they refused?

    std::thread input, log, waiter, killer;

    // Searching from ssh's first log line; taken from by the log thread at a prompt, stopped once ssh is
    // in its session or has ended.
    std::unique_ptr<PromptKeyMaker> keyMaking;

    // Log thread only.
    std::string logPartial, errPartial;
    std::string lastShownLine;
    std::string method;
    std::map<std::string, std::int64_t> attempts;
    KeyPointer key;
    bool keySearchBegun = false;
    bool jumpingReported = false;
    bool remoteExitSeen = false; // the status came from the remote command, not from a failure of ssh
    bool connectTried = false;   // ssh connected, or ran a proxy: it got past its options
    bool reachedTarget = false;  // the target answered (through the jump host, if any)
    std::string firstShownLine;
    // The jump host's ssh, which the application runs: the AskPass connection that asked for it (held
    // until the hop has ended, so the AskPass ssh started lives as long), the hop's standard error and
    // the last line it showed, which says why the hop failed.
    velk::UniqueFd jumpRequest;
    velk::UniqueFd hopErr;
    std::string hopPartial;
    std::string jump;
    std::string hopReason;
    bool hopRunning = false; // guarded by mutex

    // A prompt the user backed out of: its AskPass waits on this until ssh has gone, so that ssh never
    // reads the refusal, which it would take for an empty answer and send. Guarded by mutex.
    velk::UniqueFd abandonedPrompt;
    bool stopping = false; // ssh has been sent SIGTERM; guarded by mutex

    ~State();

    // The steps of start(), in order; each fails without leaving a process behind.
    velk::Expected<void> takeHandles(RunRequest& request);
    velk::Expected<void> makePrivateFolder(const std::filesystem::path& runtimeFolder);
    void linkJumpProgram(const std::filesystem::path& askPass);
    velk::Expected<void> openLogFifo();
    velk::Expected<void> listenForPrompts();
    velk::Expected<velk::UniqueFd> openErrorPipe();
    velk::Expected<void> openTerminal(const winsize& gridSize);
    velk::Expected<void> makeEvents();
    velk::Expected<void> writeRunConfig(const std::filesystem::path& sshFolder);
    velk::Expected<void> spawnSsh(const RunRequest& request, const RunPaths& paths, velk::UniqueFd errWrite);
    void startThreads(MakePromptKey makeKey);

    void runInput();
    void runLog();
    void runWaiter();
    // Whether every writer has closed `fd` (only a pipe's can: the FIFO is held open here).
    bool drainLog(int fd, std::string& partial, bool fromErr, bool flush);
    void handleLine(std::string_view line, bool fromErr);
    void handlePrompt(velk::UniqueFd connection);
    void handleJump(velk::UniqueFd connection, std::array<velk::UniqueFd, 2> handles, std::string_view given);
    void drainHop(bool flush);
    // Waiter thread, ssh ended with a failure: lets the hop's last lines arrive.
    void waitForHop();
    // Waiter thread: whether ssh -G refuses the run's options too (so they, not the network, failed).
    bool optionsRefused();
    KeyPointer promptKey();
    void signal(int sig);
    // With mutex held: SIGTERM, then SIGKILL when ssh is still there after the grace period.
    void stopSsh();
    // The user cancelled the prompt whose AskPass holds `prompt`: the attempt ends without an answer.
    void abandonLogin(velk::UniqueFd prompt);
};

SshRun::State::~State()
{
    // A run that never got as far as ssh leaves nothing in the runtime folder.
    if (!privateFolder.empty() && pid <= 0)
    {
        std::error_code ec;
        std::filesystem::remove_all(privateFolder, ec);
    }
}

void SshRun::State::signal(int sig)
{
    if (pidFd)
        ::syscall(SYS_pidfd_send_signal, pidFd.get(), sig, nullptr, 0);
    else if (pid > 0)
        ::kill(pid, sig);
}

void SshRun::State::stopSsh()
{
    if (finished || std::exchange(stopping, true))
        return;
    signal(SIGTERM);
    killer = std::thread([s = shared_from_this()] {
        std::unique_lock held(s->mutex);
        if (!s->changed.wait_for(held, TerminateGrace, [&] { return s->finished; }))
            s->signal(SIGKILL);
    });
}

void SshRun::State::abandonLogin(velk::UniqueFd prompt)
{
    std::lock_guard lock(mutex);
    if (finished)
        return;
    abandonedPrompt = std::move(prompt);
    stopSsh();
}

void SshRun::State::runInput()
{
    std::vector<char> buffer(ChunkSize);
    while (waitFor(fin.get(), POLLIN, stopFd.get()))
    {
        ssize_t n = ::read(fin.get(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0 || !velk::writeAll(master.get(), buffer.data(), static_cast<std::size_t>(n),
                                      {.stopFd = stopFd.get()}))
            break;
    }
}

void SshRun::State::handleLine(std::string_view text, bool fromErr)
{
    LogLine line = readLogLine(text);
    if (fromErr && line.fact.kind != LogFact::Kind::None && line.fact.kind != LogFact::Kind::ConnectInfo)
    {
        // A proxy command's ssh (a jump host) logs here; only its destination matters to prompts.
        line.fact = {};
    }
    if (line.shownToUser)
    {
        std::string shown = line.text + "\n";
        (void)velk::writeAll(ferr.get(), shown); // the user sees the run end some other way
        if (!line.text.empty())
        {
            lastShownLine = line.text;
            if (firstShownLine.empty())
                firstShownLine = line.text;
        }
    }
    else
    {
        if (!fromErr && line.level == LogLevel::Debug1 && line.text.rfind("Exit status ", 0) == 0)
            remoteExitSeen = true;
        reports->reportLogWithLevel(static_cast<std::int64_t>(line.level), line.text);
    }

    const LogFact& fact = line.fact;
    using K = LogFact::Kind;
    if (!fromErr)
    {
        connectTried = connectTried || fact.kind == K::Host || fact.kind == K::Jumping;
        // ssh names whom it authenticates to once the target's banner has come.
        reachedTarget = reachedTarget || fact.kind == K::ConnectInfo;
    }
    switch (fact.kind)
    {
        case K::None: break;
        case K::Host: reports->reportHostWithHost(fact.text, fact.detail); break;
        case K::ConnectInfo: reports->reportConnectInfoWithHost(fact.text, fact.port, fact.detail); break;
        case K::Jumping:
            if (!std::exchange(jumpingReported, true))
                reports->reportJumping();
            break;
        case K::Authenticating: reports->reportAuthenticating(); break;
        case K::AuthMethod: reports->reportAuthMethod(fact.text); break;
        case K::Identity: reports->reportIdentity(fact.text); break;
        case K::HostKey: reports->reportHostKey(fact.text); break;
        case K::Algorithm: reports->reportAlgorithm(fact.text); break;
        case K::CipherCtoS: reports->reportCipher(fact.text, true); break;
        case K::CipherStoC: reports->reportCipher(fact.text, false); break;
        case K::NextMethod: method = fact.text; break;
        case K::Connected:
            // In its session ssh hardly ever asks (a prompt then searches on its own): the session's
            // output comes first.
            keyMaking->stopSearching();
            reports->reportConnected();
            break;
    }
    if (!keySearchBegun)
    {
        // ssh has loaded and started: from here on it mostly waits for the server. After the line's
        // reports, which the search would otherwise hold up.
        keySearchBegun = true;
        keyMaking->begin();
    }
}

bool SshRun::State::drainLog(int fd, std::string& partial, bool fromErr, bool flush)
{
    char buffer[8192];
    bool ended = false;
    for (;;)
    {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        ended = n == 0;
        if (n <= 0)
            break;
        partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1)
            handleLine(std::string_view(partial).substr(start, end - start), fromErr);
        partial.erase(0, start);
    }
    if (flush && !partial.empty())
    {
        handleLine(partial, fromErr);
        partial.clear();
    }
    return ended;
}

void SshRun::State::handlePrompt(velk::UniqueFd connection)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid())
        return;
    const velk::IoLimits limits{.timeout = std::chrono::seconds(5)};
    unsigned char header[5];
    std::array<velk::UniqueFd, 2> handed;
    if (!readHeader(connection.get(), header, handed, limits))
        return;
    std::uint32_t length = getLength(header + 1);
    if (length > AskPassMaxText)
        return;
    std::string sshPrompt(length, '\0');
    if (!velk::readExactly(connection.get(), sshPrompt.data(), length, limits))
        return;
    auto kind = static_cast<AskKind>(header[0]);
    if (kind == AskKind::Jump)
        return handleJump(std::move(connection), std::move(handed), sshPrompt);

    auto refuse = [](int fd) {
        unsigned char reply[5] = {static_cast<unsigned char>(AskStatus::Refused), 0, 0, 0, 0};
        (void)velk::writeAll(fd, reply, sizeof reply); // askpass treats silence as a refusal too
    };
    if (kind == AskKind::Notice)
    {
        reports->reportLogWithLevel(static_cast<std::int64_t>(LogLevel::Info), sshPrompt);
        refuse(connection.get());
        return;
    }

    KeyPointer sealing = promptKey();
    if (!sealing)
    {
        refuse(connection.get());
        return;
    }

    Prompt prompt = rewordPrompt(sshPrompt, kind == AskKind::Confirm, method == "keyboard-interactive");
    reports->reportAttempt(++attempts[prompt.text]);

    // The reply owns the connection: AskPass waits on it until the answer comes or the run ends.
    auto held = std::make_shared<velk::UniqueFd>(std::move(connection));
    const bool question = kind != AskKind::Confirm;
    reports->askPassWithPrompt(
        prompt.text, prompt.echo, sealing->publicKey(),
        [held, sealKey = sealing, refuse, question,
         weak = weak_from_this()](std::optional<std::vector<std::uint8_t>> answer, bool cancelled) {
            if (!held->valid())
                return;
            velk::UniqueFd fd = std::move(*held);
            // No answer to a secret or a question is the user backing out: ssh would send a refusal on
            // as an empty answer (a failed login on the host) and ask again, so the attempt ends here.
            if (cancelled || (!answer && question))
            {
                if (auto s = weak.lock())
                    return s->abandonLogin(std::move(fd));
                return refuse(fd.get());
            }
            if (!answer)
                return refuse(fd.get());
            bool answered = false;
            auto opened = sealKey->open(*answer, [&](std::span<const std::uint8_t> plain) {
                if (plain.size() > AskPassMaxText ||
                    std::find(plain.begin(), plain.end(), '\n') != plain.end())
                    return;
                answered = true;
                unsigned char reply[5] = {static_cast<unsigned char>(AskStatus::Answered)};
                putLength(reply + 1, static_cast<std::uint32_t>(plain.size()));
                if (velk::writeAll(fd.get(), reply, sizeof reply))
                    (void)velk::writeAll(fd.get(), plain.data(), plain.size());
            });
            if (!opened || !answered)
                return refuse(fd.get());
        });
}

KeyPointer SshRun::State::promptKey()
{
    if (key)
        return key;
    auto made = keyMaking->take();
    if (!made)
    {
        reports->reportLogWithLevel(static_cast<std::int64_t>(LogLevel::Error),
                                    "Cannot make the prompt key: " + made.error().description());
        return nullptr;
    }
    key = std::move(*made);
    return key;
}

void SshRun::State::runLog()
{
    // ssh writes its log a line at a time while it starts and logs in, on the processor it shares with
    // this thread more often than not. Woken at every line, the thread took the processor from ssh
    // each time, and its report woke the connection's queue and the application after it: a run took
    // milliseconds longer for it. A batch thread does not take the processor from ssh when a line comes
    // (the kernel lets only normal threads do that): it reads the lines that came meanwhile once ssh
    // waits for the server, or at ssh's next turn. A prompt comes while ssh waits for AskPass, and finds
    // the thread at once. Refused: the thread reads as before.
    const sched_param none{};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none);
    // Standard error closes when ssh and its proxy commands have all let go of it, often before ssh has
    // been reaped: from then on poll would report the hang-up at once every time, and this thread would
    // spin, taking the processor from ssh's own exit until the waiter stops it.
    bool errOpen = true;
    for (;;)
    {
        std::array<pollfd, 5> fds{{{logFifo.get(), POLLIN, 0},
                                   {errOpen ? errPipe.get() : -1, POLLIN, 0},
                                   {listener.get(), POLLIN, 0},
                                   {stopFd.get(), POLLIN, 0},
                                   {hopErr ? hopErr.get() : -1, POLLIN, 0}}};
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        // Log lines first: ssh writes a line before it starts AskPass, so the reports a prompt
        // depends on (destination, method) are out before the prompt.
        drainLog(logFifo.get(), logPartial, false, false);
        if (errOpen && drainLog(errPipe.get(), errPartial, true, false))
            errOpen = false;
        if (fds[4].revents != 0)
            drainHop(false);
        if (fds[2].revents & POLLIN)
        {
            int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                handlePrompt(velk::UniqueFd(fd));
        }
        if (fds[3].revents & POLLIN)
            break;
    }
    (void)drainLog(logFifo.get(), logPartial, false, true);
    (void)drainLog(errPipe.get(), errPartial, true, true);
    if (hopErr)
        drainHop(true);
}

void SshRun::State::handleJump(velk::UniqueFd connection, std::array<velk::UniqueFd, 2> handles,
                               std::string_view given)
{
    // One hop per run: ssh starts its ProxyCommand once.
    if (jumpRequest || !handles[0] || !handles[1])
        return;
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < given.size();)
    {
        const auto end = given.find('\0', start);
        if (end == std::string_view::npos || arguments.size() == JumpMaxArguments)
            return;
        arguments.emplace_back(given.substr(start, end - start));
        start = end + 1;
    }
    auto parameters = jumpParameters(arguments);
    if (!parameters)
        return;
    int errFds[2];
    if (::pipe2(errFds, O_CLOEXEC) != 0)
        return;
    hopErr.reset(errFds[0]);
    setNonBlocking(hopErr.get());
    jumpRequest = std::move(connection);
    jump = parameters->jump;
    {
        std::lock_guard lock(mutex);
        hopRunning = true;
    }
    reports->proxyJump(parameters->jump, std::move(handles[0]), std::move(handles[1]),
                       velk::UniqueFd(errFds[1]), std::move(parameters->params), environment);
}

void SshRun::State::drainHop(bool flush)
{
    // The hop's ssh shows its lines to the user as ssh would have shown them; its last says why it failed,
    // unless it only says that the hop was ended (its login given up, or the run ended).
    auto show = [&](std::string_view text) {
        if (!text.empty() && text.front() == HopReasonMark)
        {
            hopReason = text.substr(1);
            return;
        }
        LogLine line = readLogLine(text);
        (void)velk::writeAll(ferr.get(), line.text + "\n");
        if (!line.text.empty() && !line.text.starts_with("Killed by signal "))
            hopReason = line.text;
    };
    char buffer[4096];
    for (;;)
    {
        ssize_t n = ::read(hopErr.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !flush)
            return;
        if (n <= 0)
            break;
        hopPartial.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = hopPartial.find('\n', start)) != std::string::npos; start = end + 1)
            show(std::string_view(hopPartial).substr(start, end - start));
        hopPartial.erase(0, start);
    }
    if (!hopPartial.empty())
        show(hopPartial);
    hopPartial.clear();
    // Ended, or the run is: the AskPass that asked may go.
    hopErr.reset();
    jumpRequest.reset();
    std::lock_guard lock(mutex);
    hopRunning = false;
    changed.notify_all();
}

void SshRun::State::waitForHop()
{
    // ssh ends as soon as the hop's connection closes; the hop's own worker says why a moment later.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, TerminateGrace, [&] { return !hopRunning || terminateRequested; });
}

bool SshRun::State::optionsRefused()
{
    if (checkArguments.empty())
        return false;
    auto argv = pointersTo(checkArguments);
    auto envp = pointersTo(environmentOfSsh);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    pid_t checker = -1;
    const int spawned = ::posix_spawn(&checker, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    while (::waitpid(checker, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 255;
}

void SshRun::State::runWaiter()
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    std::int64_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 255)
        waitForHop();
    signalFd(stopFd.get());
    if (input.joinable())
        input.join();
    log.join();
    keyMaking->stopSearching(); // no prompt can come any more
    {
        std::lock_guard lock(mutex);
        abandonedPrompt.reset(); // ssh is gone: its AskPass may end now
    }

    if (wasTerminateRequested())
        code = 0; // the end the application asked for is a clean one
    else if (code == 255 && !remoteExitSeen)
    {
        // What ssh said last, unless the hop failed before the target answered: ssh's own line then
        // only says the hop's connection closed. The hop is named as the application names its lines.
        std::string reason = lastShownLine;
        if (!jump.empty() && !reachedTarget && !hopReason.empty())
        {
            // A hop's worker hands it on, as its last line: the worker that asked for this one as its
            // hop takes it for the reason, so every hop of a chain ends with the first one's words.
            // The reason reaches the user once, as the outermost worker's report below.
            reason = "[" + jump + "] " + hopReason;
            if (servesAsHop)
                (void)velk::writeAll(ferr.get(), HopReasonMark + reason + "\n");
        }
        else if (!connectTried && optionsRefused())
        {
            // ssh's first words name what it refused; its last may only say that it ends.
            code = RefusedOptionsStatus;
            reason = firstShownLine.empty() ? lastShownLine : firstShownLine;
        }
        if (!reason.empty())
            reports->reportLogWithLevel(static_cast<std::int64_t>(LogLevel::Fatal), reason);
    }
    // Gone before the exit is reported: the worker may end as soon as the application has it.
    std::error_code ec;
    std::filesystem::remove_all(privateFolder, ec);
    reports->reportExit(code);
    fin.reset();
    fout.reset();
    ferr.reset();
    markFinished();
}

velk::Expected<void> SshRun::State::takeHandles(RunRequest& request)
{
    fin = std::move(request.fin);
    fout = std::move(request.fout);
    ferr = std::move(request.ferr);
    if (!fin || !fout || !ferr)
        return velk::fail(velk::Error::logic("start ssh", "missing standard input, output or error"));
    // The worker writes to standard error itself; input passes through it only with a terminal.
    for (int fd : {fin.get(), ferr.get()})
        if ((terminal || fd == ferr.get()) && !setNonBlocking(fd))
            return velk::failPosix("prepare the application's handles");
    // ssh writes its output straight into the application's pipe (and, without a terminal, reads its input
    // from one). With a pipe's default 64 KiB, ssh and the application's reader take turns far more often
    // than the data needs, and a stream's pace came to hang on where the scheduler put the two: some runs
    // 10 to 25 % slower than others. Not a pipe, one as large already, or a larger size refused: the
    // handle stays as it was.
    for (int fd : {fout.get(), fin.get()})
    {
        const int size = ::fcntl(fd, F_GETPIPE_SZ);
        if ((fd == fout.get() || !terminal) && size > 0 && size < ApplicationPipeSize)
            (void)::fcntl(fd, F_SETPIPE_SZ, ApplicationPipeSize);
    }
    return {};
}

velk::Expected<void> SshRun::State::makePrivateFolder(const std::filesystem::path& runtimeFolder)
{
    // Only this user can enter it; the pid in its name lets a later worker remove it if this one is
    // ended before it can.
    std::string pattern =
        (runtimeFolder / (std::string(RunFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return velk::failPosix("create " + pattern);
    privateFolder = pattern;
    return {};
}

void SshRun::State::linkJumpProgram(const std::filesystem::path& askPass)
{
    const auto link = privateFolder / JumpProgramName;
    if (!standsUnquoted(link.string()) || !askPass.is_absolute())
        return;
    std::error_code ec;
    std::filesystem::create_symlink(askPass, link, ec);
    if (!ec)
        jumpProgram = link;
}

velk::Expected<void> SshRun::State::openLogFifo()
{
    fifoPath = privateFolder / "log";
    if (::mkfifo(fifoPath.c_str(), 0600) != 0)
        return velk::failPosix("create " + fifoPath.string());
    // Opened for reading and writing, so it never reports end of file before ssh opens it.
    logFifo.reset(::open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!logFifo)
        return velk::failPosix("open " + fifoPath.string());
    return {};
}

velk::Expected<void> SshRun::State::listenForPrompts()
{
    socketPath = privateFolder / "askpass";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.string().size() >= sizeof address.sun_path)
        return velk::fail(
            velk::Error::logic("create the prompt socket", "path too long: " + socketPath.string()));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.string().size());
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0)
        return velk::failPosix("listen on " + socketPath.string());
    return {};
}

velk::Expected<velk::UniqueFd> SshRun::State::openErrorPipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return velk::failPosix("create the standard-error pipe");
    errPipe.reset(fds[0]);
    setNonBlocking(errPipe.get());
    return velk::UniqueFd(fds[1]);
}

velk::Expected<void> SshRun::State::openTerminal(const winsize& gridSize)
{
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return velk::failPosix("open a pseudo-terminal");
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0)
        return velk::failPosix("name the pseudo-terminal");
    slaveName = name;
    if (::ioctl(master.get(), TIOCSWINSZ, &gridSize) != 0)
        return velk::failPosix("size the pseudo-terminal");
    setNonBlocking(master.get());
    return {};
}

velk::Expected<void> SshRun::State::makeEvents()
{
    stopFd.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stopFd)
        return velk::failPosix("create events");
    return {};
}

velk::Expected<void> SshRun::State::writeRunConfig(const std::filesystem::path& sshFolder)
{
    // ssh hands -F on to the ssh of a jump host, so that one reads the same folder.
    configPath = privateFolder / "config";
    velk::UniqueFd config(::open(configPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!config || !velk::writeAll(config.get(), runConfig(sshFolder)))
        return velk::failPosix("write " + configPath.string());
    return {};
}

velk::Expected<void> SshRun::State::spawnSsh(const RunRequest& request, const RunPaths& paths,
                                             velk::UniqueFd errWrite)
{
    environment = request.environment;
    environmentOfSsh = sshEnvironment(request.environment, paths.askPass, socketPath);
    auto envp = pointersTo(environmentOfSsh);
    // ssh runs the ssh of a jump host as the program it was started as.
    std::vector<std::string> arguments{jumpProgram.empty() ? paths.ssh.string() : jumpProgram.string()};
    auto sshArgs = sshArguments(request.arguments, fifoPath, configPath, paths.sshFolder);
    arguments.insert(arguments.end(), sshArgs.begin(), sshArgs.end());
    auto argv = pointersTo(arguments);
    // The same options without the log: ssh -G reads them as the run did, and connects nowhere.
    checkArguments = {paths.ssh.string(), "-G"};
    checkArguments.insert(checkArguments.end(), sshArgs.begin() + 3, sshArgs.end());

    // A new session; with a terminal, its first one (the pty, opened as standard input) becomes the
    // session's controlling terminal.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (terminal)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slaveName.c_str(), O_RDWR, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, fin.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fout.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int spawned = ::posix_spawn(&pid, paths.ssh.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
    {
        pid = -1;
        return velk::failPosix("start " + paths.ssh.string(), spawned);
    }
    pidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // ssh holds its own copies: the application sees the end of output when ssh closes it.
    if (!terminal)
        fin.reset();
    fout.reset();
    return {};
}

void SshRun::State::startThreads(MakePromptKey makeKey)
{
    keyMaking = std::make_unique<PromptKeyMaker>(pid, std::move(makeKey));
    if (terminal)
    {
        input = std::thread([s = this] { s->runInput(); });
    }
    log = std::thread([s = this] { s->runLog(); });
    // The waiter keeps the state alive: the run may be dropped from inside its own last report.
    waiter = std::thread([s = shared_from_this()] { s->runWaiter(); });
}

velk::Expected<std::unique_ptr<SshRun>> SshRun::start(RunRequest request, const RunPaths& paths,
                                                      std::shared_ptr<Reports> reports, MakePromptKey makeKey)
{
    auto state = std::make_shared<State>();
    state->reports = std::move(reports);
    state->terminal = wantsTerminal(request.arguments);
    state->servesAsHop = optionsOf(request.arguments).stdioForward;
    const std::vector<std::function<velk::Expected<void>()>> preparations{
        [&] { return state->takeHandles(request); },
        [&] { return state->makePrivateFolder(paths.runtimeFolder); },
        [&] {
            state->linkJumpProgram(paths.askPass);
            return velk::Expected<void>();
        },
        [&] { return state->openLogFifo(); },
        [&] { return state->listenForPrompts(); },
        [&] { return state->terminal ? state->openTerminal(request.gridSize) : velk::Expected<void>(); },
        [&] { return state->makeEvents(); },
        [&] { return state->writeRunConfig(paths.sshFolder); },
    };
    for (const auto& prepare : preparations)
    {
        if (auto prepared = prepare(); !prepared)
            return velk::fail(prepared.error());
    }
    auto errWrite = state->openErrorPipe();
    if (!errWrite)
        return velk::fail(errWrite.error());
    if (auto spawned = state->spawnSsh(request, paths, std::move(*errWrite)); !spawned)
        return velk::fail(spawned.error());
    state->startThreads(std::move(makeKey));
    return std::unique_ptr<SshRun>(new SshRun(std::move(state)));
}

SshRun::~SshRun()
{
    terminate();
    if (state_->waiter.get_id() == std::this_thread::get_id())
    {
        // Dropped from its own last report: the waiter and the killer hold the state until they end.
        state_->waiter.detach();
        if (state_->killer.joinable())
            state_->killer.detach();
        return;
    }
    state_->waiter.join();
    if (state_->killer.joinable())
        state_->killer.join();
}

void SshRun::changeGridSize(winsize gridSize)
{
    if (state_->master) // without a terminal there is no size to tell
        ::ioctl(state_->master.get(), TIOCSWINSZ, &gridSize);
}

void SshRun::terminate()
{
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->terminateRequested)
        return;
    state_->terminateRequested = true;
    state_->changed.notify_all(); // a wait for the hop's last words ends
    state_->stopSsh();
}

bool SshRun::finished() const { return state_->isFinished(); }

bool SshRun::waitFinished(std::chrono::milliseconds timeout) { return state_->waitFinished(timeout); }

} // namespace worker
