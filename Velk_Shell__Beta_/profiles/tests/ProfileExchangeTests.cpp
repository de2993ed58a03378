/*
 * Tests the profile exchange layer against throwaway on-disk stores: turning profiles into JSON
 * records and back, importing files and pasteboard property lists, settling UUID conflicts through
 * a scripted dialog, writing backups, and the query helpers. Each test's fixture opens a store
 * under a temporary home and gives it a ScriptedUser, which answers the file panels and the
 * replace question, so imports run without a person. Tests that need a clean store open another
 * folder and swap its context into `context` for the loop body, then swap back. Import outcomes
 * are checked through the recorded alerts and the shared ProfileImportTally.
 */
#include <VelkProfiles/ImportConflicts.hpp>
#include <VelkProfiles/ProfileBackup.hpp>
#include <VelkProfiles/ProfileJSON.hpp>
#include <VelkProfiles/ProfileQueries.hpp>

#include "ScriptedInteraction.hpp"
#include "TestStore.hpp"

#include <CraftedPropertyLists.hpp>
#include <Foundation/PropertyList.hpp>
#include <Logging/Logging.hpp>
#include <VelkTestSupport/HostileFiles.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

using namespace velk::profiles;
using nlohmann::json;
using velk::test::TempHome;

namespace
{

// Plays the user: answers panels and questions from scripts and records every alert.
class ScriptedUser : public velk::test::ScriptedInteraction, public ImportConflictDialog
{
  public:
    // Scripted replies, taken from the front, one for each question the import asks.
    std::deque<ReplaceAnswer> answers;
    // Every question text, in the order asked, so tests can count how often the dialog was
    // consulted.
    std::vector<std::string> questions;

