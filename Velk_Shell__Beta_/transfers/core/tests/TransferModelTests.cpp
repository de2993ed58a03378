// The transfer model, its entry dictionary, its package and its texts.

#include <VelkTransfersCore/Formatters.hpp>
#include <VelkTransfersCore/TransferModel.hpp>

#include <CraftedPropertyLists.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkTestSupport/HostileFiles.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <sys/xattr.h>

namespace
{

using namespace velk::transfers;
using foundation::PropertyDictionary;
using foundation::PropertyValue;

// Builds a download profile whose URLs, arguments and command all name the same user, host and
// port 2200. Each call draws a new random uuid, so two calls never share a profile identity, and
// nothing is known to the lookup until a test assigns it to `known`.
TransferProfileFields someProfile()
{
    TransferProfileFields fields;
    fields.name = "Box";
    fields.sshURL = "ssh://me@box.example:2200";
    fields.sftpURL = "sftp://me@box.example:2200";
    fields.xpcParams = {"-v", "-P", "2200", "me@box.example:"};
    fields.command = "sftp -v -P 2200 me@box.example:";
    fields.uuid = Uuid::random();
    return fields;
}

class TransferModelTest : public ::testing::Test
{
  protected:
    // The lookup answers only when `known` is set and its uuid matches the one asked for; every
    // other uuid reads as an unknown profile. A test can make a profile known after building a
    // model, and later reads of that model's entry see it.
    void SetUp() override
    {
        setProfileLookup([this](const Uuid& uuid) -> std::optional<TransferProfileFields> {
            if (known && known->uuid == uuid)
                return known;
            return std::nullopt;
        });
    }
    // Clears the lookup, because the installed lambda captures `this` and must not outlive the
    // fixture.
    void TearDown() override { setProfileLookup(nullptr); }

