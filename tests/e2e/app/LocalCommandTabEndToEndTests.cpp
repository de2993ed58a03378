// SSH and local tabs and transfers (offscreen) through the real helper, worker and a throwaway sshd on
// 127.0.0.1, for profiles that would run a program here (a ProxyCommand, a LocalCommand, a local shell's
// run command) or loosen host-key checking or listen for other machines: one that arrived by an import
// file, a paste or sync asks once before anything runs, a refusal runs nothing, an allowed value is
// remembered until it changes, and what the user typed in the profile editor never asks. Each command
// leaves a marker file when it runs.

#include "../support/SessionsSupport.hpp"
#include "Sshd.hpp"

#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <ScriptedInteraction.hpp>
#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ImportConflicts.hpp>
#include <VelkProfiles/LocalCommands.hpp>
#include <VelkProfiles/ProfileBackup.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkSync.hpp>
#include <VelkSessions/SecureShell.hpp>
#include <VelkSettingsCore/ProfileEditor.hpp>
#include <VelkTransfersCore/TransferTask.hpp>

#include <Foundation/MainBundle.hpp>
#include <Foundation/PropertyList.hpp>
#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QAction>
#include <QPointer>
#include <QTest>

#include <VelkCore/UniqueFd.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

namespace fs = std::filesystem;
using velk::profiles::LocalCommand;
using velk::profiles::Profile;
using velk::sessions::SessionState;
using velk::window::ShellViewController;

