/*
 * Serves each accepted connection with a VelkHelperServiceProvider. Once the client accepts its
 * protocol version, the provider either opens a login session on a pseudo terminal or starts a
 * worker process. ClientContainer is the process-wide table of connections and their workers, kept
 * on one serial queue. A worker is entered before it starts and leaves when it ends. All of a
 * connection's workers are taken out and terminated when that connection is invalidated. A worker
 * reports back on a connection of its own; its endpoint is matched to the owning client by process
 * id, and claimAnswer decides whether the worker's end still owes that client a report.
 */
#include "VelkHelper/HelperService.hpp"

#include <Misc/Utf8.hpp>

#include <Logging/Logging.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace helper
{

// --- ClientContainer ---------------------------------------------------------------------------------

ClientContainer::ClientContainer() : queue_(dispatch::Queue::serial("io.velkssh.helper.client-container")) {}

ClientContainer& ClientContainer::shared()
{
    static auto* container = new ClientContainer; // lives as long as the process
    return *container;
}

// Keyed by the connection's address. The entry also holds the connection itself, so no other
// connection can reuse that address while the entry exists. The first task for a connection
// creates its entry; later ones are appended in launch order.
void ClientContainer::add(const xpc::ConnectionPtr& connection, std::shared_ptr<WorkerProcess> task)
{
    queue_->sync([&] {
        auto& entry = connections_[connection.get()];
        entry.first = connection;
        entry.second.push_back(std::move(task));
    });
}

// Takes out the connection's whole entry and hands its tasks back, so the caller terminates them
// outside the queue. An unknown connection yields none.
std::vector<std::shared_ptr<WorkerProcess>> ClientContainer::remove(const xpc::ConnectionPtr& connection)
{
    return queue_->syncResult([&]() -> std::vector<std::shared_ptr<WorkerProcess>> {
        auto it = connections_.find(connection.get());
        if (it == connections_.end())
            return {};
        auto tasks = std::move(it->second.second);
        connections_.erase(it);
        return tasks;
    });
}

// Matches by address. Returning right after erasing the entry keeps the loop from advancing an
// iterator that erase has invalidated. An entry whose last task goes is dropped along with it.
void ClientContainer::removeTask(const WorkerProcess& task)
{
    queue_->sync([&] {
        for (auto it = connections_.begin(); it != connections_.end(); ++it)
        {
            auto& tasks = it->second.second;
            auto found =
                std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.get() == &task; });
            if (found == tasks.end())
                continue;
            tasks.erase(found);
            if (tasks.empty())
                connections_.erase(it);
            return;
        }
    });
}

// Tries each connection's newest task before its older ones and returns the first pair the
// predicate accepts. The predicate runs inside the queue's sync.
std::optional<ClientContainer::Entry> ClientContainer::first(const std::function<bool(const Entry&)>& where)
{
    return queue_->syncResult([&]() -> std::optional<Entry> {
        for (const auto& [key, entry] : connections_)
        {
            // The current task first, as the table's one entry per connection would give it.
            for (auto task = entry.second.rbegin(); task != entry.second.rend(); ++task)
            {
                Entry candidate{entry.first, *task};
                if (where(candidate))
                    return candidate;
            }
        }
        return std::nullopt;
    });
}

// --- The provider ------------------------------------------------------------------------------------

VelkHelperServiceProvider::VelkHelperServiceProvider(std::weak_ptr<xpc::Connection> connection,
                                                     const HelperInfo& info)
    : connection_(std::move(connection)), info_(info)
{
}

// The reply to the version check arrives later, so the provider is held weakly: a provider
// released by then launches nothing. A refused version invalidates the connection, which runs the
// invalidation handler set in acceptConnection.
template <class ClientProtocol>
void VelkHelperServiceProvider::handshake(std::function<void(VelkHelperServiceProvider&)> launch)
{
    auto connection = connection_.lock();
    if (!connection)
        return;
    connection->setRemoteInterface<ClientProtocol>();
    // The version check belongs to VelkHelperClientProtocol whichever client protocol was just
    // set, so the proxy is viewed as that one.
    auto client = connection->remoteObjectProxy().as<velkxpc::VelkHelperClientProtocol>();
    if (!client)
        return;
    client->template send<&velkxpc::VelkHelperClientProtocol::checkProtocolVersion>(
        info_.protocolVersion, info_.description,
        [weak = weak_from_this(), launch = std::move(launch)](bool accepted) {
            auto self = weak.lock();
            if (!self)
                return;
            if (accepted)
            {
                launch(*self);
                return;
            }
            if (auto refused = self->connection_.lock())
                refused->invalidate();
        });
}

