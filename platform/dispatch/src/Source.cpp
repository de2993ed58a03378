/*
 * Implements the reactor that turns epoll readiness into source events, and the source kinds built
 * on it. On a reactor thread an event's id is looked up under the reactor lock and handed to the
 * source's reactorEvent, which calls fire() or fireFromReactor(); these set pending_ and post
 * deliver() to the target queue, or run it in place when allowed. deliver() clears pending_, takes
 * the event data, runs the handler, then calls afterEvent(), where one-shot descriptor sources
 * register again. resume(), suspend() and cancel() reach the subclass arm() and disarm() hooks
 * only under armMutex_. Timers plan deadlines through scheduleAt and drop stale ones by comparing
 * a generation counter.
 */
#include "Dispatch/Source.hpp"

#include "Internal.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace dispatch
{

// --- Reactor -----------------------------------------------------------------------------------------

struct Reactor::State
{
    // Guards the id map and every epoll_ctl call, and the loop takes it for each lookup.
    std::mutex mutex;
    // Weak pointers: a registration never keeps a source alive, and a source destroyed before its
    // event is looked up yields an empty lock().
    std::unordered_map<std::uint64_t, std::weak_ptr<Source>> sources;
    std::atomic<std::uint64_t> nextId{1};
};

Reactor& Reactor::shared()
{
    static auto* reactor = new Reactor; // never destroyed: see WorkerPool
    return *reactor;
}

namespace
{
// Set once at the start of each reactor thread and never cleared.
thread_local bool tReactorThread = false;
// Set by a reactor thread around the one event whose handler may run in place.
thread_local bool tMayRunHere = false;
} // namespace

bool isReactorThread() { return tReactorThread; }

Reactor::Reactor() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)), state_(new State)
{
    if (epollFd_ < 0)
        velk::fatal("dispatch: epoll_create1 failed");
    // Threads (2) detached threads run loop() on the same epoll set.
    for (int i = 0; i < Threads; ++i)
        std::thread([this] {
            tReactorThread = true;
            loop();
        }).detach();
}

bool Reactor::mayRunHere() { return tMayRunHere; }

std::uint64_t Reactor::newId() { return state_->nextId.fetch_add(1); }

// MOD is tried first: one-shot sources register again after every event, so MOD is the usual path,
// and ADD follows only on ENOENT for a descriptor not yet registered.
void Reactor::watch(std::uint64_t id, int fd, std::uint32_t events, const std::weak_ptr<Source>& source)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    // Under the lock: a source may be armed from two threads at once (its queue re-arms after an event
    // while another thread resumes it), and two modify-or-add pairs must not interleave, or the second
    // add finds the descriptor already there.
    std::lock_guard lock(state_->mutex);
    state_->sources[id] = source;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) != 0)
    {
        if (errno != ENOENT || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0)
            velk::fatal("dispatch: epoll_ctl failed to watch a descriptor");
    }
}

// Erasing under the lock the loop uses for lookups means an event already returned by epoll_wait
// but looked up afterwards finds no source.
void Reactor::unwatch(std::uint64_t id, int fd)
{
    std::lock_guard lock(state_->mutex);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); // ENOENT when never armed: fine
    state_->sources.erase(id);
}

void Reactor::loop()
{
    epoll_event events[64];
    for (;;)
    {
        // Counts this thread as free while it waits, which the in-place rule in the batch loop
        // reads.
        waiting_.fetch_add(1);
        int n = ::epoll_wait(epollFd_, events, 64, -1);
        waiting_.fetch_sub(1);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            velk::fatal("dispatch: epoll_wait failed");
        }
        for (int i = 0; i < n; ++i)
        {
            std::shared_ptr<Source> source;
            {
                std::lock_guard lock(state_->mutex);
                // epoll_event is packed: the id is copied out rather than bound by reference unaligned.
                const std::uint64_t id = events[i].data.u64;
                auto it = state_->sources.find(id);
                if (it != state_->sources.end())
                    source = it->second.lock();
            }
            // Only the batch's last event may hold this thread, and only while the other one watches:
            // the events after it and every other descriptor are never kept waiting behind a handler.
            tMayRunHere = i == n - 1 && waiting_.load() > 0;
            if (source)
                deliver(source, events[i].events);
            tMayRunHere = false;
        }
    }
}

