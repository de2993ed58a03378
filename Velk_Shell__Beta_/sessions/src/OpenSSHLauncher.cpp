/*
 * Starts the helper service, asks it to launch an SSH or SFTP worker, then connects to that worker
 * and hands it the command, file handles, grid size and environment. OpenSSHClient is the object
 * the helper calls back: it checks the protocol version, reports launch failures to the launcher
 * and passes the worker's endpoint to a reply block that calls run(). The launcher keeps the
 * helper and worker connections and the log callback under one mutex. Invalidation of either
 * connection invalidates the other, and interruptions and proxy errors are turned into
 * invalidations. The file also builds the environment for ssh and sends error and critical log
 * messages to the main thread.
 */
#include "VelkSessions/OpenSSHLauncher.hpp"

#include "Threads.hpp"

#include <VelkAppCore/Globals.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/VelkPreferences.hpp>

#include <Foundation/MainBundle.hpp>
#include <Misc/Locale.hpp>
#include <Misc/ShellString.hpp>
#include <Misc/Strings.hpp>

#include <algorithm>

namespace velk::sessions
{

using velkxpc::OpenSSHServiceProtocol;
using velkxpc::SFTPResponding;
using velkxpc::SFTPServiceProtocol;
using velkxpc::SSHResponding;
using velkxpc::SSHServiceProtocol;
using velkxpc::VelkHelperServiceProtocol;

namespace
{
// A single process-wide starter, reached only on the main thread: setHelperStarter requires it and
// toMachService checks for it.
std::function<void()>& helperStarter()
{
    static std::function<void()> starter; // main thread
    return starter;
}
} // namespace

void VelkHelperConnection::setHelperStarter(std::function<void()> starter)
{
    detail::requireMainThread("VelkHelperConnection::setHelperStarter");
    helperStarter() = std::move(starter);
}

// The starter runs only for the helper's service name and only on the main thread; any other name
// or thread just gets a connection.
xpc::ConnectionPtr VelkHelperConnection::toMachService(std::string_view name)
{
    if (dispatch::isMainThread() && name == velkxpc::HelperServiceName)
    {
        // A copy: the starter may replace itself.
        if (auto starter = helperStarter())
            starter();
    }
    return xpc::Connection::toService(std::string(name));
}

std::string outdatedHelperMessage()
{
    return app::formatString(app::LocalizedStrings::sshHelperOutdatedErrorMessage(),
                             {app::helperDownloadPageURL()});
}

// --- OpenSSHClient -----------------------------------------------------------------------------------

OpenSSHClient::OpenSSHClient(std::weak_ptr<OpenSSHClientDelegate> delegate, ReplyBlock replyBlock)
    : delegate_(std::move(delegate)), replyBlock_(std::move(replyBlock))
{
}

// The delegate hears the helper's description whatever the version. When the version is too old,
// the helper gets false before the delegate is told of the failure.
void OpenSSHClient::checkProtocolVersion(double version, std::string description, xpc::Reply<bool> result)
{
    if (auto delegate = delegate_.lock())
        delegate->didCheckHelperVersion(description);
    // A version that is not a number compares false: it counts as too old.
    if (version >= MinimumHelperProtocolVersion)
    {
        result(true);
        return;
    }
    result(false);
    if (auto delegate = delegate_.lock())
        delegate->didFailToLaunch(outdatedHelperMessage());
}

void OpenSSHClient::didFailToLaunchWithError(std::string message)
{
    if (auto delegate = delegate_.lock())
        delegate->didFailToLaunch(message);
}

// For a launcher's client, the reply block calls run() with the arguments saved at launch; a
// client without a reply block ignores the endpoint.
void OpenSSHClient::didLaunchWithEndpoint(xpc::Endpoint endpoint)
{
    if (replyBlock_)
        replyBlock_(std::move(endpoint));
}

// --- OpenSSHLauncher ---------------------------------------------------------------------------------

OpenSSHLauncher::OpenSSHLauncher(bool closeFilesAfterLaunch) : closeFilesAfterLaunch_(closeFilesAfterLaunch)
{
}

OpenSSHLauncher::~OpenSSHLauncher()
{
    // The handlers this sets off find the launcher gone and do nothing further.
    xpc::ConnectionPtr worker, helper;
    {
        // Moved out under the lock and invalidated once it is released, so the fields are empty
        // before any handler runs.
        std::lock_guard lock(mutex_);
        worker = std::move(connection_);
        helper = std::move(helperConnection_);
    }
    if (worker)
        worker->invalidate();
    if (helper)
        helper->invalidate();
}

void OpenSSHLauncher::setLogCallback(LogCallback callback)
{
    std::lock_guard lock(mutex_);
    logCallback_ = std::move(callback);
}

void OpenSSHLauncher::log(logging::Level level, const std::string& text) const
{
    // Copied under the lock and called outside it, so a callback that calls setLogCallback or log
    // again cannot deadlock on the non-recursive mutex.
    LogCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = logCallback_;
    }
    if (callback)
        callback(level, text);
}