// A port nothing listens on now, on loopback.
int freePort()
{
    velk::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool acceptsConnections(int port)
{
    velk::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return socket && ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

class LocalCommandTab : public ::testing::Test
{
  protected:
    // One home for the whole program: the user defaults that keep the answers are opened once.
    static void SetUpTestSuite()
    {
        home_ = new velk::test::TempHome;
        bundle_ = new sessions::test::HelperBundle({VELK_TEST_WORKER, VELK_TEST_ASKPASS, VELK_TEST_LOGIN});
        ASSERT_TRUE(bundle_->start());
        server_ = new worker::testing::Sshd;
        const auto group = home_->data() / "Q7RM2XZK4P.io.velkssh.ssh";
        const auto keys = group / ".ssh" / "privatekey";
        fs::create_directories(keys);
        fs::permissions(group, fs::perms::owner_all);
        fs::copy_file(server_->key(), keys / server_->key().filename());
        fs::permissions(keys / server_->key().filename(), fs::perms::owner_read | fs::perms::owner_write);
        std::ofstream(group / ".ssh" / "known_hosts") << server_->knownHostsLine();
        vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
        auto stack = velk::profiles::ProfileStack::open(home_->data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(stack);
        stack_ = stack->release();
        velk::test::writeFile(home_->path() / "bin" / "Info.plist",
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>CFBundleIdentifier</key><string>io.velkssh.shell-beta</string>"
                              "<key>CFBundleVersion</key><string>42</string></dict></plist>\n");
        mainBundle_ =
            new foundation::MainBundle(foundation::MainBundle::forExecutableDirectory(home_->path() / "bin"));
    }

    // The helper and the server end with the program's tests: a process left behind would keep the
    // test's output open.
    static void TearDownTestSuite()
    {
        delete mainBundle_;
        delete stack_;
        delete server_;
        delete bundle_;
        delete home_;
    }

    void SetUp() override
    {
        ShellViewController::Panels panels;
        panels.localCommandAlert = [this](ShellViewController&, const std::vector<LocalCommand>& commands) {
            questions.push_back(commands);
            return answer;
        };
        panels.loosenedChecksAlert = [this](ShellViewController&, const std::vector<LocalCommand>& checks) {
            checkQuestions.push_back(checks);
            return answer;
        };
        ShellViewController::setPanels(std::move(panels));
    }
    void TearDown() override { ShellViewController::setPanels({}); }

    // A record as an export file holds it: the fixture's server, reached through a ProxyCommand that
    // touches `marker` first.
    static nlohmann::json record(const std::string& name, const fs::path& marker)
    {
        return record(name, {{"ProxyCommand", proxyCommand(marker)}});
    }
    static nlohmann::json record(const std::string& name, const nlohmann::json& options)
    {
        return {{"uuid", velk::profiles::Uuid::random().uuidString()},
                {"name", name},
                {"address", "127.0.0.1"},
                {"port", server_->port()},
                {"user", server_->user()},
                {"privateKeyName", server_->key().filename().string()},
                {"forwardings", nlohmann::json::array()},
                {"options", options}};
    }
    // A local shell's record whose run command leaves `marker`.
    static nlohmann::json localRecord(const std::string& name, const fs::path& marker)
    {
        return {{"uuid", velk::profiles::Uuid::random().uuidString()},
                {"name", name},
                {"address", std::string(Profile::LocalShellAddress)},
                {"forwardings", nlohmann::json::array()},
                {"shellOptions", {{"RunCommand", "/usr/bin/touch " + marker.string()}}}};
    }
    static std::shared_ptr<Profile> imported(const nlohmann::json& record)
    {
        velk::profiles::BackupModule backup(*mainBundle_);
        struct Replace : velk::profiles::ImportConflictDialog
        {
            velk::profiles::ReplaceAnswer askToReplace(const std::string&) override
            {
                return {velk::profiles::ReplaceResponse::replace, true};
            }
        } replace;
        EXPECT_TRUE(backup.importRecords({record}, *stack_->viewContext(), &replace));
        auto profile = velk::profiles::findByUUID(
            *velk::profiles::Uuid::parse(record["uuid"].get<std::string>()), *stack_->viewContext());
        EXPECT_TRUE(profile);
        return profile;
    }
    static std::string proxyCommand(const fs::path& marker) { return server_->proxyCommand(marker); }
    fs::path marker(const std::string& name) const { return home_->path() / ("ran-" + name); }

    std::shared_ptr<Profile> find(const std::string& name)
    {
        auto context = stack_->viewContext();
        auto found = context->fetchAs<Profile>(Profile::fetchRequest());
        if (found)
            for (const auto& profile : *found)
                if (profile->name() == name)
                    return profile;
        return nullptr;
    }

    // Opens the profile in a tab and waits for its end: connected, or refused with the tab's message.
    struct Outcome
    {
        bool connected = false;
        bool refused = false;
        std::string contents;
    };
    // `ran` (a local shell's run command leaves it) ends the wait as a connection does.
    // `whileConnected` runs once the tab has connected, before the tab closes.
    Outcome open(const std::shared_ptr<Profile>& profile, const std::optional<fs::path>& ran = std::nullopt,
                 const std::function<void()>& whileConnected = {})
    {
        auto controller = velk::window::MainWindowController::instantiate({});
        auto* tab = controller->showShell(profile);
        QPointer<appkit::Window> window = controller->window();
        controller->showWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        auto terminal = tab->terminal();
        Outcome outcome;
        dispatch::runMainUntil(
            [&] {
                QCoreApplication::processEvents();
                const auto text = terminal->contents();
                outcome.refused = text.find("The connection was not opened") != std::string::npos ||
                                  text.find("The shell was not started") != std::string::npos;
                outcome.connected =
                    (tab->secureShell() && tab->secureShell()->lastState() == SessionState::connected) ||
                    (ran && fs::exists(*ran));
                return outcome.refused || outcome.connected;
            },
            e2e::Patience);
        if (outcome.connected && whileConnected)
            whileConnected();
        outcome.contents = terminal->contents();
        if (outcome.refused)
        {
            // A refused SSH tab keeps its session, never started, for Reconnect to ask again.
            if (auto* secure = tab->secureShell())
                EXPECT_EQ(secure->lastState(), SessionState::notConnected);
            else
                EXPECT_EQ(tab->shell(), nullptr) << "a refused local tab keeps no session";
        }
        controller.reset();
        QTest::qWait(0);
        return outcome;
    }

    static inline velk::test::TempHome* home_ = nullptr;
    static inline sessions::test::HelperBundle* bundle_ = nullptr;
    static inline worker::testing::Sshd* server_ = nullptr;
    static inline velk::profiles::ProfileStack* stack_ = nullptr;
    static inline foundation::MainBundle* mainBundle_ = nullptr;

    int answer = 1001;
    std::vector<std::vector<LocalCommand>> questions;
    std::vector<std::vector<LocalCommand>> checkQuestions;
};

// The whole road for an import file: asked with the exact value, No runs nothing (and asks again next
// time), Yes runs it and is remembered, a changed value asks again.
TEST_F(LocalCommandTab, ImportedProfileAsksOnceAndRemembersTheValueItWasAllowed)
{
    const auto ran = marker("imported");
    const auto file = home_->path() / "shared.velkssh";
    std::ofstream(file) << nlohmann::json{{"profiles", {record("imported", ran)}}}.dump();
    struct User : velk::test::ScriptedInteraction, velk::profiles::ImportConflictDialog
    {
        velk::profiles::ReplaceAnswer askToReplace(const std::string&) override { return {}; }
    } user;
    user.file = file;
    velk::profiles::BackupModule backup(*mainBundle_);
    ASSERT_TRUE(backup.importProfiles(*stack_->viewContext(), {}, user, user));
    auto profile = find("imported");
    ASSERT_TRUE(profile);

    auto outcome = open(profile);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], (std::vector<LocalCommand>{{"ProxyCommand", proxyCommand(ran)}}));
    EXPECT_FALSE(fs::exists(ran));

    answer = 1000;
    outcome = open(profile);
    EXPECT_TRUE(outcome.connected) << outcome.contents;
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_TRUE(fs::exists(ran));

    fs::remove(ran);
    outcome = open(profile);
    EXPECT_TRUE(outcome.connected) << outcome.contents;
    EXPECT_EQ(questions.size(), 2u) << "an allowed value is not asked about again";
    EXPECT_TRUE(fs::exists(ran));

    // Another value, say from a later import or sync, is a new question.
    const auto other = marker("imported-changed");
    profile->setSafeOptions(velk::profiles::StringDictionary{{"ProxyCommand", proxyCommand(other)}});
    ASSERT_TRUE(stack_->viewContext()->save());
    answer = 1001;
    outcome = open(profile);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    ASSERT_EQ(questions.size(), 3u);
    EXPECT_EQ(questions[2], (std::vector<LocalCommand>{{"ProxyCommand", proxyCommand(other)}}));
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(LocalCommandTab, PastedProfileAsksBeforeConnecting)
{
    const auto ran = marker("pasted");
    // The pasteboard as another installation wrote it: one compact record.
    foundation::PropertyValue list;
    const auto item = record("pasted", ran).dump();
    list.value.emplace<foundation::PropertyArray>().emplace_back().value.emplace<foundation::PropertyData>(
        item.begin(), item.end());
    auto records = velk::profiles::profilesFromPasteboard(foundation::xmlPropertyList(list));
    ASSERT_EQ(records.size(), 1u);
    auto pasted = velk::profiles::importPasted(records, *stack_->viewContext(), nullptr);
    ASSERT_EQ(pasted.size(), 1u);
    ASSERT_TRUE(stack_->viewContext()->save());

    auto outcome = open(pasted[0]);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_FALSE(fs::exists(ran));
    answer = 1000;
    outcome = open(pasted[0]);
    EXPECT_TRUE(outcome.connected) << outcome.contents;
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_TRUE(fs::exists(ran));
}

// Another installation writes the profiles; they arrive here through the shared folder.
TEST_F(LocalCommandTab, SyncedProfileAsksBeforeConnecting)
{
    const auto ran = marker("synced");
    const auto ranLocally = marker("synced-local");
    const auto folder = home_->path() / "Sync";
    fs::create_directories(folder);
    auto elsewhere = velk::profiles::ProfileStack::open(home_->path() / "elsewhere" / "VelkSSH.sqlite");
    ASSERT_TRUE(elsewhere);
    {
        auto written = Profile::insert(*(*elsewhere)->viewContext());
        const auto fields = record("synced", ran);
        written->setName(fields["name"].get<std::string>());
        written->setAddress("127.0.0.1");
        written->setPort(server_->port());
        written->setUser(server_->user());
        written->setPrivateKeyName(server_->key().filename().string());
        written->setSafeOptions(velk::profiles::StringDictionary{{"ProxyCommand", proxyCommand(ran)}});
        auto local = Profile::insert(*(*elsewhere)->viewContext());
        local->setName("synced local");
        local->setAddress(std::string(Profile::LocalShellAddress));
        local->setRunCommand("/usr/bin/touch " + ranLocally.string());
        ASSERT_TRUE((*elsewhere)->viewContext()->save());
    }
    auto makeSync = [&](velk::profiles::ProfileStack& stack, const fs::path& data) {
        velk::profiles::VelkSync::Environment environment;
        environment.container = &stack;
        environment.engine = velk::profiles::SyncEngine::standard();
        environment.recoveryFolder = data;
        environment.bundle = mainBundle_;
        auto sync = velk::profiles::VelkSync::make(environment);
        sync->start(velk::profiles::VelkSync::ServiceType::folder, folder);
        return sync;
    };
    auto syncOnce = [](velk::profiles::VelkSync& sync) {
        bool done = false;
        sync.syncStore([&](const std::optional<velk::Error>&) { done = true; }, false);
        return dispatch::runMainUntil([&] { return done; }, e2e::Patience);
    };
    auto theirs = makeSync(**elsewhere, home_->path() / "elsewhere");
    auto ours = makeSync(*stack_, home_->data() / "store");
    for (int round = 0; round < 4 && (!find("synced") || !find("synced local")); ++round)
    {
        ASSERT_TRUE(syncOnce(*theirs));
        ASSERT_TRUE(syncOnce(*ours));
    }
    auto profile = find("synced");
    ASSERT_TRUE(profile) << "the profile never arrived";
    ours->stop();
    theirs->stop();

    auto outcome = open(profile);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_FALSE(fs::exists(ran));

    auto local = find("synced local");
    ASSERT_TRUE(local) << "the local profile never arrived";
    outcome = open(local, ranLocally);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_FALSE(fs::exists(ranLocally));
}

// What the user types in the profile editor is theirs: no question, the command runs. An imported value
// the user leaves untouched while editing something else stays unallowed.
TEST_F(LocalCommandTab, WhatTheEditorSavesIsNotAskedAbout)
{
    velk::test::ScriptedInteraction user;
    foundation::Observable<bool> paused{false};
    velk::settings::SyncPauseCounter pause(paused);
    const auto typed = marker("typed");
    {
        velk::settings::ProfileEditor editor({*stack_, user, pause});
        editor.configure(
            nullptr, velk::settings::EditorMode::creating, [] {}, nullptr, false);
        auto profile = editor.profile();
        profile->setName("typed");
        profile->setAddress("127.0.0.1");
        profile->setPort(server_->port());
        profile->setUser(server_->user());
        profile->setPrivateKeyName(server_->key().filename().string());
        const auto knownHosts = home_->data() / "Q7RM2XZK4P.io.velkssh.ssh" / ".ssh" / "known_hosts";
        profile->setSafeOptions(velk::profiles::StringDictionary{
            {"ProxyCommand", proxyCommand(typed)}, {"UserKnownHostsFile", knownHosts.string()}});
        ASSERT_TRUE(editor.saveDocument(false));
    }
    auto outcome = open(find("typed"));
    EXPECT_TRUE(outcome.connected) << outcome.contents;
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(checkQuestions.empty());
    EXPECT_TRUE(fs::exists(typed));

    // An imported profile edited elsewhere: its command still asks; retyping it changes that.
    const auto imported = marker("edited-import");
    velk::profiles::BackupModule backup(*mainBundle_);
    ASSERT_TRUE(backup.importRecords({record("edited-import", imported)}, *stack_->viewContext(), nullptr));
    {
        velk::settings::ProfileEditor editor({*stack_, user, pause});
        editor.configure(
            find("edited-import"), velk::settings::EditorMode::editing, [] {}, nullptr, false);
        editor.profile()->setNote(std::string("renamed the note only"));
        ASSERT_TRUE(editor.saveDocument(false));
    }
    outcome = open(find("edited-import"));
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_FALSE(fs::exists(imported));
    const auto retyped = marker("retyped");
    {
        velk::settings::ProfileEditor editor({*stack_, user, pause});
        editor.configure(
            find("edited-import"), velk::settings::EditorMode::editing, [] {}, nullptr, false);
        editor.profile()->setSafeOptions(
            velk::profiles::StringDictionary{{"ProxyCommand", proxyCommand(retyped)}});
        ASSERT_TRUE(editor.saveDocument(false));
    }
    // The editor's save reaches the view context through the main queue.
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] { return find("edited-import")->safeOptions()["ProxyCommand"] == proxyCommand(retyped); },
        e2e::Patience));
    outcome = open(find("edited-import"));
    EXPECT_TRUE(outcome.connected) << outcome.contents;
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_TRUE(fs::exists(retyped));
}

