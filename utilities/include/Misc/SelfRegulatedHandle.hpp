#pragma once
// Reads a file descriptor (a pseudo-terminal's master side, a worker's output pipe) and delivers its
// bytes as chunks on a consumer queue, with back-pressure: while more than 40960 bytes wait
// unconsumed, reading stops, so further output stays in the kernel, the producer's writes wait, and
// our memory does not grow. At most 40960 + 1024 bytes are ever held here.
//
// Flow: the read source fires on a private read queue, each read (at most 1024 bytes) is appended to
// the read buffer and its count added to a data-add source on the consumer queue, whose handler takes
// everything buffered (however many reads were merged) and hands it to dataAvailableHandler. A small
// piece finding the consumer queue idle is handed over at once, on the read queue's thread with the
// consumer queue held. After a read event that took at most QuietPiece bytes, the next one runs on the
// reactor thread that noticed the descriptor when the read queue is idle (no wake-up of a worker), and
// hands over what it read without lingering for more.

#include <Dispatch/Dispatch.hpp>
#include <Dispatch/Source.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace misc
{

class SelfRegulatedHandle : public std::enable_shared_from_this<SelfRegulatedHandle>
{
  public:
    using Data = std::vector<std::uint8_t>;

    static constexpr std::size_t ReadSize = 1024;
    // Reading pauses when the buffer holds more than this after a read (exactly this does not pause).
    static constexpr std::size_t PauseThreshold = 40960;
    // After a burst, how long a read event waits for the producer's next piece before it gives the
    // descriptor back to the reactor.
    static constexpr std::chrono::milliseconds LingerForMore{5};
    // Pieces of at most this many bytes are handed to an idle consumer queue from the read queue's
    // thread, without a wake-up of the consumer queue's own; a read event that took no more than this
    // lets the next one run on the reactor's thread.
    static constexpr std::size_t QuietPiece = 512;

    // Nothing is read until start(). The handle never closes `fileDescriptor`. Fails when the process has
    // no descriptor left to watch it with.
    [[nodiscard]] static velk::Expected<std::shared_ptr<SelfRegulatedHandle>> create(
        int fileDescriptor, dispatch::QueuePtr queue);
    // Safe in every state: a paused or never started source is resumed after it is cancelled.
    ~SelfRegulatedHandle();
    SelfRegulatedHandle(const SelfRegulatedHandle&) = delete;
    SelfRegulatedHandle& operator=(const SelfRegulatedHandle&) = delete;

    // Runs on `queue` with each chunk, in the order read; calls never overlap. A drain that finds
    // nothing left calls it with an empty chunk. End of input is not signalled through it. Set before
    // start() and not changed while data flows.
    void setDataAvailableHandler(std::function<void(Data)> handler)
    {
        dataAvailableHandler_ = std::move(handler);
    }
    [[nodiscard]] const std::function<void(Data)>& dataAvailableHandler() const
    {
        return dataAvailableHandler_;
    }

    // Installs the handlers and starts reading. Called once.
    void start();
    // Cancels both sources; the bytes still buffered arrive in one last call on `queue` if the handle
    // still exists then. Callable more than once, from any thread.
    void stop();

    [[nodiscard]] const dispatch::QueuePtr& queue() const { return queue_; }
    [[nodiscard]] const dispatch::QueuePtr& readQueue() const { return readQueue_; }
    [[nodiscard]] const std::shared_ptr<dispatch::ReadSource>& readSource() const { return readSource_; }
    [[nodiscard]] const std::shared_ptr<dispatch::DataAddSource>& addSource() const { return addSource_; }
    // True while reading waits for the consumer to drain.
    [[nodiscard]] bool isReadingPaused() const { return paused_.load(); }
    // Bytes read and not yet handed over. Any thread.
    [[nodiscard]] std::size_t bufferedByteCount() const;

  private:
    SelfRegulatedHandle(dispatch::QueuePtr queue, dispatch::QueuePtr readQueue,
                        std::shared_ptr<dispatch::ReadSource> readSource);

    // On readQueue: one read.
    void handleReadEvent();
    // On readQueue: the bytes the descriptor holds now or within LingerForMore; 0 when none came.
    std::uint64_t waitForMore();
    // On readQueue: `taken` more bytes are buffered for the consumer.
    void handOver(std::size_t taken);
    // On queue: hand over everything buffered.
    void drain();

    dispatch::QueuePtr queue_;
    dispatch::QueuePtr readQueue_;
    std::shared_ptr<dispatch::ReadSource> readSource_;
    std::shared_ptr<dispatch::DataAddSource> addSource_;
    // Appended to on readQueue, taken whole by a drain on queue.
    mutable std::mutex bufferMutex_;
    Data readBuffer_; // guarded by bufferMutex_
    std::function<void(Data)> dataAvailableHandler_;
    std::array<std::uint8_t, ReadSize> buffer_{}; // readQueue only: scratch of every read
    // Set after the read source was suspended for back-pressure; whoever clears it resumes the
    // source, exactly once (a drain, stop() or the destructor).
    std::atomic<bool> paused_{false};
    std::atomic<bool> started_{false};
};

} // namespace misc