xpc::ConnectionPtr OpenSSHLauncher::helperConnection() const
{
    std::lock_guard lock(mutex_);
    return helperConnection_;
}

xpc::ConnectionPtr OpenSSHLauncher::connection() const
{
    std::lock_guard lock(mutex_);
    return connection_;
}

void OpenSSHLauncher::invalidateHelperConnection() const
{
    if (auto helper = helperConnection())
        helper->invalidate();
}

void OpenSSHLauncher::invalidateConnection() const
{
    if (auto worker = connection())
        worker->invalidate();
}

void OpenSSHLauncher::clearHelperConnection(const xpc::Connection* which)
{
    // The raw pointer is only compared, never dereferenced. If launch ran twice, first with
    // connection A and then with B, A's late invalidation carries A's address, finds B stored and
    // leaves it alone.
    std::lock_guard lock(mutex_);
    if (helperConnection_.get() == which)
        helperConnection_.reset();
}

void OpenSSHLauncher::clearConnection(const xpc::Connection* which)
{
    std::lock_guard lock(mutex_);
    if (connection_.get() == which)
        connection_.reset();
}

void OpenSSHLauncher::launch(Responder responder, xpc::Strings args, xpc::FileHandle fin,
                             xpc::FileHandle fout, xpc::FileHandle ferr, winsize gridSize,
                             xpc::Dictionary environ)
{
    // The reply block captures every argument by move, so they stay alive until the helper sends
    // the endpoint; the launcher is held weakly, so a reply after it is destroyed does nothing.
    detail::requireMainThread("OpenSSHLauncher::launch");
    const bool sftp = std::holds_alternative<std::shared_ptr<SFTPResponding>>(responder);
    std::weak_ptr<OpenSSHLauncher> weak = weak_from_this();

    auto client = std::make_shared<OpenSSHClient>(
        std::weak_ptr<OpenSSHClientDelegate>(weak),
        [weak, responder = std::move(responder), args = std::move(args), fin = std::move(fin),
         fout = std::move(fout), ferr = std::move(ferr), gridSize,
         environ = std::move(environ)](xpc::Endpoint endpoint) {
            if (auto self = weak.lock())
                self->run(responder, std::move(endpoint), args, fin, fout, ferr, gridSize, environ);
        });

    // On the main thread this also runs the registered helper starter before connecting.
    auto helper = VelkHelperConnection::toMachService();
    helper->setRemoteInterface<VelkHelperServiceProtocol>();
    helper->setExported<velkxpc::OpenSSHClientProtocol>(client);
    {
        // A previous connection is released, not invalidated.
        std::lock_guard lock(mutex_);
        helperConnection_ = helper;
    }
    // Kept only as an identity for clearHelperConnection; holding the shared pointer here would
    // keep the connection alive through its own handler.
    const xpc::Connection* identity = helper.get();
    giveUpWhenInterrupted(helper);
    helper->setInvalidationHandler([weak, identity] {
        auto self = weak.lock();
        if (!self)
            return;
        // Cleared under the lock rather than by a hop to the main thread: the main thread may be the one
        // waiting, and nothing here needs it.
        self->clearHelperConnection(identity);
        // The helper gone (killed, crashed) ends the session: its worker, which would otherwise serve on
        // with nobody using it, is let go so that it ends ssh and exits.
        self->invalidateConnection();
        self->helperConnectionDidInvalidate();
    });
    helper->resume();

    // A failed message is logged and the connection invalidated, so the invalidation handler above
    // ends the session; without a proxy nothing is sent and the connection is left as it is.
    auto service = proxyGivingUpOnFailure(helper).as<VelkHelperServiceProtocol>();
    if (!service)
        return;
    if (sftp)
        service->send<&VelkHelperServiceProtocol::launchSFTP>();
    else
        service->send<&VelkHelperServiceProtocol::launchSSH>();
}

