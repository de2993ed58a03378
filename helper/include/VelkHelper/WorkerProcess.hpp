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
        std::string standardError;
    };
    // Runs once, on the task's queue.
    using TerminationHandler = std::function<void(const Termination&)>;

    static std::shared_ptr<WorkerProcess> create();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    ~WorkerProcess();

    // Starts `path` with argv[0] = path and then `arguments`. The pid is known (processIdentifier())
    // before the program runs, so a message from it can always be matched to this task. A task is
    // launched at most once; the task keeps itself alive until the program has ended.
    [[nodiscard]] velk::Expected<void> launch(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              TerminationHandler onTermination);

    // 0 until launched. Any thread.
    [[nodiscard]] pid_t processIdentifier() const { return pid_.load(); }
    [[nodiscard]] bool isRunning() const { return running_.load(); }
    // SIGTERM while the program runs; nothing once it has been reaped (its pid may be someone else's).
    void terminate();

  private:
    WorkerProcess();
    void readStandardError();
    void finish();

    dispatch::QueuePtr queue_;
    std::atomic<pid_t> pid_{0};
    std::atomic<bool> running_{false};
    // Queue only:
    int errorFd_ = -1;
    std::shared_ptr<dispatch::ReadSource> errorSource_;
    std::shared_ptr<dispatch::ProcessSource> exitSource_;
    std::string standardError_;
    TerminationHandler onTermination_;
};

} // namespace helper