void Reactor::deliver(const std::shared_ptr<Source>& source, std::uint32_t events)
{
    source->reactorEvent(events);
}

// --- Source ------------------------------------------------------------------------------------------

Source::Source(QueuePtr queue) : queue_(std::move(queue))
{
    if (!queue_)
        velk::fatal("dispatch: a source needs a target queue");
}

// The exchange settles the race with cancel(): if cancel() already ran, runCancel() owns the
// cancel handler. The handler is moved into the queue because the object is going away.
Source::~Source()
{
    // Derived destructors have disarmed already; only the cancel handler may still be owed.
    if (!cancelled_.exchange(true) && cancelHandler_)
        queue_->async(std::move(cancelHandler_));
}

void Source::setEventHandler(Task handler)
{
    std::lock_guard lock(mutex_);
    eventHandler_ = std::move(handler);
}

void Source::setCancelHandler(Task handler)
{
    std::lock_guard lock(mutex_);
    cancelHandler_ = std::move(handler);
}

bool Source::isSuspended() const
{
    std::lock_guard lock(mutex_);
    return suspendCount_ > 0;
}

// Active means resumed to a count of zero and not cancelled; arm and disarm decisions rest on
// this.
bool Source::active() const
{
    std::lock_guard lock(mutex_);
    return suspendCount_ == 0 && !cancelled_.load();
}

// suspendCount_ starts at 1, so the first resume activates. Created (1), suspend (2), resume (1)
// stays off, resume (0) arms; resuming at zero is fatal.
void Source::resume()
{
    bool deliverDeferred;
    {
        std::lock_guard lock(mutex_);
        if (suspendCount_ == 0)
            velk::fatal("dispatch: resume of a source that is not suspended");
        if (--suspendCount_ > 0 || cancelled_.load())
            return;
        // An event recorded while suspended is delivered once, after arming.
        deliverDeferred = std::exchange(deferred_, false);
    }
    // Called after mutex_ is released: arm() may call fire(), which takes mutex_, and std::mutex
    // does not nest.
    armAsTheStateSays();
    if (deliverDeferred)
        fire();
}

// Only the step from 0 to 1 disarms; deeper suspends just count.
void Source::suspend()
{
    {
        std::lock_guard lock(mutex_);
        if (suspendCount_++ > 0 || cancelled_.load())
            return;
    }
    armAsTheStateSays();
}

// State is read under armMutex_, so whichever of a racing resume and suspend gets the lock second
// decides, from the state both left.
void Source::armAsTheStateSays()
{
    std::lock_guard armLock(armMutex_);
    if (active())
        arm();
    else
        disarm();
}

void Source::rearmIfActive()
{
    std::lock_guard armLock(armMutex_);
    if (active())
        arm();
}

// The exchange makes cancel run once. cancelled_ is set before disarm under armMutex_, so a later
// rearmIfActive() sees the source inactive and registers nothing.
void Source::cancel()
{
    if (cancelled_.exchange(true))
        return;
    {
        std::lock_guard armLock(armMutex_);
        disarm();
    }
    // After any event already on its way: the serial queue keeps them in order.
    queue_->async([self = shared_from_this()] { self->runCancel(); });
}

// Both handlers are moved out under the lock and destroyed outside it, when this scope ends.
void Source::runCancel()
{
    Task cancelHandler;
    Task eventHandler;
    {
        std::lock_guard lock(mutex_);
        cancelHandler = std::move(cancelHandler_);
        eventHandler = std::move(eventHandler_); // handlers often capture their owner: break the cycle
    }
    if (cancelHandler)
        cancelHandler();
}

// pending_ coalesces: several fire() calls before deliver() runs produce one delivery, e.g.
// mergeData(2) and mergeData(3) give one handler call with data() 5.
void Source::fire()
{
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.load())
            return;
        if (suspendCount_ > 0)
        {
            deferred_ = true;
            return;
        }
        if (pending_)
            return;
        pending_ = true;
    }
    queue_->async([self = shared_from_this()] { self->deliver(); });
}