// Runs on whichever thread delivers the helper's reply. The worker exports the responder held in
// the variant and answers through the matching service protocol.
void OpenSSHLauncher::run(Responder responder, xpc::Endpoint endpoint, xpc::Strings args, xpc::FileHandle fin,
                          xpc::FileHandle fout, xpc::FileHandle ferr, winsize gridSize,
                          xpc::Dictionary environ)
{
    std::weak_ptr<OpenSSHLauncher> weak = weak_from_this();
    auto worker = xpc::Connection::toEndpoint(std::move(endpoint));
    if (auto* sftp = std::get_if<std::shared_ptr<SFTPResponding>>(&responder))
    {
        worker->setRemoteInterface<SFTPServiceProtocol>();
        worker->setExported<SFTPResponding>(*sftp);
    }
    else
    {
        worker->setRemoteInterface<SSHServiceProtocol>();
        worker->setExported<SSHResponding>(std::get<std::shared_ptr<SSHResponding>>(responder));
    }
    {
        std::lock_guard lock(mutex_);
        // A worker from an earlier run is replaced without being invalidated; clearConnection's
        // identity check keeps its late invalidation from clearing this one.
        connection_ = worker;
    }
    const xpc::Connection* identity = worker.get();
    giveUpWhenInterrupted(worker);
    // The end of a worker reaches the helper connection, and through it helperConnectionDidInvalidate().
    worker->setInvalidationHandler([weak, identity] {
        auto self = weak.lock();
        if (!self)
            return;
        self->clearConnection(identity);
        self->invalidateHelperConnection();
    });
    worker->resume();

    if (auto service = proxyGivingUpOnFailure(worker).as<OpenSSHServiceProtocol>())
        service->send<&OpenSSHServiceProtocol::runWith>(std::move(args), fin, fout, ferr, gridSize,
                                                        std::move(environ));
    // The local handles are closed even when no proxy could be made and runWith was not sent; nil
    // handles are skipped.
    if (closeFilesAfterLaunch_)
    {
        for (auto* handle : {&fin, &fout, &ferr})
            if (!handle->isNil())
                handle->close();
    }
}

void OpenSSHLauncher::giveUpWhenInterrupted(const xpc::ConnectionPtr& connection)
{
    // Turns an interruption into an invalidation, so the connection is never reused after its peer
    // restarts and the invalidation handler's cleanup runs. Once the launcher is gone,
    // interruptions are ignored.
    connection->setInterruptionHandler(
        [weak = weak_from_this(), weakConnection = std::weak_ptr<xpc::Connection>(connection)] {
            if (weak.expired())
                return;
            if (auto interrupted = weakConnection.lock())
                interrupted->invalidate();
        });
}

xpc::RemoteProxy OpenSSHLauncher::proxyGivingUpOnFailure(const xpc::ConnectionPtr& connection)
{
    return connection->remoteObjectProxyWithErrorHandler(
        [weak = weak_from_this(),
         weakConnection = std::weak_ptr<xpc::Connection>(connection)](const velk::Error& error) {
            auto self = weak.lock();
            if (!self)
                return;
            self->log(logging::Level::Critical, error.description());
            if (auto failed = weakConnection.lock())
                failed->invalidate();
        });
}

void OpenSSHLauncher::terminate()
{
    detail::requireMainThread("OpenSSHLauncher::terminate");
    // With a worker proxy, termination is left to the worker. Otherwise only the helper connection
    // is invalidated, and its handler then invalidates any worker.
    if (auto worker = connection())
    {
        if (auto service = worker->remoteObjectProxy().as<OpenSSHServiceProtocol>())
        {
            // The worker's exit then ends both connections.
            service->send<&OpenSSHServiceProtocol::terminate>();
            return;
        }
    }
    invalidateHelperConnection();
}

void OpenSSHLauncher::helperConnectionDidInvalidate()
{
    detail::requireNotMainThread("OpenSSHLauncher::helperConnectionDidInvalidate");
}

std::optional<xpc::TypedProxy<SFTPServiceProtocol>> OpenSSHLauncher::sftpService() const
{
    auto worker = connection();
    if (!worker)
        return std::nullopt;
    return worker->remoteObjectProxy().as<SFTPServiceProtocol>();
}

