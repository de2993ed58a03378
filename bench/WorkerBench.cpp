// The OpenSSH worker against plain ssh, both against one throwaway sshd on 127.0.0.1:
// - session: the time of a whole `true` session with a key (-tt);
// - prompted: the same with a passphrase-locked key, the passphrase given through the askpass program
//   (ours through the application's sealed answer, a script for plain ssh);
// - helper: the session and the prompted login through the real helper and worker processes, as the
//   application starts them (service connection, launch, endpoint, run);
// - terminal-output: bytes per second of a large remote output on a remote terminal (-tt);
// - stream: the same without a terminal (-T), where ssh gets the application's handles.
// Both outputs reach a pipe made here: ours is given room for 1 MiB by the worker, as every application
// pipe ssh writes; plain ssh's keeps a pipe's default 64 KiB, as in a shell pipeline. The server stands
// for a remote host: it gets the last processor this program may use to itself, and both sides' clients
// the others.
// Repetitions are interleaved at random so that both sides see the same machine load; the table printed
// next gives the medians and our figure as a multiple of plain ssh's. Last come paired rounds
// (--rounds=N, 7 by default), everything through the helper as the application runs it: the session
// with and without a remote terminal, the prompted login and both outputs. Each round runs ours and plain
// ssh twice in ABBA order (ours, plain, plain, ours, or the reverse), so that a load that rises or falls
// within the round weighs on both sides alike, and takes each side's figure from both its runs; printed
// are each round's ratio, their median and spread, and the median time of each phase: for the sessions
// the step of ours (the worker's endpoint, ssh's first log line, the first prompt, its session, the exit
// report), for the outputs each side's first byte, its bytes and its end. The machine's load comes first,
// and each case's at its start and end: other work on the same cores spreads the figures of both sides
// (plain ssh against itself spreads as much). On a virtual machine shared with other work a processor
// itself also slows down for a second or so at a time: in the slow stream runs the remote `head`, whose
// work never changes, and sshd took up to a quarter longer with nothing else on their processor. The
// terminal output is the server's remote terminal's rate (about a sixth of the stream's), and that
// terminal's own work is not the server's to keep: the kernel moves the bytes from the terminal to sshd
// about 1.6 KiB at a time in work items of its own, which run on whichever processor of the machine is
// free (in a trace, seven in eight of them on processors outside this program's), so that other work
// anywhere on the machine moves that case's figures, for both sides alike, run by run. The phases tell a
// slower start from a slower stream. --paired=A,B keeps only the cases whose names start with A
// or B ("session", "prompted", "terminal", "stream"). --run-log=FILE writes one line per paired run: its
// case, round and side, its start on CLOCK_MONOTONIC (the "mono" clock of a scheduler trace, so that a
// slow run can be found in one) and its phases.

#include "EndToEnd.hpp"
#include "MedianReporter.hpp"
#include "OwnHome.hpp"
#include "Sshd.hpp"

#include <OpenSSHWorkerCore/SshRun.hpp>
#include <Security/Envelope.hpp>
#include <VelkXPC/Protocols.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using worker::testing::Sshd;

constexpr std::size_t LargeOutput = 256 * 1024 * 1024;
constexpr auto Patience = std::chrono::minutes(2);
using Clock = std::chrono::steady_clock;

Sshd& sshd()
{
    static Sshd server;
    return server;
}

// A folder removed when the program ends.
struct Folder
{
    fs::path path;
    explicit Folder(const char* name) : path(e2e::makeTemporaryFolder(name)) {}
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// The server stands for a remote host, which takes no processor time from the client: it gets the last
// processor this program may use to itself, and this program, with everything it starts from here on
// (the helper, the worker, either side's ssh), keeps the others. On shared processors ssh and sshd ran on
// separate ones in some runs and took turns on one in others; either side could draw either for a whole
// run, which moved a stream's time by 20 to 40 % and hid any difference between the sides. Says how the
// processors were split; with one there is nothing to split.
std::string splitProcessors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return "client and server share the processors";
    int server = CPU_SETSIZE - 1;
    while (!CPU_ISSET(server, &allowed))
        --server;
    cpu_set_t serverSet;
    CPU_ZERO(&serverSet);
    CPU_SET(server, &serverSet);
    cpu_set_t clientSet = allowed;
    CPU_CLR(server, &clientSet);
    if (::sched_setaffinity(sshd().pid(), sizeof serverSet, &serverSet) != 0)
        return "client and server share the processors (the server's could not be set)";
    // Every thread of this program: a thread started later inherits the mask of the one that starts it.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec))
        (void)::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof clientSet, &clientSet);
    std::string clients;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &clientSet))
            clients += (clients.empty() ? "" : ",") + std::to_string(cpu);
    return "server on processor " + std::to_string(server) + ", clients on " + clients;
}

