// The sftp run against a real sshd on 127.0.0.1: a recorder stands in for the application and starts the
// transport itself, with the arguments the run asks for.

#include "Collector.hpp"
#include "SlowRelay.hpp"
#include "Sshd.hpp"

#include <OpenSSHWorkerCore/SftpRun.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace
{

using namespace std::chrono_literals;
using worker::testing::makePipe;
using worker::testing::Sshd;

Sshd& sshd()
{
    static Sshd server;
    return server;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// sftp's quoting, as the application writes a path into a batch line.
std::string quoted(const std::string& path)
{
    std::string out = "\"";
    for (char c : path)
    {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Stands in for the application: records the reports and starts the transport as an ssh of its own.
class Recorder : public worker::SftpReports
{
  public:
    explicit Recorder(std::filesystem::path knownHosts) : knownHosts_(std::move(knownHosts)) {}
    ~Recorder() override
    {
        if (ssh_ > 0)
            ::waitpid(ssh_, nullptr, 0);
    }

    void reportConnected() override { add("connected"); }
    void reportExit(std::int64_t status) override { add("exit " + std::to_string(status)); }
    void reportLogWithLevel(std::int64_t level, std::string content) override
    {
        if (level == 1)
            add("fatal " + content);
    }
    void connectHostWithFin(velk::UniqueFd fin, velk::UniqueFd fout, velk::UniqueFd ferr,
                            std::vector<std::string> args, std::map<std::string, std::string>) override
    {
        std::vector<std::string> argv{"ssh",
                                      "-i",
                                      sshd().key().string(),
                                      "-oUserKnownHostsFile=" + knownHosts_.string(),
                                      "-oBatchMode=yes",
                                      "-oIdentitiesOnly=yes"};
        argv.insert(argv.end(), args.begin(), args.end());
        {
            std::lock_guard lock(mutex_);
            transportArgs_ = args;
        }
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fin.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, fout.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, ferr.get(), 2);
        posix_spawnp(&ssh_, "ssh", &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    void reportInitializeWithFilePath(std::string, std::int64_t type) override
    {
        {
            std::lock_guard lock(mutex_);
            commandTransferred_ = 0;
        }
        add("initialize " + std::to_string(type));
    }
    void reportFinalizeWithCommand(std::int64_t command, bool result) override
    {
        add("finalize " + std::to_string(command) + (result ? " ok" : " failed"));
    }
    void reportIncreaseWithTotalSize(std::uint64_t totalSize) override
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(commandTransferred_, 0) << "a total arrives before the command's first byte";
        total_ += totalSize;
        increases_++;
    }
    void reportStartProgressWithFilePath(std::string, std::int64_t, std::int64_t offset) override
    {
        std::lock_guard lock(mutex_);
        offsets_ += offset;
    }
    void reportUpdateProgressWithTransferred(std::int64_t transferred, std::int64_t) override
    {
        std::lock_guard lock(mutex_);
        transferred_ += transferred;
        commandTransferred_ += transferred;
        changed_.notify_all();
    }
    void reportStopProgress() override {}

    // Whether the transport's ssh is still running (not reaped by this call when it is).
    bool transportRunning()
    {
        std::lock_guard lock(mutex_);
        return ssh_ > 0 && ::waitpid(ssh_, nullptr, WNOHANG) == 0;
    }
    void killTransport()
    {
        std::lock_guard lock(mutex_);
        if (ssh_ > 0)
            ::kill(ssh_, SIGKILL);
    }

    bool waitFor(const std::string& event)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, worker::testing::Patience, [&] {
            return std::find(events_.begin(), events_.end(), event) != events_.end();
        });
    }
    bool waitTransferred(std::int64_t atLeast)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, worker::testing::Patience, [&] { return transferred_ >= atLeast; });
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::int64_t transferred()
    {
        std::lock_guard lock(mutex_);
        return transferred_;
    }
    std::uint64_t total()
    {
        std::lock_guard lock(mutex_);
        return total_;
    }
    int increases()
    {
        std::lock_guard lock(mutex_);
        return increases_;
    }
    std::int64_t offsets()
    {
        std::lock_guard lock(mutex_);
        return offsets_;
    }
    std::vector<std::string> transportArgs()
    {
        std::lock_guard lock(mutex_);
        return transportArgs_;
    }

  private:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::filesystem::path knownHosts_;
    pid_t ssh_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::string> transportArgs_;
    std::int64_t transferred_ = 0;
    std::int64_t commandTransferred_ = 0;
    std::int64_t offsets_ = 0;
    std::uint64_t total_ = 0;
    int increases_ = 0;
};

class SftpRunTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velk-sftp-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::filesystem::create_directories(folder_ / "remote");
        std::filesystem::create_directories(folder_ / "local");
        writeFile(folder_ / "known_hosts", sshd().knownHostsLine());
        recorder_ = std::make_shared<Recorder>(folder_ / "known_hosts");
    }
    void TearDown() override
    {
        run_.reset();
        recorder_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // Starts a run and hands it the batch lines; the write end stays open until finish().
    void start(const std::string& lines, int port = sshd().port())
    {
        auto [in, inWrite] = makePipe();
        auto [out, outWrite] = makePipe();
        auto [err, errWrite] = makePipe();
        worker::RunRequest request{{"-P", std::to_string(port), sshd().destination() + ":"},
                                   std::move(in),
                                   std::move(outWrite),
                                   std::move(errWrite),
                                   {},
                                   {}};
        auto run = worker::SftpRun::start(std::move(request), recorder_);
        ASSERT_TRUE(run) << run.error().description();
        run_ = std::move(*run);
        batch_ = std::move(inWrite);
        ASSERT_TRUE(recorder_->waitFor("connected"));
        ASSERT_EQ(::write(batch_.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    void finish(std::int64_t status)
    {
        ASSERT_TRUE(recorder_->waitFor("exit " + std::to_string(status)))
            << ::testing::PrintToString(recorder_->events());
        ASSERT_TRUE(run_->waitFinished(worker::testing::Patience));
        batch_.reset();
    }

    std::filesystem::path remote() const { return folder_ / "remote"; }
    std::filesystem::path local() const { return folder_ / "local"; }

    std::filesystem::path folder_;
    std::shared_ptr<Recorder> recorder_;
    std::unique_ptr<worker::SftpRun> run_;
    velk::UniqueFd batch_;
};

TEST_F(SftpRunTest, GetAndPutAreByteExactAndEveryByteIsReported)
{
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 123, 1);
    writeFile(remote() / "data.bin", bytes);
    start("get -R " + quoted((remote() / "data.bin").string()) + " " + quoted(local().string()) + "\n" +
          "put -R " + quoted((local() / "data.bin").string()) + " " +
          quoted((remote() / "back.bin").string()) + "\nbye\n");
    finish(0);
    EXPECT_EQ(readFile(local() / "data.bin"), bytes);
    EXPECT_EQ(readFile(remote() / "back.bin"), bytes);
    EXPECT_EQ(recorder_->total(), 2 * bytes.size());
    EXPECT_EQ(recorder_->transferred(), static_cast<std::int64_t>(2 * bytes.size()));
    EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"connected", "initialize 0", "finalize 6 ok",
                                                             "initialize 0", "finalize 16 ok", "exit 0"}));
    // What the real sftp gives its ssh: forwardings off, the port, the user, the subsystem.
    auto args = recorder_->transportArgs();
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"-s", "--", "127.0.0.1", "sftp"}));
    EXPECT_NE(std::find(args.begin(), args.end(), "-oClearAllForwardings yes"), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "-obatchmode yes"), args.end());
}

