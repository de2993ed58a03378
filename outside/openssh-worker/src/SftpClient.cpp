#include "SftpClient.hpp"

#include <VelkCore/CarefulIo.hpp>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>

namespace worker::sftp
{
namespace
{

// Packet types of version 3.
enum : std::uint8_t
{
    FxpInit = 1,
    FxpVersion = 2,
    FxpOpen = 3,
    FxpClose = 4,
    FxpRead = 5,
    FxpWrite = 6,
    FxpOpendir = 11,
    FxpReaddir = 12,
    FxpMkdir = 14,
    FxpRealpath = 16,
    FxpStat = 17,
    FxpStatus = 101,
    FxpHandle = 102,
    FxpData = 103,
    FxpName = 104,
    FxpAttrs = 105,
    FxpExtended = 200,
    FxpExtendedReply = 201,
};

enum : std::uint32_t
{
    OpenRead = 0x01,
    OpenWrite = 0x02,
    OpenCreate = 0x08,
    OpenTruncate = 0x10,
    AttrSize = 0x01,
    AttrUidGid = 0x02,
    AttrPermissions = 0x04,
    AttrTimes = 0x08,
    AttrExtended = 0x80000000,
};

// Far above any packet a server sends (256 KiB of data plus headers), far below what would hurt.
constexpr std::uint32_t MaxPacket = 4 * 1024 * 1024;
// Requests in flight for file data, as the real sftp keeps.
constexpr std::size_t Pipeline = 64;
// Reads of the real sftp's size (larger ones measured no faster over the ssh channel); writes up to the
// server's limit.
constexpr std::uint32_t MaxReadLength = 32 * 1024;
constexpr std::uint32_t MaxWriteLength = 256 * 1024;

// Big-endian, most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
void put32(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}
void put64(std::string& out, std::uint64_t v)
{
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}
// A string on the wire is its 32-bit length followed by its bytes, with no terminator.
void putString(std::string& out, std::string_view s)
{
    put32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// Reads fields off a packet body; any overrun marks it bad and yields zeros.
struct Reader
{
    std::string_view rest;
    bool bad = false;

    std::uint32_t u32()
    {
        // Too little input yields 0 and sets bad without consuming anything.
        if (rest.size() < 4)
            return bad = true, 0;
        auto b = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(rest[i]));
        };
        std::uint32_t v = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
        rest.remove_prefix(4);
        return v;
    }
    std::uint64_t u64()
    {
        std::uint64_t high = u32();
        return high << 32 | u32();
    }
    std::string_view string()
    {
        std::uint32_t n = u32();
        if (bad || rest.size() < n)
            return bad = true, std::string_view();
        auto s = rest.substr(0, n);
        rest.remove_prefix(n);
        return s;
    }
    // Only size and permissions are kept. uid/gid and the two times are read as one 64-bit value
    // each, only to skip them, and the extended name/value pairs are skipped too; that loop stops
    // as soon as the reader goes bad.
    Attributes attributes()
    {
        Attributes a;
        std::uint32_t flags = u32();
        if (flags & AttrSize)
            a.size = u64();
        if (flags & AttrUidGid)
            u64();
        if (flags & AttrPermissions)
            a.permissions = u32();
        if (flags & AttrTimes)
            u64();
        if (flags & AttrExtended)
            for (std::uint32_t n = u32(); n > 0 && !bad; --n)
                string(), string();
        return a;
    }
};

// Reads a status body as a code followed by a message; the trailing language tag is ignored. The
// result has domain Logic and carries the status code, so callers test error.code against 0 (Ok)
// or Eof.
velk::Error statusError(std::string_view body, const std::string& what)
{
    Reader r{body};
    std::uint32_t code = r.u32();
    std::string message(r.string());
    if (r.bad)
        return velk::Error::decode(what, "malformed status");
    // Servers may send an empty message, so the three most common codes get fixed text instead.
    if (message.empty())
        message = code == static_cast<std::uint32_t>(Status::NoSuchFile)         ? "No such file or directory"
                  : code == static_cast<std::uint32_t>(Status::PermissionDenied) ? "Permission denied"
                                                                                 : "Failure";
    return velk::Error{velk::Error::Domain::Logic, static_cast<int>(code), what, message};
}

velk::Error unexpected(const std::string& what) { return velk::Error::decode(what, "unexpected reply"); }

// An attribute block with flags 0, so it carries no fields.
std::string emptyAttributes() { return std::string(4, '\0'); }

// Flags with only the permissions bit set, followed by the value.
std::string permissionAttributes(std::uint32_t permissions)
{
    std::string out;
    put32(out, AttrPermissions);
    put32(out, permissions);
    return out;
}

} // namespace