// A second "permitlocalcommand no" in another letter case never reaches ssh: the LocalCommand would run
// after login, so it is asked about. Pasted, as another installation would offer it.
TEST_F(LocalCommandTab, LocalCommandAsksWhateverAnotherCaseSays)
{
    const auto ran = marker("local-command");
    const auto command = "touch " + ran.string();
    foundation::PropertyValue list;
    const auto item =
        record("case-trick",
               {{"LocalCommand", command}, {"PermitLocalCommand", "yes"}, {"permitlocalcommand", "no"}})
            .dump();
    list.value.emplace<foundation::PropertyArray>().emplace_back().value.emplace<foundation::PropertyData>(
        item.begin(), item.end());
    auto pasted = velk::profiles::importPasted(
        velk::profiles::profilesFromPasteboard(foundation::xmlPropertyList(list)), *stack_->viewContext(),
        nullptr);
    ASSERT_EQ(pasted.size(), 1u);
    ASSERT_TRUE(stack_->viewContext()->save());

    auto outcome = open(pasted[0]);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], (std::vector<LocalCommand>{{"LocalCommand", command}}));
    EXPECT_FALSE(fs::exists(ran));

    // Allowed, ssh really runs it: the question was about something real.
    answer = 1000;
    outcome = open(pasted[0]);
    EXPECT_TRUE(outcome.connected) << outcome.contents;
    EXPECT_TRUE(dispatch::runMainUntil([&] { return fs::exists(ran); }, e2e::Patience));
}

