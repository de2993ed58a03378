#pragma once
// One transfer that can run: its model, the state and status line the list shows, the progress of the
// current run and the end of a run. All of it belongs to the main thread.
//
// Launching the sftp worker and ending it are the launcher's (the sessions' OpenSSHLauncher): launch()
// and terminate() are the seam it fills.

#include <VelkTransfersCore/TransferModel.hpp>
#include <VelkTransfersCore/TransferProgress.hpp>

#include <Foundation/Observable.hpp>
#include <Logging/Logging.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velk::transfers
{

enum class TransferState : std::int64_t
{
    started = 0,
    transferring = 1,
    notRunning = 2,
};

inline constexpr std::string_view TransferTaskProgressDidChangeNotificationName =
    "TransferTaskProgressDidChangeNotificationName";
inline constexpr std::string_view TransferTaskLogLabel = "io.velkssh.transfer-task";

class SFTPResponder;

class TransferTask : public TransferProgressDelegate, public std::enable_shared_from_this<TransferTask>
{
  public:
    // What a run hands the launcher.
    struct LaunchRequest
    {
        std::shared_ptr<SFTPResponder> responder;
        std::vector<std::string> arguments;
        velk::UniqueFd fin, fout, ferr;
        std::map<std::string, std::string> environment;
    };

    // `logFolder` is the transfer log folder; the task logs into its own folder inside it.
    static std::shared_ptr<TransferTask> create(TransferModel model, const std::filesystem::path& logFolder);
    ~TransferTask() override;

    // Main thread. Does nothing while a run is going.
    void start(bool resume, std::optional<std::array<double, 4>> animationRect = std::nullopt);
    // Main thread. An upload and a finished download are left alone; `stop` also ends a running
    // download. Rewrites the package of a download.
    velk::Expected<void> pause(bool stop);
    // Main thread: the end of a run, once the worker's connection is gone.
    void processDidEnd();

    // The launcher's part. launch() starts the worker for the run; terminate() ends it (any thread).
    virtual void launch(LaunchRequest request);
    virtual void terminate() {}

    // Logs on the task: its file, and the last error and first critical text of the run.
    void log(logging::Level level, const std::string& text, std::optional<std::string> source = std::nullopt);

    foundation::Observable<TransferState> state{TransferState::notRunning};
    foundation::Observable<std::string> progressMessage;
    foundation::Observable<double> fractionCompleted{0};
    foundation::Observable<bool> isIndeterminate{true};

    [[nodiscard]] TransferModel& model() { return model_; }
    [[nodiscard]] const TransferModel& model() const { return model_; }
    [[nodiscard]] const std::shared_ptr<TransferProgress>& progress() const { return progress_; }
    void setProgressMessage(const std::string& message);

    std::optional<std::int64_t> exitStatus;
    std::optional<std::string> lastErrorMessage;
    std::optional<std::string> fatalMessage;

    // The batch line and "bye" go here: the writing end of the worker's standard input. Never raises
    // SIGPIPE; a worker that is gone drops the line.
    void writeToWorker(const std::string& text);

    // How a failed run tells the user (the notification facade's deliver); none in tests.
    using FailureNotice =
        std::function<void(const TransferTask& task, const std::string& title, const std::string& subtitle)>;
    static void setFailureNotice(FailureNotice notice);

    // TransferProgressDelegate
    void setFractionCompleted(double fraction) override { fractionCompleted.set(fraction); }
    TransferModel& progressModel() override { return model_; }

    void postProgressDidChange(const void* object);

  protected:
    TransferTask(TransferModel model, const std::filesystem::path& logFolder);

  private:
    std::shared_ptr<TransferProgress> makeProgress();
    void finishWithError();
    void finishWithoutError();
    void stopMessage(const TransferProgress& progress);

    TransferModel model_;
    std::shared_ptr<TransferProgress> progress_;
    std::shared_ptr<logging::Handler> fileLogger_;
    velk::UniqueFd stdinWrite_;
    velk::UniqueFd stdoutRead_, stderrRead_;
    std::vector<std::shared_ptr<void>> pipeReaders_;
};

} // namespace velk::transfers
