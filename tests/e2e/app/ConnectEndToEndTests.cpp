// A new user's first connections with the real velk-shell (AppDesktop.hpp): a link to a throwaway sshd on
// 127.0.0.1 whose host key the application has never seen, the prompts that follow in the application's
// own windows (host key, passphrase, password), the keyring that remembers an answer, failures that end
// with ssh's reason, and the connection's popovers. Keys are typed with xdotool into
// whatever has the keyboard, as a user would type them; a key file is put where the Identities pane's import
// puts it.

#include "FirstConnection.hpp"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QGuiApplication>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace
{

namespace fs = std::filesystem;
using namespace e2e::app;
using namespace e2e::app::connect;

TEST_F(FirstConnection, AnUnknownHostKeyIsAskedAcceptedKeptAndNotAskedAgain)
{
    static Sshd server;
    importKey(server.key());
    ASSERT_TRUE(startShell());
    const auto first = openLink(link(server, "first", server.key().filename().string()));

    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    screenshot("first-connection-host-key.png");
    // The question has the keyboard; Tab takes it to Yes, drawn as the button Return presses, and Return
    // answers Yes.
    EXPECT_EQ(focusedWindowTitle().rfind("Confirmation", 0), 0U) << focusedWindowTitle();
    key("Tab");
    screenshot("first-connection-host-key-after-tab.png");
    key("Return");
    ASSERT_TRUE(runsCommands(first, "first-connected")) << contents(first);
    EXPECT_NE(readFile(knownHosts()).find(hostEntry(server)), std::string::npos) << readFile(knownHosts());
    screenshot("first-connection-connected.png");

    // The inspector (Ctrl+Shift+I) opens on the screen under the title of a window at x = 0, closes with
    // Escape and with a click elsewhere, and the terminal takes typed text afterwards. The keyboard is back
    // in the tab's window since the host-key question closed.
    key("ctrl+shift+i");
    auto inspector = popover("Inspector");
    ASSERT_TRUE(inspector) << "no inspector";
    EXPECT_TRUE(inside(*inspector)) << inspector->x << "," << inspector->y << " " << inspector->width << "x"
                                    << inspector->height;
    screenshot("first-connection-inspector.png");
    key("Escape");
    EXPECT_TRUE(gone("Inspector")) << "Escape left the inspector open";
    EXPECT_TRUE(typedCommandRuns("typed-after-escape"));
    key("ctrl+shift+i");
    ASSERT_TRUE(popover("Inspector")) << "no inspector the second time";
    clickAt(700, 400); // on the terminal, away from the inspector
    EXPECT_TRUE(gone("Inspector")) << "a click elsewhere left the inspector open";
    EXPECT_TRUE(typedCommandRuns("typed-after-click"));

    // A second connection to the same host asks nothing.
    const auto second = openLink(link(server, "second", server.key().filename().string()));
    EXPECT_TRUE(runsCommands(second, "second-connected")) << contents(second);
    EXPECT_FALSE(promptShown("Confirmation"));
}

// A host key's fingerprint is one unbreakable run in the question, whatever it holds: here a real key's
// with "++" and "/" in it (keys are made until one has both). Under a window manager, the question made as
// narrow as it goes is still as wide as the fingerprint, which it keeps on one line.
TEST_F(FirstConnection, AHostKeyFingerprintStaysOnOneLineInTheQuestion)
{
    const auto keys = home.path() / "host-keys";
    fs::create_directories(keys);
    std::string fingerprint;
    const auto hostKey = keys / "host_key";
    for (int attempt = 0; attempt < 5000 && fingerprint.empty(); ++attempt)
    {
        fs::remove(hostKey);
        fs::remove(hostKey.string() + ".pub");
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "host", "-f", hostKey.string()});
        // "256 SHA256:… host (ED25519)"
        const auto listed = run({"ssh-keygen", "-l", "-f", hostKey.string() + ".pub"}).second;
        const auto start = listed.find("SHA256:");
        if (start == std::string::npos)
            continue;
        const auto candidate = listed.substr(start, listed.find(' ', start) - start);
        if (candidate.find("++") != std::string::npos && candidate.find('/') != std::string::npos)
            fingerprint = candidate;
    }
    ASSERT_FALSE(fingerprint.empty()) << "no host key with \"++\" and \"/\" in its fingerprint";
    if (!startWindowManager())
        GTEST_SKIP() << "openbox is not installed";
    static Sshd server(Sshd::Options{.hostKey = hostKey});
    importKey(server.key());
    ASSERT_TRUE(startShell());
    openLink(link(server, "fingerprint", server.key().filename().string()));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    const auto question = promptWindow("Confirmation");
    // Wide, then as narrow as the window manager lets it be.
    const auto resizedTo = [&](int width, const std::function<bool(int)>& done) {
        run({"xdotool", "windowsize", question, std::to_string(width), "300"});
        std::optional<Geometry> place;
        return eventually([&] { return (place = windowGeometry(question)) && done(place->width); })
                   ? place
                   : std::nullopt;
    };
    ASSERT_TRUE(resizedTo(900, [](int width) { return width >= 900; })) << "the question did not widen";
    const auto narrow = resizedTo(120, [](int width) { return width < 900; });
    ASSERT_TRUE(narrow) << "the question did not narrow";
    screenshot("first-connection-fingerprint-narrow.png");

    // The fingerprint's width in the font the question's text is set in (the desktop's, as here).
    int fingerprintWidth = 0;
    {
        static int argc = 1;
        static char program[] = "velk-e2e";
        static char* argv[] = {program, nullptr};
        QGuiApplication application(argc, argv);
        fingerprintWidth =
            QFontMetrics(QGuiApplication::font()).horizontalAdvance(QString::fromStdString(fingerprint));
    }
    EXPECT_GE(narrow->width, fingerprintWidth) << fingerprint << " is broken over two lines";
    key("Escape");
}

