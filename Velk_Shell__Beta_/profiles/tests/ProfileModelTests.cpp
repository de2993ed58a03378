#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

using namespace velk::profiles;
using velk::test::TempHome;

namespace
{

class ProfileModelTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        auto opened = ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(opened) << opened.error().description();
        stack = std::move(*opened);
        context = stack->viewContext();
    }

    std::vector<std::shared_ptr<Profile>> allProfiles()
    {
        auto profiles = context->fetchAs<Profile>(Profile::fetchRequest());
        EXPECT_TRUE(profiles);
        return profiles ? *profiles : std::vector<std::shared_ptr<Profile>>{};
    }

    TempHome home;
    std::unique_ptr<ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
};

} // namespace

TEST_F(ProfileModelTest, InsertionValues)
{
    auto profile = Profile::insert(*context);
    EXPECT_TRUE(profile->uuid());
    EXPECT_EQ(profile->name(), "Unnamed");
    EXPECT_EQ(profile->port(), 22);
    EXPECT_EQ(profile->priority(), 0);
    EXPECT_EQ(profile->retryAttempts(), 999);
    EXPECT_FALSE(profile->autoConnect());
    EXPECT_FALSE(profile->logToFile());
    EXPECT_FALSE(profile->address());
    EXPECT_EQ(profile->safeOptions(), (StringDictionary{{"ExitOnForwardFailure", "yes"},
                                                        {"ServerAliveInterval", "15"},
                                                        {"ServerAliveCountMax", "3"}}));
    EXPECT_NE(Profile::insert(*context)->uuid(), profile->uuid());

    auto forwarding = Forwarding::insert(*context);
    EXPECT_TRUE(forwarding->uuid());
    EXPECT_TRUE(forwarding->enabled());
    EXPECT_EQ(forwarding->type(), 0);
    EXPECT_EQ(forwarding->priority(), 0);
    EXPECT_FALSE(forwarding->bindPort());

    auto tag = Tag::insert(*context);
    EXPECT_TRUE(tag->uuid());
    EXPECT_FALSE(tag->name());
}

TEST_F(ProfileModelTest, EmptyTerminalOptionsReadTheirDefaults)
{
    auto profile = Profile::insert(*context);
    EXPECT_TRUE(derodata::isNil(profile->attributeValue("shellOptions")));
    EXPECT_TRUE(profile->allowApplicationKeypad());
    EXPECT_TRUE(profile->shouldSetLocale());
    EXPECT_FALSE(profile->deleteSendsControlH());
    EXPECT_FALSE(profile->runCommandInsideShell());
    EXPECT_EQ(profile->iconName(), "default");
    EXPECT_EQ(profile->declareTerminalAs(), "xterm-256color");
    EXPECT_EQ(profile->colorScheme(), "Basic");
    EXPECT_EQ(profile->closeOnExitTag(), 1000);
    EXPECT_TRUE(derodata::isNil(profile->attributeValue("shellOptions"))) << "reading wrote the attribute";
}

