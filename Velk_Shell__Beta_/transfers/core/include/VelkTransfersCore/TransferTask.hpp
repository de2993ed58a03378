#pragma once
// One transfer that can run: its model, the state and status line the list shows, the progress of the
// current run and the end of a run. All of it belongs to the main thread. The task is the launcher of
// its sftp worker and logs into its own rotating file.

#include <VelkTransfersCore/TransferModel.hpp>
#include <VelkTransfersCore/TransferProgress.hpp>

#include <VelkSessions/OpenSSHLauncher.hpp>

#include <Foundation/Observable.hpp>
#include <Logging/Logging.hpp>
#include <Logging/RotatingFileHandler.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <array>
#include <chrono>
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
class IdleClosingLog;

class TransferTask : public sessions::OpenSSHLauncher,
                     public sessions::OpenSSHLogging,
                     public TransferProgressDelegate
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

    // Values of the profile a run would use that the user never allowed here, asked about before it starts.
    struct AllowanceRequest
    {
        bool loosenedChecks = false; // else commands that would run on this computer
        std::string hostName;
        std::vector<profiles::LocalCommand> values;
    };
    // Shows the question and calls `reply` once, on the main thread, true to go on. The application
    // installs a dialog; without one nothing unallowed runs. Main thread.
    using AllowanceQuestion = std::function<void(const AllowanceRequest&, std::function<void(bool)> reply)>;
    static void setAllowanceQuestion(AllowanceQuestion question);

    // `logFolder` is the transfer log folder; the task logs into its own folder inside it.
    static std::shared_ptr<TransferTask> create(TransferModel model, const std::filesystem::path& logFolder);
    ~TransferTask() override;

    // Main thread. Does nothing while a run is going or a question about it is open. Every start and
    // resume reads the profile as it is now and first asks about what it would run or loosen that was
    // never allowed.
    void start(bool resume, std::optional<std::array<double, 4>> animationRect = std::nullopt);
    // Main thread. An upload and a finished download are left alone; `stop` also ends a running
    // download. Rewrites the package of a download.
    velk::Expected<void> pause(bool stop);
    // Main thread: the end of a run, once the worker's connection is gone.
    void processDidEnd();
    // Main thread. The status line a run stopped now leaves: "Stopped" before a size is known, else
    // what was done with "— stopped", without a rate or a time left.
    [[nodiscard]] std::string stoppedStatus() const;

    // At most this many workers run at once, so that an upload of many files neither exhausts the
    // descriptors nor asks the helper for more connections than it serves one process. Later starts wait
    // in their rows, "Waiting to start", and begin in the order they were made as earlier runs end; Stop
    // takes a waiting task out of the line.
    static constexpr std::size_t MaxConcurrentRuns = 4;
    // Main thread: started, but waiting for a run to end before its worker is launched.
    [[nodiscard]] bool isWaiting() const { return waiting_; }

    // Starts the sftp worker for the run (tests put their own worker here).
    virtual void launchWorker(LaunchRequest request);

    // Main thread: Stop. The worker is asked to end the run; one that has not ended after StopGrace
    // (its transport waiting for a server, or the worker itself stuck) is cut off, so that the run
    // ends whatever the server does. The run ends as stopped, unless it had failed before the stop: a
    // worker's refusal is logged as critical and then stops the run, which ends failed with that text.
    void terminate() override;
    static constexpr std::chrono::milliseconds StopGrace{1500};

    // OpenSSHLauncher: the end of a run (off the main thread) and the helper's description.
    void helperConnectionDidInvalidate() override;
    void didCheckHelperVersion(const std::string& description) override;

    // OpenSSHLogging
    [[nodiscard]] const logging::Logger* logger() const override { return &logger_; }
    [[nodiscard]] std::optional<std::string> lastErrorMessage() const override { return lastErrorMessage_; }
    void setLastErrorMessage(std::optional<std::string> message) override
    {
        lastErrorMessage_ = std::move(message);
    }
    [[nodiscard]] std::optional<std::string> fatalMessage() const override { return fatalMessage_; }
    void setFatalMessage(std::optional<std::string> message) override { fatalMessage_ = std::move(message); }
    [[nodiscard]] std::weak_ptr<sessions::OpenSSHLogging> loggingReference() override;
    using sessions::OpenSSHLogging::log;

    [[nodiscard]] std::shared_ptr<TransferTask> sharedTask();

    foundation::Observable<TransferState> state{TransferState::notRunning};
    foundation::Observable<std::string> progressMessage;
    foundation::Observable<double> fractionCompleted{0};
    foundation::Observable<bool> isIndeterminate{true};
    // The row's file icon: the model's, again each time the worker says what the item is.
    foundation::Observable<TransferIcon> representedImage;

    [[nodiscard]] TransferModel& model() { return model_; }
    [[nodiscard]] const TransferModel& model() const { return model_; }
    [[nodiscard]] const std::shared_ptr<TransferProgress>& progress() const { return progress_; }
    void setProgressMessage(const std::string& message);
    // Why the last run failed, whole (the status line may be cut short); none while it runs or after a
    // run that did not fail. Kept in the model, so it is stored with the list.
    [[nodiscard]] const std::optional<std::string>& failure() const { return model_.failureReason; }
    // Main thread: the worker finished the item, whatever its size (the end of the run then reads as
    // done, an empty file too).
    void setRunFinished() { runFinished_ = true; }
    // The task's current log file; none before its first line.
    [[nodiscard]] std::optional<std::filesystem::path> currentLogFile() const;

    std::optional<std::int64_t> exitStatus;

    // The batch line and "bye" go here: the writing end of the worker's standard input. Never raises
    // SIGPIPE; a worker that is gone drops the line.
    void writeToWorker(const std::string& text);

    // TransferProgressDelegate
    void setFractionCompleted(double fraction) override { fractionCompleted.set(fraction); }
    TransferModel& progressModel() override { return model_; }

    void postProgressDidChange(const void* object);

  protected:
    TransferTask(TransferModel model, const std::filesystem::path& logFolder);

  private:
    // The start once nothing is left to ask.
    void startAllowed(bool resume, std::optional<std::array<double, 4>> animationRect);
    // The run itself, once a worker may run.
    void beginRun(bool resume, std::optional<std::array<double, 4>> animationRect);
    // A run that got no worker: the row says why, and the task is idle again.
    void failToBegin(const std::string& reason);
    void releaseRunSlot();
    static void startWaitingRuns();
    void askAllowance(bool loosenedChecks, std::vector<profiles::LocalCommand> values,
                      std::function<void(bool)> then);
    std::shared_ptr<TransferProgress> makeProgress();
    void finishWithError();
    void finishWithoutError();
    // The status line says why the run failed; a download that got no byte leaves no package behind.
    void setFailure(const std::string& reason);
    void removeEmptyPackage();

    TransferModel model_;
    std::shared_ptr<TransferProgress> progress_;
    std::shared_ptr<logging::RotatingFileHandler> fileLogger_;
    // Closes the log file after each line while no run goes, so that an idle task holds no descriptor.
    std::shared_ptr<IdleClosingLog> logHandler_;
    logging::Logger logger_;
    std::optional<std::string> lastErrorMessage_;
    std::optional<std::string> fatalMessage_;
    velk::UniqueFd stdinWrite_;
    std::vector<std::shared_ptr<void>> pipeReaders_;
    bool askingAllowance_ = false;
    // The run's share of the hold that keeps the system awake (TransferActivity).
    std::shared_ptr<void> activity_;
    // Main thread: which run is going (a stop's deadline ends only its own), whether it is being ended,
    // whether that was the user's stop (or the quit's), which makes its end a stop whatever the worker
    // reported, and whether the worker finished its item.
    std::uint64_t runSerial_ = 0;
    bool ending_ = false;
    bool stopRequested_ = false;
    bool runFinished_ = false;
    // Main thread: waiting for a free run (and how it was asked to start), and holding one.
    bool waiting_ = false;
    bool waitingResume_ = false;
    std::optional<std::array<double, 4>> waitingRect_;
    bool holdsRunSlot_ = false;
};

} // namespace velk::transfers
