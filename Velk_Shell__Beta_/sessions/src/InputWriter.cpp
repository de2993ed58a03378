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
}

void InputWriter::write(Bytes bytes)
{
    if (bytes.empty())
        return;
    auto channel = current();
    if (!channel)
        return;
    channel->write(std::move(bytes), completionQueue_, [weak = weak_from_this(), channel](int error) {
        auto self = weak.lock();
        if (!self)
            return;
        // Writes already on their way fail too: only the one that drops the channel tells.
        if (self->drop(channel))
            self->report(Failure::Writing, error);
    });
}

void InputWriter::close() { drop(nullptr); }

std::shared_ptr<WritingChannel> InputWriter::take()
{
    std::lock_guard lock(mutex_);
    return std::exchange(channel_, nullptr);
}

std::shared_ptr<WritingChannel> InputWriter::current() const
{
    std::lock_guard lock(mutex_);
    return channel_;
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
