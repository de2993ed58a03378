#include "InputWriter.hpp"

#include "WritingChannel.hpp"

#include <utility>

namespace velk::sessions
{

std::shared_ptr<InputWriter> InputWriter::make(dispatch::QueuePtr writingQueue,
                                               dispatch::QueuePtr completionQueue)
{
    return std::shared_ptr<InputWriter>(new InputWriter(std::move(writingQueue), std::move(completionQueue)));
}

InputWriter::InputWriter(dispatch::QueuePtr writingQueue, dispatch::QueuePtr completionQueue)
    : writingQueue_(std::move(writingQueue)), completionQueue_(std::move(completionQueue))
{
}

void InputWriter::open(int fd, FailureHandler onFailure)
{
    // Held until the channel is in place: a channel unusable from the start reports on the writing queue
    // at once, and its drop must find it here, or it would stay behind as the current channel.
    std::lock_guard lock(mutex_);
    onFailure_ = std::move(onFailure);
    channel_ = WritingChannel::open(fd, writingQueue_, [weak = weak_from_this()](int error) {
        if (error == 0)
            return;
        auto self = weak.lock();
        if (!self)
            return;
        self->drop(nullptr);
        self->report(Failure::Creation, error);
    });
    // Still under the lock: a write that comes meanwhile must not overtake what waited.
    awaitingFirstChannel_ = false;
    for (auto& bytes : std::exchange(waiting_, {}))
        send(channel_, std::move(bytes));
}

void InputWriter::write(Bytes bytes)
{
    if (bytes.empty())
        return;
    std::shared_ptr<WritingChannel> channel;
    {
        std::lock_guard lock(mutex_);
        if (!channel_ && awaitingFirstChannel_)
        {
            waiting_.push_back(std::move(bytes));
            return;
        }
        channel = channel_;
    }
    if (channel)
        send(channel, std::move(bytes));
}

void InputWriter::send(const std::shared_ptr<WritingChannel>& channel, Bytes bytes)
{
    channel->write(std::move(bytes), completionQueue_, [weak = weak_from_this(), channel](int error) {
        auto self = weak.lock();
        if (!self)
            return;
        // Writes already on their way fail too: only the one that drops the channel tells.
        if (self->drop(channel))
            self->report(Failure::Writing, error);
    });
}

void InputWriter::close()
{
    stopWaiting();
    drop(nullptr);
}

void InputWriter::stopWaiting()
{
    std::lock_guard lock(mutex_);
    awaitingFirstChannel_ = false;
    waiting_.clear();
}

std::shared_ptr<WritingChannel> InputWriter::take()
{
    stopWaiting();
    std::lock_guard lock(mutex_);
    return std::exchange(channel_, nullptr);
}

bool InputWriter::drop(const std::shared_ptr<WritingChannel>& which)
{
    std::shared_ptr<WritingChannel> channel;
    {
        std::lock_guard lock(mutex_);
        if (!channel_ || (which && channel_ != which))
            return false;
        channel = std::move(channel_);
    }
    channel->close();
    return true;
}

void InputWriter::report(Failure failure, int error) const
{
    FailureHandler onFailure;
    {
        std::lock_guard lock(mutex_);
        onFailure = onFailure_;
    }
    if (onFailure)
        onFailure(failure, error);
}

} // namespace velk::sessions
