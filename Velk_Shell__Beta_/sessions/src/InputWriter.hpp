#pragma once
// The writer of a session's input (keystrokes and pastes) into the descriptor its program reads, for the
// local and the SSH shell alike. Input written before the first channel opens waits for it: a tab takes keys
// and scripts as soon as it shows, while its program is still being started. One channel at a time; its
// first failure closes it for good, so later input is dropped while output still arrives. How a failure
// reaches the user is each session's own affair.

#include <VelkSessions/ShellInterface.hpp>

#include <Dispatch/Dispatch.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velk::sessions
{

class WritingChannel;

class InputWriter : public std::enable_shared_from_this<InputWriter>
{
  public:
    enum class Failure
    {
        Creation, // the channel could not be made: its descriptor is unusable
        Writing,  // a block could not be written
    };
    // Runs once per failed channel, after the channel is dropped, with the error number: on the writing
    // queue for a creation failure, on the completion queue for a writing failure (only the first of the
    // writes on their way is told).
    using FailureHandler = std::function<void(Failure failure, int error)>;

    // Blocks are written on writingQueue; their completions run on completionQueue.
    [[nodiscard]] static std::shared_ptr<InputWriter> make(dispatch::QueuePtr writingQueue,
                                                           dispatch::QueuePtr completionQueue);
    InputWriter(const InputWriter&) = delete;
    InputWriter& operator=(const InputWriter&) = delete;

    // Any thread: a channel writing to a duplicate of fd becomes the current one. The first one takes what
    // waited for it, ahead of anything written later.
    void open(int fd, FailureHandler onFailure);
    // Any thread: the bytes go to the current channel, in order. Before the first channel they wait for it;
    // without one after that (failed or closed) they are dropped.
    void write(Bytes bytes);
    // Any thread: closes the current channel, when there is one; blocks not yet written are dropped, and so
    // is what waited for a first channel.
    void close();
    // Any thread: what waits for a first channel is dropped, and so is later input until a channel opens;
    // an open channel stays. For a session whose program will never come.
    void stopWaiting();
    // Any thread: the current channel, no longer the writer's; the caller closes it. Nothing waits for a
    // first channel any more.
    [[nodiscard]] std::shared_ptr<WritingChannel> take();

  private:
    InputWriter(dispatch::QueuePtr writingQueue, dispatch::QueuePtr completionQueue);
    // Hands the bytes to `channel`; its first failed block drops it.
    void send(const std::shared_ptr<WritingChannel>& channel, Bytes bytes);
    // Closes the channel when it is still `which` (any, when null); true when it did.
    bool drop(const std::shared_ptr<WritingChannel>& which);
    void report(Failure failure, int error) const;

    const dispatch::QueuePtr writingQueue_;
    const dispatch::QueuePtr completionQueue_;
    mutable std::mutex mutex_; // guards the fields below: writes come from the main thread, drops from queues
    std::shared_ptr<WritingChannel> channel_;
    FailureHandler onFailure_;
    // Input written before the first channel, in order; once a channel was opened or the writer closed,
    // nothing waits any more.
    bool awaitingFirstChannel_ = true;
    std::vector<Bytes> waiting_;
};

} // namespace velk::sessions