    // The message is recorded before the script is checked, so `questions` stays complete even
    // after the answers run out; from then on every question gets a value-initialised
    // ReplaceAnswer.
    ReplaceAnswer askToReplace(const std::string& message) override
    {
        questions.push_back(message);
        if (answers.empty())
            return {};
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// Reads the whole file as text through its stream buffer; used to read back an exported backup.
std::string readAll(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fixture with one open store, a backup module and a scripted user; the helpers all work on
// `context` unless given another context.
class ProfileExchangeTest : public testing::Test
{
  protected:
    // Every test starts with the main store in the folder "store" under the temporary home.
    void SetUp() override { context = openStore("store"); }

    // The returned context is only the stack's view context, so each ProfileStack is kept in
    // `stacks` until the fixture is destroyed. A stack that failed to open is still pushed, and
    // the caller gets nullptr.
    std::shared_ptr<derodata::Context> openStore(const std::string& folder)
    {
        stacks.push_back(velk::test::openTestStore(home.data() / folder));
        return stacks.back() ? stacks.back()->viewContext() : nullptr;
    }

    // An empty word list is the fetch these tests use to list every profile. Tests compare the
    // result against name-sorted lists, so they rely on the order the query gives. A failed fetch
    // reads as an empty store.
    std::vector<ProfilePtr> all(derodata::Context& c)
    {
        auto profiles = c.fetchAs<Profile>(searchQuery({}));
        return profiles ? *profiles : std::vector<ProfilePtr>{};
    }

    // Counts every stored instance of the named entity; a failed count reads as 0, which a test
    // then sees as a mismatch.
    std::size_t countOf(derodata::Context& c, std::string_view entity)
    {
        auto n = c.count(derodata::FetchRequest(std::string(entity)));
        return n ? *n : 0;
    }

    // The profile is inserted into the fixture's context and stays unsaved until `save` runs.
    ProfilePtr makeProfile(const std::string& name, const std::string& address)
    {
        auto profile = Profile::insert(*context);
        profile->setName(name);
        profile->setAddress(address);
        return profile;
    }

    // In a void helper, ASSERT_TRUE only returns from the helper; the failure is still recorded,
    // and the calling test keeps running.
    void save()
    {
        auto saved = context->save();
        ASSERT_TRUE(saved) << saved.error().description();
    }

    // Writes the text to a file and imports it with the scripted user.
    bool importText(const std::string& text, const std::string& fileName = "import.json")
    {
        // `user.file` is the path the scripted open panel hands back to the import.
        user.file = home.path() / fileName;
        velk::test::writeFile(*user.file, text);
        // The scripted user is passed twice: once as the interaction that shows panels and alerts,
        // and once as the conflict dialog.
        const bool imported = module.importProfiles(*context, {}, user, user);
        // Every file import offers the same three file types. Reading back() assumes the import
        // opened a panel.
        EXPECT_EQ(user.openPanels.back().allowedFileTypes,
                  (std::vector<std::string>{"json", "txt", "velkssh"}));
        return imported;
    }

    // Builds the smallest record that passes validation: a name, an address and an empty
    // forwardings array. A uuid is added only when given.
    static json record(const std::string& name, const std::string& address,
                       std::optional<std::string> uuid = {})
    {
        json r = {{"name", name}, {"address", address}, {"forwardings", json::array()}};
        if (uuid)
            r["uuid"] = *uuid;
        return r;
    }

    // Temporary home that holds every store folder and every import or export file of one test.
    TempHome home;
    // Owns every store opened in the test, so contexts taken from them stay usable.
    std::vector<std::unique_ptr<ProfileStack>> stacks;
    // Context that the helpers and importText act on; tests may swap it for another store's
    // context.
    std::shared_ptr<derodata::Context> context;
    // Bundle for the executable's own directory, from which the backup module is built.
    foundation::MainBundle bundle = foundation::MainBundle::forExecutableDirectory(
        foundation::MainBundle::shared().executableDirectory());
    // Members are initialised in declaration order, so `bundle` already exists when `module` is
    // built from it.
    BackupModule module{bundle};
    ScriptedUser user;
};

// --- The JSON form -----------------------------------------------------------------------------------

TEST_F(ProfileExchangeTest, ExportedObjectShape)
{
    // An unsaved profile with only a name and an address shows the export's defaults: empty
    // arrays, port 22, autoConnect false, and no "user" key while none is set.
    auto bare = makeProfile("Bare", "bare.example");
    auto object = exportJSON(*bare);
    EXPECT_EQ(object["forwardings"], json::array());
    EXPECT_EQ(object["tags"], json::array());
    EXPECT_EQ(object["uuid"], bare->uuid()->uuidString());
    EXPECT_EQ(object["port"], 22);
    EXPECT_EQ(object["autoConnect"], false);
    EXPECT_FALSE(object.contains("user"));
    EXPECT_TRUE(isValidImportRecord(object));

    // Type 2 exports as "dynamic". Its target fields are left out of the object even though they
    // were set, and a forwarding object carries no uuid.
    auto dynamic = Forwarding::insert(*context);
    dynamic->setType(2);
    dynamic->setBindPort(1080);
    dynamic->setTargetAddress("ignored");
    dynamic->setTargetPort(9);
    auto forwardingObject = exportJSON(*dynamic);
    EXPECT_EQ(forwardingObject["type"], "dynamic");
    EXPECT_FALSE(forwardingObject.contains("targetAddress"));
    EXPECT_FALSE(forwardingObject.contains("targetPort"));
    EXPECT_FALSE(forwardingObject.contains("uuid"));
    EXPECT_TRUE(isValidForwardingRecord(forwardingObject));

    // A record without a forwardings array is invalid, while the old "ssh_host" key is accepted in
    // place of "address".
    EXPECT_FALSE(isValidImportRecord(json{{"name", "x"}, {"address", "y"}}));
    EXPECT_TRUE(isValidImportRecord(json{{"name", "x"}, {"ssh_host", "y"}, {"forwardings", json::array()}}));
}

TEST_F(ProfileExchangeTest, LegacyRecord)
{
    auto profile = Profile::insert(*context);
    json legacy = {{"name", "Old"},
                   {"ssh_host", "old.example"},
                   {"ssh_user", "root"},
                   {"connection_timeout", 30},
                   {"strict_hostkey_checking", true},
                   {"check_host_ip", false},
                   {"tags", {"ignored"}},
                   {"profile", {{"term_type", "vt100"}}},
                   {"forwardings",
                    {{{"port", 8080}, {"type", "remote"}, {"host", "in.example"}, {"hostport", 80}},
                     {{"port", 1080}, {"type", "dynamic"}}}}};
    // Legacy keys are mapped onto the current fields. For example, connection_timeout 30 fills
    // both ConnectTimeout and ServerAliveInterval with "30", check_host_ip false becomes "no",
    // strict_hostkey_checking is dropped, and legacy tags are ignored.
    ASSERT_TRUE(updateProfile(*profile, legacy, *context));
    EXPECT_EQ(profile->name(), "Old");
    EXPECT_EQ(profile->address(), "old.example");
    EXPECT_EQ(profile->user(), "root");
    EXPECT_EQ(profile->port(), 22);
    const auto options = profile->safeOptions();
    EXPECT_EQ(options.at("ConnectTimeout"), "30");
    EXPECT_EQ(options.at("ServerAliveInterval"), "30");
    EXPECT_EQ(options.at("CheckHostIP"), "no");
    EXPECT_FALSE(options.contains("StrictHostKeyChecking"));
    EXPECT_EQ(profile->declareTerminalAs(), "vt100");
    EXPECT_EQ(profile->closeOnExitTag(), 1000);
    EXPECT_TRUE(profile->tagNames().empty());
    // Forwarding priority is the rule's index in the source array. Here "remote" at index 0
    // becomes type 1 with its port as bindPort, and "dynamic" at index 1 becomes type 2 with
    // priority 1.
    auto forwardings = sortedForwardings(*profile);
    ASSERT_EQ(forwardings.size(), 2u);
    EXPECT_EQ(forwardings[0]->type(), 1);
    EXPECT_EQ(forwardings[0]->bindPort(), 8080);
    EXPECT_EQ(forwardings[0]->targetAddress(), "in.example");
    EXPECT_EQ(forwardings[1]->type(), 2);
    EXPECT_EQ(forwardings[1]->priority(), 1);
}

TEST_F(ProfileExchangeTest, CurrentRecordFillsAndMends)
{
    auto profile = makeProfile("Web", "web.example");
    profile->setPort(2222);
    profile->setPriority(5);
    profile->setRetryAttempts(3);
    profile->setNote("old note");
    auto oldForwarding = Forwarding::insert(*context);
    oldForwarding->setProfile(profile);
    save();
    // The saved uuid is kept to show that the update below leaves the identity alone.
    const auto uuid = *profile->uuid();

    // Of the three rules, the first lacks a bindPort and is dropped. The others keep their array
    // indexes as priorities, 1 and 2, and the unknown type "odd" is stored as type 0.
    json r = record("Web renamed", "web2.example", "not-a-uuid");
    r["forwardings"] = {{{"type", "local"}}, // invalid: no bindPort
                        {{"bindPort", 1}, {"type", "remote"}, {"targetAddress", "a"}, {"targetPort", 2}},
                        {{"bindPort", 3}, {"type", "odd"}, {"targetAddress", "b"}, {"targetPort", 4}}};
    // The repeated "prod" and the number 7 are dropped, and the remaining names come back sorted
    // as "db", "prod".
    r["tags"] = {"prod", "prod", 7, "db"};
    ASSERT_TRUE(updateProfile(*profile, r, *context));
    save();

    EXPECT_EQ(profile->uuid(), uuid); // a malformed uuid leaves the identity alone
    EXPECT_EQ(profile->name(), "Web renamed");
    // Keys that are missing from the record split into two groups: port, priority and
    // retryAttempts keep their stored values, while the note is cleared.
    EXPECT_EQ(profile->port(), 2222); // missing: kept
    EXPECT_EQ(profile->priority(), 5);
    EXPECT_EQ(profile->retryAttempts(), 3);
    EXPECT_FALSE(profile->note()); // missing: cleared
    auto forwardings = sortedForwardings(*profile);
    ASSERT_EQ(forwardings.size(), 2u);
    EXPECT_EQ(forwardings[0]->priority(), 1);
    EXPECT_EQ(forwardings[0]->type(), 1);
    EXPECT_EQ(forwardings[1]->priority(), 2);
    EXPECT_EQ(forwardings[1]->type(), 0);
    // The replaced rule is gone from the store, not left without a profile.
    EXPECT_EQ(countOf(*context, "Forwarding"), 2u);
    EXPECT_EQ(profile->tagNames(), (std::vector<std::string>{"db", "prod"}));
    EXPECT_EQ(countOf(*context, "Tag"), 2u);
}

// --- Import files ----------------------------------------------------------------------------------------

TEST_F(ProfileExchangeTest, EachFileShapeImports)
{
    // Every shape carries the same two records, so each import must add exactly A and B.
    const json two = json::array({record("A", "a.example"), record("B", "b.example")});
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"array.json", two.dump()},
        {"hosts.txt", json{{"hosts", two}}.dump()},
        {"backup.velkssh", json{{"appID", "x"}, {"appVersion", "1"}, {"profiles", two}}.dump()},
        {"both.json", json{{"hosts", two}, {"profiles", json::array({record("C", "c.example")})}}.dump()},
    };
    for (const auto& [fileName, text] : shapes)
    {
        SCOPED_TRACE(fileName);
        // Each shape gets its own store, named after the file, so earlier iterations leave nothing
        // behind.
        auto fresh = openStore(fileName);
        // importText acts on `context`, so the fresh store is swapped in for this iteration. The
        // swap at the end puts the fixture's store back, and `fresh` then drops the temporary
        // context while its stack stays in `stacks`.
        std::swap(context, fresh);
        user.alerts.clear();
        EXPECT_TRUE(importText(text, fileName));
        std::vector<std::string> names;
        for (auto& p : all(*context))
            names.push_back(*p->name());
        EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
        ASSERT_EQ(user.alerts.size(), 1u);
        EXPECT_EQ(user.alerts[0].messageText, "Successfully imported.");
        EXPECT_EQ(user.alerts[0].informativeText, "2 items were added.");
        std::swap(context, fresh);
    }
}

TEST_F(ProfileExchangeTest, DocumentWithoutListOrUnreadableShowsNothingOrError)
{
    // A document that parses but has no list fails quietly, with no alert, whereas unreadable text
    // fails with exactly one alert.
    EXPECT_FALSE(importText(R"({"x": 1})"));
    EXPECT_TRUE(user.alerts.empty());
    EXPECT_FALSE(importText("{not json"));
    ASSERT_EQ(user.alerts.size(), 1u);
    EXPECT_TRUE(all(*context).empty());
    // The alert says where the text went wrong, in words, without the JSON reader's own tag.
    const auto& said = user.alerts[0].informativeText;
    // The alert starts at the position the reader reported and leaves out the JSON library's
    // exception tag.
    EXPECT_TRUE(said.starts_with("parse error at line 1, column 3")) << said;
    EXPECT_EQ(said.find("json.exception"), std::string::npos) << said;
}

// The user may type the name of anything: each file that would hold the import or fill the memory is
// refused at once with an alert that names it, and the store is left as it was.
TEST_F(ProfileExchangeTest, HostileImportFilesAreRefusedWithAnAlert)
{
    for (const auto& kind : velk::test::hostileFiles())
    {
        // Kinds for which readableAnyway holds are left out, because this loop expects a refusal.
        if (velk::test::readableAnyway(kind.kind))
            continue;
        user.file = home.path() / (std::string(kind.name) + ".json");
        ASSERT_TRUE(velk::test::makeHostileFile(kind.kind, *user.file));
        // Alerts from earlier kinds accumulate, so each kind must add exactly one, and that
        // alert's message must name the chosen path.
        const auto alerts = user.alerts.size();
        EXPECT_FALSE(module.importProfiles(*context, {}, user, user)) << kind.name;
        ASSERT_EQ(user.alerts.size(), alerts + 1) << kind.name;
        EXPECT_NE(user.alerts.back().messageText.find(user.file->string()), std::string::npos);
        EXPECT_FALSE(user.alerts.back().informativeText.empty()) << kind.name;
    }
    EXPECT_TRUE(all(*context).empty());
}

// What another program puts on the pasteboard is outside input: no crafted list pastes a profile.
TEST_F(ProfileExchangeTest, CraftedPasteboardListsPasteNothing)
{
    // Each crafted list must yield no records at all, not even a partial result.
    for (const auto& list : foundation::test::craftedPropertyLists())
        EXPECT_TRUE(profilesFromPasteboard(list.bytes).empty()) << list.name;
}

// One profile referred to from every element of a binary list: a few paste, 100,000 are refused unread
// instead of holding the hosts list.
TEST_F(ProfileExchangeTest, SharedReferencesToOneProfilePasteOnlyWithinTheBound)
{
    using namespace foundation::test::crafted;
    // `object` is the record's text prefixed by the crafted helpers' header. referencesToOne
    // builds a binary list whose elements all refer to that one object.
    const std::string item = record("Pasted", "pasted.example").dump();
    const std::string object = withCount(0x40, item.size()) + item;
    // Three references give three separate records, each equal to the one object.
    auto few = profilesFromPasteboard(referencesToOne(object, 3));
    ASSERT_EQ(few.size(), 3u);
    EXPECT_EQ(few[2]["name"], "Pasted");
    // With 100,000 references, the paste yields nothing at all instead of a partial list.
    EXPECT_TRUE(profilesFromPasteboard(referencesToOne(object, 100000)).empty());
}

TEST_F(ProfileExchangeTest, ResultTexts)
{
    json invalid = {{"name", "no forwardings"}, {"address", "x"}};
    // The record without forwardings is skipped, but the two valid ones make the import succeed.
    // The alert's second line counts both outcomes.
    EXPECT_TRUE(importText(json::array({record("A", "a"), record("B", "b"), invalid}).dump()));
    ASSERT_EQ(user.alerts.size(), 1u);
    EXPECT_EQ(user.alerts[0].messageText, "Successfully imported.");
    EXPECT_EQ(user.alerts[0].informativeText, "2 items were added, 1 item was skipped.");

    user.alerts.clear();
    // When nothing is added, the import returns false and the heading becomes a failure, with the
    // counts in the same form as on success.
    EXPECT_FALSE(importText(json::array({invalid, invalid, invalid}).dump()));
    ASSERT_EQ(user.alerts.size(), 1u);
    EXPECT_EQ(user.alerts[0].messageText, "Failed to import!");
    EXPECT_EQ(user.alerts[0].informativeText, "0 item was added, 3 items were skipped.");
}

TEST_F(ProfileExchangeTest, SameUUIDTwiceInOneFileGivesOneProfileFromTheLater)
{
    const auto uuid = Uuid::random().uuidString();
    // Both records carry one uuid, so the later record updates the profile the earlier one
    // created.
    EXPECT_TRUE(importText(json::array({record("First", "a", uuid), record("Second", "b", uuid)}).dump()));
    auto profiles = all(*context);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0]->name(), "Second");
    // The tally counts the duplicate as neither added nor skipped: 1 added and 0 skipped for two
    // records.
    EXPECT_EQ(ProfileImportTally::shared().addedCount, 1);
    EXPECT_EQ(ProfileImportTally::shared().skippedCount, 0);
}

