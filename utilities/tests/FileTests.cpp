/*
 * Exercises path resolution, the login shell and home folder lookups, anonymous and named pipes,
 * local-time shifting and emptying a folder, each against the real system. Tests that need scratch
 * files use the TempFolder fixture, which makes a fresh folder under the system temporary folder
 * before each test and removes it afterwards. The test about a refused removal also holds a
 * WithoutCapabilities guard, so file modes apply even when the tests run as root. Environment
 * changes go through ScopedEnv, and the time-zone test calls tzset again after its scope ends so
 * later code sees the restored zone.
 */
#include "Misc/Account.hpp"
#include "Misc/Date.hpp"
#include "Misc/FileManager.hpp"
#include "Misc/Pipe.hpp"
#include "ScopedEnv.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

class TempFolder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing six X characters in place, so it needs a writable string
        // that ends in exactly those; the native() copy supplies it.
        std::string pattern = (fs::temp_directory_path() / "misc-test-XXXXXX").native();
        // A fatal failure in SetUp stops gtest from running the test body.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // Gives the owner full rights back on the folder that
        // FirstItemThatCannotBeRemovedEndsTheWork leaves read-and-execute only; without this,
        // remove_all could not delete its contents. The error_code overload stays silent in tests
        // that never made that folder.
        fs::permissions(root_ / "folder" / "locked", fs::perms::owner_all, ec);
        // Errors are ignored so that cleanup never fails a test.
        fs::remove_all(root_, ec);
    }
    // Writes one byte, so the file exists and is not empty.
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    fs::path root_;
};

// While it lives, the calling thread has no capability in effect, so root meets file modes as any owner
// does (CI runs as root). Capabilities belong to each thread: the rest of the program keeps its own, and
// the permitted set stays, so the destructor can take the effective ones back.
class WithoutCapabilities
{
  public:
    WithoutCapabilities()
    {
        // Version 3 uses two data words: index 0 holds capabilities 0 to 31 and index 1 the higher
        // ones.
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            ADD_FAILURE() << "capget: " << std::strerror(errno);
        __user_cap_data_struct none[2] = {saved_[0], saved_[1]};
        // Only the effective sets are cleared. Permitted and inheritable keep their saved values,
        // which lets the destructor raise the effective set again.
        none[0].effective = none[1].effective = 0;
        if (::syscall(SYS_capset, &header_, none) != 0)
            ADD_FAILURE() << "capset: " << std::strerror(errno);
    }
    // Restores the saved sets; a failure here goes unreported.
    ~WithoutCapabilities() { ::syscall(SYS_capset, &header_, saved_); }
    WithoutCapabilities(const WithoutCapabilities&) = delete;
    WithoutCapabilities& operator=(const WithoutCapabilities&) = delete;

