// Transfers as the application runs them: a TransferTask launches the real sftp worker through the real
// helper; the worker asks for its transport, which the responder starts as an ssh worker against a
// throwaway sshd on 127.0.0.1. The transport's prompts are answered by the scripted presenter; failure
// notices reach the recording backend.

#include "NoKeychain.hpp"
#include "ScriptedPresenter.hpp"

#include "../support/SessionsSupport.hpp"
#include "SlowRelay.hpp"
#include "Sshd.hpp"

#include <VelkTransfersCore/TransferActivity.hpp>
#include <VelkTransfersCore/TransferManager.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Security/Keychain.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/VelkNotifications.hpp>
#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkSessions/AskInput.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace
{

using namespace velk::transfers;
namespace fs = std::filesystem;
using sessions::test::HelperBundle;
using worker::testing::Sshd;
using namespace velk::sessions;

// A function-local static, so the first test to call it starts the server and every later test in
// the process reuses the same server, port, user and keys; its destructor runs only at process
// exit.
Sshd& sshd()
{
    static Sshd server;
    return server;
}

// Whole buffers, not a character at a time: the files compared here are up to 128 MiB, and the test
// sources are built without optimisation.
std::string readFile(const fs::path& path)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened, such as a /proc entry
    // whose process has already gone, inserts nothing and reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Moving the string out of the rvalue stream takes its buffer rather than copying up to 128
    // MiB again.
    return std::move(bytes).str();
}