void OpenSSHLauncher::didCheckHelperVersion(const std::string&) {}

void OpenSSHLauncher::didFailToLaunch(const std::string& message)
{
    // Invalidating the helper connection runs its invalidation handler, which also lets the worker
    // go.
    log(logging::Level::Critical, message);
    invalidateHelperConnection();
}

// --- Environment ---------------------------------------------------------------------------------------

std::string askPassPath()
{
    const auto& bin = foundation::MainBundle::shared().executableDirectory();
    // Goes one level up from the executable's directory, for example from /a/MacOS to
    // /a/libexec/velk-shell/AskPass once lexically normalized.
    return (bin.parent_path() / "libexec" / "velk-shell" / "AskPass").lexically_normal().string();
}

xpc::Dictionary openSSHEnvironment(bool setLocale, const std::optional<std::string>& termInfo)
{
    return openSSHEnvironment(setLocale, termInfo, profiles::VelkPreferences::shared());
}

xpc::Dictionary openSSHEnvironment(bool setLocale, const std::optional<std::string>& termInfo,
                                   const profiles::VelkPreferences& preferences)
{
    xpc::Dictionary environment;
    if (termInfo)
        environment["TERM"] = *termInfo;
    if (setLocale)
    {
        if (auto locale = misc::Locale::current().localeEnvironment("UTF-8"))
            for (const auto& [name, value] : *locale)
                environment[name] = value;
    }
    environment["SSH_ASKPASS"] = askPassPath();
    environment["SSH_ASKPASS_REQUIRE"] = "force";
    environment["OBJC_DISABLE_INITIALIZE_FORK_SAFETY"] = "YES";
    // A custom agent socket is preferred over the system default. With neither, SSH_AUTH_SOCK is
    // not set; a leading tilde is expanded.
    auto socket = preferences.customAuthAgentUnixSock();
    if (!socket)
        socket = preferences.defaultSystemAuthSockPath();
    if (socket)
        environment["SSH_AUTH_SOCK"] = misc::expandingTilde(*socket);
    return environment;
}

std::vector<std::string> workerEnvironmentNames()
{
    std::vector<std::string> names;
    // Building the environment with the locale on and a sample TERM brings out the keys it can
    // set; SSH_AUTH_SOCK appears only when the preferences give a socket. The added names are
    // deduplicated before the list is sorted.
    for (const auto& [name, value] : openSSHEnvironment(true, std::string("xterm")))
        names.push_back(name);
    // The worker's own (its askpass socket, and PATH, HOME, USER and LOGNAME from its environment).
    for (const char* added : {"VELK_ASKPASS_SOCKET", "PATH", "HOME", "USER", "LOGNAME"})
        if (std::find(names.begin(), names.end(), added) == names.end())
            names.emplace_back(added);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<SFTPCommand> sftpCommand(std::int64_t rawValue)
{
    // Only 1 through 27 inclusive are accepted: 0 or 28 gives nullopt, 5 gives SFTPCommand 5.
    if (rawValue < 1 || rawValue > 27)
        return std::nullopt;
    return static_cast<SFTPCommand>(rawValue);
}

// --- OpenSSHLogging ------------------------------------------------------------------------------------

void OpenSSHLogging::log(logging::Level level, const std::string& message, std::string source)
{
    // The logger receives every enabled level; only Error and Critical go on to the stored
    // messages below.
    if (const auto* logger = this->logger(); logger && logger->isEnabled(level))
        logger->log(level, message, {}, std::move(source));
    if (level != logging::Level::Error && level != logging::Level::Critical)
        return;
    // Whitespace-only messages are logged but never stored as an error or fatal message.
    auto text = std::string(misc::trimmed(message));
    if (text.empty())
        return;
    auto weak = loggingReference();
    if (level == logging::Level::Error)
    {
        // Every error replaces the previous one.
        dispatch::Queue::main().async([weak, text = std::move(text)] {
            if (auto self = weak.lock())
                self->setLastErrorMessage(text);
        });
        return;
    }
    // The first critical message of an attempt stays.
    dispatch::runOnMainThreadSync([&] {
        if (auto self = weak.lock(); self && !self->fatalMessage())
            self->setFatalMessage(text);
    });
}

} // namespace velk::sessions
