// The OpenSSH worker's run against plain ssh, both against one throwaway sshd on 127.0.0.1: the time of
// a whole `true` session, and the bytes per second of a large remote output.

#include "Collector.hpp"
#include "Sshd.hpp"

#include <OpenSSHWorkerCore/SshRun.hpp>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

namespace
{

using worker::testing::Sshd;

Sshd& sshd()
{
    static Sshd server;
    return server;
}

const std::filesystem::path& groupFolder()
{
    static const std::filesystem::path folder = [] {
        char pattern[] = "/tmp/velk-bench-group-XXXXXX";
        std::filesystem::path made = ::mkdtemp(pattern);
        std::ofstream(made / "known_hosts") << sshd().knownHostsLine();
        return made;
    }();
    return folder;
}

std::vector<std::string> login(const std::string& command)
{
    return {"-tt",  "-i", sshd().key().string(), "-p", std::to_string(sshd().port()), sshd().destination(),
            command};
}

// Only the exit matters here.
class ExitWaiter final : public worker::Reports
{
  public:
    void reportAuthenticating() override {}
    void reportJumping() override {}
    void reportConnected() override {}
    void reportLogWithLevel(std::int64_t, std::string) override {}
    void reportHostWithHost(std::string, std::string) override {}
    void reportAuthMethod(std::string) override {}
    void reportIdentity(std::string) override {}
    void reportHostKey(std::string) override {}
    void reportAlgorithm(std::string) override {}
    void reportCipher(std::string, bool) override {}
    void reportConnectInfoWithHost(std::string, std::uint16_t, std::string) override {}
    void reportAttempt(std::int64_t) override {}
    void reportExit(std::int64_t) override {}
    void askPassWithPrompt(std::string, bool, std::vector<std::uint8_t>, AnswerReply reply) override
    {
        reply(std::nullopt, true);
    }
};

// Runs the worker's ssh and returns the number of output bytes.
std::size_t runWorker(const std::string& command)
{
    auto [inRead, inWrite] = worker::testing::makePipe();
    auto [outRead, outWrite] = worker::testing::makePipe();
    auto [errRead, errWrite] = worker::testing::makePipe();
    worker::RunRequest request{login(command),      std::move(inRead),     std::move(outWrite),
                               std::move(errWrite), winsize{24, 80, 0, 0}, {}};
    worker::RunPaths paths{"/usr/bin/ssh", VELK_ASKPASS_PATH, groupFolder(), "/tmp"};
    std::size_t bytes = 0;
    {
        worker::testing::Collector out(std::move(outRead));
        auto run = worker::SshRun::start(std::move(request), paths, std::make_shared<ExitWaiter>());
        if (!run)
            std::abort();
        (*run)->waitFinished(std::chrono::minutes(2));
        run->reset(); // lets go of the output handle, so the collector ends
        out.waitEnd();
        bytes = out.text().size();
    }
    return bytes;
}

// Runs plain ssh with the same options and returns the number of output bytes.
std::size_t runPlain(const std::string& command)
{
    auto [outRead, outWrite] = worker::testing::makePipe();
    std::vector<std::string> args{"/usr/bin/ssh", "-F", "none", "-o",
                                  "UserKnownHostsFile=" + (groupFolder() / "known_hosts").string()};
    auto more = login(command);
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    pid_t pid = -1;
    std::size_t bytes = 0;
    {
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            std::abort();
        outWrite.reset();
        worker::testing::Collector out(std::move(outRead));
        ::waitpid(pid, nullptr, 0);
        out.waitEnd();
        bytes = out.text().size();
    }
    posix_spawn_file_actions_destroy(&actions);
    return bytes;
}

void BM_SessionPlainSsh(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(runPlain("true"));
}
BENCHMARK(BM_SessionPlainSsh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionWorker(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(runWorker("true"));
}
BENCHMARK(BM_SessionWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int LargeOutput = 256 * 1024 * 1024;
const std::string largeCommand = "head -c " + std::to_string(LargeOutput) + " /dev/zero";

void BM_OutputPlainSsh(benchmark::State& state)
{
    for (auto _ : state)
        if (runPlain(largeCommand) != LargeOutput)
            state.SkipWithError("output lost");
    state.SetBytesProcessed(state.iterations() * LargeOutput);
}
BENCHMARK(BM_OutputPlainSsh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OutputWorker(benchmark::State& state)
{
    for (auto _ : state)
        if (runWorker(largeCommand) != LargeOutput)
            state.SkipWithError("output lost");
    state.SetBytesProcessed(state.iterations() * LargeOutput);
}
BENCHMARK(BM_OutputWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
