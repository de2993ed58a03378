#pragma once
// A terminal tab's local login shell. The helper starts it on a new pseudo-terminal and hands back the
// master side and the device name; from then on the shell's output is read here with back-pressure,
// keystrokes are written without blocking the caller, grid sizes go to the pseudo-terminal, and its modes
// are watched to notice a program reading a password. The helper's reports (title, exit status, launch
// failures) arrive through the DudeveClient exported on the shell's helper connection. Failures show as
// bracketed text inside the terminal.
//
// Queues: "io.velkssh.local.shell-queue" takes the output, the mode checks, write completions, grid sizes
// and the clean-up; "io.velkssh.local.writing.queue" does the writing. The tab's calls come on the main
// thread; its reports go there, except the output, which it receives on the shell queue.

#include <VelkSessions/ShellInterface.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Foundation/MainBundle.hpp>
#include <VelkXPC/Protocols.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace misc
{
class SelfRegulatedHandle;
}

namespace velk::sessions
{

class InputWriter;
class WritingChannel;

class LocalShell final : public ShellInterface, public std::enable_shared_from_this<LocalShell>
{
  public:
    // initialPWD and customCmd go to the helper as they are.
    [[nodiscard]] static std::shared_ptr<LocalShell> create(std::optional<std::string> initialPWD,
                                                            std::optional<std::string> customCmd,
                                                            std::weak_ptr<ShellDelegate> delegate);
    // Terminates the shell. From any thread, its own queue included: nothing here waits for a queue.
    ~LocalShell() override;
    LocalShell(const LocalShell&) = delete;
    LocalShell& operator=(const LocalShell&) = delete;

    [[nodiscard]] std::shared_ptr<ShellDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<ShellDelegate> delegate) override;

    void write(Bytes bytes) override;
    void changeGridSize(winsize gridSize) override;
    bool start(winsize gridSize, std::optional<std::string> termInfo, bool setLocale) override;
    // Main thread, never on the shell queue. Drops the helper connection; the handles are released on the
    // shell queue afterwards (the call does not wait for it).
    void terminate() override;

    [[nodiscard]] const dispatch::QueuePtr& queue() const { return queue_; }
    [[nodiscard]] const dispatch::QueuePtr& writingQueue() const { return writingQueue_; }
    // The login process's wait status as the helper reported it.
    [[nodiscard]] std::optional<std::int32_t> exitStatus() const;

  private:
    friend class DudeveClient;
    struct Handles;

    LocalShell(std::optional<std::string> initialPWD, std::optional<std::string> customCmd,
               std::weak_ptr<ShellDelegate> delegate);

    // Made on first use, then kept.
    xpc::ConnectionPtr connection();
    void invalidateConnection();
    // Shell queue.
    void attach(xpc::FileHandle handle);
    void output(const Bytes& data);
    void checkTerminalModes();
    void applyGridSize(winsize gridSize);
    // Any thread: the text goes to the tab asynchronously, in order, so no queue ever waits for the main
    // thread while the main thread might wait for it.
    void showFailure(std::string text);
    // Helper connection queue: the connection ended.
    void connectionDidEnd();
    // Helper connection queue: the shell's process ended; the session ends once its terminal is attached.
    void processDidExit(std::int32_t status);
    // Stops the reader, closes the channel and the master, each when present. Any thread.
    static void release(Handles handles);
    Handles takeHandles();

    const dispatch::QueuePtr queue_;
    const dispatch::QueuePtr writingQueue_;
    const std::shared_ptr<InputWriter> input_;                // completions on the shell queue
    std::shared_ptr<misc::SelfRegulatedHandle> stdoutHandle_; // shell queue
    const std::optional<std::string> initialPWD_;
    const std::optional<std::string> customCmd_;
    xpc::FileHandle fileHandle_; // shell queue
    // Set once the tab knows how the launch went: a terminal came, or a failure was shown.
    std::atomic<bool> launchSettled_{false};
    bool isPromptingForPassword_ = false; // shell queue

    mutable std::mutex mutex_; // the fields below, shared by the main thread and the queues
    std::weak_ptr<ShellDelegate> delegate_;
    std::optional<std::int32_t> exitStatus_;
    xpc::ConnectionPtr connection_;
    bool attached_ = false;        // the launch's terminal is attached and the tab told
    bool endWhenAttached_ = false; // the process ended before that
};

// The application's side of DudeveClientProtocol, exported on a local shell's helper connection. It does
// not own its shell: a message for a shell that is gone is ignored. Called on the connection's queue.
class DudeveClient final : public velkxpc::DudeveClientProtocol
{
  public:
    explicit DudeveClient(std::weak_ptr<LocalShell> shell) : shell_(std::move(shell)) {}

    // 6.0 and above are accepted; an older helper (or a version that is not a number) has the outdated
    // text shown, then gets no.
    void checkProtocolVersion(double version, std::string description, xpc::Reply<bool> result) override;
    void commandNotFound(std::string command) override;
    void didFailToLaunch() override;
    void didChangeTitle(std::string title) override;
    void didExitWithStatus(std::int32_t status) override;

  private:
    std::weak_ptr<LocalShell> shell_;
};

// What the application adds to the helper's environment for a local shell. "TERM_PROGRAM_VERSION" is the
// bundle's "CFBundleVersion", left out when it has none.
[[nodiscard]] xpc::Dictionary localShellEnvironment(const std::optional<std::string>& termInfo,
                                                    bool setLocale, const foundation::MainBundle& bundle);
[[nodiscard]] xpc::Dictionary localShellEnvironment(const std::optional<std::string>& termInfo,
                                                    bool setLocale);

// The system's message for an error number, or the number in decimal when it has none.
[[nodiscard]] std::string errorText(int error);

} // namespace velk::sessions