    // Empty by default, so each test starts with no profile known.
    std::optional<TransferProfileFields> known;
    // Temporary folder used as the download folder and as the home of local files and packages.
    velk::test::TempDir dir;
};

TEST_F(TransferModelTest, TheEmptyEntryIsADownloadWithDefaults)
{
    // An empty dictionary still yields a usable model: a download with localized placeholder
    // texts, zero counts, no URLs and no bookmark.
    auto model = TransferModel::initFromEntry({});
    EXPECT_EQ(model.kind, TransferKind::downloading);
    EXPECT_EQ(model.hostName, velk::app::LocalizedStrings::commonUnknown());
    EXPECT_EQ(model.progressMessage, velk::app::LocalizedStrings::transferProgressStopped());
    EXPECT_EQ(model.remotePath, "");
    EXPECT_EQ(model.progressTotalToLoad, 0);
    EXPECT_EQ(model.fileType, TransferModel::FileType::unknown);
    EXPECT_FALSE(model.hostURL);
    EXPECT_FALSE(model.sftpURL);
    EXPECT_FALSE(model.bookmarkData);
    // Each read of an entry without an identifier draws a fresh one, so two empty entries never
    // share an identity.
    EXPECT_NE(model.identifier, TransferModel::initFromEntry({}).identifier);
    // The added date is taken at read time; five seconds allows for a slow run.
    EXPECT_LT(std::chrono::abs(model.dateAdded - Clock::now()), std::chrono::seconds(5));
}

TEST_F(TransferModelTest, MistypedAndOutOfRangeValuesTakeTheirDefaults)
{
    struct Case
    {
        const char* key;
        PropertyValue value;
        TransferKind kind;
        TransferModel::FileType fileType;
    };
    using F = TransferModel::FileType;
    // Each case sets one key alone. A value of the wrong type (the string "1") or outside the
    // enumeration (7, 5, -1) falls back to downloading and unknown, while in-range integers map
    // directly: kind 1 to uploading, file type 2 to multiple.
    const std::vector<Case> cases{
        {"TransferEntryKind", {std::int64_t{7}}, TransferKind::downloading, F::unknown},
        {"TransferEntryKind", {std::string("1")}, TransferKind::downloading, F::unknown},
        {"TransferEntryKind", {std::int64_t{1}}, TransferKind::uploading, F::unknown},
        {"TransferEntryFileType", {std::int64_t{5}}, TransferKind::downloading, F::unknown},
        {"TransferEntryFileType", {std::int64_t{-1}}, TransferKind::downloading, F::unknown},
        {"TransferEntryFileType", {std::int64_t{2}}, TransferKind::downloading, F::multiple},
    };
    for (const auto& c : cases)
    {
        auto model = TransferModel::initFromEntry({{c.key, c.value}});
        EXPECT_EQ(model.kind, c.kind) << c.key;
        EXPECT_EQ(model.fileType, c.fileType) << c.key;
    }
    // A host URI that does not parse as a URL leaves hostURL empty, and an identifier that is not
    // a uuid does not stop the read.
    auto badIdentifier =
        TransferModel::initFromEntry({{"TransferEntryIdentifier", {std::string("not-a-uuid")}},
                                      {"TransferEntryHostURI", {std::string("no url")}}});
    EXPECT_FALSE(badIdentifier.hostURL);
}

TEST_F(TransferModelTest, EntriesHoldThirteenToSeventeenKeysAndRoundTrip)
{
    // A model with no identifier, host URL or optional progress fields writes the 13 keys every
    // entry holds.
    TransferModel bare(std::nullopt, Clock::now(), std::string("h"), std::nullopt, {"a"}, "c", dir / "x", "r",
                       TransferKind::uploading, false);
    EXPECT_EQ(bare.entry().size(), 13u);

    // Setting the download path, both byte counts, the file type and the message brings the entry
    // to 17 keys.
    auto full = TransferModel::download(someProfile(), "dir/file.txt", dir.path());
    full.downloadPath = "/somewhere/file.txt";
    full.progressTotalToLoad = 2048;
    full.progressBytesSoFar = 512;
    full.fileType = TransferModel::FileType::regular;
    full.progressMessage = "half";
    auto entry = full.entry();
    EXPECT_EQ(entry.size(), 17u);

    // The profile is unknown here: every stored field comes back as written.
    auto read = TransferModel::initFromEntry(entry);
    EXPECT_EQ(read.identifier, full.identifier);
    EXPECT_EQ(read.hostName, "Box");
    EXPECT_EQ(read.hostURL, full.hostURL);
    // The read-back sftpURL is the stored ssh host URI joined with the remote path, not the
    // profile's own sftp URL.
    EXPECT_EQ(read.sftpURL, "ssh://me@box.example:2200/dir/file.txt");
    EXPECT_EQ(read.xpcParams, full.xpcParams);
    EXPECT_EQ(read.command, full.command);
    EXPECT_EQ(read.localURL, full.localURL);
    EXPECT_EQ(read.remotePath, full.remotePath);
    EXPECT_EQ(read.profileUUID, full.profileUUID);
    EXPECT_EQ(read.downloadPath, full.downloadPath);
    EXPECT_EQ(read.bookmarkData, full.bookmarkData);
    EXPECT_EQ(read.bookmarkURL, dir.path());
    EXPECT_EQ(read.progressTotalToLoad, 2048);
    EXPECT_EQ(read.progressBytesSoFar, 512);
    EXPECT_EQ(read.progressMessage, "half");
    EXPECT_EQ(read.fileType, TransferModel::FileType::regular);
    // The added date survives to the microsecond; the cast truncates, so any loss below one
    // microsecond still compares as 0.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(read.dateAdded - full.dateAdded).count(),
              0);
}

TEST_F(TransferModelTest, AKnownProfileReplacesTheStoredArguments)
{
    auto profile = someProfile();
    auto model = TransferModel::download(profile, "f", dir.path());
    // The profile is made known only after the entry was built, so the entry carries the old name
    // and arguments and the read must take the new ones from the lookup.
    known = profile;
    known->name = "Renamed";
    known->xpcParams = {"new"};
    auto read = TransferModel::initFromEntry(model.entry());
    EXPECT_EQ(read.hostName, "Renamed");
    EXPECT_EQ(read.xpcParams, std::vector<std::string>{"new"});
    EXPECT_EQ(read.hostURL, "sftp://me@box.example:2200");
    // Even with a known profile, sftpURL is still built from the host URI stored in the entry,
    // while hostURL takes the profile's sftp URL.
    EXPECT_EQ(read.sftpURL, "ssh://me@box.example:2200/f") << "still from the stored host URI";
}

