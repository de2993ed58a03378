#include "Misc/Lock.hpp"
#include "Misc/MainThread.hpp"
#include "Misc/SelfRegulatedHandle.hpp"

#include <Dispatch/Source.hpp>

#include <VelkCore/UniqueFd.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace
{

using misc::SelfRegulatedHandle;
using namespace std::chrono_literals;

constexpr std::size_t MaxHeld = SelfRegulatedHandle::PauseThreshold + SelfRegulatedHandle::ReadSize;

// Waits for a state that other threads reach, with a generous limit; never sleeps a fixed time.
template <class F>
bool waitUntil(F&& done, std::chrono::seconds timeout = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

std::uint8_t patternByte(std::size_t i) { return static_cast<std::uint8_t>(i % 251); }

int bytesWaitingIn(int fd)
{
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// A real pipe read through a handle whose consumer queue the test can hold shut.
class ReaderFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd_.reset(fds[0]);
        writeEnd_.reset(fds[1]);
        consumer_ = dispatch::Queue::serial("test.consumer");
        handle_ = *SelfRegulatedHandle::create(readEnd_.get(), consumer_);
        handle_->setDataAvailableHandler([this](SelfRegulatedHandle::Data chunk) {
            consumer_->assertCurrent();
            std::lock_guard lock(mutex_);
            chunkSizes_.push_back(chunk.size());
            chunksInPlace_.push_back(dispatch::isReactorThread());
            received_.insert(received_.end(), chunk.begin(), chunk.end());
            cv_.notify_all();
        });
    }

    void TearDown() override
    {
        openGate();
        if (handle_)
            handle_->stop();
        consumer_->sync([] {});
        if (writer_.joinable())
            writer_.join();
    }

    // Holds the consumer queue busy until openGate(): drains cannot run meanwhile.
    void closeGate()
    {
        gateClosed_ = true;
        consumer_->async([this] { gate_.wait(); });
    }
    void openGate()
    {
        if (std::exchange(gateClosed_, false))
            gate_.signal();
    }

    void writeAll(std::size_t from, std::size_t count)
    {
        std::vector<std::uint8_t> bytes(count);
        for (std::size_t i = 0; i < count; ++i)
            bytes[i] = patternByte(from + i);
        std::size_t done = 0;
        while (done < count)
        {
            auto n = ::write(writeEnd_.get(), bytes.data() + done, count - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
            written_ += static_cast<std::size_t>(n);
        }
    }

    bool waitForReceived(std::size_t count, std::chrono::seconds limit = 20s)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    }

    void expectPattern()
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < received_.size(); ++i)
            ASSERT_EQ(received_[i], patternByte(i)) << "at " << i;
    }

    std::vector<std::size_t> chunkSizes()
    {
        std::lock_guard lock(mutex_);
        return chunkSizes_;
    }

    velk::UniqueFd readEnd_, writeEnd_;
    dispatch::QueuePtr consumer_;
    std::shared_ptr<SelfRegulatedHandle> handle_;
    dispatch::Semaphore gate_;
    bool gateClosed_ = false;
    std::thread writer_;
    std::atomic<std::size_t> written_{0};

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::uint8_t> received_;
    std::vector<std::size_t> chunkSizes_;
    std::vector<bool> chunksInPlace_;
};

