/*
 * Connects an SSH worker's standard streams to this session. Output and error use two pipes that
 * are made once in setUp. Output chunks are read on their own serial queue and passed to the
 * delegate, and error chunks are read on another queue and logged as lines. Input gets a fresh
 * pipe for every connection attempt and is written through the input writer on the writing queue.
 * setUp runs from create, after construction and before start calls connect, and each state change
 * reopens input after a disconnect and tells the delegate how the session went.
 */
#include "VelkSessions/SecureShell.hpp"

#include "InputWriter.hpp"
#include "Threads.hpp"

#include <VelkAppCore/LocalizedStrings.hpp>

#include <Misc/SelfRegulatedHandle.hpp>
#include <Misc/Strings.hpp>
#include <Misc/Utf8.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>

namespace velk::sessions
{

using app::LocalizedStrings;

namespace
{

struct PipeEnds
{
    velk::UniqueFd read;
    velk::UniqueFd write;
};

// Both ends are close-on-exec, so other processes the app starts do not inherit them, and failing
// to get a pipe is fatal.
PipeEnds makePipe()
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        velk::fatal("SecureShell: no pipe for the worker: {}", std::strerror(errno));
    return {velk::UniqueFd(fds[0]), velk::UniqueFd(fds[1])};
}

std::shared_ptr<logging::Logger> makeLogger(const std::shared_ptr<TextStorageLogHandler>& handler)
{
    return std::make_shared<logging::Logger>("io.velkssh.secure-shell", handler, logging::Level::Trace);
}

} // namespace

std::shared_ptr<SecureShell> SecureShell::create(Config config, std::weak_ptr<ShellDelegate> delegate)
{
    std::shared_ptr<SecureShell> shell(new SecureShell(std::move(config), std::move(delegate)));
    // setUp cannot run in the constructor: it calls shared_from_this, which needs a shared_ptr
    // that already owns the object.
    shell->setUp();
    return shell;
}

SecureShell::SecureShell(Config config, std::weak_ptr<ShellDelegate> delegate)
    : SecureShell(std::move(config), std::move(delegate), TextStorageLogHandler::create())
{
}

// The base class is initialized before the members, so makeLogger uses handler before
// textStorageLogHandler_ moves it. Both the logger and the member therefore end up with the same
// handler.
SecureShell::SecureShell(Config config, std::weak_ptr<ShellDelegate> delegate,
                         std::shared_ptr<TextStorageLogHandler> handler)
    : SecureSession(std::move(config), makeLogger(handler)),
      writingQueue_(
          dispatch::Queue::serial("io.velkssh.shell.writing.queue", dispatch::QoS::UserInteractive)),
      input_(InputWriter::make(writingQueue_, writingQueue_)),
      outputQueue_(
          dispatch::Queue::serial("com.tovane.self-regulated.queue", dispatch::QoS::UserInteractive)),
      stderrQueue_(dispatch::Queue::serial("io.velkssh.shell.stderr.queue", dispatch::QoS::UserInteractive)),
      textStorageLogHandler_(std::move(handler)), delegate_(std::move(delegate))
{
}

void SecureShell::setUp()
{
    SecureSession::setUp();
    auto out = makePipe();
    auto err = makePipe();
    stdoutRead_ = std::move(out.read);
    stderrRead_ = std::move(err.read);
    // The handlers hold only a weak pointer, so they never keep the shell alive, and a handler
    // that fires after destruction does nothing.
    std::weak_ptr<SecureShell> weak = std::static_pointer_cast<SecureShell>(shared_from_this());

    // Standard error: each chunk read is one error line.
    if (auto source = dispatch::ReadSource::create(stderrRead_.get(), stderrQueue_))
    {
        stderrSource_ = *source;
        stderrSource_->setEventHandler([weak] {
            if (auto self = weak.lock())
                self->readStandardError();
        });
        stderrSource_->resume();
    }

    // Sets config.stdin for the first attempt; stateDidChange opens a new pipe after each
    // disconnect.
    openInput();

    if (auto reader = misc::SelfRegulatedHandle::create(stdoutRead_.get(), outputQueue_))
    {
        stdoutHandle_ = *reader;
        stdoutHandle_->setDataAvailableHandler([weak](const misc::SelfRegulatedHandle::Data& data) {
            // An empty chunk is ignored and never reaches the delegate.
            if (data.empty())
                return;
            auto self = weak.lock();
            if (!self)
                return;
            if (auto delegate = self->delegate())
                delegate->shellDidReceive(*self, data);
        });
        stdoutHandle_->start();
    }

    // The worker's ends of output and error; ours stay open for the session's life, so every retry
    // reuses them. Input has a pipe per attempt (openInput).
    auto& config = mutableConfig();
    // The config now owns the worker's write ends, and only the read ends stay in this object.
    config.stdout = xpc::FileHandle::owning(std::move(out.write));
    config.stderr = xpc::FileHandle::owning(std::move(err.write));

    // The "vanilla" source makes TextStorageLogHandler::lineText leave this banner without a
    // timestamp.
    OpenSSHLogging::log(logging::Level::Info, "## " + config.name + " ##\n", "vanilla");
}

