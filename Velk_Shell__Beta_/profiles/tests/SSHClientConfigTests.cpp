#include <VelkProfiles/SSHClientConfig.hpp>

#include <Foundation/PropertyList.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

using velk::profiles::SSHClientConfig;
using namespace foundation;

namespace
{

PropertyValue text(std::string s) { return PropertyValue{std::move(s)}; }

PropertyValue data(const std::string& s) { return PropertyValue{PropertyData(s.begin(), s.end())}; }

PropertyValue dict(std::initializer_list<std::pair<const std::string, PropertyValue>> members)
{
    return PropertyValue{PropertyDictionary(members)};
}

PropertyValue array(std::initializer_list<PropertyValue> items)
{
    return PropertyValue{PropertyArray(items)};
}

class CatalogueFiles
{
  public:
    void write(const PropertyValue& info, const PropertyValue& groups)
    {
        velk::test::writeFile(infoPath(), xmlPropertyList(info));
        velk::test::writeFile(groupsPath(), xmlPropertyList(groups));
    }
    std::filesystem::path infoPath() const { return dir_.path() / "OptionsInfo.plist"; }
    std::filesystem::path groupsPath() const { return dir_.path() / "OptionGroups.plist"; }
    SSHClientConfig load() const { return SSHClientConfig::load(infoPath(), groupsPath()); }

  private:
    velk::test::TempDir dir_;
};

} // namespace

TEST(SSHClientConfig, ReadsEntriesWithTheirDefaults)
{
    CatalogueFiles files;
    files.write(
        dict({
            {"HostName", dict({{"help", data("The real host name.")}})},
            {"Compression",
             dict({{"type", text("choice")}, {"candidates", array({text("yes"), text("no")})}})},
            {"Port", dict({{"type", text("integer")}})},
            {"Odd", dict({{"type", text("Choice")}, {"strict", text("YES")}, {"help", text("not data")}})},
            {"BadHelp",
             dict({{"help", data("\xff\xfe")}, {"candidates", array({text("a"), PropertyValue{true}})}})},
            {"ProxyCommand", dict({{"strict", PropertyValue{true}}})},
        }),
        array({dict({{"name", text("Connection")}, {"options", array({text("HostName"), text("Port")})}})}));
    const auto config = files.load();

    ASSERT_EQ(config.options().size(), 6u);
    const auto& host = config.options().at("HostName");
    EXPECT_EQ(host.name, "HostName");
    EXPECT_EQ(host.type, SSHClientConfig::ValueType::string);
    EXPECT_EQ(host.helpContent, "The real host name.");
    EXPECT_FALSE(host.candidateValues);
    EXPECT_FALSE(host.strict);

    const auto& compression = config.options().at("Compression");
    EXPECT_EQ(compression.type, SSHClientConfig::ValueType::choice);
    EXPECT_EQ(compression.candidateValues, (std::vector<std::string>{"yes", "no"}));
    EXPECT_EQ(config.options().at("Port").type, SSHClientConfig::ValueType::integer);

    const auto& odd = config.options().at("Odd");
    EXPECT_EQ(odd.type, SSHClientConfig::ValueType::string) << "type names are matched exactly";
    EXPECT_FALSE(odd.strict) << "only a Boolean marks an option strict";
    EXPECT_FALSE(odd.helpContent) << "help must be data";

    const auto& badHelp = config.options().at("BadHelp");
    EXPECT_FALSE(badHelp.helpContent) << "help data that is not UTF-8 gives none";
    EXPECT_FALSE(badHelp.candidateValues) << "candidates must all be texts";

    EXPECT_EQ(config.strictOptions().size(), 1u);
    EXPECT_TRUE(config.strictOptions().count("ProxyCommand"));
}