TEST_F(TransferModelTest, ItemAndPackageNames)
{
    struct Case
    {
        std::string remote;
        std::string item;
    };
    // The item name is the last path component once trailing slashes are dropped; paths with no
    // such component ("/", "", ".", "a/..") name the item "root". Each item lands at
    // dir/<item>.velkdown/<item>.
    for (const auto& c : std::vector<Case>{{"/", "root"},
                                           {"", "root"},
                                           {".", "root"},
                                           {"a/..", "root"},
                                           {"dir/sub/", "sub"},
                                           {"/var/log/syslog", "syslog"}})
    {
        auto model = TransferModel::download(someProfile(), c.remote, dir.path());
        EXPECT_EQ(model.localURL, dir / (c.item + ".velkdown") / c.item) << c.remote;
    }
    // With "root.velkdown" and "root (1).velkdown" already present, the next package takes the
    // first free counter, "root (2)".
    std::filesystem::create_directory(dir / "root.velkdown");
    std::filesystem::create_directory(dir / "root (1).velkdown");
    EXPECT_EQ(TransferModel::download(someProfile(), "/", dir.path()).localURL,
              dir / "root (2).velkdown" / "root");
    // An item named Info.plist would collide with the package's own list file, so inside the
    // package it is stored as "Info.plist (item)".
    EXPECT_EQ(TransferModel::download(someProfile(), "x/Info.plist", dir.path()).localURL,
              dir / "Info.plist.velkdown" / "Info.plist (item)");
}

TEST_F(TransferModelTest, BatchLinesQuotePathsAndRefuseLineBreaks)
{
    // The remote path holds a space, double quotes, a backslash, "!" and "*". Quotes and the
    // backslash are escaped inside double quotes; "!" and "*" pass through unchanged.
    auto download = TransferModel::download(someProfile(), "a \"b\"\\c!*", dir.path());
    auto line = download.batchCommand(false);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "get -R \"a \\\"b\\\"\\\\c!*\" " +
                         *quotedSftpPath((dir / "a \"b\"\\c!*.velkdown").string()) + "\n")
        << "the package folder is quoted the same way";
    // Passing true adds the -a flag to the get command.
    EXPECT_EQ(download.batchCommand(true)->substr(0, 8), "get -aR ");

    auto upload = TransferModel::upload(someProfile(), dir / "f", "-dest");
    // An upload puts the local file to the remote path, both quoted, so "-dest" stays inside
    // quotes.
    EXPECT_EQ(*upload.batchCommand(false), "put -R \"" + (dir / "f").string() + "\" \"-dest\"\n");

    // A carriage return, a line feed or a NUL in a path yields no line at all. The NUL case uses
    // an explicit length of 3, because a C string would end at the NUL.
    for (std::string bad : {std::string("a\nrm x"), std::string("a\rb"), std::string("a\0b", 3)})
        EXPECT_FALSE(TransferModel::upload(someProfile(), dir / "f", bad).batchCommand(false)) << bad;
    // An item kept apart from the package's own Info.plist is named by its own path.
    auto info = TransferModel::download(someProfile(), "Info.plist", dir.path());
    EXPECT_NE(info.batchCommand(false)->find("Info.plist (item)"), std::string::npos);
}

