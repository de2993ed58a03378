#include "Misc/SelfRegulatedHandle.hpp"

#include <Logging/Logging.hpp>
#include <VelkCore/Fatal.hpp>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace misc
{

velk::Expected<std::shared_ptr<SelfRegulatedHandle>> SelfRegulatedHandle::create(int fileDescriptor,
                                                                                 dispatch::QueuePtr queue)
{
    auto readQueue =
        dispatch::Queue::serial("com.tovane.self-regulated.read-queue", dispatch::QoS::UserInteractive);
    auto readSource = dispatch::ReadSource::create(fileDescriptor, readQueue);
    if (!readSource)
        return velk::fail(readSource.error());
    return std::shared_ptr<SelfRegulatedHandle>(
        new SelfRegulatedHandle(std::move(queue), std::move(readQueue), std::move(*readSource)));
}

SelfRegulatedHandle::SelfRegulatedHandle(dispatch::QueuePtr queue, dispatch::QueuePtr readQueue,
                                         std::shared_ptr<dispatch::ReadSource> readSource)
    : queue_(std::move(queue)), readQueue_(std::move(readQueue)), readSource_(std::move(readSource)),
      addSource_(dispatch::DataAddSource::create(queue_))
{
}

SelfRegulatedHandle::~SelfRegulatedHandle()
{
    // The handlers hold the handle weakly and do nothing from now on. A source is never let go while
    // suspended: the platform's sources would crash, and a paused reader must not take its
    // descriptor's registration down with it half-way.
    addSource_->cancel();
    readSource_->cancel();
    if (!started_.load())
    {
        addSource_->resume();
        readSource_->resume();
    }
    else if (paused_.exchange(false))
    {
        readSource_->resume();
    }
}

void SelfRegulatedHandle::start()
{
    if (started_.exchange(true))
        velk::fatal("SelfRegulatedHandle started twice");
    std::weak_ptr<SelfRegulatedHandle> weak = weak_from_this();
    addSource_->setCancelHandler([weak] {
        if (auto self = weak.lock())
        {
            if (!self->readSource_->isCancelled())
                self->readSource_->cancel();
            self->drain();
        }
    });
    addSource_->setEventHandler([weak] {
        if (auto self = weak.lock())
            self->drain();
    });
    addSource_->resume();
    readSource_->setEventHandler([weak] {
        if (auto self = weak.lock())
            self->handleReadEvent();
    });
    readSource_->resume();
}

void SelfRegulatedHandle::stop()
{
    if (!addSource_->isCancelled())
        addSource_->cancel();
    if (!readSource_->isCancelled())
        readSource_->cancel();
    // A paused source would otherwise wait for a drain that may never come (the handle may be gone
    // by the time the final drain runs).
    if (paused_.exchange(false))
        readSource_->resume();
}

std::size_t SelfRegulatedHandle::bufferedByteCount() const
{
    std::lock_guard lock(bufferMutex_);
    return readBuffer_.size();
}

void SelfRegulatedHandle::handleReadEvent()
{
    readQueue_->assertCurrent();
    // One event takes every piece the descriptor says it holds, asking again once those are read (never
    // more, so a blocking descriptor never blocks here): a producer that keeps writing is read in one
    // event, without a round through the reactor and this queue for every few kilobytes.
    std::uint64_t available = std::max<std::uint64_t>(readSource_->data(), 1);
    std::size_t taken = 0;
    std::size_t total = 0;
    // In place on the reactor's thread (see below) nothing waits: the next piece comes as an event.
    const bool inPlace = dispatch::isReactorThread();
    while (available > 0)
    {
        ssize_t n =
            ::read(readSource_->fd(), buffer_.data(), std::min<std::uint64_t>(buffer_.size(), available));
        if (n < 0)
        {
            if (errno == EAGAIN || errno == EINTR)
                break; // the source fires again
            // A pseudo-terminal's master reports the slave's last close as EIO: that is end of input.
            if (errno != EIO)
                logging::Logger("io.velkssh.misc").error("Unexpected dispatch source read error!");
            readSource_->cancel();
            break;
        }
        if (n == 0)
        {
            // End of input: what is buffered still goes out with the pending data-add event.
            readSource_->cancel();
            break;
        }
        taken += static_cast<std::size_t>(n);
        total += static_cast<std::size_t>(n);
        available -= std::min<std::uint64_t>(available, static_cast<std::uint64_t>(n));
        {
            std::lock_guard lock(bufferMutex_);
            readBuffer_.insert(readBuffer_.end(), buffer_.begin(), buffer_.begin() + n);
            if (readBuffer_.size() > PauseThreshold)
            {
                // Under the lock, so that only a drain taking this buffer sees the pause. Suspend before
                // publishing the flag, so whoever clears it finds the source suspended.
                readSource_->suspend();
                paused_.store(true);
                break;
            }
        }
        if (available == 0)
        {
            // What was read goes to the consumer while the next pieces are read.
            handOver(taken);
            taken = 0;
            if (inPlace)
                break;
            available = waitForMore();
        }
    }
    if (taken > 0)
        handOver(taken);
    // Quiet output (an echo, a prompt) is read on the thread the reactor wakes for it, a thread hop
    // sooner; a stream goes back to this queue's own thread, which reads on while the consumer works.
    readSource_->setRunsOnWakingThread(total <= QuietPiece);
}

void SelfRegulatedHandle::handOver(std::size_t taken)
{
    // A small piece (an echo, a prompt) goes to the consumer from this thread when its queue is idle: the
    // consumer then sees it one thread wake-up sooner, and in order, since nothing of it is waiting. The
    // pieces of a stream keep the hand-off, so that the consumer works on one while the next is read.
    if (taken <= QuietPiece && !addSource_->isCancelled() && queue_->runIfIdle([this] { drain(); }))
        return;
    addSource_->mergeData(static_cast<std::uint64_t>(taken));
}

std::uint64_t SelfRegulatedHandle::waitForMore()
{
    // A stopped handle reads no more: its owner closes the descriptor next.
    if (readSource_->isCancelled())
        return 0;
    const int fd = readSource_->fd();
    int more = 0;
    if (::ioctl(fd, FIONREAD, &more) == 0 && more > 0)
        return static_cast<std::uint64_t>(more);
    // A producer that keeps writing hands on its next piece within microseconds, but a pseudo-terminal
    // passes it through a kernel worker first: waiting here for it takes one wake-up, where going back
    // to the reactor takes two thread hops and a re-arm of the watch for every piece.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(LingerForMore.count())) != 1 || (ready.revents & POLLIN) == 0 ||
        readSource_->isCancelled())
        return 0;
    return ::ioctl(fd, FIONREAD, &more) == 0 && more > 0 ? static_cast<std::uint64_t>(more) : 0;
}

void SelfRegulatedHandle::drain()
{
    queue_->assertCurrent();
    Data chunk;
    bool resume = false;
    {
        // The buffer that made reading pause is the one taken here: reading resumes once it is handed
        // over, never while an earlier drain was still busy.
        std::lock_guard lock(bufferMutex_);
        chunk.swap(readBuffer_);
        resume = paused_.exchange(false);
    }
    // The coalesced count is not needed: a drain always takes everything buffered.
    if (dataAvailableHandler_)
        dataAvailableHandler_(std::move(chunk));
    if (resume)
        readSource_->resume();
}

} // namespace misc
