#pragma once
// Careful I/O, written once: every short transfer, signal and full buffer handled the same way.

#include "VelkCore/Expected.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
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

// Reads a whole file that came from outside (one the user chose, or found in a folder others write to):
// opening never waits (a FIFO would wait for a writer), only a regular file is read, and a file of more
// than `cap` bytes, or one that grows past it while being read, is refused without reading on. With
// `followLinks` false a symbolic link is refused as well (ELOOP). Failures say what and why: the open's
// errno (ENOENT for a dangling link, ELOOP for a loop, EACCES), or a Decode error for a FIFO, device,
// folder or oversized file. The bytes come from the one descriptor opened, so a file replaced meanwhile
// is read whole as it was or not at all.
Expected<std::string> readRegularFile(const std::filesystem::path& file, std::size_t cap,
                                      bool followLinks = true);

// Replaces `file` with `bytes` so that a crash at any point leaves either the old file or the new one:
// a temporary "<name>.tmp-XXXXXX" beside it (O_CREAT|O_EXCL|O_CLOEXEC, permissions exactly `mode`),
// fsync of the file, rename over `file`, fsync of the folder. The folder must exist. On failure the
// temporary file is removed and `file` is unchanged.
Expected<void> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

} // namespace velk
