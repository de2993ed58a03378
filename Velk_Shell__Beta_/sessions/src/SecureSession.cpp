/*
 * Runs one ssh connection through an OpenSSH worker and keeps the session's observable properties
 * (state, destination, auth info, host key, ciphers, status summary) current. startAttempt clears
 * the previous attempt's details and launches the worker with a SecureSessionResponder, whose
 * reports arrive off the main thread and are applied on the main queue while holding the session
 * only weakly. When the helper connection goes away, workerDidEnd judges the exit status and the
 * held messages and chooses disconnected or abnormalDisconnect. abnormalDisconnect schedules a
 * retry after RetryDelay while retryRemains_ and canRetry_ allow it. Jump hops get their own
 * responders, whose authenticating reports and cancelled logins also act on the session.
 */
#include "VelkSessions/SecureSession.hpp"

#include "Threads.hpp"

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/Notifications.hpp>
#include <VelkAppCore/VelkNotifications.hpp>

#include <Foundation/NotificationCenter.hpp>
#include <Misc/ShellString.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace velk::sessions
{

using app::LocalizedStrings;

namespace
{

// The responder of the session's worker: reports hop to the main queue and land on the session, held weakly.
class SecureSessionResponder final : public SSHResponder
{
  public:
    // Built through a shared_ptr before the callback is set, mirroring SSHResponder::create for
    // the base class.
    static std::shared_ptr<SecureSessionResponder> make(std::weak_ptr<SecureSession> session,
                                                        std::optional<std::string> name,
                                                        LogCallback logCallback)
    {
        std::shared_ptr<SecureSessionResponder> responder(
            new SecureSessionResponder(std::move(session), std::move(name)));
        responder->setLogCallback(std::move(logCallback));
        return responder;
    }

    void reportJumping() override
    {
        apply([](SecureSession& s) { s.applyState(SessionState::jumping); });
    }
    void reportAuthenticating() override
    {
        apply([](SecureSession& s) { s.applyState(SessionState::authenticating); });
    }
    void reportConnected() override
    {
        apply([](SecureSession& s) { s.applyConnected(); });
    }
    void reportHostWithHost(std::string, std::string ip) override
    {
        // Only the resolved address is kept; the reported host name is dropped and the configured
        // address stays the one shown.
        apply([ip = std::move(ip)](SecureSession& s) { s.applyHost(ip); });
    }
    void reportAuthMethod(std::string method) override
    {
        apply([method = std::move(method)](SecureSession& s) { s.applyAuthMethod(method); });
    }
    void reportIdentity(std::string identity) override
    {
        apply([identity = std::move(identity)](SecureSession& s) {
            // Set before updateAuthInfo so that the publickey entry picks up this path.
            s.identityPath.set(identity);
            s.updateAuthInfo();
        });
    }
    void reportHostKey(std::string hostKey) override
    {
        apply([hostKey = std::move(hostKey)](SecureSession& s) { s.hostKey.set(hostKey); });
    }
    void reportAlgorithm(std::string algorithm) override
    {
        apply([algorithm = std::move(algorithm)](SecureSession& s) { s.algorithm.set(algorithm); });
    }
    void reportCipher(std::string cipher, bool ctos) override
    {
        apply([cipher = std::move(cipher), ctos](SecureSession& s) {
            // ctos true is the client-to-server direction.
            if (ctos)
                s.cipherCtoS.set(cipher);
            else
                s.cipherStoC.set(cipher);
        });
    }
    // The worker's fatal report says why the attempt ended; it is logged at the exit, once ssh's lines
    // have all been taken from standard error, so that it is the log's last word on the attempt (they
    // come through another channel and could otherwise land after it).
    void log(std::int64_t level, const std::string& content) override
    {
        // Only the first fatal report of an attempt is kept; later ones are dropped, not logged.
        if (level == FatalLevel)
        {
            std::lock_guard lock(mutex_);
            if (!heldReason_)
                heldReason_ = content;
            return;
        }
        SSHResponder::log(level, content);
    }
    void reportExit(std::int64_t status) override
    {
        std::optional<std::string> reason;
        {
            std::lock_guard lock(mutex_);
            // Taken out and cleared under the lock, so the reason is logged at most once.
            reason = std::exchange(heldReason_, std::nullopt);
        }
        if (auto session = session_.lock())
            session->takeRestOfErrorOutput();
        if (reason)
            SSHResponder::log(FatalLevel, *reason);
        // In place before the end of the worker is judged.
        dispatch::runOnMainThreadSync([&] {
            if (auto session = session_.lock())
                session->applyExitStatus(status);
        });
        // The base invalidates the current connection, after the exit status has already been
        // applied on the main thread.
        SSHResponder::reportExit(status);
    }
    void promptWasCancelled() override
    {
        // Reached from the prompt completion, which runs on the main thread, so
        // applyLoginCancelled's main-thread check holds.
        if (auto session = session_.lock())
            session->applyLoginCancelled();
    }
    std::shared_ptr<SSHResponder> makeJumpResponder() override;

  private:
    // Passed as privileged, so proxyJump adds no UserKnownHostsFile option for this worker.
    SecureSessionResponder(std::weak_ptr<SecureSession> session, std::optional<std::string> name)
        : SSHResponder(std::move(name), true, nullptr), session_(std::move(session))
    {
    }
    template <class F>
    void apply(F&& f)
    {
        // Each report becomes one main-queue task; if the session has gone by then, the report is
        // dropped.
        dispatch::Queue::main().async([session = session_, f = std::forward<F>(f)]() mutable {
            if (auto s = session.lock())
                f(*s);
        });
    }

    // The worker's level 1, which responderLogLevel maps to Critical.
    static constexpr std::int64_t FatalLevel = 1;
    std::weak_ptr<SecureSession> session_;
    std::mutex mutex_;
    std::optional<std::string> heldReason_;
};

// A jump hop's responder: its authenticating report moves the session; the rest is the base's.
class SecureSessionJumpSSHResponder final : public SSHResponder
{
  public:
    static std::shared_ptr<SecureSessionJumpSSHResponder> make(std::weak_ptr<SecureSession> session)
    {
        return std::shared_ptr<SecureSessionJumpSSHResponder>(
            new SecureSessionJumpSSHResponder(std::move(session)));
    }
    void reportAuthenticating() override
    {
        // A hop reaching authentication puts the session in authenticating, so an end there counts
        // as a failed login in workerDidEnd and is not retried.
        dispatch::Queue::main().async([session = session_] {
            if (auto s = session.lock())
                s->applyState(SessionState::authenticating);
        });
    }
    // A hop's login given up ends its proxy, and with it the connection.
    void promptWasCancelled() override
    {
        if (auto session = session_.lock())
            session->applyLoginCancelled();
    }
    // The hop before this one (ProxyJump a,b) is the session's too: a login that fails there is no more
    // worth retrying than one at the last hop.
    std::shared_ptr<SSHResponder> makeJumpResponder() override { return make(session_); }

  private:
    explicit SecureSessionJumpSSHResponder(std::weak_ptr<SecureSession> session)
        : SSHResponder(std::nullopt, true, nullptr), session_(std::move(session))
    {
    }
    std::weak_ptr<SecureSession> session_;
};

// ssh's own words when the user answered No to an unknown host key, or the key does not match.
bool refusesHostKey(const std::optional<std::string>& message)
{
    // A plain substring search; no message, or no match, gives false.
    return message && message->find("Host key verification failed.") != std::string::npos;
}

std::shared_ptr<SSHResponder> SecureSessionResponder::makeJumpResponder()
{
    return SecureSessionJumpSSHResponder::make(session_);
}

} // namespace

std::shared_ptr<SecureSession> SecureSession::create(Config config, std::shared_ptr<logging::Logger> logger)
{
    std::shared_ptr<SecureSession> session(new SecureSession(std::move(config), std::move(logger)));
    // setUp needs weakSession, so it runs once the shared_ptr owns the object rather than in the
    // constructor.
    session->setUp();
    return session;
}

SecureSession::SecureSession(Config config, std::shared_ptr<logging::Logger> logger)
    : OpenSSHLauncher(false), logger_(std::move(logger)), config_(std::move(config))
{
    detail::requireMainThread("SecureSession");
    statusSummary.set(description(SessionState::notConnected));
    retryRemains_ = config_.retryAttempts;
}

SecureSession::~SecureSession() = default;

void SecureSession::setUp()
{
    std::weak_ptr<SecureSession> weak = weakSession();
    setLogCallback([weak](logging::Level level, const std::string& text) {
        if (auto self = weak.lock())
            self->OpenSSHLogging::log(level, text);
    });
    updateDestination();
}

std::weak_ptr<OpenSSHLogging> SecureSession::loggingReference()
{
    // Lets the logging side hold the session through a pointer that expires with it.
    return std::static_pointer_cast<SecureSession>(shared_from_this());
}

void SecureSession::setState(SessionState state)
{
    detail::requireMainThread("SecureSession state change");
    const auto old = std::exchange(lastState_, state);
    // Setting the same state twice does nothing: no log line, no notification.
    if (old == state)
        return;
    canConnect.set(state == SessionState::notConnected || state == SessionState::disconnected ||
                   state == SessionState::abnormalDisconnect);
    // Relies on the enum's declared order: every state from retrying to disconnecting can be
    // disconnected.
    canDisconnect.set(state >= SessionState::retrying && state <= SessionState::disconnecting);
    stateDidChange(state);
    OpenSSHLogging::log(logLevel(state), description(state));
    foundation::NotificationCenter::defaultCenter().post(
        std::string(app::notifications::SessionStateDidChange), this, {{"newState", state}});
}

void SecureSession::stateDidChange(SessionState state)
{
    // For an abnormal end the summary takes, in order, a cancelled login, the fatal message, or
    // the last error, and only then the plain description.
    if (state == SessionState::abnormalDisconnect)
    {
        if (loginCancelled_)
        {
            statusSummary.set(std::string(LocalizedStrings::sshStatusLoginCancelled()));
            return;
        }
        if (fatalMessage_)
        {
            statusSummary.set(*fatalMessage_);
            return;
        }
        if (lastErrorMessage_)
        {
            statusSummary.set(*lastErrorMessage_);
            return;
        }
    }
    statusSummary.set(description(state));
    if (state == SessionState::connecting)
    {
        // Each attempt opens with a separator and the equivalent command line, both tagged
        // "vanilla".
        OpenSSHLogging::log(logging::Level::Debug, std::string(SessionLogSeparator), "vanilla");
        OpenSSHLogging::log(
            logging::Level::Info,
            app::formatString(LocalizedStrings::sshCommonEquivalentCommand(), {config_.command}), "vanilla");
    }
}

void SecureSession::connect()
{
    detail::requireMainThread("SecureSession::connect");
    if (!canConnect.value())
        return;
    // A fresh connect forgets the old status and restores the full retry budget, including after a
    // user disconnect that set canRetry_ false.
    exitStatus_.reset();
    retryRemains_ = config_.retryAttempts;
    canRetry_ = true;
    isRetrying_ = false;
    startAttempt();
}

void SecureSession::disconnect()
{
    detail::requireMainThread("SecureSession::disconnect");
    if (!canDisconnect.value())
        return;
    canRetry_ = false;
    // While retrying no worker runs; the new state also makes the pending retry task return, since
    // it requires lastState_ to be retrying.
    if (lastState_ == SessionState::retrying)
    {
        setState(SessionState::disconnected);
        return;
    }
    isRetrying_ = false;
    // The launcher's own: a terminal session's terminate() is the tab's disconnect, which leads here.
    OpenSSHLauncher::terminate();
}

void SecureSession::reconnect()
{
    detail::requireMainThread("SecureSession::reconnect");
    // From retrying, disconnect leaves the state disconnected, which makes canConnect true, so
    // connect starts a new attempt at once.
    if (lastState_ == SessionState::retrying)
    {
        reactivateAfterDisconnected_ = false;
        disconnect();
        connect();
        return;
    }
    if (!canConnect.value() && canDisconnect.value())
    {
        // A live worker is stopped first; workerDidEnd connects again, but only if the worker ends
        // cleanly.
        reactivateAfterDisconnected_ = true;
        disconnect();
    }
    else if (canConnect.value())
    {
        connect();
    }
}

// Clears every detail of the previous attempt before the new worker can report, so nothing from
// the old connection lingers.
void SecureSession::startAttempt()
{
    setState(SessionState::connecting);
    hostIP_.reset();
    updateDestination();
    authMethods.set({});
    identityPath.set(std::nullopt);
    hostKey.set(std::nullopt);
    algorithm.set(std::nullopt);
    cipherStoC.set(std::nullopt);
    cipherCtoS.set(std::nullopt);
    updateAuthInfo();
    lastErrorMessage_.reset();
    fatalMessage_.reset();
    loginCancelled_ = false;

    std::weak_ptr<SecureSession> weak = weakSession();
    auto responder = SecureSessionResponder::make(weak, config_.name,
                                                  [weak](logging::Level level, const std::string& text) {
                                                      if (auto self = weak.lock())
                                                          self->OpenSSHLogging::log(level, text);
                                                  });
    // The worker's prompts are owned by this session's tab.
    responder->askInput().setOwner(sessionUUID_.uuidString());
    launchWorker(responder, openSSHEnvironment(config_.setLocale, config_.termInfo));
}

void SecureSession::launchWorker(std::shared_ptr<SSHResponder> responder, xpc::Dictionary environment)
{
    launch(std::shared_ptr<velkxpc::SSHResponding>(std::move(responder)), config_.params, config_.stdin,
           config_.stdout, config_.stderr, config_.gridSize, std::move(environment));
}

void SecureSession::applyConnected()
{
    setState(SessionState::connected);
    // A successful connection restores the whole retry budget, so a later drop gets every retry
    // again.
    canRetry_ = true;
    retryRemains_ = config_.retryAttempts;
    if (config_.allowUserNotification)
        notify(std::string(isRetrying_ ? LocalizedStrings::commonNotificationConnectionRestored()
                                       : LocalizedStrings::sshStatusConnected()));
    // Cleared after choosing the title, so "restored" is shown only for a connection made by a
    // retry.
    isRetrying_ = false;
}

void SecureSession::applyLoginCancelled()
{
    detail::requireMainThread("SecureSession::applyLoginCancelled");
    // Acts once per attempt and is ignored once connected, where a cancelled prompt does not end
    // the login.
    if (loginCancelled_ || lastState_ == SessionState::connected)
        return;
    // The worker ends the attempt; another attempt would only ask again.
    loginCancelled_ = true;
    canRetry_ = false;
    OpenSSHLogging::log(logging::Level::Info, std::string(LocalizedStrings::sshStatusLoginCancelled()));
}

void SecureSession::applyHost(const std::string& ip)
{
    hostIP_ = ip;
    updateDestination();
}

void SecureSession::applyAuthMethod(const std::string& method)
{
    auto methods = authMethods.value();
    methods.push_back(method);
    authMethods.set(std::move(methods));
    updateAuthInfo();
}

void SecureSession::notify(const std::string& title)
{
    app::VelkNotifications::shared().postConnectionNotification(config_.name, config_.uuid.uuidString(),
                                                                sessionUUID_.uuidString(), title);
}

void SecureSession::helperConnectionDidInvalidate()
{
    OpenSSHLauncher::helperConnectionDidInvalidate();
    std::weak_ptr<SecureSession> weak = weakSession();
    dispatch::runOnMainThreadSync([&] {
        if (auto self = weak.lock())
            self->workerDidEnd();
    });
}

void SecureSession::workerDidEnd()
{
    // A failure is a held fatal message, no exit status at all, or a nonzero one; for example,
    // status 0 with a fatal message still ends abnormally.
    const bool failed = fatalMessage_ || !exitStatus_ || *exitStatus_ != 0;
    // A refused host key ends like a failed login: another attempt would ask the same question again.
    // So do options that ssh refused: another attempt would run nothing again.
    if (lastState_ == SessionState::authenticating || refusesHostKey(fatalMessage_) ||
        refusesHostKey(lastErrorMessage_) || exitStatus_ == velkxpc::RefusedOptionsExitStatus)
        canRetry_ = false;
    // No status means the worker's exit report never arrived.
    if (!exitStatus_)
        OpenSSHLogging::log(logging::Level::Critical,
                            std::string(LocalizedStrings::sshOpensshExitedUnexpectedly()));
    if (failed)
    {
        abnormalDisconnect();
        return;
    }
    setState(SessionState::disconnected);
    // Reconnect's request is honoured only on a clean end; the failed path above returns first.
    if (reactivateAfterDisconnected_)
    {
        reactivateAfterDisconnected_ = false;
        connect();
    }
}

void SecureSession::abnormalDisconnect()
{
    // A login the user gave up is no failure to be told about.
    if (!isRetrying_ && !loginCancelled_ && config_.allowUserNotification)
        notify(std::string(lastState_ == SessionState::connected
                               ? LocalizedStrings::commonNotificationConnectionInterrupted()
                               : LocalizedStrings::commonNotificationConnectFailed()));
    setState(SessionState::abnormalDisconnect);
    // The retry decision is made in a later main-queue task, reading canRetry_ and retryRemains_
    // then.
    dispatch::Queue::main().async([weak = weakSession()] {
        auto self = weak.lock();
        if (self && self->retryRemains_ > 0 && self->canRetry_)
            self->scheduleRetry();
    });
}

void SecureSession::scheduleRetry()
{
    setState(SessionState::retrying);
    dispatch::Queue::main().asyncAfter(RetryDelay, [weak = weakSession()] {
        auto self = weak.lock();
        // A disconnect, a new connect or a spent budget in the meantime abandons this retry.
        if (!self || self->retryRemains_ <= 0 || !self->canRetry_ ||
            self->lastState_ != SessionState::retrying)
            return;
        // With retryAttempts 3, a failing connection gets three retries after its first attempt;
        // retryRemains_ then stays 0 until connect or a success resets it.
        --self->retryRemains_;
        self->isRetrying_ = true;
        self->startAttempt();
    });
}

void SecureSession::didCheckHelperVersion(const std::string& description)
{
    OpenSSHLogging::log(logging::Level::Info,
                        app::formatString(LocalizedStrings::sshHelperUseWithVersion(), {description}));
}

void SecureSession::didFailToLaunch(const std::string& message)
{
    OpenSSHLauncher::didFailToLaunch(message);
    // A worker that cannot even launch is not retried; set on the main thread, where canRetry_ is
    // read.
    dispatch::runOnMainThreadSync([weak = weakSession()] {
        if (auto self = weak.lock())
            self->canRetry_ = false;
    });
}

void SecureSession::updateDestination()
{
    detail::requireMainThread("SecureSession::updateDestination");
    // The resolved address is appended only when it differs from the configured one, as "host
    // (ip)".
    if (hostIP_ && *hostIP_ != config_.address)
        destination.set(config_.address + " (" + *hostIP_ + ")");
    else
        destination.set(config_.address);
}

void SecureSession::updateAuthInfo()
{
    // The methods tried so far, joined with ", " in the order they were reported.
    std::string text;
    for (const auto& method : authMethods.value())
    {
        if (!text.empty())
            text += ", ";
        text += method;
    }
    if (auto path = identityPath.value())
    {
        const std::string replacement = "publickey(" + misc::abbreviatingWithTilde(*path) + ")";
        std::string out;
        std::size_t from = 0;
        // Every occurrence is replaced; with methods password and publickey and a key under the
        // home folder, the text becomes "password, publickey(~/...)".
        for (auto found = text.find("publickey"); found != std::string::npos;
             found = text.find("publickey", from))
        {
            out.append(text, from, found - from).append(replacement);
            from = found + std::string_view("publickey").size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    authInfo.set(std::move(text));
}

} // namespace velk::sessions
