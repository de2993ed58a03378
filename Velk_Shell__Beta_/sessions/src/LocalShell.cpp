#include "VelkSessions/LocalShell.hpp"

#include "InputWriter.hpp"
#include "Threads.hpp"
#include "WritingChannel.hpp"

#include <VelkSessions/OpenSSHLauncher.hpp>
#include <VelkSessions/SessionState.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <Misc/Locale.hpp>
#include <Misc/SelfRegulatedHandle.hpp>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace velk::sessions
{

using app::LocalizedStrings;
using velkxpc::VelkHelperServiceProtocol;

std::string errorText(int error)
{
    char buffer[256];
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    std::string message = text ? text : "";
    if (message.empty() || message.starts_with("Unknown error"))
        return std::to_string(error);
    return message;
}

struct LocalShell::Handles
{
    std::shared_ptr<misc::SelfRegulatedHandle> reader;
    std::shared_ptr<WritingChannel> channel;
    xpc::FileHandle master;
};

LocalShell::LocalShell(std::optional<std::string> initialPWD, std::optional<std::string> customCmd,
                       std::weak_ptr<ShellDelegate> delegate)
    : queue_(dispatch::Queue::serial("io.velkssh.local.shell-queue", dispatch::QoS::Default)),
      writingQueue_(
          dispatch::Queue::serial("io.velkssh.local.writing.queue", dispatch::QoS::UserInteractive)),
      input_(InputWriter::make(writingQueue_, queue_)), initialPWD_(std::move(initialPWD)),
      customCmd_(std::move(customCmd)), delegate_(std::move(delegate))
{
}

std::shared_ptr<LocalShell> LocalShell::create(std::optional<std::string> initialPWD,
                                               std::optional<std::string> customCmd,
                                               std::weak_ptr<ShellDelegate> delegate)
{
    return std::shared_ptr<LocalShell>(
        new LocalShell(std::move(initialPWD), std::move(customCmd), std::move(delegate)));
}

LocalShell::~LocalShell()
{
    // Nothing else holds the shell now, and every block that touches its fields holds it: the fields are
    // ours to take, on whatever thread this runs (its own queue included).
    xpc::ConnectionPtr connection;
    {
        std::lock_guard lock(mutex_);
        connection = std::move(connection_);
    }
    if (connection)
        connection->invalidate();
    release(takeHandles());
}

std::shared_ptr<ShellDelegate> LocalShell::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void LocalShell::setDelegate(std::weak_ptr<ShellDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::optional<std::int32_t> LocalShell::exitStatus() const
{
    std::lock_guard lock(mutex_);
    return exitStatus_;
}

xpc::ConnectionPtr LocalShell::connection()
{
    std::lock_guard lock(mutex_);
    if (!connection_)
    {
        auto client = std::make_shared<DudeveClient>(weak_from_this());
        connection_ = VelkHelperConnection::toMachService();
        connection_->setRemoteInterface<VelkHelperServiceProtocol>();
        connection_->setExported<velkxpc::DudeveClientProtocol>(client);
    }
    return connection_;
}

void LocalShell::invalidateConnection()
{
    xpc::ConnectionPtr connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    if (connection)
        connection->invalidate();
}

bool LocalShell::start(winsize gridSize, std::optional<std::string> termInfo, bool setLocale)
{
    detail::requireMainThread("LocalShell::start");
    std::weak_ptr<LocalShell> weak = weak_from_this();
    auto connection = this->connection();
    std::weak_ptr<xpc::Connection> weakConnection = connection;
    connection->setInterruptionHandler([weak, weakConnection] {
        if (weak.expired())
            return;
        if (auto c = weakConnection.lock())
            c->invalidate();
    });
    connection->setInvalidationHandler([weak] {
        if (auto self = weak.lock())
            self->connectionDidEnd();
    });
    connection->resume();

    // The helper unreachable: the session ends through the invalidation handler.
    auto proxy = connection->remoteObjectProxyWithErrorHandler([](const velk::Error&) {});
    auto service = proxy.as<VelkHelperServiceProtocol>();
    if (!service)
        return true;
    service->send<&VelkHelperServiceProtocol::launchDudeveWithGridSize>(
        gridSize, initialPWD_, customCmd_,
        std::optional<xpc::Dictionary>(localShellEnvironment(termInfo, setLocale)),
        [weak](xpc::FileHandle handle, std::string ttyName) {
            auto self = weak.lock();
            if (!self)
                return;
            self->launchSettled_ = true;
            // The flag goes up before the first byte can be read: set after, it would come behind that
            // byte on the main thread and make the next output the "first" one too (a run command typed
            // twice).
            auto delegate = self->delegate();
            if (delegate)
                dispatch::runOnMainThreadSync([&] { delegate->setIsFirstDeal(true); });
            self->queue_->sync([&] { self->attach(handle); });
            if (delegate)
                dispatch::runOnMainThreadSync([&] { delegate->shellDidStartWithName(*self, ttyName); });
            bool ended = false;
            {
                std::lock_guard lock(self->mutex_);
                self->attached_ = true;
                ended = self->endWhenAttached_;
            }
            if (ended)
                self->invalidateConnection();
        });
    return true;
}

void LocalShell::attach(xpc::FileHandle handle)
{
    detail::requireQueue(*queue_, "LocalShell::attach");
    fileHandle_ = std::move(handle);
    const int fd = fileHandle_.fileDescriptor();
    std::weak_ptr<LocalShell> weak = weak_from_this();

    // The text goes to the terminal; after a failed write later keystrokes are dropped, output still arrives.
    input_->open(fd, [weak](InputWriter::Failure failure, int error) {
        auto self = weak.lock();
        if (!self)
            return;
        self->showFailure(app::formatString(failure == InputWriter::Failure::Creation
                                                ? LocalizedStrings::sshVelkkitWritingChannelCreationError()
                                                : LocalizedStrings::sshVelkkitWritingChannelWritingError(),
                                            {errorText(error)}));
    });

    auto reader = misc::SelfRegulatedHandle::create(fd, queue_);
    if (!reader)
        return;
    stdoutHandle_ = *reader;
    stdoutHandle_->setDataAvailableHandler([weak](const misc::SelfRegulatedHandle::Data& data) {
        if (auto self = weak.lock())
            self->output(data);
    });
    stdoutHandle_->start();
}

void LocalShell::output(const Bytes& data)
{
    detail::requireQueue(*queue_, "LocalShell::output");
    // A drain that found nothing hands over an empty chunk: it is no output.
    if (data.empty())
        return;
    if (auto delegate = this->delegate())
        delegate->shellDidReceive(*this, data);
    checkTerminalModes();
}

void LocalShell::checkTerminalModes()
{
    const int fd = fileHandle_.fileDescriptor();
    bool prompting = false;
    bool known = false;
    termios modes{};
    // tcgetattr fails on anything but a terminal: one call per chunk answers both questions.
    if (fd > 0 && ::tcgetattr(fd, &modes) == 0)
    {
        known = true;
        // A program reading a password: line editing on, echo off.
        prompting = (modes.c_lflag & ICANON) != 0 && (modes.c_lflag & ECHO) == 0;
    }
    if (known ? prompting == isPromptingForPassword_ : !isPromptingForPassword_)
        return;
    isPromptingForPassword_ = prompting;
    detail::requireNotMainThread("LocalShell prompting notice");
    dispatch::Queue::main().async([weak = weak_from_this(), prompting] {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto delegate = self->delegate())
            delegate->shellIsPromptingForPassword(*self, prompting);
    });
}

void LocalShell::write(Bytes bytes) { input_->write(std::move(bytes)); }

void LocalShell::changeGridSize(winsize gridSize)
{
    // Without a master the call does nothing; that is decided on the queue that owns it.
    queue_->async([weak = weak_from_this(), gridSize] {
        if (auto self = weak.lock())
            self->applyGridSize(gridSize);
    });
}

void LocalShell::applyGridSize(winsize gridSize)
{
    const int fd = fileHandle_.fileDescriptor();
    if (fd < 0)
        return;
    winsize current{};
    if (::ioctl(fd, TIOCGWINSZ, &current) != 0)
        return;
    if (current.ws_row != gridSize.ws_row || current.ws_col != gridSize.ws_col)
        ::ioctl(fd, TIOCSWINSZ, &gridSize);
}

void LocalShell::showFailure(std::string text)
{
    dispatch::Queue::main().async([weak = weak_from_this(), text = std::move(text)] {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto delegate = self->delegate())
            delegate->shellDidFailWithMessage(*self, text);
    });
}