// A download is complete when its counts say so, or, with no byte to get, once its run moved the item
// out of its package: an empty file that arrived is shown where it is, not as its package.
TEST_F(TransferModelTest, RevealAndCompletion)
{
    // "moved" stands in for a finished run by setting downloadPath to the item's place outside the
    // package.
    struct Case
    {
        const char* name;
        std::int64_t total, done;
        bool moved;
        bool complete;
    };
    // Completion needs equal counts plus a moved item. With 0 of 0 bytes, moving decides; with
    // 1024 of 2048, moving alone is not enough. Only a complete download reveals the moved file;
    // the rest reveal the package.
    for (const auto& c :
         {Case{"never run", 0, 0, false, false}, Case{"an empty file, moved out", 0, 0, true, true},
          Case{"half", 2048, 1024, false, false}, Case{"half, moved before", 2048, 1024, true, false},
          Case{"all bytes", 1500000, 1500000, true, true}})
    {
        auto model = TransferModel::download(someProfile(), "f", dir.path());
        model.progressTotalToLoad = c.total;
        model.progressBytesSoFar = c.done;
        if (c.moved)
            model.downloadPath = (dir / "f").string();
        EXPECT_EQ(model.isCompleteDownload(), c.complete) << c.name;
        EXPECT_EQ(model.revealURL(), c.complete ? dir / "f" : model.packageURL()) << c.name;
    }
    auto model = TransferModel::download(someProfile(), "f", dir.path());
    // 1,500,000 bytes format as "1.5 MB" in the downloaded message.
    model.progressTotalToLoad = model.progressBytesSoFar = 1500000;
    EXPECT_EQ(model.completionMessage(),
              velk::app::formatString(velk::app::LocalizedStrings::transferProgressDownloaded(), {"1.5 MB"}));
    // An upload reveals its local file and never counts as a complete download.
    auto upload = TransferModel::upload(someProfile(), dir / "up", "r");
    EXPECT_EQ(upload.revealURL(), dir / "up");
    EXPECT_FALSE(upload.isCompleteDownload());
}

// Why a run failed is stored under a key of its own, only when there is one: lists written before read
// as they were, and a failed row keeps its reason whole across a restart of the application.
TEST_F(TransferModelTest, AFailureReasonIsStoredWholeAndOnlyWhenSet)
{
    auto model = TransferModel::download(someProfile(), "f", dir.path());
    // With no reason set, the key is absent, so entries written without it read the same.
    EXPECT_EQ(model.entry().count("TransferEntryFailureReason"), 0u);
    EXPECT_EQ(TransferModel::initFromEntry(model.entry()).failureReason, std::nullopt);
    // A long reason holding a path and a colon comes back unchanged, with nothing cut or split.
    const std::string reason = "/srv/a/very/long/path/empty.txt: No such file or directory";
    model.failureReason = reason;
    EXPECT_EQ(TransferModel::initFromEntry(model.entry()).failureReason, reason);
    auto entry = model.entry();
    // A reason stored as an integer reads as none rather than being converted.
    entry["TransferEntryFailureReason"] = foundation::PropertyValue{std::int64_t{3}};
    EXPECT_EQ(TransferModel::initFromEntry(entry).failureReason, std::nullopt) << "another type: none";
}

TEST_F(TransferModelTest, TheIconFollowsTheDirectionAndTheReportedType)
{
    using Kind = TransferIcon::Kind;
    using Type = TransferModel::FileType;
    struct Case
    {
        const char* remotePath;
        Type type;
        TransferIcon expected;
    };
    // For regular files, only the last suffix counts ("report.tar.gz" gives "gz"). A name with no
    // dot, or with only a leading dot like ".profile", has no extension. Folder, multiple and
    // unknown types ignore the path, so even "report.pdf" shows as unknown.
    const Case cases[] = {
        {"/var/log/report.tar.gz", Type::regular, {Kind::fileType, "gz"}},
        {"notes", Type::regular, {Kind::fileType, ""}},
        {"/srv/.profile", Type::regular, {Kind::fileType, ""}},
        {"/srv/site", Type::folder, {Kind::folder, ""}},
        {"/srv/*.jpg", Type::multiple, {Kind::multipleDocuments, ""}},
        {"/srv/report.pdf", Type::unknown, {Kind::unknownType, ""}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.remotePath);
        auto model = TransferModel::download(someProfile(), c.remotePath, dir.path());
        model.fileType = c.type;
        EXPECT_EQ(model.icon(), c.expected);
    }
    // An upload shows its own file, whatever the worker reports.
    auto upload = TransferModel::upload(someProfile(), dir / "photo.jpg", "/srv/");
    // The reported type is set to folder, yet the upload still shows its local file by path.
    upload.fileType = Type::folder;
    EXPECT_EQ(upload.icon(), (TransferIcon{Kind::localFile, (dir / "photo.jpg").string()}));
}