TEST_F(SftpRunTest, FolderTreesGoBothWaysWithTheirTotalFirst)
{
    std::filesystem::create_directories(remote() / "tree" / "a" / "b");
    std::filesystem::create_directories(remote() / "tree" / "empty");
    writeFile(remote() / "tree" / "top.txt", "top");
    writeFile(remote() / "tree" / "a" / "mid.bin", randomBytes(300000, 2));
    writeFile(remote() / "tree" / "a" / "b" / "deep.bin", randomBytes(70000, 3));
    start("get -R " + quoted((remote() / "tree").string()) + " " + quoted(local().string()) + "\nput -R " +
          quoted((local() / "tree").string()) + " " + quoted((remote() / "copy").string()) + "\nbye\n");
    finish(0);
    for (const char* file : {"top.txt", "a/mid.bin", "a/b/deep.bin"})
    {
        EXPECT_EQ(readFile(local() / "tree" / file), readFile(remote() / "tree" / file)) << file;
        EXPECT_EQ(readFile(remote() / "copy" / file), readFile(remote() / "tree" / file)) << file;
    }
    EXPECT_TRUE(std::filesystem::is_directory(local() / "tree" / "empty"));
    EXPECT_TRUE(std::filesystem::is_directory(remote() / "copy" / "empty"));
    EXPECT_EQ(recorder_->total(), 2u * (3 + 300000 + 70000));
    EXPECT_EQ(recorder_->increases(), 2);
    EXPECT_EQ(recorder_->transferred(), 2 * (3 + 300000 + 70000));
    EXPECT_EQ(recorder_->events()[1], "initialize 1");
}

