// Links: the temporary profile they describe, the options they may not set, the stored-profile form with
// its alert (a real store in a temporary folder), and where the application opens them (offscreen).

#include <VelkApp/AppDelegate.hpp>
#include <VelkApp/URLHandler.hpp>

#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QTest>

#include <map>

namespace
{

using velk::app::profileForURL;
using velk::profiles::AlertRequest;
using velk::profiles::StringDictionary;

// Records every alert and answers the first button.
class RecordingInteraction final : public velk::profiles::UserInteraction
{
  public:
    // Answers no files, as a cancelled panel would; only the two alert methods below record
    // anything, so a test that expects no alert also sees whether an alert was shown.
    std::optional<std::vector<std::filesystem::path>> runOpenPanel(const velk::profiles::OpenPanelRequest&,
                                                                   velk::profiles::WindowHandle) override
    {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> runSavePanel(const velk::profiles::SavePanelRequest&,
                                                      velk::profiles::WindowHandle) override
    {
        return std::nullopt;
    }
    // Both alert paths append to the same list, so a test can count and inspect alerts without
    // depending on whether the handler used a sheet or a modal alert.
    int runAlertSheet(const AlertRequest& request, velk::profiles::WindowHandle) override
    {
        alerts.push_back(request);
        return 1000;
    }
    int runAlertModalInFront(const AlertRequest& request) override
    {
        alerts.push_back(request);
        return 1000;
    }
    // Grows across calls and is never emptied by the class, so a test that reuses one instance
    // must clear it between cases.
    std::vector<AlertRequest> alerts;
};

// One row of the table below; unset fields give the expected defaults: the link opens, port 22, no
// address, user or name, no new tab and no options, so "NoPort" expects 22 without stating it.
struct TemporaryCase
{
    const char* name = "";
    const char* url = "";
    bool opens = true;
    std::optional<std::string> address = {};
    std::optional<std::string> user = {};
    std::int32_t port = 22;
    std::optional<std::string> profileName = {};
    bool newTab = false;
    std::optional<std::int16_t> retryAttempts = {}; // none: untouched
    StringDictionary options = {};
};

// Lets gtest print the case name in failure messages instead of the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const TemporaryCase& c) { return out << c.name; }

class TemporaryProfiles : public ::testing::TestWithParam<TemporaryCase>
{
};

TEST_P(TemporaryProfiles, FromTheLink)
{
    const auto& c = GetParam();
    RecordingInteraction interaction;
    // No context is passed, so these links must yield a profile that needs no store.
    auto opening = profileForURL(c.url, nullptr, interaction);
    // Checked before the outcome, so links that open nothing, such as an unknown scheme, must fail
    // without an alert.
    EXPECT_TRUE(interaction.alerts.empty());
    // ASSERT rather than EXPECT, because the profile is dereferenced below only when an opening is
    // expected.
    ASSERT_EQ(opening.has_value(), c.opens);
    if (!opening)
        return;
    auto& profile = *opening->profile;
    EXPECT_TRUE(profile.isDetached());
    // Each temporary profile must carry an id even though it is detached from any store.
    EXPECT_TRUE(profile.uuid());
    EXPECT_EQ(profile.address(), c.address);
    EXPECT_EQ(profile.user(), c.user);
    EXPECT_EQ(profile.port(), c.port);
    EXPECT_EQ(profile.name(), c.profileName);
    EXPECT_EQ(opening->newTab, c.newTab);
    // Compared only when the case sets it, since the profile's untouched value is not fixed by
    // these tests.
    if (c.retryAttempts)
    {
        EXPECT_EQ(profile.retryAttempts(), *c.retryAttempts);
    }
    // The whole dictionary is compared, so an extra key or a missing one fails the case.
    EXPECT_EQ(profile.safeOptions(), c.options);
}

INSTANTIATE_TEST_SUITE_P(
    URLHandler, TemporaryProfiles,
    ::testing::Values(
        TemporaryCase{.name = "UserHostPort",
                      .url = "ssh://admin@example:2222",
                      .address = "example",
                      .user = "admin",
                      .port = 2222,
                      .profileName = "example"},
        TemporaryCase{.name = "NoPort",
                      .url = "ssh://admin@example",
                      .address = "example",
                      .user = "admin",
                      .profileName = "example"},
        TemporaryCase{
            .name = "OtherSchemes", .url = "velkssh://h?name=web", .address = "h", .profileName = "web"},
        TemporaryCase{.name = "VelkshellWithSlashesMakesProfileTheHost",
                      .url = "velkshell://profile?name=x",
                      .address = "profile",
                      .profileName = "x"},
        TemporaryCase{.name = "UnknownScheme", .url = "http://example", .opens = false},
        TemporaryCase{.name = "SchemeCaseCounts", .url = "SSH://example", .opens = false},
        TemporaryCase{.name = "NoScheme", .url = "example", .opens = false},
        TemporaryCase{
            .name = "PortBeyondRangeOpensNothing", .url = "ssh://example:4294967318", .opens = false},
        TemporaryCase{.name = "PortBeyond16Bits", .url = "ssh://example:70000", .opens = false},
        TemporaryCase{.name = "NewtabWithoutValue",
                      .url = "ssh://h?newtab",
                      .address = "h",
                      .profileName = "h",
                      .newTab = true},
        TemporaryCase{.name = "NewtabYes",
                      .url = "ssh://h?newtab=yes",
                      .address = "h",
                      .profileName = "h",
                      .newTab = true},
        TemporaryCase{.name = "NewtabTrue",
                      .url = "ssh://h?newtab=true",
                      .address = "h",
                      .profileName = "h",
                      .newTab = true},
        TemporaryCase{.name = "NewtabNo", .url = "ssh://h?newtab=no", .address = "h", .profileName = "h"},
        TemporaryCase{.name = "NewtabOne", .url = "ssh://h?newtab=1", .address = "h", .profileName = "h"},
        TemporaryCase{
            .name = "LastNewtabWins", .url = "ssh://h?newtab&newtab=no", .address = "h", .profileName = "h"},
        TemporaryCase{.name = "TuningOptions",
                      .url = "ssh://h?Compression=yes&ServerAliveInterval=30",
                      .address = "h",
                      .profileName = "h",
                      .options = {{"Compression", "yes"}, {"ServerAliveInterval", "30"}}},
        TemporaryCase{.name = "OptionWithoutValueRemovesIt",
                      .url = "ssh://h?Compression=yes&Compression",
                      .address = "h",
                      .profileName = "h"},
        TemporaryCase{.name = "RetryLongKey",
                      .url = "ssh://h?VkRetryAttempts=3",
                      .address = "h",
                      .profileName = "h",
                      .retryAttempts = 3},
        TemporaryCase{.name = "RetryNotANumber",
                      .url = "ssh://h?VkRetryAttempts=3&retryAttempts=many",
                      .address = "h",
                      .profileName = "h",
                      .retryAttempts = 0},
        TemporaryCase{.name = "RetryNegative",
                      .url = "ssh://h?retryAttempts=-2",
                      .address = "h",
                      .profileName = "h",
                      .retryAttempts = -2},
        TemporaryCase{.name = "RetryBeyond16Bits",
                      .url = "ssh://h?retryAttempts=40000",
                      .address = "h",
                      .profileName = "h",
                      .retryAttempts = 0},
        TemporaryCase{.name = "RetryWithoutValueKeepsIt",
                      .url = "ssh://h?retryAttempts=4&retryAttempts",
                      .address = "h",
                      .profileName = "h",
                      .retryAttempts = 4},
        TemporaryCase{.name = "CapitalNameIsNoNameAndNoAllowedOption",
                      .url = "ssh://h?NAME=web",
                      .address = "h",
                      .profileName = "h"},
        TemporaryCase{.name = "LongNameKey",
                      .url = "ssh://h?VkProfileName=web%20one",
                      .address = "h",
                      .profileName = "web one"},
        TemporaryCase{.name = "NameWithoutHost", .url = "velkssh:?name=web", .profileName = "web"},
        TemporaryCase{.name = "NeitherNameNorHost", .url = "velkssh:nothing"},
        TemporaryCase{.name = "PercentDecodedUser",
                      .url = "ssh://a%20b@h",
                      .address = "h",
                      .user = "a b",
                      .profileName = "h"}),
    [](const auto& param) { return std::string(param.param.name); });

// A valueless "VkColorScheme" after "colorScheme=Ocean" leaves the scheme as "Ocean", and none of
// these profile-field keys is copied into the ssh options.
TEST(URLHandler, ProfileFieldsFromTheQuery)
{
    RecordingInteraction interaction;
    auto opening = profileForURL("ssh://h?colorScheme=Ocean&VkPrivateKeyName=id_web&certificateName=cert"
                                 "&VkColorScheme",
                                 nullptr, interaction);
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->profile->colorScheme(), "Ocean");
    EXPECT_EQ(opening->profile->privateKeyName(), "id_web");
    EXPECT_EQ(opening->profile->certificateName(), "cert");
    EXPECT_TRUE(opening->profile->safeOptions().empty());
}

// A link is outside input: options that run commands, read files, forward connections or change host-key
// checking never reach ssh, whatever their letter case; nor do values that are not one plain word.
TEST(URLHandler, OptionsOutsideTheAllowListAreDropped)
{
    // Each query runs alone with a fresh recorder; the link must still open, so a refused option
    // drops only that option. The last three show value checks after percent-decoding: "%0A"
    // embeds a line break, "%20" makes two words, and "%2530" decodes to "%30".
    for (const char* query : {"ProxyCommand=sh%20-c%20id",
                              "proxycommand=x",
                              "LocalCommand=touch%20/tmp/x",
                              "PermitLocalCommand=yes",
                              "KnownHostsCommand=x",
                              "PKCS11Provider=/tmp/x.so",
                              "SecurityKeyProvider=/tmp/x.so",
                              "RemoteCommand=id",
                              "Include=/etc/passwd",
                              "Match=exec%20x",
                              "LocalForward=1%20h:2",
                              "RemoteForward=1%20h:2",
                              "DynamicForward=1080",
                              "ForwardAgent=yes",
                              "ForwardX11=yes",
                              "ForwardX11Trusted=yes",
                              "StrictHostKeyChecking=no",
                              "UserKnownHostsFile=/dev/null",
                              "IdentityFile=/tmp/key",
                              "ProxyJump=evil",
                              "ControlPath=/tmp/s",
                              "SetEnv=A=1",
                              "HostName=other",
                              "Compression=yes%0AProxyCommand=x",
                              "Compression=yes%20no",
                              "ServerAliveInterval=%2530"})
    {
        RecordingInteraction interaction;
        auto opening = profileForURL(std::string("ssh://h?") + query, nullptr, interaction);
        ASSERT_TRUE(opening) << query;
        EXPECT_TRUE(opening->profile->safeOptions().empty()) << query;
    }
    // Allowing matches without regard to letter case, just as refusing does for "proxycommand".
    EXPECT_TRUE(velk::app::isURLOptionAllowed("compression"));
    EXPECT_FALSE(velk::app::isURLOptionAllowed("ProxyCommand"));
}

// Each test gets a fresh store file under its own temporary home. Members are destroyed in reverse
// order, so the context and stack go before the temporary folder is removed.
class StoredProfiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // ASSERT in SetUp stops the test before any test body can use a missing stack.
        auto opened = velk::profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(opened);
        stack = std::move(*opened);
        context = stack->viewContext();
    }
    // Inserts into the view context without saving; tests call save themselves. The address is
    // derived from the name, so "db" becomes "db.example".
    std::shared_ptr<velk::profiles::Profile> profile(const char* name, std::int16_t priority = 0)
    {
        auto made = velk::profiles::Profile::insert(*context);
        made->setName(name);
        made->setAddress(std::string(name) + ".example");
        made->setPriority(priority);
        return made;
    }

    velk::test::TempHome home;
    std::unique_ptr<velk::profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    RecordingInteraction interaction;
};