// A profile made on another computer names a key this one does not have: the tab says so, naming the key,
// before ssh runs and asks anything (it would end with a bare "Permission denied" much later).
TEST_F(FirstConnection, AKeyThisComputerLacksIsNamedInTheTabBeforeSshAsks)
{
    static Sshd server;
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "synced", "id_from_laptop"));
    std::string shown;
    EXPECT_TRUE(eventually([&] {
        shown = contents(tab);
        return shown.find("id_from_laptop") != std::string::npos &&
               shown.find("is not on this computer") != std::string::npos;
    })) << shown;
    // Before the host-key question: the notice is the first line the tab shows.
    EXPECT_EQ(shown.find("[Connected"), std::string::npos) << shown;
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "ssh did not go on to connect";
    screenshot("missing-key-tab.png");
}

TEST_F(FirstConnection, NoToAnUnknownHostKeyEndsTheTabWithTheReasonAndNoRetry)
{
    static Sshd server;
    importKey(server.key());
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "refused", server.key().filename().string()));

    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("Return"); // the default answer is No
    ASSERT_TRUE(eventually([] { return !promptShown("Confirmation"); }));
    // No new attempt asks again once the retry delay (3 s) has passed.
    EXPECT_FALSE(eventually([] { return promptShown("Confirmation"); }, std::chrono::seconds(6)))
        << "the refused host key was asked again";
    screenshot("first-connection-host-key-refused.png");
    EXPECT_EQ(readFile(knownHosts()).find(hostEntry(server)), std::string::npos);
    EXPECT_NE(copiedConnectionLog("refused").find("Host key verification failed."), std::string::npos);
    const auto text = contents(tab);
    EXPECT_EQ(text.find("Abnormal Disconnect", text.find("Abnormal Disconnect") + 1), std::string::npos)
        << "more than one attempt: " << text;
}