TEST_F(ProfileExchangeTest, FailedSaveKeepsNothingAndSaysSo)
{
    makeProfile("Kept", "kept.example");
    save();
    // An unsaved change the store refuses (beyond the 16-bit attribute) fails the import's save.
    makeProfile("Broken", "broken.example")->set("priority", derodata::Value(std::int64_t{99999}));
    EXPECT_FALSE(importText(json::array({record("Good", "good.example")}).dump()));
    ASSERT_EQ(user.alerts.size(), 1u);
    EXPECT_EQ(user.alerts[0].messageText, "Failed to import!");
    EXPECT_FALSE(user.alerts[0].informativeText.empty());
    // After the failed save, no change is pending: both Broken and Good are gone, and only the
    // previously saved Kept remains.
    EXPECT_FALSE(context->hasChanges());
    auto profiles = all(*context);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0]->name(), "Kept");
}

TEST_F(ProfileExchangeTest, RecordsThatMissTheirTypesAreSkippedAndTheOthersStored)
{
    // Returns a copy of `r` with the given members overwritten or added.
    auto with = [](json r, const json& members) {
        r.update(members);
        return r;
    };
    const json legacy = {{"name", "Old"}, {"ssh_host", "old.example"}, {"forwardings", json::array()}};
    // Wraps one otherwise valid local rule in a forwardings member, with the given members
    // overriding its fields.
    auto forwarding = [](const json& members) {
        json f = {{"type", "local"}, {"bindPort", 8080}, {"targetAddress", "h"}, {"targetPort", 80}};
        f.update(members);
        return json{{"forwardings", json::array({f})}};
    };
    // A legacy rule whose port, 1e300, fits no integer field.
    const json legacyForwarding = {
        {"forwardings",
         json::array({{{"type", "local"}, {"port", 1e300}, {"host", "h"}, {"hostport", 22}}})}};
    struct Case
    {
        const char* name;
        json misfit;
    };
    // Each misfit has a field of the wrong JSON type, a fraction, or a number outside the field's
    // range. Examples are the text "2222" for port, 99999 for a 16-bit priority, and
    // 18446744073709551615 for port.
    const Case cases[] = {
        {"portAsText",
         json::parse(R"({"name":"PortText","address":"c.example","port":"2222","forwardings":[]})")},
        {"priorityBeyond16Bits", with(record("P", "p.example"), {{"priority", 99999}})},
        {"portWithFraction", with(record("P", "p.example"), {{"port", 22.5}})},
        {"portBeyond64Bits", with(record("P", "p.example"), {{"port", 18446744073709551615u}})},
        {"userAsNumber", with(record("P", "p.example"), {{"user", 5}})},
        {"optionsAsText", with(record("P", "p.example"), {{"options", "Compression=yes"}})},
        {"optionsWithNumber", with(record("P", "p.example"), {{"options", {{"Port", 22}}}})},
        {"forwardingPortBeyond32Bits",
         with(record("P", "p.example"), forwarding({{"bindPort", 70000000000}}))},
        {"forwardingNoteAsNumber", with(record("P", "p.example"), forwarding({{"note", 7}}))},
        {"legacyTimeoutHuge", with(legacy, {{"connection_timeout", 1e300}})},
        {"legacyAttemptsBeyond16Bits", with(legacy, {{"connection_attempts", 40000}})},
        {"legacyPortNegativeHuge", with(legacy, {{"ssh_port", -1e12}})},
        {"legacyForwardingPortHuge", with(legacy, legacyForwarding)},
    };
    // Each misfit is imported next to one good record in a fresh store. The misfit must be skipped
    // without stopping the good record, which is stored with the default port 22.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto fresh = openStore(c.name);
        std::swap(context, fresh);
        user.alerts.clear();
        json good = json::parse(R"({"name":"GoodOne","address":"good.example","forwardings":[]})");
        EXPECT_TRUE(importText(json::array({c.misfit, good}).dump()));
        auto profiles = all(*context);
        ASSERT_EQ(profiles.size(), 1u);
        EXPECT_EQ(profiles[0]->name(), "GoodOne");
        EXPECT_EQ(profiles[0]->port(), 22);
        ASSERT_EQ(user.alerts.size(), 1u);
        EXPECT_EQ(user.alerts[0].messageText, "Successfully imported.");
        EXPECT_EQ(user.alerts[0].informativeText, "1 item was added, 1 item was skipped.");
        std::swap(context, fresh);
    }

    // What fits is stored as it stands, at the edges of the ranges too.
    json edges = with(record("Edges", "e.example"), {{"port", 2147483647}, {"priority", -32768}});
    edges.update(forwarding({{"bindPort", 65535}}));
    // A timeout of 2147483647.9 still fits: it is stored as "2147483647", with the fraction
    // dropped.
    json oldEdges = with(legacy, {{"connection_timeout", 2147483647.9}, {"connection_attempts", 32767}});
    EXPECT_TRUE(importText(json::array({edges, oldEdges}).dump()));
    EXPECT_EQ(user.alerts.back().informativeText, "2 items were added.");
    context->reset();
    auto profiles = all(*context);
    ASSERT_EQ(profiles.size(), 2u);
    // The two profiles are told apart by name, so the checks do not depend on fetch order.
    auto edge = profiles[0]->name() == "Edges" ? profiles[0] : profiles[1];
    auto old = profiles[0]->name() == "Edges" ? profiles[1] : profiles[0];
    EXPECT_EQ(edge->port(), 2147483647);
    EXPECT_EQ(edge->priority(), -32768);
    ASSERT_EQ(sortedForwardings(*edge).size(), 1u);
    EXPECT_EQ(sortedForwardings(*edge)[0]->bindPort(), 65535);
    EXPECT_EQ(old->retryAttempts(), 32767);
    EXPECT_EQ(old->safeOptions()["ConnectTimeout"], "2147483647");
}