// Claims pending_ itself, so the fallback below posts directly: fire() would now return early on
// pending_.
void Source::fireFromReactor()
{
    bool claimed = false;
    if (runsOnWakingThread() && Reactor::mayRunHere())
    {
        std::lock_guard lock(mutex_);
        claimed = !cancelled_.load() && suspendCount_ == 0 && !pending_;
        if (claimed)
            pending_ = true;
    }
    // A suspended, cancelled or already pending source goes the usual way, which records or drops it.
    if (!claimed)
    {
        fire();
        return;
    }
    // Run in place only when everything the queue ran before has finished: the order of events holds.
    if (queue_->runIfIdle([this] { deliver(); }))
        return;
    queue_->async([self = shared_from_this()] { self->deliver(); });
}

// pending_ is cleared before the handler runs, so a fire() during the handler posts one more
// delivery. A source suspended meanwhile records the event for resume().
void Source::deliver()
{
    Task handler;
    {
        std::lock_guard lock(mutex_);
        pending_ = false;
        if (cancelled_.load())
            return;
        if (suspendCount_ > 0)
        {
            deferred_ = true;
            return;
        }
        handler = eventHandler_;
    }
    // takeData() runs on the target queue, just before the handler, so the handler sees what
    // accumulated up to this moment.
    data_.store(takeData());
    if (handler)
        handler();
    // A handler that cancelled its own source must not register it again.
    if (!cancelled_.load())
        afterEvent();
}

// --- DescriptorSource, ReadSource, WriteSource ----------------------------------------------------

velk::Expected<int> DescriptorSource::duplicate(int fd, const char* what)
{
    // F_DUPFD_CLOEXEC gives the lowest free number from 0 up, closed on exec.
    int watchFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watchFd < 0)
        return velk::failPosix(std::string("watch a descriptor for ") + what);
    return watchFd;
}

DescriptorSource::DescriptorSource(int watchFd, std::uint32_t events, QueuePtr queue)
    : Source(std::move(queue)), watchFd_(watchFd), events_(events), id_(Reactor::shared().newId())
{
}

// Unregistered before close: epoll_ctl needs the number still open.
DescriptorSource::~DescriptorSource()
{
    Reactor::shared().unwatch(id_, watchFd_);
    ::close(watchFd_);
}

// EPOLLONESHOT turns the registration off after one event; afterEvent() registers it again once
// the handler ran.
void DescriptorSource::arm()
{
    // One-shot: the next event comes after the handler ran and the level is looked at again.
    Reactor::shared().watch(id_, watchFd_, events_ | EPOLLONESHOT, weak_from_this());
}

void DescriptorSource::disarm() { Reactor::shared().unwatch(id_, watchFd_); }

void DescriptorSource::afterEvent() { rearmIfActive(); }

void DescriptorSource::reactorEvent(std::uint32_t) { fireFromReactor(); }

velk::Expected<std::shared_ptr<ReadSource>> ReadSource::create(int fd, QueuePtr queue)
{
    auto watchFd = duplicate(fd, "reading");
    if (!watchFd)
        return velk::fail(watchFd.error());
    return std::shared_ptr<ReadSource>(new ReadSource(*watchFd, std::move(queue)));
}

// EPOLLRDHUP also wakes the reader when the peer shuts down writing, and FIONREAD then reports 0.
ReadSource::ReadSource(int watchFd, QueuePtr queue)
    : DescriptorSource(watchFd, EPOLLIN | EPOLLRDHUP, std::move(queue))
{
}

std::uint64_t ReadSource::takeData()
{
    int available = 0;
    // A failing ioctl or a negative count reads as 0, as at end of file.
    if (::ioctl(fd(), FIONREAD, &available) != 0 || available < 0)
        available = 0;
    return static_cast<std::uint64_t>(available);
}

velk::Expected<std::shared_ptr<WriteSource>> WriteSource::create(int fd, QueuePtr queue)
{
    auto watchFd = duplicate(fd, "writing");
    if (!watchFd)
        return velk::fail(watchFd.error());
    return std::shared_ptr<WriteSource>(new WriteSource(*watchFd, std::move(queue)));
}

