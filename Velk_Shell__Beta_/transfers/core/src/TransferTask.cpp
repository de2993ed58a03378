/*
 * Runs one SFTP transfer through an OpenSSH worker process and keeps the row's observable state,
 * status text and fraction in step with that run. start asks the user to allow any local commands
 * and loosened checks first, then startAllowed either begins the run or puts the task in a
 * process-wide line capped at MaxConcurrentRuns. beginRun resets the counters, makes the progress
 * object and the download package, opens three pipes and hands them to launchWorker. The worker's
 * output is read on a serial queue and logged on the main thread. When the run ends, processDidEnd
 * chooses between failure and stop, releases the run's resources and gives its slot to the oldest
 * waiting task.
 */
#include <VelkTransfersCore/Formatters.hpp>
#include <VelkTransfersCore/SFTPResponder.hpp>
#include <VelkTransfersCore/TransferActivity.hpp>
#include <VelkTransfersCore/TransferTask.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Dispatch/Source.hpp>
#include <Foundation/FileURL.hpp>
#include <Foundation/Locations.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <Logging/RotatingFileHandler.hpp>
#include <Misc/GridSize.hpp>
#include <Misc/Strings.hpp>
#include <Misc/Utf8.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/VelkNotifications.hpp>
#include <VelkCore/CarefulIo.hpp>
#include <VelkCore/Fatal.hpp>
#include <VelkProfiles/VelkPreferences.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>

namespace velk::transfers
{
namespace
{

using app::LocalizedStrings;

// Ends the process with a fatal error naming the caller when it runs off the main thread. The
// methods below that change the task's observable state, the allowance question or the shared run
// line call it first.
void requireMain(const char* what)
{
    if (!dispatch::isMainThread())
        velk::fatal("{} must run on the main thread", what);
}

// Writes without SIGPIPE: the signal is blocked for this thread while writing and a pending one taken
// back before the mask is restored.
bool writeWithoutSigpipe(int fd, std::string_view bytes)
{
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // The signal is blocked for this thread only, so the process-wide disposition is untouched. A
    // write to a pipe whose reader has gone then fails with EPIPE instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    bool ok = true;
    std::size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried from the same offset.
        if (n < 0 && errno == EINTR)
            continue;
        // A zero or negative result ends the loop and reports false; the bytes already written
        // stay written.
        if (n <= 0)
        {
            ok = false;
            if (errno == EPIPE)
            {
                const timespec none{0, 0};
                // While blocked, the SIGPIPE raised by this write stays pending. The zero timeout
                // takes it at once, without waiting, so it is not delivered when the old mask is
                // restored.
                sigtimedwait(&pipeOnly, nullptr, &none);
            }
            break;
        }
        // Partial writes move the offset forward: with 10 bytes, a write of 4 leaves the next call
        // writing 6 bytes from offset 4.
        done += static_cast<std::size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// Holds the one process-wide allowance callback in a function-local static, so it exists at first
// use. When it is empty, askAllowance refuses every request.
TransferTask::AllowanceQuestion& allowanceQuestion()
{
    static TransferTask::AllowanceQuestion question;
    return question;
}

// The "-o" options of stored arguments ("-o" "Name=value", "-oName value"), the first of each name as
// ssh takes it.
profiles::StringDictionary storedOptions(const std::vector<std::string>& arguments)
{
    profiles::StringDictionary options;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        std::string_view option;
        // Two spellings are accepted. A bare "-o" takes the next argument as the option and skips
        // it; otherwise the text after the "-o" prefix is the option.
        if (arguments[i] == "-o" && i + 1 < arguments.size())
            option = arguments[++i];
        else if (arguments[i].starts_with("-o"))
            option = std::string_view(arguments[i]).substr(2);
        else
            continue;
        // Worked example: "-oName = value" gives the option "Name = value". The first separator is
        // at 4, so the name is "Name" and the rest is " = value". Skipping the separators at the
        // start of the rest leaves the value "value". An option with no separator has an empty
        // rest, and the min keeps the substr start at 0, giving an empty value.
        const auto end = option.find_first_of("= \t");
        const auto name = option.substr(0, end);
        const auto rest = end == std::string_view::npos ? std::string_view() : option.substr(end);
        const auto value = rest.substr(std::min(rest.find_first_not_of("= \t"), rest.size()));
        // emplace leaves an existing key untouched, so a later option with the same name is
        // dropped.
        options.emplace(std::string(name), std::string(value));
    }
    return options;
}

} // namespace

// Replaces the callback that every later askAllowance uses.
void TransferTask::setAllowanceQuestion(AllowanceQuestion question)
{
    requireMain("TransferTask::setAllowanceQuestion");
    allowanceQuestion() = std::move(question);
}

// Hands out tasks owned by a shared_ptr. sharedTask and the weak captures in the callbacks rely on
// shared_from_this, which needs an owner to exist.
std::shared_ptr<TransferTask> TransferTask::create(TransferModel model,
                                                   const std::filesystem::path& logFolder)
{
    return std::shared_ptr<TransferTask>(new TransferTask(std::move(model), logFolder));
}

namespace
{

// The runs going and the tasks waiting for one, oldest first. Main thread.
struct RunSlots
{
    // running counts the tasks whose holdsRunSlot_ is set. waiting holds weak references, so a
    // dropped task never stays alive because it is in the line; expired entries are skipped when
    // they are reached.
    std::size_t running = 0;
    std::deque<std::weak_ptr<TransferTask>> waiting;
};

RunSlots& runSlots()
{
    static RunSlots slots;
    return slots;
}

// Each task logs under logFolder/<its uuid>, so two tasks never write to the same file.
std::shared_ptr<logging::RotatingFileHandler> taskFileLogger(const std::filesystem::path& logFolder,
                                                             const Uuid& identifier)
{
    logging::RotatingFileHandler::Options options;
    options.directory = logFolder / identifier.uuidString();
    options.identifier = std::string(TransferTaskLogLabel);
    return std::make_shared<logging::RotatingFileHandler>(std::move(options));
}

} // namespace

// A task's log: its lines go to its own file, which stays open only while a run goes. A list of
// thousands of tasks holds no descriptor for the idle ones; a line logged between runs opens the file
// and closes it again.
class IdleClosingLog final : public logging::Handler
{
  public:
    explicit IdleClosingLog(std::shared_ptr<logging::RotatingFileHandler> file) : file_(std::move(file)) {}