TEST_F(SftpRunTest, AContinuedGetStartsAtThePartialSizeAndReportsNoTotal)
{
    const std::string bytes = randomBytes(1024 * 1024, 4);
    writeFile(remote() / "part.bin", bytes);
    writeFile(local() / "part.bin", bytes.substr(0, 400000));
    writeFile(local() / "up.bin", bytes);
    writeFile(remote() / "up.bin", bytes.substr(0, 250000));
    start("get -aR " + quoted((remote() / "part.bin").string()) + " " + quoted(local().string()) +
          "\nput -aR " + quoted((local() / "up.bin").string()) + " " +
          quoted((remote() / "up.bin").string()) + "\nbye\n");
    finish(0);
    EXPECT_EQ(readFile(local() / "part.bin"), bytes);
    EXPECT_EQ(readFile(remote() / "up.bin"), bytes);
    EXPECT_EQ(recorder_->increases(), 0);
    EXPECT_EQ(recorder_->offsets(), 400000 + 250000);
    EXPECT_EQ(recorder_->transferred(), static_cast<std::int64_t>(2 * bytes.size() - 400000 - 250000));
}

TEST_F(SftpRunTest, AFailedGetOrPutFailsTheRun)
{
    struct Case
    {
        std::string line;
        std::string finalize;
    };
    for (const Case& c :
         {Case{"get -R \"" + (remote() / "missing").string() + "\" \"" + local().string() + "\"",
               "finalize 6 failed"},
          Case{"put -R \"" + (local() / "missing").string() + "\" \"" + remote().string() + "\"",
               "finalize 16 failed"}})
    {
        SetUp();
        start(c.line + "\nbye\n");
        finish(1);
        auto events = recorder_->events();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[events.size() - 3], c.finalize) << c.line;
        EXPECT_EQ(events[events.size() - 2].rfind("fatal ", 0), 0u) << c.line;
        TearDown();
    }
}

