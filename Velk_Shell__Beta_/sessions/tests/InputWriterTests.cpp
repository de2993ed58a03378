// The writer both shells type through, over a real pipe.

#include "../src/InputWriter.hpp"

#include <Dispatch/Dispatch.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{

using velk::sessions::Bytes;
using velk::sessions::InputWriter;
using Failure = InputWriter::Failure;

struct Pipe
{
    Pipe()
    {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0)
            ADD_FAILURE() << "no pipe";
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    velk::UniqueFd read;
    velk::UniqueFd write;
};

// What the writer told, and a semaphore per report.
struct Reports
{
    InputWriter::FailureHandler handler()
    {
        return [this](Failure failure, int error) {
            {
                std::lock_guard lock(mutex);
                told.emplace_back(failure, error);
            }
            arrived.signal();
        };
    }
    std::vector<std::pair<Failure, int>> list()
    {
        std::lock_guard lock(mutex);
        return told;
    }
    std::mutex mutex;
    std::vector<std::pair<Failure, int>> told;
    dispatch::Semaphore arrived;
};

// Waits until the pipe holds `size` bytes and reads them.
std::string readExactly(int fd, std::size_t size)
{
    std::string got;
    while (got.size() < size)
    {
        pollfd probe{fd, POLLIN, 0};
        if (::poll(&probe, 1, 10'000) <= 0)
            break;
        char buffer[256];
        const auto n = ::read(fd, buffer, std::min(sizeof buffer, size - got.size()));
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

class InputWriterTest : public ::testing::Test
{
  protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

    // Every block queued so far has been written or failed, and its completion has run.
    void settle()
    {
        writing_->sync([] {});
        completion_->sync([] {});
    }

    dispatch::QueuePtr writing_ = dispatch::Queue::serial("test.input.writing");
    dispatch::QueuePtr completion_ = dispatch::Queue::serial("test.input.completion");
    std::shared_ptr<InputWriter> writer_ = InputWriter::make(writing_, completion_);
    Reports reports_;
};

TEST_F(InputWriterTest, WritesInOrderAndTheFirstFailedWriteDropsTheChannelAndIsToldOnce)
{
    Pipe pipe;
    writer_->open(pipe.write.get(), reports_.handler());
    pipe.write.reset(); // the channel writes to a duplicate of its own
    writer_->write({'a', 'b'});
    writer_->write({});
    writer_->write({'c', 'd'});
    EXPECT_EQ(readExactly(pipe.read.get(), 4), "abcd");

    // Nobody reads any more: the writes on their way all fail, one of them is told.
    pipe.read.reset();
    writer_->write({'x'});
    writer_->write({'y'});
    ASSERT_TRUE(reports_.arrived.waitFor(std::chrono::seconds(10)));
    settle();
    writer_->write({'z'}); // no channel: dropped without a word
    settle();
    EXPECT_EQ(reports_.list(), (std::vector<std::pair<Failure, int>>{{Failure::Writing, EPIPE}}));
    EXPECT_EQ(writer_->take(), nullptr);
}

TEST_F(InputWriterTest, InputBeforeTheFirstChannelWaitsForItAndGoesFirst)
{
    // A tab takes keys while its program is still being started: they reach the program once it is there,
    // before anything typed later.
    writer_->write({'a', 'b'});
    writer_->write({});
    writer_->write({'c'});
    Pipe pipe;
    writer_->open(pipe.write.get(), reports_.handler());
    pipe.write.reset();
    writer_->write({'d'});
    writer_->close();
    settle();
    EXPECT_EQ(readExactly(pipe.read.get(), 5), "abcd");
    EXPECT_TRUE(reports_.list().empty());
}

TEST_F(InputWriterTest, NothingWaitsAfterCloseOrForAProgramThatWillNotCome)
{
    using End = void (InputWriter::*)();
    for (const auto& [name, end] : {std::pair<const char*, End>{"close", &InputWriter::close},
                                    std::pair<const char*, End>{"stopWaiting", &InputWriter::stopWaiting}})
    {
        SCOPED_TRACE(name);
        auto writer = InputWriter::make(writing_, completion_);
        writer->write({'x'});
        ((*writer).*end)();
        writer->write({'y'});
        Pipe pipe;
        writer->open(pipe.write.get(), reports_.handler());
        pipe.write.reset();
        writer->write({'z'});
        writer->close();
        settle();
        EXPECT_EQ(readExactly(pipe.read.get(), 3), "z");
    }
    EXPECT_TRUE(reports_.list().empty());
}

TEST_F(InputWriterTest, AnUnusableDescriptorIsToldAsACreationFailureAndDropsInput)
{
    writer_->write({'w'}); // waiting input fails with the channel, told once
    writer_->open(-1, reports_.handler());
    ASSERT_TRUE(reports_.arrived.waitFor(std::chrono::seconds(10)));
    writer_->write({'x'});
    settle();
    EXPECT_EQ(reports_.list(), (std::vector<std::pair<Failure, int>>{{Failure::Creation, EBADF}}));
    EXPECT_EQ(writer_->take(), nullptr);
}

TEST_F(InputWriterTest, ClosingLetsGoOfTheDescriptorAndDropsLaterInput)
{
    Pipe pipe;
    writer_->open(pipe.write.get(), reports_.handler());
    pipe.write.reset();
    writer_->close();
    writer_->write({'x'});
    settle();
    // The last writer is gone: the reader sees the end, and nothing was written.
    EXPECT_EQ(readExactly(pipe.read.get(), 1), "");
    EXPECT_TRUE(reports_.list().empty());
}

} // namespace

TEST_F(InputWriterTest, KeysTypedWhileEarlierInputWaitsForTheProgramComeAfterIt)
{
    // A small pipe that a paste fills: the paste waits on the writing queue for the reader, and keys
    // typed meanwhile (written at once when the channel is idle) must not overtake what is left of it.
    Pipe pipe;
    ASSERT_GT(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
    writer_->open(pipe.write.get(), reports_.handler());
    pipe.write.reset();
    std::string expected(64 * 1024, 'p');
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<char>('a' + i % 26);
    writer_->write(Bytes(expected.begin(), expected.end()));
    settle();
    std::string got;
    for (int key = 0; key < 200; ++key)
    {
        const char typed = static_cast<char>('0' + key % 10);
        writer_->write({static_cast<std::uint8_t>(typed)});
        expected += typed;
        if (key % 20 == 0) // the reader takes some now and then, so keys land both ways
            got += readExactly(pipe.read.get(), 1500);
    }
    got += readExactly(pipe.read.get(), expected.size() - got.size());
    EXPECT_EQ(got, expected);
    settle();
    EXPECT_TRUE(reports_.list().empty());
}
