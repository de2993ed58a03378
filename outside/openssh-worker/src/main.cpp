// io.velkssh.openssh ssh|sftp SERVICE
//
// Connects to the helper's service, offers an anonymous listener through opensshDidLaunchWith:, serves
// the first connection on it (the application's) and runs ssh for it. Exits once the run has reported
// its exit and the application has let go, when the application goes away, or on SIGTERM (as the
// helper ends it), SIGINT or SIGHUP; in every case only after ssh has ended and the run's private
// folder is gone. Exits with a status other than 0 when it could not serve at all.

#include "SftpWorker.hpp"
#include "WorkerHost.hpp"

#include <Foundation/Locations.hpp>
#include <Logging/Logging.hpp>
#include <OpenSSHWorkerCore/SshRun.hpp>
#include <VelkXPC/Protocols.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace
{

using velkxpc::SSHResponding;

static_assert(worker::SshRun::RefusedOptionsStatus == velkxpc::RefusedOptionsExitStatus);

// How long the application has to let go after the exit report.
constexpr std::chrono::seconds LetGoTime{5};

// The run's reports, sent to the application's responder.
class XpcReports final : public worker::Reports
{
  public:
    XpcReports(xpc::TypedProxy<SSHResponding> proxy, worker::ExitState& exit)
        : proxy_(std::move(proxy)), exit_(exit)
    {
    }

    void reportAuthenticating() override { proxy_.send<&SSHResponding::reportAuthenticating>(); }
    void reportJumping() override { proxy_.send<&SSHResponding::reportJumping>(); }
    void reportConnected() override { proxy_.send<&SSHResponding::reportConnected>(); }
    void reportLogWithLevel(std::int64_t level, std::string content) override
    {
        proxy_.send<&SSHResponding::reportLogWithLevel>(level, std::move(content));
    }
    void reportHostWithHost(std::string host, std::string ip) override
    {
        proxy_.send<&SSHResponding::reportHostWithHost>(std::move(host), std::move(ip));
    }
    void reportAuthMethod(std::string method) override
    {
        proxy_.send<&SSHResponding::reportAuthMethod>(std::move(method));
    }
    void reportIdentity(std::string identity) override
    {
        proxy_.send<&SSHResponding::reportIdentity>(std::move(identity));
    }
    void reportHostKey(std::string hostKey) override
    {
        proxy_.send<&SSHResponding::reportHostKey>(std::move(hostKey));
    }
    void reportAlgorithm(std::string algorithm) override
    {
        proxy_.send<&SSHResponding::reportAlgorithm>(std::move(algorithm));
    }
    void reportCipher(std::string cipher, bool ctos) override
    {
        proxy_.send<&SSHResponding::reportCipher>(std::move(cipher), ctos);
    }
    void reportConnectInfoWithHost(std::string host, std::uint16_t port, std::string user) override
    {
        proxy_.send<&SSHResponding::reportConnectInfoWithHost>(std::move(host), port, std::move(user));
    }
    void reportAttempt(std::int64_t attempt) override { proxy_.send<&SSHResponding::reportAttempt>(attempt); }
    void reportExit(std::int64_t status) override
    {
        proxy_.send<&SSHResponding::reportExit>(status);
        exit_.markReported(status);
    }
    void proxyJump(std::string jump, velk::UniqueFd fin, velk::UniqueFd fout, velk::UniqueFd ferr,
                   std::vector<std::string> params, std::map<std::string, std::string> envs) override
    {
        proxy_.send<&SSHResponding::proxyJump>(std::move(jump), xpc::FileHandle::owning(std::move(fin)),
                                               xpc::FileHandle::owning(std::move(fout)),
                                               xpc::FileHandle::owning(std::move(ferr)), std::move(params),
                                               std::move(envs));
    }
    void askPassWithPrompt(std::string prompt, bool echo, std::vector<std::uint8_t> publicKey,
                           AnswerReply reply) override
    {
        // A reply the application drops answers nothing, which AskPass passes on as a refusal.
        proxy_.send<&SSHResponding::askPassWithPrompt>(
            std::move(prompt), echo, xpc::Data(std::move(publicKey)),
            [reply](std::optional<xpc::Data> answer, bool cancelled) {
                reply(std::move(answer), cancelled);
            });
    }

  private:
    xpc::TypedProxy<SSHResponding> proxy_;
    worker::ExitState& exit_;
};

std::filesystem::path programBeside(const char* name)
{
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return self.parent_path() / name;
}

std::filesystem::path sshProgram()
{
    if (const char* path = std::getenv("PATH"))
    {
        std::string_view rest = path;
        while (!rest.empty())
        {
            auto colon = rest.find(':');
            std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "ssh";
            if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return "/usr/bin/ssh";
}

// The prompt key, from the key module: loaded, and the cryptography library with it, by the first search,
// on the thread that searches (or the first prompt's), so that the worker's start does not wait for it.
velk::Expected<std::shared_ptr<const worker::PromptKey>> loadedPromptKey(const std::function<bool()>& carryOn)
{
    struct Loaded
    {
        const worker::PromptKeyModule* module = nullptr;
        std::string error;
    };
    static const Loaded Module = [] {
        // By its path beside the worker, never through a library search: a copy of the worker in a
        // bundle of its own loads the module beside it, as installed.
        Loaded found;
        const auto path = programBeside("io.velkssh.openssh-keys.so");
        if (!path.is_absolute())
        {
            found.error = "the worker's own folder is unknown";
            return found;
        }
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr)
            found.module =
                static_cast<const worker::PromptKeyModule*>(::dlsym(handle, "VelkPromptKeyModule"));
        const char* why = found.module == nullptr ? ::dlerror() : nullptr;
        if (why != nullptr)
            found.error = why;
        return found;
    }();
    if (Module.module == nullptr)
        return velk::fail(velk::Error::logic("load the prompt key module", Module.error));
    return Module.module->make(carryOn);
}

// The application's side of one worker: at most one run.
class SshService final : public velkxpc::SSHServiceProtocol,
                         public worker::OneRunService<worker::SshRun, SSHResponding>
{
  public:
    using OneRunService::OneRunService;

    void runWith(xpc::Strings arguments, xpc::FileHandle fin, xpc::FileHandle fout, xpc::FileHandle ferr,
                 winsize gridSize, xpc::Dictionary environ) override
    {
        std::lock_guard lock(mutex_);
        auto responder = responderForFirstRun();
        if (!responder)
            return;
        auto reports = std::make_shared<XpcReports>(*responder, exit_);

        std::filesystem::path sshFolder = foundation::appGroupDir() / ".ssh";
        // The same runtime folder the helper's service lives in, fallback included.
        auto runtime = xpc::runtimeFolder();
        if (!runtime)
            return reportFailedStart(*reports, runtime.error());
        worker::RunPaths paths{sshProgram(), programBeside("AskPass"), sshFolder, *runtime};
        auto run = worker::SshRun::start(
            worker::runRequest(std::move(arguments), fin, fout, ferr, gridSize, std::move(environ)), paths,
            reports, loadedPromptKey);
        if (!run)
            return reportFailedStart(*reports, run.error());
        run_ = std::move(*run);
    }

    void terminate() override { terminateRun(); }

    void changeGridSize(winsize gridSize) override
    {
        std::lock_guard lock(mutex_);
        if (run_)
            run_->changeGridSize(gridSize);
    }
};

worker::ExitState exitState;

} // namespace

int main(int argc, char** argv)
{
    // Ending signals are taken by a thread of our own instead of ending the process at once: ssh is
    // ended and the run's private folder removed first. Blocked before any other thread exists, so
    // that every thread inherits the mask (ssh gets a clean one).
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, sig);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    logging::bootstrap(logging::StreamHandler::standardError());
    const logging::Logger logger("io.velkssh.openssh");
    if (argc != 3 || (std::string_view(argv[1]) != "ssh" && std::string_view(argv[1]) != "sftp"))
    {
        logger.error("usage: io.velkssh.openssh ssh|sftp SERVICE");
        return 2;
    }
    if (std::string_view(argv[1]) == "sftp")
    {
        // The sftp kind starts no process and keeps no private folder: an ending signal may end it
        // at once, the partial file holding what was written in order.
        ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
        return worker::runSftpWorker(argv[2]);
    }
    std::thread([ending] {
        int sig = 0;
        if (::sigwait(&ending, &sig) == 0)
            exitState.mark(&worker::ExitState::endingSignal);
    }).detach();

    // What workers ended by kill -9 or a crash left behind.
    if (auto runtime = xpc::runtimeFolder())
        worker::SshRun::removeStaleRunFolders(*runtime);

    worker::OneConnectionHost<SshService, velkxpc::SSHServiceProtocol, SSHResponding> host(
        exitState, [](const xpc::ConnectionPtr& connection) {
            return std::make_shared<SshService>(connection, exitState);
        });
    if (!host.offer(
            argv[2], [] { exitState.mark(&worker::ExitState::helperUnreachable); }, logger))
        return 1;

    std::unique_lock lock(exitState.mutex);
    exitState.changed.wait(lock, [] {
        return exitState.applicationGone || exitState.reported || exitState.endingSignal ||
               (exitState.helperUnreachable && !exitState.served);
    });
    // After the exit report the application closes its connection; it gets a moment to do so.
    if (exitState.reported)
        exitState.changed.wait_for(lock, LetGoTime,
                                   [] { return exitState.applicationGone || exitState.endingSignal; });
    lock.unlock();

    // Whatever ended the wait, a run still going is ended, and its end waited for: ssh gone, the
    // private folder removed, the exit reported.
    if (auto s = host.service())
    {
        if (auto run = s->release())
        {
            run->terminate();
            run->waitFinished(worker::SshRun::TerminateGrace + std::chrono::seconds(2));
        }
    }

    lock.lock();
    int status = exitState.status;
    if (!exitState.reported && !exitState.served)
    {
        // Nobody was served: a failure, whatever the cause.
        status = 1;
        if (exitState.helperUnreachable)
            logger.error("cannot offer the endpoint to the service {}", argv[2]);
    }
    lock.unlock();
    std::fflush(nullptr);
    ::_exit(status);
}
