/*
 * Tests reading and writing property lists: an XML round trip of every value kind, the nesting
 * bound, garbage and missing files, and crafted byte inputs. For the crafted inputs, the check,
 * the parser and the file reader must all agree. Further tests cover lists at the node bound in
 * binary and XML, a FIFO that must not block, custom PropertyListLimits on size and nodes, and
 * agreement between propertyListNodeCount and what the check counts.
 */
#include <Foundation/MainBundle.hpp>
#include <Foundation/PropertyList.hpp>

#include <CraftedPropertyLists.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace foundation;

TEST(PropertyList, XmlRoundTripKeepsEveryKind)
{
    PropertyDictionary dict;
    dict["flag"] = PropertyValue{true};
    dict["count"] = PropertyValue{std::int64_t{-5}};
    dict["ratio"] = PropertyValue{0.25};
    // A non-ASCII character must survive the write and the read unchanged.
    dict["text"] = PropertyValue{std::string("h\u00e9llo")};
    dict["blob"] = PropertyValue{PropertyData{0, 1, 255}};
    dict["list"] = PropertyValue{PropertyArray{PropertyValue{std::string("a")}, PropertyValue{false}}};
    // A date is held as a duration since the reference: 24×365×20 = 175200 hours, compared exactly
    // after the round trip.
    dict["when"] = PropertyValue{PropertyValue::Date{std::chrono::hours(24 * 365 * 20)}};
    const auto xml = xmlPropertyList(PropertyValue{dict});
    auto parsed = parsePropertyList(xml);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(*parsed->member("flag")->get<bool>(), true);
    EXPECT_EQ(*parsed->member("count")->get<std::int64_t>(), -5);
    EXPECT_DOUBLE_EQ(*parsed->member("ratio")->get<double>(), 0.25);
    EXPECT_EQ(*parsed->member("text")->string(), "h\u00e9llo");
    EXPECT_EQ(*parsed->member("blob")->get<PropertyData>(), (PropertyData{0, 1, 255}));
    ASSERT_EQ(parsed->member("list")->array()->size(), 2u);
    EXPECT_EQ(parsed->member("when")->get<PropertyValue::Date>()->sinceReference,
              std::chrono::hours(24 * 365 * 20));
    // member() on an absent key returns nullptr.
    EXPECT_EQ(parsed->member("missing"), nullptr);
}

TEST(PropertyList, GarbageAndMissingFilesFail)
{
    auto nested = [](int levels) {
        std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
        for (int i = 0; i < levels; ++i)
            xml += "<array>";
        for (int i = 0; i < levels; ++i)
            xml += "</array>";
        return xml + "</plist>";
    };
    // The boundary is exact: one array level beyond MaxPropertyListNesting is accepted, and two
    // levels beyond are refused.
    EXPECT_TRUE(parsePropertyList(nested(MaxPropertyListNesting + 1)));
    EXPECT_FALSE(parsePropertyList(nested(MaxPropertyListNesting + 2)));
    // 100000 levels must be refused without recursing that deep.
    EXPECT_FALSE(parsePropertyList(nested(100000))) << "refused, never a stack overflow";
    EXPECT_FALSE(parsePropertyList("this is not a property list"));
    EXPECT_FALSE(parsePropertyList(""));
    auto missing = readPropertyList("/nonexistent/x.plist");
    ASSERT_FALSE(missing);
    // A missing file reports a Posix-domain error, while refused content reports Decode.
    EXPECT_EQ(missing.error().domain, velk::Error::Domain::Posix);
}

// --- Crafted lists: each is refused before the library reads it, never an abort or a stack overflow ---

namespace
{

class CraftedList : public ::testing::TestWithParam<foundation::test::CraftedList>
{
};

} // namespace

TEST_P(CraftedList, IsCheckedBeforeParsing)
{
    const auto& c = GetParam();
    // check, parse and the file read below must each agree with the case's accepted flag.
    EXPECT_EQ(checkPropertyList(c.bytes).has_value(), c.accepted);
    auto parsed = parsePropertyList(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!parsed)
    {
        EXPECT_EQ(parsed.error().domain, velk::Error::Domain::Decode);
        // A refusal must carry a non-empty detail explaining it.
        EXPECT_FALSE(parsed.error().detail.empty()) << "says why";
    }

    // The same bytes in a file.
    char folder[] = "/tmp/velk-plist-XXXXXX";
    // mkdtemp rewrites XXXXXX in place, which is why the template is a writable char array.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path file = std::filesystem::path(folder) / "Info.plist";
    {
        std::ofstream out(file, std::ios::binary);
        out << c.bytes;
    }
    EXPECT_EQ(readPropertyList(file).has_value(), c.accepted);
    // A program's information file beside it is read the same way.
    if (!c.accepted)
    {
        // A refused Info.plist in the folder leaves the bundle with no identifier.
        EXPECT_FALSE(MainBundle::forExecutableDirectory(folder).bundleIdentifier());
    }
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Bytes, CraftedList, ::testing::ValuesIn(foundation::test::craftedPropertyLists()),
                         [](const ::testing::TestParamInfo<foundation::test::CraftedList>& c) {
                             return std::string(c.param.name);
                         });

