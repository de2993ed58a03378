#include <VelkProfiles/AppGroupContainer.hpp>

#include "ScriptedInteraction.hpp"

#include <VelkTestSupport/HostileFiles.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

using namespace velk::profiles;
using velk::test::fileMode;
using velk::test::TempHome;
using velk::test::writeFile;
namespace fs = std::filesystem;

namespace
{

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<AppGroupContainer> makeContainer(const fs::path& folder)
{
    auto made = AppGroupContainer::create(folder);
    EXPECT_TRUE(made) << (made ? "" : made.error().description());
    return made ? std::move(*made) : nullptr;
}

std::vector<std::string> names(const AppGroupContainer::Identities& records)
{
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.name);
    return out;
}

} // namespace

TEST(AppGroupContainer, FirstStartMakesPrivateFoldersAndTheDefaultConfig)
{
    TempHome home;
    ::umask(022);
    const fs::path group = home.data() / "Q7RM2XZK4P.io.velkssh.ssh";
    auto container = makeContainer(group);
    ASSERT_TRUE(container);

    EXPECT_EQ(fileMode(group), 0700u);
    EXPECT_EQ(fileMode(group / "Logs"), 0700u);
    for (const auto& folder : container->createDirectories())
        EXPECT_EQ(fileMode(folder), 0700u) << folder;
    EXPECT_EQ(container->createDirectories(),
              (std::vector<fs::path>{group / ".ssh", group / ".ssh/privatekey", group / ".ssh/certificate",
                                     group / "Logs/Velk Tunnel", group / "Logs/Velk Shell",
                                     group / "Logs/Transfer"}));
    EXPECT_FALSE(fs::exists(container->syncLogDirectoryURL())) << "the sync logger makes its own folder";
    EXPECT_FALSE(fs::exists(container->knownHostsURL()));
    EXPECT_EQ(container->knownHostsURL(), group / ".ssh/known_hosts");

    EXPECT_EQ(fileMode(container->userConfigURL()), 0644u);
    const std::string config = readFile(container->userConfigURL());
    EXPECT_EQ(config, AppGroupContainer::defaultConfigText());
    EXPECT_EQ(config.rfind("# This is the Velk SSH system-wide configuration file.\n\n", 0), 0u);
    EXPECT_NE(config.find("\nHost *\n\tSendEnv LANG LC_*\n"), std::string::npos);
    EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 8);
}

TEST(AppGroupContainer, ExistingFoldersAndConfigAreLeftAlone)
{
    TempHome home;
    const fs::path group = home.data() / "group";
    fs::create_directories(group / ".ssh");
    ::chmod((group / ".ssh").c_str(), 0755);
    writeFile(group / ".ssh/config", "");
    auto container = makeContainer(group);
    ASSERT_TRUE(container);
    EXPECT_EQ(fileMode(group / ".ssh"), 0755u);
    EXPECT_EQ(readFile(group / ".ssh/config"), "")
        << "an existing config, even an empty one, is never rewritten";
    EXPECT_EQ(fileMode(group / ".ssh/privatekey"), 0700u);

    // A second start changes nothing either.
    writeFile(group / ".ssh/config", "Host x\n");
    container = makeContainer(group);
    EXPECT_EQ(readFile(group / ".ssh/config"), "Host x\n");
}

TEST(AppGroupContainer, ScansVisibleRegularFilesSortedByBytes)
{
    TempHome home;
    auto container = makeContainer(home.data() / "group");
    ASSERT_TRUE(container);
    const auto& keys = container->privateKeyURL();
    writeFile(keys / "id_rsa", "k");
    writeFile(keys / "ID_rsa", "k");
    writeFile(keys / "b.pem", "k");
    writeFile(keys / ".hidden", "k");
    writeFile(keys / "sub" / "inner", "k");
    fs::create_directories(keys / "folder");
    fs::create_symlink("missing-target", keys / "dangling");
    writeFile(container->certificateURL() / "id_rsa-cert.pub", "c");

    container->reloadIdentities();
    EXPECT_EQ(names(container->privateKeys.value()), (std::vector<std::string>{"ID_rsa", "b.pem", "id_rsa"}));
    EXPECT_EQ(names(container->certificates.value()), (std::vector<std::string>{"id_rsa-cert.pub"}));
    EXPECT_EQ(names(container->identities.value()),
              (std::vector<std::string>{"ID_rsa", "b.pem", "id_rsa", "id_rsa-cert.pub"}));

    const auto all = container->identities.value();
    const auto& first = all.front();
    EXPECT_EQ(first.type, "private key");
    EXPECT_EQ(first.typeName, "Private Key");
    EXPECT_EQ(first.url, keys / "ID_rsa");
    EXPECT_EQ(first.path, "~/data/group/.ssh/privatekey/ID_rsa") << "home folder shortened";
    const auto& cert = all.back();
    EXPECT_EQ(cert.type, "certificate");
    EXPECT_EQ(cert.typeName, "Certificate");
}

