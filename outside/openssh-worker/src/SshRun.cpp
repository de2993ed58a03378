#include <OpenSSHWorkerCore/AskPassWire.hpp>
#include <OpenSSHWorkerCore/LogLine.hpp>
#include <OpenSSHWorkerCore/SshRun.hpp>

#include <Security/Envelope.hpp>
#include <VelkCore/CarefulIo.hpp>

#include <fcntl.h>
#include <poll.h>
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
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

extern char** environ;

namespace worker
{
namespace
{

constexpr std::size_t ChunkSize = 64 * 1024;

bool setNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits until `fd` has `events` or `stopFd` is readable. False when stopped or on error.
bool waitFor(int fd, short events, int stopFd, int timeoutMs = -1)
{
    std::array<pollfd, 2> fds{{{fd, events, 0}, {stopFd, POLLIN, 0}}};
    for (;;)
    {
        int n = ::poll(fds.data(), stopFd >= 0 ? 2 : 1, timeoutMs);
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

// Whether ssh's own options (those before the destination) hold `-F` or `-o NAME=…`.
struct NamedOptions
{
    bool configFile = false;
    std::vector<std::string> settings; // the values of -o, as given
};

NamedOptions optionsOf(const std::vector<std::string>& arguments)
{
    static constexpr std::string_view withValue = "bcDEeFIiJLlmOoPpQRSWw";
    NamedOptions named;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& a = arguments[i];
        if (a == "--")
            break;
        if (a.size() < 2 || a[0] != '-')
            break; // the destination: what follows is the remote command
        for (std::size_t c = 1; c < a.size(); ++c)
        {
            if (withValue.find(a[c]) == std::string_view::npos)
                continue;
            std::string value =
                c + 1 < a.size() ? a.substr(c + 1) : (i + 1 < arguments.size() ? arguments[++i] : "");
            if (a[c] == 'F')
                named.configFile = true;
            else if (a[c] == 'o')
                named.settings.push_back(value);
            break;
        }
    }
    return named;
}

bool setsOption(const NamedOptions& named, std::string_view name)
{
    return std::any_of(named.settings.begin(), named.settings.end(), [&](const std::string& value) {
        return value.size() > name.size() &&
               std::equal(name.begin(), name.end(), value.begin(),
                          [](char x, char y) { return std::tolower(x) == std::tolower(y); }) &&
               (value[name.size()] == '=' || value[name.size()] == ' ');
    });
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

struct SshRun::State : std::enable_shared_from_this<SshRun::State>
{
    std::shared_ptr<Reports> reports;
    velk::UniqueFd master;
    velk::UniqueFd fin, fout, ferr;
    velk::UniqueFd logFifo;  // ssh's -E log
    velk::UniqueFd errPipe;  // ssh's standard error (and that of its proxy commands)
    velk::UniqueFd listener; // AskPass connections
    velk::UniqueFd stopFd;   // eventfd: the input and log threads end
    velk::UniqueFd exitedFd; // eventfd: ssh has ended, the output thread drains and ends
    velk::UniqueFd pidFd;
    std::filesystem::path privateFolder;
    pid_t pid = -1;

    std::thread input, output, log, waiter, killer;
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool terminateRequested = false;

    // Log thread only.
    std::string logPartial, errPartial;
    std::string lastShownLine;
    std::string method;
    std::map<std::string, std::int64_t> attempts;
    std::shared_ptr<security::PrivateKey> key;
    std::vector<std::uint8_t> publicKey;
    bool jumpingReported = false;
    bool remoteExitSeen = false; // the status came from the remote command, not from a failure of ssh

    void runInput();
    void runOutput();
    void runLog();
    void runWaiter();
    void drainLog(int fd, std::string& partial, bool fromErr, bool flush);
    void handleLine(std::string_view line, bool fromErr);
    void handlePrompt(velk::UniqueFd connection);
    void signal(int sig);
};

void SshRun::State::signal(int sig)
{
    if (pidFd)
        ::syscall(SYS_pidfd_send_signal, pidFd.get(), sig, nullptr, 0);
    else if (pid > 0)
        ::kill(pid, sig);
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

void SshRun::State::runOutput()
{
    std::vector<char> buffer(ChunkSize);
    bool exited = false;
    for (;;)
    {
        // After ssh has ended, whatever is still in the terminal is delivered; a descendant that keeps
        // the terminal open does not hold the run.
        if (!waitFor(master.get(), POLLIN, exited ? -1 : exitedFd.get(), exited ? 200 : -1))
        {
            if (exited)
                break;
            exited = true;
            continue;
        }
        ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) // EIO: every holder of the terminal has closed it
            break;
        if (!velk::writeAll(fout.get(), buffer.data(), static_cast<std::size_t>(n)))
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
            lastShownLine = line.text;
    }
    else
    {
        if (!fromErr && line.level == LogLevel::Debug1 && line.text.rfind("Exit status ", 0) == 0)
            remoteExitSeen = true;
        reports->reportLogWithLevel(static_cast<std::int64_t>(line.level), line.text);
    }

    const LogFact& fact = line.fact;
    using K = LogFact::Kind;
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
        case K::Connected: reports->reportConnected(); break;
    }
}

void SshRun::State::drainLog(int fd, std::string& partial, bool fromErr, bool flush)
{
    char buffer[8192];
    for (;;)
    {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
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
}

void SshRun::State::handlePrompt(velk::UniqueFd connection)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid())
        return;
    const velk::IoLimits limits{.timeout = std::chrono::seconds(5)};
    unsigned char header[5];
    if (!velk::readExactly(connection.get(), header, sizeof header, limits))
        return;
    std::uint32_t length = getLength(header + 1);
    if (length > AskPassMaxText)
        return;
    std::string sshPrompt(length, '\0');
    if (!velk::readExactly(connection.get(), sshPrompt.data(), length, limits))
        return;
    auto kind = static_cast<AskKind>(header[0]);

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

    if (!key)
    {
        auto made = security::PrivateKey::generate();
        auto data = made ? made->publicKeyData()
                         : velk::Expected<std::vector<std::uint8_t>>(velk::fail(made.error()));
        if (!data)
        {
            reports->reportLogWithLevel(static_cast<std::int64_t>(LogLevel::Error),
                                        "Cannot make the prompt key: " + data.error().description());
            refuse(connection.get());
            return;
        }
        key = std::make_shared<security::PrivateKey>(std::move(*made));
        publicKey = std::move(*data);
    }

    Prompt prompt = rewordPrompt(sshPrompt, kind == AskKind::Confirm, method == "keyboard-interactive");
    reports->reportAttempt(++attempts[prompt.text]);

    // The reply owns the connection: AskPass waits on it until the answer comes or the run ends.
    auto held = std::make_shared<velk::UniqueFd>(std::move(connection));
    auto sealKey = key;
    reports->askPassWithPrompt(
        prompt.text, prompt.echo, publicKey,
        [held, sealKey, refuse](std::optional<std::vector<std::uint8_t>> answer, bool) {
            if (!held->valid())
                return;
            velk::UniqueFd fd = std::move(*held);
            if (!answer)
                return refuse(fd.get());
            auto plain = sealKey->decrypt(*answer);
            if (!plain || plain->size() > AskPassMaxText ||
                std::find(plain->bytes().begin(), plain->bytes().end(), '\n') != plain->bytes().end())
                return refuse(fd.get());
            unsigned char reply[5] = {static_cast<unsigned char>(AskStatus::Answered)};
            putLength(reply + 1, static_cast<std::uint32_t>(plain->size()));
            if (velk::writeAll(fd.get(), reply, sizeof reply))
                (void)velk::writeAll(fd.get(), plain->data(), plain->size());
        });
}

void SshRun::State::runLog()
{
    for (;;)
    {
        std::array<pollfd, 4> fds{{{logFifo.get(), POLLIN, 0},
                                   {errPipe.get(), POLLIN, 0},
                                   {listener.get(), POLLIN, 0},
                                   {stopFd.get(), POLLIN, 0}}};
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        // Log lines first: ssh writes a line before it starts AskPass, so the reports a prompt
        // depends on (destination, method) are out before the prompt.
        drainLog(logFifo.get(), logPartial, false, false);
        drainLog(errPipe.get(), errPartial, true, false);
        if (fds[2].revents & POLLIN)
        {
            int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                handlePrompt(velk::UniqueFd(fd));
        }
        if (fds[3].revents & POLLIN)
            break;
    }
    drainLog(logFifo.get(), logPartial, false, true);
    drainLog(errPipe.get(), errPartial, true, true);
}

void SshRun::State::runWaiter()
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    signalFd(exitedFd.get());
    output.join();
    signalFd(stopFd.get());
    input.join();
    log.join();