// Two profiles named "web" and one named "Web" show that the match is exact in letter case and
// that, among equal names, the one with the pinned priority comes first.
TEST_F(StoredProfiles, FoundByExactNameInTheSharedOrder)
{
    profile("web");
    auto pinned = profile("web", velk::profiles::Profile::PinnedPriority);
    profile("Web");
    ASSERT_TRUE(context->save());

    // Without slashes, "profile" is not read as a host as in the temporary form; the name is
    // looked up in the store instead.
    auto opening = profileForURL("velkshell:profile?name=web&newtab=true", context.get(), interaction);
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->profile, pinned);
    EXPECT_TRUE(opening->newTab);
    // "VkProfileName" is not read in this form; the last "name" wins.
    opening =
        profileForURL("velkshell:profile?name=nothing&VkProfileName=x&name=web", context.get(), interaction);
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->profile, pinned);
    EXPECT_FALSE(opening->newTab);
    EXPECT_TRUE(interaction.alerts.empty());
}

// Only "db" is stored, so every link here names a missing profile and opens nothing.
TEST_F(StoredProfiles, MissingProfileAlertsAndOpensNothing)
{
    profile("db");
    ASSERT_TRUE(context->save());
    struct Case
    {
        const char* url;
        std::optional<std::string> informative; // none: no alert
    };
    // A link with no query opens nothing silently, while an empty query or a valueless "name"
    // alerts with an empty name, hence the two spaces in the message.
    for (const auto& c : {Case{"velkshell:profile?name=web", "The requested profile web is not available"},
                          Case{"velkshell:profile", std::nullopt},
                          Case{"velkshell:profile?", "The requested profile  is not available"},
                          Case{"velkshell:profile?name", "The requested profile  is not available"}})
    {
        // The recorder is a fixture member shared by all loop iterations, so earlier alerts are
        // dropped first.
        interaction.alerts.clear();
        EXPECT_FALSE(profileForURL(c.url, context.get(), interaction)) << c.url;
        if (!c.informative)
        {
            EXPECT_TRUE(interaction.alerts.empty()) << c.url;
            continue;
        }
        ASSERT_EQ(interaction.alerts.size(), 1U) << c.url;
        EXPECT_EQ(interaction.alerts[0].messageText, "Profile not found");
        EXPECT_EQ(interaction.alerts[0].informativeText, *c.informative);
        EXPECT_EQ(interaction.alerts[0].style, AlertRequest::Style::warning);
    }
}

