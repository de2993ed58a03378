#include "VelkCore/CarefulIo.hpp"

#include "VelkCore/UniqueFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

namespace velk
{

namespace
{

// Waits until `fd` has `events`; fails when the stop descriptor fires or the timeout passes.
Expected<void> waitFor(int fd, short events, const IoLimits& limits, const char* what)
{
    std::array<pollfd, 2> fds{{{fd, events, 0}, {limits.stopFd, POLLIN, 0}}};
    const nfds_t count = limits.stopFd >= 0 ? 2 : 1;
    const int timeoutMs = limits.timeout.count() < 0 ? -1 : static_cast<int>(limits.timeout.count());
    for (;;)
    {
        const int n = ::poll(fds.data(), count, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failPosix(what);
        if (n == 0)
            return failPosix(what, ETIMEDOUT);
        if (count == 2 && (fds[1].revents & POLLIN))
            return failPosix(what, ECANCELED);
        // Errors and hang-ups show in the next read or write.
        return {};
    }
}

bool limited(const IoLimits& limits) { return limits.stopFd >= 0 || limits.timeout.count() >= 0; }

ssize_t writeSome(int fd, const char* data, std::size_t size)
{
    // send() keeps a vanished socket peer from raising SIGPIPE; other descriptors take write().
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        return ::write(fd, data, size);
    return n;
}

// The loop under writeAll and readExactly: `step` moves up to the given count of bytes at the pointer,
// as write(2) and read(2) do, waiting for `events` where the descriptor is not ready; `atEnd` is what a
// step that moves nothing means.
template <class Byte, class Step, class AtEnd>
Expected<void> transferAll(int fd, Byte* p, std::size_t size, const IoLimits& limits, short events,
                           const char* what, const Step& step, const AtEnd& atEnd)
{
    while (size > 0)
    {
        if (limited(limits))
        {
            if (auto ready = waitFor(fd, events, limits, what); !ready)
                return ready;
        }
        const ssize_t n = step(fd, p, size);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
            {
                if (auto ready = waitFor(fd, events, limits, what); !ready)
                    return ready;
                continue;
            }
            return failPosix(what);
        }
        if (n == 0)
            return atEnd();
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace

Expected<void> writeAll(int fd, const void* data, std::size_t size, IoLimits limits)
{
    return transferAll(fd, static_cast<const char*>(data), size, limits, POLLOUT, "write", writeSome,
                       [] { return failPosix("write", EPIPE); });
}

Expected<void> readExactly(int fd, void* data, std::size_t size, IoLimits limits)
{
    return transferAll(
        fd, static_cast<char*>(data), size, limits, POLLIN, "read",
        [](int from, char* into, std::size_t count) { return ::read(from, into, count); },
        [] {
            return fail(Error{Error::Domain::Posix, EPIPE, "read", "end of input"});
        });
}

Expected<std::string> readRegularFile(const std::filesystem::path& file, std::size_t cap, bool followLinks)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(file.c_str(), flags));
    if (!fd)
        return failPosix("open " + file.string());
    struct stat info
    {
    };
    if (::fstat(fd.get(), &info) != 0)
        return failPosix("read attributes of " + file.string());
    if (!S_ISREG(info.st_mode))
        return fail(Error::decode("read " + file.string(), "not a regular file"));
    const auto tooLarge = [&] {
        return fail(Error::decode("read " + file.string(), "larger than " + std::to_string(cap) + " bytes"));
    };
    if (static_cast<std::uint64_t>(info.st_size) > cap)
        return tooLarge();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 65536> buffer{};
    for (;;)
    {
        // One byte past the cap tells a file that grew from one that ends exactly there.
        const std::size_t room = std::min(buffer.size(), cap - bytes.size() + 1);
        const ssize_t n = ::read(fd.get(), buffer.data(), room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failPosix("read " + file.string());
        if (n == 0)
            return bytes;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
        if (bytes.size() > cap)
            return tooLarge();
    }
}

Expected<void> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode)
{
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt)
    {
        std::array<unsigned char, 6> random{};
        if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
            return failPosix("create a temporary file beside " + file.string());
        temp = file.string() + ".tmp-";
        for (unsigned char r : random)
            temp += Letters[r % (sizeof Letters - 1)];
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
        if (!fd && errno != EEXIST)
            return failPosix("create " + temp);
    }
    if (!fd)
        return failPosix("create a temporary file beside " + file.string(), EEXIST);
    auto discard = [&](Error error) {
        ::unlink(temp.c_str());
        return fail(std::move(error));
    };
    // The umask narrowed the permissions at creation; the caller's mode is the one meant.
    if (::fchmod(fd.get(), mode & 07777) != 0)
        return discard(Error::posix("set permissions of " + temp));
    if (auto written = writeAll(fd.get(), bytes); !written)
        return discard(
            Error{written.error().domain, written.error().code, "write " + temp, written.error().detail});
    if (::fsync(fd.get()) != 0)
        return discard(Error::posix("sync " + temp));
    if (::close(fd.release()) != 0)
        return discard(Error::posix("close " + temp));
    if (::rename(temp.c_str(), file.c_str()) != 0)
        return discard(Error::posix("replace " + file.string()));
    // The rename is durable only once the folder is synced.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return failPosix("open " + folder.string());
    if (::fsync(dir.get()) != 0 && errno != EINVAL)
        return failPosix("sync " + folder.string());
    return {};
}

} // namespace velk