TEST(SSHClientConfig, GroupsMakeTheKnownOptions)
{
    CatalogueFiles files;
    files.write(dict({{"HostName", dict({})}}),
                array({
                    dict({{"name", text("A")}, {"options", array({text("HostName"), text("OnlyInGroup")})}}),
                    dict({{"name", text("NoOptions")}}),
                    dict({{"name", text("NumberAmongTexts")},
                          {"options", array({text("Port"), PropertyValue{true}})}}),
                    dict({{"options", array({text("NoName")})}}),
                    text("not a dictionary"),
                    dict({{"name", text("B")}, {"options", array({text("HostName")})}}),
                }));
    const auto config = files.load();
    ASSERT_EQ(config.groups().size(), 2u);
    EXPECT_EQ(config.groups()[0].name, "A");
    EXPECT_EQ(config.groups()[1].name, "B");
    EXPECT_EQ(config.knownOptions(), (std::vector<std::string>{"HostName", "OnlyInGroup", "HostName"}));
    EXPECT_TRUE(config.isKnownOption("OnlyInGroup"))
        << "listed in a group, absent from the info: still known";
    EXPECT_FALSE(config.options().count("OnlyInGroup"));
    EXPECT_FALSE(config.isKnownOption("hostname")) << "names are matched case-sensitively";
    EXPECT_FALSE(config.isKnownOption("Port")) << "a group with a non-text option is skipped entirely";
}

TEST(SSHClientConfig, EachHalfFailsOnItsOwn)
{
    CatalogueFiles files;
    // An info entry that is no dictionary spoils the whole info half; the groups are still read.
    files.write(dict({{"HostName", dict({})}, {"Bad", text("x")}}),
                array({dict({{"name", text("A")}, {"options", array({text("HostName")})}})}));
    auto config = files.load();
    EXPECT_TRUE(config.options().empty());
    EXPECT_EQ(config.knownOptions().size(), 1u);

    files.write(dict({{"HostName", dict({})}}), array({}));
    velk::test::writeFile(files.groupsPath(), "garbage");
    config = files.load();
    EXPECT_EQ(config.options().size(), 1u);
    EXPECT_TRUE(config.groups().empty());
    EXPECT_TRUE(config.knownOptions().empty());

    config = SSHClientConfig::load("/nonexistent/a.plist", "/nonexistent/b.plist");
    EXPECT_TRUE(config.options().empty());
    EXPECT_TRUE(config.groups().empty());
}

TEST(SSHClientConfig, ShippedCatalogueIsConsistent)
{
    const auto& config = SSHClientConfig::shared();
    ASSERT_FALSE(config.options().empty());
    ASSERT_FALSE(config.groups().empty());
    std::set<std::string> listed;
    for (const auto& group : config.groups())
    {
        for (const auto& name : group.options)
        {
            EXPECT_TRUE(listed.insert(name).second) << name << " is listed twice";
            ASSERT_TRUE(config.options().count(name)) << name << " has no entry";
            const auto& option = config.options().at(name);
            EXPECT_TRUE(option.helpContent) << name;
            EXPECT_EQ(option.type == SSHClientConfig::ValueType::choice, option.candidateValues.has_value())
                << name;
        }
    }
    EXPECT_EQ(listed.size(), config.options().size()) << "every entry is shown in a group";
    for (const char* name : {"ProxyCommand", "LocalCommand", "ControlPath"})
        EXPECT_TRUE(config.strictOptions().count(name)) << name;
    for (const char* name : {"HostName", "Port", "ServerAliveInterval", "ExitOnForwardFailure", "LogLevel"})
        EXPECT_TRUE(config.isKnownOption(name)) << name;
}

// The keywords OpenSSH itself knows: whatever `ssh -G` prints for a plain host must be catalogued.
TEST(SSHClientConfig, KnowsEveryKeywordTheSystemSshPrints)
{
    // openssh-client is a dependency of the system, so it is there wherever the tests run.
    const std::string command = "ssh -G -F /dev/null 127.0.0.1 2>/dev/null";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(::popen(command.c_str(), "r"), &pclose);
    ASSERT_TRUE(pipe);
    std::set<std::string> catalogued;
    for (const auto& name : SSHClientConfig::shared().knownOptions())
    {
        std::string lower;
        for (char c : name)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        catalogued.insert(lower);
    }
    char line[4096];
    int keywords = 0;
    while (std::fgets(line, sizeof line, pipe.get()))
    {
        std::string keyword(line, std::strcspn(line, " \n"));
        for (auto& c : keyword)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // "host" names the block the settings came from, not an option.
        if (keyword.empty() || keyword == "host")
            continue;
        ++keywords;
        EXPECT_TRUE(catalogued.count(keyword)) << keyword;
    }
    EXPECT_GT(keywords, 50);
}