TEST_F(ProfileModelTest, TypedOptionsOverTheDictionaries)
{
    auto p = Profile::insert(*context);
    p->setCompression(true);
    p->setForwardAgent(false);
    EXPECT_EQ(p->safeOptions().at("Compression"), "yes");
    EXPECT_EQ(p->safeOptions().at("ForwardAgent"), "no");
    p->setSafeOptions(StringDictionary{{"Compression", "YES"}});
    EXPECT_FALSE(p->compression()) << "only \"yes\" is true";

    p->setProxyJump("jump.example.org");
    EXPECT_EQ(p->proxyJump(), "jump.example.org");
    p->setProxyJump(std::nullopt);
    EXPECT_FALSE(p->safeOptions().count("ProxyJump"));

    p->setColorScheme(std::nullopt);
    EXPECT_EQ(p->shellOptionsDictionary().at("ColorScheme"), "") << "a required text stores an empty text";
    p->setSafeOptions(std::nullopt);
    EXPECT_TRUE(p->safeOptions().empty());

    struct FamilyCase
    {
        std::optional<std::string> write;
        std::optional<std::string> stored;
        int index;
    };
    for (const auto& c :
         {FamilyCase{"IPv4", "inet", 0}, FamilyCase{"ipV6", "inet6", 1}, FamilyCase{"INET", "INET", 2},
          FamilyCase{"any", "any", 2}, FamilyCase{std::nullopt, std::nullopt, 2}})
    {
        p->setAddressFamily(c.write);
        auto options = p->safeOptions();
        EXPECT_EQ(options.count("AddressFamily") ? std::optional(options.at("AddressFamily")) : std::nullopt,
                  c.stored);
        EXPECT_EQ(p->addressFamilyIndex(), c.index) << c.write.value_or("none");
    }
    p->setAddressFamilyIndex(1);
    EXPECT_EQ(p->addressFamily(), "inet6");
    p->setAddressFamilyIndex(7);
    EXPECT_EQ(p->addressFamily(), "any");

    struct LevelCase
    {
        std::string stored;
        int index;
        std::string label;
    };
    for (const auto& c : {LevelCase{"DEBUG2", 2, "Debug2"}, LevelCase{"debug2", 0, "Info"},
                          LevelCase{"info", 0, "Info"}, LevelCase{"VERBOSE", 0, "Info"}})
    {
        p->setSafeOptions(StringDictionary{{"LogLevel", c.stored}});
        EXPECT_EQ(p->logLevelIndex(), c.index) << c.stored;
        EXPECT_EQ(p->logLevelLabel(), c.label) << c.stored;
    }
    p->setLogLevelLabel("debug3");
    EXPECT_EQ(p->safeOptions().at("LogLevel"), "DEBUG3");
    p->setLogLevelLabel("loud");
    EXPECT_EQ(p->safeOptions().at("LogLevel"), "INFO");

    for (const auto& [tag, text] : std::vector<std::pair<int, std::string>>{
             {1001, "onlyExitedCleanly"}, {1002, "always"}, {1000, "never"}, {5, "never"}})
    {
        p->setCloseOnExitTag(tag);
        EXPECT_EQ(p->shellOptionsDictionary().at("CloseOnExit"), text);
    }
    p->setShellOptionsDictionary({{"CloseOnExit", "sometimes"}});
    EXPECT_EQ(p->closeOnExitTag(), 1000);
    p->setShellOptionsDictionary({{"CloseOnExit", "always"}});
    EXPECT_EQ(p->closeOnExitTag(), 1002);
}

TEST_F(ProfileModelTest, DefaultFlagPinsButUnsettingKeepsThePin)
{
    auto p = Profile::insert(*context);
    p->setPriority(5);
    p->setIsDefaultProfile(true);
    EXPECT_EQ(p->priority(), 32767);
    EXPECT_TRUE(p->pinned());
    p->setIsDefaultProfile(false);
    EXPECT_EQ(p->priority(), 32767);
    EXPECT_FALSE(p->isDefaultProfile());
    p->setPinned(false);
    EXPECT_EQ(p->priority(), 0);
}

TEST_F(ProfileModelTest, TypedPropertiesAreObservableByName)
{
    auto p = Profile::insert(*context);
    p->setShellOptionsDictionary({}); // a first read of an empty dictionary is a change of its own
    int compression = 0, colorScheme = 0, pinned = 0, name = 0;
    auto a = p->observeProperty("compression", [&] { ++compression; });
    auto b = p->observeProperty("colorScheme", [&] { ++colorScheme; });
    auto c = p->observeProperty("pinned", [&] { ++pinned; });
    auto d = p->observeProperty("name", [&] { ++name; });
    EXPECT_FALSE(p->observeProperty("addressFamilyIndex", [] {}).isActive());
    EXPECT_FALSE(p->observeProperty("noSuchProperty", [] {}).isActive());

    p->setCompression(true);
    EXPECT_EQ(compression, 1);
    EXPECT_EQ(colorScheme, 0);
    p->setColorScheme("Solarized");
    EXPECT_EQ(colorScheme, 1);
    p->setIsDefaultProfile(true);
    EXPECT_EQ(pinned, 1);
    p->setName("x");
    EXPECT_EQ(name, 1);
}