TEST(AppGroupContainer, UniqueNamesAccumulateSuffixesAndCopiesArePrivate)
{
    TempHome home;
    auto container = makeContainer(home.data() / "group");
    ASSERT_TRUE(container);
    const auto& keys = container->privateKeyURL();
    writeFile(keys / "id_rsa", "old");
    writeFile(keys / "id_rsa(2)", "old2");
    writeFile(keys / "key.pem", "old");
    writeFile(home.path() / "src" / "id_rsa", "new key");
    writeFile(home.path() / "src" / "key.pem", "new pem");
    writeFile(home.path() / "src" / "fresh", "fresh");
    ::chmod((home.path() / "src" / "id_rsa").c_str(), 0644);

    struct Case
    {
        const char* source;
        const char* wished;
        const char* written;
    };
    for (const Case& c : {Case{"id_rsa", "id_rsa", "id_rsa(2)(3)"}, Case{"key.pem", "key.pem", "key(2).pem"},
                          Case{"fresh", "fresh", "fresh"}})
    {
        auto written =
            AppGroupContainer::copyItemWithUniqueName(home.path() / "src" / c.source, keys / c.wished);
        ASSERT_TRUE(written) << written.error().description();
        EXPECT_EQ(*written, keys / c.written);
        EXPECT_EQ(fileMode(*written), 0600u) << c.written;
        EXPECT_EQ(readFile(*written), readFile(home.path() / "src" / c.source));
    }
    EXPECT_EQ(readFile(keys / "id_rsa"), "old") << "nothing is overwritten";

    auto failed =
        AppGroupContainer::copyItemWithUniqueName(home.path() / "src" / "missing", keys / "missing");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(fs::exists(keys / "missing")) << "a failed copy leaves nothing behind";
}

TEST(AppGroupContainer, ImportCopiesTheChosenFilesAndRemembersTheFolder)
{
    TempHome home;
    auto defaults = foundation::UserDefaults::inMemory();
    auto container = makeContainer(home.data() / "group");
    ASSERT_TRUE(container);
    writeFile(home.path() / "a" / "id_ed25519", "one");
    writeFile(home.path() / "b" / "id_ed25519", "two");
    writeFile(container->privateKeyURL() / "id_ed25519", "existing");

    int reloads = 0;
    auto token = container->identities.observe([&](const auto&, const auto&) { ++reloads; });

    velk::test::ScriptedInteraction ui;
    ui.openAnswer = std::vector<fs::path>{home.path() / "a" / "id_ed25519", home.path() / "b" / "id_ed25519"};
    auto imported = container->importIdentities(IdentityKind::privateKey, {}, ui, *defaults);
    ASSERT_TRUE(imported) << imported.error().description();

    ASSERT_EQ(ui.openPanels.size(), 1u);
    const auto& panel = ui.openPanels.front();
    EXPECT_EQ(panel.title, "Import Private Key");
    EXPECT_EQ(panel.message, "Please choose private key files:");
    EXPECT_EQ(panel.prompt, "Import");
    EXPECT_EQ(panel.directory, home.path() / ".ssh");
    EXPECT_TRUE(panel.allowsMultipleSelection);
    EXPECT_FALSE(panel.canChooseDirectories);
    EXPECT_TRUE(panel.showsHiddenFiles);

    EXPECT_EQ(names(*imported), (std::vector<std::string>{"id_ed25519(2)", "id_ed25519(2)(3)"}));
    for (const auto& record : *imported)
        EXPECT_EQ(fileMode(record.url), 0600u);
    EXPECT_EQ(readFile(container->privateKeyURL() / "id_ed25519(2)(3)"), "two");
    EXPECT_EQ(defaults->stringForKey("default_identity_directory", ""), (home.path() / "b").string());
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(container->identities.value().size(), 3u);

    // The next panel starts in the remembered folder.
    ui.openAnswer = std::vector<fs::path>{};
    imported = container->importIdentities(IdentityKind::certificate, {}, ui, *defaults);
    ASSERT_TRUE(imported);
    EXPECT_TRUE(imported->empty());
    EXPECT_EQ(ui.openPanels.back().directory, home.path() / "b");
    EXPECT_EQ(ui.openPanels.back().title, "Import Certificate");
}

