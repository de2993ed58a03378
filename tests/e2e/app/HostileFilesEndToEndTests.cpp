// Outside files and limits that must never hold the real velk-shell (AppDesktop.hpp): files that would
// block a reader, fill the memory or crash the property-list library, put where the application reads
// outside files, while the session bus is asked again and again how the application is; and a process
// held to 64 descriptors, which refuses a new tab before it runs out and keeps answering.

#include "AppDesktop.hpp"

#include <CraftedPropertyLists.hpp>
#include <VelkTestSupport/HostileFiles.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

namespace
{

namespace fs = std::filesystem;
using namespace e2e::app;
using namespace std::chrono_literals;

const std::string App = "/io/velkssh/shell_beta";
const std::string Scripting = "io.velkssh.shell_beta.Scripting.";
// The title of the application's alerts and questions.
const std::string AlertTitle = "Velk Shell (Beta)";

// A bus call as a script makes it, with what it printed on either stream.
struct Answer
{
    bool ok = false;
    std::string text;
};
Answer call(const std::string& object, const std::string& method, const std::string& argument)
{
    auto [status, output] =
        run({"sh", "-c",
             "exec gdbus call --session --dest io.velkssh.shell-beta --object-path \"$0\" "
             "--method \"$1\" \"$2\" 2>&1",
             object, method, argument});
    return {status == 0, output};
}

bool shellPrinted(const std::string& window)
{
    return eventually([&] { return terminalShowsText(window); });
}

class HostileFiles : public AppDesktop
{
  protected:
    // How long the application takes to answer a script, asked again and again for `during`: the
    // slowest answer. A main thread held by a file shows here (the answer waits for it); gdbus's own
    // start is in every figure.
    std::chrono::milliseconds slowestAnswer(std::chrono::milliseconds during)
    {
        std::chrono::milliseconds slowest{0};
        const auto end = std::chrono::steady_clock::now() + during;
        do
        {
            const auto start = std::chrono::steady_clock::now();
            const bool answered = script(App, Scripting + "Windows").has_value();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            slowest = std::max(slowest, answered ? took : std::chrono::milliseconds::max());
        } while (std::chrono::steady_clock::now() < end);
        return slowest;
    }