TEST_F(ProfileModelTest, HistoriesKeepTwentyNewestFirst)
{
    auto p = Profile::insert(*context);
    std::vector<std::string> paths;
    for (int i = 0; i < 25; ++i)
        paths.push_back("/p/" + std::to_string(i));
    p->setOrdinaryUploadHistory(paths);
    auto history = p->ordinaryUploadHistory();
    ASSERT_EQ(history.size(), 20u);
    EXPECT_EQ(history.front(), "/p/0");
    EXPECT_EQ(history.back(), "/p/19");
    EXPECT_EQ(p->infoDictionary().at("OrdinaryUploadHistory").find(' '), std::string::npos) << "compact JSON";

    p->addUploadHistory("/p/5");
    history = p->ordinaryUploadHistory();
    EXPECT_EQ(history.size(), 20u);
    EXPECT_EQ(history.front(), "/p/5");
    EXPECT_EQ(std::count(history.begin(), history.end(), "/p/5"), 1);

    p->addDownloadHistory("/d");
    EXPECT_EQ(p->ordinaryDownloadHistory(), (std::vector<std::string>{"/d"}));
    p->setInfoDictionary({{"OrdinaryDownloadHistory", "not json"}, {"OrdinaryUploadHistory", R"(["a", 3])"}});
    EXPECT_TRUE(p->ordinaryDownloadHistory().empty());
    EXPECT_EQ(p->ordinaryUploadHistory(), (std::vector<std::string>{"a", "3"}));
    // An imported entry may hold anything: one nested too deeply to write back is no history.
    constexpr std::size_t Depth = 100000;
    p->setInfoDictionary(
        {{"OrdinaryUploadHistory", "[" + std::string(Depth, '[') + std::string(Depth, ']') + "]"}});
    EXPECT_TRUE(p->ordinaryUploadHistory().empty());
    p->setOrdinaryDownloadHistory(std::nullopt);
    EXPECT_EQ(p->infoDictionary().at("OrdinaryDownloadHistory"), "[]");
    p->setOrdinaryDownloadHistory(std::vector<std::string>{"bad \xff"});
    EXPECT_FALSE(p->infoDictionary().count("OrdinaryDownloadHistory")) << "no JSON form: the key goes";
}

TEST_F(ProfileModelTest, ComputedProperties)
{
    auto p = Profile::insert(*context);
    p->setAddress("/dev/tty");
    EXPECT_TRUE(p->isLocalShell());
    p->setAddress("/dev/tty ");
    EXPECT_FALSE(p->isLocalShell());

    for (const char* name : {"b", "a", "B"})
    {
        auto tag = Tag::insert(*context);
        tag->setName(std::string(name));
        p->addToMany("tags", tag);
    }
    p->addToMany("tags", Tag::insert(*context));
    EXPECT_EQ(p->tagNames(), (std::vector<std::string>{"B", "a", "b"}));

    p->setName("web/../../etc");
    EXPECT_EQ(p->currentLogFilePath(home.path() / "logs"), "~/logs/web-..-..-etc.log");
    p->setName(std::nullopt);
    EXPECT_EQ(p->currentLogFilePath("/var/logs"), "/var/logs/No Name.log");
    p->setLogFilePath("/tmp/explicit.log");
    EXPECT_EQ(p->currentLogFilePath("/var/logs"), "/tmp/explicit.log");

    p->setUuid(Profile::defaultLocalProfileUUID());
    EXPECT_EQ(p->globalIdentifier(), "1E53939A-CBB0-4856-9915-7BD250382165");

    EXPECT_EQ(Profile::builtinIconNames().size(), 45u);
    EXPECT_EQ(Profile::builtinIconNames().front(), "default");
    EXPECT_TRUE(std::is_sorted(Profile::builtinIconNames().begin() + 1, Profile::builtinIconNames().end()));
    EXPECT_EQ(Profile::builtinTermTypes().back(), "xterm-256color");
}

