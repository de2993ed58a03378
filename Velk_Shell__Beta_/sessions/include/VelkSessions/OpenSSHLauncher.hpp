#pragma once
// Every OpenSSH worker is started the same way: connect to the helper's service and ask it for an ssh or
// sftp worker; the helper checks our protocol version, starts the worker and relays its endpoint; we
// connect to that endpoint, offer the responder and hand the worker its arguments, handles, grid size and
// environment. When the worker connection ends, the helper connection is dropped too, and the launcher is
// told once, through helperConnectionDidInvalidate(), off the main thread.
//
// OpenSSHLauncher is the base of every class that runs a worker. It is always owned by a shared_ptr:
// every handler and the exported client hold it weakly, so a launcher released mid-launch skips the
// pending steps and leaves no worker behind.

#include <VelkXPC/Protocols.hpp>

#include <Logging/Logging.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::profiles
{
class VelkPreferences;
}

namespace velk::sessions
{

// Connections to the helper's named service (here and for local shells).
struct VelkHelperConnection
{
    // On the main thread, first gives the helper starter its chance: a helper that died is started
    // again before the connection is made.
    [[nodiscard]] static xpc::ConnectionPtr toMachService(std::string_view name = velkxpc::HelperServiceName);
    // What starts the helper when its service does not answer (the application's login item; it
    // returns at once while a helper serves). Main thread. Unset: nothing is started, and a session
    // without a helper fails.
    static void setHelperStarter(std::function<void()> starter);
};

class OpenSSHClientDelegate
{
  public:
    virtual ~OpenSSHClientDelegate() = default;
    // The description text the helper sent with its protocol version.
    virtual void didCheckHelperVersion(const std::string& description) = 0;
    virtual void didFailToLaunch(const std::string& message) = 0;
};

// Exported to the helper for the handshake and the endpoint relay; called on the helper connection's queue.
class OpenSSHClient final : public velkxpc::OpenSSHClientProtocol
{
  public:
    using ReplyBlock = std::function<void(xpc::Endpoint)>;
    OpenSSHClient(std::weak_ptr<OpenSSHClientDelegate> delegate, ReplyBlock replyBlock);

    // Helpers of protocol version 6.0 and above are accepted; the reply is always sent.
    void checkProtocolVersion(double version, std::string description, xpc::Reply<bool> result) override;
    void didFailToLaunchWithError(std::string message) override;
    void didLaunchWithEndpoint(xpc::Endpoint endpoint) override;

  private:
    std::weak_ptr<OpenSSHClientDelegate> delegate_;
    ReplyBlock replyBlock_;
};

// The lowest helper protocol version the application works with.
inline constexpr double MinimumHelperProtocolVersion = 6.0;
// "Version outdated, …" with the helper download page.
[[nodiscard]] std::string outdatedHelperMessage();

// What the worker reports to: an sftp responder makes an sftp launch, an ssh responder an ssh launch.
using Responder =
    std::variant<std::shared_ptr<velkxpc::SSHResponding>, std::shared_ptr<velkxpc::SFTPResponding>>;

class OpenSSHLauncher : public OpenSSHClientDelegate, public std::enable_shared_from_this<OpenSSHLauncher>
{
  public:
    using LogCallback = std::function<void(logging::Level, const std::string&)>;

    // Releasing a launcher invalidates its worker connection, then its helper connection.
    ~OpenSSHLauncher() override;
    OpenSSHLauncher(const OpenSSHLauncher&) = delete;
    OpenSSHLauncher& operator=(const OpenSSHLauncher&) = delete;

    // Main thread. The outcome arrives later through run(), didFailToLaunch() or
    // helperConnectionDidInvalidate(). Absent handles are nil.
    void launch(Responder responder, xpc::Strings args, xpc::FileHandle fin, xpc::FileHandle fout,
                xpc::FileHandle ferr, winsize gridSize, xpc::Dictionary environ);

    // Main thread. Asks a connected worker to terminate; without a worker connection it drops the helper
    // connection, which cancels a launch under way.
    virtual void terminate();
    // Once the helper connection is invalidated and cleared: on its queue, never the main thread.
    virtual void helperConnectionDidInvalidate();
    // The worker connection's proxy as an sftp service, when there is one that offers it.
    [[nodiscard]] virtual std::optional<xpc::TypedProxy<velkxpc::SFTPServiceProtocol>> sftpService() const;
    // With the worker's endpoint, on the queue the helper's relay arrived on.
    virtual void run(Responder responder, xpc::Endpoint endpoint, xpc::Strings args, xpc::FileHandle fin,
                     xpc::FileHandle fout, xpc::FileHandle ferr, winsize gridSize, xpc::Dictionary environ);
    // Helper connection queue. Does nothing here.
    void didCheckHelperVersion(const std::string& description) override;
    // Logs the text as critical, then invalidates the helper connection.
    void didFailToLaunch(const std::string& message) override;