// Lists as large as the bound allows read whole and in order, binary and XML alike.
TEST(PropertyList, ListsAtTheNodeBoundReadWholeAndInOrder)
{
    using namespace foundation::test::crafted;
    // count items plus the enclosing array make exactly MaxPropertyListNodes nodes.
    const std::uint64_t count = MaxPropertyListNodes - 1;
    // Slot 0 is reserved for the top array and rebuilt once all references are known.
    std::vector<std::string> objects{array({})};
    std::vector<std::uint64_t> references;
    std::string xml = R"(<?xml version="1.0"?><plist version="1.0"><array>)";
    for (std::uint64_t i = 0; i < count; ++i)
    {
        // Each integer object is the one-byte marker followed by i as 8 big-endian bytes.
        objects.push_back('\x13' + bigEndian(i, 8));
        // References are object indices, and integer i sits at index i + 1 because index 0 is the
        // array.
        references.push_back(i + 1);
        xml += "<integer>" + std::to_string(i) + "</integer>";
    }
    objects[0] = array(references);
    xml += "</array></plist>";
    for (const auto& [form, bytes] : {std::pair{"binary", binaryList(objects)}, std::pair{"xml", xml}})
    {
        auto parsed = parsePropertyList(bytes);
        ASSERT_TRUE(parsed) << form << ": " << parsed.error().description();
        ASSERT_TRUE(parsed->array()) << form;
        ASSERT_EQ(parsed->array()->size(), count) << form;
        for (std::uint64_t i = 0; i < count; ++i)
        {
            const auto* value = (*parsed->array())[i].get<std::int64_t>();
            ASSERT_TRUE(value && *value == static_cast<std::int64_t>(i)) << form << " item " << i;
        }
    }
}

TEST(PropertyList, ReadingAFifoNeitherBlocksNorParses)
{
    char folder[] = "/tmp/velk-plist-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/Info.plist";
    // Opening a FIFO for reading with no writer would block, so readPropertyList must return an
    // error without waiting for one.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = readPropertyList(fifo);
    EXPECT_FALSE(read);
    std::filesystem::remove_all(folder);
}

// A reader with bounds of its own takes what they allow and refuses one node or byte more; the node count
// of a value is what the check counts in its XML, so a writer can keep to a reader's bound.
TEST(PropertyList, OtherBoundsHoldExactlyAndAValuesNodeCountIsTheChecks)
{
    using namespace foundation::test::crafted;
    // nodes is twice the default bound; nodes - 1 true values plus the array make exactly nodes
    // nodes.
    const std::uint64_t nodes = MaxPropertyListNodes * 2;
    const std::string overDefault = xmlArrayOfTrue(static_cast<std::size_t>(nodes - 1));
    EXPECT_FALSE(checkPropertyList(overDefault));
    EXPECT_TRUE(checkPropertyList(overDefault, PropertyListLimits{MaxPropertyListSize, nodes}));
    // A limit of nodes accepts the list, while one two below it refuses; a size limit one byte
    // short of the text also refuses.
    EXPECT_FALSE(checkPropertyList(overDefault, PropertyListLimits{MaxPropertyListSize, nodes - 2}));
    EXPECT_FALSE(checkPropertyList(overDefault, PropertyListLimits{overDefault.size() - 1, nodes}));
    auto parsed = parsePropertyList(overDefault, PropertyListLimits{MaxPropertyListSize, nodes});
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(parsed->array()->size(), nodes - 1);
    // Shared objects of a binary list expand to at most the reader's size.
    const std::string shared = sharedData(1 << 20, 7);
    EXPECT_TRUE(checkPropertyList(shared, PropertyListLimits{8 << 20, MaxPropertyListNodes}));
    EXPECT_FALSE(checkPropertyList(shared, PropertyListLimits{6 << 20, MaxPropertyListNodes}));

    // The row includes an empty dictionary, an empty string and data, so that empty containers and
    // leaves are part of the count.
    PropertyDictionary row{
        {"name", PropertyValue{std::string("a")}},
        {"flags", PropertyValue{PropertyArray{PropertyValue{true}, PropertyValue{std::int64_t{3}}}}},
        {"empty", PropertyValue{PropertyDictionary{}}},
        {"text", PropertyValue{std::string()}},
        {"data", PropertyValue{PropertyData{1, 2}}}};
    const PropertyValue value{PropertyArray{PropertyValue{row}, PropertyValue{row}, PropertyValue{2.5}}};
    // The computed count must be exactly what the check counts in the value's XML: accepted at
    // count, refused at count - 1.
    const std::uint64_t count = propertyListNodeCount(value);
    const std::string xml = xmlPropertyList(value);
    EXPECT_TRUE(checkPropertyList(xml, count));
    EXPECT_FALSE(checkPropertyList(xml, count - 1));
}