TEST_F(ProfileModelTest, ForwardingKinds)
{
    auto f = Forwarding::insert(*context);
    struct Case
    {
        std::int16_t raw;
        std::optional<ForwardingType> type;
        std::string text;
    };
    for (const auto& c : {Case{0, ForwardingType::local, "Local"}, Case{1, ForwardingType::remote, "Remote"},
                          Case{2, ForwardingType::dynamic, "Dynamic"}, Case{7, std::nullopt, "Local"},
                          Case{-1, std::nullopt, "Local"}})
    {
        f->setType(c.raw);
        EXPECT_EQ(f->forwardingType(), c.type) << c.raw;
        EXPECT_EQ(f->typeString(), c.text) << c.raw;
    }
}

TEST_F(ProfileModelTest, DefaultLocalProfileIsReplacedNotDuplicated)
{
    auto first = Profile::makeDefaultLocalProfile(*context);
    EXPECT_EQ(first->address(), "/dev/tty");
    EXPECT_EQ(first->name(), "Local Default");
    EXPECT_EQ(first->colorScheme(), "Solarized");
    EXPECT_TRUE(first->shouldSetLocale());
    EXPECT_TRUE(first->isDefaultProfile());
    EXPECT_EQ(first->priority(), 32767);
    ASSERT_TRUE(context->save());

    Profile::makeDefaultLocalProfile(*context);
    Profile::makeDefaultLocalProfile(*context);
    ASSERT_TRUE(context->save());
    auto profiles = allProfiles();
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0]->uuid(), Profile::defaultLocalProfileUUID());
}

TEST_F(ProfileModelTest, EverythingSurvivesTheStoreFile)
{
    {
        auto p = Profile::insert(*context);
        p->setName("web");
        p->setAddress("fe80::1");
        p->setPort(2222);
        p->setCompression(true);
        p->setDeclareTerminalAs("vt100");
        p->addUploadHistory("/srv/a");
        auto f = Forwarding::insert(*context);
        f->setBindPort(8080);
        f->setTargetAddress("localhost");
        f->setTargetPort(80);
        f->setProfile(p);
        auto t = Tag::insert(*context);
        t->setName("prod");
        p->addToMany("tags", t);
        ASSERT_TRUE(context->save());
    }
    context.reset();
    stack.reset();
    auto reopened = ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
    ASSERT_TRUE(reopened);
    stack = std::move(*reopened);
    context = stack->viewContext();

    auto profiles = allProfiles();
    ASSERT_EQ(profiles.size(), 1u);
    auto& p = profiles[0];
    EXPECT_EQ(p->name(), "web");
    EXPECT_EQ(p->port(), 2222);
    EXPECT_TRUE(p->compression());
    EXPECT_EQ(p->safeOptions().at("ServerAliveInterval"), "15");
    EXPECT_EQ(p->declareTerminalAs(), "vt100");
    EXPECT_EQ(p->ordinaryUploadHistory(), (std::vector<std::string>{"/srv/a"}));
    EXPECT_EQ(p->tagNames(), (std::vector<std::string>{"prod"}));
    auto forwardings = p->toMany("forwardings");
    ASSERT_EQ(forwardings.size(), 1u);
    auto f = std::dynamic_pointer_cast<Forwarding>(forwardings[0]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bindPort(), 8080);
    EXPECT_EQ(f->targetPort(), 80);
    EXPECT_EQ(f->profile(), p);

    // Deleting a profile takes its forwardings with it.
    context->deleteObject(p);
    ASSERT_TRUE(context->save());
    auto left = context->count(Forwarding::fetchRequest());
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 0u);
}

#include <VelkProfiles/Favicons.hpp>

#include <algorithm>

namespace
{

TEST(Favicons, FortyFourSortedNamesAndTheDefaultChoiceFirst)
{
    const auto& names = faviconNames();
    ASSERT_EQ(names.size(), 44u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "no name twice";
    EXPECT_EQ(names.front(), "apache");
    EXPECT_EQ(names.back(), "windows");
    EXPECT_NE(std::find(names.begin(), names.end(), "sql server"), names.end());

    const auto& choices = faviconChoices();
    ASSERT_EQ(choices.size(), 45u);
    EXPECT_EQ(choices.front(), "default");
    EXPECT_TRUE(std::equal(names.begin(), names.end(), choices.begin() + 1));
    EXPECT_EQ(&faviconNames(), &names) << "computed once";
}

} // namespace