const fs::path& groupFolder()
{
    static const Folder folder("velk-bench-group");
    static const bool filled = [] {
        std::ofstream(folder.path / "known_hosts") << sshd().knownHostsLine();
        // Plain ssh's askpass program: it knows the passphrase.
        auto script = folder.path / "askpass";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' '" << Sshd::LockedPassphrase << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        return true;
    }();
    (void)filled;
    return folder.path;
}

std::vector<std::string> login(bool terminal, const fs::path& key, const std::string& command)
{
    return {terminal ? "-tt" : "-T", "-i",   key.string(), "-p", std::to_string(sshd().port()),
            sshd().destination(),    command};
}

std::pair<velk::UniqueFd, velk::UniqueFd> makePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        std::abort();
    return {velk::UniqueFd(fds[0]), velk::UniqueFd(fds[1])};
}

// Reads a pipe to its end on a thread of its own and counts the bytes; keeps none of them.
class ByteCounter
{
  public:
    explicit ByteCounter(velk::UniqueFd fd) : fd_(std::move(fd)), thread_([this] { run(); }) {}
    ~ByteCounter() { thread_.join(); }
    std::size_t waitEnd()
    {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, Patience, [&] { return done_; }))
            std::abort();
        return bytes_;
    }
    // When the first and the last byte came (seconds from `start`; 0 without any); after waitEnd().
    std::pair<double, double> byteTimes(Clock::time_point start) const
    {
        if (bytes_ == 0)
            return {0, 0};
        return {std::chrono::duration<double>(first_ - start).count(),
                std::chrono::duration<double>(last_ - start).count()};
    }

  private:
    void run()
    {
        std::vector<char> buffer(1 << 16);
        std::size_t bytes = 0;
        Clock::time_point first, last;
        for (;;)
        {
            ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            last = Clock::now();
            if (bytes == 0)
                first = last;
            bytes += static_cast<std::size_t>(n);
        }
        std::lock_guard lock(mutex_);
        bytes_ = bytes;
        first_ = first;
        last_ = last;
        done_ = true;
        ended_.notify_all();
    }
    velk::UniqueFd fd_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t bytes_ = 0;
    Clock::time_point first_, last_;
    bool done_ = false;
    std::thread thread_;
};

// The passphrase sealed for the worker's key, as the application answers.
std::optional<std::vector<std::uint8_t>> sealedPassphrase(const std::vector<std::uint8_t>& publicKey)
{
    auto key = security::PublicKey::fromData(publicKey);
    if (!key)
        return std::nullopt;
    std::string text = Sshd::LockedPassphrase;
    auto sealed = key->encrypt(std::vector<std::uint8_t>(text.begin(), text.end()));
    if (!sealed)
        return std::nullopt;
    return std::move(*sealed);
}

// The worker's reports: only prompts are answered.
class Answers final : public worker::Reports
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
    void proxyJump(std::string, velk::UniqueFd, velk::UniqueFd, velk::UniqueFd, std::vector<std::string>,
                   std::map<std::string, std::string>) override
    {
    }
    void askPassWithPrompt(std::string, bool, std::vector<std::uint8_t> publicKey, AnswerReply reply) override
    {
        reply(sealedPassphrase(publicKey), false);
    }
};

// The steps of a run through the helper, in order, and when the application saw each.
enum Step
{
    Endpoint,    // the worker's endpoint arrived
    FirstReport, // ssh's first log line was reported
    Prompt,      // the first prompt came (the prompted login)
    InSession,   // ssh entered its session
    ExitReport,  // the exit was reported
    StepCount
};
constexpr const char* StepNames[StepCount] = {"endpoint", "first report", "prompt", "in session",
                                              "exit report"};

