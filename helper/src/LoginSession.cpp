#include "VelkHelper/LoginSession.hpp"

#include "VelkHelper/Spawn.hpp"

#include <Misc/Account.hpp>
#include <Misc/ShellString.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace helper
{

namespace
{

constexpr cc_t control(char c) { return static_cast<cc_t>(c & 0x1f); }

// Shells that print nothing at login by themselves: a custom command naming one is not hushed.
constexpr std::array<std::string_view, 7> LoginShells{"sh", "bash", "dash", "fish", "zsh", "tcsh", "ksh"};

// Where the login program looks when the environment has no PATH.
constexpr const char* DefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// Our own login stand-in beside this program, when it is there.
std::string defaultLoginProcessName()
{
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
    {
        auto beside = self.parent_path() / "login";
        if (::access(beside.c_str(), X_OK) == 0)
            return beside.string();
    }
    return "login";
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : " ") + words[i];
    return text;
}

struct PseudoTerminal
{
    velk::UniqueFd master;
    velk::UniqueFd slave;
    std::string name;
};

std::optional<PseudoTerminal> openPseudoTerminal(const winsize& gridSize)
{
    PseudoTerminal pty;
    // Close-on-exec from the start: another thread may fork at any moment.
    pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master || ::grantpt(pty.master.get()) < 0 || ::unlockpt(pty.master.get()) < 0)
        return std::nullopt;
    std::array<char, 1024> name{};
    if (::ptsname_r(pty.master.get(), name.data(), name.size()) != 0)
        return std::nullopt;
    pty.name = name.data();
    pty.slave.reset(::open(pty.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave)
        return std::nullopt;
    termios settings = makeDudeves(true);
    if (::tcsetattr(pty.slave.get(), TCSANOW, &settings) < 0 ||
        ::ioctl(pty.slave.get(), TIOCSWINSZ, &gridSize) < 0)
        return std::nullopt;
    return pty;
}

// Reaps `pid` once it has ended: its wait status, or none while it runs.
std::optional<int> reapIfEnded(pid_t pid)
{
    int status = 0;
    pid_t result;
    do
        result = ::waitpid(pid, &status, WNOHANG);
    while (result < 0 && errno == EINTR);
    if (result != pid)
        return std::nullopt;
    return status;
}

// Reaps `pid`, which has ended or is about to; true once it is reaped (or was reaped by someone else).
bool reap(pid_t pid)
{
    int status = 0;
    pid_t result;
    do
        result = ::waitpid(pid, &status, 0);
    while (result < 0 && errno == EINTR);
    return result == pid || (result < 0 && errno == ECHILD);
}

} // namespace

termios makeDudeves(bool utf8)
{
    termios settings{};
    settings.c_iflag = BRKINT | ICRNL | IXON | IXANY | IMAXBEL | (utf8 ? IUTF8 : 0);
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = CS8 | CREAD | HUPCL;
    settings.c_lflag = ECHOKE | ECHOE | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN;
    for (auto& entry : settings.c_cc)
        entry = _POSIX_VDISABLE;
    settings.c_cc[VEOF] = control('D');
    settings.c_cc[VEOL] = _POSIX_VDISABLE;
    settings.c_cc[VEOL2] = _POSIX_VDISABLE;
    settings.c_cc[VERASE] = 0x7f; // DEL
    settings.c_cc[VWERASE] = control('W');
    settings.c_cc[VKILL] = control('U');
    settings.c_cc[VREPRINT] = control('R');
    settings.c_cc[VINTR] = control('C');
    settings.c_cc[VQUIT] = control('\\');
    settings.c_cc[VSUSP] = control('Z');
    settings.c_cc[VSTART] = control('Q');
    settings.c_cc[VSTOP] = control('S');
    settings.c_cc[VLNEXT] = control('V');
    settings.c_cc[VDISCARD] = control('O');
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, B38400);
    ::cfsetospeed(&settings, B38400);
    return settings;
}

std::string currentUserName() { return misc::userName(); }

LoginSession::LoginSession(std::weak_ptr<LoginSessionDelegate> delegate)
    : delegate_(std::move(delegate)), monitorQueue_(dispatch::Queue::serial(
                                          "com.tovane.login-session.monitor-queue", dispatch::QoS::Utility)),
      loginProcessName_(defaultLoginProcessName())
{
}

std::shared_ptr<LoginSession> LoginSession::create(std::weak_ptr<LoginSessionDelegate> delegate)
{
    return std::shared_ptr<LoginSession>(new LoginSession(std::move(delegate)));
}

LoginSession::~LoginSession()
{
    // The master stays open until the hang-up has reached the shell: a shell that reads the end of its
    // terminal first ends as if the user had typed exit, leaving its jobs running.
    auto master = std::make_shared<velk::UniqueFd>();
    {
        std::lock_guard lock(fdMutex_);
        if (opened_ && fd_ >= 0)
            master->reset(fd_);
        fd_ = -1;
        opened_ = false;
    }
    if (pollTimer_)
        pollTimer_->cancel();
    // Nothing else holds the session now, so the tree is ours to move; it is released on the queue
    // that owns it, and the hang-up waits there without blocking anyone.
    monitorQueue_->async([root = std::move(root_), timer = std::move(pollTimer_), child = child_,
                          queue = monitorQueue_, master = std::move(master)]() mutable {
        root.reset();
        timer.reset();
        hangUp(child, queue, std::move(master));
    });
}