// Relies on statusError putting the protocol status into a Logic-domain error.
bool isNoSuchFile(const velk::Error& error)
{
    return error.domain == velk::Error::Domain::Logic && error.code == static_cast<int>(Status::NoSuchFile);
}

Client::Client(int fromServer, int toServer, int stopFd)
    : fromServer_(fromServer), toServer_(toServer), stopFd_(stopFd)
{
}

// The frame is length, type, id and payload. The init packet carries no id, so its length counts
// only the type byte: a 4-byte payload gives length 5 for init and 9 for any other type.
velk::Expected<void> Client::send(std::uint8_t type, std::uint32_t id, const std::string& payload)
{
    std::string frame;
    frame.reserve(payload.size() + 9);
    put32(frame, static_cast<std::uint32_t>(payload.size() + (type == FxpInit ? 1 : 5)));
    frame.push_back(static_cast<char>(type));
    if (type != FxpInit)
        put32(frame, id);
    frame += payload;
    // stopFd_ is handed to writeAll so that a stop request can also end a blocked write.
    return velk::writeAll(toServer_, frame, {.stopFd = stopFd_});
}

velk::Expected<void> Client::readBytes(char* out, std::size_t size)
{
    // The 512 KiB read-ahead buffer is allocated on the first read.
    if (inbox_.empty())
        inbox_.resize(std::size_t{512} * 1024);
    while (size > 0)
    {
        // The server is read only once the buffer is used up. Bytes left over belong to later
        // packets and serve the calls that follow.
        if (inboxStart_ == inboxEnd_)
        {
            inboxStart_ = inboxEnd_ = 0;
            std::array<pollfd, 2> fds{{{fromServer_, POLLIN, 0}, {stopFd_, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return velk::failPosix("wait for the server");
            }
            // The stop descriptor is checked before any read, so a stop wins even when server data
            // is ready; it is reported as ECANCELED.
            if (fds[1].revents & POLLIN)
                return velk::failPosix("read from the server", ECANCELED);
            ssize_t n = ::read(fromServer_, inbox_.data(), inbox_.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0)
                return velk::failPosix("read from the server");
            // End of stream in the middle of a packet is reported as EPIPE.
            if (n == 0)
                return velk::failPosix("read from the server", EPIPE);
            inboxEnd_ = static_cast<std::size_t>(n);
        }
        std::size_t take = std::min(size, inboxEnd_ - inboxStart_);
        std::memcpy(out, inbox_.data() + inboxStart_, take);
        inboxStart_ += take;
        out += take;
        size -= take;
    }
    return {};
}

velk::Expected<Client::Packet> Client::receive()
{
    unsigned char header[4];
    if (auto read = readBytes(reinterpret_cast<char*>(header), 4); !read)
        return velk::fail(read.error());
    std::uint32_t length = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                           std::uint32_t(header[2]) << 8 | header[3];
    // A length of 0 is refused because the body needs at least its type byte. The cap is checked
    // before the body is allocated.
    if (length < 1 || length > MaxPacket)
        return velk::fail(velk::Error::decode("read an sftp packet", "bad length"));
    std::string body(length, '\0');
    if (auto read = readBytes(body.data(), length); !read)
        return velk::fail(read.error());
    Packet packet;
    packet.type = static_cast<std::uint8_t>(body[0]);
    Reader r{std::string_view(body).substr(1)};
    // A VERSION reply has no request id, so its version number stays in the body. For any other
    // type start lands after type and id: a 13-byte body gives start 5.
    if (packet.type != FxpVersion)
    {
        packet.id = r.u32();
        if (r.bad)
            return velk::fail(velk::Error::decode("read an sftp packet", "no request id"));
    }
    packet.start = body.size() - r.rest.size();
    packet.raw = std::move(body);
    return packet;
}

velk::Expected<Client::Packet> Client::request(std::uint8_t type, const std::string& payload)
{
    // Only one request is outstanding here, so the reply must carry this id; any other id means
    // the stream is out of step. A receive failure is returned as it is.
    std::uint32_t id = nextId_++;
    if (auto sent = send(type, id, payload); !sent)
        return velk::fail(sent.error());
    auto reply = receive();
    if (reply && reply->id != id)
        return velk::fail(velk::Error::decode("read an sftp reply", "out of order"));
    return reply;
}

velk::Expected<Client::Packet> Client::requestOnPath(std::uint8_t type, const std::string& path)
{
    std::string payload;
    putString(payload, path);
    return request(type, payload);
}

velk::Expected<std::string> Client::handleFrom(const Packet& reply, const std::string& what)
{
    // A status means the server refused. Otherwise the reply must be a HANDLE packet with a
    // readable string.
    if (reply.type == FxpStatus)
        return velk::fail(statusError(reply.body(), what));
    Reader r{reply.body()};
    std::string handle(r.string());
    if (reply.type != FxpHandle || r.bad)
        return velk::fail(unexpected(what));
    return handle;
}

velk::Expected<void> Client::statusOk(const Packet& reply, const std::string& what,
                                      const std::string& failedWhat)
{
    if (reply.type != FxpStatus)
        return velk::fail(unexpected(what));
    velk::Error error = statusError(reply.body(), failedWhat);
    // Only code 0 (Ok) passes; Eof and every other code fail.
    if (error.code != 0)
        return velk::fail(error);
    return {};
}

template <class InFlight>
velk::Expected<void> Client::endTransfer(InFlight& inFlight, const std::string& handle,
                                         const std::optional<velk::Error>& failure)
{
    // Replies are matched only by id and discarded whatever their type. A receive failure returns
    // at once, without the close.
    while (!inFlight.empty())
    {
        auto reply = receive();
        if (!reply)
            return velk::fail(reply.error());
        inFlight.erase(reply->id);
    }
    auto closed = closeHandle(handle);
    if (failure)
        return velk::fail(*failure);
    return closed;
}

velk::Expected<void> Client::init()
{
    std::string version;
    // Version 3 is sent in an INIT packet, which has no id (see send).
    put32(version, 3);
    if (auto sent = send(FxpInit, 0, version); !sent)
        return velk::fail(sent.error());
    auto reply = receive();
    if (!reply)
        return velk::fail(reply.error());
    if (reply->type != FxpVersion)
        return velk::fail(unexpected("start the sftp session"));
    Reader r{reply->body()};
    // Skips the server's version number. The rest of the body is extension name/data pairs up to
    // its end.
    r.u32();
    bool limits = false;
    while (!r.rest.empty() && !r.bad)
    {
        if (r.string() == "limits@openssh.com")
            limits = true;
        r.string();
    }
    if (!limits)
        return {};
    // The server's own limits let each request carry more than the protocol's 32 KiB minimum.
    std::string payload;
    putString(payload, "limits@openssh.com");
    auto answer = request(FxpExtended, payload);
    if (!answer)
        return velk::fail(answer.error());
    // Any other reply type, a status for example, keeps the default lengths without failing.
    if (answer->type != FxpExtendedReply)
        return {};
    // The reply holds the maximum packet, read and write lengths; the packet length is skipped.
    // Example: writeMax 261120 gives 260096, below MaxWriteLength, so it is used; a readMax of 255
    // KiB is capped to 32 KiB.
    Reader l{answer->body()};
    l.u64();
    std::uint64_t readMax = l.u64();
    std::uint64_t writeMax = l.u64();
    if (!l.bad)
    {
        if (readMax > 0)
            readLength_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(readMax, MaxReadLength));
        // A write request carries the handle and headers besides its data.
        if (writeMax > 1024)
            writeLength_ =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(writeMax - 1024, MaxWriteLength));
    }
    return {};
}