SecureShell::~SecureShell()
{
    // Stops both readers before closing input, so no handler runs against a shell that is being
    // torn down.
    if (stdoutHandle_)
        stdoutHandle_->stop();
    if (stderrSource_)
        stderrSource_->cancel();
    input_->close();
}

void SecureShell::openInput()
{
    // What an ended attempt's worker never read, and what was still queued for it, must not reach the
    // next worker as typed input: the old pipe goes with everything in it.
    input_->close();
    auto in = makePipe();
    stdinWrite_ = std::move(in.write);
    mutableConfig().stdin = xpc::FileHandle::owning(std::move(in.read));

    // A pipe that cannot be written from the start gets an error line in the connection log; a failed write
    // drops the channel without one.
    std::weak_ptr<SecureShell> weak = std::static_pointer_cast<SecureShell>(shared_from_this());
    // Only Failure::Creation is logged; every other failure returns without a log line.
    input_->open(stdinWrite_.get(), [weak](InputWriter::Failure failure, int error) {
        if (failure != InputWriter::Failure::Creation)
            return;
        if (auto self = weak.lock())
            self->OpenSSHLogging::log(
                logging::Level::Error,
                app::formatString(LocalizedStrings::sshVelkkitWritingChannelWritingError(),
                                  {std::to_string(error)}));
    });
}

// Reads up to 16384 bytes and logs them as one line, so one chunk may hold several lines or part
// of one. A return of 0 means end of file, and the source is cancelled. A negative return is
// handed back unlogged.
ssize_t SecureShell::readStandardError()
{
    std::array<char, 16384> buffer{};
    const ssize_t count = ::read(stderrRead_.get(), buffer.data(), buffer.size());
    if (count == 0)
    {
        if (stderrSource_)
            stderrSource_->cancel();
        return count;
    }
    if (count < 0)
        return count;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
    // A chunk that is not UTF-8 is dropped.
    if (misc::utf8::isValid(chunk))
        OpenSSHLogging::log(logging::Level::Error, std::string(misc::trimmedLineBreaks(chunk)), "stderr");
    return count;
}

// Drains what is already readable without waiting: a poll with a zero timeout stops the loop as
// soon as nothing is pending, and it also stops at end of file or on a read error.
void SecureShell::takeRestOfErrorOutput()
{
    // On the reading queue, after any read under way: the lines keep their order.
    stderrQueue_->sync([this] {
        for (;;)
        {
            pollfd probe{stderrRead_.get(), POLLIN, 0};
            if (::poll(&probe, 1, 0) <= 0 || (probe.revents & POLLIN) == 0 || readStandardError() <= 0)
                return;
        }
    });
}

void SecureShell::write(Bytes bytes)
{
    detail::requireMainThread("SecureShell::write");
    // Bytes typed while not connected are dropped, not queued for later.
    if (lastState() != SessionState::connected)
        return;
    input_->write(std::move(bytes));
}

void SecureShell::changeGridSize(winsize gridSize)
{
    detail::requireMainThread("SecureShell::changeGridSize");
    // The size is stored even with no worker, so the next connection starts with it; a live worker
    // is also told at once.
    mutableConfig().gridSize = gridSize;
    if (auto worker = connection())
        if (auto service = worker->remoteObjectProxy().as<velkxpc::SSHServiceProtocol>())
            service->send<&velkxpc::SSHServiceProtocol::changeGridSize>(gridSize);
}

bool SecureShell::start(winsize gridSize, std::optional<std::string> termInfo, bool setLocale)
{
    auto& config = mutableConfig();
    config.gridSize = gridSize;
    config.termInfo = std::move(termInfo);
    config.setLocale = setLocale;
    connect();
    // Always returns true, whatever connect does.
    return true;
}

void SecureShell::stateDidChange(SessionState state)
{
    SecureSession::stateDidChange(state);
    // Input is reopened before the delegate hears of the disconnect, so a retry begins with an
    // empty pipe.
    if (state == SessionState::disconnected || state == SessionState::abnormalDisconnect)
        openInput();
    auto delegate = this->delegate();
    if (!delegate)
        return;
    switch (state)
    {
        case SessionState::connected:
            // Marks the next output chunk as the first one, which handleSessionOutput acts on.
            delegate->setIsFirstDeal(true);
            delegate->shellDidStartWithName(*this, config().name);
            break;
        case SessionState::disconnected: delegate->shellDidTerminateCleanly(*this, true); break;
        case SessionState::abnormalDisconnect: delegate->shellDidTerminateCleanly(*this, false); break;
        default: break;
    }
}

} // namespace velk::sessions