TEST(TransferFormatters, ByteCountsAndFractions)
{
    struct Case
    {
        std::int64_t bytes;
        std::string text;
    };
    // Units are decimal (1000 bytes to a KB). KB show whole numbers rounded half up (1499 gives 1,
    // 1500 gives 2), MB one decimal, GB two, and trailing zeros drop ("1 MB"). 999999 rounds up to
    // "1 MB". Zero reads "Zero KB" and 1 takes the singular "byte".
    for (const auto& c : std::vector<Case>{{0, "Zero KB"},
                                           {1, "1 byte"},
                                           {999, "999 bytes"},
                                           {1000, "1 KB"},
                                           {1499, "1 KB"},
                                           {1500, "2 KB"},
                                           {999999, "1 MB"},
                                           {1500000, "1.5 MB"},
                                           {1000000, "1 MB"},
                                           {268435456, "268.4 MB"},
                                           {1234567890, "1.23 GB"},
                                           {2000000000000, "2 TB"}})
        EXPECT_EQ(byteCountString(c.bytes), c.text) << c.bytes;
    // 0 of 0 gives "0.0" instead of dividing by zero; tiny fractions switch to exponent form
    // ("1e-07").
    EXPECT_EQ(fractionText(0, 0), "0.0");
    EXPECT_EQ(fractionText(512, 2048), "0.25");
    EXPECT_EQ(fractionText(5, 5), "1.0");
    EXPECT_EQ(fractionText(1, 10000000), "1e-07");
    EXPECT_EQ(progressDescription(3100000, 10000000, 1200000, 6), "3.1 MB of 10 MB (1.2 MB/s) — 6 s left");
    // With no total, rate or time left, only the bytes so far are shown.
    EXPECT_EQ(progressDescription(3100000, 0, std::nullopt, std::nullopt), "3.1 MB");
}

TEST_F(TransferModelTest, PackageInfoAndItsFraction)
{
    auto model = TransferModel::download(someProfile(), "f", dir.path());
    model.progressTotalToLoad = 2048;
    model.progressBytesSoFar = 512;
    std::filesystem::create_directories(model.packageURL());
    // The xattr checks below run only if the filesystem accepted this user attribute. The
    // attribute also shows that writing the package info keeps existing attributes.
    const bool xattrs = ::setxattr(model.packageURL().c_str(), "user.other", "keep", 4, 0) == 0;
    ASSERT_TRUE(model.writePackageInfo());
    auto read = foundation::readPropertyList(model.packageURL() / "Info.plist");
    ASSERT_TRUE(read && read->dictionary());
    // The written Info.plist reads back as an entry with the same identifier.
    EXPECT_EQ(TransferModel::initFromEntry(*read->dictionary()).identifier, model.identifier);
    if (xattrs)
    {
        char value[64] = {};
        auto n = ::getxattr(model.packageURL().c_str(), std::string(FractionAttribute).c_str(), value,
                            sizeof value);
        // 512 of 2048 is stored as "0.25". A failed getxattr returns -1, which is clamped to an
        // empty string instead of a huge length.
        EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "0.25");
        EXPECT_EQ(::getxattr(model.packageURL().c_str(), "user.other", value, sizeof value), 4);
    }
    auto upload = TransferModel::upload(someProfile(), dir / "up", "r");
    // An upload has no package: writing succeeds but puts no Info.plist in the folder.
    EXPECT_TRUE(upload.writePackageInfo());
    EXPECT_FALSE(std::filesystem::exists(dir / "Info.plist"));
}

