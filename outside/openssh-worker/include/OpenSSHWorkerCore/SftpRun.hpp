#pragma once
// One sftp run of the worker: an SFTP version 3 client of our own over the ssh transport that the
// application starts for it (connectHostWithFin:…). Batch lines ("get", "put", "bye") arrive on the
// run's standard input; every report comes from the bytes this client moved.
//
// Our own client instead of the real sftp: batch-mode sftp shows no meter and turns on BatchMode (which
// would stop the transport's prompts), its interactive meter needs a terminal and rounds to kilobytes
// once a second, and it reports neither folder totals, nor a resume offset, nor a result per command.

#include <OpenSSHWorkerCore/SshRun.hpp>

#include <VelkCore/Expected.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace worker
{

// The command codes the application knows results of.
enum class SftpCommandCode : std::int64_t
{
    Get = 6,
    Put = 16,
    Reget = 19,
    Reput = 21,
};

// What a transfer moves, as the application stores it.
enum class SftpFileType : std::int64_t
{
    Regular = 0,
    Folder = 1,
};

// Where an sftp run's reports go, named after the application's responder. Calls come from the run's
// own threads, one at a time, in the order things happened.
class SftpReports
{
  public:
    virtual ~SftpReports() = default;

    virtual void reportConnected() = 0;
    virtual void reportExit(std::int64_t status) = 0;
    // Level 1 only for a line that ends the run; 2 for errors that may not.
    virtual void reportLogWithLevel(std::int64_t level, std::string content) = 0;
    // Asks the application for the transport: ssh reads `fin`, writes `fout` and `ferr`. The run keeps
    // its own ends; the given ones are the application's to close once ssh has them.
    virtual void connectHostWithFin(velk::UniqueFd fin, velk::UniqueFd fout, velk::UniqueFd ferr,
                                    std::vector<std::string> args,
                                    std::map<std::string, std::string> envs) = 0;
    virtual void reportInitializeWithFilePath(std::string path, std::int64_t type) = 0;
    virtual void reportFinalizeWithCommand(std::int64_t command, bool result) = 0;
    virtual void reportIncreaseWithTotalSize(std::uint64_t totalSize) = 0;
    virtual void reportStartProgressWithFilePath(std::string path, std::int64_t totalSize,
                                                 std::int64_t offset) = 0;
    virtual void reportUpdateProgressWithTransferred(std::int64_t transferred, std::int64_t throughput) = 0;
    virtual void reportStopProgress() = 0;
};

// One batch line, read with sftp's quoting: blanks separate words; "…" and '…' group them; a backslash
// takes the next character as it is (inside double quotes too).
struct BatchCommand
{
    std::string verb;              // "get", "put", "reget", "reput", "bye", …
    std::string flags;             // the letters of the leading "-…" words, e.g. "aR"
    std::vector<std::string> args; // the paths
};
[[nodiscard]] velk::Expected<BatchCommand> parseBatchLine(std::string_view line);

// The ssh arguments of the transport, as the real sftp would give its ssh: forwardings off, the
// profile's options, "-s -- host sftp". Fails for arguments that are no sftp options or no destination.
[[nodiscard]] velk::Expected<std::vector<std::string>> sftpTransportArguments(
    const std::vector<std::string>& sftpArguments);

class SftpRun
{
  public:
    // Starts the run's thread; it asks for the transport at once. The request's fin carries the batch
    // lines; fout and ferr are kept open for the run (the client writes nothing there).
    [[nodiscard]] static velk::Expected<std::unique_ptr<SftpRun>> start(RunRequest request,
                                                                        std::shared_ptr<SftpReports> reports);
    SftpRun(const SftpRun&) = delete;
    SftpRun& operator=(const SftpRun&) = delete;
    // Ends the run (as terminate() does) and waits for it.
    ~SftpRun();

    // Any thread: stops the transfer; the run ends cleanly (exit 0) with the file's exact prefix kept,
    // within TransportGrace of the transfer's stop even when the transport does not end (its server
    // still sending): that one is left to the application, which started it.
    void terminate();
    static constexpr std::chrono::milliseconds TransportGrace{500};
    [[nodiscard]] bool finished() const;
    bool waitFinished(std::chrono::milliseconds timeout);

    // Why a local item cannot serve the transfer: an upload's item must be readable, a download's
    // folder writable. Empty when it can.
    [[nodiscard]] static std::optional<std::string> holdLocalItem(const std::string& path);

  private:
    struct State;
    explicit SftpRun(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace worker