TEST_F(ProfileExchangeTest, DeeplyNestedInputFailsWithItsAlert)
{
    constexpr std::size_t Depth = 100000;
    // The 100,000 opening brackets are followed by as many closing ones, far past the nesting
    // limit.
    const std::string deep = std::string(Depth, '[') + std::string(Depth, ']');
    EXPECT_FALSE(importText(deep));
    ASSERT_EQ(user.alerts.size(), 1u);
    // The alert is expected to explain that the text nests deeper than allowed.
    EXPECT_NE(user.alerts[0].informativeText.find("deeper"), std::string::npos)
        << user.alerts[0].informativeText;

    // The same depth inside one record's options fails the whole import instead of skipping that
    // record: a second alert appears, and nothing is stored.
    const std::string inRecord = R"([{"name":"A","address":"a","forwardings":[],"options":)" + deep + "}]";
    EXPECT_FALSE(importText(inRecord));
    EXPECT_EQ(user.alerts.size(), 2u);
    EXPECT_TRUE(all(*context).empty());

    // A pasted item that deep is left out; the others are read.
    foundation::PropertyValue list;
    auto& items = list.value.emplace<foundation::PropertyArray>();
    // substr(1, size - 2) strips the outer "[" and "]" from inRecord, leaving the single deep
    // record object. That object and a plain record B become two data items of one XML property
    // list.
    for (const std::string& item : {inRecord.substr(1, inRecord.size() - 2), record("B", "b").dump()})
        items.emplace_back().value.emplace<foundation::PropertyData>(item.begin(), item.end());
    auto pasted = profilesFromPasteboard(foundation::xmlPropertyList(list));
    // Only the deep item is left out, so B is the single record read from the paste.
    ASSERT_EQ(pasted.size(), 1u);
    EXPECT_EQ(pasted[0]["name"], "B");

    // A property list that deep is no pasteboard content.
    std::string deepList = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
    // The list itself, not an item inside it, is nested 100,000 arrays deep.
    for (std::size_t i = 0; i < Depth; ++i)
        deepList += "<array>";
    for (std::size_t i = 0; i < Depth; ++i)
        deepList += "</array>";
    EXPECT_TRUE(profilesFromPasteboard(deepList + "</plist>").empty());

    // The limit itself.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // Exactly MaxImportNesting levels parse, and one more level is refused.
    EXPECT_TRUE(parseImportJSON(nested(MaxImportNesting)));
    EXPECT_FALSE(parseImportJSON(nested(MaxImportNesting + 1)));
}

