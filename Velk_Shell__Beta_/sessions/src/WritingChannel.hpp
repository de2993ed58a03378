#pragma once
// A writer of a descriptor that never blocks its callers: blocks are queued and written, in order, on the
// channel's queue as the descriptor takes them (the channel makes the descriptor non-blocking; a full one is
// watched until it takes more). The channel writes to a duplicate of its own, so closing the caller's
// descriptor does not disturb it; the non-blocking flag belongs to the shared file description, so the
// caller's descriptor is non-blocking from then on too.

#include <VelkSessions/ShellInterface.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Dispatch/Source.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <deque>
#include <functional>
#include <memory>

namespace velk::sessions
{

class WritingChannel : public std::enable_shared_from_this<WritingChannel>
{
  public:
    // Runs once on the channel's queue, when the channel is closed; with the error that made the channel
    // unusable at its creation, or 0.
    using CleanupHandler = std::function<void(int error)>;
    // Runs on the handler queue when the block failed, with the error number. Nothing is posted for a
    // block written in full: a keystroke costs no wake-up of the handler queue.
    using Completion = std::function<void(int error)>;

    [[nodiscard]] static std::shared_ptr<WritingChannel> open(int fd, dispatch::QueuePtr queue,
                                                              CleanupHandler cleanup);
    ~WritingChannel();
    WritingChannel(const WritingChannel&) = delete;
    WritingChannel& operator=(const WritingChannel&) = delete;

    // Any thread. Blocks are written in the order of the calls; a channel with nothing on its way writes
    // at once on the caller's thread, without waiting (the descriptor is non-blocking). A null
    // completion is not called.
    void write(Bytes data, dispatch::QueuePtr handlerQueue, Completion completion);
    // Any thread. Blocks not yet written are dropped without their completions: nobody reads them any more.
    void close();

  private:
    struct Block
    {
        Bytes data;
        std::size_t written = 0;
        dispatch::QueuePtr handlerQueue;
        Completion completion;
    };
    explicit WritingChannel(dispatch::QueuePtr queue, CleanupHandler cleanup);

    // Channel queue, all below.
    void add(Block block);
    void pump();
    void watch(bool on);
    void finishClose();

    dispatch::QueuePtr queue_;
    CleanupHandler cleanup_;
    velk::UniqueFd fd_;
    std::shared_ptr<dispatch::WriteSource> source_;
    int creationError_ = 0;
    bool watching_ = false;
    bool closed_ = false;
    std::deque<Block> blocks_;
};

} // namespace velk::sessions