// The same seed always gives the same bytes, so a file can be rebuilt or compared run to run.
// Bytes are written eight at a time, so the last size % 8 bytes stay zero: 3 MiB + 7 leaves seven
// zero bytes at the end, while 100000 leaves none.
void writeRandom(const fs::path& path, std::size_t size, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    // Testing i + 8 <= size rather than i < size keeps the eight-byte copy inside the string when
    // the size is not a multiple of eight.
    for (std::size_t i = 0; i + 8 <= size; i += 8)
    {
        auto v = random();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    // Inserting a std::string writes all of its size() bytes, including the embedded zeros.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The helper's children whose command line holds `word`.
std::vector<pid_t> workers(pid_t helper, const std::string& word)
{
    std::vector<pid_t> found;
    for (pid_t child : e2e::childrenOf(helper))
    {
        // cmdline holds the arguments separated by NUL bytes. A child that exits between the
        // listing and this read gives an empty string and is not matched.
        std::string cmdline = readFile(fs::path("/proc") / std::to_string(child) / "cmdline");
        // Turning each NUL into a space lets a pattern span arguments, as "io.velkssh.openssh
        // sftp" does in the kill test.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(word) != std::string::npos)
            found.push_back(child);
    }
    return found;
}

// Each test gets its own data folder, ssh folder, helper bundle and transfer list. The
// process-wide notification backend and default keychain are set here and cleared again in
// TearDown.
class TransferEndToEnd : public testing::Test
{
  protected:
    void SetUp() override
    {
        // XDG_DATA_HOME is set first, so every later step in SetUp sees the throwaway folder.
        data_ = e2e::makeTemporaryFolder("velk-data");
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
        ssh_ = e2e::makeGroupSshFolder(data_);
        // Both the plain key and the passphrase-locked key are installed under their own file
        // names; useKey chooses which one the profile names.
        for (const auto& key : {sshd().key(), sshd().lockedKey()})
            e2e::installPrivateKey(ssh_, key, key.filename().string());
        // With the server's host key already known, no host-key prompt appears unless a test
        // deletes this file.
        std::ofstream(ssh_ / "known_hosts") << sshd().knownHostsLine();
        useKey(sshd().key().filename());

        remote_ = data_ / "remote";
        local_ = data_ / "local";
        fs::create_directories(remote_);
        fs::create_directories(local_);
        // Passing nullptr here clears any profile lookup an earlier test left set.
        setProfileLookup(nullptr);
        // Failure notices go to the recording backend, which notices() reads.
        velk::app::VelkNotifications::shared().setBackend(notifications_);
        security::setDefaultKeychain(std::make_shared<::sessions::test::NoKeychain>());
        // The bundle also receives the worker, askpass and login programs. Its constructor points
        // XDG_RUNTIME_DIR at a private folder.
        bundle_ = std::make_unique<HelperBundle>(
            std::vector<const char*>{VELK_TEST_WORKER, VELK_TEST_ASKPASS, VELK_TEST_LOGIN});
        // A fatal failure in SetUp skips the test body; TearDown still runs.
        ASSERT_TRUE(bundle_->start());
        // The list is kept in Transfers.plist inside the data folder. The quit test reopens this
        // same file with a second manager built the same way.
        manager_ = TransferManager::create(data_ / "Transfers.plist", [this](TransferModel model) {
            return TransferTask::create(std::move(model), data_ / "logs");
        });
    }
    // Order matters: tasks go with the manager, the main queue drains, the helper is stopped, then
    // the global hooks are cleared and the folders removed.
    void TearDown() override
    {
        manager_.reset();
        // The tasks' last main-queue work comes from their own queues with no signal after it: a short
        // run of the main queue lets it finish before the helper goes.
        dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(50));
        bundle_.reset();
        velk::app::VelkNotifications::shared().setBackend(nullptr);
        security::setDefaultKeychain(nullptr);
        std::error_code ignored;
        fs::remove_all(data_, ignored);
    }

    // The default port is evaluated at each call; the stalled-link test passes the relay's port
    // instead.
    void useKey(const fs::path& name, int port = sshd().port())
    {
        velk::profiles::SFTPParameterBuilder builder;
        // The key is looked up under privatekey inside the group ssh folder, the same place the
        // stored-profile test installs into.
        builder.identityFile((ssh_ / "privatekey" / name).string());
        builder.append("-v", true);
        builder.destination(sshd().user(), std::string("127.0.0.1"), port);
        // The name "fixture" is what the host-key test expects to see in the prompt's header.
        profile_.name = "fixture";
        profile_.xpcParams = builder.xpcParams();
        profile_.command = builder.command();
    }
    // Only the titles are returned, in delivery order, so tests can compare them against the
    // localized failure titles.
    std::vector<std::string> notices() const
    {
        std::vector<std::string> titles;
        for (const auto& delivery : notifications_->deliveries())
            titles.push_back(delivery.content.title);
        return titles;
    }
    // The next prompt the transport shows, while the task runs.
    std::shared_ptr<sessions::test::ScriptedDialog> nextDialog(const TransferTask& task, std::size_t seen)
    {
        dispatch::runMainUntil(
            [&] {
                return presenter->dialogs.size() > seen || task.state.value() == TransferState::notRunning;
            },
            e2e::Patience);
        return presenter->dialogs.size() > seen ? presenter->dialogs[seen] : nullptr;
    }
    // Answers a yes/no host-key prompt, whichever form its dialog has.
    static void answerHostKey(sessions::test::ScriptedDialog& dialog, bool yes)
    {
        if (dialog.text(userNotificationKeys::TextFieldTitles) == "<none>")
            dialog.respond(yes ? userNotificationFlags::AlternateResponse
                               : userNotificationFlags::DefaultResponse);
        else
            dialog.respond(userNotificationFlags::DefaultResponse, yes ? "yes" : "no");
    }

    // Runs the task until its run has ended.
    bool runToEnd(TransferTask& task, bool resume)
    {
        // Returns false only when the task is still notRunning right after start, or when the run
        // outlasts e2e::Patience. A run that fails still returns true, so callers check
        // progressMessage.
        task.start(resume);
        if (task.state.value() == TransferState::notRunning)
            return false;
        return dispatch::runMainUntil([&] { return task.state.value() == TransferState::notRunning; },
                                      e2e::Patience);
    }
    // Workers exit asynchronously, so this polls. The pattern matches both the sftp worker and the
    // ssh transport worker started under the helper.
    bool noWorkerLeft()
    {
        return dispatch::runMainUntil(
            [&] { return workers(bundle_->helper(), "io.velkssh.openssh").empty(); }, e2e::Patience);
    }
    // With an empty reason this gives the fixed part of the message. Tests use
    // rfind(errorText(""), 0) == 0 to check that the message begins with it, whatever reason
    // follows.
    static std::string errorText(const std::string& reason)
    {
        return velk::app::formatString(velk::app::LocalizedStrings::transferProgressError(), {reason});
    }

    // The server runs on this machine, so remote_ is an ordinary local folder, and remote paths
    // are its paths as strings.
    fs::path data_, ssh_, remote_, local_;
    TransferProfileFields profile_;
    sessions::test::ScopedPresenter presenter;
    // This is created when the fixture is constructed, before SetUp hands it to VelkNotifications.
    std::shared_ptr<velk::app::RecordingNotificationBackend> notifications_ =
        std::make_shared<velk::app::RecordingNotificationBackend>();
    std::unique_ptr<HelperBundle> bundle_;
    std::shared_ptr<TransferManager> manager_;
};

TEST_F(TransferEndToEnd, GetAndPutAreByteExactAndLeaveNoPackage)
{
    // An odd size (3 MiB + 7) means the last chunk is not full, and the byte count check below is
    // exact.
    writeRandom(remote_ / "data.bin", 3 * 1024 * 1024 + 7, 1);
    auto download = manager_->addTask(profile_, local_, (remote_ / "data.bin").string(), true);
    ASSERT_TRUE(runToEnd(*download, false));
    EXPECT_EQ(download->progressMessage.value(), download->model().completionMessage())
        << download->progressMessage.value();
    EXPECT_EQ(readFile(local_ / "data.bin"), readFile(remote_ / "data.bin"));
    // The .velkdown package holds an unfinished download; a finished one must leave none behind.
    EXPECT_FALSE(fs::exists(local_ / "data.bin.velkdown"));
    EXPECT_EQ(download->model().downloadPath, (local_ / "data.bin").string());
    EXPECT_EQ(download->model().progressBytesSoFar, 3 * 1024 * 1024 + 7);

    auto upload = manager_->addTask(profile_, local_ / "data.bin", (remote_ / "back.bin").string(), false);
    ASSERT_TRUE(runToEnd(*upload, false));
    EXPECT_EQ(upload->progressMessage.value(), upload->model().completionMessage());
    EXPECT_EQ(readFile(remote_ / "back.bin"), readFile(remote_ / "data.bin"));
    EXPECT_TRUE(noWorkerLeft());
    // Successful runs raise no notices.
    EXPECT_TRUE(notices().empty());
}

TEST_F(TransferEndToEnd, AFolderTreeComesWhole)
{
    fs::create_directories(remote_ / "tree" / "a" / "b");
    writeRandom(remote_ / "tree" / "one.bin", 100000, 2);
    writeRandom(remote_ / "tree" / "a" / "b" / "two.bin", 300000, 3);
    auto task = manager_->addTask(profile_, local_, (remote_ / "tree").string(), true);
    ASSERT_TRUE(runToEnd(*task, false));
    EXPECT_EQ(task->progressMessage.value(), task->model().completionMessage());
    EXPECT_EQ(task->model().fileType, TransferModel::FileType::folder);
    EXPECT_EQ(readFile(local_ / "tree" / "a" / "b" / "two.bin"),
              readFile(remote_ / "tree" / "a" / "b" / "two.bin"));
    EXPECT_EQ(readFile(local_ / "tree" / "one.bin"), readFile(remote_ / "tree" / "one.bin"));
}

TEST_F(TransferEndToEnd, AKilledWorkerFailsTheRunAndResumeContinuesToTheSameBytes)
{
    // At 128 MiB the run is still going when the worker is killed a moment later.
    writeRandom(remote_ / "big.bin", 128 * 1024 * 1024, 4);
    auto task = manager_->addTask(profile_, local_, (remote_ / "big.bin").string(), true);
    task->start(false);
    // Waiting for the first bytes makes the kill land mid-transfer, so a partial file exists.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return task->model().progressBytesSoFar > 0; }, e2e::Patience));
    // Only workers whose command line includes "sftp" are killed; the transport's ssh worker is
    // left for the run to clean up.
    for (pid_t worker : workers(bundle_->helper(), "io.velkssh.openssh sftp"))
        ::kill(worker, SIGKILL);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return task->state.value() == TransferState::notRunning; },
                                       e2e::Patience));
    EXPECT_EQ(task->progressMessage.value().rfind(errorText(""), 0), 0u) << task->progressMessage.value();
    EXPECT_EQ(notices().size(), 1u);
    // The partial file sits at localURL, which is where the resumed run continues from.
    const auto partial = fs::file_size(task->model().localURL);
    EXPECT_LT(partial, fs::file_size(remote_ / "big.bin"));

    ASSERT_TRUE(runToEnd(*task, true));
    EXPECT_EQ(task->progressMessage.value(), task->model().completionMessage())
        << task->progressMessage.value();
    EXPECT_EQ(readFile(local_ / "big.bin"), readFile(remote_ / "big.bin"));
    EXPECT_TRUE(noWorkerLeft());
}

