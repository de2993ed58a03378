/*
 * Tests for the dispatch event sources: descriptor readers and writers, a count-merging source,
 * timers under a manual clock, process exit and folder changes. Every source here is created
 * suspended, so each test calls resume() before it expects events, and cancels before the locals
 * its handlers capture go away. Most handlers run on the main queue, so they run only while the
 * test thread pumps it through waitFor, drainMain or runMainUntil. Pipe owns a non-blocking pipe
 * whose two ends the tests write to and read from directly.
 */
#include <Dispatch/Source.hpp>
#include <VelkTestSupport/DescriptorLimit.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using dispatch::Queue;

namespace
{

// Pumps the main queue on this thread until done() holds, giving up after ten seconds; a false
// result means the handler never ran in time.
bool waitFor(const std::function<bool()>& done) { return dispatch::runMainUntil(done, 10s); }

struct Pipe
{
    // Non-blocking ends let the write-source test fill the pipe until write fails with EAGAIN
    // instead of hanging, and let handlers read an empty pipe without blocking. EXPECT rather than
    // ASSERT, since a constructor cannot return from the test.
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    // close(-1) fails with EBADF and does nothing, so a test that closes an end itself sets it to
    // -1 and this destructor leaves the reused number alone.
    ~Pipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void write(const std::string& bytes) const
    {
        // A short write counts as a failure, so later byte counts such as 13 and 14 can be relied
        // on.
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    int fds[2]{-1, -1};
};

TEST(ReadSource, DeliversReadableDataAndHonoursSuspend)
{
    Pipe pipe;
    // Dereferences without a check: creation is assumed to succeed here; the descriptor-limit test
    // covers the failing case.
    auto source = *dispatch::ReadSource::create(pipe.fds[0], Queue::mainPtr());
    std::string received;
    std::vector<std::uint64_t> estimates;
    source->setEventHandler([&] {
        // data() is read before the read call drains the pipe, so it reports the bytes waiting at
        // delivery.
        estimates.push_back(source->data());
        char buffer[64];
        ssize_t n = ::read(pipe.fds[0], buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, std::size_t(n));
    });
    pipe.write("before resume");
    dispatch::drainMain();
    // drainMain runs only what is already queued and does not wait, so an empty string shows the
    // suspended source queued nothing.
    EXPECT_TRUE(received.empty()); // sources start suspended

    source->resume();
    ASSERT_TRUE(waitFor([&] { return received == "before resume"; }));
    // 13 is the length of "before resume", all of it already in the pipe when the source was
    // resumed.
    EXPECT_EQ(estimates.front(), 13u);

    source->suspend();
    pipe.write(" later");
    // Fifty milliseconds of pumping with no new bytes shows the suspended source stayed quiet;
    // false is the expected result.
    EXPECT_FALSE(dispatch::runMainUntil([&] { return received.size() > 13; }, 50ms));
    source->resume();
    EXPECT_TRUE(waitFor([&] { return received == "before resume later"; }));
    // An event already on its way must not reach the handler, whose captures end with this test.
    source->cancel();
}

// A suspend on one thread and the resume that undoes it on another: whichever of their disarm and arm
// reaches the reactor last, the resumed source must see the next byte.
TEST(ReadSource, AResumeRacingTheSuspendItUndoesLeavesTheSourceWatched)
{
    Pipe pipe;
    auto source = *dispatch::ReadSource::create(pipe.fds[0], Queue::mainPtr());
    std::size_t received = 0;
    source->setEventHandler([&] {
        char buffer[64];
        ssize_t n = ::read(pipe.fds[0], buffer, sizeof buffer);
        if (n > 0)
            received += std::size_t(n);
    });
    source->resume();
    // 500 rounds give the disarm and the arm many chances to reach the reactor in either order.
    for (std::size_t round = 1; round <= 500; ++round)
    {
        std::thread suspending([&] { source->suspend(); });
        std::thread resuming([&] {
            // Resuming only after the suspend has taken effect makes this resume the one that
            // undoes it; resuming first would leave the source suspended, and rightly so.
            while (!source->isSuspended())
                std::this_thread::yield();
            source->resume();
        });
        suspending.join();
        resuming.join();
        pipe.write("x");
        // One byte per round, so after round n the handler has read exactly n bytes in total.
        ASSERT_TRUE(dispatch::runMainUntil([&] { return received == round; }, 5s))
            << "round " << round << ": the resumed source no longer watches its descriptor";
    }
    source->cancel();
}

// A handler still running when its owner closes the descriptor must not read whatever file is given
// that number next: fd() stays the file the source was made for.
TEST(ReadSource, ItsDescriptorStaysItsFileWhenTheCallersNumberIsReused)
{
    auto first = std::make_unique<Pipe>();
    auto source = *dispatch::ReadSource::create(first->fds[0], Queue::mainPtr());
    first->write("mine");
    // Kept so the next pipe can be shown to take the very number just closed.
    const int number = first->fds[0];
    ::close(first->fds[0]);
    first->fds[0] = -1;
    // POSIX gives the lowest free descriptor, and pipe2 fills fds[0] first, so the new read end
    // takes the freed number.
    Pipe second; // takes the lowest free number: the one just closed
    ASSERT_EQ(second.fds[0], number);
    second.write("another file's");

    char buffer[64];
    // Reading through fd() yields the first pipe's four bytes, so fd() still refers to the
    // original file and not to the number the caller passed.
    ASSERT_EQ(::read(source->fd(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "mine");
    int waiting = 0;
    ::ioctl(second.fds[0], FIONREAD, &waiting);
    EXPECT_EQ(waiting, 14) << "the other file's bytes are left alone";
    source->resume();
    source->cancel();
}

TEST(ReadSource, CancelRunsTheCancelHandlerOnceAndStopsEvents)
{
    Pipe pipe;
    auto source = *dispatch::ReadSource::create(pipe.fds[0], Queue::mainPtr());
    int events = 0;
    int cancels = 0;
    source->setEventHandler([&] { ++events; });
    source->setCancelHandler([&] { ++cancels; });
    source->resume();
    // The second cancel must not run the cancel handler a second time.
    source->cancel();
    source->cancel();
    // Written after cancel: the expected event count of zero shows nothing reaches the event
    // handler.
    pipe.write("x");
    EXPECT_TRUE(waitFor([&] { return cancels == 1; }));
    // A round trip through the reactor and the queue: bytes written later to a live source reach its
    // handler after any event for the first would have.
    Pipe later;
    auto probe = *dispatch::ReadSource::create(later.fds[0], Queue::mainPtr());
    bool probed = false;
    probe->setEventHandler([&] { probed = true; });
    probe->resume();
    later.write("y");
    EXPECT_TRUE(waitFor([&] { return probed; }));
    probe->cancel();
    // Checked only after the probe fired, so any event for the cancelled source would already have
    // been counted.
    EXPECT_EQ(events, 0);
    EXPECT_EQ(cancels, 1);
}

TEST(ReadSource, DestroyingASuspendedSourceIsSafeAndStillCancels)
{
    Pipe pipe;
    int cancels = 0;
    {
        auto source = *dispatch::ReadSource::create(pipe.fds[0], Queue::mainPtr());
        source->setCancelHandler([&] { ++cancels; });
        source->resume();
        source->suspend();
    }
    EXPECT_TRUE(waitFor([&] { return cancels == 1; }));
}

// A source asked to run on the waking thread runs its handler on the reactor's thread when its queue is
// idle; the other reactor thread keeps watching meanwhile, so a handler that waits there holds up no
// other descriptor, and a second one finding no thread free to watch goes to its queue as usual.
TEST(ReadSource, RunsOnTheWakingThreadOnlyWhenAskedAndNeverHoldsTheLastWatcher)
{
    // Two serial queues, so a handler run on its queue can be told apart from one run on a reactor
    // thread.
    auto slowQueue = Queue::serial("test.waking.slow");
    auto otherQueue = Queue::serial("test.waking.other");
    Pipe slowPipe, otherPipe;
    auto slow = *dispatch::ReadSource::create(slowPipe.fds[0], slowQueue);
    auto other = *dispatch::ReadSource::create(otherPipe.fds[0], otherQueue);
    dispatch::Semaphore release;
    std::atomic<int> slowEvents{0}, otherEvents{0};
    std::atomic<bool> slowInPlace{false}, otherInPlace{true}, holding{false};
    slow->setEventHandler([&] {
        char buffer[16];
        (void)!::read(slowPipe.fds[0], buffer, sizeof buffer);
        slowInPlace = dispatch::isReactorThread();
        // The second event blocks its thread on release, so a reactor thread running it in place
        // is held for the rest of the test.
        if (++slowEvents == 2)
        {
            holding = true;
            release.wait();
        }
    });
    other->setEventHandler([&] {
        char buffer[16];
        (void)!::read(otherPipe.fds[0], buffer, sizeof buffer);
        otherInPlace = dispatch::isReactorThread();
        ++otherEvents;
    });
    slow->resume();
    other->resume();

    slowPipe.write("a");
    ASSERT_TRUE(waitFor([&] { return slowEvents == 1; }));
    // Before setRunsOnWakingThread the handler must run on the queue's own thread.
    EXPECT_FALSE(slowInPlace) << "not asked: the queue's own thread";

    slow->setRunsOnWakingThread(true);
    other->setRunsOnWakingThread(true);
    slowPipe.write("b");
    ASSERT_TRUE(waitFor([&] { return holding.load(); }));
    EXPECT_TRUE(slowInPlace);

    otherPipe.write("c");
    // otherInPlace starts true, so the check after this one passes only if the handler really ran
    // and recorded a thread other than the reactor's.
    EXPECT_TRUE(waitFor([&] { return otherEvents == 1; })) << "a handler held in place stops the reactor";
    EXPECT_FALSE(otherInPlace) << "the last thread watching was held";
    // Release before cancelling so the held handler returns; the syncs then wait until neither
    // queue is still running a handler with these captures.
    release.signal();
    slow->cancel();
    other->cancel();
    slowQueue->sync([] {});
    otherQueue->sync([] {});
}

TEST(ReadSource, CreationFailsInsteadOfAbortingWhenNoDescriptorIsLeft)
{
    Pipe pipe;
    {
        // While limit lives both kinds of creation must fail with EMFILE, so a source needs a
        // descriptor of its own and reports the lack instead of aborting.
        velk::test::DescriptorLimit limit(0);
        auto reader = dispatch::ReadSource::create(pipe.fds[0], Queue::mainPtr());
        ASSERT_FALSE(reader.has_value());
        EXPECT_EQ(reader.error().code, EMFILE);
        auto writer = dispatch::WriteSource::create(pipe.fds[1], Queue::mainPtr());
        ASSERT_FALSE(writer.has_value());
        EXPECT_EQ(writer.error().code, EMFILE);
    }
    // With a descriptor to spare again, the same call works.
    EXPECT_TRUE(dispatch::ReadSource::create(pipe.fds[0], Queue::mainPtr()).has_value());
}

TEST(WriteSource, FiresOnlyWhileTheDescriptorTakesMoreBytes)
{
    Pipe pipe;
    std::string chunk(4096, 'x');
    std::size_t written = 0;
    // On Linux a 4096-byte pipe write is atomic (PIPE_BUF), so each write either goes whole or
    // fails with EAGAIN, keeping written an exact count.
    while (::write(pipe.fds[1], chunk.data(), chunk.size()) > 0)
        written += chunk.size();
    ASSERT_EQ(errno, EAGAIN);

    auto source = *dispatch::WriteSource::create(pipe.fds[1], Queue::mainPtr());
    int events = 0;
    source->setEventHandler([&] {
        ++events;
        // Suspending in the handler keeps events at one while the pipe stays writable.
        source->suspend(); // a writer with nothing left to write stops watching
    });
    source->resume();
    EXPECT_FALSE(dispatch::runMainUntil([&] { return events > 0; }, 50ms)) << "fired while the pipe was full";

    char buffer[65536];
    std::size_t drained = 0;
    // Reading back every byte written leaves the pipe with room, which is what must wake the
    // writer.
    while (drained < written)
    {
        ssize_t n = ::read(pipe.fds[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        drained += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(waitFor([&] { return events == 1; }));
    source->cancel();
    dispatch::drainMain();
}

TEST(DataAddSource, CoalescesCountsWhileTheQueueIsBusy)
{
    auto queue = Queue::serial("test.data-add");
    auto source = dispatch::DataAddSource::create(queue);
    std::vector<std::uint64_t> deliveries;
    source->setEventHandler([&] { deliveries.push_back(source->data()); });
    source->resume();
    dispatch::Semaphore hold;
    // Blocks the queue so the hundred merges pile up; a total of 200 over fewer than 100
    // deliveries shows counts were merged, not lost.
    queue->async([&] { hold.wait(); });
    for (int i = 0; i < 100; ++i)
        source->mergeData(2);
    hold.signal();
    queue->sync([] {});
    queue->sync([] {}); // the delivery queued by the last merge
    std::uint64_t total = 0;
    for (auto value : deliveries)
        total += value;
    EXPECT_EQ(total, 200u);
    EXPECT_LT(deliveries.size(), 100u);
}

TEST(TimerSource, RepeatsUnderAManualClockAndCountsMissedDeadlines)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    // setClock moves pending timers onto the new clock at the same distance from now; resetClock
    // at the end puts the steady clock back.
    dispatch::setClock(clock);
    auto timer = dispatch::TimerSource::create(Queue::mainPtr());
    std::vector<std::uint64_t> ticks;
    timer->setEventHandler([&] { ticks.push_back(timer->data()); });
    timer->schedule(dispatch::now() + 1s, 1s);
    timer->resume();

    clock->advance(999ms);
    dispatch::drainMain();
    EXPECT_TRUE(ticks.empty());
    clock->advance(1ms);
    dispatch::drainMain();
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{1}));
    // Deadlines at 2, 3 and 4 seconds pass before the queue runs, so data() reports 3 in a single
    // event.
    clock->advance(3s); // three deadlines pass before the queue runs: one event
    dispatch::drainMain();
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{1, 3}));

    timer->suspend();
    clock->advance(5s);
    dispatch::drainMain();
    EXPECT_EQ(ticks.size(), 2u);
    timer->cancel();
    dispatch::drainMain();
    dispatch::resetClock();
}

// A first deadline that is already due under a manual clock fires at once, on resume or on schedule.
TEST(TimerSource, ADeadlineAlreadyDueUnderAManualClockFiresAtOnce)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock);
    auto timer = dispatch::TimerSource::create(Queue::mainPtr());
    int ticks = 0;
    timer->setEventHandler([&] { ++ticks; });
    // A deadline equal to now is already due, and under a manual clock the scheduler fires what is
    // due at once instead of waiting for the clock to move.
    timer->schedule(dispatch::now(), 1s);
    timer->resume();
    dispatch::drainMain();
    EXPECT_EQ(ticks, 1);
    clock->advance(1s);
    dispatch::drainMain();
    EXPECT_EQ(ticks, 2);
    timer->schedule(dispatch::now(), 1s); // while armed
    dispatch::drainMain();
    EXPECT_EQ(ticks, 3);
    timer->cancel();
    dispatch::drainMain();
    dispatch::resetClock();
}

