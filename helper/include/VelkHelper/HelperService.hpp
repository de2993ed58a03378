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
#include <vector>

namespace helper
{

// The workers started so far, under the application connection that asked for each. A later launch
// on a connection becomes that connection's current worker; the earlier ones stay beside it until they
// end, so that each launch still gets its answer (matched by the worker's pid) and every worker of a
// connection ends with it. Every operation runs synchronously on the table's own queue: callers may be
// on any queue but that one.
class ClientContainer
{
  public:
    using Entry = std::pair<xpc::ConnectionPtr, std::shared_ptr<WorkerProcess>>;

    static ClientContainer& shared();

    // Stores `task` as the current task of `connection`.
    void add(const xpc::ConnectionPtr& connection, std::shared_ptr<WorkerProcess> task);
    // Removes the connection's entry; its tasks, the current one last.
    std::vector<std::shared_ptr<WorkerProcess>> remove(const xpc::ConnectionPtr& connection);
    // Forgets a task that has ended.
    void removeTask(const WorkerProcess& task);
    // The first (connection, task) pair, over every task of every connection, for which `where` holds.
    std::optional<Entry> first(const std::function<bool(const Entry&)>& where);

  private:
    ClientContainer();
    dispatch::QueuePtr queue_;
    std::map<const xpc::Connection*,
             std::pair<xpc::ConnectionPtr, std::vector<std::shared_ptr<WorkerProcess>>>>
        connections_;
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
    void loginSessionDidChangeTitle(LoginSession& session, const std::string& title) override;
    void loginSessionDidExit(LoginSession& session, int status) override;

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

// What the application is told about a worker that ended before it offered its endpoint, or by a
// signal: the end of its standard error when that is text, else a sentence of our own. None for an
// ordinary end after the endpoint was relayed (the worker reports that itself).
[[nodiscard]] std::optional<std::string> workerEndReport(const WorkerProcess::Termination& end,
                                                         bool endpointRelayed);

// The text of `bytes` when they are non-empty, valid UTF-8.
[[nodiscard]] std::optional<std::string> utf8Text(const std::string& bytes);

} // namespace helper
