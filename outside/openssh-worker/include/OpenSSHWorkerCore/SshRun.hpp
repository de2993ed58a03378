#pragma once
// One run of the real ssh for the application: ssh on a pseudo-terminal of the worker's own, its
// bytes relayed to and from the application's handles, its -v log read from a private FIFO and
// turned into reports, and its prompts (through AskPass) turned into questions to the application
// whose answers come back sealed for a key made for this run.

#include <OpenSSHWorkerCore/PromptKey.hpp>
#include <VelkCore/Expected.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <sys/ioctl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace worker
{

// Where the run's reports go; the names are those of the application's responder. Calls are made
// one at a time, in the order ssh did things, from the run's own threads (never concurrently).
// It mirrors the IPC protocol's client side so that the run knows nothing of IPC: the worker's main
// forwards each call as a message, and the tests record them without a connection.
class Reports
{
  public:
    virtual ~Reports() = default;

    virtual void reportAuthenticating() = 0;
    virtual void reportJumping() = 0;
    virtual void reportConnected() = 0;
    virtual void reportLogWithLevel(std::int64_t level, std::string content) = 0;
    virtual void reportHostWithHost(std::string host, std::string ip) = 0;
    virtual void reportAuthMethod(std::string method) = 0;
    virtual void reportIdentity(std::string identity) = 0;
    virtual void reportHostKey(std::string hostKey) = 0;
    virtual void reportAlgorithm(std::string algorithm) = 0;
    virtual void reportCipher(std::string cipher, bool ctos) = 0;
    virtual void reportConnectInfoWithHost(std::string host, std::uint16_t port, std::string user) = 0;
    virtual void reportAttempt(std::int64_t attempt) = 0;
    virtual void reportExit(std::int64_t status) = 0;
    // ssh reaches the target through a jump host: the application runs the hop's ssh with `params` and
    // `envs` on `fin` and `fout` (what ssh writes to and reads from the hop) and `ferr`. `jump` names
    // the hop as [user@]host[:port].
    virtual void proxyJump(std::string jump, velk::UniqueFd fin, velk::UniqueFd fout, velk::UniqueFd ferr,
                           std::vector<std::string> params, std::map<std::string, std::string> envs) = 0;

    // `reply` may be called from any thread, at most once: the answer sealed with `publicKey`
    // (security::PublicKey), or none, and whether the user cancelled.
    using AnswerReply = std::function<void(std::optional<std::vector<std::uint8_t>> answer, bool cancelled)>;
    virtual void askPassWithPrompt(std::string prompt, bool echo, std::vector<std::uint8_t> publicKey,
                                   AnswerReply reply) = 0;
};

struct RunRequest
{
    std::vector<std::string> arguments; // ssh's arguments, without the program name
    velk::UniqueFd fin;
    velk::UniqueFd fout;
    velk::UniqueFd ferr;
    winsize gridSize{};
    std::map<std::string, std::string> environment;
};

struct RunPaths
{
    std::filesystem::path ssh;           // the ssh program
    std::filesystem::path askPass;       // the AskPass program
    std::filesystem::path sshFolder;     // the application-group ".ssh" folder: config and known_hosts
    std::filesystem::path runtimeFolder; // where the run's private folder (FIFO, socket) is made
};

class SshRun
{
  public:
    // Starts ssh. On failure nothing is left running, nothing is left in the runtime folder and no
    // report has been made. The run's private folder in `paths.runtimeFolder` is named after this
    // process, so that removeStaleRunFolders can tell when it is left over.
    // `makeKey` makes the key its prompts are answered with, searched for from ssh's first log line.
    [[nodiscard]] static velk::Expected<std::unique_ptr<SshRun>> start(RunRequest request,
                                                                       const RunPaths& paths,
                                                                       std::shared_ptr<Reports> reports,
                                                                       MakePromptKey makeKey);
    SshRun(const SshRun&) = delete;
    SshRun& operator=(const SshRun&) = delete;
    // Ends ssh (as terminate() does) and waits for the run's threads.
    ~SshRun();

    // Any thread. ssh forwards the new size to the remote side.
    void changeGridSize(winsize gridSize);
    // Any thread: SIGTERM, then SIGKILL when ssh is still there after the grace period.
    void terminate();

    // True once reportExit has been sent.
    [[nodiscard]] bool finished() const;
    // Blocks until the run has finished (reportExit sent) or the timeout passed.
    bool waitFinished(std::chrono::milliseconds timeout);

    // Whether ssh will ask for a remote terminal with these arguments: with -t, or for an interactive
    // login; not with -T, a command, a subsystem (-s), -N or -W. Without one, ssh gets the
    // application's handles as its own standard input and output.
    [[nodiscard]] static bool wantsTerminal(const std::vector<std::string>& arguments);

    // Removes the private folders of workers that have ended without removing theirs (killed, or
    // ended with their machine); folders of running workers are left.
    static void removeStaleRunFolders(const std::filesystem::path& runtimeFolder);

    // The arguments ssh is given (without the program name): -v, the log FIFO and, unless the caller
    // names a configuration file, the run's own (runConfig), which the ssh of a jump host reads too.
    // ssh is started under the name of a program in the run's private folder that asks the application
    // for a jump host (jumpParameters), so that ssh itself reads and checks ProxyJump wherever it is set.
    [[nodiscard]] static std::vector<std::string> sshArguments(const std::vector<std::string>& arguments,
                                                               const std::filesystem::path& logFifo,
                                                               const std::filesystem::path& runConfigFile,
                                                               const std::filesystem::path& sshFolder);
    // What the application is asked to run for a jump host, from the arguments ssh gave its implicit
    // ProxyCommand ([-l user] [-p port] [-J hops] [-F file] [-v…] -W host:port host): the same without
    // the -v (the hop's own worker logs), and the hop as [user@]host[:port]. None when they do not end
    // in a host after -W host:port.
    struct JumpParameters
    {
        std::string jump;
        std::vector<std::string> params;
    };
    [[nodiscard]] static std::optional<JumpParameters> jumpParameters(const std::vector<std::string>& given);
    // The run's configuration: the group folder's known_hosts, none of the user's default identities,
    // then the group folder's own "config". Never the user's ~/.ssh.
    [[nodiscard]] static std::string runConfig(const std::filesystem::path& sshFolder);

    static constexpr std::chrono::seconds TerminateGrace{3};
    // The exit status reported when ssh refused its own options or configuration: the same run can only
    // fail the same way again.
    static constexpr std::int64_t RefusedOptionsStatus = 78;

  private:
    struct State;
    explicit SshRun(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

} // namespace worker
