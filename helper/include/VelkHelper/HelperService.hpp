#pragma once
// The helper's named service: every accepted connection gets a provider that checks the protocol
// version with the application before each launch, runs one login session at a time, starts workers
// and relays a worker's endpoint to the application connection that asked for it.

#include "VelkHelper/HelperInfo.hpp"
#include "VelkHelper/LoginSession.hpp"
#include "VelkHelper/WorkerProcess.hpp"

#include <VelkXPC/Protocols.hpp>
#include <Xpc/Connection.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace helper
{

// The workers started so far, under the application connection that asked for each. Every operation
// runs synchronously on its own queue: callers may be on any queue but that one.
class ClientContainer
{
  public:
    using Entry = std::pair<xpc::ConnectionPtr, std::shared_ptr<WorkerProcess>>;

    static ClientContainer& shared();

    // Stores or replaces the task of `connection`.
    void add(const xpc::ConnectionPtr& connection, std::shared_ptr<WorkerProcess> task);
    std::shared_ptr<WorkerProcess> remove(const xpc::ConnectionPtr& connection);
    std::optional<Entry> first(const std::function<bool(const Entry&)>& where);

  private:
    ClientContainer();
    dispatch::QueuePtr queue_;
    std::map<const xpc::Connection*, Entry> connections_;
};

class VelkHelperServiceProvider final : public velkxpc::VelkHelperServiceProtocol,
                                        public LoginSessionDelegate,
                                        public std::enable_shared_from_this<VelkHelperServiceProvider>
{
  public:
    VelkHelperServiceProvider(std::weak_ptr<xpc::Connection> connection, const HelperInfo& info);

    // On the connection's queue.
    void opensshDidLaunchWith(xpc::Endpoint endpoint) override;
    void launchSSH() override;
    void launchSFTP() override;
    void launchDudeveWithGridSize(winsize gridSize, std::optional<std::string> workingDirectory,
                                  std::optional<std::string> customCommand,
                                  std::optional<xpc::Dictionary> environ,
                                  xpc::Reply<xpc::FileHandle, std::string> completion) override;

    // On the session's monitor queue.
    void loginSession(LoginSession& session, const std::string& didChangeTitle) override;
    void loginSession(LoginSession& session, int didExitWithStatus) override;

  private:
    // Asks the application whether it takes this helper; runs `launch` on a yes, ends the connection
    // on a no.
    template <class ClientProtocol>
    void handshake(std::function<void(VelkHelperServiceProvider&)> launch);
    void launchWorker(const char* kind);
    std::optional<xpc::TypedProxy<velkxpc::DudeveClientProtocol>> dudeveClient() const;

    std::weak_ptr<xpc::Connection> connection_;
    const HelperInfo& info_;
    std::shared_ptr<LoginSession> loginSession_; // the connection's queue only
};

// Sets up and resumes a connection the listener accepted. Always accepts.
bool acceptConnection(const xpc::ConnectionPtr& connection, const HelperInfo& info);

// The text of `bytes` when they are non-empty, valid UTF-8.
[[nodiscard]] std::optional<std::string> utf8Text(const std::string& bytes);

} // namespace helper