// A local shell's run command from an import file, and the default local profile's command replaced by
// an import of its uuid: each asks before it runs, Cancel starts nothing.
TEST_F(LocalCommandTab, LocalShellRunCommandsFromOutsideAsk)
{
    const auto ran = marker("run-command");
    auto local = imported(localRecord("imported shell", ran));
    ASSERT_TRUE(local);
    auto outcome = open(local, ran);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], (std::vector<LocalCommand>{{"RunCommand", "/usr/bin/touch " + ran.string()}}));
    EXPECT_FALSE(fs::exists(ran));
    answer = 1000;
    outcome = open(local, ran);
    EXPECT_TRUE(outcome.connected) << outcome.contents;
    EXPECT_TRUE(fs::exists(ran));

    // The default local profile has one uuid everywhere: a record of it replaces this installation's.
    answer = 1001;
    Profile::makeDefaultLocalProfile(*stack_->viewContext());
    ASSERT_TRUE(stack_->viewContext()->save());
    const auto replaced = marker("default-replaced");
    auto record = localRecord("Local Default", replaced);
    record["uuid"] = Profile::defaultLocalProfileUUID().uuidString();
    auto defaultProfile = imported(record);
    ASSERT_TRUE(defaultProfile);
    outcome = open(defaultProfile, replaced);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    EXPECT_EQ(questions.size(), 3u);
    EXPECT_FALSE(fs::exists(replaced));
}

