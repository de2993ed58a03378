#include "RunEnd.hpp"
#include "SftpClient.hpp"

#include <OpenSSHWorkerCore/SftpRun.hpp>

#include <Misc/Strings.hpp>
#include <VelkCore/CarefulIo.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace worker
{
namespace
{

// At most ten progress reports a second; the last one of a file is always sent, exact.
constexpr auto ReportInterval = std::chrono::milliseconds(100);
constexpr std::size_t MaxBatchLine = std::size_t{64} * 1024;

// A run's failure that ends it with this text as the reason.
struct Failure
{
    std::string message;
};

// Counts a file's bytes and passes them on at most every ReportInterval.
class Meter
{
  public:
    Meter(SftpReports& reports, std::uint64_t offset) : reports_(reports), offset_(offset) {}

    void add(std::uint64_t bytes)
    {
        pending_ += bytes;
        done_ += bytes;
        auto now = std::chrono::steady_clock::now();
        if (now - lastReport_ >= ReportInterval)
            flush(now);
    }
    void flush(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now())
    {
        if (pending_ == 0)
            return;
        auto elapsed = std::chrono::duration<double>(now - started_).count();
        auto throughput = elapsed > 0 ? static_cast<std::int64_t>(static_cast<double>(done_) / elapsed) : 0;
        reports_.reportUpdateProgressWithTransferred(static_cast<std::int64_t>(pending_), throughput);
        pending_ = 0;
        lastReport_ = now;
    }
    [[nodiscard]] std::uint64_t offset() const { return offset_; }

  private:
    SftpReports& reports_;
    std::uint64_t offset_;
    std::uint64_t pending_ = 0;
    std::uint64_t done_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastReport_ = started_;
};

std::string joinRemote(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string lastComponent(const std::string& path)
{
    std::filesystem::path p(path);
    while (p.has_relative_path() && p.filename().empty())
        p = p.parent_path();
    return p.filename().string();
}

// The command code of a transfer's verb; none for other verbs.
std::optional<SftpCommandCode> transferCode(std::string_view verb)
{
    if (verb == "get")
        return SftpCommandCode::Get;
    if (verb == "reget")
        return SftpCommandCode::Reget;
    if (verb == "put")
        return SftpCommandCode::Put;
    if (verb == "reput")
        return SftpCommandCode::Reput;
    return std::nullopt;
}

// Why an item cannot be what a transfer moves: a folder without -R, or neither a folder nor a regular
// file. `verb` and `name` begin the message.
std::optional<Failure> unsuitableItem(const BatchCommand& command, const std::string& verb,
                                      const std::string& name, bool folder, bool regular)
{
    const bool recursive =
        command.flags.find('R') != std::string::npos || command.flags.find('r') != std::string::npos;
    if (folder && !recursive)
        return Failure{verb + ": " + name + " is a folder (add -R)"};
    if (!folder && !regular)
        return Failure{verb + ": " + name + " is not a regular file"};
    return std::nullopt;
}

// A continued run's total is the application's own; only a fresh one is told.
template <class Item>
void reportTotal(SftpReports& reports, const std::vector<Item>& items, bool resume)
{
    std::uint64_t total = 0;
    for (const auto& item : items)
        total += item.size;
    if (!resume)
        reports.reportIncreaseWithTotalSize(total);
}

} // namespace

struct SftpRun::State : RunEnd
{
    std::shared_ptr<SftpReports> reports;
    velk::UniqueFd fin, fout, ferr;
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
    velk::UniqueFd stopFd;
    velk::UniqueFd toServer, fromServer, transportErr;
    velk::UniqueFd giveUpFd;           // eventfd: the transport's errors are no longer waited for
    bool transportErrorsEnded = false; // guarded by mutex

    std::thread thread, errReader;
    std::string lastTransportLine; // guarded by mutex

    std::unique_ptr<sftp::Client> client;
    std::string finBuffer;

    void run();
    void readTransportErrors();
    std::optional<std::string> nextLine();
    std::optional<Failure> execute(const BatchCommand& command);
    std::optional<Failure> get(const BatchCommand& command, bool resume, SftpCommandCode code);
    std::optional<Failure> put(const BatchCommand& command, bool resume, SftpCommandCode code);
    std::optional<Failure> fail(const velk::Error& error) const;
    // Moves one file with `copy` between the reports of its progress; `shownPath` names it to the
    // application.
    std::optional<Failure> transferFile(
        const std::string& shownPath, std::uint64_t size, std::uint64_t offset,
        const std::function<velk::Expected<std::uint64_t>(const sftp::Client::Progress&)>& copy);
};

std::optional<std::string> SftpRun::State::nextLine()
{
    for (;;)
    {
        if (auto newline = finBuffer.find('\n'); newline != std::string::npos)
        {
            std::string line = finBuffer.substr(0, newline);
            finBuffer.erase(0, newline + 1);
            return line;
        }
        if (finBuffer.size() > MaxBatchLine)
            return std::nullopt;
        std::array<pollfd, 2> fds{{{fin.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (fds[1].revents & POLLIN)
            return std::nullopt;
        char buffer[4096];
        ssize_t n = ::read(fin.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
        {
            if (finBuffer.empty())
                return std::nullopt;
            return std::exchange(finBuffer, {}); // a last line without its line feed
        }
        finBuffer.append(buffer, static_cast<std::size_t>(n));
    }
}

void SftpRun::State::readTransportErrors()
{
    std::string partial;
    char buffer[4096];
    for (;;)
    {
        std::array<pollfd, 2> fds{{{transportErr.get(), POLLIN, 0}, {giveUpFd.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if ((fds[1].revents & POLLIN) && !(fds[0].revents & (POLLIN | POLLHUP)))
            break;
        ssize_t n = ::read(transportErr.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos;)
        {
            std::string line = partial.substr(0, end);
            partial.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            {
                std::lock_guard lock(mutex);
                lastTransportLine = line;
            }
            reports->reportLogWithLevel(2, line);
        }
    }
    std::lock_guard lock(mutex);
    transportErrorsEnded = true;
    changed.notify_all();
}

std::optional<Failure> SftpRun::State::fail(const velk::Error& error) const
{
    // A transport that went away explains itself better than the broken pipe it left.
    if (error.domain == velk::Error::Domain::Posix && (error.code == EPIPE || error.code == ECONNRESET))
    {
        std::lock_guard lock(mutex);
        if (!lastTransportLine.empty())
            return Failure{lastTransportLine};
        return Failure{"Connection closed"};
    }
    return Failure{error.description()};
}

std::optional<Failure> SftpRun::State::transferFile(
    const std::string& shownPath, std::uint64_t size, std::uint64_t offset,
    const std::function<velk::Expected<std::uint64_t>(const sftp::Client::Progress&)>& copy)
{
    reports->reportStartProgressWithFilePath(shownPath, static_cast<std::int64_t>(size),
                                             static_cast<std::int64_t>(offset));
    Meter meter(*reports, offset);
    auto copied = copy([&](std::uint64_t n) { meter.add(n); });
    meter.flush();
    reports->reportStopProgress();
    if (!copied)
        return fail(copied.error());
    return std::nullopt;
}

std::optional<Failure> SftpRun::State::get(const BatchCommand& command, bool resume, SftpCommandCode code)
{
    if (command.args.empty() || command.args.size() > 2)
        return Failure{"get: expected a remote path and a local path"};
    const std::string& remote = command.args[0];
    std::string local = command.args.size() > 1 ? command.args[1] : ".";

    auto attributes = client->stat(remote.empty() ? "." : remote);
    if (!attributes)
        return fail(attributes.error());
    std::error_code ec;
    std::filesystem::path target = local;
    if (std::filesystem::is_directory(target, ec))
        target /= misc::downloadItemName(remote);

    struct Item
    {
        std::string remote;
        std::filesystem::path local;
        std::uint64_t size;
        bool folder;
    };
    std::vector<Item> items;
    const bool folder = attributes->isDirectory();
    if (auto unsuitable = unsuitableItem(command, "get", remote, folder, attributes->isRegular()))
        return unsuitable;
    reports->reportInitializeWithFilePath(
        remote, static_cast<std::int64_t>(folder ? SftpFileType::Folder : SftpFileType::Regular));
    if (!folder)
        items.push_back({remote, target, attributes->size.value_or(0), false});
    else
    {
        // The whole tree is listed first, so the total is known before the first byte.
        std::vector<Item> pending{{remote.empty() ? "." : remote, target, 0, true}};
        while (!pending.empty())
        {
            Item dir = std::move(pending.back());
            pending.pop_back();
            items.push_back(dir);
            auto entries = client->listDirectory(dir.remote);
            if (!entries)
                return fail(entries.error());
            for (auto& entry : *entries)
            {
                if (entry.name.find('/') != std::string::npos)
                    continue; // a name no server may send: it would lead out of the folder
                std::string path = joinRemote(dir.remote, entry.name);
                sftp::Attributes a = entry.attributes;
                if (a.isLink())
                {
                    auto followed = client->stat(path);
                    if (!followed || followed->isDirectory())
                        continue; // links to folders are not followed: they may loop
                    a = *followed;
                }
                if (a.isDirectory())
                    pending.push_back({path, dir.local / entry.name, 0, true});
                else if (a.isRegular())
                    items.push_back({path, dir.local / entry.name, a.size.value_or(0), false});
            }
        }
    }
    reportTotal(*reports, items, resume);

    for (const auto& item : items)
    {
        if (item.folder)
        {
            std::filesystem::create_directories(item.local, ec);
            if (ec)
                return Failure{"create " + item.local.string() + ": " + ec.message()};
            continue;
        }
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC);
        velk::UniqueFd file(::open(item.local.c_str(), flags, 0644));
        if (!file)
            return fail(velk::Error::posix("open " + item.local.string()));
        std::uint64_t offset = 0;
        if (resume)
        {
            struct stat st
            {
            };
            if (::fstat(file.get(), &st) != 0)
                return fail(velk::Error::posix("read " + item.local.string()));
            offset = static_cast<std::uint64_t>(st.st_size);
            if (offset > item.size)
                return Failure{"get: " + item.local.string() + " is larger than " + item.remote};
        }
        if (auto failed =
                transferFile(item.remote, item.size, offset, [&](const sftp::Client::Progress& progress) {
                    return client->download(item.remote, file.get(), offset, progress);
                }))
            return failed;
    }
    reports->reportFinalizeWithCommand(static_cast<std::int64_t>(code), true);
    return std::nullopt;
}

std::optional<Failure> SftpRun::State::put(const BatchCommand& command, bool resume, SftpCommandCode code)
{
    if (command.args.empty() || command.args.size() > 2)
        return Failure{"put: expected a local path and a remote path"};
    std::filesystem::path local = command.args[0];
    std::string remote = command.args.size() > 1 ? command.args[1] : "";

    std::error_code ec;
    auto status = std::filesystem::status(local, ec);
    if (ec)
        return Failure{"put: " + local.string() + ": " + ec.message()};
    const bool folder = std::filesystem::is_directory(status);
    if (auto unsuitable =
            unsuitableItem(command, "put", local.string(), folder, std::filesystem::is_regular_file(status)))
        return unsuitable;

    // Into an existing remote folder, the item keeps its name; otherwise the remote path names it.
    std::string target = remote.empty() ? "." : remote;
    if (auto there = client->stat(target); there && there->isDirectory())
        target = joinRemote(target, lastComponent(local.string()));
    else if (!there && !sftp::isNoSuchFile(there.error()))
        return fail(there.error());

    struct Item
    {
        std::filesystem::path local;
        std::string remote;
        std::uint64_t size;
        bool folder;
        std::uint32_t permissions;
    };
    std::vector<Item> items;
    auto permissionsOf = [](const std::filesystem::file_status& s) {
        return static_cast<std::uint32_t>(s.permissions()) & 0777;
    };
    reports->reportInitializeWithFilePath(
        local.string(), static_cast<std::int64_t>(folder ? SftpFileType::Folder : SftpFileType::Regular));
    if (!folder)
        items.push_back({local, target, std::filesystem::file_size(local, ec), false, permissionsOf(status)});
    else
    {
        items.push_back({local, target, 0, true, permissionsOf(status)});
        for (auto it = std::filesystem::recursive_directory_iterator(local, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        {
            auto s = it->symlink_status(ec);
            if (ec)
                break;
            if (std::filesystem::is_symlink(s))
            {
                s = it->status(ec);
                if (ec || std::filesystem::is_directory(s))
                {
                    ec.clear();
                    continue; // links to folders are not followed: they may loop
                }
            }
            std::string relative = std::filesystem::relative(it->path(), local).generic_string();
            if (std::filesystem::is_directory(s))
                items.push_back({it->path(), joinRemote(target, relative), 0, true, permissionsOf(s)});
            else if (std::filesystem::is_regular_file(s))
                items.push_back(
                    {it->path(), joinRemote(target, relative), it->file_size(), false, permissionsOf(s)});
        }
        if (ec)
            return Failure{"put: " + local.string() + ": " + ec.message()};
    }
    reportTotal(*reports, items, resume);

    for (const auto& item : items)
    {
        if (item.folder)
        {
            auto there = client->stat(item.remote);
            if (there && there->isDirectory())
                continue;
            if (auto made = client->makeDirectory(item.remote, item.permissions | 0700); !made)
                return fail(made.error());
            continue;
        }
        velk::UniqueFd file(::open(item.local.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file)
            return fail(velk::Error::posix("open " + item.local.string()));
        std::uint64_t offset = 0;
        if (resume)
        {
            auto there = client->stat(item.remote);
            if (there && there->size)
                offset = *there->size;
            else if (!there && !sftp::isNoSuchFile(there.error()))
                return fail(there.error());
            if (offset > item.size)
                return Failure{"put: " + item.remote + " is larger than " + item.local.string()};
        }
        if (auto failed = transferFile(item.local.string(), item.size, offset,
                                       [&](const sftp::Client::Progress& progress) {
                                           return client->upload(file.get(), item.remote, offset, !resume,
                                                                 item.permissions, progress);
                                       }))
            return failed;
    }
    reports->reportFinalizeWithCommand(static_cast<std::int64_t>(code), true);
    return std::nullopt;
}

std::optional<Failure> SftpRun::State::execute(const BatchCommand& command)
{
    auto code = transferCode(command.verb);
    if (!code)
        return Failure{"Invalid command: " + command.verb};
    // "reget" and "reput" always continue a transfer; "get -a" and "put -a" too.
    const bool resume = *code == SftpCommandCode::Reget || *code == SftpCommandCode::Reput ||
                        command.flags.find('a') != std::string::npos;
    if (*code == SftpCommandCode::Get || *code == SftpCommandCode::Reget)
        return get(command, resume, *code);
    return put(command, resume, *code);
}

void SftpRun::State::run()
{
    std::int64_t status = 0;
    std::optional<Failure> failure;
    auto args = sftpTransportArguments(arguments);
    if (!args)
        failure = Failure{args.error().description()};
    else
    {
        int toSsh[2], fromSsh[2], errSsh[2];
        if (::pipe2(toSsh, O_CLOEXEC) != 0 || ::pipe2(fromSsh, O_CLOEXEC) != 0 ||
            ::pipe2(errSsh, O_CLOEXEC) != 0)
            failure = Failure{velk::Error::posix("create the transport pipes").description()};
        else
        {
            // Room for many packets in each direction: with the default 64 KiB, ssh and this client take
            // turns far more often than the data needs (a larger size that is refused leaves the default).
            for (int fd : {toSsh[1], fromSsh[0]})
                (void)::fcntl(fd, F_SETPIPE_SZ, 1024 * 1024);
            toServer.reset(toSsh[1]);
            fromServer.reset(fromSsh[0]);
            transportErr.reset(errSsh[0]);
            reports->connectHostWithFin(velk::UniqueFd(toSsh[0]), velk::UniqueFd(fromSsh[1]),
                                        velk::UniqueFd(errSsh[1]), std::move(*args), environment);
            errReader = std::thread([this] { readTransportErrors(); });
            client = std::make_unique<sftp::Client>(fromServer.get(), toServer.get(), stopFd.get());
            if (auto started = client->init(); !started)
                failure = fail(started.error());
        }
    }
    if (!failure && !wasTerminateRequested())
    {
        reports->reportConnected();
        while (auto line = nextLine())
        {
            auto command = parseBatchLine(*line);
            if (!command)
            {
                failure = Failure{command.error().description()};
                break;
            }
            if (command->verb.empty())
                continue;
            if (command->verb == "bye" || command->verb == "quit" || command->verb == "exit")
                break;
            failure = execute(*command);
            if (failure)
            {
                if (auto code = transferCode(command->verb))
                    reports->reportFinalizeWithCommand(static_cast<std::int64_t>(*code), false);
                break;
            }
        }
    }
    // Closing our end of the transport lets ssh end; its last words are read before the exit report.
    toServer.reset();
    fromServer.reset();
    if (errReader.joinable())
    {
        // A stopped run does not wait for a server that still has replies on their way: after the grace
        // the transport's words are no longer read, and the application ends the transport.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return transportErrorsEnded || terminateRequested; });
        if (!changed.wait_for(lock, TransportGrace, [&] { return transportErrorsEnded; }))
        {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(giveUpFd.get(), &one, sizeof one);
        }
        lock.unlock();
        errReader.join();
    }
    if (wasTerminateRequested())
        failure.reset(); // the end the application asked for is a clean one
    if (failure)
    {
        reports->reportLogWithLevel(1, failure->message);
        status = 1;
    }
    reports->reportExit(status);
    fin.reset();
    fout.reset();
    ferr.reset();
    markFinished();
}

velk::Expected<std::unique_ptr<SftpRun>> SftpRun::start(RunRequest request,
                                                        std::shared_ptr<SftpReports> reports)
{
    auto state = std::make_shared<State>();
    state->reports = std::move(reports);
    state->fin = std::move(request.fin);
    state->fout = std::move(request.fout);
    state->ferr = std::move(request.ferr);
    state->arguments = std::move(request.arguments);
    state->environment = std::move(request.environment);
    if (!state->fin)
        return velk::fail(velk::Error::logic("start sftp", "missing standard input"));
    state->stopFd.reset(::eventfd(0, EFD_CLOEXEC));
    state->giveUpFd.reset(::eventfd(0, EFD_CLOEXEC));
    if (!state->stopFd || !state->giveUpFd)
        return velk::failPosix("create events");
    state->thread = std::thread([s = state] { s->run(); });
    return std::unique_ptr<SftpRun>(new SftpRun(std::move(state)));
}

SftpRun::~SftpRun()
{
    terminate();
    if (state_->thread.get_id() == std::this_thread::get_id())
        state_->thread.detach(); // dropped from its own last report: the thread holds the state
    else
        state_->thread.join();
}

void SftpRun::terminate()
{
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->terminateRequested)
        return;
    state_->terminateRequested = true;
    state_->changed.notify_all();
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->stopFd.get(), &one, sizeof one);
}

bool SftpRun::finished() const { return state_->isFinished(); }

bool SftpRun::waitFinished(std::chrono::milliseconds timeout) { return state_->waitFinished(timeout); }

std::optional<std::string> SftpRun::holdLocalItem(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return path + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode))
    {
        // A download's package folder is written into; an upload's folder is only read.
        int needed = R_OK | X_OK | (std::filesystem::path(path).extension() == ".velkdown" ? W_OK : 0);
        if (::access(path.c_str(), needed) != 0)
            return path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (::access(path.c_str(), R_OK) != 0)
        return path + ": " + std::strerror(errno);
    return std::nullopt;
}

} // namespace worker
