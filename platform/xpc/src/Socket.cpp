#include "Xpc/Socket.hpp"

#include "Xpc/Frame.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace xpc
{

namespace
{

// Waits until the socket takes more bytes (a socket set non-blocking by someone else).
bool waitWritable(int socket)
{
    pollfd p{socket, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

} // namespace

velk::Expected<void> sendFrame(int socket, std::span<const std::uint8_t> payload,
                               std::span<const int> descriptors)
{
    if (payload.empty() || payload.size() > kMaxPayload)
        return velk::fail(
            velk::Error::logic("send frame", "payload of " + std::to_string(payload.size()) + " bytes"));
    if (descriptors.size() > kMaxDescriptors)
        return velk::fail(velk::Error::logic("send frame", "too many descriptors"));

    auto header = FrameHeader{static_cast<std::uint16_t>(descriptors.size()),
                              static_cast<std::uint32_t>(payload.size())}
                      .encode();
    std::size_t total = header.size() + payload.size();
    std::size_t sent = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];

    while (sent < total)
    {
        iovec iov[2];
        int count = 0;
        if (sent < header.size())
        {
            iov[count++] = {header.data() + sent, header.size() - sent};
            iov[count++] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
        }
        else
        {
            std::size_t done = sent - header.size();
            iov[count++] = {const_cast<std::uint8_t*>(payload.data() + done), payload.size() - done};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        // The descriptors ride with the first bytes only.
        if (sent == 0 && !descriptors.empty())
        {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
            std::memcpy(CMSG_DATA(cmsg), descriptors.data(), sizeof(int) * descriptors.size());
        }
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(socket))
                continue;
            return velk::failPosix("send frame");
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

velk::Expected<Received> receive(int socket, std::span<std::uint8_t> buffer)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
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
        std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i)
        {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            received.descriptors.emplace_back(fd);
        }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0)
        return velk::fail(velk::Error::decode("receive frame", "too many descriptors"));
    if (n == 0 && received.descriptors.empty())
    {
        received.status = Received::Status::EndOfStream;
        return received;
    }
    received.status = Received::Status::Bytes;
    received.size = static_cast<std::size_t>(n);
    return received;
}

velk::Expected<PeerCredentials> peerCredentials(int socket)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return velk::failPosix("read peer credentials");
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

velk::Expected<void> checkPeer(const PeerCredentials& peer, uid_t expected)
{
    if (peer.uid != expected)
        return velk::fail(velk::Error{velk::Error::Domain::Posix, EPERM, "accept peer",
                                      "process " + std::to_string(peer.pid) + " runs as uid " +
                                          std::to_string(peer.uid) + ", not " + std::to_string(expected)});
    return {};
}

velk::Expected<std::string> serviceFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return velk::fail(velk::Error::logic("find the service folder", "XDG_RUNTIME_DIR is not set"));
    std::string folder = std::string(runtime) + "/velk";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return velk::failPosix("create " + folder);
    struct stat info
    {
    };
    if (::lstat(folder.c_str(), &info) != 0)
        return velk::failPosix("inspect " + folder);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return velk::fail(
            velk::Error{velk::Error::Domain::Posix, EPERM, "use " + folder, "not a folder of this user"});
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return velk::failPosix("make " + folder + " private");
    return folder;
}

velk::Expected<std::string> servicePath(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return velk::fail(velk::Error::logic("name a service", "invalid name \"" + std::string(name) + "\""));
    auto folder = serviceFolder();
    if (!folder)
        return velk::fail(folder.error());
    std::string path = *folder + "/" + std::string(name);
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return velk::fail(velk::Error::logic("name a service", "path too long: " + path));
    return path;
}

velk::Expected<std::pair<velk::UniqueFd, velk::UniqueFd>> streamPair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return velk::failPosix("create socket pair");
    return std::pair{velk::UniqueFd(fds[0]), velk::UniqueFd(fds[1])};
}

} // namespace xpc