// Options that take something from the host-key check or open a listener for other machines ask a
// question of their own, naming each option and value; a refusal connects nothing and listens nowhere.
TEST_F(LocalCommandTab, LoosenedChecksAskTheirOwnQuestion)
{
    // A known-hosts file holding another key for this server: with checking off ssh would go on.
    const auto otherKeys = home_->path() / "changed_known_hosts";
    auto line = server_->knownHostsLine();
    const auto keyStart = line.rfind(' ');
    std::ofstream(otherKeys) << line.substr(0, keyStart + 1)
                             << "AAAAC3NzaC1lZDI1NTE5AAAAIBKwVfEKeSy4tYBn7xjcwTPBUXnT5wwNr3vm8wFpRS3E\n";
    auto changedKey = imported(
        record("changed key", {{"StrictHostKeyChecking", "no"}, {"UserKnownHostsFile", otherKeys.string()}}));
    auto outcome = open(changedKey);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    EXPECT_TRUE(questions.empty()) << "nothing here runs a command";
    ASSERT_EQ(checkQuestions.size(), 1u);
    EXPECT_EQ(checkQuestions[0], (std::vector<LocalCommand>{{"StrictHostKeyChecking", "no"},
                                                            {"UserKnownHostsFile", otherKeys.string()}}));

    // A proxy for every interface: refused, nothing listens.
    const int port = freePort();
    ASSERT_NE(port, 0);
    auto listener = imported(
        record("listener", {{"DynamicForward", "0.0.0.0:" + std::to_string(port)}, {"GatewayPorts", "yes"}}));
    outcome = open(listener);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    ASSERT_EQ(checkQuestions.size(), 2u);
    EXPECT_EQ(checkQuestions[1].size(), 2u);
    EXPECT_FALSE(acceptsConnections(port));

    // Allowed, the profile connects with its own known-hosts file, and is not asked about again.
    answer = 1000;
    const auto ownKeys = home_->path() / "own_known_hosts";
    auto acceptNew = imported(record(
        "accept new", {{"StrictHostKeyChecking", "accept-new"}, {"UserKnownHostsFile", ownKeys.string()}}));
    outcome = open(acceptNew);
    EXPECT_TRUE(outcome.connected) << outcome.contents;
    EXPECT_EQ(checkQuestions.size(), 3u);
    outcome = open(acceptNew);
    EXPECT_TRUE(outcome.connected) << outcome.contents;
    EXPECT_EQ(checkQuestions.size(), 3u);
}