// EPOLLOUT alone: a peer that hung up reports EPOLLERR/EPOLLHUP anyway, and the writer's next write
// tells it what happened.
WriteSource::WriteSource(int watchFd, QueuePtr queue) : DescriptorSource(watchFd, EPOLLOUT, std::move(queue))
{
}

// --- DataAddSource -----------------------------------------------------------------------------------

std::shared_ptr<DataAddSource> DataAddSource::create(QueuePtr queue)
{
    return std::shared_ptr<DataAddSource>(new DataAddSource(std::move(queue)));
}

void DataAddSource::mergeData(std::uint64_t value)
{
    // Added before fire(), so the delivery that follows sees this value in takeData().
    accumulated_.fetch_add(value);
    fire();
}

// Counts waiting when the source becomes active are delivered without a new mergeData().
void DataAddSource::arm()
{
    if (accumulated_.load() != 0)
        fire();
}

// exchange(0) takes the sum and resets it at once: a merge racing the handler counts toward the
// next event.
std::uint64_t DataAddSource::takeData() { return accumulated_.exchange(0); }

// --- TimerSource -------------------------------------------------------------------------------------

std::shared_ptr<TimerSource> TimerSource::create(QueuePtr queue)
{
    return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue)));
}

TimerSource::~TimerSource()
{
    std::lock_guard lock(timerMutex_);
    // Deadlines already handed to scheduleAt also fail to lock their weak pointer once the object
    // is gone.
    ++generation_; // pending deadlines find nothing to fire
}

void TimerSource::schedule(TimePoint start, Duration interval, Duration)
{
    {
        std::lock_guard lock(timerMutex_);
        next_ = start;
        interval_ = interval;
        ++generation_; // a deadline already planned finds nothing to fire
    }
    // Planned through the arming lock, so a resume on another thread cannot plan the old deadline after it.
    rearmIfActive();
}

// Caller holds timerMutex_; returns an empty task when no deadline is set.
Task TimerSource::planLocked()
{
    if (!next_)
        return {};
    std::weak_ptr<TimerSource> weak = std::static_pointer_cast<TimerSource>(shared_from_this());
    // Handed to the scheduler after timerMutex_ is released: under a manual clock a deadline already due
    // fires at once on this thread, and firing takes that lock.
    return [when = *next_, weak, generation = generation_] {
        scheduleAt(when, [weak, generation] {
            if (auto self = weak.lock())
                self->timerFired(generation);
        });
    };
}

void TimerSource::arm()
{
    Task plan;
    {
        std::lock_guard lock(timerMutex_);
        // Dropping what an earlier arm planned keeps a suspend-resume pair from firing the same
        // deadline twice.
        ++generation_;
        plan = planLocked();
    }
    if (plan)
        plan();
}

void TimerSource::disarm()
{
    std::lock_guard lock(timerMutex_);
    ++generation_;
}

// Start 0, interval 10, fired late at now 35: missed_ goes to 1, next_ to 10, then the loop steps
// through 20, 30, 40, stopping at 40 with missed_ 4 for the deadlines 0, 10, 20, 30.
void TimerSource::timerFired(std::uint64_t generation)
{
    Task plan;
    {
        std::lock_guard lock(timerMutex_);
        if (generation != generation_ || !next_)
            return;
        ++missed_;
        if (interval_ > Duration::zero())
        {
            TimePoint current = dispatch::now();
            *next_ += interval_;
            while (*next_ <= current)
            {
                *next_ += interval_;
                ++missed_;
            }
            plan = planLocked();
        }
        else
        {
            // A one-shot timer clears next_, so later arms plan nothing until schedule() is called
            // again.
            next_.reset();
        }
    }
    if (plan)
        plan();
    // Outside timerMutex_: fire() posts to the queue and deliver() calls takeData(), which takes
    // that lock.
    fire();
}

std::uint64_t TimerSource::takeData()
{
    std::lock_guard lock(timerMutex_);
    return std::exchange(missed_, 0);
}

// --- ProcessSource -----------------------------------------------------------------------------------

velk::Expected<std::shared_ptr<ProcessSource>> ProcessSource::create(int pid, QueuePtr queue)
{
    // Called through syscall with flags 0; fails when the process no longer exists.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return velk::failPosix("pidfd_open " + std::to_string(pid));
    return std::shared_ptr<ProcessSource>(new ProcessSource(pid, static_cast<int>(fd), std::move(queue)));
}