std::optional<xpc::TypedProxy<velkxpc::DudeveClientProtocol>> VelkHelperServiceProvider::dudeveClient() const
{
    auto connection = connection_.lock();
    if (!connection)
        return std::nullopt;
    return connection->remoteObjectProxy().as<velkxpc::DudeveClientProtocol>();
}

// The completion is called only on success. A missing command word or a failed open is told to the
// client through commandNotFound or didFailToLaunch instead.
void VelkHelperServiceProvider::launchDudeveWithGridSize(winsize gridSize,
                                                         std::optional<std::string> workingDirectory,
                                                         std::optional<std::string> customCommand,
                                                         std::optional<xpc::Dictionary> environ,
                                                         xpc::Reply<xpc::FileHandle, std::string> completion)
{
    handshake<velkxpc::DudeveClientProtocol>([=](VelkHelperServiceProvider& self) {
        if (customCommand)
        {
            // The session runs the command's first word: that is the file that must exist.
            auto words = LoginSession::splitCustomCommand(customCommand).second;
            struct stat info
            {
            };
            if (!words || words->empty() || ::stat(words->front().c_str(), &info) != 0)
            {
                if (auto client = self.dudeveClient())
                    client->send<&velkxpc::DudeveClientProtocol::commandNotFound>(*customCommand);
                return;
            }
        }

        // Releasing the previous session hangs it up.
        self.loginSession_ = LoginSession::create(self.weak_from_this());
        LoginSession::Environment environment = environ.value_or(xpc::Dictionary{});
        // Set after the caller's entries, so it replaces any VELK_HELPER_VERSION the client sent;
        // build 42 gives "42".
        environment["VELK_HELPER_VERSION"] = std::to_string(self.info_.buildNumber);
        auto [fd, ttyName] = self.loginSession_->open(gridSize, workingDirectory, customCommand, environment);
        if (!ttyName)
        {
            if (auto client = self.dudeveClient())
                client->send<&velkxpc::DudeveClientProtocol::didFailToLaunch>();
            return;
        }
        // The session keeps the master; the application gets its own duplicate.
        completion(xpc::FileHandle::borrowing(fd), *ttyName);
    });
}

// launchSSH and launchSFTP differ only in the kind passed to the worker.
void VelkHelperServiceProvider::launchSSH()
{
    handshake<velkxpc::OpenSSHClientProtocol>(
        [](VelkHelperServiceProvider& self) { self.launchWorker("ssh"); });
}

void VelkHelperServiceProvider::launchSFTP()
{
    handshake<velkxpc::OpenSSHClientProtocol>(
        [](VelkHelperServiceProvider& self) { self.launchWorker("sftp"); });
}

void VelkHelperServiceProvider::launchWorker(const char* kind)
{
    auto connection = connection_.lock();
    // A connection that has ended has already had its workers removed: none may be added after that.
    if (!connection || !connection->isValid())
        return;
    std::weak_ptr<xpc::Connection> weakConnection = connection;
    auto report = [weakConnection](const std::string& message) {
        auto target = weakConnection.lock();
        if (!target)
            return;
        if (auto client = target->remoteObjectProxy().as<velkxpc::OpenSSHClientProtocol>())
            client->send<&velkxpc::OpenSSHClientProtocol::didFailToLaunchWithError>(message);
    };

    auto task = WorkerProcess::create();
    // In the table before it starts: its endpoint can only arrive after this.
    ClientContainer::shared().add(connection, task);
    std::weak_ptr<WorkerProcess> weakTask = task;
    // The termination handler holds the task weakly. A task the table no longer holds, as after
    // its connection is invalidated, therefore ends with no removal and no report.
    auto launched = task->launch(info_.workerPath, {kind, info_.serviceName},
                                 [report, weakTask](const WorkerProcess::Termination& end) {
                                     auto ended = weakTask.lock();
                                     if (!ended)
                                         return;
                                     ClientContainer::shared().removeTask(*ended);
                                     // A launch that got no endpoint is answered with its failure.
                                     bool relayed = !ended->claimAnswer();
                                     // relayed is true when claimAnswer gives false.
                                     // opensshDidLaunchWith forwards an endpoint only when its own
                                     // claimAnswer call gives true.
                                     if (auto text = workerEndReport(end, relayed))
                                         report(*text);
                                 });
    // The task was entered before launch, so a failed start must take it out here. The client then
    // hears the spawn error instead of an endpoint.
    if (!launched)
    {
        ClientContainer::shared().removeTask(*task);
        report(launched.error().description());
    }
}