// What one run gave: its output bytes and its time; for a run through the helper, when each step came
// (seconds from the start, 0 for a step that never came).
struct Outcome
{
    std::size_t bytes = 0;
    double seconds = 0;
    std::array<double, StepCount> steps{};
    double firstByte = 0, lastByte = 0; // seconds from the start
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs the worker's ssh (in this process). Timed until the exit report and the end of output, as the
// application sees the run; the run's own clean-up (the end of the prompt key's search) is left out.
Outcome runWorker(std::vector<std::string> arguments)
{
    const auto start = Clock::now();
    auto [inRead, inWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    auto [errRead, errWrite] = makePipe();
    inWrite.reset(); // no input
    worker::RunRequest request{std::move(arguments), std::move(inRead),     std::move(outWrite),
                               std::move(errWrite),  winsize{24, 80, 0, 0}, {}};
    worker::RunPaths paths{"/usr/bin/ssh", VELK_ASKPASS_PATH, groupFolder(), groupFolder()};
    ByteCounter out(std::move(outRead));
    ByteCounter err(std::move(errRead));
    auto run =
        worker::SshRun::start(std::move(request), paths, std::make_shared<Answers>(), worker::makePromptKey);
    if (!run)
        std::abort();
    (*run)->waitFinished(Patience); // the run has let go of the output handles: the counters end
    err.waitEnd();
    Outcome outcome{out.waitEnd(), since(start)};
    std::tie(outcome.firstByte, outcome.lastByte) = out.byteTimes(start);
    run->reset();
    return outcome;
}

// Runs plain ssh with the same options.
Outcome runPlain(std::vector<std::string> arguments)
{
    const auto start = Clock::now();
    auto [outRead, outWrite] = makePipe();
    std::vector<std::string> args{"/usr/bin/ssh", "-F", "none", "-o",
                                  "UserKnownHostsFile=" + (groupFolder() / "known_hosts").string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{"SSH_ASKPASS=" + (groupFolder() / "askpass").string(),
                                         "SSH_ASKPASS_REQUIRE=force", "PATH=/usr/bin:/bin"};
    for (const char* kept : {"HOME", "USER", "LOGNAME"})
        if (const char* value = std::getenv(kept))
            environment.push_back(std::string(kept) + "=" + value);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID); // no terminal of ours to ask on
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    outWrite.reset();
    ByteCounter out(std::move(outRead));
    ::waitpid(pid, nullptr, 0);
    Outcome outcome{out.waitEnd(), since(start)};
    std::tie(outcome.firstByte, outcome.lastByte) = out.byteTimes(start);
    return outcome;
}

// The real helper with the real worker and AskPass beside it, in folders of its own; started once.
class Helper
{
  public:
    static Helper& shared()
    {
        static Helper helper;
        return helper;
    }
    ~Helper()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

  private:
    Helper() : bundle_("velk-bench-bundle"), runtime_("velk-bench-runtime"), data_("velk-bench-data")
    {
        for (const char* program : {VELK_BENCH_HELPER, VELK_BENCH_WORKER, VELK_ASKPASS_PATH, VELK_BENCH_LOGIN,
                                    VELK_BENCH_INFO_PLIST})
            e2e::copyIntoBundle(program, bundle_.path);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data_.path.c_str(), 1);
        std::ofstream(e2e::makeGroupSshFolder(data_.path) / "known_hosts") << sshd().knownHostsLine();
        auto pid = e2e::startHelper(bundle_.path);
        if (!pid)
            std::abort();
        pid_ = *pid;
        if (!e2e::waitForService((runtime_.path / "velk" / e2e::ServiceName).string()))
            std::abort();
    }
    Folder bundle_, runtime_, data_;
    pid_t pid_ = -1;
};

// The application's responder: answers prompts, notes when the steps came, and ends the worker
// connection on the exit report. Called on the connection's queue.
class Responder final : public e2e::QuietResponder
{
  public:
    explicit Responder(Clock::time_point start) : start_(start) {}

