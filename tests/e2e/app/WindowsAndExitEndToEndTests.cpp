// How the real velk-shell ends when it cannot go on, and on a hang-up: on the desktop of a new user
// (AppDesktop.hpp).

#include "AppDesktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using namespace e2e::app;

class WindowsAndExit : public AppDesktop
{
  protected:
    void TearDown() override
    {
        // A helper left behind by a failed test is ended here, not left on the machine.
        if (const pid_t orphan = servingPid(); orphan > 0)
            ::kill(orphan, SIGTERM);
        AppDesktop::TearDown();
    }

    // The process behind the helper's socket; 0 when nothing answers.
    [[nodiscard]] pid_t servingPid() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        helperService().string().copy(address.sun_path, sizeof address.sun_path - 1);
        pid_t pid = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        {
            ucred credentials{};
            socklen_t length = sizeof credentials;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
                pid = credentials.pid;
        }
        ::close(fd);
        return pid;
    }
};

// Everything written to the descriptor until every writer has closed it; false when one still held it
// open after the patience.
bool readToEnd(int fd, std::string& output)
{
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return got == 0;
        output.append(buffer, static_cast<std::size_t>(got));
    }
}

// A store that cannot be read ends the application with status 1 and "Unresolved error", and the helper
// it had started ends with it: nothing is left running that holds the application's standard error.
TEST_F(WindowsAndExit, AnUnreadableStoreEndsTheApplicationAndTheHelperItStarted)
{
    const auto store = home.data() / "io.velkssh.shell-beta" / "VelkSSH.sqlite";
    fs::create_directories(store.parent_path());
    std::ofstream(store) << std::string(8192, 'x');

    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    // Its standard error and output both to the pipe.
    shell = spawn({"sh", "-c", "exec \"$0\" 2>&1", VELK_TEST_SHELL}, output[1]);
    ::close(output[1]);
    ASSERT_GT(shell, 0);
    std::string written;
    const bool closed = readToEnd(output[0], written);
    ::close(output[0]);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(shell, &status, WNOHANG) == shell; }))
        << "the application did not end: " << written;
    shell = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(written.find("Unresolved error"), std::string::npos) << written;
    // The helper had been started: its socket is there (it stays behind a helper that was ended).
    EXPECT_TRUE(fs::exists(helperService())) << "no helper was started before the store was read";
    EXPECT_TRUE(closed) << "the application's standard error stayed open after it ended";
    EXPECT_TRUE(eventually([&] { return servingPid() == 0; })) << "the helper outlived the application";
}

// A hang-up (the terminal velk-shell was started from closed) quits as the menu does: the helper ends too.
TEST_F(WindowsAndExit, AHangUpQuitsAndEndsTheHelper)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(eventually([&] { return servingPid() > 0; })) << "no helper answers";
    ::kill(shell, SIGHUP);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(shell, &status, WNOHANG) == shell; }))
        << "the application stayed up after SIGHUP";
    shell = -1;
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(servingPid(), 0) << "the helper outlived the application";
}

} // namespace
