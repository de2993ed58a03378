#pragma once
// A started worker program: standard input and output inherited, standard error captured until its
// end, the end observed through a process source. Everything but launch() runs on the task's own
// serial queue, so the captured text is complete when the termination handler reads it.

#include <VelkCore/Expected.hpp>

#include <Dispatch/Source.hpp>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace helper
{

class WorkerProcess : public std::enable_shared_from_this<WorkerProcess>
{
  public:
    struct Termination
    {
        bool bySignal = false;
        int code = 0; // the exit code, or the signal's number
        // The end of what the program wrote (at most StandardErrorLimit bytes), from a character
        // boundary on.
        std::string standardError;
    };
    // What is kept of a program's standard error: a program that writes without end must not grow the
    // helper, and the last lines are the ones that tell why it ended.
    static constexpr std::size_t StandardErrorLimit = std::size_t{64} * 1024;
    // Runs once, on the task's queue.
    using TerminationHandler = std::function<void(const Termination&)>;

    static std::shared_ptr<WorkerProcess> create();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    ~WorkerProcess();

    // Starts `path` with argv[0] = path and then `arguments`. A message from the program can always be
    // matched to this task: processIdentifier() gives its pid from the moment the program runs. A task
    // is launched at most once; the task keeps itself alive until the program has ended.
    [[nodiscard]] velk::Expected<void> launch(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              TerminationHandler onTermination);

    // 0 until launched. Any thread; while launch() is starting the program, waits until its pid is known.
    [[nodiscard]] pid_t processIdentifier() const;
    [[nodiscard]] bool isRunning() const { return running_.load(); }
    // SIGTERM while the program runs; nothing once it has been reaped (its pid may be someone else's).
    void terminate();

    // Any thread: true for the first caller only. Whoever answers the launch (the endpoint relay, or
    // the report of a worker that ended without offering one) claims it first, so that each launch is
    // answered once.
    [[nodiscard]] bool claimAnswer() { return !answered_.exchange(true); }

  private:
    WorkerProcess();
    void readStandardError();
    void finish();

    dispatch::QueuePtr queue_;
    // Held by launch() from the start of the program until its pid is stored: the program may send its
    // first message before launch() has its pid back.
    mutable std::mutex launching_;
    std::atomic<pid_t> pid_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> answered_{false};
    // Queue only:
    int errorFd_ = -1;
    std::shared_ptr<dispatch::ReadSource> errorSource_;
    std::shared_ptr<dispatch::ProcessSource> exitSource_;
    std::string standardError_;
    TerminationHandler onTermination_;
};

} // namespace helper