    std::int64_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    bool asked;
    {
        std::lock_guard lock(mutex);
        asked = terminateRequested;
    }
    if (asked)
        code = 0; // the end the application asked for is a clean one
    else if (code == 255 && !remoteExitSeen && !lastShownLine.empty())
        reports->reportLogWithLevel(static_cast<std::int64_t>(LogLevel::Fatal), lastShownLine);
    reports->reportExit(code);
    fin.reset();
    fout.reset();
    ferr.reset();

    std::error_code ec;
    std::filesystem::remove_all(privateFolder, ec);
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
}

velk::Expected<std::unique_ptr<SshRun>> SshRun::start(RunRequest request, const RunPaths& paths,
                                                      std::shared_ptr<Reports> reports)
{
    auto state = std::make_shared<State>();
    state->reports = std::move(reports);
    state->fin = std::move(request.fin);
    state->fout = std::move(request.fout);
    state->ferr = std::move(request.ferr);
    for (int fd : {state->fin.get(), state->fout.get(), state->ferr.get()})
        if (fd < 0 || !setNonBlocking(fd))
            return velk::fail(velk::Error::logic("start ssh", "missing standard input, output or error"));

    // The private folder holds the log FIFO and the AskPass socket; only this user can enter it.
    std::string pattern = (paths.runtimeFolder / "velk-openssh-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return velk::failPosix("create " + pattern);
    state->privateFolder = pattern;
    struct RemoveOnFailure
    {
        State* state;
        bool armed = true;
        ~RemoveOnFailure()
        {
            std::error_code ec;
            if (armed)
                std::filesystem::remove_all(state->privateFolder, ec);
        }
    } cleanup{state.get()};

    std::filesystem::path fifoPath = state->privateFolder / "log";
    if (::mkfifo(fifoPath.c_str(), 0600) != 0)
        return velk::failPosix("create " + fifoPath.string());
    // Opened for reading and writing, so it never reports end of file before ssh opens it.
    state->logFifo.reset(::open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!state->logFifo)
        return velk::failPosix("open " + fifoPath.string());

    std::filesystem::path socketPath = state->privateFolder / "askpass";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.string().size() >= sizeof address.sun_path)
        return velk::fail(
            velk::Error::logic("create the prompt socket", "path too long: " + socketPath.string()));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.string().size());
    state->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!state->listener ||
        ::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(state->listener.get(), 8) != 0)
        return velk::failPosix("listen on " + socketPath.string());

    int errFds[2];
    if (::pipe2(errFds, O_CLOEXEC) != 0)
        return velk::failPosix("create the standard-error pipe");
    state->errPipe.reset(errFds[0]);
    velk::UniqueFd errWrite(errFds[1]);
    setNonBlocking(state->errPipe.get());

    state->master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!state->master || ::grantpt(state->master.get()) != 0 || ::unlockpt(state->master.get()) != 0)
        return velk::failPosix("open a pseudo-terminal");
    char slaveName[128];
    if (::ptsname_r(state->master.get(), slaveName, sizeof slaveName) != 0)
        return velk::failPosix("name the pseudo-terminal");
    if (::ioctl(state->master.get(), TIOCSWINSZ, &request.gridSize) != 0)
        return velk::failPosix("size the pseudo-terminal");
    setNonBlocking(state->master.get());

    state->stopFd.reset(::eventfd(0, EFD_CLOEXEC));
    state->exitedFd.reset(::eventfd(0, EFD_CLOEXEC));
    if (!state->stopFd || !state->exitedFd)
        return velk::failPosix("create events");

    // ssh's environment: what the application gave, the prompt channel, and what ssh needs to find
    // programs and its user when the application gave none.
    auto environment = request.environment;
    environment["SSH_ASKPASS"] = paths.askPass.string();
    environment["SSH_ASKPASS_REQUIRE"] = "force";
    environment[std::string(AskPassSocketVariable)] = socketPath.string();
    for (const char* inherited : {"PATH", "HOME", "USER", "LOGNAME"})
        if (const char* value = ::getenv(inherited); value != nullptr && !environment.count(inherited))
            environment[inherited] = value;
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : environment)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{paths.ssh.string()};
    // ssh hands -F on to the ssh of a jump host, so that one reads the same folder.
    std::filesystem::path configPath = state->privateFolder / "config";
    {
        velk::UniqueFd config(::open(configPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        std::string text = runConfig(paths.sshFolder);
        if (!config || !velk::writeAll(config.get(), text))
            return velk::failPosix("write " + configPath.string());
    }
    auto sshArgs = sshArguments(request.arguments, fifoPath, configPath, paths.sshFolder);
    argStrings.insert(argStrings.end(), sshArgs.begin(), sshArgs.end());
    std::vector<char*> argv;
    for (auto& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // A new session whose first terminal (the pty, opened as standard input) becomes its controlling one.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slaveName, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int spawned = ::posix_spawn(&state->pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return velk::failPosix("start " + paths.ssh.string(), spawned);
    errWrite.reset();
    state->pidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0)));

    cleanup.armed = false;
    state->input = std::thread([s = state.get()] { s->runInput(); });
    state->output = std::thread([s = state.get()] { s->runOutput(); });
    state->log = std::thread([s = state.get()] { s->runLog(); });
    // The waiter keeps the state alive: the run may be dropped from inside its own last report.
    state->waiter = std::thread([s = state] { s->runWaiter(); });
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

void SshRun::changeGridSize(winsize gridSize) { ::ioctl(state_->master.get(), TIOCSWINSZ, &gridSize); }

void SshRun::terminate()
{
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->terminateRequested)
        return;
    state_->terminateRequested = true;
    state_->signal(SIGTERM);
    state_->killer = std::thread([s = state_] {
        std::unique_lock held(s->mutex);
        if (!s->changed.wait_for(held, TerminateGrace, [&] { return s->finished; }))
            s->signal(SIGKILL);
    });
}

bool SshRun::finished() const
{
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

bool SshRun::waitFinished(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->finished; });
}

} // namespace worker