TEST_F(SftpRunTest, NamesArriveAsThemselvesAndRunNothingLocally)
{
    // sftp would glob "*", run "!…" as a local command and read a leading "-" as a flag.
    const std::vector<std::string> names{"quote\"d",    "!touch pwned", "star*",
                                         "two  blanks", "-dash",        "back\\slash"};
    std::string lines;
    for (const auto& name : names)
    {
        writeFile(remote() / name, name);
        lines += "get -R " + quoted((remote() / name).string()) + " " + quoted(local().string()) + "\n";
    }
    writeFile(remote() / "starry", "not me");
    start(lines + "bye\n");
    finish(0);
    for (const auto& name : names)
        EXPECT_EQ(readFile(local() / name), name) << name;
    EXPECT_FALSE(std::filesystem::exists(local() / "starry"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(SftpRunTest, TerminateEndsCleanlyLeavingAnExactPrefix)
{
    const std::string bytes = randomBytes(64 * 1024 * 1024, 5);
    writeFile(remote() / "big.bin", bytes);
    start("get -R " + quoted((remote() / "big.bin").string()) + " " + quoted(local().string()) + "\n");
    ASSERT_TRUE(recorder_->waitTransferred(1));
    run_->terminate();
    finish(0);
    std::string partial = readFile(local() / "big.bin");
    EXPECT_EQ(partial, bytes.substr(0, partial.size()));
    EXPECT_EQ(recorder_->transferred(), static_cast<std::int64_t>(partial.size()));
}

// Over a slow link the server still has replies on their way when the run stops, and ssh waits for
// them: the run ends all the same, without waiting for its transport (the application ends that one).
TEST_F(SftpRunTest, TerminateDoesNotWaitForATransportStillReceiving)
{
    worker::testing::SlowRelay relay(sshd().port(), 512 * 1024);
    const std::string line = sshd().knownHostsLine();
    writeFile(folder_ / "known_hosts",
              "[127.0.0.1]:" + std::to_string(relay.port()) + line.substr(line.find(' ')));
    const std::string bytes = randomBytes(16 * 1024 * 1024, 6);
    writeFile(remote() / "big.bin", bytes);
    start("get " + quoted((remote() / "big.bin").string()) + " " + quoted(local().string()) + "\n",
          relay.port());
    ASSERT_TRUE(recorder_->waitTransferred(1));
    run_->terminate();
    finish(0);
    EXPECT_TRUE(recorder_->transportRunning()) << "the run waited for its transport to end";
    recorder_->killTransport();
    std::string partial = readFile(local() / "big.bin");
    EXPECT_EQ(partial, bytes.substr(0, partial.size()));
    EXPECT_LT(partial.size(), bytes.size());
}

TEST(SftpBatchLine, ReadsQuotingAsSftpDoes)
{
    struct Case
    {
        std::string line;
        std::string verb;
        std::string flags;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases{
        {"get -R \"a b\" \"c\"", "get", "R", {"a b", "c"}},
        {"put -aR 'x\"y' z\\ w", "put", "aR", {"x\"y", "z w"}},
        {"get -R \"-dash\" \"d\"", "get", "R", {"-dash", "d"}},
        {"get \"q\\\"uote\" .", "get", "", {"q\"uote", "."}},
        {"  bye  ", "bye", "", {}},
    };
    for (const auto& c : cases)
    {
        auto parsed = worker::parseBatchLine(c.line);
        ASSERT_TRUE(parsed) << c.line;
        EXPECT_EQ(parsed->verb, c.verb) << c.line;
        EXPECT_EQ(parsed->flags, c.flags) << c.line;
        EXPECT_EQ(parsed->args, c.args) << c.line;
    }
    EXPECT_FALSE(worker::parseBatchLine("get \"open"));
    EXPECT_FALSE(worker::parseBatchLine(std::string("get a\0b", 7)));
}

TEST(SftpBatchLine, TransportArgumentsAreThoseOfTheRealSftp)
{
    auto args =
        worker::sftpTransportArguments({"-C", "-F", "/c", "-v", "-o", "User=x", "-P", "2200", "me@[::1]:"});
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (std::vector<std::string>{"-oForwardX11 no", "-oPermitLocalCommand no",
                                               "-oClearAllForwardings yes", "-oForwardAgent no", "-C", "-F",
                                               "/c", "-v", "-o", "User=x", "-oPort 2200", "-l", "me", "-s",
                                               "--", "::1", "sftp"}));
    EXPECT_FALSE(worker::sftpTransportArguments({"-X", "host:"}));
    EXPECT_FALSE(worker::sftpTransportArguments({"-oProxyCommand=x", "-host:"}));
    EXPECT_FALSE(worker::sftpTransportArguments({"host:", "extra"}));
}

} // namespace
