#pragma once
// One SSH connection: runs the worker through the launch chain, follows its reports, keeps the state with
// its retry policy (3 s on the dispatch clock), and publishes what the user sees as observable properties.
// Everything but logging runs on the main thread; reports hop there asynchronously, the end of the worker
// synchronously. Responders and timers hold the session weakly. Owned by shared_ptr.

#include <VelkSessions/OpenSSHLauncher.hpp>
#include <VelkSessions/SSHResponder.hpp>
#include <VelkSessions/SessionState.hpp>

#include <VelkProfiles/Profile.hpp>

#include <Foundation/Observable.hpp>
#include <Misc/GridSize.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::sessions
{

class SecureSession : public OpenSSHLauncher, public OpenSSHLogging
{
  public:
    struct Config
    {
        profiles::Uuid uuid = profiles::Uuid::random();
        std::string address;
        std::string name;
        bool allowUserNotification = false;
        std::int64_t retryAttempts = 0;
        bool requirePrivilegedHelper = false;
        // The printable equivalent command line, logged when an attempt starts.
        std::string command;
        std::vector<std::string> params;
        xpc::FileHandle stdin;
        xpc::FileHandle stdout;
        xpc::FileHandle stderr;
        bool setLocale = false;
        std::optional<std::string> termInfo;
        winsize gridSize = misc::DefaultGridSize;
    };

    // The wait before an automatic retry.
    static constexpr std::chrono::seconds RetryDelay{3};

    // Main thread.
    [[nodiscard]] static std::shared_ptr<SecureSession> create(Config config,
                                                               std::shared_ptr<logging::Logger> logger);
    ~SecureSession() override;

    // Main thread, all of these.
    virtual void updateDestination();
    virtual void updateAuthInfo();
    virtual void stateDidChange(SessionState state);
    virtual void connect();
    virtual void disconnect();
    // The tab's reconnect action. A pending retry is cut short: it connects at once and clears
    // reactivateAfterDisconnected, so a later clean end does not reconnect too.
    void reconnect();

    [[nodiscard]] const Config& config() const { return config_; }
    [[nodiscard]] SessionState lastState() const { return lastState_; }
    [[nodiscard]] const profiles::Uuid& sessionUUID() const { return sessionUUID_; }
    [[nodiscard]] std::optional<std::int64_t> exitStatus() const { return exitStatus_; }
    [[nodiscard]] bool reactivateAfterDisconnected() const { return reactivateAfterDisconnected_; }
    void setReactivateAfterDisconnected(bool value) { reactivateAfterDisconnected_ = value; }
    [[nodiscard]] std::int64_t retryRemains() const { return retryRemains_; }
    [[nodiscard]] bool canRetry() const { return canRetry_; }
    [[nodiscard]] bool isRetrying() const { return isRetrying_; }
    [[nodiscard]] const std::optional<std::string>& hostIP() const { return hostIP_; }
    // Whether the user backed out of a login prompt of the current or last attempt: it ends without
    // a retry, and says so instead of ssh's reason.
    [[nodiscard]] bool loginCancelled() const { return loginCancelled_; }

    foundation::Observable<bool> canConnect{true};
    foundation::Observable<bool> canDisconnect{false};
    foundation::Observable<std::string> statusSummary;
    foundation::Observable<std::string> destination;
    foundation::Observable<std::optional<std::string>> authInfo;
    foundation::Observable<std::vector<std::string>> authMethods;
    foundation::Observable<std::optional<std::string>> identityPath;
    foundation::Observable<std::optional<std::string>> hostKey;
    foundation::Observable<std::optional<std::string>> algorithm;
    foundation::Observable<std::optional<std::string>> cipherCtoS;
    foundation::Observable<std::optional<std::string>> cipherStoC;

    // --- OpenSSHLogging
    [[nodiscard]] const logging::Logger* logger() const override { return logger_.get(); }
    [[nodiscard]] std::optional<std::string> lastErrorMessage() const override { return lastErrorMessage_; }
    void setLastErrorMessage(std::optional<std::string> message) override
    {
        lastErrorMessage_ = std::move(message);
    }
    [[nodiscard]] std::optional<std::string> fatalMessage() const override { return fatalMessage_; }
    void setFatalMessage(std::optional<std::string> message) override { fatalMessage_ = std::move(message); }
    [[nodiscard]] std::weak_ptr<OpenSSHLogging> loggingReference() override;

    // --- OpenSSHLauncher
    void helperConnectionDidInvalidate() override;
    void didCheckHelperVersion(const std::string& description) override;
    void didFailToLaunch(const std::string& message) override;

    // Main thread: the reports of the worker and its hops, as the responders apply them.
    void applyState(SessionState state) { setState(state); }
    void applyConnected();
    void applyHost(const std::string& ip);
    void applyAuthMethod(const std::string& method);
    void applyExitStatus(std::int64_t status) { exitStatus_ = status; }
    void applyLoginCancelled();
    // Any thread but the one reading standard error: what the worker has written there and the log has not
    // taken yet is taken now, before the worker's end is logged.
    virtual void takeRestOfErrorOutput() {}

  protected:
    SecureSession(Config config, std::shared_ptr<logging::Logger> logger);
    // After construction: what needs the session's shared pointer.
    virtual void setUp();
    // Starts the worker for an attempt (main thread). Tests replace it to script the worker.
    virtual void launchWorker(std::shared_ptr<SSHResponder> responder, xpc::Dictionary environment);
    Config& mutableConfig() { return config_; }
    [[nodiscard]] std::weak_ptr<SecureSession> weakSession()
    {
        return std::static_pointer_cast<SecureSession>(shared_from_this());
    }

  private:
    void setState(SessionState state);
    void startAttempt();
    void workerDidEnd();
    void abnormalDisconnect();
    void scheduleRetry();
    void notify(const std::string& title);

    std::shared_ptr<logging::Logger> logger_;
    std::optional<std::string> lastErrorMessage_;
    std::optional<std::string> fatalMessage_;
    const profiles::Uuid sessionUUID_ = profiles::Uuid::random();
    Config config_;
    std::optional<std::int64_t> exitStatus_;
    bool reactivateAfterDisconnected_ = false;
    std::int64_t retryRemains_ = 0;
    bool canRetry_ = true;
    bool isRetrying_ = false;
    bool loginCancelled_ = false;
    std::optional<std::string> hostIP_;
    SessionState lastState_ = SessionState::notConnected;
};

} // namespace velk::sessions