TEST_F(FirstConnection, APassphraseRememberedInTheKeyringIsUsedOnceAndAWrongOneAsksAgain)
{
    static Sshd server;
    importKey(server.lockedKey());
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "locked", server.lockedKey().filename().string()));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");

    // The passphrase prompt has the keyboard: typed without a click, "remember" ticked, then Return. A wrong
    // one first, so the keyring holds a wrong passphrase.
    ASSERT_TRUE(eventually([] { return promptShown("Authentication"); })) << "no passphrase prompt";
    screenshot("first-connection-passphrase.png");
    EXPECT_EQ(focusedWindowTitle().rfind("Authentication", 0), 0U) << focusedWindowTitle();
    const auto first = promptWindow("Authentication");
    typeText("not the passphrase");
    key("Tab");
    key("space");
    key("Return");
    // ssh asks again: the stored answer is not used a second time within the attempt; Escape gives up,
    // and the login ends there.
    ASSERT_TRUE(answered(first));
    ASSERT_TRUE(eventually([] { return promptShown("Authentication"); })) << "no second passphrase prompt";
    key("Escape");
    ASSERT_TRUE(eventually([&] { return loginCancelled(contents(tab)); })) << contents(tab);
    EXPECT_NE(copiedConnectionLog("locked").find("Login Cancelled"), std::string::npos);

    // Reconnect: the wrong stored passphrase is tried once, then the prompt comes back with "remember"
    // ticked; the right one typed there replaces it and connects.
    ASSERT_TRUE(focusTab("locked"));
    key("ctrl+shift+r");
    ASSERT_TRUE(eventually([] { return promptShown("Authentication"); }))
        << "no prompt after the wrong stored one";
    typeText(Sshd::LockedPassphrase);
    key("Return");
    ASSERT_TRUE(runsCommands(tab, "locked-connected")) << contents(tab);

    // The shell ends; Reconnect connects with the stored passphrase and shows nothing.
    script(App, Scripting + "DoScript", {"exit", "{'Target': <objectpath '" + tab + "'>}"});
    ASSERT_TRUE(eventually([&] { return disconnected(tab); })) << contents(tab);
    ASSERT_TRUE(focusTab("locked"));
    key("ctrl+shift+r");
    EXPECT_TRUE(runsCommands(tab, "locked-reconnected")) << "a prompt or no connection: " << contents(tab);
    EXPECT_FALSE(promptShown("Authentication"));
}

TEST_F(FirstConnection, AWrongPasswordAsksAgainThenEndsWithSshsReason)
{
    static Sshd server(Sshd::Options{.passwordLogin = true});
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "password"));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");
    // ssh asks three times; every password fails on this server.
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        ASSERT_TRUE(eventually([] { return promptShown("Authentication"); }))
            << "no password prompt " << attempt;
        if (attempt == 1)
            screenshot("first-connection-password.png");
        const auto shown = promptWindow("Authentication");
        typeText("wrong " + std::to_string(attempt));
        key("Return");
        ASSERT_TRUE(answered(shown));
    }
    ASSERT_TRUE(eventually([&] { return failed(contents(tab)); })) << contents(tab);
    EXPECT_NE(copiedConnectionLog("password").find("Permission denied"), std::string::npos);
    EXPECT_FALSE(eventually([] { return promptShown("Authentication"); }, std::chrono::seconds(5)))
        << "a failed login was tried again";
}

TEST_F(FirstConnection, EscapeAtThePasswordPromptEndsTheLoginAndReconnectAsksAgain)
{
    static Sshd server(Sshd::Options{.passwordLogin = true});
    ASSERT_TRUE(startShell());
    const auto logged = server.log().size();
    const auto tab = openLink(link(server, "cancelled"));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");
    ASSERT_TRUE(eventually([] { return promptShown("Authentication"); })) << "no password prompt";
    const auto shown = promptWindow("Authentication");
    key("Escape");
    ASSERT_TRUE(answered(shown));

    // Nothing more is asked, the tab says why it ended, and the server saw the connection go without a
    // single login tried on it.
    EXPECT_FALSE(eventually([] { return promptShown("Authentication"); }, std::chrono::seconds(5)))
        << "the cancelled prompt was asked again";
    ASSERT_TRUE(eventually([&] { return loginCancelled(contents(tab)); })) << contents(tab);
    EXPECT_FALSE(failed(contents(tab))) << contents(tab);
    screenshot("connect-password-cancelled.png");
    EXPECT_TRUE(server.waitForLog(logged, [](std::string_view said) {
        return said.find("Connection closed") != std::string_view::npos ||
               said.find("Connection reset") != std::string_view::npos;
    })) << server.log().substr(logged);
    EXPECT_EQ(server.log().find("Failed password", logged), std::string::npos) << server.log().substr(logged);
    const auto log = copiedConnectionLog("cancelled");
    EXPECT_NE(log.find("Login Cancelled"), std::string::npos) << log;
    EXPECT_EQ(log.find("Permission denied"), std::string::npos) << log;

    // Reconnect asks again.
    ASSERT_TRUE(focusTab("cancelled"));
    key("ctrl+shift+r");
    EXPECT_TRUE(eventually([] { return promptShown("Authentication"); })) << "Reconnect asked nothing";
    key("Escape");
}