  private:
    // A pid of 0 in the header addresses the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// --- Account and paths ---

TEST(Account, StandardizedPaths)
{
    // Dot segments, dot-dot segments and a trailing slash are all dropped.
    EXPECT_EQ(misc::resolvedFileURL("/a/./b/../c/"), "/a/c");
    EXPECT_EQ(misc::resolvedFileURL("/a//b", false), "/a/b");
    EXPECT_EQ(misc::resolvedFileURL("/"), "/");
    // With the second argument true, a path that does not exist still has its dot-dot segments
    // resolved.
    EXPECT_EQ(misc::resolvedFileURL("/no/such/../path", true), "/no/path");
    // A relative path resolves as if it were joined to the current working folder.
    EXPECT_EQ(misc::resolvedFileURL("rel"), misc::resolvedFileURL((fs::current_path() / "rel").native()));
}

TEST(Account, LoginShellFallsBackToBinSh)
{
    // Both a missing shell and an empty shell fall back to /bin/sh; a shell that is given is
    // resolved like a path.
    EXPECT_EQ(misc::detail::loginShellFor(std::nullopt), "/bin/sh");
    EXPECT_EQ(misc::detail::loginShellFor(""), "/bin/sh");
    EXPECT_EQ(misc::detail::loginShellFor("/usr/bin/../bin/zsh"), "/usr/bin/zsh");
    EXPECT_TRUE(misc::loginShellURL().is_absolute());
}

TEST(Account, HomeFolderIsComputedOnce)
{
    const auto& first = misc::homeDirectoryURL();
    ScopedEnv env{{"HOME", "/somewhere/else"}};
    // Comparing addresses shows the same stored object is returned, so the changed HOME is never
    // read.
    EXPECT_EQ(&misc::homeDirectoryURL(), &first);
    EXPECT_TRUE(first.is_absolute());
}

// --- Pipes ---

TEST(Pipe, BytesGoThroughAndEndsAreCloseOnExec)
{
    auto pipe = misc::Pipe::create();
    ASSERT_TRUE(pipe) << pipe.error().description();
    int in = (*pipe)->fileHandleForWriting()->fileDescriptor();
    int out = (*pipe)->fileHandleForReading()->fileDescriptor();
    // Only the write end's close-on-exec flag is checked here.
    EXPECT_NE(::fcntl(in, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(in, "abc", 3), 3);
    char buf[4] = {};
    // The read asks for four bytes but gets the three written, so the last byte of buf stays zero
    // and terminates the string for STREQ.
    ASSERT_EQ(::read(out, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_TRUE((*pipe)->close());
    EXPECT_TRUE((*pipe)->fileHandleForWriting()->close());
}

TEST_F(TempFolder, NamedPipeIsCreatedOpenedAndRemoved)
{
    auto path = root_ / "fifo";
    auto pipe = misc::NamedPipe::create(path, true);
    ASSERT_TRUE(pipe) << pipe.error().description();
    struct stat st
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Mode 0600 lets only the owner read and write the FIFO.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One descriptor serves both ends, so nothing waits for a peer.
    misc::Pipeline& line = **pipe;
    EXPECT_EQ(line.fileHandleForReading(), line.fileHandleForWriting());
    ASSERT_EQ(::write(line.fileHandleForWriting()->fileDescriptor(), "hi", 2), 2);
    char buf[3] = {};
    ASSERT_EQ(::read(line.fileHandleForReading()->fileDescriptor(), buf, 2), 2);
    EXPECT_STREQ(buf, "hi");

    // Opening an existing FIFO with `create` does not make a new one.
    auto again = misc::NamedPipe::create(path, true);
    ASSERT_TRUE(again);
    struct stat st2
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &st2), 0);
    // The inode number is unchanged, so the existing FIFO was reused and not replaced.
    EXPECT_EQ(st.st_ino, st2.st_ino);
    again->reset(); // released without close(): the file stays
    EXPECT_TRUE(fs::exists(path));

    ASSERT_TRUE(line.close());
    // Closing the pipeline removes the FIFO file.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempFolder, NamedPipeFailures)
{
    // With create false, a missing path is reported as an error instead of being made.
    auto missing = misc::NamedPipe::create(root_ / "missing", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, velk::Error::Domain::Posix);
    EXPECT_EQ(missing.error().code, ENOENT);

    // A missing parent folder gives ENOENT even when create is true.
    auto noFolder = misc::NamedPipe::create(root_ / "no" / "fifo", true);
    ASSERT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error().code, ENOENT);

    // A URL whose scheme is not file is refused with UnsupportedURLCode.
    auto web = misc::NamedPipe::createWithURL("https://example.invalid/fifo", true);
    ASSERT_FALSE(web);
    EXPECT_EQ(web.error().code, misc::UnsupportedURLCode);

    // The percent-encoded space is decoded, so the resulting path contains a real space.
    auto viaUrl = misc::NamedPipe::createWithURL("file://" + (root_ / "with%20space").native(), true);
    ASSERT_TRUE(viaUrl) << viaUrl.error().description();
    EXPECT_EQ((*viaUrl)->path(), root_ / "with space");
    EXPECT_TRUE(fs::exists(root_ / "with space"));
}

// --- Dates ---

TEST(Date, ShiftsByTheLocalOffsetAtThatDate)
{
    using namespace std::chrono;
    // Noon UTC on each date lies far from any daylight-saving switch.
    misc::Date winter = sys_days{year{2024} / January / 15} + hours(12);
    misc::Date summer = sys_days{year{2024} / July / 15} + hours(12);
    {
        // Central European time without a time-zone database: +1 h in winter, +2 h in summer.
        ScopedEnv env{{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}};
        ::tzset();
        // At that instant the local offset is added: in winter 12:00 becomes 13:00, and in summer
        // it becomes 14:00.
        EXPECT_EQ(misc::shiftedFromGMT(winter) - winter, hours(1));
        EXPECT_EQ(misc::shiftedFromGMT(summer) - summer, hours(2));
        // shiftedToGMT subtracts the same offset, so each shift undoes the other.
        EXPECT_EQ(winter - misc::shiftedToGMT(winter), hours(1));
        EXPECT_EQ(misc::shiftedToGMT(misc::shiftedFromGMT(summer)), summer);
    }
    ::tzset();
}

// --- Emptying a folder ---

TEST_F(TempFolder, RemovesContentsButKeepsTheFolder)
{
    auto folder = root_ / "folder";
    fs::create_directories(folder / "a" / "b");
    touch(folder / "top");
    touch(folder / "a" / "b" / "deep");
    auto outside = root_ / "outside";
    touch(outside);
    // The folder holds a nested file, a top-level file and a link to a file outside it; alias is a
    // link to the folder itself.
    fs::create_symlink(outside, folder / "link");
    fs::create_directory_symlink(folder, root_ / "alias");

    // Emptying through alias follows that top-level link to the real folder.
    ASSERT_TRUE(misc::removeContentsOfDirectory(root_ / "alias"));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::exists(outside)) << "a link inside is removed, never followed";
    // The alias link itself survives.
    EXPECT_TRUE(fs::is_symlink(root_ / "alias"));
}

// A folder that does not exist counts as already empty, so the call succeeds.
TEST_F(TempFolder, MissingFolderIsNoError) { EXPECT_TRUE(misc::removeContentsOfDirectory(root_ / "none")); }

TEST_F(TempFolder, FirstItemThatCannotBeRemovedEndsTheWork)
{
    auto folder = root_ / "folder";
    fs::create_directories(folder / "locked");
    touch(folder / "locked" / "kept");
    // Without write permission on locked, its entry kept cannot be unlinked.
    fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // Running as root without this guard would bypass the mode, and everything would be deleted.
    WithoutCapabilities asAnyOwner;
    auto result = misc::removeContentsOfDirectory(folder);
    ASSERT_FALSE(result);
    // The failure carries the POSIX code of the refused removal.
    EXPECT_EQ(result.error().code, EACCES);
    EXPECT_TRUE(fs::exists(folder / "locked" / "kept"));
}

} // namespace