void LocalShell::processDidExit(std::int32_t status)
{
    {
        std::lock_guard lock(mutex_);
        exitStatus_ = status;
        // The helper reports the exit from another queue than the launch's reply, so a command that ends
        // at once can be reported first: ending now would drop the reply and the terminal with its output.
        if (!attached_)
        {
            endWhenAttached_ = true;
            return;
        }
    }
    invalidateConnection();
}

void LocalShell::connectionDidEnd()
{
    auto status = exitStatus();
    const bool cleanly = status && waitStatusExitedCleanly(*status);
    // The connection ended before the helper handed over a terminal (no helper, or it died): the tab
    // says so rather than staying blank.
    const bool neverStarted = !launchSettled_.exchange(true);
    // Input typed for a terminal that never came has nowhere to go.
    input_->stopWaiting();
    if (auto delegate = this->delegate())
        dispatch::runOnMainThreadSync([&] {
            if (neverStarted)
                delegate->shellDidFailWithMessage(*this,
                                                  std::string(LocalizedStrings::shellLocalLaunchFailed()));
            delegate->shellDidTerminateCleanly(*this, cleanly);
        });
}

void LocalShell::terminate()
{
    detail::requireMainThread("LocalShell::terminate");
    if (queue_->isCurrent())
        velk::fatal("LocalShell::terminate must not run on its own queue");
    invalidateConnection();
    // Not waited for: the queue may itself be waiting for the main thread (a terminal taking output).
    queue_->async([self = shared_from_this()] { release(self->takeHandles()); });
}