TEST_F(TransferEndToEnd, StopEndsEveryProcessAndResumeFinishes)
{
    writeRandom(remote_ / "big.bin", 128 * 1024 * 1024, 5);
    auto task = manager_->addTask(profile_, local_, (remote_ / "big.bin").string(), true);
    task->start(false);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return task->model().progressBytesSoFar > 0; }, e2e::Patience));
    // pause() on the progress is what the list's Stop does.
    task->progress()->pause(); // the list's Stop
    ASSERT_TRUE(dispatch::runMainUntil([&] { return task->state.value() == TransferState::notRunning; },
                                       e2e::Patience));
    const std::string stopped = task->progressMessage.value();
    // A stop ends with " — stopped" and is not reported as a failure, so no notice is raised.
    EXPECT_NE(stopped.find(" — stopped"), std::string::npos) << stopped;
    EXPECT_TRUE(noWorkerLeft());
    EXPECT_TRUE(notices().empty());

    ASSERT_TRUE(runToEnd(*task, true));
    EXPECT_EQ(task->progressMessage.value(), task->model().completionMessage())
        << task->progressMessage.value();
    EXPECT_EQ(readFile(local_ / "big.bin"), readFile(remote_ / "big.bin"));
}

// The ssh processes whose command line names this port, wherever they were reparented.
std::vector<pid_t> sshProcessesFor(int port)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec))
    {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries are process folders; names such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = readFile(entry.path() / "cmdline");
        std::vector<std::string> words;
        // The split is on NUL, and a trailing NUL adds no empty word. For example, "ssh\0-p\0"
        // plus a port gives "ssh", "-p" and the port.
        for (std::size_t start = 0, end; start < cmdline.size(); start = end + 1)
        {
            end = cmdline.find('\0', start);
            if (end == std::string::npos)
                end = cmdline.size();
            words.push_back(cmdline.substr(start, end - start));
        }
        // argv[0] must be named ssh, and some argument must equal the port exactly; a joined
        // "-p40123" would not match.
        if (!words.empty() && fs::path(words.front()).filename() == "ssh" &&
            std::find(words.begin(), words.end(), std::to_string(port)) != words.end())
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

// Over a slow link whose far end stops answering as the transfer is stopped (ssh would wait for it for
// ever): Stop ends the run all the same, every time, with nothing of it left running, and the stopped
// parts add up to the file.
TEST_F(TransferEndToEnd, StopOverAStalledLinkEndsTheRunEveryTimeAndResumeFinishes)
{
    worker::testing::SlowRelay relay(sshd().port(), 2 * 1024 * 1024);
    const std::string line = sshd().knownHostsLine();
    std::ofstream(ssh_ / "known_hosts", std::ios::app)
        << "[127.0.0.1]:" << relay.port() << line.substr(line.find(' '));
    useKey(sshd().key().filename(), relay.port());
    writeRandom(remote_ / "slow.bin", 24 * 1024 * 1024, 8);
    auto task = manager_->addTask(profile_, local_, (remote_ / "slow.bin").string(), true);

    // The longest Stop across all rounds is written to the test report by RecordProperty below.
    std::chrono::milliseconds slowest{0};
    for (int round = 0; round < 10; ++round)
    {
        // Each round must move the count beyond where the last one stopped. Only round 0 starts
        // fresh; later rounds resume.
        const auto before = task->model().progressBytesSoFar;
        task->start(round > 0);
        ASSERT_TRUE(
            dispatch::runMainUntil([&] { return task->model().progressBytesSoFar > before; }, e2e::Patience))
            << "round " << round << ": " << task->progressMessage.value();
        // The link is stalled before Stop is asked, so the stop has to end the run while the far
        // end does not answer.
        relay.stall(true);
        const auto asked = std::chrono::steady_clock::now();
        task->progress()->pause(); // the list's Stop
        // Stop must finish within 5 s here, not within e2e::Patience.
        ASSERT_TRUE(dispatch::runMainUntil([&] { return task->state.value() == TransferState::notRunning; },
                                           std::chrono::seconds(5)))
            << "round " << round << ": the stopped run went on: " << task->progressMessage.value();
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked));
        const std::string stopped = task->progressMessage.value();
        EXPECT_NE(stopped.find(" — stopped"), std::string::npos) << "round " << round << ": " << stopped;
        EXPECT_TRUE(noWorkerLeft()) << "round " << round;
        // Both the helper's workers and the transport's ssh, wherever it was reparented, must be
        // gone before the link is unstalled.
        EXPECT_TRUE(
            dispatch::runMainUntil([&] { return sshProcessesFor(relay.port()).empty(); }, e2e::Patience))
            << "round " << round << ": the transport's ssh is still running";
        relay.stall(false);
    }
    RecordProperty("slowest_stop_ms", static_cast<int>(slowest.count()));
    EXPECT_TRUE(notices().empty());

    // Resume continues over the same link to the same bytes.
    ASSERT_TRUE(runToEnd(*task, true));
    EXPECT_EQ(task->progressMessage.value(), task->model().completionMessage())
        << task->progressMessage.value();
    EXPECT_TRUE(readFile(local_ / "slow.bin") == readFile(remote_ / "slow.bin"));
}