bool LoginSession::opened() const
{
    std::lock_guard lock(fdMutex_);
    return opened_;
}

int LoginSession::fd() const
{
    std::lock_guard lock(fdMutex_);
    return fd_;
}

std::pair<int, std::optional<std::string>> LoginSession::open(
    const winsize& gridSize, const std::optional<std::string>& workingDirectory,
    const std::optional<std::string>& customCommand, const Environment& environment)
{
    if (opened() || child_->pid > 0)
        return {0, std::nullopt};

    std::optional<std::string> directory;
    if (workingDirectory)
        directory = misc::resolvedFileURL(misc::expandingTilde(*workingDirectory)).string();

    auto arguments = loginArguments(directory.has_value(), customCommand);
    auto childEnv = childEnvironment(directory, environment);
    std::string searchPath = DefaultSearchPath;
    for (const auto& entry : childEnv)
    {
        if (entry.starts_with("PATH="))
            searchPath = entry.substr(5);
    }

    auto pty = openPseudoTerminal(gridSize);
    if (!pty)
        return {0, std::nullopt};

    SpawnRequest request;
    request.path = findExecutable(loginProcessName_, searchPath).value_or(loginProcessName_);
    request.arguments = std::move(arguments);
    request.environment = std::move(childEnv);
    request.workingDirectory = directory;
    request.controllingTerminal = pty->slave.get();
    request.execFailureName = loginProcessName_;
    auto pid = spawn(request);
    if (!pid)
        return {0, std::nullopt};
    pty->slave.reset();

    ::fcntl(pty->master.get(), F_SETFL, O_NONBLOCK);
    child_->pid = *pid;
    int master;
    {
        std::lock_guard lock(fdMutex_);
        fd_ = master = pty->master.release();
        opened_ = true;
    }
    monitorQueue_->async([weak = weak_from_this(), pid = *pid] {
        if (auto self = weak.lock())
            self->startMonitoring(pid);
    });
    return {master, pty->name};
}

void LoginSession::close()
{
    std::lock_guard lock(fdMutex_);
    if (!opened_)
        return;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    opened_ = false;
}

void LoginSession::startMonitoring(pid_t pid)
{
    monitorQueue_->assertCurrent();
    ProcessTable table(processFiles_);
    root_ = ProcessContext::create(pid, monitorQueue_, weak_from_this(), {}, table);
    // However late this first reading comes (a busy machine), it may find the shell already waiting
    // for input, with nothing left to change: the title it shows is asked for here.
    scheduleTitleUpdate();
    if (child_->reaped)
        return;
    pollTimer_ = dispatch::TimerSource::create(monitorQueue_);
    pollTimer_->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->poll();
    });
    pollTimer_->schedule(dispatch::now() + PollInterval, PollInterval);
    pollTimer_->resume();
}

void LoginSession::poll()
{
    if (!root_ || child_->reaped)
        return;
    ProcessTable table(processFiles_);
    root_->poll(table);
}

void LoginSession::processContextDidChange(ProcessContext& /*context*/) { scheduleTitleUpdate(); }

void LoginSession::processContextDidExit(ProcessContext& context)
{
    monitorQueue_->assertCurrent();
    if (!root_ || context.pid() != root_->pid())
        return;
    int status = W_EXITCODE(255, SIGILL); // no status to be had: read as "ended by a signal"
    if (auto ended = reapIfEnded(context.pid()))
    {
        status = *ended;
        child_->reaped = true;
    }
    if (pollTimer_)
        pollTimer_->cancel();
    if (auto delegate = delegate_.lock())
        delegate->loginSessionDidExit(*this, status);
}

void LoginSession::scheduleTitleUpdate()
{
    monitorQueue_->assertCurrent();
    if (activeProcessHasChanged_)
        return;
    activeProcessHasChanged_ = true;
    monitorQueue_->asyncAfter(TitleDelay, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->updateTitle();
    });
}

void LoginSession::updateTitle()
{
    monitorQueue_->assertCurrent();
    activeProcessHasChanged_ = false;
    pid_t group;
    {
        std::lock_guard lock(fdMutex_);
        if (fd_ < 0)
            return;
        group = ::tcgetpgrp(fd_);
    }
    if (!root_ || group <= 0)
        return;
    auto node = root_->find(group);
    if (!node)
        return;
    if (node == root_)
    {
        if (root_->children().empty())
            return;
        node = root_->children().back();
    }
    std::string title = node->commandArgs();
    if (!node->children().empty())
    {
        auto leaf = node;
        while (!leaf->children().empty())
            leaf = leaf->children().back();
        title += " \u25B8 " + leaf->command();
    }
    if (auto delegate = delegate_.lock())
        delegate->loginSessionDidChangeTitle(*this, title);
}