LocalShell::Handles LocalShell::takeHandles()
{
    Handles handles;
    handles.reader = std::move(stdoutHandle_);
    handles.master = std::move(fileHandle_);
    fileHandle_ = xpc::FileHandle();
    handles.channel = input_->take();
    return handles;
}

void LocalShell::release(Handles handles)
{
    if (handles.channel)
        handles.channel->close();
    if (handles.reader)
    {
        handles.reader->stop();
        // A read already under way uses the descriptor: it is closed on the read queue, after it.
        handles.reader->readQueue()->async(
            [reader = handles.reader, master = handles.master]() mutable { master.close(); });
        return;
    }
    handles.master.close();
}

// --- DudeveClient --------------------------------------------------------------------------------------

void DudeveClient::checkProtocolVersion(double version, std::string, xpc::Reply<bool> result)
{
    // A version that is not a number compares false: it counts as too old.
    if (version >= MinimumHelperProtocolVersion)
    {
        result(true);
        return;
    }
    if (auto shell = shell_.lock())
    {
        shell->launchSettled_ = true;
        shell->showFailure(outdatedHelperMessage() + "\n");
    }
    result(false);
}

void DudeveClient::commandNotFound(std::string command)
{
    auto shell = shell_.lock();
    if (!shell)
        return;
    shell->launchSettled_ = true;
    shell->showFailure(app::formatString(LocalizedStrings::shellLocalCommandNotFound(), {command}));
    shell->invalidateConnection();
}

void DudeveClient::didFailToLaunch()
{
    auto shell = shell_.lock();
    if (!shell)
        return;
    shell->launchSettled_ = true;
    shell->showFailure(LocalizedStrings::shellLocalLaunchFailed());
    shell->invalidateConnection();
}

void DudeveClient::didChangeTitle(std::string title)
{
    detail::requireNotMainThread("DudeveClient::didChangeTitle");
    auto shell = shell_.lock();
    if (!shell)
        return;
    if (auto delegate = shell->delegate())
        dispatch::runOnMainThreadSync([&] { delegate->shellDidChangeTitle(*shell, title); });
}

void DudeveClient::didExitWithStatus(std::int32_t status)
{
    auto shell = shell_.lock();
    if (!shell)
        return;
    shell->processDidExit(status);
}

// --- Environment ---------------------------------------------------------------------------------------

xpc::Dictionary localShellEnvironment(const std::optional<std::string>& termInfo, bool setLocale,
                                      const foundation::MainBundle& bundle)
{
    xpc::Dictionary environment;
    if (setLocale)
    {
        if (auto locale = misc::Locale::current().localeEnvironment("UTF-8"))
            for (const auto& [name, value] : *locale)
                environment[name] = value;
    }
    environment["OBJC_DISABLE_INITIALIZE_FORK_SAFETY"] = "YES";
    environment["TERM_PROGRAM"] = "Apple_Terminal";
    if (auto version = bundle.bundleVersion())
        environment["TERM_PROGRAM_VERSION"] = *version;
    if (termInfo)
        environment["TERM"] = *termInfo;
    environment["COLORTERM"] = "truecolor";
    return environment;
}

xpc::Dictionary localShellEnvironment(const std::optional<std::string>& termInfo, bool setLocale)
{
    return localShellEnvironment(termInfo, setLocale, foundation::MainBundle::shared());
}

} // namespace velk::sessions