    // Between runs the file is closed right after each line, so an idle task keeps no descriptor
    // open.
    void log(const logging::Record& record) override
    {
        file_->log(record);
        if (!running_.load())
            file_->close();
    }
    void setRunning(bool running)
    {
        running_.store(running);
        if (!running)
            file_->close();
    }

  private:
    std::shared_ptr<logging::RotatingFileHandler> file_;
    // log reads this flag and setRunning writes it without a lock; the atomic keeps that access
    // well defined across threads.
    std::atomic<bool> running_{false};
};

TransferTask::TransferTask(TransferModel model, const std::filesystem::path& logFolder)
    : sessions::OpenSSHLauncher(false), progressMessage(model.progressMessage),
      representedImage(model.icon()), model_(std::move(model)),
      fileLogger_(taskFileLogger(logFolder, model_.identifier)),
      logHandler_(std::make_shared<IdleClosingLog>(fileLogger_)),
      // A handler of its own: a task's lines never reach another log, and every level passes.
      logger_(std::string(TransferTaskLogLabel), logHandler_, logging::Level::Trace)
{
}

// Valid only once a shared_ptr owns the task, which create guarantees.
std::shared_ptr<TransferTask> TransferTask::sharedTask()
{
    return std::static_pointer_cast<TransferTask>(shared_from_this());
}

// The launcher gets a weak reference, so logging through it never keeps the task alive.
std::weak_ptr<sessions::OpenSSHLogging> TransferTask::loggingReference()
{
    return std::static_pointer_cast<sessions::OpenSSHLogging>(sharedTask());
}

// Must be called off the main thread. It blocks the caller until processDidEnd has run on the main
// thread, or does nothing if the task was released meanwhile.
void TransferTask::helperConnectionDidInvalidate()
{
    if (dispatch::isMainThread())
        velk::fatal("the end of a transfer run arrives off the main thread");
    std::weak_ptr<TransferTask> weak = sharedTask();
    dispatch::runOnMainThreadSync([weak] {
        if (auto task = weak.lock())
            task->processDidEnd();
    });
}

void TransferTask::didCheckHelperVersion(const std::string& description)
{
    log(logging::Level::Info, app::formatString(LocalizedStrings::sshHelperUseWithVersion(), {description}));
}

// A task released while it holds a slot gives the slot back here. Starting the waiting runs is
// deferred to the main queue because the last reference can be dropped on any thread.
TransferTask::~TransferTask()
{
    if (holdsRunSlot_)
    {
        --runSlots().running;
        dispatch::Queue::main().async([] { startWaitingRuns(); });
    }
}

// The text is stored in the model as well as the observable, so the model carries the last status
// along with the rest of its fields.
void TransferTask::setProgressMessage(const std::string& message)
{
    model_.progressMessage = message;
    progressMessage.set(message);
}

// An empty path from the file handler means no file yet, and is reported as nullopt.
std::optional<std::filesystem::path> TransferTask::currentLogFile() const
{
    auto file = fileLogger_->currentFile();
    if (file.empty())
        return std::nullopt;
    return file;
}

// Observers of the task-progress notification, such as the list, pick up the change from this
// post.
void TransferTask::postProgressDidChange(const void* object)
{
    foundation::NotificationCenter::defaultCenter().post(
        std::string(TransferTaskProgressDidChangeNotificationName), foundation::ObjectRef(object));
}

// Does nothing when no run's stdin is open. A failed write is ignored.
void TransferTask::writeToWorker(const std::string& text)
{
    if (stdinWrite_)
        (void)writeWithoutSigpipe(stdinWrite_.get(), text);
}

// Builds the run's progress object, which tracks the package for a download and the local file for
// an upload. Every handler captures the task weakly and moves to the main queue, so it can be
// called from any thread and does nothing once the task is gone. Pause stops the run and resume
// starts it again with resume set. For a download, the package is made here; if that fails, the
// failure is recorded and nullptr is returned, which beginRun treats as a run that never began.
std::shared_ptr<TransferProgress> TransferTask::makeProgress()
{
    const bool download = model_.kind == TransferKind::downloading;
    auto self = sharedTask();
    auto progress =
        std::make_shared<TransferProgress>(download ? model_.packageURL() : model_.localURL, download,
                                           std::weak_ptr<TransferProgressDelegate>(self));
    std::weak_ptr<TransferTask> weak = self;
    progress->pausingHandler = [weak] {
        dispatch::Queue::main().async([weak] {
            if (auto task = weak.lock())
                task->terminate();
        });
    };
    progress->resumingHandler = [weak] {
        dispatch::Queue::main().async([weak] {
            if (auto task = weak.lock())
                task->start(true);
        });
    };
    if (!download)
    {
        // Cancelling an upload only stops it; the local file is left where it is.
        progress->cancellationHandler = progress->pausingHandler;
        return progress;
    }
    std::error_code ec;
    // An existing package, as on a resume, is reused as it is; only a missing one is created
    // together with its information file.
    if (!std::filesystem::is_directory(model_.packageURL(), ec))
    {
        std::filesystem::create_directories(model_.packageURL(), ec);
        velk::Expected<void> written =
            ec ? velk::Expected<void>(
                     velk::fail(velk::Error::posix("create " + model_.packageURL().string(), ec.value())))
               : model_.writePackageInfo();
        if (!written)
        {
            setFailure(written.error().description());
            return nullptr;
        }
    }
    const auto package = model_.packageURL();
    // Cancelling a download stops the run and then moves the package to the Trash.
    progress->cancellationHandler = [weak, package] {
        dispatch::Queue::main().async([weak, package] {
            if (auto task = weak.lock())
                task->terminate();
            // The desktop's Trash, as the freedesktop specification lays it out.
            std::error_code trashError;
            // If the package is already gone, there is nothing to move.
            if (!std::filesystem::exists(package, trashError))
                return;
            auto trash = foundation::dataHome() / "Trash";
            std::filesystem::create_directories(trash / "files", trashError);
            std::filesystem::create_directories(trash / "info", trashError);
            // A free name is chosen so that an earlier trashed package of the same name is not
            // overwritten.
            auto target = nextAvailableFileURL(trash / "files" / package.filename());
            std::time_t now = std::time(nullptr);
            char stamp[32];
            // The deletion date is written in local time, without a zone.
            std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
            std::string info =
                "[Trash Info]\nPath=" + foundation::trashInfoPath(package) + "\nDeletionDate=" + stamp + "\n";
            // The record is written first, with mode 0600, and the package is moved only after
            // that write succeeds.
            if (velk::writeFileAtomically(trash / "info" / (target.filename().string() + ".trashinfo"), info,
                                          0600))
                std::filesystem::rename(package, target, trashError);
        });
    };
    return progress;
}

// Returns without doing anything while a run or wait is under way, or while a question is still
// open, so a second start is ignored. The values to ask about come from the profile when it still
// exists. Otherwise they are parsed from the stored arguments and narrowed to what SFTP uses.
void TransferTask::start(bool resume, std::optional<std::array<double, 4>> animationRect)
{
    requireMain("TransferTask::start");
    if (state.value() != TransferState::notRunning || askingAllowance_)
        return;
    std::vector<profiles::LocalCommand> commands, checks;
    const bool fromProfile = model_.refreshFromProfile();
    if (fromProfile)
    {
        commands = model_.unallowedCommands;
        checks = model_.unallowedChecks;
    }
    else
    {
        // The arguments stored with the transfer, its profile gone: nothing of them was allowed.
        const auto options = storedOptions(model_.xpcParams);
        commands = profiles::localCommands(options);
        checks = profiles::loosenedChecks(options);
        keepWhatSftpUses(commands, checks);
    }
    // With nothing to ask about, the run starts at once.
    if (commands.empty() && checks.empty())
        return startAllowed(resume, animationRect);
    // Blocks further starts while the questions are open. Only an allowance or a refusal clears
    // it.
    askingAllowance_ = true;
    std::weak_ptr<TransferTask> weak = sharedTask();
    // The two questions come one after the other: commands first, then loosened checks. The second
    // is asked only once the first is allowed, and an empty list counts as allowed without a
    // question.
    askAllowance(false, commands, [weak, checks, fromProfile, resume, animationRect](bool allowed) {
        auto task = weak.lock();
        if (!task || !allowed)
            return;
        task->askAllowance(true, checks, [weak, fromProfile, resume, animationRect](bool alsoAllowed) {
            auto asked = weak.lock();
            if (!asked || !alsoAllowed)
                return;
            asked->askingAllowance_ = false;
            // Remembered for the profile the values came from; stored arguments are asked about each time.
            if (fromProfile && asked->model_.profileUUID)
            {
                auto& approvals = profiles::LocalCommandApprovals::shared();
                approvals.approve(*asked->model_.profileUUID, asked->model_.unallowedCommands);
                approvals.approve(*asked->model_.profileUUID, asked->model_.unallowedChecks);
            }
            asked->startAllowed(resume, animationRect);
        });
    });
}

// Asks the installed question about one kind of value. A refusal clears the pending flag and
// leaves a status that names the refused options; the task stays idle.
void TransferTask::askAllowance(bool loosenedChecks, std::vector<profiles::LocalCommand> values,
                                std::function<void(bool)> then)
{
    if (values.empty())
        return then(true);
    auto refuse = [weak = std::weak_ptr<TransferTask>(sharedTask()), loosenedChecks, values] {
        auto task = weak.lock();
        if (!task)
            return;
        task->askingAllowance_ = false;
        task->setProgressMessage(loosenedChecks
                                     ? "Not started: the profile's " + profiles::optionEffects(values) +
                                           ", which was not allowed."
                                     : "Not started: the profile would run " + profiles::optionNames(values) +
                                           " on this computer, which was not allowed.");
        task->postProgressDidChange(task.get());
    };
    auto& question = allowanceQuestion();
    // With no question installed, the request is refused at once, so nothing runs without an
    // answer.
    if (!question)
        return refuse();
    question({loosenedChecks, model_.hostName, std::move(values)},
             [then = std::move(then), refuse](bool allowed) {
                 if (allowed)
                     then(true);
                 else
                     refuse();
             });
}

void TransferTask::startAllowed(bool resume, std::optional<std::array<double, 4>> animationRect)
{
    auto& slots = runSlots();
    // A run goes at once only when a slot is free and nobody waits, so a new start never overtakes
    // older waiting tasks.
    if (slots.running < MaxConcurrentRuns && slots.waiting.empty())
        return beginRun(resume, animationRect);
    // The resume flag and animation rectangle are kept for the later beginRun. The row shows as
    // started and indeterminate, with the waiting text, while it is in line.
    waiting_ = true;
    waitingResume_ = resume;
    waitingRect_ = animationRect;
    model_.failureReason.reset();
    fractionCompleted.set(0);
    isIndeterminate.set(true);
    state.set(TransferState::started);
    setProgressMessage(LocalizedStrings::transferProgressWaiting());
    slots.waiting.push_back(sharedTask());
    postProgressDidChange(this);
    // The line may hold only tasks gone meanwhile.
    startWaitingRuns();
}

// Pops the oldest entries while slots are free. Worked example: with a cap of 4 and 4 running, one
// run ends and running drops to 3. The oldest live waiter is popped, beginRun raises running back
// to 4, and the loop stops. Expired entries, and tasks no longer waiting, are skipped. A beginRun
// that fails before taking its slot leaves running unchanged, so the loop goes on to the next
// entry.
void TransferTask::startWaitingRuns()
{
    auto& slots = runSlots();
    while (slots.running < MaxConcurrentRuns && !slots.waiting.empty())
    {
        auto task = slots.waiting.front().lock();
        slots.waiting.pop_front();
        if (!task || !std::exchange(task->waiting_, false))
            continue;
        task->beginRun(task->waitingResume_, task->waitingRect_);
    }
}

// The log is closed on every end. The slot is returned only once, because of the exchange, so a
// second call cannot take running below the true count.
void TransferTask::releaseRunSlot()
{
    logHandler_->setRunning(false);
    if (!std::exchange(holdsRunSlot_, false))
        return;
    --runSlots().running;
    startWaitingRuns();
}

// Undoes a run that took its slot but could not launch. The partial pipes, readers and progress
// are dropped, and the slot goes to the next waiter.
void TransferTask::failToBegin(const std::string& reason)
{
    log(logging::Level::Critical, reason);
    activity_.reset();
    progress_.reset();
    stdinWrite_.reset();
    pipeReaders_.clear();
    state.set(TransferState::notRunning);
    setFailure(reason);
    releaseRunSlot();
    postProgressDidChange(this);
}

void TransferTask::beginRun(bool resume, std::optional<std::array<double, 4>> animationRect)
{
    // A task that waited for its run is idle again when the run cannot begin.
    const bool waited = state.value() != TransferState::notRunning;
    // A task that never left notRunning has nothing to undo. One that waited was shown as started,
    // so it is set back to idle and announced.
    auto notBegun = [&] {
        if (!waited)
            return;
        state.set(TransferState::notRunning);
        postProgressDidChange(this);
    };
    // A restart begins from nothing: no byte counted, no finished item, so that a run that fails at once
    // reads as failed before its first byte (and leaves no package). A fresh download picks its free
    // package name first; the package is made for that name.
    if (!resume)
    {
        model_.progressTotalToLoad = 0;
        model_.progressBytesSoFar = 0;
        model_.downloadPath.reset();
        if (model_.kind == TransferKind::downloading)
            model_.moveIntoPackage();
    }
    setProgressMessage(model_.kind == TransferKind::uploading
                           ? LocalizedStrings::transferUploadPreparing()
                           : LocalizedStrings::transferDownloadPreparing());
    auto progress = makeProgress();
    if (!progress)
        return notBegun();
    // Worked example: resume with total 1000 and 300 bytes so far gives a continued run. With 1000
    // of 1000 bytes, or a total of 0, the run starts over even though resume was asked.
    const bool continued =
        resume && model_.progressTotalToLoad > 0 && model_.progressBytesSoFar < model_.progressTotalToLoad;
    // The batch line is checked before anything runs: a path the worker could misread is refused.
    if (auto line = model_.batchCommand(continued); !line)
    {
        setFailure(line.error().detail);
        return notBegun();
    }

    model_.failureReason.reset();
    lastErrorMessage_.reset();
    fatalMessage_.reset();
    exitStatus.reset();
    // The serial lets a stop deadline armed for an earlier run recognise that it no longer
    // applies.
    ++runSerial_;
    ending_ = false;
    stopRequested_ = false;
    runFinished_ = false;
    state.set(TransferState::started);
    // The slot is taken only here, after the checks that can fail without one, so those early
    // returns need not give anything back.
    ++runSlots().running;
    holdsRunSlot_ = true;
    logHandler_->setRunning(true);
    activity_ = beginTransferActivity();
    fractionCompleted.set(0);
    isIndeterminate.set(true);

    // Out of descriptors (or any other reason the pipes cannot be made): this run fails and says why;
    // the application and the other runs go on.
    velk::UniqueFd in[2], out[2], err[2];
    // Makes stdin, stdout and stderr pipes with close-on-exec. If one fails, the UniqueFd ends
    // already made close as they go out of scope.
    for (auto* ends : {in, out, err})
    {
        int raw[2];
        if (::pipe2(raw, O_CLOEXEC) != 0)
            return failToBegin(std::string("Cannot make the worker's pipes: ") + std::strerror(errno));
        ends[0].reset(raw[0]);
        ends[1].reset(raw[1]);
    }
    // The task keeps the write end of the worker's stdin; its read end goes to the worker.
    stdinWrite_ = std::move(in[1]);
    pipeReaders_.clear();
    // One serial queue for every task's readers, so their events are handled one at a time.
    static const dispatch::QueuePtr PipeQueue = dispatch::Queue::serial("io.velkssh.transfer-task.pipes");
    std::weak_ptr<TransferTask> weak = sharedTask();
    // stdout is logged at Info level, and stderr at Error level with the "stderr" tag.
    for (auto [end, isErr] : {std::pair{&out[0], false}, std::pair{&err[0], true}})
    {
        // The reader owns its end: it is closed only once no delivery can be reading it.
        auto fd = std::make_shared<velk::UniqueFd>(std::move(*end));
        auto source = dispatch::ReadSource::create(fd->get(), PipeQueue);
        if (!source)
            return failToBegin("Cannot read the worker's output: " + source.error().description());
        std::weak_ptr<dispatch::ReadSource> weakSource = *source;
        (*source)->setEventHandler([weak, weakSource, fd, isErr = isErr] {
            // Each event reads at most 4096 bytes, and each read becomes one log entry after its
            // CR and LF are trimmed. No text is carried over between reads, so a line split across
            // two reads is logged as two pieces.
            char buffer[4096];
            ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
            // End of file or a read error cancels the source. The descriptor stays open until both
            // the handler and fd's other owners let it go.
            if (n <= 0)
            {
                if (auto s = weakSource.lock())
                    s->cancel();
                return;
            }
            std::string_view text(buffer, static_cast<std::size_t>(n));
            if (!misc::utf8::isValid(text))
                return; // output that does not decode is dropped
            std::string line(misc::trimmed(text, "\r\n"));
            dispatch::Queue::main().async([weak, line, isErr] {
                if (auto task = weak.lock())
                    task->log(isErr ? logging::Level::Error : logging::Level::Info, line,
                              isErr ? "stderr" : "");
            });
        });
        (*source)->resume();
        // The readers are kept for the length of the run and cleared when it ends.
        pipeReaders_.push_back(*source);
    }

    if (animationRect)
        progress->setFileAnimation((*animationRect)[0], (*animationRect)[1], (*animationRect)[2],
                                   (*animationRect)[3]);
    progress_ = progress;

    auto responder =
        SFTPResponder::create(weak, continued, profiles::VelkPreferences::shared().canUsePrivilegedHelper());
    log(logging::Level::Debug, std::string(sessions::SessionLogSeparator), "vanilla");
    log(logging::Level::Info,
        app::formatString(LocalizedStrings::sshCommonEquivalentCommand(), {model_.command}), "vanilla");
    // The worker receives the read end of stdin and the write ends of stdout and stderr. From here
    // launchWorker owns them, and an override replaces the launch.
    LaunchRequest request{responder,         model_.xpcParams,  std::move(in[0]),
                          std::move(out[1]), std::move(err[1]), {}};
    request.environment = sessions::openSSHEnvironment(true, std::nullopt);
    launchWorker(std::move(request));
    postProgressDidChange(this);
}

void TransferTask::launchWorker(LaunchRequest request)
{
    // Each descriptor is wrapped as an owning handle, and the worker gets the default grid size.
    launch(std::shared_ptr<velkxpc::SFTPResponding>(request.responder), request.arguments,
           xpc::FileHandle::owning(std::move(request.fin)), xpc::FileHandle::owning(std::move(request.fout)),
           xpc::FileHandle::owning(std::move(request.ferr)), misc::DefaultGridSize, request.environment);
}

void TransferTask::terminate()
{
    requireMain("TransferTask::terminate");
    // A waiting task was never launched, so the launcher is not involved.
    if (std::exchange(waiting_, false))
    {
        // Never launched: it leaves the line and is idle at once.
        std::erase_if(runSlots().waiting, [this](const auto& waiting) {
            auto task = waiting.lock();
            return !task || task.get() == this;
        });
        state.set(TransferState::notRunning);
        setProgressMessage(LocalizedStrings::transferProgressStopped());
        postProgressDidChange(this);
        return;
    }
    OpenSSHLauncher::terminate();
    // ending_ makes a second stop of the same run return here, so only one deadline is armed per
    // run.
    if (state.value() == TransferState::notRunning || std::exchange(ending_, true))
        return;
    // A critical text before the stop failed the run already (the worker refused it and the stop is
    // what ends it); only a stop of a run that had not failed is the user's.
    stopRequested_ = !fatalMessage_;
    dispatch::Queue::main().asyncAfter(
        StopGrace, [weak = std::weak_ptr<TransferTask>(sharedTask()), run = runSerial_] {
            auto task = weak.lock();
            // The deadline does nothing if the task has gone, a later run has started, or this run
            // has already ended.
            if (!task || task->runSerial_ != run || task->state.value() == TransferState::notRunning)
                return;
            task->log(logging::Level::Info,
                      "The worker did not end the stopped transfer in time; it is cut off.");
            // The worker ends once the application has gone from it; its transport goes with its responder.
            if (auto worker = task->connection())
                worker->invalidate();
            if (auto helper = task->helperConnection())
                helper->invalidate();
        });
}

// Must run on the main thread once the worker has gone. It decides the outcome, tears down the
// run's resources and returns its slot last. That order means the next waiting run begins only
// after this row's final state is set.
void TransferTask::processDidEnd()
{
    requireMain("TransferTask::processDidEnd");
    if (!exitStatus && !stopRequested_)
        log(logging::Level::Critical, LocalizedStrings::sshOpensshExitedUnexpectedly());
    // A run the user stopped ends as stopped, however its worker went.
    const bool failed = !stopRequested_ && (fatalMessage_ || !exitStatus || *exitStatus != 0);
    if (progress_)
    {
        progress_->unpublish();
        progress_->estimatedTimeRemaining.reset();
        progress_->throughput.reset();
    }
    if (failed)
        finishWithError();
    else
        finishWithoutError();
    // Rewrites the package information without stopping; a failure is only logged.
    if (auto paused = pause(false); !paused)
        log(logging::Level::Error, paused.error().description());
    stdinWrite_.reset();
    pipeReaders_.clear();
    progress_.reset();
    activity_.reset();
    releaseRunSlot();
}

void TransferTask::finishWithError()
{
    requireMain("TransferTask::finishWithError");
    state.set(TransferState::notRunning);
    // The reason is chosen in order: the fatal text first, then the last error text, then a
    // generic unknown-error text.
    const std::string reason = fatalMessage_       ? *fatalMessage_
                               : lastErrorMessage_ ? *lastErrorMessage_
                                                   : LocalizedStrings::transferProgressUnknownError();
    setFailure(reason);
    if (profiles::VelkPreferences::shared().sendTransferNotification())
    {
        app::NotificationContent content;
        content.categoryIdentifier = std::string(app::VelkNotifications::TransferCategoryIdentifier);
        content.title = model_.kind == TransferKind::uploading
                            ? LocalizedStrings::commonNotificationUploadFailed()
                            : LocalizedStrings::commonNotificationDownloadFailed();
        // The subtitle joins the local file name and the host with a full-width vertical bar.
        content.subtitle = model_.localURL.filename().string() + "\uFF5C" + model_.hostName;
        app::VelkNotifications::shared().deliver(model_.identifier.uuidString(), content);
    }
    postProgressDidChange(this);
}

void TransferTask::setFailure(const std::string& reason)
{
    model_.failureReason = reason;
    setProgressMessage(app::formatString(LocalizedStrings::transferProgressError(), {reason}));
    // Only a download that counted no byte tries to remove its package.
    if (model_.kind == TransferKind::downloading && model_.progressBytesSoFar == 0)
        removeEmptyPackage();
}

void TransferTask::removeEmptyPackage()
{
    // Only what a run that got no byte leaves: the information file and empty items. Anything else in
    // the package is the user's or a part of the download, and stays.
    const auto package = model_.packageURL();
    // Only a folder with the package extension is ever removed.
    if (package.extension() != "." + std::string(PackageExtension))
        return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(package, ec))
    {
        const bool info = entry.path().filename() == PackageInfoName;
        const bool empty = entry.is_regular_file(ec) && entry.file_size(ec) == 0;
        // Any entry other than the information file or an empty regular file, or any error, keeps
        // the whole package. Worked example: the information file plus an empty a.bin is removed,
        // while a 10-byte notes.txt keeps everything.
        if ((!info && !empty) || ec)
            return;
    }
    if (ec)
        return;
    std::filesystem::remove_all(package, ec);
    if (ec)
        log(logging::Level::Error, "Cannot remove " + package.string() + ": " + ec.message());
}