TEST(AppGroupContainer, CancelledOrFailedImportsChangeNothingElse)
{
    TempHome home;
    auto defaults = foundation::UserDefaults::inMemory();
    auto container = makeContainer(home.data() / "group");
    ASSERT_TRUE(container);
    int reloads = 0;
    auto token = container->identities.observe([&](const auto&, const auto&) { ++reloads; });

    velk::test::ScriptedInteraction ui;
    ui.openAnswer = std::nullopt;
    auto imported = container->importIdentities(IdentityKind::privateKey, {}, ui, *defaults);
    ASSERT_TRUE(imported);
    EXPECT_TRUE(imported->empty());
    EXPECT_FALSE(defaults->hasKey("default_identity_directory"));

    writeFile(home.path() / "a" / "good", "k");
    ui.openAnswer = std::vector<fs::path>{home.path() / "a" / "good", home.path() / "a" / "missing"};
    imported = container->importIdentities(IdentityKind::privateKey, {}, ui, *defaults);
    EXPECT_FALSE(imported);
    EXPECT_TRUE(fs::exists(container->privateKeyURL() / "good")) << "earlier copies stay";
    EXPECT_FALSE(defaults->hasKey("default_identity_directory"));
    EXPECT_EQ(reloads, 0);
}

// A chosen key that is a FIFO, a loop, a 2 GB sparse file… fails at once with its reason, and nothing is
// left in the keys folder.
TEST(AppGroupContainer, HostileKeyFilesFailAtOnceAndLeaveNothing)
{
    TempHome home;
    auto defaults = foundation::UserDefaults::inMemory();
    auto container = makeContainer(home.data() / "group");
    ASSERT_TRUE(container);
    velk::test::ScriptedInteraction ui;
    for (const auto& kind : velk::test::hostileFiles())
    {
        if (velk::test::readableAnyway(kind.kind))
            continue;
        const auto chosen = home.path() / kind.name;
        ASSERT_TRUE(velk::test::makeHostileFile(kind.kind, chosen));
        ui.openAnswer = std::vector<fs::path>{chosen};
        auto imported = container->importIdentities(IdentityKind::privateKey, {}, ui, *defaults);
        ASSERT_FALSE(imported) << kind.name;
        EXPECT_NE(imported.error().description().find(chosen.string()), std::string::npos);
        EXPECT_TRUE(fs::is_empty(container->privateKeyURL())) << kind.name;
    }
}

TEST(AppGroupContainer, RemovesByIndexAndReloadsOnce)
{
    TempHome home;
    auto container = makeContainer(home.data() / "group");
    ASSERT_TRUE(container);
    writeFile(container->privateKeyURL() / "a", "k");
    writeFile(container->privateKeyURL() / "b", "k");
    writeFile(container->certificateURL() / "c", "k");
    container->reloadIdentities();
    int reloads = 0;
    auto token = container->identities.observe([&](const auto&, const auto&) { ++reloads; });

    EXPECT_TRUE(container->removeIdentities({0, 2}));
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(names(container->identities.value()), (std::vector<std::string>{"b"}));

    // Index 1 and 2 no longer exist, index 0's file is removed behind the list's back.
    fs::remove(container->privateKeyURL() / "b");
    EXPECT_FALSE(container->removeIdentities({0, 1, 2}));
    EXPECT_EQ(reloads, 1);
}