velk::Expected<std::string> Client::realpath(const std::string& path)
{
    // An empty path is resolved as ".". The reply must be a NAME with exactly one entry, and only
    // its name is read.
    auto reply = requestOnPath(FxpRealpath, path.empty() ? std::string(".") : path);
    if (!reply)
        return velk::fail(reply.error());
    const std::string what = "resolve " + path;
    if (reply->type == FxpStatus)
        return velk::fail(statusError(reply->body(), what));
    Reader r{reply->body()};
    if (reply->type != FxpName || r.u32() != 1)
        return velk::fail(unexpected(what));
    std::string name(r.string());
    if (r.bad)
        return velk::fail(unexpected(what));
    return name;
}

velk::Expected<Attributes> Client::stat(const std::string& path)
{
    auto reply = requestOnPath(FxpStat, path);
    if (!reply)
        return velk::fail(reply.error());
    if (reply->type == FxpStatus)
        return velk::fail(statusError(reply->body(), path));
    Reader r{reply->body()};
    // Attributes are parsed before the type is checked, but a reply that is not ATTRS still fails.
    Attributes a = r.attributes();
    if (reply->type != FxpAttrs || r.bad)
        return velk::fail(unexpected(path));
    return a;
}

velk::Expected<std::vector<DirectoryEntry>> Client::listDirectory(const std::string& path)
{
    auto opened = requestOnPath(FxpOpendir, path);
    if (!opened)
        return velk::fail(opened.error());
    auto handle = handleFrom(*opened, path);
    if (!handle)
        return velk::fail(handle.error());

    std::vector<DirectoryEntry> entries;
    // Reads batches until the server answers with an Eof status; any other status fails. "." and
    // ".." are dropped from the result.
    for (;;)
    {
        auto reply = requestOnPath(FxpReaddir, *handle);
        if (!reply)
            return velk::fail(reply.error());
        if (reply->type == FxpStatus)
        {
            velk::Error error = statusError(reply->body(), path);
            if (error.code != static_cast<int>(Status::Eof))
                return velk::fail(error);
            break;
        }
        Reader r{reply->body()};
        if (reply->type != FxpName)
            return velk::fail(unexpected(path));
        for (std::uint32_t n = r.u32(); n > 0 && !r.bad; --n)
        {
            DirectoryEntry entry{std::string(r.string()), {}};
            r.string(); // the long listing
            entry.attributes = r.attributes();
            if (entry.name != "." && entry.name != "..")
                entries.push_back(std::move(entry));
        }
        if (r.bad)
            return velk::fail(unexpected(path));
    }
    if (auto closed = closeHandle(*handle); !closed)
        return velk::fail(closed.error());
    return entries;
}