// --- Conflicts -------------------------------------------------------------------------------------------

class ConflictTest : public ProfileExchangeTest
{
  protected:
    // Three profiles are stored and saved first. Then one record is made for each, reusing its
    // uuid with the name "<name> new" and a new address, so every record conflicts.
    void SetUp() override
    {
        ProfileExchangeTest::SetUp();
        for (const char* name : {"One", "Two", "Three"})
            stored.push_back(makeProfile(name, "stored.example"));
        save();
        for (auto& p : stored)
            records.push_back(record(*p->name() + " new", "new.example", p->uuid()->uuidString()));
    }

    // Names of every stored profile, in the order `all` returns them.
    std::vector<std::string> storedNames()
    {
        std::vector<std::string> names;
        for (auto& p : all(*context))
            names.push_back(*p->name());
        return names;
    }

    std::vector<ProfilePtr> stored;
    std::vector<json> records;
};

TEST_F(ConflictTest, ReplaceForAllAsksOnce)
{
    // The second member is the tick that applies the answer to every later conflict, so one
    // question settles all three.
    user.answers = {{ReplaceResponse::replace, true}};
    ASSERT_TRUE(module.importRecords(records, *context, &user));
    EXPECT_EQ(user.questions.size(), 1u);
    // The question names the incoming record, not the stored profile it would replace.
    EXPECT_EQ(user.questions[0],
              "An item named “One new” already exists. Do you want to replace it with the one "
              "you’re importing?");
    EXPECT_EQ(ProfileImportTally::shared().replacedCount, 3);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"One new", "Three new", "Two new"}));
}

TEST_F(ConflictTest, SkipForAllAsksOnceAndChangesNothing)
{
    user.answers = {{ReplaceResponse::skip, true}};
    // Skipping everything still counts as success: the result holds a count of 0, and all three
    // records are tallied as skipped.
    auto imported = module.importRecords(records, *context, &user);
    ASSERT_TRUE(imported);
    EXPECT_EQ(*imported, 0);
    EXPECT_EQ(user.questions.size(), 1u);
    EXPECT_EQ(ProfileImportTally::shared().skippedCount, 3);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"One", "Three", "Two"}));
}

TEST_F(ConflictTest, ReplaceWithoutTickAsksEachTime)
{
    // Without the tick, each conflict is asked about. The answers replace, skip, replace change
    // One and Three and leave Two as stored.
    user.answers = {
        {ReplaceResponse::replace, false}, {ReplaceResponse::skip, false}, {ReplaceResponse::replace, false}};
    ASSERT_TRUE(module.importRecords(records, *context, &user));
    EXPECT_EQ(user.questions.size(), 3u);
    EXPECT_EQ(ProfileImportTally::shared().replacedCount, 2);
    EXPECT_EQ(ProfileImportTally::shared().skippedCount, 1);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"One new", "Three new", "Two"}));
}

TEST_F(ConflictTest, InvalidConflictIsSkippedWithoutQuestion)
{
    // Both conflicting records fail validation and are skipped before the dialog is consulted,
    // even though a replace-for-all is scripted.
    records[0].erase("forwardings");
    records[1]["port"] = "2222"; // a misfit is no better
    user.answers = {{ReplaceResponse::replace, true}};
    ASSERT_TRUE(module.importRecords({records[0], records[1]}, *context, &user));
    EXPECT_TRUE(user.questions.empty());
    EXPECT_EQ(ProfileImportTally::shared().skippedCount, 2);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"One", "Three", "Two"}));
}