TEST_F(TransferEndToEnd, QuitSavesARunningDownloadAndTheNextStartResumesItToTheSameBytes)
{
    writeRandom(remote_ / "big.bin", 128 * 1024 * 1024, 6);
    auto task = manager_->addTask(profile_, local_, (remote_ / "big.bin").string(), true);
    // The identifier is kept so the reloaded task can be shown to be the same transfer.
    const auto identifier = task->model().identifier;
    task->start(false);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return task->model().progressBytesSoFar > 0; }, e2e::Patience));

    // Quit: the list is saved with the run stopped, and the application goes (its list with it) while
    // the worker ends.
    ASSERT_TRUE(manager_->save(true));
    // The test still holds the task, so its state can be watched after the manager is gone.
    manager_.reset();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return task->state.value() == TransferState::notRunning; },
                                       e2e::Patience));
    EXPECT_TRUE(noWorkerLeft());
    // The package path is taken before the task is released; its Info.plist is what keeps the
    // stopped run for the next start.
    const auto package = task->model().packageURL();
    task.reset();
    ASSERT_TRUE(fs::exists(package / "Info.plist"));

    // The next start reads the list back: the same transfer, stopped part-way, resumes to the end.
    manager_ = TransferManager::create(data_ / "Transfers.plist", [this](TransferModel model) {
        return TransferTask::create(std::move(model), data_ / "logs");
    });
    ASSERT_EQ(manager_->tasks().size(), 1u);
    auto again = manager_->tasks().front();
    EXPECT_EQ(again->model().identifier, identifier);
    EXPECT_EQ(again->state.value(), TransferState::notRunning);
    EXPECT_NE(again->progressMessage.value().find(" \u2014 stopped"), std::string::npos)
        << again->progressMessage.value();
    const auto partial = fs::file_size(again->model().localURL);
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, fs::file_size(remote_ / "big.bin"));
    ASSERT_TRUE(runToEnd(*again, true));
    EXPECT_EQ(again->progressMessage.value(), again->model().completionMessage())
        << again->progressMessage.value();
    EXPECT_TRUE(readFile(local_ / "big.bin") == readFile(remote_ / "big.bin"));
    // The package is removed once the resumed download completes.
    EXPECT_FALSE(fs::exists(package));
    EXPECT_TRUE(notices().empty());
}

