/*
 * Wraps POSIX descriptors for anonymous and named pipes in shared FileHandle objects and reports
 * failures as velk errors. A named pipe can be given as a path or as a file URL. Closing a named
 * pipe closes its descriptor and then removes the FIFO's path.
 */
#include "Misc/Pipe.hpp"

#include <Foundation/FileURL.hpp>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace misc
{

velk::Expected<void> FileHandle::close()
{
    // Releasing first leaves the handle empty even when close fails, so a second close does
    // nothing.
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) // after EINTR the descriptor is gone on Linux
        return velk::failPosix("close file handle");
    return {};
}

velk::Expected<std::unique_ptr<Pipe>> Pipe::create()
{
    int fds[2];
    // Both ends close on exec; fds[0] is the read end and fds[1] the write end, each in its own
    // handle.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return velk::failPosix("create pipe");
    return std::unique_ptr<Pipe>(new Pipe(std::make_shared<FileHandle>(velk::UniqueFd(fds[0])),
                                          std::make_shared<FileHandle>(velk::UniqueFd(fds[1]))));
}

velk::Expected<std::unique_ptr<NamedPipe>> NamedPipe::create(const std::filesystem::path& path, bool create)
{
    struct stat existing
    {
    };
    // The FIFO is made only when nothing exists at the path; an existing entry of any kind is
    // opened as it is.
    if (create && ::lstat(path.c_str(), &existing) != 0)
    {
        if (::mkfifo(path.c_str(), 0600) != 0)
            return velk::failPosix("create named pipe " + path.native());
    }
    // On Linux, opening a FIFO for reading and writing does not wait for a peer, as a read-only or
    // write-only open would.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return velk::failPosix("open named pipe " + path.native());
    return std::unique_ptr<NamedPipe>(new NamedPipe(path, std::make_shared<FileHandle>(velk::UniqueFd(fd))));
}

namespace
{
// The path of a "file:" URL ("file:///p" or "file://localhost/p"), percent-decoded; none otherwise.
std::optional<std::string> filePath(std::string_view url)
{
    constexpr std::string_view Scheme = "file://";
    if (url.size() < Scheme.size())
        return std::nullopt;
    for (std::size_t i = 0; i < Scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != Scheme[i])
            return std::nullopt;
    url.remove_prefix(Scheme.size());
    if (url.starts_with("localhost/"))
        url.remove_prefix(9);
    if (!url.starts_with('/'))
        return std::nullopt;
    // Query and fragment are cut before decoding, so an encoded %3F stays part of the name.
    url = url.substr(0, url.find_first_of("?#"));
    return foundation::percentDecoded(url);
}
} // namespace

velk::Expected<std::unique_ptr<NamedPipe>> NamedPipe::createWithURL(std::string_view url, bool create)
{
    auto path = filePath(url);
    // A URL that is not a local file URL fails with UnsupportedURLCode in the logic domain.
    if (!path)
        return velk::fail(velk::Error{velk::Error::Domain::Logic, UnsupportedURLCode, "open named pipe",
                                      "not a file URL: " + std::string(url)});
    return NamedPipe::create(*path, create);
}

velk::Expected<void> NamedPipe::close()
{
    // A failed close returns before the path is removed.
    if (auto closed = fileHandle_->close(); !closed)
        return closed;
    std::error_code ec;
    // remove answers false without an error code when nothing was there, and that case is reported
    // as ENOENT.
    if (!std::filesystem::remove(path_, ec))
        return velk::failPosix("remove named pipe " + path_.native(), ec ? ec.value() : ENOENT);
    return {};
}

} // namespace misc