TEST_F(ConflictTest, KeepBothAddsUnderFreshUUIDAndFreeName)
{
    // A single record with One's uuid and the stored name "One". keepBoth stores it beside the
    // original under a new uuid and the first free name, "One 2".
    records = {record("One", "new.example", stored[0]->uuid()->uuidString())};
    user.answers = {{ReplaceResponse::keepBoth, false}};
    auto imported = module.importRecords(records, *context, &user);
    ASSERT_TRUE(imported);
    EXPECT_EQ(*imported, 1);
    EXPECT_EQ(ProfileImportTally::shared().addedCount, 1);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"One", "One 2", "Three", "Two"}));
    // By name order, index 1 is "One 2", the copy.
    auto copy = all(*context)[1];
    EXPECT_NE(copy->uuid(), stored[0]->uuid());
    EXPECT_EQ(copy->address(), "new.example");
    EXPECT_EQ(stored[0]->address(), "stored.example");
}

TEST_F(ConflictTest, KeepBothForAll)
{
    user.answers = {{ReplaceResponse::keepBoth, true}};
    auto imported = module.importRecords(records, *context, &user);
    ASSERT_TRUE(imported);
    EXPECT_EQ(*imported, 3);
    EXPECT_EQ(user.questions.size(), 1u);
    EXPECT_EQ(ProfileImportTally::shared().addedCount, 3);
    // Keeping both for all three conflicts doubles the store to six profiles, and each original
    // stays reachable by its uuid.
    EXPECT_EQ(all(*context).size(), 6u);
    EXPECT_EQ(findByUUID(*stored[1]->uuid(), *context)->name(), "Two");
}

// --- Export ----------------------------------------------------------------------------------------------

TEST_F(ProfileExchangeTest, ExportImportRoundTripIntoEmptyStore)
{
    auto web = makeProfile("Web", "web.example");
    web->setUser("deploy");
    web->setPort(2200);
    web->setPinned(true);
    web->setNote("front end");
    web->setCompression(true);
    web->setColorScheme("Solarized");
    ASSERT_TRUE(setTagNames(*web, {"prod", "web"}, *context));
    const std::tuple<int, int, const char*, int> rules[] = {
        {0, 8080, "localhost", 80}, {1, 9000, "db", 5432}, {2, 1080, nullptr, 0}};
    // The export writes priorities as stored and the import assigns them by array index, so rules
    // numbered 0, 1, 2 here come back equal.
    std::int16_t position = 0; // the import numbers rules by position
    for (auto [type, bind, target, targetPort] : rules)
    {
        auto f = Forwarding::insert(*context);
        f->setType(static_cast<std::int16_t>(type));
        f->setBindPort(bind);
        // The dynamic rule, type 2, has no target, matching the export, which leaves its target
        // fields out.
        if (target)
        {
            f->setTargetAddress(std::string(target));
            f->setTargetPort(targetPort);
        }
        f->setPriority(position++);
        f->setProfile(web);
    }
    auto db = makeProfile("DB", "fe80::1");
    ASSERT_TRUE(setTagNames(*db, {"prod"}, *context));
    save();

    user.file = home.path() / "backup.velkssh";
    // The save panel offers only the backup type, and a successful export raises no alert.
    ASSERT_TRUE(module.exportProfiles({web, db}, {}, user));
    EXPECT_EQ(user.savePanels.back().allowedFileTypes, std::vector<std::string>{"velkssh"});
    EXPECT_TRUE(user.alerts.empty());
    const auto document = json::parse(readAll(*user.file));
    EXPECT_EQ(document["appID"], "io.velkssh.shell-beta");
    EXPECT_TRUE(document["appVersion"].is_string());
    ASSERT_EQ(document["profiles"].size(), 2u);
    // No file named "backup.velkssh." followed by a suffix may remain in the folder after the
    // export finishes.
    for (const auto& entry : std::filesystem::directory_iterator(home.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("backup.velkssh."))
            << "temporary file left";

    // The backup is read into a second, empty store, so every imported profile is new there.
    auto empty = openStore("empty");
    auto& target = *empty;
    user.file = home.path() / "backup.velkssh";
    ASSERT_TRUE(module.importProfiles(target, {}, user, user));
    EXPECT_EQ(user.alerts.back().informativeText, "2 items were added.");
    auto imported = all(target);
    ASSERT_EQ(imported.size(), 2u);
    // Each copy is found by its original uuid and must export to the very same object as the
    // original.
    for (auto& original : {web, db})
    {
        auto copy = findByUUID(*original->uuid(), target);
        ASSERT_TRUE(copy);
        auto a = exportJSON(*original);
        auto b = exportJSON(*copy);
        EXPECT_EQ(a, b);
    }
    // The three rules all come across, and the "prod" tag shared by both profiles is stored once,
    // giving two tags.
    EXPECT_EQ(countOf(target, "Forwarding"), 3u);
    EXPECT_EQ(countOf(target, "Tag"), 2u);
}

TEST_F(ProfileExchangeTest, ExportOfNothingAndFailedWrite)
{
    // The result must hold data even for no profiles; that data is a document whose "profiles" is
    // an empty array.
    auto data = module.backupData({});
    ASSERT_TRUE(data && *data);
    EXPECT_EQ(json::parse(**data)["profiles"], json::array());

    // Writing into a folder that does not exist fails with one alert, and the export does not
    // create the folder.
    user.file = home.path() / "missing-folder" / "x.velkssh";
    EXPECT_FALSE(module.exportProfiles({}, {}, user));
    ASSERT_EQ(user.alerts.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "missing-folder"));

    user.file.reset(); // cancelled
    user.alerts.clear();
    // A cancelled save panel returns false without an alert.
    EXPECT_FALSE(module.exportProfiles({}, {}, user));
    EXPECT_TRUE(user.alerts.empty());
}

