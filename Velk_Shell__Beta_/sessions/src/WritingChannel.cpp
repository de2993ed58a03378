#include "WritingChannel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velk::sessions
{

WritingChannel::WritingChannel(dispatch::QueuePtr queue, CleanupHandler cleanup)
    : queue_(std::move(queue)), cleanup_(std::move(cleanup))
{
}

WritingChannel::~WritingChannel()
{
    if (source_)
        source_->cancel();
}

std::shared_ptr<WritingChannel> WritingChannel::open(int fd, dispatch::QueuePtr queue, CleanupHandler cleanup)
{
    std::shared_ptr<WritingChannel> channel(new WritingChannel(std::move(queue), std::move(cleanup)));
    channel->fd_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!channel->fd_)
    {
        // Unusable from the start: the clean-up reports why at once.
        channel->creationError_ = errno;
        channel->close();
        return channel;
    }
    // Non-blocking on the shared file description (the caller's descriptor too): a write into a full pipe
    // must hand the queue back, or a large paste to a worker that stops reading would hold the queue, and
    // the close queued behind it, until the worker reads again.
    const int flags = ::fcntl(channel->fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(channel->fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    {
        channel->creationError_ = errno;
        channel->fd_.reset();
        channel->close();
        return channel;
    }
    auto source = dispatch::WriteSource::create(channel->fd_.get(), channel->queue_);
    if (!source)
    {
        channel->creationError_ = source.error().code != 0 ? source.error().code : EMFILE;
        channel->fd_.reset();
        channel->close();
        return channel;
    }
    channel->source_ = *source;
    channel->source_->setEventHandler([weak = std::weak_ptr<WritingChannel>(channel)] {
        if (auto self = weak.lock())
            self->pump();
    });
    return channel;
}

void WritingChannel::write(Bytes data, dispatch::QueuePtr handlerQueue, Completion completion)
{
    // A channel with nothing on its way writes at once on the caller's thread (a keystroke then reaches
    // the program without a wake-up of the channel's queue): the descriptor is non-blocking, so this never
    // waits, and a busy channel takes the block in turn on its queue.
    const bool written = queue_->runIfIdle([&] {
        add(Block{std::move(data), 0, std::move(handlerQueue), std::move(completion)});
    });
    if (written)
        return;
    queue_->async([self = shared_from_this(), data = std::move(data), handlerQueue = std::move(handlerQueue),
                   completion = std::move(completion)]() mutable {
        self->add(Block{std::move(data), 0, std::move(handlerQueue), std::move(completion)});
    });
}

void WritingChannel::add(Block block)
{
    if (closed_)
        return;
    if (!fd_)
    {
        if (block.completion)
            block.handlerQueue->async(
                [completion = std::move(block.completion), error = creationError_] { completion(error); });
        return;
    }
    blocks_.push_back(std::move(block));
    pump();
}

void WritingChannel::pump()
{
    while (!blocks_.empty() && fd_)
    {
        auto& block = blocks_.front();
        auto n = ::write(fd_.get(), block.data.data() + block.written, block.data.size() - block.written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            watch(true);
            return;
        }
        if (n < 0)
        {
            // The descriptor is unusable from here on: every waiting block fails with the same error.
            int error = errno;
            for (auto& failed : blocks_)
                if (failed.completion)
                    failed.handlerQueue->async(
                        [completion = std::move(failed.completion), error] { completion(error); });
            blocks_.clear();
            break;
        }
        block.written += static_cast<std::size_t>(n);
        if (block.written == block.data.size())
        {
            blocks_.pop_front();
        }
    }
    watch(false);
}

void WritingChannel::watch(bool on)
{
    if (!source_ || on == watching_)
        return;
    watching_ = on;
    if (on)
        source_->resume();
    else
        source_->suspend();
}

void WritingChannel::close()
{
    queue_->async([self = shared_from_this()] { self->finishClose(); });
}

void WritingChannel::finishClose()
{
    if (closed_)
        return;
    closed_ = true;
    blocks_.clear();
    if (source_)
    {
        source_->setEventHandler(nullptr);
        source_->cancel();
        source_.reset();
    }
    fd_.reset();
    if (auto cleanup = std::move(cleanup_))
        cleanup(creationError_);
}

} // namespace velk::sessions