TEST_F(ReaderFixture, PausesWhileTheConsumerIsBusyAndResumesWhenItDrains)
{
    constexpr std::size_t Total = 100000;
    // A small kernel buffer, so the producer feels the pause: it can never get all bytes out.
    ASSERT_GT(::fcntl(writeEnd_.get(), F_SETPIPE_SZ, 16384), 0);

    closeGate();
    handle_->start();
    writer_ = std::thread([this] {
        writeAll(0, Total);
        writeEnd_.reset();
    });

    ASSERT_TRUE(waitUntil([&] { return handle_->isReadingPaused(); }));
    // Output keeps arriving in the kernel, but the handle reads no more of it.
    ASSERT_TRUE(waitUntil([&] { return bytesWaitingIn(readEnd_.get()) > 0; }));
    auto held = handle_->bufferedByteCount();
    EXPECT_GT(held, SelfRegulatedHandle::PauseThreshold);
    EXPECT_LE(held, MaxHeld);
    EXPECT_TRUE(handle_->isReadingPaused());
    EXPECT_EQ(handle_->bufferedByteCount(), held);
    EXPECT_LT(written_.load(), Total) << "the producer's writes wait while reading is paused";

    openGate();
    ASSERT_TRUE(waitForReceived(Total));
    writer_.join();
    EXPECT_EQ(written_.load(), Total);
    expectPattern();

    auto sizes = chunkSizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), held) << "the first drain takes everything that waited";
    for (auto size : sizes)
        EXPECT_LE(size, MaxHeld);
    ASSERT_TRUE(waitUntil([&] { return handle_->readSource()->isCancelled(); })) << "end of input";
}