void LoginSession::hangUp(const std::shared_ptr<Child>& child, const dispatch::QueuePtr& queue,
                          std::shared_ptr<velk::UniqueFd> master)
{
    queue->assertCurrent();
    if (child->pid <= 0 || child->reaped)
        return; // never signal a pid that may belong to someone else by now
    // The login process's group alone, as a terminal's own hang-up reaches it: the login program passes
    // it on to the shell, and the shell to its jobs. A job in a group of its own that the shell leaves
    // alone (disowned) or that ignores the hang-up (nohup) goes on running, as after any terminal closes.
    ::killpg(child->pid, SIGHUP);
    ::killpg(child->pid, SIGCONT); // woken in case it is stopped
    auto deadline = dispatch::now() + HangUpGrace;
    queue->asyncAfter(PollInterval, [child, queue, deadline, master = std::move(master)]() mutable {
        finishHangUp(child, queue, deadline, std::move(master));
    });
}

// The master closes when the last copy of `master` goes: once the login process is reaped.
void LoginSession::finishHangUp(const std::shared_ptr<Child>& child, const dispatch::QueuePtr& queue,
                                dispatch::TimePoint deadline, std::shared_ptr<velk::UniqueFd> master)
{
    queue->assertCurrent();
    if (child->reaped)
        return;
    if (reapIfEnded(child->pid))
    {
        child->reaped = true;
        return;
    }
    // Nothing tells when the login process ends: it is looked at again until the grace time is over.
    if (dispatch::now() < deadline)
    {
        queue->asyncAfter(PollInterval, [child, queue, deadline, master = std::move(master)]() mutable {
            finishHangUp(child, queue, deadline, std::move(master));
        });
        return;
    }
    // It waits for a child that ignores the hang-up. That child may go on, as anything that ignores a
    // hang-up does; the login process is not left waiting for it.
    ::kill(child->pid, SIGKILL);
    child->reaped = reap(child->pid);
}

std::vector<std::string> LoginSession::loginArguments(bool hasWorkingDirectory,
                                                      const std::optional<std::string>& customCommand)
{
    return loginArguments(hasWorkingDirectory, customCommand, currentUserName(),
                          misc::loginShellURL().string());
}

std::vector<std::string> LoginSession::loginArguments(bool hasWorkingDirectory,
                                                      const std::optional<std::string>& customCommand,
                                                      const std::string& user, const std::string& loginShell)
{
    auto [name, words] = splitCustomCommand(customCommand);
    std::string flag = "-pf";
    if (customCommand &&
        std::find(LoginShells.begin(), LoginShells.end(), name.value_or("")) == LoginShells.end())
        flag += "q";
    if (hasWorkingDirectory)
        flag += "l";

    std::vector<std::string> arguments{"login", flag, user};
    if (!hasWorkingDirectory)
    {
        if (words)
            arguments.insert(arguments.end(), words->begin(), words->end());
        return arguments;
    }
    std::string text;
    if (!customCommand)
    {
        auto shellName = std::filesystem::path(loginShell).filename().string();
        text = "exec -la " + misc::shellEscaped(shellName) + " " + misc::shellEscaped(loginShell);
    }
    else
    {
        std::vector<std::string> line{"exec", "-la", name.value_or("")};
        line.insert(line.end(), words->begin(), words->end());
        text = joined(line);
    }
    arguments.insert(arguments.end(), {"/bin/bash", "-c", text});
    return arguments;
}

std::pair<std::optional<std::string>, std::optional<std::vector<std::string>>> LoginSession::
    splitCustomCommand(const std::optional<std::string>& customCommand)
{
    if (!customCommand)
        return {std::nullopt, std::nullopt};
    std::vector<std::string> words;
    std::string_view rest(*customCommand);
    while (!rest.empty())
    {
        auto end = rest.find(' ');
        if (end != 0)
            words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    if (words.empty())
        return {std::string(), std::vector<std::string>()};
    auto name = misc::resolvedFileURL(words[0]).filename().string();
    return {name, words};
}

std::vector<std::string> LoginSession::childEnvironment(const std::optional<std::string>& workingDirectory,
                                                        const Environment& environment)
{
    Environment base;
    for (char** entry = environ; entry && *entry; ++entry)
    {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals != std::string_view::npos)
            base.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return childEnvironment(workingDirectory, environment, base);
}

std::vector<std::string> LoginSession::childEnvironment(const std::optional<std::string>& workingDirectory,
                                                        const Environment& environment,
                                                        const Environment& base)
{
    Environment merged = base;
    for (const auto& [key, value] : environment)
        merged[key] = value;
    if (workingDirectory)
        merged["PWD"] = *workingDirectory;
    else
        merged.erase("PWD");
    std::vector<std::string> entries;
    entries.reserve(merged.size());
    for (const auto& [key, value] : merged)
        entries.push_back(std::string(key).append("=").append(value));
    return entries;
}

} // namespace helper