velk::Expected<void> Client::makeDirectory(const std::string& path, std::uint32_t permissions)
{
    std::string payload;
    putString(payload, path);
    // The new directory's only attribute is its permissions.
    payload += permissionAttributes(permissions);
    auto reply = request(FxpMkdir, payload);
    if (!reply)
        return velk::fail(reply.error());
    return statusOk(*reply, path, "create " + path);
}

velk::Expected<std::string> Client::openFile(const std::string& path, std::uint32_t flags,
                                             std::uint32_t permissions)
{
    std::string payload;
    putString(payload, path);
    put32(payload, flags);
    // Permissions are sent only when the open may create the file; otherwise an empty attribute
    // block.
    payload += (flags & OpenCreate) ? permissionAttributes(permissions) : emptyAttributes();
    auto reply = request(FxpOpen, payload);
    if (!reply)
        return velk::fail(reply.error());
    return handleFrom(*reply, path);
}

velk::Expected<void> Client::closeHandle(const std::string& handle)
{
    auto reply = requestOnPath(FxpClose, handle);
    if (!reply)
        return velk::fail(reply.error());
    return statusOk(*reply, "close", "close");
}

velk::Expected<std::uint64_t> Client::download(const std::string& remotePath, int localFd,
                                               std::uint64_t offset, const Progress& progress)
{
    auto handle = openFile(remotePath, OpenRead, 0);
    if (!handle)
        return velk::fail(handle.error());

    struct Wanted
    {
        std::uint64_t offset;
        std::uint32_t length;
    };
    // Maps each request id to the stretch it asked for. early keeps data that arrived out of
    // order, keyed by its offset, and written is the next local offset to fill.
    std::map<std::uint32_t, Wanted> inFlight;
    std::map<std::uint64_t, std::string> early; // data that arrived before what precedes it
    std::uint64_t nextRequest = offset;
    std::uint64_t written = offset;
    std::optional<std::uint64_t> end; // where the server said the file ends
    std::deque<Wanted> retry;         // the rest of short answers
    std::optional<velk::Error> failure;

    auto ask = [&](Wanted wanted) -> velk::Expected<void> {
        std::string payload;
        putString(payload, *handle);
        put64(payload, wanted.offset);
        put32(payload, wanted.length);
        std::uint32_t id = nextId_++;
        inFlight[id] = wanted;
        return send(FxpRead, id, payload);
    };

    while (!failure)
    {
        // Retries are sent before new stretches. Once end is known, only retries go out, so the
        // loop winds down as replies arrive. Example: readLength_ 32768 from offset 0 asks for 0,
        // 32768, 65536 and so on, up to Pipeline requests.
        while (inFlight.size() < Pipeline && (!retry.empty() || !end))
        {
            Wanted wanted = retry.empty() ? Wanted{nextRequest, readLength_} : retry.front();
            if (!retry.empty())
                retry.pop_front();
            else
                nextRequest += readLength_;
            if (auto sent = ask(wanted); !sent)
                return velk::fail(sent.error());
        }
        if (inFlight.empty())
            break;
        auto reply = receive();
        if (!reply)
            return velk::fail(reply.error());
        auto found = inFlight.find(reply->id);
        if (found == inFlight.end())
            return velk::fail(unexpected("read " + remotePath));
        Wanted wanted = found->second;
        inFlight.erase(found);
        if (reply->type == FxpStatus)
        {
            velk::Error error = statusError(reply->body(), remotePath);
            // An Eof at a stretch's offset marks the file end, and the smallest such offset wins,
            // since stretches past the end get Eof too. Any other status becomes the failure that
            // stops the loop; endTransfer drains what is still in flight.
            if (error.code != static_cast<int>(Status::Eof))
                failure = error;
            else if (!end || wanted.offset < *end)
                end = wanted.offset;
            continue;
        }
        Reader r{reply->body()};
        std::string_view data = r.string();
        // Empty data, or data longer than asked for, is an unexpected reply.
        if (reply->type != FxpData || r.bad || data.size() > wanted.length || data.empty())
            return velk::fail(unexpected("read " + remotePath));
        // The rest of a short answer is asked for again. Example: 32768 bytes asked at 65536 and
        // 10000 received give a retry of 22768 bytes at 75536.
        if (data.size() < wanted.length)
            retry.push_back(
                {wanted.offset + data.size(), static_cast<std::uint32_t>(wanted.length - data.size())});
        // Write only what continues the file without a gap; what comes early waits for its turn.
        auto writeAt = [&](std::string_view bytes) -> velk::Expected<void> {
            std::size_t done = 0;
            while (done < bytes.size())
            {
                // Writing at written, never at the stretch's own offset, keeps the local file
                // contiguous.
                ssize_t n = ::pwrite(localFd, bytes.data() + done, bytes.size() - done,
                                     static_cast<off_t>(written + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return velk::failPosix("write the downloaded file");
                done += static_cast<std::size_t>(n);
            }
            written += bytes.size();
            progress(bytes.size());
            return {};
        };
        if (wanted.offset == written)
        {
            if (auto w = writeAt(data); !w)
                return velk::fail(w.error());
        }
        else
            early.emplace(wanted.offset, std::string(data));
        // After each write, stored stretches that now start exactly at written are written in
        // offset order until a gap remains.
        for (auto next = early.begin(); next != early.end() && next->first == written; next = early.begin())
        {
            if (auto w = writeAt(next->second); !w)
                return velk::fail(w.error());
            early.erase(next);
        }
    }
    if (auto ended = endTransfer(inFlight, *handle, failure); !ended)
        return velk::fail(ended.error());
    // Counts only the bytes from offset on.
    return written - offset;
}

velk::Expected<std::uint64_t> Client::upload(int localFd, const std::string& remotePath, std::uint64_t offset,
                                             bool truncate, std::uint32_t permissions,
                                             const Progress& progress)
{
    auto handle = openFile(remotePath, OpenWrite | OpenCreate | (truncate ? std::uint32_t(OpenTruncate) : 0U),
                           permissions);
    if (!handle)
        return velk::fail(handle.error());

    std::map<std::uint32_t, std::uint32_t> inFlight; // id → length
    std::uint64_t nextOffset = offset;
    std::uint64_t acknowledged = 0;
    bool atEnd = false;
    std::optional<velk::Error> failure;
    // Each read from the local file fills at most one write request of writeLength_ bytes.
    std::string buffer(writeLength_, '\0');
    while (!failure)
    {
        while (!atEnd && inFlight.size() < Pipeline)
        {
            // A local read error becomes the failure that stops new writes, while the writes
            // already in flight are still drained; a read of 0 bytes ends the reading.
            ssize_t n = ::pread(localFd, buffer.data(), buffer.size(), static_cast<off_t>(nextOffset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                failure = velk::Error::posix("read the local file");
                break;
            }
            if (n == 0)
            {
                atEnd = true;
                break;
            }
            std::string payload;
            putString(payload, *handle);
            put64(payload, nextOffset);
            putString(payload, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            std::uint32_t id = nextId_++;
            if (auto sent = send(FxpWrite, id, payload); !sent)
                return velk::fail(sent.error());
            inFlight[id] = static_cast<std::uint32_t>(n);
            nextOffset += static_cast<std::uint64_t>(n);
        }
        if (inFlight.empty())
            break;
        auto reply = receive();
        if (!reply)
            return velk::fail(reply.error());
        auto found = inFlight.find(reply->id);
        // Each write must be answered by a status for a known id.
        if (found == inFlight.end() || reply->type != FxpStatus)
            return velk::fail(unexpected("write " + remotePath));
        velk::Error error = statusError(reply->body(), remotePath);
        // A refused write sets the failure and ends the loop. Only acknowledged lengths count
        // toward the result and the progress.
        if (error.code != 0)
            failure = error;
        else
        {
            acknowledged += found->second;
            progress(found->second);
        }
        inFlight.erase(found);
    }
    if (auto ended = endTransfer(inFlight, *handle, failure); !ended)
        return velk::fail(ended.error());
    // Counts only the bytes the server confirmed, from offset on.
    return acknowledged;
}

} // namespace worker::sftp