std::string TransferTask::stoppedStatus() const
{
    requireMain("TransferTask::stoppedStatus");
    // Without a progress object or a known total, the status is the plain stopped text.
    if (!progress_ || progress_->totalUnitCount() < 1)
        return LocalizedStrings::transferProgressStopped();
    // A stopped run has no rate and no time left.
    return app::formatString(LocalizedStrings::transferProgressInterrupted(),
                             {progressDescription(progress_->completedUnitCount(),
                                                  progress_->totalUnitCount(), std::nullopt, std::nullopt)});
}

void TransferTask::finishWithoutError()
{
    requireMain("TransferTask::finishWithoutError");
    state.set(TransferState::notRunning);
    postProgressDidChange(this);
    // With no progress object, which pause(true) clears before stopping, the plain stopped text is
    // shown. A finished run shows the completion text, and anything else shows the interrupted
    // counts.
    if (!progress_)
        setProgressMessage(LocalizedStrings::transferProgressStopped());
    else if (runFinished_ || progress_->isFinished())
        setProgressMessage(model_.completionMessage());
    else
        setProgressMessage(stoppedStatus());
}

velk::Expected<void> TransferTask::pause(bool stop)
{
    requireMain("TransferTask::pause");
    // Uploads and complete downloads return at once, so even a stop request leaves a running
    // upload running.
    if (model_.kind == TransferKind::uploading || model_.isCompleteDownload())
        return {};
    if (stop && state.value() != TransferState::notRunning)
    {
        // The status is fixed to the stopped text and the progress dropped before terminate. That
        // way the run's end is read as stopped, without a rate or time left.
        if (progress_)
        {
            progress_->estimatedTimeRemaining.reset();
            progress_->throughput.reset();
            setProgressMessage(stoppedStatus());
            progress_.reset();
        }
        terminate();
    }
    // A download that failed before its first byte has left no package to rewrite.
    std::error_code ec;
    if (!std::filesystem::is_directory(model_.packageURL(), ec))
        return {};
    return model_.writePackageInfo();
}

} // namespace velk::transfers
