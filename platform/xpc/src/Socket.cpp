/*
 * Carries framed bytes and open file descriptors over Unix stream sockets, and finds the private
 * folders where service sockets live. Sending comes in two forms: a single non-blocking gathering
 * write that reports how much the kernel took, and a loop that writes one encoded frame to its
 * end; in both, the descriptors go as one SCM_RIGHTS message with the first bytes written.
 * Receiving is one non-blocking read that also collects, close-on-exec, the descriptors passed
 * with those bytes. A service path lies in a service folder inside the run-time folder, and each
 * folder this code makes is created when missing and checked again on every call.
 */
#include "Xpc/Socket.hpp"

#include "Xpc/Frame.hpp"
#include "Xpc/Log.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace xpc
{

namespace
{

// The most pieces one write gathers.
constexpr std::size_t MaxPiecesPerWrite = 64;

// Room for the most descriptors one frame carries.
using ControlBuffer = char[CMSG_SPACE(sizeof(int) * MaxDescriptors)];

// Makes the descriptors ride with `msg` as SCM_RIGHTS, written into `control`.
void attachDescriptors(msghdr& msg, ControlBuffer& control, std::span<const int> descriptors)
{
    // Clears the whole buffer so the padding that CMSG_SPACE adds after the descriptors goes out
    // as zeros rather than leftover stack bytes.
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    // Sized for the descriptors actually sent, not for the whole buffer: two descriptors give
    // CMSG_SPACE(8), so the receiver finds one header holding exactly two ints. Both callers only
    // get here with at least one descriptor, so CMSG_FIRSTHDR has room for a header.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(cmsg), descriptors.data(), sizeof(int) * descriptors.size());
}

} // namespace

// Makes one non-blocking gathering write of the non-empty pieces and returns how many bytes the
// kernel took, which may be fewer than offered. A result of 0 means nothing went out, because the
// socket is full or there was nothing to send, and the caller resends from where the count says
// this write stopped. Any descriptors travel with whatever bytes this one write takes.
velk::Expected<std::size_t> sendSome(int socket, std::span<const std::span<const std::uint8_t>> pieces,
                                     std::span<const int> descriptors)
{
    if (descriptors.size() > MaxDescriptors)
        return velk::fail(velk::Error::logic("send frame", "too many descriptors"));
    std::array<iovec, MaxPiecesPerWrite> iov{};
    std::size_t count = 0;
    for (auto piece : pieces)
    {
        // At most MaxPiecesPerWrite pieces go in one write; the rest are left for a later call,
        // which the byte count returned lets the caller work out.
        if (count == iov.size())
            break;
        // Empty pieces are skipped so they use no iovec slot.
        if (!piece.empty())
            iov[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
    }
    // Nothing to write means no sendmsg at all, so descriptors are never sent without bytes.
    if (count == 0)
        return std::size_t{0};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    // The CMSG macros read and write cmsghdr fields in this buffer, so it needs cmsghdr alignment
    // that a plain char array lacks.
    alignas(cmsghdr) ControlBuffer control;
    if (!descriptors.empty())
        attachDescriptors(msg, control, descriptors);
    for (;;)
    {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process; MSG_DONTWAIT keeps this call from ever waiting, whatever the socket's own
        // mode.
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        // Interrupted before anything was sent, so the same message, descriptors included, is
        // tried again.
        if (errno == EINTR)
            continue;
        // A full socket is no error here: 0 bytes taken tells the caller to try again later.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::size_t{0};
        return velk::failPosix("send frame");
    }
}

// Writes one whole frame, looping over partial writes until every encoded byte is out; without
// MSG_DONTWAIT it waits whenever the socket is blocking and full. The payload must hold 1 to
// MaxPayload bytes and there may be at most MaxDescriptors descriptors, otherwise nothing is
// written.
velk::Expected<void> sendFrame(int socket, std::span<const std::uint8_t> payload,
                               std::span<const int> descriptors)
{
    if (payload.empty() || payload.size() > MaxPayload)
        return velk::fail(
            velk::Error::logic("send frame", "payload of " + std::to_string(payload.size()) + " bytes"));
    if (descriptors.size() > MaxDescriptors)
        return velk::fail(velk::Error::logic("send frame", "too many descriptors"));

    // The descriptor count goes into the encoding along with the payload.
    auto bytes = encodeFrame(payload, descriptors.size());
    std::span<const std::uint8_t> rest(bytes);
    alignas(cmsghdr) ControlBuffer control;
    bool first = true;
    while (!rest.empty())
    {
        iovec iov{const_cast<std::uint8_t*>(rest.data()), rest.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // The descriptors ride with the first bytes only.
        if (first && !descriptors.empty())
            attachDescriptors(msg, control, descriptors);
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return velk::failPosix("send frame");
        }
        // Cleared only after a write succeeded: an EINTR retry of the first write still carries
        // the descriptors, and a later partial write never sends them a second time.
        first = false;
        // For a 100-byte frame of which the kernel took 60, the next pass sends the remaining 40.
        rest = rest.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes one non-blocking read of up to buffer.size() bytes together with any descriptors passed
// alongside them. Nothing waiting gives a default Received with neither bytes nor descriptors; a
// closed peer gives EndOfStream; anything else gives Bytes with the count read, which may cut a
// frame anywhere.
velk::Expected<Received> receive(int socket, std::span<std::uint8_t> buffer)
{
    // Room for MaxDescriptors descriptors, the most a frame carries; more than that sets
    // MSG_CTRUNC, which is checked below.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxDescriptors)];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;

    ssize_t n;
    do
        n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0)
    {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Received{};
        return velk::failPosix("receive frame");
    }

    Received received;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg))
    {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        // The data length after the header, in ints: cmsg_len = CMSG_LEN(8) gives two descriptors.
        std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i)
        {
            int fd;
            // Copied out with memcpy, since CMSG_DATA is a char pointer that need not be aligned
            // for reading an int directly.
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            received.descriptors.emplace_back(fd);
        }
    }
    // Cut off: more than a frame may carry, or this process has no descriptor left for them.
    if ((msg.msg_flags & MSG_CTRUNC) != 0)
        return velk::fail(velk::Error::decode("receive frame", "descriptors were cut off"));
    // Zero bytes means the end of the stream only when no descriptors came either; otherwise it is
    // reported as Bytes of size 0.
    if (n == 0 && received.descriptors.empty())
    {
        received.status = Received::Status::EndOfStream;
        return received;
    }
    received.status = Received::Status::Bytes;
    received.size = static_cast<std::size_t>(n);
    return received;
}