// Cancelled, the tab says how to connect after all: Shell ▸ Reconnect, which stays enabled, asks again
// and, allowed then, connects; Connect or Disconnect asks as well.
TEST_F(LocalCommandTab, ReconnectAfterACancelAsksAgainAndConnectsOnceAllowed)
{
    const auto ran = marker("reconnected");
    auto profile = imported(record("reconnect after cancel", ran));
    auto controller = velk::window::MainWindowController::instantiate({});
    auto* tab = controller->showShell(profile);
    QPointer<appkit::Window> window = controller->window();
    controller->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto terminal = tab->terminal();
    auto shows = [&](const std::string& text) {
        return dispatch::runMainUntil(
            [&] {
                QCoreApplication::processEvents();
                return terminal->contents().find(text) != std::string::npos;
            },
            e2e::Patience);
    };
    ASSERT_TRUE(shows("The connection was not opened")) << terminal->contents();
    EXPECT_TRUE(shows("click Reconnect above or choose Shell \u25B8 Reconnect")) << terminal->contents();
    ASSERT_EQ(questions.size(), 1u);
    QAction item;
    tab->validateMenuItem("reconnect:", item);
    EXPECT_TRUE(item.isEnabled()) << "Reconnect is greyed after the Cancel";

    // Cancelled again through Connect or Disconnect: asked, nothing runs.
    tab->performAction("toggleConnect:", nullptr);
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_FALSE(fs::exists(ran));
    ASSERT_TRUE(tab->secureShell());
    EXPECT_EQ(tab->secureShell()->lastState(), SessionState::notConnected);

    answer = 1000;
    tab->performAction("reconnect:", nullptr);
    EXPECT_EQ(questions.size(), 3u);
    EXPECT_TRUE(dispatch::runMainUntil(
        [&] {
            QCoreApplication::processEvents();
            return tab->secureShell() && tab->secureShell()->lastState() == SessionState::connected;
        },
        e2e::Patience))
        << terminal->contents();
    EXPECT_TRUE(fs::exists(ran));
    controller.reset();
    QTest::qWait(0);
}

