// Predicates and sort descriptors over a small fixture, as a table of cases.

#include "TestModel.hpp"

#include <DeroData/Context.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace derodata;
using namespace derodata::testing;

namespace
{

struct Fixture
{
    TempDir dir;
    std::unique_ptr<PersistentContainer> container = openContainer(dir);
    std::shared_ptr<Context> context = container->viewContext();
    ObjectPtr prod, dev;
    std::map<std::string, ObjectPtr> profiles;

    Fixture()
    {
        prod = tag("production");
        dev = tag("Dévelopment");
        add("web1", 22, 0, {prod});
        add("db1", 5432, 0, {prod, dev});
        add("Résumé host", 2222, 5, {});
        add("pinned box", 22, 32767, {dev});
        add("'; DROP TABLE \"E_Profile\"; --", 1, 0, {});
        auto unnamed = context->insertNewObject("Profile");
        unnamed->set("port", std::int64_t{8022});
        profiles["<nil>"] = unnamed;
        EXPECT_TRUE(context->save());
    }

    ObjectPtr tag(const std::string& name)
    {
        auto t = context->insertNewObject("Tag");
        t->set("name", name);
        return t;
    }

    void add(const std::string& name, std::int64_t port, std::int64_t priority, std::vector<ObjectPtr> tags)
    {
        auto p = context->insertNewObject("Profile");
        p->set("name", name);
        p->set("port", port);
        p->set("priority", priority);
        p->setToMany("tags", tags);
        profiles[name] = p;
    }