    // Records the figure and checks it against a bound far above a loaded machine's noise and far below
    // what a held main thread costs (a FIFO holds it for good, a 2 GB file for half a minute). Answers
    // took up to 2.3 s on a machine with five times more runnable processes than cores.
    void expectAnswering(const std::string& what, std::chrono::milliseconds during = 1500ms)
    {
        const auto slowest = slowestAnswer(during);
        std::printf("slowest answer while %s: %lld ms\n", what.c_str(),
                    static_cast<long long>(slowest.count()));
        EXPECT_LT(slowest, 10s) << "the application stopped answering while " << what;
    }
};

TEST_F(HostileFiles, NeverHoldTheApplicationWhereverTheyAre)
{
    const auto data = home.data() / "io.velkssh.shell-beta";
    const auto themes = data / "themes";
    fs::create_directories(themes);
    for (const auto& kind : velk::test::hostileFiles())
        ASSERT_TRUE(velk::test::makeHostileFile(kind.kind, themes / (std::string(kind.name) + ".terminal")));
    for (const auto& list : foundation::test::craftedPropertyLists())
        std::ofstream(themes / (std::string(list.name) + ".terminal"), std::ios::binary) << list.bytes;
    ASSERT_TRUE(velk::test::makeHostileFile(velk::test::HostileKind::Fifo, data / "Transfers.plist"));

    // A theme file replaced again and again while the application may be reading it.
    std::atomic<bool> done{false};
    std::thread replacer([&] {
        const std::string big(4 << 20, 'x');
        for (int i = 0; !done; ++i)
        {
            const auto next = themes / ("replacing-" + std::to_string(i % 2));
            std::ofstream(next, std::ios::binary)
                << (i % 2 ? big : foundation::test::craftedPropertyLists()[0].bytes);
            fs::rename(next, themes / "Replaced.terminal");
        }
    });
    struct Stop
    {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Stop()
        {
            done = true;
            thread.join();
        }
    } stopReplacing{done, replacer};

    ASSERT_TRUE(startShell());
    expectAnswering("started with hostile themes and transfer list");
    // The transfer list it could not read is kept aside, and the user is told where.
    const std::string keptAside = "^The transfer list could not be read$";
    ASSERT_TRUE(eventually([&] { return !visibleWindows(keptAside).empty(); })) << "the user was not told";
    ASSERT_TRUE(focus(keptAside));
    key("Return");
    ASSERT_TRUE(eventually([&] { return visibleWindows(keptAside).empty(); })) << "the alert stayed";

    // A local shell reads the themes folder.
    auto opened = script(App, Scripting + "OpenShell", {"{}"});
    ASSERT_TRUE(opened);
    ASSERT_TRUE(shellPrinted(objectPathIn(*opened))) << "the local shell did not start";
    expectAnswering("a terminal read the themes folder");

    // Partial downloads opened from the file manager, whose lists would hold or crash the reader: each
    // is refused with an alert that says why.
    std::vector<fs::path> packages;
    for (const auto& kind : velk::test::hostileFiles())
    {
        packages.push_back(home.path() / (std::string(kind.name) + ".velkdown"));
        fs::create_directories(packages.back());
        ASSERT_TRUE(velk::test::makeHostileFile(kind.kind, packages.back() / "Info.plist"));
    }
    for (const auto& list : foundation::test::craftedPropertyLists())
    {
        if (list.accepted)
            continue;
        packages.push_back(home.path() / (std::string(list.name) + ".velkdown"));
        fs::create_directories(packages.back());
        std::ofstream(packages.back() / "Info.plist", std::ios::binary) << list.bytes;
    }
    for (const auto& package : packages)
    {
        EXPECT_EQ(run({VELK_TEST_SHELL, package.string()}).first, 0);
        ASSERT_TRUE(eventually([] { return focusedWindowTitle() == AlertTitle; }))
            << "no alert for " << package.filename();
        key("Return");
        ASSERT_TRUE(eventually([] { return focusedWindowTitle() != AlertTitle; }));
    }
    expectAnswering("packages with hostile lists were opened");

    // Profiles pasted from another program: every crafted list on the clipboard, pasted into the hosts list.
    const auto profilesBefore = script(App, Scripting + "Profiles");
    for (const auto& list : foundation::test::craftedPropertyLists())
    {
        const auto file = home.path() / (std::string(list.name) + ".pasteboard");
        std::ofstream(file, std::ios::binary) << list.bytes;
        // xclip stays behind to serve the clipboard: its output goes nowhere, so nothing waits for it.
        ASSERT_EQ(run({"sh", "-c",
                       "exec xclip -selection clipboard -t io.velkssh.profiles -i \"$0\" >/dev/null 2>&1",
                       file.string()})
                      .first,
                  0);
        ASSERT_TRUE(focus("^Hosts$"));
        key("ctrl+shift+v");
    }
    expectAnswering("crafted lists were pasted");
    EXPECT_EQ(script(App, Scripting + "Profiles"), profilesBefore) << "a crafted list pasted a profile";

    // Hosts ▸ Import Profiles… with a FIFO and a 2 GB sparse file: each refused with an alert.
    for (auto kind : {velk::test::HostileKind::Fifo, velk::test::HostileKind::Sparse2G})
    {
        const auto file = home.path() / (kind == velk::test::HostileKind::Fifo ? "fifo.json" : "sparse.json");
        ASSERT_TRUE(velk::test::makeHostileFile(kind, file));
        ASSERT_TRUE(focus("^Hosts$"));
        key("alt+o");
        for (int i = 0; i < 4; ++i)
            key("Up");
        key("Return");
        ASSERT_TRUE(eventually([] { return focusedWindowTitle() == "Open"; })) << "no import panel";
        type(file.string());
        ASSERT_TRUE(eventually([] { return focusedWindowTitle() == AlertTitle; })) << "no alert for " << file;
        expectAnswering("an import read " + file.filename().string(), 500ms);
        screenshot("velk-shell-hostile-import-" + file.stem().string() + ".png");
        key("Return");
        ASSERT_TRUE(eventually([] { return focusedWindowTitle() != AlertTitle; }));
    }
    expectAnswering("all hostile files are in place");
    screenshot("velk-shell-hostile-files.png");
}

TEST_F(HostileFiles, ADescriptorLimitRefusesANewTabAndTheApplicationKeepsAnswering)
{
    ASSERT_TRUE(startShell());
    rlimit low{64, 64};
    ASSERT_EQ(::prlimit(shell, RLIMIT_NOFILE, &low, nullptr), 0);

    // Local shells until one is refused; each opened one must have started.
    std::vector<std::string> windows;
    std::string refusal;
    for (int i = 0; i < 40 && refusal.empty(); ++i)
    {
        auto answer = call(App, Scripting + "OpenShell", "{}");
        if (!answer.ok)
        {
            refusal = answer.text;
            break;
        }
        windows.push_back(objectPathIn(answer.text));
        ASSERT_TRUE(shellPrinted(windows.back())) << "tab " << windows.size() << " did not start";
    }
    ASSERT_FALSE(refusal.empty()) << "no tab was refused";
    EXPECT_NE(refusal.find("Too many open files"), std::string::npos) << refusal;
    ASSERT_FALSE(windows.empty()) << "not even one tab opened: " << refusal;

    // The user's way says why in an alert.
    ASSERT_TRUE(focus("^Hosts$"));
    key("ctrl+shift+n");
    ASSERT_TRUE(eventually([] { return !visibleWindows("^A new tab cannot be opened$").empty(); }))
        << "no alert for the refused tab";
    screenshot("velk-shell-descriptor-limit.png");
    key("Return");

    // Every tab still takes what is typed, and the application answers.
    for (const auto& window : windows)
    {
        const auto made = home.path() / ("typed-" + window.substr(window.rfind('/') + 1));
        ASSERT_TRUE(script(App, Scripting + "DoScript",
                           {"touch " + made.string(), "{'Target': <objectpath '" + window + "'>}"}));
        EXPECT_TRUE(eventually([&] { return fs::exists(made); })) << window << " took no keys";
    }
    expectAnswering("at the descriptor limit");

    // It quits as usual.
    ::kill(shell, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !alive(shell); })) << "the application did not quit";
    shell = -1;
}

} // namespace