// Reading and draining overlap: a long flood, with the consumer now quick, now slow enough for reading
// to pause, arrives whole and in order, never stalls in a pause nobody lifts, and no chunk is larger
// than the handle may hold.
TEST_F(ReaderFixture, AFloodWithAConsumerOfVaryingSpeedArrivesWholeAndInOrder)
{
    constexpr std::size_t Total = std::size_t{8} << 20;
    // Shared with the handler: a drain may still run after a failed wait ends the test body.
    auto drains = std::make_shared<std::atomic<unsigned>>(0);
    handle_->setDataAvailableHandler([this, drains](SelfRegulatedHandle::Data chunk) {
        // Every seventh drain dawdles, so that the buffer runs over while it works.
        if ((*drains)++ % 7 == 0)
        {
            const auto until = std::chrono::steady_clock::now() + 200us;
            while (std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        }
        std::lock_guard lock(mutex_);
        chunkSizes_.push_back(chunk.size());
        received_.insert(received_.end(), chunk.begin(), chunk.end());
        cv_.notify_all();
    });
    handle_->start();
    writer_ = std::thread([this] {
        for (std::size_t at = 0, step = 1; at < Total; at += step, step = step * 7 % 65521 + 1)
            writeAll(at, std::min(step, Total - at));
    });
    // Eight mebibytes take seconds under ThreadSanitizer on a busy machine: a generous limit.
    ASSERT_TRUE(waitForReceived(Total, 180s)) << "received " << received_.size() << " of " << Total;
    writer_.join();
    expectPattern();
    for (auto size : chunkSizes())
        EXPECT_LE(size, MaxHeld);
}

TEST_F(ReaderFixture, SmallPiecesKeepTheirOrderWhetherTheConsumerIsBusyOrIdle)
{
    // An echo finding the consumer idle is handed over at once; one read while the consumer is busy waits
    // behind what came before it. Both ways, the bytes arrive whole and in order.
    handle_->start();
    std::size_t at = 0;
    for (int round = 0; round < 20; ++round)
    {
        const bool busy = round % 3 == 0;
        if (busy)
            closeGate();
        for (int piece = 0; piece < 3; ++piece)
        {
            writeAll(at, 5);
            at += 5;
            // Read into the handle's buffer before the next piece comes.
            ASSERT_TRUE(waitUntil([&] { return bytesWaitingIn(readEnd_.get()) == 0; }));
        }
        if (busy)
            openGate();
        ASSERT_TRUE(waitForReceived(at));
    }
    expectPattern();
}

TEST_F(ReaderFixture, QuietOutputIsReadOnTheWakingThreadAndAStreamOnTheReadQueue)
{
    // The first piece is read on the read queue's thread; after a quiet read the next one is read (and,
    // the consumer being idle, handed over) on the reactor's thread; a piece beyond QuietPiece sends the
    // one after it back to the read queue.
    handle_->start();
    struct Step
    {
        std::size_t bytes;
        std::optional<bool> inPlace; // none: either way
    };
    const Step steps[] = {{1, false}, {1, true}, {1, true}, {4096, std::nullopt}, {1, false}, {1, true}};
    std::size_t at = 0;
    for (const auto& step : steps)
    {
        writeAll(at, step.bytes);
        at += step.bytes;
        ASSERT_TRUE(waitForReceived(at));
        // The read event is over (and its wait for more, on the read queue) before the next piece.
        handle_->readQueue()->sync([] {});
        if (step.inPlace)
        {
            std::lock_guard lock(mutex_);
            EXPECT_EQ(chunksInPlace_.back(), *step.inPlace) << "after " << at << " bytes";
        }
    }
    expectPattern();
}

TEST_F(ReaderFixture, ExactlyTheThresholdDoesNotPauseOneMoreByteDoes)
{
    closeGate();
    handle_->start();

    writeAll(0, SelfRegulatedHandle::PauseThreshold); // fits in the kernel's pipe buffer
    ASSERT_TRUE(
        waitUntil([&] { return handle_->bufferedByteCount() == SelfRegulatedHandle::PauseThreshold; }));
    EXPECT_FALSE(handle_->isReadingPaused());
    EXPECT_EQ(bytesWaitingIn(readEnd_.get()), 0);

    writeAll(SelfRegulatedHandle::PauseThreshold, 1);
    ASSERT_TRUE(waitUntil([&] { return handle_->isReadingPaused(); }));
    EXPECT_EQ(handle_->bufferedByteCount(), SelfRegulatedHandle::PauseThreshold + 1);

    writeAll(SelfRegulatedHandle::PauseThreshold + 1, 5000);
    EXPECT_EQ(bytesWaitingIn(readEnd_.get()), 5000);
    EXPECT_EQ(handle_->bufferedByteCount(), SelfRegulatedHandle::PauseThreshold + 1);

    openGate();
    ASSERT_TRUE(waitForReceived(SelfRegulatedHandle::PauseThreshold + 5001));
    expectPattern();
    auto sizes = chunkSizes();
    // Forty-one reads merged into one chunk, in order.
    EXPECT_EQ(sizes.front(), SelfRegulatedHandle::PauseThreshold + 1);
    EXPECT_FALSE(handle_->isReadingPaused());
}

TEST_F(ReaderFixture, StopHandsOverWhatIsBufferedExactlyOnce)
{
    closeGate();
    handle_->start();
    writeAll(0, 100);
    ASSERT_TRUE(waitUntil([&] { return handle_->bufferedByteCount() == 100; }));
    handle_->stop();
    handle_->stop();
    EXPECT_TRUE(handle_->readSource()->isCancelled());
    EXPECT_TRUE(handle_->addSource()->isCancelled());

    openGate();
    ASSERT_TRUE(waitForReceived(100));
    consumer_->sync([] {});
    EXPECT_EQ(chunkSizes(), std::vector<std::size_t>{100});
    expectPattern();
}

// After a burst the read event waits a moment for more on the descriptor; a stop in that moment must
// end reading there: the owner closes the descriptor next, and its number may soon name another file.
TEST_F(ReaderFixture, StoppedWhileWaitingForMoreReadsNothingMore)
{
    handle_->start();
    writeAll(0, 10);
    ASSERT_TRUE(waitForReceived(10));
    handle_->stop();
    writeAll(10, 10);
    handle_->readQueue()->sync([] {}); // the read event has returned
    consumer_->sync([] {});
    EXPECT_EQ(bytesWaitingIn(readEnd_.get()), 10);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(received_.size(), 10u);
}

TEST_F(ReaderFixture, EndOfInputDeliversTheRestWithoutAnEndCall)
{
    handle_->start();
    writeAll(0, 10);
    writeEnd_.reset();
    ASSERT_TRUE(waitForReceived(10));
    ASSERT_TRUE(waitUntil([&] { return handle_->readSource()->isCancelled(); }));
    consumer_->sync([] {});
    EXPECT_EQ(chunkSizes(), std::vector<std::size_t>{10});
    EXPECT_FALSE(handle_->addSource()->isCancelled()) << "the data-add source lives until stop()";
}

TEST_F(ReaderFixture, NothingIsReadBeforeStart)
{
    writeAll(0, 10);
    consumer_->sync([] {});
    EXPECT_EQ(bytesWaitingIn(readEnd_.get()), 10);
    EXPECT_EQ(handle_->bufferedByteCount(), 0u);
}

// Releasing a reader while it is paused, with or without stop(), and with the final drain finding the
// handle gone: the read source ends cancelled and not suspended, and nothing more is delivered.
class ReleasePaused : public ReaderFixture, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ReleasePaused, LeavesNoSuspendedSourceBehind)
{
    const bool stopFirst = GetParam();
    closeGate();
    handle_->start();
    writeAll(0, SelfRegulatedHandle::PauseThreshold + 100);
    ASSERT_TRUE(waitUntil([&] { return handle_->isReadingPaused(); }));

