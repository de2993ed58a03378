#pragma once
// Xvfb on a free display, for tests that need a real X server.

#include <csignal>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vavudud::view::testing
{

// Xvfb on a free display; stopped when the object goes.
class VirtualDisplay
{
  public:
    VirtualDisplay()
    {
        // A display named here, not the lowest free one (-displayfd alone): while Xvfb looks for that one
        // it holds no lock, and a server ending on the same number meanwhile removes the new server's
        // socket. A named display is locked first; when it is taken Xvfb ends and another is tried.
        std::random_device random;
        for (int attempt = 0; display_.empty() && attempt < 20; ++attempt)
            start(":" + std::to_string(100 + random() % 9000));
    }
    ~VirtualDisplay()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] const std::string& display() const { return display_; }

  private:
    void start(const std::string& display)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0)
        {
            // Xvfb goes with the test, however the test ends, and holds none of its output pipes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-noreset", "-screen", "0",
                   "1024x768x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the display number and a newline once it accepts clients; it ends without a word
        // when the display is taken.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
        {
            display_ = ":" + number;
            return;
        }
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string display_;
};

} // namespace vavudud::view::testing