TEST(ProcessSource, FiresWhenTheProcessExits)
{
    // The child exits with status 7 via _exit, which skips the atexit and test-framework cleanup
    // it inherited from the parent.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        char buffer;
        [[maybe_unused]] auto n = ::read(STDIN_FILENO, &buffer, 0);
        ::_exit(7);
    }
    auto source = dispatch::ProcessSource::create(pid, Queue::mainPtr());
    ASSERT_TRUE(source.has_value()) << source.error().description();
    bool exited = false;
    (*source)->setEventHandler([&] { exited = true; });
    (*source)->resume();
    EXPECT_TRUE(waitFor([&] { return exited; }));
    int status = 0;
    // The parent can still reap the child and read status 7, so watching the process did not
    // collect its exit status.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ProcessSource, RefusesAProcessThatDoesNotExist)
{
    auto source = dispatch::ProcessSource::create(0x3fffffff, Queue::mainPtr());
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().code, ESRCH);
}

TEST(VnodeSource, ReportsWritesInAFolderAndItsDeletion)
{
    // The process id in the name keeps concurrent runs from sharing one folder.
    auto folder = std::filesystem::temp_directory_path() / ("vnode-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto source =
        dispatch::VnodeSource::create(folder, dispatch::VnodeWrite | dispatch::VnodeDelete, Queue::mainPtr());
    ASSERT_TRUE(source.has_value()) << source.error().description();
    std::uint64_t seen = 0;
    (*source)->setEventHandler([&] { seen |= (*source)->data(); });
    (*source)->resume();

    std::ofstream(folder / "changes") << "x";
    EXPECT_TRUE(waitFor([&] { return (seen & dispatch::VnodeWrite) != 0; }));
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(waitFor([&] { return (seen & dispatch::VnodeDelete) != 0; }));
    (*source)->cancel();
    dispatch::drainMain();

    // Once the folder is gone, creating a source for it must fail.
    EXPECT_FALSE(dispatch::VnodeSource::create(folder, dispatch::VnodeWrite, Queue::mainPtr()).has_value());
}

} // namespace
