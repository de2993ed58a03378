#pragma once
// The socket layer under connections: whole frames out with their descriptors, reads in with theirs,
// peer credentials, and the folder that holds named services.

#include "VelkCore/Expected.hpp"
#include "VelkCore/UniqueFd.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace xpc
{

// Writes header, payload and descriptors as one frame, all of it or fails, on a blocking socket (tools
// and tests that own one; connections queue their frames and never wait). The descriptors stay ours (the
// kernel gives the peer its own). Fails rather than waits on a non-blocking socket that is full; never
// raises SIGPIPE.
[[nodiscard]] velk::Expected<void> sendFrame(int socket, std::span<const std::uint8_t> payload,
                                             std::span<const int> descriptors = {});

// One write that never waits: as much of `pieces`, in order, as the socket takes now, with `descriptors`
// riding on the first byte (empty when none). Returns the number of bytes written, 0 when the socket is
// full. Never raises SIGPIPE.
[[nodiscard]] velk::Expected<std::size_t> sendSome(int socket,
                                                   std::span<const std::span<const std::uint8_t>> pieces,
                                                   std::span<const int> descriptors = {});

struct Received
{
    enum class Status
    {
        Bytes,
        WouldBlock,
        EndOfStream,
    };
    Status status = Status::WouldBlock;
    std::size_t size = 0;
    // Close-on-exec duplicates the peer sent with these bytes.
    std::vector<velk::UniqueFd> descriptors;
};

// One non-blocking read. More descriptors than a frame may carry fail the read (the extra ones are closed
// by the kernel, the rest by us).
[[nodiscard]] velk::Expected<Received> receive(int socket, std::span<std::uint8_t> buffer);

struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

[[nodiscard]] velk::Expected<PeerCredentials> peerCredentials(int socket);
// Only processes of our own user may talk to us: anything else is refused.
[[nodiscard]] velk::Expected<void> checkPeer(const PeerCredentials& peer, uid_t expected);

// The user's folder for sockets and other run-time files: $XDG_RUNTIME_DIR. Where that is not set (a root
// shell, a container, a login without a session manager), a folder of our own in the temporary folder
// ($TMPDIR, else /tmp) named after the user id, "velk-runtime-<uid>", made and checked as the service
// folder is, with a warning logged once per process. Every program that finds the service goes through
// here, so they all agree.
[[nodiscard]] velk::Expected<std::string> runtimeFolder();
// "<runtime folder>/velk", made 0700 when missing; refused when it is a link, not a folder of ours, or
// others may enter it and it cannot be made private.
[[nodiscard]] velk::Expected<std::string> serviceFolder();
// The socket path of a named service in that folder. A name is one path component.
[[nodiscard]] velk::Expected<std::string> servicePath(std::string_view name);

// A stream socket pair, both ends close-on-exec.
[[nodiscard]] velk::Expected<std::pair<velk::UniqueFd, velk::UniqueFd>> streamPair();

} // namespace xpc