TEST_F(ProfileExchangeTest, PasteboardCarriesProfilesInOrder)
{
    auto a = makeProfile("A", "a");
    auto b = makeProfile("B", "b");
    auto c = makeProfile("C", "c");
    // The records come out in the order given, C, A, B, not sorted by name.
    auto plist = pasteboardPropertyList({c, a, b});
    ASSERT_TRUE(plist);
    auto records = profilesFromPasteboard(*plist);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["name"], "C");
    EXPECT_EQ(records[1]["uuid"], a->uuid()->uuidString());
    EXPECT_EQ(records[2]["name"], "B");
}

TEST_F(ProfileExchangeTest, UnserialisableProfileWritesNothing)
{
    // 0xFF never occurs in valid UTF-8, so this name cannot be serialised.
    auto bad = makeProfile("bad \xff name", "b");
    // Neither the pasteboard list nor the export file is produced, and the export's alert leaves
    // out the JSON library's tag.
    EXPECT_FALSE(pasteboardPropertyList({bad}));
    user.file = home.path() / "out.velkssh";
    EXPECT_FALSE(module.exportProfiles({bad}, {}, user));
    ASSERT_EQ(user.alerts.size(), 1u);
    EXPECT_EQ(user.alerts[0].informativeText.find("json.exception"), std::string::npos)
        << user.alerts[0].informativeText;
    EXPECT_FALSE(std::filesystem::exists(*user.file));
}

// --- Queries and operations ------------------------------------------------------------------------------

TEST_F(ProfileExchangeTest, SearchMatchesFieldsAndTagsLiterally)
{
    auto db1 = makeProfile("db1", "10.0.0.1");
    ASSERT_TRUE(setTagNames(*db1, {"production"}, *context));
    makeProfile("prod", "10.0.0.2");
    auto odd = makeProfile("weird (name", "h");
    odd->setPort(2202);
    // Runs one search and returns the matching names. A failed fetch is reported with its error
    // and gives an empty list.
    auto named = [&](const std::vector<std::string>& words) {
        std::vector<std::string> names;
        auto found = context->fetchAs<Profile>(searchQuery(words));
        EXPECT_TRUE(found) << (found ? "" : found.error().description());
        if (found)
            for (auto& p : *found)
                names.push_back(*p->name());
        return names;
    };
    // Words must all match, each in any field or tag: "prod" matches db1's tag "production" and
    // "db" matches its name, while the profile named "prod" lacks "db".
    EXPECT_EQ(named({"prod", "db"}), std::vector<std::string>{"db1"});
    EXPECT_EQ(named({"PROD"}), (std::vector<std::string>{"db1", "prod"}));
    // The words are matched as plain text, case-insensitively, so "(na" finds its literal text and
    // ".*" matches nothing. Port 2202 is searchable as the text "2202".
    EXPECT_EQ(named({"(na"}), std::vector<std::string>{"weird (name"});
    EXPECT_EQ(named({".*"}), std::vector<std::string>{});
    EXPECT_EQ(named({"2202"}), std::vector<std::string>{"weird (name"});
}

TEST_F(ProfileExchangeTest, NamesDuplicatesAndPaste)
{
    makeProfile("Web", "w");
    auto web2 = makeProfile("Web 2", "w");
    save();
    // "Web" and "Web 2" are taken, so the next free name is "Web 3". A profile's own name counts
    // as available to it.
    EXPECT_EQ(uniqueName("Web", *context), "Web 3");
    EXPECT_TRUE(isNameAvailable("Web 2", *context, web2.get()));

    auto source = makeProfile("Api", "api");
    auto f = Forwarding::insert(*context);
    f->setBindPort(1);
    f->setProfile(source);
    ASSERT_TRUE(setTagNames(*source, {"x"}, *context));
    // The copy gets a new uuid, the same tags, and forwardings with their own uuids. A copy of a
    // copy numbers on from "Api Copy".
    auto copy = duplicate(*source, *context);
    EXPECT_EQ(copy->name(), "Api Copy");
    EXPECT_NE(copy->uuid(), source->uuid());
    EXPECT_EQ(copy->tagNames(), std::vector<std::string>{"x"});
    ASSERT_EQ(sortedForwardings(*copy).size(), 1u);
    EXPECT_NE(sortedForwardings(*copy)[0]->uuid(), f->uuid());
    EXPECT_EQ(duplicate(*copy, *context)->name(), "Api Copy 2");
    auto unnamed = Profile::insert(*context);
    unnamed->setName(std::nullopt);
    EXPECT_EQ(duplicate(*unnamed, *context)->name(), "Unnamed 2");

    auto& tally = ProfileImportTally::shared();
    // The tally is shared, so it is reset here to count only this paste's skips.
    tally.reset();
    json misfit = record("Odd", "o");
    misfit["priority"] = 99999;
    auto pasted = importPasted(
        {record("Web", "p1"), record("Web", "p2"), exportJSON(*source), json{{"address", "x"}}, misfit},
        *context, nullptr);
    ASSERT_EQ(pasted.size(), 4u);
    // Both pasted "Web" records are named "Web 3", as the test expects.
    EXPECT_EQ(pasted[0]->name(), "Web 3");
    EXPECT_EQ(pasted[1]->name(), "Web 3");
    EXPECT_EQ(pasted[2]->name(), "Api Copy 3"); // a known uuid pastes as a copy
    EXPECT_EQ(pasted[3], nullptr);
    EXPECT_EQ(tally.skippedCount, 1);
    EXPECT_TRUE(context->save()) << "nothing the store refuses was pasted";
}

// The profile model with the tags' name attribute under another name: every fetch of tags by name fails.
std::shared_ptr<const derodata::Model> modelWhoseTagFetchFails()
{
    derodata::Model model("VelkSSH");
    for (const auto& entity : profileModel()->entities())
    {
        auto& copy = entity->name() == Profile::EntityName ? model.addEntity<Profile>(entity->name())
                     : entity->name() == Tag::EntityName   ? model.addEntity<Tag>(entity->name())
                                                           : model.addEntity<Forwarding>(entity->name());
        for (auto attribute : entity->attributes())
        {
            if (entity->name() == Tag::EntityName && attribute.name == "name")
                attribute.name = "label";
            copy.addAttribute(std::move(attribute));
        }
        for (const auto& relationship : entity->relationships())
        {
            // Each relationship is rebuilt from the six fields copied below, so any other field of
            // the description keeps its default.
            derodata::RelationshipDescription fresh;
            fresh.name = relationship.name;
            fresh.destination = relationship.destination;
            fresh.inverse = relationship.inverse;
            fresh.toMany = relationship.toMany;
            fresh.optional = relationship.optional;
            fresh.deleteRule = relationship.deleteRule;
            copy.addRelationship(std::move(fresh));
        }
        for (const auto& property : entity->computedProperties())
            copy.addComputedProperty(property);
    }
    return std::move(model).finish();
}

