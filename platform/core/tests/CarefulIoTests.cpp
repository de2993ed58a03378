#include <VelkCore/CarefulIo.hpp>
#include <VelkCore/UniqueFd.hpp>
#include <VelkTestSupport/HostileFiles.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace
{

struct Pipe
{
    velk::UniqueFd read, write;
    explicit Pipe(int flags = O_CLOEXEC)
    {
        int fds[2];
        if (::pipe2(fds, flags) != 0)
            ADD_FAILURE() << "pipe2";
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t countEntries(const std::filesystem::path& folder)
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

TEST(CarefulIo, WriteAllFillsAFullNonBlockingPipeInOrder)
{
    // Several times the pipe's capacity: the writer meets EAGAIN and must wait, not drop or fail.
    Pipe pipe(O_CLOEXEC | O_NONBLOCK);
    const std::string sent = pattern(1 << 20);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        const int flags = ::fcntl(pipe.read.get(), F_GETFL);
        ::fcntl(pipe.read.get(), F_SETFL, flags & ~O_NONBLOCK);
        for (;;)
        {
            const ssize_t n = ::read(pipe.read.get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    auto written = velk::writeAll(pipe.write.get(), sent);
    pipe.write.reset();
    reader.join();
    ASSERT_TRUE(written) << written.error().description();
    EXPECT_EQ(received, sent);
}

TEST(CarefulIo, ReadExactlyCollectsPiecesAndRefusesEarlyEnd)
{
    Pipe pipe(O_CLOEXEC | O_NONBLOCK);
    std::thread writer([&] {
        for (char c : std::string("exactly"))
            ASSERT_TRUE(velk::writeAll(pipe.write.get(), &c, 1));
        pipe.write.reset();
    });
    char buffer[7];
    auto first = velk::readExactly(pipe.read.get(), buffer, sizeof buffer);
    writer.join();
    ASSERT_TRUE(first) << first.error().description();
    EXPECT_EQ(std::string(buffer, sizeof buffer), "exactly");

    // The writer is gone: zero bytes is an error, never a short success.
    auto second = velk::readExactly(pipe.read.get(), buffer, 1);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EPIPE);
}

TEST(CarefulIo, LimitsEndAWaitingTransfer)
{
    Pipe pipe(O_CLOEXEC | O_NONBLOCK);
    char byte = 0;
    auto timedOut = velk::readExactly(pipe.read.get(), &byte, 1, {.timeout = 20ms});
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().code, ETIMEDOUT);

    // A full pipe and a stop descriptor that fires: the writer gives up instead of waiting forever.
    velk::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    std::thread stopper([&] {
        std::uint64_t one = 1;
        ASSERT_EQ(::write(stop.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    auto stopped = velk::writeAll(pipe.write.get(), pattern(1 << 20), {.stopFd = stop.get()});
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, ECANCELED);
}

TEST(CarefulIo, WriteAllToAClosedSocketFailsWithoutASignal)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    velk::UniqueFd mine(fds[0]);
    ::close(fds[1]);
    auto written = velk::writeAll(mine.get(), std::string_view("lost"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EPIPE);
}

TEST(CarefulIo, AtomicWriteReplacesWithTheGivenMode)
{
    velk::test::TempDir dir;
    const auto file = dir / "defaults.json";
    const mode_t oldMask = ::umask(077);
    auto first = velk::writeFileAtomically(file, "first", 0644);
    ::umask(oldMask);
    ASSERT_TRUE(first) << first.error().description();
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(velk::test::fileMode(file), 0644u); // the umask does not narrow the mode asked for

    ASSERT_TRUE(velk::writeFileAtomically(file, "second, longer", 0600));
    EXPECT_EQ(readFile(file), "second, longer");
    EXPECT_EQ(velk::test::fileMode(file), 0600u);
    EXPECT_EQ(countEntries(dir.path()), 1u); // no temporary file left behind
}

TEST(CarefulIo, FailedAtomicWriteChangesNothing)
{
    velk::test::TempDir dir;
    // The target is a folder that holds something: rename cannot replace it.
    const auto target = dir / "taken";
    std::filesystem::create_directories(target / "inside");
    auto written = velk::writeFileAtomically(target, "text", 0600);
    ASSERT_FALSE(written);
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
    EXPECT_EQ(countEntries(dir.path()), 1u);

    auto noFolder = velk::writeFileAtomically(dir / "missing" / "file", "text", 0600);
    ASSERT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error().code, ENOENT);
}

TEST(CarefulIo, ReadRegularFileReadsUpToTheCapAndNoFurther)
{
    velk::test::TempDir dir;
    const auto file = dir / "list.json";
    const std::string text = pattern(200000);
    std::ofstream(file, std::ios::binary) << text;
    auto whole = velk::readRegularFile(file, text.size());
    ASSERT_TRUE(whole) << whole.error().description();
    EXPECT_EQ(*whole, text);
    auto over = velk::readRegularFile(file, text.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().description().find("larger than"), std::string::npos);

    // A link to it is read only when links are followed.
    std::filesystem::create_symlink(file, dir / "link.json");
    EXPECT_TRUE(velk::readRegularFile(dir / "link.json", text.size()));
    auto unfollowed = velk::readRegularFile(dir / "link.json", text.size(), false);
    ASSERT_FALSE(unfollowed);
    EXPECT_EQ(unfollowed.error().code, ELOOP);
}

TEST(CarefulIo, ReadRegularFileStopsAtTheCapWhileTheFileGrows)
{
    velk::test::TempDir dir;
    const auto file = dir / "growing";
    std::ofstream(file, std::ios::binary) << "start";
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        const std::string chunk(65536, 'g');
        while (!done)
            out << chunk << std::flush;
    });
    // Whatever the size when it is opened, the read ends: whole below the cap, refused past it.
    for (int i = 0; i < 20; ++i)
    {
        auto read = velk::readRegularFile(file, 1 << 20);
        if (read)
            EXPECT_LE(read->size(), 1u << 20);
        else
            EXPECT_NE(read.error().description().find("larger than"), std::string::npos);
    }
    done = true;
    writer.join();
}

class HostileRead : public ::testing::TestWithParam<velk::test::HostileFile>
{
};

TEST_P(HostileRead, FailsAtOnceWithAReason)
{
    velk::test::TempDir dir;
    const auto file = dir / "outside.json";
    ASSERT_TRUE(velk::test::makeHostileFile(GetParam().kind, file)) << std::strerror(errno);
    if (velk::test::readableAnyway(GetParam().kind))
        GTEST_SKIP() << "root reads a file of mode 0";
    auto read = velk::readRegularFile(file, 1 << 20);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().description().find(file.string()), std::string::npos);
    EXPECT_FALSE(read.error().detail.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileRead, ::testing::ValuesIn(velk::test::hostileFiles()),
                         [](const auto& kind) { return std::string(kind.param.name); });

} // namespace
