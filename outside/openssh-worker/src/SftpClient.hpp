#pragma once
// The client side of SFTP version 3 over two descriptors (the transport's standard output and input).
// Requests are pipelined for file data; every packet is checked against a length cap before anything is
// allocated for it.

#include <VelkCore/Expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace worker::sftp
{

struct Attributes
{
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;

    [[nodiscard]] bool isDirectory() const { return permissions && (*permissions & 0170000) == 0040000; }
    [[nodiscard]] bool isRegular() const { return permissions && (*permissions & 0170000) == 0100000; }
    [[nodiscard]] bool isLink() const { return permissions && (*permissions & 0170000) == 0120000; }
};

struct DirectoryEntry
{
    std::string name;
    Attributes attributes;
};

// Status codes of the protocol.
enum class Status : std::uint32_t
{
    Ok = 0,
    Eof = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
};

// A failed request carries the server's status code in Error::code (domain Logic) and its message.
[[nodiscard]] bool isNoSuchFile(const velk::Error& error);

class Client
{
  public:
    // `fromServer` and `toServer` stay owned by the caller; `stopFd` readable stops every wait.
    Client(int fromServer, int toServer, int stopFd);

    [[nodiscard]] velk::Expected<void> init();
    [[nodiscard]] velk::Expected<std::string> realpath(const std::string& path);
    [[nodiscard]] velk::Expected<Attributes> stat(const std::string& path);
    [[nodiscard]] velk::Expected<std::vector<DirectoryEntry>> listDirectory(const std::string& path);
    [[nodiscard]] velk::Expected<void> makeDirectory(const std::string& path, std::uint32_t permissions);

    // Called with the bytes of each stretch once it is safely written (on the local disk for a download,
    // acknowledged by the server for an upload).
    using Progress = std::function<void(std::uint64_t bytes)>;

    // Copies the remote file from `offset` on into `localFd` at the same offsets, strictly in order, so
    // the local file is always a gap-free prefix. Returns the bytes written.
    [[nodiscard]] velk::Expected<std::uint64_t> download(const std::string& remotePath, int localFd,
                                                         std::uint64_t offset, const Progress& progress);
    // Copies `localFd` from `offset` on into the remote file at the same offsets; `truncate` starts it
    // empty. Returns the bytes written.
    [[nodiscard]] velk::Expected<std::uint64_t> upload(int localFd, const std::string& remotePath,
                                                       std::uint64_t offset, bool truncate,
                                                       std::uint32_t permissions, const Progress& progress);

  private:
    struct Packet
    {
        std::uint8_t type = 0;
        std::uint32_t id = 0;
        std::string raw;       // the whole packet after its length
        std::size_t start = 0; // where the body begins, after type and id

        [[nodiscard]] std::string_view body() const { return std::string_view(raw).substr(start); }
    };

    velk::Expected<void> send(std::uint8_t type, std::uint32_t id, const std::string& payload);
    // Exactly `size` bytes from the server, read in large chunks.
    velk::Expected<void> readBytes(char* out, std::size_t size);
    velk::Expected<Packet> receive();
    velk::Expected<Packet> request(std::uint8_t type, const std::string& payload);
    // A request whose payload is one string: a path or a handle.
    velk::Expected<Packet> requestOnPath(std::uint8_t type, const std::string& path);
    // The handle an open request was answered with; `what` names the item in errors.
    static velk::Expected<std::string> handleFrom(const Packet& reply, const std::string& what);
    // A reply that says only whether the request was done: `what` names a reply of another kind,
    // `failedWhat` a refusal.
    static velk::Expected<void> statusOk(const Packet& reply, const std::string& what,
                                         const std::string& failedWhat);
    // Reads off the replies still in flight, so the stream stays in step, then closes the transfer's
    // handle; the transfer's own failure wins over the close's.
    template <class InFlight>
    velk::Expected<void> endTransfer(InFlight& inFlight, const std::string& handle,
                                     const std::optional<velk::Error>& failure);
    velk::Expected<std::string> openFile(const std::string& path, std::uint32_t flags,
                                         std::uint32_t permissions);
    velk::Expected<void> closeHandle(const std::string& handle);

    std::vector<char> inbox_; // bytes read ahead from the server
    std::size_t inboxStart_ = 0, inboxEnd_ = 0;
    int fromServer_;
    int toServer_;
    int stopFd_;
    std::uint32_t nextId_ = 1;
    std::uint32_t readLength_ = 32768;
    std::uint32_t writeLength_ = 32768;
};

} // namespace worker::sftp
