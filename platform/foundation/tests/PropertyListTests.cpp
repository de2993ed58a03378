#include <Foundation/PropertyList.hpp>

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
    dict["text"] = PropertyValue{std::string("h\u00e9llo")};
    dict["blob"] = PropertyValue{PropertyData{0, 1, 255}};
    dict["list"] = PropertyValue{PropertyArray{PropertyValue{std::string("a")}, PropertyValue{false}}};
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
    EXPECT_TRUE(parsePropertyList(nested(MaxPropertyListNesting + 1)));
    EXPECT_FALSE(parsePropertyList(nested(MaxPropertyListNesting + 2)));
    EXPECT_FALSE(parsePropertyList(nested(100000))) << "refused, never a stack overflow";
    EXPECT_FALSE(parsePropertyList("this is not a property list"));
    EXPECT_FALSE(parsePropertyList(""));
    auto missing = readPropertyList("/nonexistent/x.plist");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, velk::Error::Domain::Posix);
}

// --- Crafted lists: each is refused before the library reads it, never an abort or a stack overflow ---

namespace
{

std::string bigEndian(std::uint64_t value, int size)
{
    std::string out;
    for (int i = size - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A binary list of the given encoded objects, with 8-byte offsets and 4-byte references.
std::string binaryList(const std::vector<std::string>& objects, std::uint64_t root = 0)
{
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects)
    {
        offsets.push_back(out.size());
        out += object;
    }
    const std::uint64_t table = out.size();
    for (auto offset : offsets)
        out += bigEndian(offset, 8);
    out += std::string(6, '\0');
    out += '\x08';
    out += '\x04';
    out += bigEndian(objects.size(), 8) + bigEndian(root, 8) + bigEndian(table, 8);
    return out;
}

std::string withCount(std::uint8_t marker, std::uint64_t count)
{
    if (count < 15)
        return std::string(1, static_cast<char>(marker | count));
    return std::string(1, static_cast<char>(marker | 0x0F)) + '\x13' + bigEndian(count, 8);
}
std::string array(const std::vector<std::uint64_t>& references)
{
    std::string out = withCount(0xA0, references.size());
    for (auto reference : references)
        out += bigEndian(reference, 4);
    return out;
}
std::string dictionary(std::uint64_t key, std::uint64_t value)
{
    return withCount(0xD0, 1) + bigEndian(key, 4) + bigEndian(value, 4);
}
std::string ascii(std::string_view text) { return withCount(0x50, text.size()) + std::string(text); }
std::string utf16(std::u16string_view text)
{
    std::string out = withCount(0x60, text.size());
    for (char16_t unit : text)
        out += bigEndian(unit, 2);
    return out;
}

// Arrays of one element nested `levels` deep, the innermost empty.
std::string nestedBinary(std::size_t levels)
{
    std::vector<std::string> objects;
    for (std::size_t i = 0; i + 1 < levels; ++i)
        objects.push_back(array({i + 1}));
    objects.push_back(array({}));
    return binaryList(objects);
}

std::string nestedXml(std::size_t levels)
{
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
    for (std::size_t i = 0; i < levels; ++i)
        xml += "<array>";
    for (std::size_t i = 0; i < levels; ++i)
        xml += "</array>";
    return xml + "</plist>";
}

struct CraftedCase
{
    const char* name;
    std::string bytes;
    bool accepted;
};

std::vector<CraftedCase> craftedCases()
{
    // {'k': 'aé\0b'} as another program writes it: a UTF-16 string holding a NUL.
    const std::string utf16Nul("bplist00\xd1\x01\x02\x51\x6b\x64\x00\x61\x00\xe9\x00\x00\x00\x62\x08\x0b\x0d"
                               "\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00"
                               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x16",
                               57);
    // Forty arrays that each hold the next one twice: 2^40 nodes once read.
    std::vector<std::string> doubling;
    for (std::uint64_t i = 0; i < 40; ++i)
        doubling.push_back(array({i + 1, i + 1}));
    doubling.push_back(array({}));
    return {
        {"wellFormedBinary", binaryList({dictionary(1, 2), ascii("key"), utf16(u"caf\u00e9")}), true},
        {"deepestBinary", nestedBinary(MaxPropertyListNesting + 1), true},
        {"utf16StringWithNul", utf16Nul, false},
        {"utf16KeyWithNul",
         binaryList({dictionary(1, 2), utf16(std::u16string_view(u"k\u00e9\0", 3)), ascii("v")}), false},
        {"asciiStringWithNul", binaryList({dictionary(1, 2), ascii("k"), ascii(std::string_view("a\0b", 3))}),
         false},
        {"binaryOneLevelTooDeep", nestedBinary(MaxPropertyListNesting + 2), false},
        {"binary200000Deep", nestedBinary(200000), false},
        {"arrayHoldingItself", binaryList({array({0})}), false},
        {"sharedObjectsExpanding", binaryList(doubling), false},
        {"referenceOutOfRange", binaryList({array({7})}), false},
        {"offsetTableOutOfRange",
         std::string("bplist00\x08", 9) + std::string(6, '\0') + "\x08\x04" + bigEndian(1, 8) +
             bigEndian(0, 8) + bigEndian(1000, 8),
         false},
        {"truncatedBinary", std::string("bplist00\xd1\x01"), false},
        {"xml200000Deep", nestedXml(200000), false},
        {"xmlNulInText",
         std::string(R"(<?xml version="1.0"?><plist version="1.0"><string>a)") + '\0' + "b</string></plist>",
         false},
        {"tooLarge",
         R"(<?xml version="1.0"?><plist version="1.0"><string>)" + std::string(MaxPropertyListSize, 'x') +
             "</string></plist>",
         false},
    };
}

class CraftedList : public ::testing::TestWithParam<CraftedCase>
{
};

} // namespace

TEST_P(CraftedList, IsCheckedBeforeParsing)
{
    const auto& c = GetParam();
    EXPECT_EQ(checkPropertyList(c.bytes).has_value(), c.accepted);
    auto parsed = parsePropertyList(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!parsed)
    {
        EXPECT_EQ(parsed.error().domain, velk::Error::Domain::Decode);
    }

    // The same bytes in a file.
    char folder[] = "/tmp/velk-plist-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path file = std::filesystem::path(folder) / "Info.plist";
    {
        std::ofstream out(file, std::ios::binary);
        out << c.bytes;
    }
    EXPECT_EQ(readPropertyList(file).has_value(), c.accepted);
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Bytes, CraftedList, ::testing::ValuesIn(craftedCases()),
                         [](const ::testing::TestParamInfo<CraftedCase>& c) {
                             return std::string(c.param.name);
                         });

TEST(PropertyList, ReadingAFifoNeitherBlocksNorParses)
{
    char folder[] = "/tmp/velk-plist-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/Info.plist";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = readPropertyList(fifo);
    EXPECT_FALSE(read);
    std::filesystem::remove_all(folder);
}