TEST_F(FirstConnection, APasteADroppedConnectionNeverReadIsNotTypedIntoTheNextOne)
{
    static Sshd server;
    importKey(server.key());
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "dropped", server.key().filename().string()));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");
    ASSERT_TRUE(runsCommands(tab, "dropped-connected")) << contents(tab);

    // A command that reads nothing, then a paste of a few megabytes: far more than the server side takes
    // in, so most of it is still on its way when the server side goes. Every line would leave the marker.
    script(App, Scripting + "DoScript", {"sleep 600", "{'Target': <objectpath '" + tab + "'>}"});
    const auto stale = home.path() / "stale-marker";
    const auto pasted = home.path() / "paste.txt";
    {
        std::ofstream out(pasted);
        for (int line = 0; out.tellp() < 4 * 1024 * 1024; ++line)
            out << "touch " << stale.string() << " # STALE-" << line << "\n";
    }
    // xclip serves the clipboard from a child of its own, which holds no pipe of ours.
    const pid_t clip = spawn({"xclip", "-selection", "clipboard", "-i", pasted.string()});
    ASSERT_GT(clip, 0);
    ASSERT_TRUE(eventually([&] { return !alive(clip); }));
    ASSERT_TRUE(focusTab("dropped"));
    key("ctrl+shift+v");
    // The remote terminal echoes what it holds for the sleeping shell: the paste is under way.
    ASSERT_TRUE(eventually([&] { return contents(tab).find("STALE-") != std::string::npos; }))
        << contents(tab);

    ASSERT_GT(server.endSessions(), 0);
    ASSERT_TRUE(eventually([&] { return failed(contents(tab)); })) << contents(tab);
    // The automatic retry connects; a command typed to the new shell runs, and nothing of the paste did.
    const bool reconnected = runsCommands(tab, "dropped-reconnected");
    screenshot("connect-paste-dropped.png");
    EXPECT_FALSE(fs::exists(stale)) << "the dropped connection's paste ran in the next one";
    EXPECT_TRUE(reconnected) << contents(tab);
}

TEST_F(FirstConnection, ARightPasswordRememberedConnectsAndTheNextConnectionAsksNothing)
{
    if (auto why = Sshd::passwordUnavailable())
        GTEST_SKIP() << *why;
    static Sshd server(std::string("velk test password"));
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "keyring"));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");
    ASSERT_TRUE(eventually([] { return promptShown("Authentication"); })) << "no password prompt";
    typeText("velk test password");
    key("Tab");
    key("space"); // remember in the keyring
    key("Return");
    ASSERT_TRUE(runsCommands(tab, "keyring-connected")) << contents(tab);

    script(App, Scripting + "DoScript", {"exit", "{'Target': <objectpath '" + tab + "'>}"});
    ASSERT_TRUE(eventually([&] { return disconnected(tab); })) << contents(tab);
    ASSERT_TRUE(focusTab("keyring"));
    key("ctrl+shift+r");
    EXPECT_TRUE(runsCommands(tab, "keyring-reconnected")) << "a prompt or no connection: " << contents(tab);
    EXPECT_FALSE(promptShown("Authentication"));
}

TEST_F(FirstConnection, ARefusedPortShowsSshsReason)
{
    ASSERT_TRUE(startShell());
    // Port 1: nothing listens there on a test machine.
    openLink("velkssh://nobody@127.0.0.1:1?name=closed");
    // The log popover opens inside the screen, holds ssh's line, and closes on a click elsewhere too.
    const auto log = copiedConnectionLog("closed");
    EXPECT_NE(log.find("Connection refused"), std::string::npos) << log;
    auto windows = visibleWindows("^closed$");
    ASSERT_FALSE(windows.empty());
    auto frame = windowGeometry(windows.front());
    ASSERT_TRUE(frame);
    clickAt(frame->x + 100, frame->y + 60);
    auto shown = popover("Connection Log");
    ASSERT_TRUE(shown);
    EXPECT_TRUE(inside(*shown));
    screenshot("first-connection-refused-log.png");
    clickAt(700, 450);
    EXPECT_TRUE(gone("Connection Log")) << "a click elsewhere left the log open";
}

} // namespace
