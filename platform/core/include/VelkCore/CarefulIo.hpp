#pragma once
// Careful I/O, written once: every short transfer, signal and full buffer handled the same way.

#include "VelkCore/Expected.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace velk
{

// When a transfer gives up early. With neither set, a transfer waits as long as the descriptor needs.
struct IoLimits
{
    // Readable (an eventfd or pipe the owner signals) means "stop now": the transfer fails with ECANCELED.
    int stopFd = -1;
    // Longest wait for the descriptor to become ready; a longer stall fails with ETIMEDOUT.
    std::chrono::milliseconds timeout{-1};
};

// Writes every byte. EINTR is retried; EAGAIN on a non-blocking descriptor waits in poll. A peer that is
// gone fails with EPIPE (no SIGPIPE for sockets).
Expected<void> writeAll(int fd, const void* data, std::size_t size, IoLimits limits = {});
inline Expected<void> writeAll(int fd, std::string_view bytes, IoLimits limits = {})
{
    return writeAll(fd, bytes.data(), bytes.size(), limits);
}

// Reads exactly `size` bytes. End of input before that fails with EPIPE, never a short success.
Expected<void> readExactly(int fd, void* data, std::size_t size, IoLimits limits = {});

// Replaces `file` with `bytes` so that a crash at any point leaves either the old file or the new one:
// a temporary "<name>.tmp-XXXXXX" beside it (O_CREAT|O_EXCL|O_CLOEXEC, permissions exactly `mode`),
// fsync of the file, rename over `file`, fsync of the folder. The folder must exist. On failure the
// temporary file is removed and `file` is unchanged.
Expected<void> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

} // namespace velk
