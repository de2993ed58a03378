#pragma once
// Files that must never hold a reader: a FIFO with no writer, a symbolic-link loop, a 2 GB sparse file,
// an unreadable file, a dangling link and a socket. Readers of outside files run their tests over each
// kind: the read must fail at once, with a reason, and nothing else may change.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velk::test
{

enum class HostileKind
{
    Fifo,
    SymlinkLoop,
    Sparse2G,
    Unreadable, // mode 0 (root still reads it: see `readableAnyway`)
    DanglingLink,
    Socket,
};

struct HostileFile
{
    const char* name;
    HostileKind kind;
};

inline const std::vector<HostileFile>& hostileFiles()
{
    static const std::vector<HostileFile> kinds = {
        {"fifo", HostileKind::Fifo},
        {"symlinkLoop", HostileKind::SymlinkLoop},
        {"sparse2G", HostileKind::Sparse2G},
        {"unreadable", HostileKind::Unreadable},
        {"danglingLink", HostileKind::DanglingLink},
        {"socket", HostileKind::Socket},
    };
    return kinds;
}

// Whether this process can read the kind anyway (an unreadable file, for root).
inline bool readableAnyway(HostileKind kind) { return kind == HostileKind::Unreadable && ::geteuid() == 0; }

// Makes `path` as a file of the given kind; false when the system would not. A socket stays bound only as
// a name: nothing listens on it.
inline bool makeHostileFile(HostileKind kind, const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec);
    switch (kind)
    {
        case HostileKind::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
        case HostileKind::SymlinkLoop: {
            const auto other = path.string() + ".loop";
            std::filesystem::remove(other, ec);
            return ::symlink(other.c_str(), path.c_str()) == 0 && ::symlink(path.c_str(), other.c_str()) == 0;
        }
        case HostileKind::Sparse2G: {
            {
                std::ofstream out(path, std::ios::binary);
            }
            return ::truncate(path.c_str(), off_t{2} << 30) == 0;
        }
        case HostileKind::Unreadable: {
            {
                std::ofstream out(path, std::ios::binary);
                out << "{}";
            }
            return ::chmod(path.c_str(), 0) == 0;
        }
        case HostileKind::DanglingLink:
            return ::symlink((path.string() + ".missing").c_str(), path.c_str()) == 0;
        case HostileKind::Socket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (path.string().size() >= sizeof address.sun_path)
                return false;
            std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool bound =
                fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            if (fd >= 0)
                ::close(fd);
            return bound;
        }
    }
    return false;
}

} // namespace velk::test