// Reads, with SO_PEERCRED, the pid, uid and gid of the process on the other end, as they were when
// the socket was connected or the pair was made.
velk::Expected<PeerCredentials> peerCredentials(int socket)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return velk::failPosix("read peer credentials");
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// A uid other than the expected one gives a Posix EPERM error naming the peer's pid and uid, so
// callers see it as a permission failure.
velk::Expected<void> checkPeer(const PeerCredentials& peer, uid_t expected)
{
    if (peer.uid != expected)
        return velk::fail(velk::Error{velk::Error::Domain::Posix, EPERM, "accept peer",
                                      "process " + std::to_string(peer.pid) + " runs as uid " +
                                          std::to_string(peer.uid) + ", not " + std::to_string(expected)});
    return {};
}

namespace
{

// Makes `folder` (0700) when missing and checks what is there: a folder, not a link, owned by this user,
// closed to others (taken back to 0700 when it is ours but open).
velk::Expected<void> makePrivateFolder(const std::string& folder)
{
    // EEXIST is accepted because whatever is already there is opened and checked next.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return velk::failPosix("create " + folder);
    // O_NOFOLLOW and O_DIRECTORY refuse a link or a file at that path; every later check and the
    // chmod act on this open descriptor, so they all concern the same object that was opened.
    velk::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
    {
        // ELOOP comes from a link and ENOTDIR from something that is not a folder; both get the
        // same permission error.
        if (errno == ELOOP || errno == ENOTDIR)
            return velk::fail(
                velk::Error{velk::Error::Domain::Posix, EPERM, "use " + folder, "not a folder of this user"});
        return velk::failPosix("open " + folder);
    }
    struct stat info
    {
    };
    if (::fstat(fd.get(), &info) != 0)
        return velk::failPosix("inspect " + folder);
    // A folder owned by another user is refused outright rather than changed.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return velk::fail(
            velk::Error{velk::Error::Domain::Posix, EPERM, "use " + folder, "not a folder of this user"});
    // Only group and other bits are checked: mode 0755 gives 0755 & 077 = 055, which is non-zero,
    // so the mode is set back to 0700; 0700 gives 0 and is left alone.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return velk::failPosix("make " + folder + " private");
    return {};
}