// A paste whose import fails says why in the log, like the paste's other failures, and leaves nothing of
// that record behind for the paste's save; the other records paste.
TEST_F(ProfileExchangeTest, APasteWhoseImportFailsIsLoggedAndLeavesNothing)
{
    // A separate container on the altered model, stored in its own folder under the temporary
    // home.
    derodata::PersistentContainer container("Failing", modelWhoseTagFetchFails());
    derodata::StoreDescription description;
    description.url = (home.data() / "failing" / "VelkSSH.sqlite").string();
    container.persistentStoreDescriptions() = {description};
    std::optional<derodata::Error> failure;
    // The load reports through a callback, so its error is captured and asserted on afterwards.
    container.loadPersistentStores([&](const derodata::StoreDescription&,
                                       const std::optional<derodata::Error>& error) { failure = error; });
    ASSERT_FALSE(failure) << failure->description();
    auto failing = container.viewContext();

    std::vector<std::string> logged;
    const auto previous = logging::processHandler();
    // Only records at Error level or above are collected, so informational messages do not affect
    // the count below.
    logging::bootstrap(std::make_shared<logging::CallbackHandler>([&](const logging::Record& record) {
        if (record.level >= logging::Level::Error)
            logged.push_back(record.message);
    }));
    json tagged = record("Tagged", "tagged.example");
    tagged["tags"] = {"prod"};
    auto pasted = importPasted({tagged, record("Plain", "plain.example")}, *failing, nullptr);
    // The previous handler is restored before any assertion can return early, so the callback,
    // which holds `logged` by reference, is never left installed past this test.
    logging::bootstrap(previous);

    ASSERT_EQ(pasted.size(), 2u);
    // The tagged record fails at the tag lookup and yields nullptr. The plain record is still
    // pasted.
    EXPECT_EQ(pasted[0], nullptr);
    ASSERT_NE(pasted[1], nullptr);
    EXPECT_EQ(pasted[1]->name(), "Plain");
    ASSERT_EQ(logged.size(), 1u) << "the failed import was not reported";
    EXPECT_NE(logged[0].find("Pasted profile not imported"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("name"), std::string::npos) << "the store's reason: " << logged[0];
    // Only the Plain profile stays inserted; the failed record left no objects for the paste's
    // save.
    auto inserted = failing->insertedObjects();
    ASSERT_EQ(inserted.size(), 1u) << "what the failed record inserted stays for the paste's save";
    EXPECT_EQ(inserted[0], pasted[1]);
}

TEST_F(ProfileExchangeTest, TagAndProfileLookups)
{
    auto tagged = makeProfile("Tagged", "t");
    ASSERT_TRUE(setTagNames(*tagged, {"prod", "web"}, *context));
    makeProfile("Loose", "l");
    auto emptyTag = Tag::insert(*context);
    emptyTag->setName("unused");
    auto local = makeProfile("Shell", std::string(Profile::LocalShellAddress));

    // Lookup trims surrounding spaces and tabs before matching.
    auto prod = findTagByName(" \tprod\t ", *context);
    ASSERT_TRUE(prod);
    EXPECT_EQ(prod->name(), "prod");
    // A name is unavailable when another tag holds it, and available to the tag that holds it,
    // with or without surrounding spaces.
    EXPECT_FALSE(isTagNameAvailable(*emptyTag, "prod", *context));
    EXPECT_TRUE(isTagNameAvailable(*prod, "prod", *context));
    EXPECT_TRUE(isTagNameAvailable(*prod, " prod", *context));

    // Only tags attached to some profile are used, so "unused" is left out and "prod" comes first.
    // Loose and the shell profile are the two without tags.
    auto used = usedTags(*context);
    ASSERT_TRUE(used);
    ASSERT_EQ(used->size(), 2u);
    EXPECT_EQ((*used)[0]->name(), "prod");
    auto untagged = untaggedProfiles(*context);
    ASSERT_TRUE(untagged);
    EXPECT_EQ(untagged->size(), 2u);

    // The local shell address is enough for hasLocalShellProfile, but defaultProfile returns a
    // profile only once its default flag is set.
    EXPECT_TRUE(hasLocalShellProfile(*context));
    EXPECT_FALSE(defaultProfile(*context)); // a local shell, but not marked default
    local->setIsDefaultProfile(true);
    EXPECT_EQ(defaultProfile(*context), local);

    const auto& catalogue = SSHClientConfig::shared();
    EXPECT_FALSE(usesStrictOptions(*tagged, catalogue));
    // The test first checks that ControlMaster is listed as a strict option in the catalogue, so
    // setting it must switch usesStrictOptions on.
    ASSERT_TRUE(catalogue.strictOptions().count("ControlMaster"));
    tagged->setSafeOptions(StringDictionary{{"ControlMaster", "auto"}});
    EXPECT_TRUE(usesStrictOptions(*tagged, catalogue));
}

TEST_F(ProfileExchangeTest, URLStrings)
{
    auto p = makeProfile("x", "fe80::1");
    p->setUser("bob");
    p->setPort(2222);
    // true selects the sftp scheme and false selects ssh. A bare IPv6 address is bracketed and an
    // already bracketed one is kept as is, the user goes before "@", and port 22 is left out.
    EXPECT_EQ(urlString(*p, true), "sftp://bob@[fe80::1]:2222");
    p->setUser(std::nullopt);
    p->setAddress("[::1]");
    p->setPort(22);
    EXPECT_EQ(urlString(*p, false), "ssh://[::1]");
    p->setAddress(std::nullopt);
    // A profile without an address gives no URL.
    EXPECT_FALSE(urlString(*p, false));
}

} // namespace