    std::vector<std::string> run(const Predicate& predicate)
    {
        FetchRequest request("Profile");
        request.predicate = predicate;
        auto result = context->fetch(request);
        EXPECT_TRUE(result) << (result ? "" : result.error().description());
        std::vector<std::string> names;
        if (result)
            for (auto& p : *result)
                names.push_back(p->get<std::string>("name").value_or("<nil>"));
        std::sort(names.begin(), names.end());
        return names;
    }
};

Expression key(std::string path) { return Expression::keyPath(std::move(path)); }

Expression constant(Operand value) { return Expression::constant(std::move(value)); }

Value text(const char* s) { return Value(std::string(s)); }

Value number(std::int64_t n) { return Value(n); }

struct Case
{
    const char* name;
    std::function<Predicate(Fixture&)> predicate;
    std::vector<std::string> expected; // sorted
};

const CompareOptions cd{true, true};
const std::string hostile = "'; DROP TABLE \"E_Profile\"; --";

std::vector<Case> cases()
{
    auto searchWord = [](const std::string& word) {
        auto pattern = ".*(" + word + ")+.*";
        return Predicate::orPredicate({
            Predicate::matches("name", pattern, cd),
            Predicate::compare(Expression::stringValue(key("port")), Comparison::Matches,
                               constant(Value(pattern)), cd),
            Predicate::compare(
                Expression::count(Expression::subquery(key("tags"), Predicate::matches("name", pattern, cd))),
                Comparison::Greater, constant(number(0))),
        });
    };
    return {
        {"true",
         [](Fixture&) { return Predicate::truePredicate(); },
         {"'; DROP TABLE \"E_Profile\"; --", "<nil>", "Résumé host", "db1", "pinned box", "web1"}},
        {"false", [](Fixture&) { return Predicate::falsePredicate(); }, {}},
        {"equal", [](Fixture&) { return Predicate::equal("name", text("db1")); }, {"db1"}},
        {"equal is case-sensitive", [](Fixture&) { return Predicate::equal("name", text("DB1")); }, {}},
        {"equal [c]",
         [](Fixture&) {
             return Predicate::compare(key("name"), Comparison::Equal, constant(text("DB1")), {true, false});
         },
         {"db1"}},
        {"equal nil", [](Fixture&) { return Predicate::equal("name", Value{}); }, {"<nil>"}},
        {"not equal",
         [](Fixture&) { return Predicate::notEqual("port", number(22)); },
         {"'; DROP TABLE \"E_Profile\"; --", "<nil>", "Résumé host", "db1"}},
        {"contains [cd]",
         [](Fixture&) { return Predicate::contains("name", text("RESUME"), cd); },
         {"Résumé host"}},
        {"contains without [d]",
         [](Fixture&) {
             return Predicate::contains("name", text("resume"), {true, false});
         },
         {}},
        {"in",
         [](Fixture&) {
             return Predicate::in("port", std::vector<Value>{number(22), number(2222)});
         },
         {"Résumé host", "pinned box", "web1"}},
        {"greater",
         [](Fixture&) {
             return Predicate::compare(key("priority"), Comparison::Greater, constant(number(0)));
         },
         {"Résumé host", "pinned box"}},
        {"not",
         [](Fixture&) { return !Predicate::compare(key("port"), Comparison::Less, constant(number(5000))); },
         {"<nil>", "db1"}},
        {"and",
         [](Fixture&) {
             return Predicate::equal("port", number(22)) && Predicate::equal("priority", number(0));
         },
         {"web1"}},
        {"begins with",
         [](Fixture&) {
             return Predicate::compare(key("name"), Comparison::BeginsWith, constant(text("web")));
         },
         {"web1"}},
        {"ends with [c]",
         [](Fixture&) {
             return Predicate::compare(key("name"), Comparison::EndsWith, constant(text("HOST")),
                                       {true, false});
         },
         {"Résumé host"}},
        {"like",
         [](Fixture&) { return Predicate::compare(key("name"), Comparison::Like, constant(text("?b*"))); },
         {"db1"}},
        {"matches [cd]",
         [](Fixture&) { return Predicate::matches("name", ".*(resume)+.*", cd); },
         {"Résumé host"}},
        {"untagged (count <= 0)",
         [](Fixture&) {
             return Predicate::compare(Expression::count(key("tags")), Comparison::LessOrEqual,
                                       constant(number(0)));
         },
         {"'; DROP TABLE \"E_Profile\"; --", "<nil>", "Résumé host"}},
        {"tags contains object",
         [](Fixture& f) { return Predicate::contains("tags", f.dev->objectID()); },
         {"db1", "pinned box"}},
        {"subquery over tags [cd]",
         [](Fixture&) {
             return Predicate::compare(Expression::count(Expression::subquery(
                                           key("tags"), Predicate::matches("name", ".*(develop)+.*", cd))),
                                       Comparison::Greater, constant(number(0)));
         },
         {"db1", "pinned box"}},
        {"search words prod AND db",
         [searchWord](Fixture&) { return searchWord("prod") && searchWord("db"); },
         {"db1"}},
        {"port as text",
         [](Fixture&) {
             return Predicate::compare(Expression::stringValue(key("port")), Comparison::Matches,
                                       constant(text(".*(80)+.*")));
         },
         {"<nil>"}},
        {"computed property",
         [](Fixture&) { return Predicate::equal("pinned", Value(true)); },
         {"pinned box"}},
        {"hostile text is a value",
         [](Fixture&) { return Predicate::equal("name", Value(hostile)); },
         {hostile}},
        {"hostile pattern is literal",
         [](Fixture&) { return Predicate::contains("name", text("' OR 1=1 --")); },
         {}},
        {"uuid in",
         [](Fixture& f) {
             return Predicate::in("uuid", std::vector<Value>{f.profiles["db1"]->attributeValue("uuid"),
                                                             Value(Uuid::random())});
         },
         {"db1"}},
    };
}

class PredicateTable : public ::testing::TestWithParam<Case>
{
};

TEST_P(PredicateTable, SelectsTheExpectedProfiles)
{
    Fixture fixture;
    auto& c = GetParam();
    EXPECT_EQ(fixture.run(c.predicate(fixture)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Predicates, PredicateTable, ::testing::ValuesIn(cases()), [](const auto& param) {
    std::string name;
    for (char ch : std::string(param.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

TEST(Predicates, MalformedRequestsAreRefusedWithAClearError)
{
    Fixture fixture;
    struct Bad
    {
        const char* name;
        Predicate predicate;
    };
    std::vector<Bad> bad = {
        {"unknown key", Predicate::equal("%K", text("x"))},
        {"unknown nested key", Predicate::equal("tags.name", text("x"))},
        {"attribute used as relationship", Predicate::equal("name.first", text("x"))},
        {"invalid pattern", Predicate::matches("name", ".*(unbalanced.*")},
        {"pattern not constant", Predicate::compare(key("name"), Comparison::Matches, key("name"))},
        {"subquery over attribute",
         Predicate::compare(Expression::count(Expression::subquery(key("name"), Predicate())),
                            Comparison::Greater, constant(number(0)))},
    };
    for (auto& b : bad)
    {
        FetchRequest request("Profile");
        request.predicate = b.predicate;
        auto result = fixture.context->fetch(request);
        EXPECT_FALSE(result) << b.name;
        if (!result)
        {
            EXPECT_FALSE(result.error().description().empty());
        }
    }
}

TEST(Sorting, DescriptorsOrderLimitAndSeePendingInserts)
{
    Fixture fixture;
    auto& context = *fixture.context;
    for (auto name : {"beta", "Alpha", "alpha2", "Émile", "eagle"})
    {
        auto p = context.insertNewObject("Profile");
        p->set("name", std::string(name));
        p->set("priority", std::int64_t{1});
    }
    FetchRequest request("Profile");
    request.predicate = Predicate::equal("priority", number(1));
    request.sortDescriptors = {{"name", true, SortComparison::LocalizedCaseInsensitive}};
    auto names = [&](const FetchRequest& r) {
        std::vector<std::string> out;
        auto result = context.fetch(r);
        for (auto& p : *result)
            out.push_back(p->get<std::string>("name").value_or("<nil>"));
        return out;
    };
    EXPECT_EQ(names(request), (std::vector<std::string>{"Alpha", "alpha2", "beta", "eagle", "Émile"}));
    request.sortDescriptors = {{"name", true, SortComparison::Default}};
    EXPECT_EQ(names(request), (std::vector<std::string>{"Alpha", "alpha2", "beta", "eagle", "Émile"}));
    request.sortDescriptors = {{"name", false, SortComparison::CaseInsensitive}};
    EXPECT_EQ(names(request), (std::vector<std::string>{"Émile", "eagle", "beta", "alpha2", "Alpha"}));
    request.fetchLimit = 2;
    request.fetchOffset = 1;
    EXPECT_EQ(names(request), (std::vector<std::string>{"eagle", "beta"}));
    EXPECT_EQ(*context.count(request), 2u);

    // The standard profile order: priority descending, then name; no value sorts first.
    FetchRequest all("Profile");
    all.sortDescriptors = {{"priority", false, SortComparison::Default},
                           {"name", true, SortComparison::LocalizedCaseInsensitive}};
    auto ordered = names(all);
    EXPECT_EQ(ordered.front(), "pinned box");
    EXPECT_EQ(ordered[1], "Résumé host");
    EXPECT_EQ(ordered[7], "<nil>");
}
} // namespace