    auto readSource = handle_->readSource();
    auto addSource = handle_->addSource();
    if (stopFirst)
        handle_->stop();
    handle_.reset();
    // A read handler finishing on the read queue may hold the last reference for a moment, so the
    // release may complete there.
    EXPECT_TRUE(waitUntil([&] { return readSource->isCancelled() && !readSource->isSuspended(); }, 5s));
    EXPECT_TRUE(addSource->isCancelled());

    openGate();
    consumer_->sync([] {});
    EXPECT_TRUE(chunkSizes().empty()) << "the handle is gone: its handler is never called";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleasePaused, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "afterStop" : "withoutStop"); });

TEST(Reader, ReleasedBeforeStartLeavesNoSuspendedSource)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    velk::UniqueFd r(fds[0]), w(fds[1]);
    auto handle = *SelfRegulatedHandle::create(r.get(), dispatch::Queue::serial("test.consumer"));
    auto readSource = handle->readSource();
    handle.reset();
    EXPECT_TRUE(readSource->isCancelled());
    EXPECT_FALSE(readSource->isSuspended());
}

// A local shell's output comes through a pseudo-terminal; its master reports the end as EIO.
TEST(Reader, PseudoTerminalEndsQuietly)
{
    velk::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    velk::UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave.valid());

    auto consumer = dispatch::Queue::serial("test.consumer");
    auto handle = *SelfRegulatedHandle::create(master.get(), consumer);
    std::mutex mutex;
    std::string received;
    handle->setDataAvailableHandler([&](SelfRegulatedHandle::Data chunk) {
        std::lock_guard lock(mutex);
        received.append(chunk.begin(), chunk.end());
    });
    handle->start();

    ASSERT_EQ(::write(slave.get(), "hello\n", 6), 6);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return received == "hello\r\n"; // the terminal's output processing adds CR
    }));
    slave.reset();
    ASSERT_TRUE(waitUntil([&] { return handle->readSource()->isCancelled(); }));
    handle->stop();
    consumer->sync([] {});
}

// --- The lock and the main-thread helper ---

TEST(DispatchMutexLock, ExcludesOtherThreads)
{
    misc::DispatchMutexLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
            {
                std::lock_guard guard(lock);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(DispatchMutexLock, AnyThreadMayUnlock)
{
    misc::DispatchMutexLock lock;
    lock.lock();
    std::thread([&] { lock.unlock(); }).join();
    lock.lock(); // would wait forever had the other thread's unlock not counted
    lock.unlock();
}

TEST(RunOnMainThreadSync, OnTheMainThreadRunsAtOnce)
{
    ASSERT_TRUE(dispatch::isMainThread());
    bool ran = false;
    misc::runOnMainThreadSync([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(dispatch::drainMain(), 0u) << "nothing was queued";
}

TEST(RunOnMainThreadSync, FromAnotherThreadWaitsForTheMainQueue)
{
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> returned{false};
    std::thread other([&] {
        misc::runOnMainThreadSync([&] { ranOnMain = dispatch::isMainThread(); });
        returned = true;
    });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return returned.load(); }));
    other.join();
    EXPECT_TRUE(ranOnMain.load());
}

} // namespace