TEST_F(TransferEndToEnd, AStoredProfilesOwnSftpArgumentsReachTheHost)
{
    // The profile as the hosts list keeps it, with the key named as its editor names it: the tab hands
    // it to the list as it is.
    auto stack = velk::profiles::ProfileStack::open(data_ / "store" / "VelkSSH.sqlite");
    ASSERT_TRUE(stack);
    auto context = (*stack)->viewContext();
    auto profile = velk::profiles::Profile::insert(*context);
    profile->setName("stored");
    profile->setAddress("127.0.0.1");
    profile->setPort(sshd().port());
    profile->setUser(sshd().user());
    profile->setPrivateKeyName(sshd().key().filename().string());
    ASSERT_TRUE(context->save());
    // The application's folder is found once per process: when an earlier test found it, its key and
    // known host go there too.
    const auto& group = velk::profiles::AppGroupContainer::shared();
    fs::create_directories(group.privateKeyURL());
    std::error_code ignored;
    fs::remove(group.privateKeyURL() / sshd().key().filename(), ignored);
    // The parent of the privatekey folder is passed in, matching the layout useKey expects under
    // ssh_.
    e2e::installPrivateKey(group.privateKeyURL().parent_path(), sshd().key(),
                           sshd().key().filename().string());
    // The file is overwritten, so it holds only this server's host line.
    std::ofstream(group.knownHostsURL()) << sshd().knownHostsLine();

    writeRandom(remote_ / "from-profile.bin", 1024 * 1024 + 3, 7);
    auto download = manager_->addTask(*profile, local_, (remote_ / "from-profile.bin").string(), true);
    // The profile form of addTask can fail, and its error is shown when it does.
    ASSERT_TRUE(download) << download.error().description();
    EXPECT_EQ((*download)->model().hostName, "stored");
    ASSERT_TRUE(runToEnd(**download, false)) << (*download)->progressMessage.value();
    EXPECT_EQ((*download)->progressMessage.value(), (*download)->model().completionMessage())
        << (*download)->progressMessage.value();
    EXPECT_TRUE(readFile(local_ / "from-profile.bin") == readFile(remote_ / "from-profile.bin"));

    auto upload =
        manager_->addTask(*profile, local_ / "from-profile.bin", (remote_ / "again.bin").string(), false);
    ASSERT_TRUE(upload) << upload.error().description();
    ASSERT_TRUE(runToEnd(**upload, false)) << (*upload)->progressMessage.value();
    EXPECT_TRUE(readFile(remote_ / "again.bin") == readFile(remote_ / "from-profile.bin"));
    // The key and the host are both known, so no prompt is expected.
    EXPECT_TRUE(presenter->dialogs.empty());
    EXPECT_TRUE(noWorkerLeft());
}

