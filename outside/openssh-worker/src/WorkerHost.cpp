/*
 * Records which event ended the worker under ExitState's mutex and wakes its waiters, and builds a
 * RunRequest on duplicated descriptors, so the run's descriptors do not depend on the caller's
 * handles.
 */
#include "WorkerHost.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace worker
{

void ExitState::mark(bool ExitState::*what)
{
    std::lock_guard lock(mutex);
    // The member pointer picks which flag to set, so one method serves every event.
    this->*what = true;
    changed.notify_all();
}

void ExitState::markReported(std::int64_t exitStatus)
{
    std::lock_guard lock(mutex);
    reported = true;
    // Keeps only the low byte, like a process exit status: 256 becomes 0 and -1 becomes 255.
    status = static_cast<int>(exitStatus & 0xff);
    changed.notify_all();
}

namespace
{

// A descriptor of our own for a handle; /dev/null stands in for a nil one.
velk::UniqueFd ownCopy(const xpc::FileHandle& handle, int nullFlags)
{
    // Duplicates at descriptor 3 or above, so the copy never lands on 0, 1 or 2.
    if (handle && handle.fileDescriptor() >= 0)
        return velk::UniqueFd(::fcntl(handle.fileDescriptor(), F_DUPFD_CLOEXEC, 3));
    return velk::UniqueFd(::open("/dev/null", nullFlags | O_CLOEXEC));
}

} // namespace

RunRequest runRequest(xpc::Strings arguments, const xpc::FileHandle& fin, const xpc::FileHandle& fout,
                      const xpc::FileHandle& ferr, winsize gridSize, xpc::Dictionary environ)
{
    return RunRequest{std::move(arguments),
                      ownCopy(fin, O_RDONLY),
                      ownCopy(fout, O_WRONLY),
                      ownCopy(ferr, O_WRONLY),
                      gridSize,
                      std::move(environ)};
}

} // namespace worker