// A remote forward of ssh_config's two-word form, to a socket of this computer: the server would reach
// this computer through it, so it asks; allowed, it works as written (port on the server, socket here).
TEST_F(LocalCommandTab, RemoteForwardAsksAndWorksAsWrittenOnceAllowed)
{
    const int port = freePort();
    ASSERT_NE(port, 0);
    const auto socketPath = home_->path() / "service-here.sock";
    velk::UniqueFd service(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(service.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(service.get(), 4), 0);
    const std::string value = std::to_string(port) + " " + socketPath.string();
    auto profile = imported(record("remote forward", {{"RemoteForward", value}}));

    auto outcome = open(profile);
    EXPECT_TRUE(outcome.refused) << outcome.contents;
    ASSERT_FALSE(checkQuestions.empty());
    EXPECT_EQ(checkQuestions.back(), (std::vector<LocalCommand>{{"RemoteForward", value}}));
    EXPECT_FALSE(acceptsConnections(port));

    answer = 1000;
    bool reachedHere = false;
    outcome = open(profile, std::nullopt, [&] {
        // The server listens on the port once ssh has asked it to; a connection there comes out here.
        dispatch::runMainUntil(
            [&] {
                QCoreApplication::processEvents();
                if (!acceptsConnections(port))
                    return false;
                velk::UniqueFd accepted(::accept4(service.get(), nullptr, nullptr, SOCK_CLOEXEC));
                reachedHere = static_cast<bool>(accepted);
                return reachedHere;
            },
            e2e::Patience);
    });
    EXPECT_TRUE(outcome.connected) << outcome.contents;
    EXPECT_TRUE(reachedHere) << "the forward did not reach the socket here";
}

// A transfer reads its profile again at every start and resume: each asks about a command it was never
// allowed, and the arguments stored with a transfer whose profile is gone are asked about every time.
TEST_F(LocalCommandTab, EveryTransferStartAndResumeAsks)
{
    using velk::transfers::TransferTask;
    const auto ran = marker("transfer");
    auto profile = imported(record("transfer host", ran));
    ASSERT_TRUE(profile);
    const auto remote = home_->path() / "remote.txt";
    std::ofstream(remote) << "remote bytes\n";
    const auto downloads = home_->path() / "Downloads";
    fs::create_directories(downloads);

    std::vector<TransferTask::AllowanceRequest> asked;
    bool allow = false;
    TransferTask::setAllowanceQuestion([&](const TransferTask::AllowanceRequest& request, auto reply) {
        asked.push_back(request);
        reply(allow);
    });
    velk::transfers::setProfileLookup(
        [this](const velk::transfers::Uuid& uuid) -> std::optional<velk::transfers::TransferProfileFields> {
            auto found = velk::profiles::findByUUID(uuid, *stack_->viewContext());
            if (!found)
                return std::nullopt;
            auto fields = velk::transfers::transferProfileFields(*found);
            return fields ? std::optional(*fields) : std::nullopt;
        });
    auto fields = velk::transfers::transferProfileFields(*profile);
    ASSERT_TRUE(fields);
    auto task =
        TransferTask::create(velk::transfers::TransferModel::download(*fields, remote.string(), downloads),
                             home_->path() / "logs");

    auto refusedStart = [&](bool resume, const fs::path& notRun) {
        const auto before = asked.size();
        task->start(resume);
        EXPECT_EQ(task->state.value(), velk::transfers::TransferState::notRunning);
        EXPECT_NE(task->progressMessage.value().find("which was not allowed"), std::string::npos)
            << task->progressMessage.value();
        EXPECT_EQ(asked.size(), before + 1);
        EXPECT_FALSE(fs::exists(notRun));
    };
    refusedStart(false, ran);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().values, (std::vector<LocalCommand>{{"ProxyCommand", proxyCommand(ran)}}));

    // Allowed, the download runs through the command.
    allow = true;
    task->start(false);
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
            return task->exitStatus.has_value() &&
                   task->state.value() == velk::transfers::TransferState::notRunning;
        },
        e2e::Patience));
    EXPECT_TRUE(fs::exists(ran));

    // Sync changes the command meanwhile: the resume asks about the new value.
    allow = false;
    const auto changed = marker("transfer-changed");
    profile->setSafeOptions(velk::profiles::StringDictionary{{"ProxyCommand", proxyCommand(changed)}});
    ASSERT_TRUE(stack_->viewContext()->save());
    refusedStart(true, changed);
    EXPECT_EQ(asked.back().values, (std::vector<LocalCommand>{{"ProxyCommand", proxyCommand(changed)}}));

    // The profile gone, what the transfer stored still holds the command: asked again, every time.
    stack_->viewContext()->deleteObject(profile);
    ASSERT_TRUE(stack_->viewContext()->save());
    refusedStart(true, changed);
    refusedStart(true, changed);

    TransferTask::setAllowanceQuestion({});
    velk::transfers::setProfileLookup(nullptr);
}

} // namespace