TEST_F(TransferEndToEnd, AMissingFileOrARefusedUploadFailsWithANotice)
{
    // A remote path that does not exist still starts a run, which then ends with the error text.
    auto missing = manager_->addTask(profile_, local_, (remote_ / "missing").string(), true);
    ASSERT_TRUE(runToEnd(*missing, false));
    EXPECT_EQ(missing->progressMessage.value().rfind(errorText(""), 0), 0u)
        << missing->progressMessage.value();

    // The server refuses to create a file in a folder that does not exist (whoever the tests run as).
    velk::test::writeFile(local_ / "up.txt", "text");
    auto refused =
        manager_->addTask(profile_, local_ / "up.txt", (remote_ / "no" / "such" / "up.txt").string(), false);
    ASSERT_TRUE(runToEnd(*refused, false));
    EXPECT_EQ(refused->progressMessage.value().rfind(errorText(""), 0), 0u)
        << refused->progressMessage.value();
    // Notices arrive in run order: download first, then upload.
    EXPECT_EQ(notices(),
              (std::vector<std::string>{velk::app::LocalizedStrings::commonNotificationDownloadFailed(),
                                        velk::app::LocalizedStrings::commonNotificationUploadFailed()}));
}

// An upload whose file went before its run: the worker refuses it, and the run ends with the worker's
// text and one notice, not as stopped (the refusal stops the worker through the task's own stop).
TEST_F(TransferEndToEnd, AnUploadWhoseFileIsGoneFailsWithTheWorkersText)
{
    velk::test::writeFile(local_ / "up.bin", "text");
    auto upload = manager_->addTask(profile_, local_ / "up.bin", (remote_ / "up.bin").string(), false);
    // The file is removed after the task is added, so the worker finds it gone only when the run
    // starts.
    fs::remove(local_ / "up.bin");
    ASSERT_TRUE(runToEnd(*upload, false));
    // The reason is the worker's own text, which the test expects exactly as the progress
    // message's reason and as failure().
    const std::string reason = (local_ / "up.bin").string() + ": No such file or directory";
    EXPECT_EQ(upload->progressMessage.value(), errorText(reason));
    EXPECT_EQ(upload->failure(), reason);
    EXPECT_EQ(notices(),
              std::vector<std::string>{velk::app::LocalizedStrings::commonNotificationUploadFailed()});
    // A refused upload leaves no file on the host.
    EXPECT_FALSE(fs::exists(remote_ / "up.bin"));
    EXPECT_TRUE(noWorkerLeft());
}