// Says once per folder that the fallback is in use: several programs must agree on it.
void warnAboutFallback(const std::string& folder)
{
    // Shared by every thread of the process, hence the mutex around the set.
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(mutex);
        // insert reports false for a folder already warned about; the warning is logged after the
        // lock is released.
        if (!warned.insert(folder).second)
            return;
    }
    log(LogLevel::Warning, "XDG_RUNTIME_DIR is not set; using " + folder + " for run-time files");
}

} // namespace

// Returns XDG_RUNTIME_DIR when it holds an absolute path, without checking it. Otherwise it makes
// a per-user folder under TMPDIR, when that is absolute, or else under /tmp, named with the
// effective uid so that every program of this user arrives at the same path. That fallback folder
// is created and checked as private on each call.
velk::Expected<std::string> runtimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime);
    // A relative value is as good as none.
    const char* temporary = std::getenv("TMPDIR");
    std::string base = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
    // Trailing slashes are dropped, so TMPDIR=/var/tmp// gives /var/tmp/velk-runtime-<uid>; a lone
    // "/" is kept.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string folder = base + "/velk-runtime-" + std::to_string(::geteuid());
    if (auto made = makePrivateFolder(folder); !made)
        return velk::fail(made.error());
    // The warning comes only after the folder was made and checked.
    warnAboutFallback(folder);
    return folder;
}

// The subfolder is made private and checked on every call, even when the run-time folder came
// unchecked from the environment.
velk::Expected<std::string> serviceFolder()
{
    auto runtime = runtimeFolder();
    if (!runtime)
        return velk::fail(runtime.error());
    std::string folder = *runtime + "/velk";
    if (auto made = makePrivateFolder(folder); !made)
        return velk::fail(made.error());
    return folder;
}

velk::Expected<std::string> servicePath(std::string_view name)
{
    // A name must be one path component: empty, "." and ".." would name the folder or its parent,
    // a slash would reach into another folder, and a NUL would cut the path short when it is
    // passed as a C string.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return velk::fail(velk::Error::logic("name a service", "invalid name \"" + std::string(name) + "\""));
    auto folder = serviceFolder();
    if (!folder)
        return velk::fail(folder.error());
    std::string path = *folder + "/" + std::string(name);
    // ">=" leaves room for the terminating NUL: a sun_path of 108 bytes, as on Linux, allows paths
    // of at most 107 characters.
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return velk::fail(velk::Error::logic("name a service", "path too long: " + path));
    return path;
}

velk::Expected<std::pair<velk::UniqueFd, velk::UniqueFd>> streamPair()
{
    int fds[2];
    // The two ends are connected to each other and close-on-exec from the start, so no program
    // this process starts inherits them.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return velk::failPosix("create socket pair");
    return std::pair{velk::UniqueFd(fds[0]), velk::UniqueFd(fds[1])};
}

} // namespace xpc
