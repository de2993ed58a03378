#pragma once
// One local shell for one application connection: a new pseudo-terminal, the login program on its
// slave side (the user's shell or a custom command below it), the process tree that names the
// terminal's foreground job, the login process's exit status, and the hang-up when it goes.

#include "VelkHelper/ProcessContext.hpp"

#include <Dispatch/Dispatch.hpp>
#include <Dispatch/Source.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace helper
{

class LoginSession;

// Called on the session's monitor queue.
class LoginSessionDelegate
{
  public:
    virtual ~LoginSessionDelegate() = default;
    virtual void loginSessionDidChangeTitle(LoginSession& session, const std::string& title) = 0;
    // A wait status as waitpid gives it.
    virtual void loginSessionDidExit(LoginSession& session, int status) = 0;
};

// The terminal settings of a new session: canonical input with echo and signals, UTF-8 input when
// asked, 38400 baud. Linux has no delayed-suspend or status character: those entries do not exist.
[[nodiscard]] termios makeDudeves(bool utf8);

class LoginSession final : public ProcessContextDelegate, public std::enable_shared_from_this<LoginSession>
{
  public:
    using Environment = std::map<std::string, std::string>;

    // Reports a foreground change at most this often, this long after the first change of a burst.
    static constexpr auto TitleDelay = std::chrono::nanoseconds(std::chrono::seconds(1)) / 15;
    // How often /proc is read for forks and execs, and a hung-up login process looked at.
    static constexpr auto PollInterval = std::chrono::milliseconds(100);
    // How long the login process has to end after the hang-up before it is killed.
    static constexpr auto HangUpGrace = std::chrono::seconds(3);

    // Starts nothing. The session must live in a shared pointer (reports hold it weakly).
    static std::shared_ptr<LoginSession> create(std::weak_ptr<LoginSessionDelegate> delegate);
    // Teardown: hands the login process and the master to the monitor queue, which hangs up the login
    // process's group, kills the login process if it has not ended after the grace time, reaps it, and
    // then closes the master; never blocks. Processes of other groups (a shell's disowned jobs) and those
    // that ignore the hang-up (nohup) are left running.
    ~LoginSession() override;
    LoginSession(const LoginSession&) = delete;
    LoginSession& operator=(const LoginSession&) = delete;

    // Any thread, but one at a time (the connection's queue). The pty master (owned by the session) and
    // the slave's device name; (0, none) on failure or when already open.
    std::pair<int, std::optional<std::string>> open(const winsize& gridSize,
                                                    const std::optional<std::string>& workingDirectory,
                                                    const std::optional<std::string>& customCommand,
                                                    const Environment& environment);
    // Closes the master once.
    void close();

    [[nodiscard]] bool opened() const;
    [[nodiscard]] int fd() const;
    // The login process, 0 before a successful open.
    [[nodiscard]] pid_t loginPid() const { return child_->pid; }
    [[nodiscard]] const dispatch::QueuePtr& monitorQueue() const { return monitorQueue_; }

    // The program the child executes, looked up along the child environment's PATH when it holds no
    // slash. Our own stand-in beside the helper when there is one, else "login".
    [[nodiscard]] const std::string& loginProcessName() const { return loginProcessName_; }
    void setLoginProcessName(std::string name) { loginProcessName_ = std::move(name); }

    // The child's argument list, argv[0] "login" included.
    [[nodiscard]] static std::vector<std::string> loginArguments(
        bool hasWorkingDirectory, const std::optional<std::string>& customCommand);
    [[nodiscard]] static std::vector<std::string> loginArguments(
        bool hasWorkingDirectory, const std::optional<std::string>& customCommand, const std::string& user,
        const std::string& loginShell);
    // The command's program name and its words split at blanks.
    [[nodiscard]] static std::pair<std::optional<std::string>, std::optional<std::vector<std::string>>>
    splitCustomCommand(const std::optional<std::string>& customCommand);
    // "KEY=value" texts: this process's environment with `environment` over it and PWD set to the
    // working directory, or removed without one.
    [[nodiscard]] static std::vector<std::string> childEnvironment(
        const std::optional<std::string>& workingDirectory, const Environment& environment);
    [[nodiscard]] static std::vector<std::string> childEnvironment(
        const std::optional<std::string>& workingDirectory, const Environment& environment,
        const Environment& base);

    // ProcessContextDelegate, on the monitor queue.
    void processContextDidChange(ProcessContext& context) override;
    void processContextDidExit(ProcessContext& context) override;

    // On the monitor queue.
    void scheduleTitleUpdate();
    void updateTitle();
    [[nodiscard]] const std::shared_ptr<ProcessContext>& root() const { return root_; }

  private:
    // The login process as far as signals go: its pid may be used only until it is reaped. Confined to
    // the monitor queue after open.
    struct Child
    {
        pid_t pid = 0;
        bool reaped = false;
    };

    explicit LoginSession(std::weak_ptr<LoginSessionDelegate> delegate);
    void startMonitoring(pid_t pid);
    void poll();
    static void hangUp(const std::shared_ptr<Child>& child, const dispatch::QueuePtr& queue,
                       std::shared_ptr<velk::UniqueFd> master);
    static void finishHangUp(const std::shared_ptr<Child>& child, const dispatch::QueuePtr& queue,
                             dispatch::TimePoint deadline, std::shared_ptr<velk::UniqueFd> master);

    std::weak_ptr<LoginSessionDelegate> delegate_;
    dispatch::QueuePtr monitorQueue_;
    std::string loginProcessName_;

    mutable std::mutex fdMutex_; // the master is read by the monitor queue (foreground group)
    int fd_ = -1;
    bool opened_ = false;

    std::shared_ptr<Child> child_ = std::make_shared<Child>();
    // Monitor queue only:
    std::shared_ptr<ProcessContext> root_;
    ProcessFiles processFiles_; // what one poll leaves open for the next
    std::shared_ptr<dispatch::TimerSource> pollTimer_;
    bool activeProcessHasChanged_ = false;
};

// The name of the current user (the account of the real user id); "" when it has none.
[[nodiscard]] std::string currentUserName();

} // namespace helper