// An empty file is downloaded like any other and reads as done. A finished download restarted after its
// file went from the host fails before its first byte and leaves no package behind.
TEST_F(TransferEndToEnd, AnEmptyFileReadsDownloadedAndAFailedRestartLeavesNoPackage)
{
    // The empty file tests the zero-byte case, which must still count as a complete download.
    velk::test::writeFile(remote_ / "empty.txt", "");
    auto empty = manager_->addTask(profile_, local_, (remote_ / "empty.txt").string(), true);
    ASSERT_TRUE(runToEnd(*empty, false));
    EXPECT_EQ(empty->progressMessage.value(), empty->model().completionMessage());
    EXPECT_TRUE(empty->model().isCompleteDownload());
    EXPECT_EQ(empty->model().revealURL(), local_ / "empty.txt");
    EXPECT_FALSE(fs::exists(local_ / "empty.txt.velkdown"));

    writeRandom(remote_ / "big.bin", 1024 * 1024, 3);
    auto big = manager_->addTask(profile_, local_, (remote_ / "big.bin").string(), true);
    // This 1 MiB download completes first, so the restart below starts from a finished download.
    ASSERT_TRUE(runToEnd(*big, false));
    ASSERT_TRUE(big->model().isCompleteDownload()) << big->progressMessage.value();
    fs::remove(remote_ / "big.bin");
    // The restart is not a resume, and the remote file is already gone, so it fails before any
    // byte arrives.
    ASSERT_TRUE(runToEnd(*big, false));
    EXPECT_EQ(big->progressMessage.value().rfind(errorText(""), 0), 0u) << big->progressMessage.value();
    EXPECT_FALSE(big->model().isCompleteDownload());
    // After the failure the task no longer names a download path.
    EXPECT_EQ(big->model().downloadPath, std::nullopt);
    for (const auto& entry : fs::directory_iterator(local_))
        EXPECT_NE(entry.path().extension(), ".velkdown") << "left behind: " << entry.path();
    // The earlier finished file stays untouched at its full 1 MiB.
    EXPECT_EQ(fs::file_size(local_ / "big.bin"), 1024u * 1024u) << "the earlier download stays";
    EXPECT_EQ(notices(),
              std::vector<std::string>{velk::app::LocalizedStrings::commonNotificationDownloadFailed()});
}

