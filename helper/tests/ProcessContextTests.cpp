// The process tree: display names of command lines, /proc readings, and nodes following real
// processes.

#include "support/Support.hpp"

#include <VelkHelper/ProcessContext.hpp>
#include <VelkHelper/Spawn.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <linux/sched.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace helper
{
namespace
{

using namespace test;
using Words = std::vector<std::string>;

// One row: a command line and the display names it must give, or none when no names can be made.
struct NamesCase
{
    const char* name;
    Words arguments;
    std::optional<DisplayNames> expected;
};

class DisplayNamesOf : public testing::TestWithParam<NamesCase>
{
};

TEST_P(DisplayNamesOf, CommandLine) { EXPECT_EQ(displayNames(GetParam().arguments), GetParam().expected); }

// The cases show that a program is named by its last path component. An interpreter followed by a
// script path takes the script's name, even a versioned or upper-case one such as perl5.30 or
// Python3, and the long form keeps the words after it. A script word with no slash, a path of
// slashes only, or a program that is not an interpreter keeps the program's name. A first word of
// only slashes, or no words, gives no names.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayNamesOf,
    testing::Values(
        NamesCase{"Program", {"/usr/bin/vim", "notes.txt"}, DisplayNames{"vim", "vim notes.txt"}},
        NamesCase{"ScriptOfInterpreter",
                  {"/usr/bin/ruby", "./build.rb", "all"},
                  DisplayNames{"build.rb", "build.rb all"}},
        NamesCase{"ScriptWithoutPathStays", {"bash", "script.sh"}, DisplayNames{"bash", "bash script.sh"}},
        NamesCase{"LoginShell", {"-zsh"}, DisplayNames{"-zsh", "-zsh"}},
        NamesCase{"VersionedInterpreter", {"perl5.30", "/opt/x/run.pl"}, DisplayNames{"run.pl", "run.pl"}},
        NamesCase{"VersionedTcl", {"tclsh8.6", "~/t.tcl", "-v"}, DisplayNames{"t.tcl", "t.tcl -v"}},
        NamesCase{"UpperCaseInterpreter", {"/usr/bin/Python3", "../a/b.py"}, DisplayNames{"b.py", "b.py"}},
        NamesCase{"NotAnInterpreter", {"shasum", "/etc/hosts"}, DisplayNames{"shasum", "shasum /etc/hosts"}},
        NamesCase{"NodejsMatchesNodeFirst",
                  {"nodejs", "/srv/app.js"},
                  DisplayNames{"nodejs", "nodejs /srv/app.js"}},
        NamesCase{"ScriptPathOfSlashesOnly", {"sh", "//"}, DisplayNames{"sh", "sh //"}},
        NamesCase{"FirstWordOfSlashes", {"/", "x"}, std::nullopt}, NamesCase{"Empty", {}, std::nullopt}),
    [](const testing::TestParamInfo<NamesCase>& p) { return std::string(p.param.name); });

TEST(ProcessStatus, ReadsFieldsAfterACommandNameWithParentheses)
{
    // The command name (a) (b c) holds parentheses and a blank, so fields are counted after the
    // last closing parenthesis: state S, parent 7, group 42, session 40 and, as the 22nd field,
    // start time 12345.
    auto status =
        parseProcessStatus("42 (a) (b c) S 7 42 40 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 12345 1 2 3\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, 'S');
    EXPECT_EQ(status->parent, 7);
    EXPECT_EQ(status->processGroup, 42);
    EXPECT_EQ(status->session, 40);
    EXPECT_EQ(status->startTime, 12345u);
    // A line cut short, or an empty one, gives nothing.
    EXPECT_FALSE(parseProcessStatus("42 (truncated) S 7"));
    EXPECT_FALSE(parseProcessStatus(""));
}

TEST(ProcessArguments, ReadsOwnCommandLineAndNothingForAMissingProcess)
{
    auto own = processArguments(::getpid());
    ASSERT_TRUE(own);
    // The first word holds the test program's name.
    EXPECT_NE(own->front().find("helper-tests"), std::string::npos);
    // 0x3fffffff lies above the largest pid Linux hands out, so no process can have it.
    EXPECT_FALSE(processArguments(0x3fffffff));
}

// A child of this process running `arguments` under the given pid, which must be free; none when this
// process may not choose pids (it needs CAP_SYS_ADMIN in its pid namespace).
std::optional<pid_t> spawnWithPid(pid_t pid, const Words& arguments)
{
    // The argument list points into the strings of arguments, which outlive the call; the child
    // runs on its own copy of memory until exec.
    std::vector<char*> argv;
    for (const auto& word : arguments)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // set_tid asks clone3 for this one pid, and exit_signal SIGCHLD lets waitpid reap the child
    // like a forked one.
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
    args.set_tid_size = 1;
    long result = ::syscall(SYS_clone3, &args, sizeof args);
    // In the child, execv runs the first word as a path with no search, and 127 reports an exec
    // that failed.
    if (result == 0)
    {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (result < 0)
        return std::nullopt;
    return static_cast<pid_t>(result);
}

std::optional<char> stateOf(pid_t pid)
{
    auto status = processStatus(pid);
    return status ? std::optional(status->state) : std::nullopt;
}

// One ProcessFiles lives across tables: a sleep is read through it, killed and reaped, and then a
// shell with a child takes the same pid. Tables built on the same files must show the shell and
// its one child, just as a fresh table does.
TEST(ProcessTable, KeptFilesOfAReapedProcessAreNotTakenForTheNextOneWithItsPid)
{
    ProcessFiles files;
    auto first = spawn({.path = "/bin/sleep", .arguments = {"sleep", "1000"}});
    ASSERT_TRUE(first) << first.error().description();
    const pid_t pid = *first;
    ASSERT_TRUE(eventually([&] { return processArguments(pid) == Words{"sleep", "1000"}; }));
    {
        ProcessTable table(files);
        EXPECT_EQ(table.arguments(pid), (Words{"sleep", "1000"}));
        EXPECT_EQ(table.childrenOf(pid), std::vector<pid_t>{});
    }
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

    // The same pid for a shell with a child of its own.
    auto second = spawnWithPid(pid, {"/bin/sh", "-c", "sleep 1001 & wait"});
    // Choosing a pid needs privileges this run may lack; the test is then skipped.
    if (!second)
        GTEST_SKIP() << "this process may not choose a child's pid: " << std::strerror(errno);
    const Words shell{"/bin/sh", "-c", "sleep 1001 & wait"};
    std::vector<pid_t> children;
    EXPECT_TRUE(eventually([&] {
        ProcessTable table(files);
        children = table.childrenOf(pid).value_or(std::vector<pid_t>{});
        return table.arguments(pid) == shell && children.size() == 1;
    })) << "a look through the kept files still shows the reaped process";
    ProcessTable fresh;
    EXPECT_EQ(fresh.childrenOf(pid), children);

    for (pid_t child : children)
        ::kill(child, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A killed child that is not yet reaped is a zombie in state Z; it must already be missing from
// childrenOf and stay missing once reaped.
TEST(ProcessTable, AChildThatEndsIsLeftOutThroughKeptFiles)
{
    ProcessFiles files;
    auto child = spawn({.path = "/bin/sleep", .arguments = {"sleep", "1000"}});
    ASSERT_TRUE(child) << child.error().description();
    auto listed = [&] {
        ProcessTable table(files);
        auto children = table.childrenOf(::getpid()).value_or(std::vector<pid_t>{});
        return std::find(children.begin(), children.end(), *child) != children.end();
    };
    EXPECT_TRUE(listed());
    ::kill(*child, SIGKILL);
    ASSERT_TRUE(eventually([&] { return stateOf(*child) == 'Z'; }));
    EXPECT_FALSE(listed()) << "an ended child still listed";
    ASSERT_EQ(::waitpid(*child, nullptr, 0), *child);
    EXPECT_FALSE(listed());
}

TEST(ProcessTable, ProcessesPastTheKeptFilesAreReadAsWell)
{
    // More children than the files are kept for: every look must still show all of them.
    const std::size_t count = ProcessFiles::MaxProcesses + 3;
    std::string script;
    for (std::size_t i = 0; i < count; ++i)
        script += "sleep " + std::to_string(2000 + i) + " & ";
    auto parent = spawn({.path = "/bin/sh", .arguments = {"sh", "-c", script + "wait"}});
    ASSERT_TRUE(parent) << parent.error().description();

    ProcessFiles files;
    auto look = [&] {
        ProcessTable table(files);
        std::set<Words> seen;
        for (pid_t child : table.childrenOf(*parent).value_or(std::vector<pid_t>{}))
            seen.insert(table.arguments(child).value_or(Words{}));
        return seen;
    };
    // Each child is a sleep with its own number, so the set of argument lists tells them apart.
    std::set<Words> expected;
    for (std::size_t i = 0; i < count; ++i)
        expected.insert({"sleep", std::to_string(2000 + i)});
    EXPECT_TRUE(eventually([&] { return look() == expected; }));
    // The second look goes through files kept by the first and must still list every child.
    EXPECT_EQ(look(), expected) << "a second look through the kept files";

    for (pid_t child : ProcessTable().childrenOf(*parent).value_or(std::vector<pid_t>{}))
        ::kill(child, SIGKILL);
    ::kill(*parent, SIGKILL);
    ::waitpid(*parent, nullptr, 0);
}

// Counts change reports and records the pid of each context reported as exited.
class Tracker final : public ProcessContextDelegate
{
  public:
    void processContextDidChange(ProcessContext&) override { ++changes; }
    void processContextDidExit(ProcessContext& context) override { exited.push_back(context.pid()); }
    int changes = 0; // monitor queue only
    std::vector<pid_t> exited;
};

TEST(ProcessContext, FollowsChildrenAndExitsOfRealProcesses)
{
    // A parent that starts one child, and a second one once told to through a fifo.
    TemporaryFolder folder;
    // Reading from the fifo blocks the script until the test writes to it, so the second sleep
    // starts only after that.
    auto go = folder.path() / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    auto script = folder.script("tree", "sleep 1000 & read x < " + go.string() + "; sleep 1001 & wait");
    auto parent = spawn({.path = "/bin/sh", .arguments = {"sh", script.string()}});
    ASSERT_TRUE(parent) << parent.error().description();

    auto queue = dispatch::Queue::serial("test.process-tree");
    auto tracker = std::make_shared<Tracker>();
    std::shared_ptr<ProcessContext> root;

    // Polls the root with a fresh table on the queue and gives the long form of each child whose
    // command is sleep.
    auto childCommands = [&] {
        return queue->syncResult([&] {
            ProcessTable table;
            root->poll(table);
            Words commands;
            for (const auto& child : root->children())
            {
                if (child->command() == "sleep")
                    commands.push_back(child->commandArgs());
            }
            return commands;
        });
    };
    // Looks again every 20 ms until the children match or Patience has passed.
    auto eventually = [&](const Words& expected) {
        auto deadline = std::chrono::steady_clock::now() + Patience;
        while (childCommands() != expected)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            ::poll(nullptr, 0, 20); // processes start on their own time: look again
        }
        return true;
    };

    queue->sync([&] {
        ProcessTable table;
        root = ProcessContext::create(*parent, queue, tracker, {}, table);
        // Run as sh with a script, the root is named after the script.
        EXPECT_EQ(root->command(), "tree");
        EXPECT_EQ(root->commandArgs(), "tree");
    });
    ASSERT_TRUE(eventually({"sleep 1000"}));
    std::ofstream(go.string()) << "go\n";
    ASSERT_TRUE(eventually({"sleep 1000", "sleep 1001"}));

    pid_t first = queue->syncResult([&] {
        // find looks a node up by pid and returns the same node the children list holds.
        EXPECT_EQ(root->find(root->children().back()->pid()), root->children().back());
        return root->children().front()->pid();
    });
    ::kill(first, SIGTERM);
    // Once the first sleep has ended, a poll drops its node, and by then at least one change has
    // been reported.
    ASSERT_TRUE(eventually({"sleep 1001"}));
    queue->sync([&] {
        EXPECT_FALSE(root->find(first));
        EXPECT_GT(tracker->changes, 0);
    });

    // The remaining sleeps are ended so that the script's wait returns and the parent can be
    // reaped.
    for (pid_t child : queue->syncResult([&] {
             std::vector<pid_t> pids;
             for (const auto& node : root->children())
                 pids.push_back(node->pid());
             return pids;
         }))
        ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(*parent, &status, 0), *parent);
    // The root is released on its queue, where all its other use took place.
    queue->sync([&] { root.reset(); });
}

} // namespace
} // namespace helper