    void reportLogWithLevel(std::int64_t, std::string) override { reached(FirstReport); }
    void reportConnected() override { reached(InSession); }
    void reportExit(std::int64_t status) override
    {
        reached(ExitReport);
        events.add("exit " + std::to_string(status));
        if (auto connection = xpc::Connection::current())
            connection->invalidate();
    }
    void askPassWithPrompt(std::string, bool, xpc::Data publicKey,
                           xpc::Reply<std::optional<xpc::Data>, bool> reply) override
    {
        reached(Prompt);
        auto sealed = sealedPassphrase(publicKey);
        reply(sealed ? std::optional<xpc::Data>(std::move(*sealed)) : std::nullopt, false);
    }
    // The first time each step came; read once the connection has ended.
    std::array<double, StepCount> steps() const
    {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    void reached(Step step)
    {
        std::lock_guard lock(mutex_);
        if (steps_[step] == 0)
            steps_[step] = since(start_);
    }
    e2e::Events events;

  private:
    const Clock::time_point start_;
    mutable std::mutex mutex_;
    std::array<double, StepCount> steps_{};
};

// Launches a worker through the helper and runs ssh in it, as the application does.
Outcome runThroughHelper(std::vector<std::string> arguments)
{
    Helper::shared();
    const auto start = Clock::now();
    auto launcher = std::make_shared<e2e::LaunchClient>();
    auto helperConnection = xpc::Connection::toService(e2e::ServiceName);
    helperConnection->setRemoteInterface<velkxpc::VelkHelperServiceProtocol>();
    helperConnection->setExported<velkxpc::OpenSSHClientProtocol>(launcher);
    helperConnection->resume();
    helperConnection->remoteObjectProxy()
        .as<velkxpc::VelkHelperServiceProtocol>()
        ->send<&velkxpc::VelkHelperServiceProtocol::launchSSH>();
    if (!launcher->events.waitFor("didLaunchWithEndpoint", Patience))
        std::abort();
    xpc::Endpoint endpoint;
    {
        std::lock_guard lock(launcher->mutex);
        endpoint = launcher->endpoint;
    }
    auto responder = std::make_shared<Responder>(start);
    responder->reached(Endpoint);
    auto worker = xpc::Connection::toEndpoint(endpoint);
    worker->setRemoteInterface<velkxpc::SSHServiceProtocol>();
    worker->setExported<velkxpc::SSHResponding>(responder);
    worker->setInvalidationHandler([responder] { responder->events.add("invalidated"); });
    worker->resume();

    auto [outRead, outWrite] = makePipe();
    ByteCounter out(std::move(outRead));
    worker->remoteObjectProxy()
        .as<velkxpc::SSHServiceProtocol>()
        ->send<&velkxpc::SSHServiceProtocol::runWith>(xpc::Strings(std::move(arguments)), xpc::FileHandle(),
                                                      xpc::FileHandle::owning(std::move(outWrite)),
                                                      xpc::FileHandle(), winsize{24, 80, 0, 0},
                                                      xpc::Dictionary{{"TERM", "xterm-256color"}});
    if (!responder->events.waitFor("invalidated", Patience))
        std::abort();
    helperConnection->invalidate();
    Outcome outcome{out.waitEnd(), since(start), responder->steps()};
    std::tie(outcome.firstByte, outcome.lastByte) = out.byteTimes(start);
    return outcome;
}

using Runner = Outcome (*)(std::vector<std::string>);

void session(benchmark::State& state, Runner runner, bool locked)
{
    auto key = locked ? sshd().lockedKey() : sshd().key();
    for (auto _ : state)
        state.SetIterationTime(runner(login(true, key, "true")).seconds);
}

std::vector<std::string> largeOutput(bool terminal)
{
    return login(terminal, sshd().key(), "head -c " + std::to_string(LargeOutput) + " /dev/zero");
}

void output(benchmark::State& state, Runner runner, bool terminal)
{
    for (auto _ : state)
    {
        const Outcome outcome = runner(largeOutput(terminal));
        state.SetIterationTime(outcome.seconds);
        // The terminal turns nothing in a stream of zero bytes into something else.
        if (outcome.bytes != LargeOutput)
            state.SkipWithError("output lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LargeOutput));
}

// Where each paired run is written (--run-log), or null.
std::FILE*& runLog()
{
    static std::FILE* file = nullptr;
    return file;
}

// One paired run: case, round, side, start (CLOCK_MONOTONIC seconds: steady_clock is that clock), and in
// ms from the start the first and last byte (0 without output) and the end.
void logRun(const char* what, int round, bool plain, Clock::time_point start, const Outcome& outcome)
{
    std::FILE* file = runLog();
    if (file == nullptr)
        return;
    // A file for other programs to read: a decimal point whatever the locale.
    std::string line = std::string(what) + '\t' + std::to_string(round) + '\t' + (plain ? "plain" : "ours");
    const auto add = [&line](double value, int decimals) { line += '\t' + bench::decimal(value, decimals); };
    add(std::chrono::duration<double>(start.time_since_epoch()).count(), 6);
    add(outcome.firstByte * 1000, 1);
    add(outcome.lastByte * 1000, 1);
    add(outcome.seconds * 1000, 1);
    line += '\n';
    std::fputs(line.c_str(), file);
    std::fflush(file);
}

// The machine's load averages over 1, 5 and 15 minutes (zeros when unknown).
std::array<double, 3> loadAverage()
{
    std::array<double, 3> load{};
    if (std::FILE* file = std::fopen("/proc/loadavg", "r"))
    {
        if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load = {};
        std::fclose(file);
    }
    return load;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each round runs ours and plain ssh twice, in ABBA order (ours, plain, plain, ours, or the reverse, at
// random), so that a load that rises or falls during the round weighs on both sides alike; each side's
// figure for the round comes from both its runs (the rate of its total bytes over its total time, or
// its mean time). Given are each round's ratio (ours over plain: of times for a session, of rates for an
// output), its median and its spread ((largest - smallest) / median), beside each side's own median and
// spread; then the rounds' ratios, and the median time of each phase: for a session the step ours
// reached, for an output each side's first byte, its bytes and its end.
void pairedRounds(const char* what, Runner ours, const std::vector<std::string>& arguments, bool rate,
                  int rounds, std::mt19937& random)
{
    // Other work started or ended during a case moves its figures: its own start and end load tell.
    const double loadBefore = loadAverage()[0];
    std::vector<double> oursFigures, plainFigures, ratios;
    std::array<std::vector<double>, StepCount> steps;
    // For an output, each side's phases (ms): to the first byte, first to last byte, last byte to the end.
    std::array<std::array<std::vector<double>, 3>, 2> phases;
    for (int round = 0; round < rounds; ++round)
    {
        double seconds[2] = {0, 0};
        std::size_t bytes[2] = {0, 0};
        const bool plainFirst = (random() & 1) != 0;
        for (int turn = 0; turn < 4; ++turn)
        {
            const bool plain = (turn == 0 || turn == 3) == plainFirst;
            const auto start = Clock::now();
            const Outcome outcome = (plain ? runPlain : ours)(arguments);
            logRun(what, round, plain, start, outcome);
            if (rate && outcome.bytes != LargeOutput)
            {
                std::printf("%s: output lost\n", what);
                return;
            }
            seconds[plain ? 1 : 0] += outcome.seconds;
            bytes[plain ? 1 : 0] += outcome.bytes;
            if (rate)
            {
                auto& side = phases[plain ? 1 : 0];
                side[0].push_back(outcome.firstByte * 1000);
                side[1].push_back((outcome.lastByte - outcome.firstByte) * 1000);
                side[2].push_back((outcome.seconds - outcome.lastByte) * 1000);
            }
            for (int step = 0; !plain && step < StepCount; ++step)
                if (outcome.steps[step] > 0)
                    steps[step].push_back(outcome.steps[step] * 1000);
        }
        double figures[2];
        for (int side = 0; side < 2; ++side)
            figures[side] = rate ? static_cast<double>(bytes[side]) / seconds[side] / (1 << 20)
                                 : seconds[side] / 2 * 1000;
        oursFigures.push_back(figures[0]);
        plainFigures.push_back(figures[1]);
        ratios.push_back(figures[0] / figures[1]);
    }
    auto spread = [](const std::vector<double>& values) {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        return (*high - *low) / median(values);
    };
    const char* unit = rate ? "MiB/s" : "ms";
    std::printf("%-16s %9.1f %-5s (spread %4.1f%%) %9.1f %-5s (spread %4.1f%%) %8.3f (spread %4.1f%%)\n",
                what, median(oursFigures), unit, 100 * spread(oursFigures), median(plainFigures), unit,
                100 * spread(plainFigures), median(ratios), 100 * spread(ratios));
    // Each side's own figure beside the ratio, so that a round far from the others shows which side moved.
    auto list = [](const char* name, const std::vector<double>& values, const char* format) {
        std::printf("%16s %-7s", "", name);
        for (double value : values)
            std::printf(format, value);
        std::printf("\n");
    };
    list("ratios:", ratios, " %7.3f");
    list("ours:", oursFigures, " %7.1f");
    list("plain:", plainFigures, " %7.1f");
    std::printf("%16s load (1 min) %.2f at the start, %.2f at the end\n", "", loadBefore, loadAverage()[0]);
    if (rate)
    {
        for (int side = 0; side < 2; ++side)
            std::printf("%16s %-5s (median ms): first byte %.1f, bytes %.1f, the end %.1f\n", "",
                        side == 0 ? "ours" : "plain", median(phases[side][0]), median(phases[side][1]),
                        median(phases[side][2]));
        return;
    }
    std::printf("%16s ours reached (median ms):", "");
    for (int step = 0; step < StepCount; ++step)
        if (!steps[step].empty())
            std::printf(" %s %.1f,", StepNames[step], median(steps[step]));
    std::printf(" the end %.1f\n", median(oursFigures));
}

} // namespace

int main(int argc, char** argv)
{
    bench::runInOwnHome(argc, argv);
    // Defaults first, so that the caller's own flags (parsed later) win.
    int rounds = 7;
    std::vector<std::string> paired; // empty: every case
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--run-log=", 10) == 0)
        {
            runLog() = std::fopen(argv[i] + 10, "w");
            if (runLog() == nullptr)
            {
                std::fprintf(stderr, "cannot write %s: %s\n", argv[i] + 10, std::strerror(errno));
                return 1;
            }
            std::fprintf(runLog(), "case\tround\tside\tstart_s\tfirst_byte_ms\tlast_byte_ms\tend_ms\n");
        }
        else if (std::strncmp(argv[i], "--paired=", 9) == 0)
        {
            std::string list = argv[i] + 9;
            for (std::size_t start = 0; start <= list.size();)
            {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                if (comma > start)
                    paired.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        }
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    ::signal(SIGPIPE, SIG_IGN);

    const std::map<std::string, Runner> runners{
        {"plain", runPlain}, {"worker", runWorker}, {"helper", runThroughHelper}};
    for (const auto& [name, runner] : runners)
    {
        benchmark::RegisterBenchmark(("session/" + name).c_str(), session, runner, false)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(4);
        benchmark::RegisterBenchmark(("prompted/" + name).c_str(), session, runner, true)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(4);
        if (name == "helper")
            continue; // the output never passes through the helper
        benchmark::RegisterBenchmark(("terminal-output/" + name).c_str(), output, runner, true)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark(("stream/" + name).c_str(), output, runner, false)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    const std::string processors = splitProcessors();
    // Made before any run is timed: plain ssh's first run would count the folder's making.
    groupFolder();
    bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-16s %-8s %12s %12s %8s\n", "case", "ours", "ours", "plain ssh", "ratio");
    auto row = [&](const std::string& what, const std::string& ours, bool rate) {
        // Times in the benchmarks' unit: ms.
        auto figure = [&](const std::string& name) {
            return rate ? reporter.counter(name, "bytes_per_second") : reporter.time(name);
        };
        auto a = figure(what + "/" + ours), b = figure(what + "/plain");
        if (!a || !b || *b <= 0)
            return;
        double scale = rate ? 1.0 / (1 << 20) : 1.0;
        std::printf("%-16s %-8s %9.1f %-2s %9.1f %-2s %8.3f\n", what.c_str(), ours.c_str(), *a * scale,
                    rate ? "MiB/s" : "ms", *b * scale, rate ? "MiB/s" : "ms", *a / *b);
    };
    row("session", "worker", false);
    row("session", "helper", false);
    row("prompted", "worker", false);
    row("prompted", "helper", false);
    row("terminal-output", "worker", true);
    row("stream", "worker", true);

    // A loaded machine spreads the figures: the load says how far to trust them.
    const auto load = loadAverage();
    std::printf(
        "\n%d paired rounds, ours and plain ssh twice each in ABBA order (load %.2f %.2f %.2f; %s):\n",
        rounds, load[0], load[1], load[2], processors.c_str());
    std::printf("%-16s %25s %25s %23s\n", "case", "ours", "plain ssh", "ratio");
    std::mt19937 random(std::random_device{}());
    auto wanted = [&](const std::string& what) {
        return paired.empty() || std::any_of(paired.begin(), paired.end(), [&](const std::string& prefix) {
                   return what.compare(0, prefix.size(), prefix) == 0;
               });
    };
    if (wanted("session -tt"))
        pairedRounds("session -tt", runThroughHelper, login(true, sshd().key(), "true"), false, rounds,
                     random);
    if (wanted("session -T"))
        pairedRounds("session -T", runThroughHelper, login(false, sshd().key(), "true"), false, rounds,
                     random);
    if (wanted("prompted -tt"))
        pairedRounds("prompted -tt", runThroughHelper, login(true, sshd().lockedKey(), "true"), false, rounds,
                     random);
    if (wanted("terminal-output"))
        pairedRounds("terminal-output", runThroughHelper, largeOutput(true), true, rounds, random);
    if (wanted("stream"))
        pairedRounds("stream", runThroughHelper, largeOutput(false), true, rounds, random);
    if (runLog() != nullptr)
        std::fclose(runLog());
    benchmark::Shutdown();
    return 0;
}
