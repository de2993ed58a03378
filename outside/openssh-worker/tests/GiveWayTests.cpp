#include <OpenSSHWorkerCore/GiveWay.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace
{

// A child process kept busy or asleep on a processor chosen for it; ended when the test ends.
class Rival
{
  public:
    enum class Doing
    {
        Spinning,
        Sleeping
    };
    Rival(Doing doing, int processor)
    {
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0)
        {
            // A test that dies takes its rival with it: a spinning orphan would keep a processor busy.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(1);
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(processor, &one);
            (void)::sched_setaffinity(0, sizeof one, &one);
            if (doing == Doing::Sleeping)
                for (;;)
                    ::pause();
            volatile unsigned spins = 0;
            for (;;)
                spins = spins + 1;
        }
    }
    ~Rival() { end(); }
    Rival(const Rival&) = delete;
    Rival& operator=(const Rival&) = delete;
    pid_t pid() const { return pid_; }
    // Killed; reaped too unless it is to stay a zombie.
    void end(bool reap = true)
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        if (!reap)
            return;
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// Keeps the calling thread on one processor while it lives; gives back the processors it had.
class OnProcessor
{
  public:
    explicit OnProcessor(int processor)
    {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OnProcessor() { ::sched_setaffinity(0, sizeof before_, &before_); }
    OnProcessor(const OnProcessor&) = delete;
    OnProcessor& operator=(const OnProcessor&) = delete;

  private:
    cpu_set_t before_{};
};

// Two processors this test may use, the second absent when there is only one.
std::pair<int, std::optional<int>> processors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::pair<int, std::optional<int>> found{-1, std::nullopt};
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        if (found.first < 0)
            found.first = cpu;
        else
        {
            found.second = cpu;
            break;
        }
    }
    return found;
}

// Looks until the rival is seen as `expected` (a fresh fork may still be on its way to the state the case
// gives it); what it saw last. The bound only keeps a wrong answer from hanging the test.
bool lookUntil(const worker::GiveWay& giveWay, bool expected)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (giveWay.rivalWantsThisProcessor() != expected)
    {
        if (std::chrono::steady_clock::now() > giveUp)
            return !expected;
        ::sched_yield();
    }
    return expected;
}

TEST(GiveWay, OnlyARivalWaitingForThisProcessorIsWaitedFor)
{
    const auto [here, other] = processors();
    struct Case
    {
        const char* name;
        Rival::Doing doing;
        bool elsewhere;
        bool wants;
    };
    for (const Case& c : {Case{"busy here", Rival::Doing::Spinning, false, true},
                          Case{"busy on another processor", Rival::Doing::Spinning, true, false},
                          Case{"asleep here", Rival::Doing::Sleeping, false, false}})
    {
        SCOPED_TRACE(c.name);
        if (c.elsewhere && !other)
            continue; // one processor: no other to be busy on
        OnProcessor pinned(here);
        Rival rival(c.doing, c.elsewhere ? *other : here);
        worker::GiveWay giveWay(rival.pid());
        EXPECT_EQ(lookUntil(giveWay, c.wants), c.wants);
    }
}

// The search must never wait for ever: not once it is told to stop, nor for a rival that has ended,
// reaped or not. Each wait starts from a fresh GiveWay, which looks at once.
TEST(GiveWay, NeverWaitsPastAStopOrForAnEndedRival)
{
    const int here = processors().first;
    OnProcessor pinned(here);
    std::atomic<bool> stop{true};
    Rival rival(Rival::Doing::Spinning, here);
    ASSERT_TRUE(lookUntil(worker::GiveWay(rival.pid()), true));
    worker::GiveWay(rival.pid()).yieldToRival(stop);
    worker::GiveWay(rival.pid()).waitUntilRivalWaits(stop);

    stop = false;
    rival.end(false);
    EXPECT_FALSE(lookUntil(worker::GiveWay(rival.pid()), false)) << "a zombie";
    worker::GiveWay(rival.pid()).yieldToRival(stop);
    const pid_t reaped = rival.pid();
    rival.end();
    EXPECT_FALSE(worker::GiveWay(reaped).rivalWantsThisProcessor());
    worker::GiveWay(reaped).yieldToRival(stop);
    worker::GiveWay(reaped).waitUntilRivalWaits(stop);
    worker::GiveWay(-1).yieldToRival(stop);
    worker::GiveWay(-1).waitUntilRivalWaits(stop);
}

// Work that cannot stop to look starts once the rival waits, and not while it wants the processor (until
// told to stop).
TEST(GiveWay, WorkThatCannotLookStartsOnceTheRivalWaits)
{
    const int here = processors().first;
    OnProcessor pinned(here);
    std::atomic<bool> stop{false};
    {
        Rival asleep(Rival::Doing::Sleeping, here);
        ASSERT_FALSE(lookUntil(worker::GiveWay(asleep.pid()), false));
        worker::GiveWay(asleep.pid()).waitUntilRivalWaits(stop); // returns without a stop
    }
    Rival busy(Rival::Doing::Spinning, here);
    ASSERT_TRUE(lookUntil(worker::GiveWay(busy.pid()), true));
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
    });
    worker::GiveWay(busy.pid()).waitUntilRivalWaits(stop);
    EXPECT_TRUE(stop.load()) << "started while the rival wanted the processor";
    stopper.join();
}

} // namespace
