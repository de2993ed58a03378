#pragma once
// Event sources: each delivers its event handler on its target queue, one event at a time.
//
// A source starts suspended: set the handlers, then resume(). suspend() and resume() nest. cancel()
// stops further events and runs the cancel handler once on the target queue. Destroying a source
// cancels it, whether or not it is suspended.

#include "Dispatch/Dispatch.hpp"

#include <VelkCore/Expected.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace dispatch
{

class Source : public std::enable_shared_from_this<Source>
{
  public:
    virtual ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Both may be set from any thread before or after resume.
    void setEventHandler(Task handler);
    void setCancelHandler(Task handler);

    void resume();
    void suspend();
    void cancel();
    [[nodiscard]] bool isCancelled() const { return cancelled_.load(); }
    [[nodiscard]] bool isSuspended() const;

    // Inside the event handler: what the event carried (see each kind).
    [[nodiscard]] std::uint64_t data() const { return data_.load(); }

    // A descriptor's event that finds the target queue idle runs its handler at once on the reactor
    // thread that noticed it, with the queue held, instead of waking a worker: for handlers that are
    // short when this is set (a terminal's echo after a key). Another reactor thread keeps watching
    // every descriptor meanwhile, so a handler that waits delays only its own source. Any thread, any time.
    void setRunsOnWakingThread(bool runs) { runsOnWakingThread_.store(runs, std::memory_order_relaxed); }
    [[nodiscard]] bool runsOnWakingThread() const
    {
        return runsOnWakingThread_.load(std::memory_order_relaxed);
    }

    [[nodiscard]] const QueuePtr& queue() const { return queue_; }

  protected:
    explicit Source(QueuePtr queue);

    // Called when the source becomes active or inactive, under armMutex_ (never under mutex_).
    virtual void arm() {}
    virtual void disarm() {}
    // Data for the event about to be delivered; the default keeps the last value.
    virtual std::uint64_t takeData() { return data_.load(); }

    // From any thread: deliver one event on the target queue unless one is already on its way.
    void fire();
    // The same, from the reactor: in place when the source runs on the waking thread and may (see above).
    void fireFromReactor();
    // After the handler ran: sources that watch a level re-arm here (through rearmIfActive()).
    virtual void afterEvent() {}
    // Arms again when the source is still active, as one step against a concurrent suspend or cancel.
    void rearmIfActive();

    [[nodiscard]] bool active() const;

    // On the reactor thread: the watched descriptor reported `events` (epoll bits).
    virtual void reactorEvent(std::uint32_t /*events*/) {}
    friend class Reactor;

  private:
    void deliver();
    void runCancel();

    // Arms or disarms to match the state at the moment armMutex_ is held.
    void armAsTheStateSays();

    QueuePtr queue_;
    mutable std::mutex mutex_;
    // Held across reading the state and arming or disarming: a resume and a suspend from two threads
    // must not leave a suspended source watched, nor a resumed one unwatched.
    std::mutex armMutex_;
    Task eventHandler_;
    Task cancelHandler_;
    int suspendCount_ = 1;
    bool pending_ = false;
    bool deferred_ = false; // an event came while suspended: deliver it on resume
    std::atomic<bool> cancelled_{false};
    std::atomic<std::uint64_t> data_{0};
    std::atomic<bool> runsOnWakingThread_{false};
};

// True on a reactor thread, also while it runs a handler in place (Source::setRunsOnWakingThread).
[[nodiscard]] bool isReactorThread();

using SourcePtr = std::shared_ptr<Source>;

// Watches the level of one descriptor (readable or writable) through the shared reactor: fires while
// the level holds, one event at a time, looking again after each handler. The source does not own `fd`;
// it watches a close-on-exec duplicate of its own, so its registration never outlives what it watches.
class DescriptorSource : public Source
{
  public:
    ~DescriptorSource() override;
    // The source's own duplicate, open as long as the source lives: read and write through it. The
    // caller's number may be closed and given to another file while a handler still runs, and a read
    // through it would then take another file's bytes.
    [[nodiscard]] int fd() const { return watchFd_; }

  protected:
    DescriptorSource(int watchFd, std::uint32_t events, QueuePtr queue);
    // The duplicate to watch; fails (EMFILE and the like) when the process has no descriptor to spare.
    static velk::Expected<int> duplicate(int fd, const char* what);

  private:
    void arm() override;
    void disarm() override;
    void afterEvent() override;
    void reactorEvent(std::uint32_t events) override;
    int watchFd_;
    std::uint32_t events_;
    std::uint64_t id_;
};

// Fires while `fd` is readable (level-triggered); data() is the number of bytes waiting (FIONREAD),
// 0 at end of file.
class ReadSource final : public DescriptorSource
{
  public:
    // Fails when no descriptor is left to watch with: the caller refuses the work, the process lives on.
    [[nodiscard]] static velk::Expected<std::shared_ptr<ReadSource>> create(int fd, QueuePtr queue);

  private:
    ReadSource(int watchFd, QueuePtr queue);
    std::uint64_t takeData() override;
};

// Fires while `fd` can take more bytes (level-triggered); data() is 0. For writers that queue what a
// full descriptor refused and write the rest when this fires.
class WriteSource final : public DescriptorSource
{
  public:
    // Fails as ReadSource::create does.
    [[nodiscard]] static velk::Expected<std::shared_ptr<WriteSource>> create(int fd, QueuePtr queue);

  private:
    WriteSource(int watchFd, QueuePtr queue);
};

// Coalesces counts: mergeData(n) from any thread; data() in the handler is the sum since the last one.
class DataAddSource final : public Source
{
  public:
    static std::shared_ptr<DataAddSource> create(QueuePtr queue);
    void mergeData(std::uint64_t value);

  private:
    explicit DataAddSource(QueuePtr queue) : Source(std::move(queue)) {}
    void arm() override;
    std::uint64_t takeData() override;
    std::atomic<std::uint64_t> accumulated_{0};
};

// Fires at `start`, then every `interval` (none when interval is zero); data() is the number of
// deadlines passed since the last event. Reads the dispatch clock.
class TimerSource final : public Source
{
  public:
    static std::shared_ptr<TimerSource> create(QueuePtr queue);
    ~TimerSource() override;
    void schedule(TimePoint start, Duration interval = Duration::zero(), Duration leeway = Duration::zero());

  private:
    explicit TimerSource(QueuePtr queue) : Source(std::move(queue)) {}
    void arm() override;
    void disarm() override;
    std::uint64_t takeData() override;
    void timerFired(std::uint64_t generation);
    // The hand-over of the next deadline to the scheduler, to run once timerMutex_ is released.
    Task planLocked();

    std::mutex timerMutex_;
    std::optional<TimePoint> next_;
    Duration interval_{};
    std::uint64_t generation_ = 0;
    std::uint64_t missed_ = 0;
};

// Fires once when process `pid` (a child or any process we may signal) exits; data() is 1.
class ProcessSource final : public Source
{
  public:
    // Fails when the process does not exist or pidfd_open is refused.
    static velk::Expected<std::shared_ptr<ProcessSource>> create(int pid, QueuePtr queue);
    ~ProcessSource() override;
    [[nodiscard]] int pid() const { return pid_; }

  private:
    ProcessSource(int pid, int pidfd, QueuePtr queue);
    void arm() override;
    void disarm() override;
    void reactorEvent(std::uint32_t events) override;
    int pid_;
    int pidfd_;
    std::uint64_t id_;
    std::atomic<bool> exited_{false};
};

// Watches a file or folder with inotify; data() is the VnodeEvent bits seen since the last event.
enum VnodeEvent : std::uint64_t
{
    VnodeWrite = 1u << 0,  // contents changed (files created, deleted or changed in a folder)
    VnodeDelete = 1u << 1, // the watched item was deleted
    VnodeRename = 1u << 2, // the watched item was moved
    VnodeAttrib = 1u << 3, // attributes changed
    VnodeExtend = 1u << 4, // a file grew
};

class VnodeSource final : public Source
{
  public:
    // Fails when the path cannot be watched.
    static velk::Expected<std::shared_ptr<VnodeSource>> create(const std::string& path, std::uint64_t mask,
                                                               QueuePtr queue);
    ~VnodeSource() override;

  private:
    VnodeSource(int inotifyFd, std::uint64_t mask, QueuePtr queue);
    void arm() override;
    void disarm() override;
    std::uint64_t takeData() override;
    void reactorEvent(std::uint32_t events) override;
    int inotifyFd_;
    std::uint64_t mask_;
    std::uint64_t id_;
    std::atomic<std::uint64_t> seen_{0};
};

} // namespace dispatch