// The temporary profile has no context and leaves the view context unchanged; after one stored
// profile is saved, a fetch with an empty search finds only "db", so the "t" profile never entered
// the store.
TEST_F(StoredProfiles, TemporaryProfileIsNeverStoredOrFetched)
{
    auto opening = profileForURL("ssh://admin@temporary:2222?name=t", context.get(), interaction);
    ASSERT_TRUE(opening);
    EXPECT_FALSE(opening->profile->managedObjectContext());
    EXPECT_FALSE(context->hasChanges());
    profile("db");
    ASSERT_TRUE(context->save());
    auto all = context->fetchAs<velk::profiles::Profile>(velk::profiles::searchQuery({}));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1U);
    EXPECT_EQ(all->front()->name(), "db");
}

TEST_F(StoredProfiles, ApplicationOpensLinksInTheLoneHostsWindowThenInNewWindowsOrTabs)
{
    // Sets up the view layer with the undo-typing text before any window with text views is built.
    vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
    // Sessions come from this factory; answering nullptr keeps the windows from starting real
    // connections.
    velk::window::ShellViewController::setSessionFactory(
        [](velk::profiles::Profile&, const std::optional<std::string>&,
           std::weak_ptr<velk::sessions::ShellDelegate>) { return nullptr; });
    velk::app::AppDelegate::Environment environment;
    environment.viewContext = [this] { return context; };
    auto recording = std::make_shared<RecordingInteraction>();
    // The handler reads the same context as the test and records its alerts in a recorder the test
    // keeps hold of.
    environment.profileForURL = velk::app::urlProfiles(environment.viewContext, recording);
    {
        velk::app::AppDelegate delegate(environment);
        delegate.applicationDidFinishLaunching();
        // Launching leaves exactly one window, the hosts window that the first link reuses.
        ASSERT_EQ(delegate.holder().size(), 1U);
        auto hosts = delegate.holder().front();

        // The http link is skipped and the ssh link fills the lone hosts window, so the window
        // count stays one.
        delegate.openURLs({"http://ignored", "ssh://admin@example:2222?name=first"});
        ASSERT_EQ(delegate.holder().size(), 1U);
        auto* tab = hosts->shellViewController();
        ASSERT_TRUE(tab);
        EXPECT_EQ(tab->profile()->name(), "first");
        EXPECT_EQ(tab->profile()->port(), 2222);

        // "second" asks for a new tab and joins the hosts window's tab group, making two tabbed
        // windows; "third" opens its own window and leaves the group at two; the missing stored
        // profile alerts once and opens nothing, giving three windows in all.
        delegate.openURLs({"velkssh://second?newtab", "velkssh://third", "velkshell:profile?name=gone"});
        ASSERT_EQ(delegate.holder().size(), 3U);
        EXPECT_EQ(delegate.holder()[1]->shellViewController()->profile()->name(), "second");
        EXPECT_EQ(hosts->window()->tabbedWindows().size(), 2U);
        EXPECT_EQ(delegate.holder()[2]->shellViewController()->profile()->name(), "third");
        EXPECT_EQ(hosts->window()->tabbedWindows().size(), 2U);
        EXPECT_EQ(recording->alerts.size(), 1U);
        // Iterates over a copy, since closing a window may remove it from the holder while the
        // loop runs.
        for (const auto& controller : std::vector(delegate.holder()))
            controller->window()->closeWindow();
        // Lets queued events run so that the closes finish before the delegate is destroyed.
        QTest::qWait(0);
    }
    // Restores the default factory so later tests in the process do not inherit the nullptr
    // sessions.
    velk::window::ShellViewController::setSessionFactory({});
    // Opening links, including temporary ones, must leave no unsaved changes in the store's
    // context.
    EXPECT_FALSE(context->hasChanges());
}

} // namespace