TEST_F(TransferEndToEnd, OddNamesArriveAsThemselves)
{
    // Quotes, a leading "!", a glob star, a double space and a leading dash must each arrive as a
    // literal file name, with the content equal to the name.
    for (const std::string name : {"quote\"d", "!touch pwned", "star*", "two  blanks", "-dash"})
    {
        velk::test::writeFile(remote_ / name, name);
        auto task = manager_->addTask(profile_, local_, (remote_ / name).string(), true);
        ASSERT_TRUE(runToEnd(*task, false)) << name;
        EXPECT_EQ(readFile(local_ / name), name) << task->progressMessage.value();
    }
    // No file named pwned may appear in the working folder, which shows the name was never run as
    // a command.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(TransferEndToEnd, AnUnknownHostKeyIsAskedAndYesTransfersAndRemembersTheHost)
{
    // Without known_hosts the transport has to ask about the host key.
    fs::remove(ssh_ / "known_hosts");
    writeRandom(remote_ / "asked.bin", 200000, 6);
    auto task = manager_->addTask(profile_, local_, (remote_ / "asked.bin").string(), true);
    task->start(false);
    auto dialog = nextDialog(*task, 0);
    ASSERT_TRUE(dialog) << task->progressMessage.value();
    // The question shows ssh's own "(yes/no" wording.
    EXPECT_NE(dialog->text(userNotificationKeys::AlertMessage).find("(yes/no"), std::string::npos);
    EXPECT_NE(dialog->text(userNotificationKeys::AlertHeader).find("fixture"), std::string::npos)
        << "asked under the host's name";
    answerHostKey(*dialog, true);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return task->state.value() == TransferState::notRunning; },
                                       e2e::Patience));
    EXPECT_EQ(task->progressMessage.value(), task->model().completionMessage())
        << task->progressMessage.value();
    EXPECT_EQ(readFile(local_ / "asked.bin"), readFile(remote_ / "asked.bin"));
    // Answering yes makes ssh write the host back into known_hosts.
    EXPECT_NE(readFile(ssh_ / "known_hosts").find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(presenter->dialogs.size(), 1u);
    EXPECT_TRUE(noWorkerLeft());
}

TEST_F(TransferEndToEnd, AnUnknownHostKeyRefusedFailsTheRunWithANotice)
{
    fs::remove(ssh_ / "known_hosts");
    writeRandom(remote_ / "refused.bin", 1000, 7);
    auto task = manager_->addTask(profile_, local_, (remote_ / "refused.bin").string(), true);
    task->start(false);
    auto dialog = nextDialog(*task, 0);
    ASSERT_TRUE(dialog) << task->progressMessage.value();
    answerHostKey(*dialog, false);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return task->state.value() == TransferState::notRunning; },
                                       e2e::Patience));
    EXPECT_EQ(task->progressMessage.value().rfind(errorText(""), 0), 0u) << task->progressMessage.value();
    EXPECT_FALSE(fs::exists(local_ / "refused.bin"));
    EXPECT_EQ(notices(),
              std::vector<std::string>{velk::app::LocalizedStrings::commonNotificationDownloadFailed()});
    EXPECT_TRUE(noWorkerLeft());
}

TEST_F(TransferEndToEnd, ALockedKeysPassphraseIsAskedAndTheUploadGoesThrough)
{
    // The locked key makes the transport ask for its passphrase once.
    useKey(sshd().lockedKey().filename());
    writeRandom(local_ / "locked.bin", 300000, 8);
    auto task = manager_->addTask(profile_, local_ / "locked.bin", (remote_ / "locked.bin").string(), false);
    task->start(false);
    auto dialog = nextDialog(*task, 0);
    ASSERT_TRUE(dialog) << task->progressMessage.value();
    // The prompt names the key file, whose name includes id_locked.
    EXPECT_NE(dialog->text(userNotificationKeys::AlertMessage).find("id_locked"), std::string::npos)
        << dialog->text(userNotificationKeys::AlertMessage);
    dialog->respond(userNotificationFlags::DefaultResponse, Sshd::LockedPassphrase);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return task->state.value() == TransferState::notRunning; },
                                       e2e::Patience));
    EXPECT_EQ(task->progressMessage.value(), task->model().completionMessage())
        << task->progressMessage.value();
    EXPECT_EQ(readFile(remote_ / "locked.bin"), readFile(local_ / "locked.bin"));
    EXPECT_EQ(presenter->dialogs.size(), 1u);
    // When no transfer activity is left, the system may sleep again.
    EXPECT_EQ(transferActivityCount(), 0u) << "the system may sleep again";
}

} // namespace
