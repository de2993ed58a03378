#pragma once
// What the ssh and sftp kinds of the worker share: the state that decides when the process ends, the
// application's handles made our own, the one run a service holds, and the one application connection
// served on a listener offered to the helper.

#include <Logging/Logging.hpp>
#include <OpenSSHWorkerCore/SshRun.hpp>
#include <VelkCore/UniqueFd.hpp>
#include <VelkXPC/Protocols.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace worker
{

// Set from the service's, the run's and the connections' threads; the main thread waits on `changed`.
struct ExitState
{
    std::mutex mutex;
    std::condition_variable changed;
    bool applicationGone = false;
    bool served = false;            // the application connected
    bool helperUnreachable = false; // the endpoint could not be offered
    bool endingSignal = false;      // told to end by a signal
    bool reported = false;          // the run reported its exit, with `status`
    int status = 0;

    void mark(bool ExitState::*what);
    void markReported(std::int64_t exitStatus);
};

// The request of a run, on descriptors of our own.
[[nodiscard]] RunRequest runRequest(xpc::Strings arguments, const xpc::FileHandle& fin,
                                    const xpc::FileHandle& fout, const xpc::FileHandle& ferr,
                                    winsize gridSize, xpc::Dictionary environ);

// What a service of the application's connection shares between kinds: the one run it may start
// (`Run` has terminate()), guarded by mutex_, and its reports' way back.
template <class Run, class Responding>
class OneRunService
{
  public:
    OneRunService(std::weak_ptr<xpc::Connection> connection, ExitState& exit)
        : exit_(exit), connection_(std::move(connection))
    {
    }

    // Ends the run when the application went away.
    void stop()
    {
        std::lock_guard lock(mutex_);
        if (run_)
            run_->terminate();
    }

    std::unique_ptr<Run> release()
    {
        std::lock_guard lock(mutex_);
        return std::move(run_);
    }

  protected:
    // With mutex_ held: the application's responder, unless a run was started already or the
    // application has gone.
    std::optional<xpc::TypedProxy<Responding>> responderForFirstRun()
    {
        auto connection = connection_.lock();
        if (run_ || !connection)
            return std::nullopt;
        return connection->remoteObjectProxy().template as<Responding>();
    }

    // The application's terminate: ends the run, or with nothing running, lets the worker end.
    void terminateRun()
    {
        std::lock_guard lock(mutex_);
        if (run_)
            run_->terminate();
        else
            exit_.mark(&ExitState::applicationGone);
    }

    // A run that could not start ends as if it had run and failed.
    template <class Reports>
    static void reportFailedStart(Reports& reports, const velk::Error& error)
    {
        reports.reportLogWithLevel(1, error.description());
        reports.reportExit(255);
    }

    std::mutex mutex_;
    std::unique_ptr<Run> run_;
    ExitState& exit_;

  private:
    const std::weak_ptr<xpc::Connection> connection_;
};

// Offers the helper's service an anonymous listener (opensshDidLaunchWith:) and serves the first
// connection on it with a `Service` (which has stop()) exporting `Protocol` and calling `Responding`
// back; later connections are refused: one application per worker. When that connection goes, its
// service is stopped and the application marked gone. Lives until the process ends.
template <class Service, class Protocol, class Responding>
class OneConnectionHost
{
  public:
    // On the listener's queue.
    using MakeService = std::function<std::shared_ptr<Service>(const xpc::ConnectionPtr&)>;

    OneConnectionHost(ExitState& exit, MakeService makeService)
        : exit_(exit), makeService_(std::move(makeService))
    {
    }

    // False, logged where there is something to say, when the endpoint could not be sent. `helperFailed`
    // runs on the helper connection's queue when the endpoint does not reach the helper.
    bool offer(const char* serviceName, std::function<void()> helperFailed, const logging::Logger& logger)
    {
        helper_ = xpc::Connection::toService(serviceName);
        helper_->setRemoteInterface<velkxpc::VelkHelperServiceProtocol>();
        helper_->resume();

        auto listener = xpc::Listener::anonymous();
        if (!listener)
        {
            logger.error("{}", listener.error().description());
            return false;
        }
        listener_ = std::move(*listener);
        listener_->setDelegate([this](const xpc::ConnectionPtr& connection) { return accept(connection); });
        listener_->resume();

        auto proxy = helper_
                         ->remoteObjectProxyWithErrorHandler(
                             [failed = std::move(helperFailed)](const velk::Error&) { failed(); })
                         .template as<velkxpc::VelkHelperServiceProtocol>();
        if (!proxy)
            return false;
        proxy->template send<&velkxpc::VelkHelperServiceProtocol::opensshDidLaunchWith>(
            listener_->endpoint());
        return true;
    }

    // The application's service, once it connected.
    std::shared_ptr<Service> service()
    {
        std::lock_guard lock(mutex_);
        return service_;
    }

  private:
    bool accept(const xpc::ConnectionPtr& connection)
    {
        std::lock_guard lock(mutex_);
        if (service_)
            return false;
        service_ = makeService_(connection);
        connection->setExported<Protocol>(service_);
        connection->setRemoteInterface<Responding>();
        std::weak_ptr<Service> weak = service_;
        connection->setInvalidationHandler([weak, &exit = exit_] {
            if (auto s = weak.lock())
                s->stop();
            exit.mark(&ExitState::applicationGone);
        });
        connection->resume();
        exit_.mark(&ExitState::served);
        return true;
    }

    ExitState& exit_;
    const MakeService makeService_;
    xpc::ConnectionPtr helper_;
    xpc::ListenerPtr listener_;
    std::mutex mutex_; // service_
    std::shared_ptr<Service> service_;
};

} // namespace worker