TEST_F(TransferModelTest, TheFinishedItemTakesTheNextFreeNameAndThePackageGoes)
{
    auto model = TransferModel::download(someProfile(), "report.pdf", dir.path());
    std::filesystem::create_directories(model.packageURL());
    velk::test::writeFile(model.localURL, "new");
    // A file with the item's name already exists, so the move must pick another name and leave the
    // old file alone.
    velk::test::writeFile(dir / "report.pdf", "old");
    ASSERT_TRUE(model.moveOutOfPackage());
    // The counter goes before the extension: "report (1).pdf".
    EXPECT_EQ(model.downloadPath, (dir / "report (1).pdf").string());
    EXPECT_FALSE(std::filesystem::exists(model.packageURL()));
    std::ifstream old(dir / "report.pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
}

TEST_F(TransferModelTest, OpenedPackagesAreChecked)
{
    auto profile = someProfile();
    auto model = TransferModel::download(profile, "f", dir.path());
    const auto package = model.packageURL();
    // The list on disk is given arguments and a local path that differ from the profile's.
    model.xpcParams = {"-oProxyCommand=touch /tmp/pwned", "x:"};
    model.localURL = "/etc/elsewhere";
    std::filesystem::create_directories(package);
    velk::test::writeFile(package / "Info.plist", foundation::xmlPropertyList(PropertyValue{model.entry()}));
    auto none = [](const Uuid&) { return false; };
    // While the profile is unknown, the package does not open.
    EXPECT_FALSE(readPackage(package, none)) << "no such profile: nothing opens";

    known = profile;
    auto opened = readPackage(package, none);
    ASSERT_TRUE(opened) << opened.error().description();
    // Once the profile is known, the arguments come from it and the local path is rebuilt inside
    // the package, whatever the list says.
    EXPECT_EQ(opened->xpcParams, profile.xpcParams) << "the profile's arguments, never the file's";
    EXPECT_EQ(opened->localURL, package / "f") << "never the file's local path";

    EXPECT_TRUE(readPackage(package, [&](const Uuid& id) { return id == model.identifier; }));
    // A folder with no list does not open, and a package holding an upload's entry is refused too.
    EXPECT_FALSE(readPackage(dir / "plain", none));
    auto upload = TransferModel::upload(profile, dir / "up", "r");
    std::filesystem::create_directories(dir / "u.velkdown");
    velk::test::writeFile(dir / "u.velkdown" / "Info.plist",
                          foundation::xmlPropertyList(PropertyValue{upload.entry()}));
    EXPECT_FALSE(readPackage(dir / "u.velkdown", none));
}

// A package opened from the file manager may hold anything as its list: each hostile one is refused with
// a reason.
TEST_F(TransferModelTest, PackagesWithHostileListsAreRefusedWithAReason)
{
    known = someProfile();
    auto any = [](const Uuid&) { return true; };
    const auto package = dir / "f.velkdown";
    std::filesystem::create_directories(package);
    // Lists marked accepted may open or not; each refused one must carry a reason. Those within
    // the size limit are refused as "not a partial download", while larger ones may give another
    // reason.
    for (const auto& list : foundation::test::craftedPropertyLists())
    {
        velk::test::writeFile(package / "Info.plist", list.bytes);
        auto opened = readPackage(package, any);
        if (list.accepted)
            continue; // read; whether it is a partial download is the file's own matter
        ASSERT_FALSE(opened) << list.name;
        EXPECT_FALSE(opened.error().detail.empty()) << list.name;
        // A list refused for what it holds is, to the user, no partial download.
        if (list.bytes.size() <= foundation::MaxPropertyListSize)
        {
            EXPECT_EQ(opened.error().detail, "not a partial download") << list.name;
        }
    }
    for (const auto& kind : velk::test::hostileFiles())
    {
        // Each hostile file kind is put in place of the list, and each must be refused with a
        // non-empty reason.
        ASSERT_TRUE(velk::test::makeHostileFile(kind.kind, package / "Info.plist"));
        auto opened = readPackage(package, any);
        ASSERT_FALSE(opened) << kind.name;
        EXPECT_FALSE(opened.error().detail.empty()) << kind.name;
    }
}

} // namespace