ProcessSource::ProcessSource(int pid, int pidfd, QueuePtr queue)
    : Source(std::move(queue)), pid_(pid), pidfd_(pidfd), id_(Reactor::shared().newId())
{
    ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
}

ProcessSource::~ProcessSource()
{
    Reactor::shared().unwatch(id_, pidfd_);
    ::close(pidfd_);
}

void ProcessSource::arm()
{
    // A pidfd stays readable after exit, so an exited process is not registered again on resume.
    if (!exited_.load())
        Reactor::shared().watch(id_, pidfd_, EPOLLIN | EPOLLONESHOT, weak_from_this());
}

void ProcessSource::disarm() { Reactor::shared().unwatch(id_, pidfd_); }

void ProcessSource::reactorEvent(std::uint32_t)
{
    // At most one event over the source's life, whatever the registration reports later.
    if (exited_.exchange(true))
        return;
    fire();
}

// --- VnodeSource -------------------------------------------------------------------------------------

velk::Expected<std::shared_ptr<VnodeSource>> VnodeSource::create(const std::string& path, std::uint64_t mask,
                                                                 QueuePtr queue)
{
    // Non-blocking so the read loop in reactorEvent ends once the queue of inotify events is
    // drained.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return velk::failPosix("inotify_init1");
    // Deletion and moving of the item itself are always watched; mask_ filters the resulting bits
    // later.
    std::uint32_t watchMask = IN_DELETE_SELF | IN_MOVE_SELF;
    if (mask & (VnodeWrite | VnodeExtend))
        watchMask |= IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (mask & VnodeAttrib)
        watchMask |= IN_ATTRIB;
    if (::inotify_add_watch(fd, path.c_str(), watchMask) < 0)
    {
        // errno is saved before close(), which may change it.
        int err = errno;
        ::close(fd);
        return velk::failPosix("watch " + path, err);
    }
    return std::shared_ptr<VnodeSource>(new VnodeSource(fd, mask, std::move(queue)));
}

VnodeSource::VnodeSource(int inotifyFd, std::uint64_t mask, QueuePtr queue)
    : Source(std::move(queue)), inotifyFd_(inotifyFd), mask_(mask), id_(Reactor::shared().newId())
{
}

VnodeSource::~VnodeSource()
{
    Reactor::shared().unwatch(id_, inotifyFd_);
    ::close(inotifyFd_);
}

void VnodeSource::arm()
{
    // Not one-shot: reactorEvent reads every pending inotify event, so readiness drops without a
    // re-registration. Bits seen while suspended are delivered here.
    Reactor::shared().watch(id_, inotifyFd_, EPOLLIN, weak_from_this());
    if (seen_.load() != 0)
        fire();
}

void VnodeSource::disarm() { Reactor::shared().unwatch(id_, inotifyFd_); }

void VnodeSource::reactorEvent(std::uint32_t)
{
    // Aligned for inotify_event; each header is still copied out with memcpy rather than read in
    // place.
    alignas(inotify_event) char buffer[4096];
    std::uint64_t bits = 0;
    for (;;)
    {
        ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t offset = 0; offset < n;)
        {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            if (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE))
                bits |= VnodeWrite;
            if (event.mask & IN_MODIFY)
                bits |= VnodeWrite | VnodeExtend;
            if (event.mask & IN_ATTRIB)
                bits |= VnodeAttrib;
            if (event.mask & IN_DELETE_SELF)
                bits |= VnodeDelete;
            if (event.mask & IN_MOVE_SELF)
                bits |= VnodeRename;
            // Each record is the header followed by len bytes of name.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    // With mask VnodeDelete, an IN_MODIFY yields VnodeWrite|VnodeExtend, which masks to 0, and no
    // event fires.
    bits &= mask_;
    if (bits == 0)
        return;
    seen_.fetch_or(bits);
    fire();
}

// exchange(0) resets the bits, so changes during the handler go to the next event.
std::uint64_t VnodeSource::takeData() { return seen_.exchange(0); }

} // namespace dispatch