// Called over the worker's own connection. Its process id picks out which client's task it is, and
// the endpoint goes to that client's connection, not back to the caller. The caller > 0 test keeps
// an id of 0 or less from matching any task.
void VelkHelperServiceProvider::opensshDidLaunchWith(xpc::Endpoint endpoint)
{
    auto connection = connection_.lock();
    if (!connection)
        return;
    pid_t caller = connection->processIdentifier();
    auto entry = ClientContainer::shared().first([caller](const ClientContainer::Entry& e) {
        return caller > 0 && e.second->processIdentifier() == caller;
    });
    if (!entry)
    {
        logging::Logger("io.velkssh.helper")
            .info("endpoint from process {} that is no worker of ours: ignored", caller);
        return;
    }
    if (!entry->second->claimAnswer())
    {
        logging::Logger("io.velkssh.helper")
            .info("endpoint from worker {} whose launch was answered: ignored", caller);
        return;
    }
    if (auto client = entry->first->remoteObjectProxy().as<velkxpc::OpenSSHClientProtocol>())
        client->send<&velkxpc::OpenSSHClientProtocol::didLaunchWithEndpoint>(std::move(endpoint));
}

void VelkHelperServiceProvider::loginSessionDidChangeTitle(LoginSession&, const std::string& title)
{
    if (auto client = dudeveClient())
        client->send<&velkxpc::DudeveClientProtocol::didChangeTitle>(title);
}

void VelkHelperServiceProvider::loginSessionDidExit(LoginSession&, int status)
{
    if (auto client = dudeveClient())
        client->send<&velkxpc::DudeveClientProtocol::didExitWithStatus>(static_cast<std::int32_t>(status));
}

// --- Accepting ---------------------------------------------------------------------------------------

bool acceptConnection(const xpc::ConnectionPtr& connection, const HelperInfo& info)
{
    // Peers of other users never get here: the listener refuses and logs them.
    auto provider = std::make_shared<VelkHelperServiceProvider>(connection, info);
    // The handlers capture the connection weakly, so they hold no strong reference to the
    // connection that owns them.
    connection->setExported<velkxpc::VelkHelperServiceProtocol>(provider);
    std::weak_ptr<xpc::Connection> weak = connection;
    connection->setInterruptionHandler([weak] {
        if (auto c = weak.lock())
            c->invalidate();
    });
    connection->setInvalidationHandler([weak] {
        auto c = weak.lock();
        if (!c)
            return;
        // Tasks leave the table before they are terminated, so their termination handlers find
        // nothing left to remove and send no report.
        for (const auto& task : ClientContainer::shared().remove(c))
            task->terminate(); // only while it still runs
    });
    connection->resume();
    return true;
}

// Gives no report for a worker that exited by itself after its endpoint was relayed. Otherwise
// non-empty UTF-8 standard error is used first, then the signal: end.code 15 gives "SIGTERM",
// since sigabbrev_np returns the name without its prefix. An exit before relaying, even with
// status 0, is still reported.
std::optional<std::string> workerEndReport(const WorkerProcess::Termination& end, bool endpointRelayed)
{
    if (!end.bySignal && endpointRelayed)
        return std::nullopt;
    if (auto text = utf8Text(end.standardError))
        return text;
    if (end.bySignal)
    {
        const char* name = ::sigabbrev_np(end.code);
        return "The SSH worker was ended by signal " +
               (name ? "SIG" + std::string(name) : std::to_string(end.code)) + ".";
    }
    return "The SSH worker ended with status " + std::to_string(end.code) + " before it could serve.";
}

// Only non-empty, valid UTF-8 passes, so raw bytes from the worker never reach the client as text.
std::optional<std::string> utf8Text(const std::string& bytes)
{
    if (bytes.empty() || !misc::utf8::isValid(bytes))
        return std::nullopt;
    return bytes;
}

} // namespace helper