    // Where the launcher's own failures are logged; set by the subclass after construction.
    void setLogCallback(LogCallback callback);

    [[nodiscard]] xpc::ConnectionPtr helperConnection() const;
    [[nodiscard]] xpc::ConnectionPtr connection() const;
    [[nodiscard]] bool closeFilesAfterLaunch() const { return closeFilesAfterLaunch_; }

  protected:
    // closeFilesAfterLaunch: the worker gets the only copies of the handles that matter, so ours are
    // closed once they are sent.
    explicit OpenSSHLauncher(bool closeFilesAfterLaunch);

    void log(logging::Level level, const std::string& text) const;

  private:
    // While the launcher lives, an interrupted connection is given up: nothing more is sent on it.
    void giveUpWhenInterrupted(const xpc::ConnectionPtr& connection);
    // The connection's proxy; a message that cannot be sent is logged as critical and, while the
    // launcher lives, its connection given up.
    xpc::RemoteProxy proxyGivingUpOnFailure(const xpc::ConnectionPtr& connection);
    void invalidateHelperConnection() const;
    void invalidateConnection() const;
    // Clears the field only while it still holds that connection: a later launch's is left alone.
    void clearHelperConnection(const xpc::Connection* which);
    void clearConnection(const xpc::Connection* which);

    // Set on the main thread and on the helper connection's queue, cleared on the connections' queues,
    // read everywhere: one lock, never held while a connection is called.
    mutable std::mutex mutex_;
    xpc::ConnectionPtr helperConnection_;
    xpc::ConnectionPtr connection_;
    LogCallback logCallback_;
    const bool closeFilesAfterLaunch_;
};

// The environment of a worker: nothing of our own environment but what is listed here.
[[nodiscard]] xpc::Dictionary openSSHEnvironment(bool setLocale, const std::optional<std::string>& termInfo);
// The same with the agent socket from `preferences`.
[[nodiscard]] xpc::Dictionary openSSHEnvironment(bool setLocale, const std::optional<std::string>& termInfo,
                                                 const profiles::VelkPreferences& preferences);
// The names of the environment ssh runs with in a worker: what openSSHEnvironment gives, with the locale,
// and what the worker adds for its prompts and to find programs and its user.
[[nodiscard]] std::vector<std::string> workerEnvironmentNames();
// The askpass program named in "SSH_ASKPASS": "AskPass" in libexec/velk-shell/, found from our executable.
[[nodiscard]] std::string askPassPath();

// 70 en dashes (U+2013), logged at the start of a run.
inline constexpr std::string_view SessionLogSeparator =
    "––––––––––––––––––––––––––––––––––––––––––––––––––––––––––––––––––––––";

// The commands an sftp worker reports.
enum class SFTPCommand : std::int64_t
{
    I_CHDIR = 1,
    I_CHGRP = 2,
    I_CHMOD = 3,
    I_CHOWN = 4,
    I_DF = 5,
    I_GET = 6,
    I_HELP = 7,
    I_LCHDIR = 8,
    I_LINK = 9,
    I_LLS = 10,
    I_LMKDIR = 11,
    I_LPWD = 12,
    I_LS = 13,
    I_LUMASK = 14,
    I_MKDIR = 15,
    I_PUT = 16,
    I_PWD = 17,
    I_QUIT = 18,
    I_REGET = 19,
    I_RENAME = 20,
    I_REPUT = 21,
    I_RM = 22,
    I_RMDIR = 23,
    I_SHELL = 24,
    I_SYMLINK = 25,
    I_VERSION = 26,
    I_PROGRESS = 27,
};
// 1 to 27 give their command, anything else none.
[[nodiscard]] std::optional<SFTPCommand> sftpCommand(std::int64_t rawValue);

// The logging shared by the SSH session and the transfer task. Conformers are owned by shared_ptr and
// give a weak reference to themselves; the two message fields are written on the main thread only.
class OpenSSHLogging
{
  public:
    virtual ~OpenSSHLogging() = default;
    [[nodiscard]] virtual const logging::Logger* logger() const = 0;
    [[nodiscard]] virtual std::optional<std::string> lastErrorMessage() const = 0;
    virtual void setLastErrorMessage(std::optional<std::string> message) = 0;
    [[nodiscard]] virtual std::optional<std::string> fatalMessage() const = 0;
    virtual void setFatalMessage(std::optional<std::string> message) = 0;
    [[nodiscard]] virtual std::weak_ptr<OpenSSHLogging> loggingReference() = 0;

    // Any thread. To the logger (with `source`, empty for the default), and: an error replaces
    // lastErrorMessage (asynchronously on the main thread); the first critical of an attempt sets
    // fatalMessage (synchronously on the main thread). Messages of only white space change neither.
    void log(logging::Level level, const std::string& message, std::string source = {});
};

} // namespace velk::sessions
