#include "VelkHelper/WorkerProcess.hpp"

#include "VelkHelper/Spawn.hpp"

#include <VelkCore/UniqueFd.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace helper
{

WorkerProcess::WorkerProcess() : queue_(dispatch::Queue::serial("io.velkssh.helper.worker")) {}

WorkerProcess::~WorkerProcess()
{
    if (errorFd_ >= 0)
        ::close(errorFd_);
}

std::shared_ptr<WorkerProcess> WorkerProcess::create()
{
    return std::shared_ptr<WorkerProcess>(new WorkerProcess);
}

velk::Expected<void> WorkerProcess::launch(const std::string& path, const std::vector<std::string>& arguments,
                                           TerminationHandler onTermination)
{
    if (pid_.load() != 0)
        return velk::fail(velk::Error::logic("launch " + path, "already launched"));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return velk::failPosix("pipe for " + path);
    velk::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // Made before the start: with no descriptor left to watch with, nothing is started.
    auto errorSource = dispatch::ReadSource::create(readEnd.get(), queue_);
    if (!errorSource)
        return velk::fail(errorSource.error());

    SpawnRequest request;
    request.path = path;
    request.arguments.push_back(path);
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.standardError = writeEnd.get();
    velk::Expected<pid_t> pid;
    {
        std::lock_guard lock(launching_);
        pid = spawnWithoutFork(request);
        if (pid)
        {
            // The pid first: terminate() reads running_ and then the pid, and kill(0) would signal our
            // own process group.
            pid_.store(*pid);
            running_.store(true);
        }
    }
    writeEnd.reset();
    if (!pid)
        return velk::fail(pid.error()); // the program never ran

    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    auto self = shared_from_this();
    queue_->sync([&] {
        errorFd_ = readEnd.release();
        onTermination_ = std::move(onTermination);
        errorSource_ = std::move(*errorSource);
        errorSource_->setEventHandler([self] { self->readStandardError(); });
        errorSource_->resume();
        // Our own child: its pid stays ours until we reap it, so the source cannot fail.
        if (auto source = dispatch::ProcessSource::create(*pid, queue_))
        {
            exitSource_ = *source;
            exitSource_->setEventHandler([self] { self->finish(); });
            exitSource_->resume();
        }
    });
    return {};
}

pid_t WorkerProcess::processIdentifier() const
{
    std::lock_guard lock(launching_);
    return pid_.load();
}

void WorkerProcess::readStandardError()
{
    if (errorFd_ < 0)
        return;
    char buffer[4096];
    for (;;)
    {
        ssize_t n = ::read(errorFd_, buffer, sizeof buffer);
        if (n > 0)
        {
            standardError_.append(buffer, static_cast<std::size_t>(n));
            // Trimmed in steps, not on every read: what is kept stays below twice the limit.
            if (standardError_.size() > 2 * StandardErrorLimit)
                standardError_.erase(0, standardError_.size() - StandardErrorLimit);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
        {
            errorSource_->cancel();
            ::close(errorFd_);
            errorFd_ = -1;
        }
        return;
    }
}

void WorkerProcess::finish()
{
    // What the program wrote before it ended is in the pipe now; a descendant that keeps the pipe
    // open does not hold up the report.
    readStandardError();
    int status = 0;
    pid_t pid = pid_.load();
    pid_t result;
    do
        result = ::waitpid(pid, &status, 0);
    while (result < 0 && errno == EINTR);
    running_.store(false);
    exitSource_->cancel();
    if (errorSource_ && !errorSource_->isCancelled())
        errorSource_->cancel();

    Termination termination;
    termination.bySignal = result == pid && WIFSIGNALED(status);
    termination.code = termination.bySignal ? WTERMSIG(status)
                                            : (result == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (standardError_.size() > StandardErrorLimit)
    {
        std::size_t start = standardError_.size() - StandardErrorLimit;
        // A cut inside a UTF-8 sequence would spoil the whole text: start at the next character.
        for (int skipped = 0; skipped < 3 && start < standardError_.size() &&
                              (static_cast<unsigned char>(standardError_[start]) & 0xC0) == 0x80;
             ++skipped)
            ++start;
        standardError_.erase(0, start);
    }
    termination.standardError = std::move(standardError_);
    if (auto handler = std::move(onTermination_))
        handler(termination);
}

void WorkerProcess::terminate()
{
    queue_->async([self = shared_from_this()] {
        // Reaping happens on this queue too: while running_ holds, the pid is still our child's.
        if (!self->running_.load())
            return;
        if (const pid_t pid = self->pid_.load(); pid > 0)
            ::kill(pid, SIGTERM);
    });
}

} // namespace helper
