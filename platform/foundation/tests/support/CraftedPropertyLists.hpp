#pragma once
// Property lists crafted to hurt the library that reads them (NULs, cycles, deep nesting, shared-reference
// bombs, XML read one way by the check and another by the library), and a few well-formed ones at the
// limits. Every reader of outside property lists runs its tests over this one table.

#include <Foundation/PropertyList.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::test
{

struct CraftedList
{
    const char* name;
    std::string bytes;
    bool accepted; // whether the check lets it through to the library
};

namespace crafted
{

inline std::string bigEndian(std::uint64_t value, int size)
{
    std::string out;
    for (int i = size - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A binary list of the given encoded objects, with 8-byte offsets and 4-byte references.
inline std::string binaryList(const std::vector<std::string>& objects, std::uint64_t root = 0)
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

inline std::string withCount(std::uint8_t marker, std::uint64_t count)
{
    if (count < 15)
        return std::string(1, static_cast<char>(marker | count));
    return std::string(1, static_cast<char>(marker | 0x0F)) + '\x13' + bigEndian(count, 8);
}
inline std::string array(const std::vector<std::uint64_t>& references)
{
    std::string out = withCount(0xA0, references.size());
    for (auto reference : references)
        out += bigEndian(reference, 4);
    return out;
}
inline std::string dictionary(std::uint64_t key, std::uint64_t value)
{
    return withCount(0xD0, 1) + bigEndian(key, 4) + bigEndian(value, 4);
}
inline std::string ascii(std::string_view text) { return withCount(0x50, text.size()) + std::string(text); }
inline std::string data(std::size_t size) { return withCount(0x40, size) + std::string(size, 'd'); }
inline std::string utf16(std::u16string_view text)
{
    std::string out = withCount(0x60, text.size());
    for (char16_t unit : text)
        out += bigEndian(unit, 2);
    return out;
}

// Arrays of one element nested `levels` deep, the innermost empty.
inline std::string nestedBinary(std::size_t levels)
{
    std::vector<std::string> objects;
    for (std::size_t i = 0; i + 1 < levels; ++i)
        objects.push_back(array({i + 1}));
    objects.push_back(array({}));
    return binaryList(objects);
}

// `levels` elements opened by `open` inside a plist element, then closed again.
inline std::string nestedXml(std::size_t levels, std::string_view open = "<array>",
                             std::string_view prolog = R"(<?xml version="1.0" encoding="UTF-8"?>)")
{
    std::string xml = std::string(prolog) + R"(<plist version="1.0">)";
    for (std::size_t i = 0; i < levels; ++i)
        xml += open;
    for (std::size_t i = 0; i < levels; ++i)
        xml += "</array>";
    return xml + "</plist>";
}

// One array holding `references` references to one data object of `size` bytes.
inline std::string sharedData(std::size_t size, std::size_t references)
{
    return binaryList({array(std::vector<std::uint64_t>(references, 1)), data(size)});
}

// One array holding `references` references to one encoded object.
inline std::string referencesToOne(std::string object, std::size_t references)
{
    return binaryList({array(std::vector<std::uint64_t>(references, 1)), std::move(object)});
}

inline std::string repeated(std::string_view text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// An XML array of `count` true elements.
inline std::string xmlArrayOfTrue(std::size_t count)
{
    return R"(<?xml version="1.0"?><plist version="1.0"><array>)" + repeated("<true/>", count) +
           "</array></plist>";
}

// `levels` arrays that each hold the next one twice, over a data object of `size` bytes.
inline std::string doublingOver(std::size_t levels, std::size_t size)
{
    std::vector<std::string> objects;
    for (std::uint64_t i = 0; i < levels; ++i)
        objects.push_back(array({i + 1, i + 1}));
    objects.push_back(data(size));
    return binaryList(objects);
}

} // namespace crafted

inline std::vector<CraftedList> craftedPropertyLists()
{
    using namespace crafted;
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
    const std::string standardProlog =
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)";
    const std::string plistOpen = R"(<?xml version="1.0"?><plist version="1.0">)";
    // A profile record as the hosts list puts it on the pasteboard.
    const std::string profileRecord = R"({"name":"Pasted","address":"pasted.example","forwardings":[]})";
    const std::string trueObject = "\x09";
    return {
        {"wellFormedBinary", binaryList({dictionary(1, 2), ascii("key"), utf16(u"caf\u00e9")}), true},
        {"deepestBinary", nestedBinary(MaxPropertyListNesting + 1), true},
        {"deepestXmlWithDocumentType", nestedXml(MaxPropertyListNesting + 1, "<array>", standardProlog),
         true},
        {"xmlCommentsAndCharacterData",
         plistOpen + "<!-- a -- b --><dict><key>k</key><string><![CDATA[<array>]]>&lt;x&gt;</string>"
                     "<key>e</key><array/><key>f</key><array /></dict></plist>",
         true},
        {"sharedDataWithinTheBound", sharedData(1 << 20, 7), true},
        // The array and its elements make exactly as many nodes as the bound allows.
        {"referencesAtTheNodeBound", referencesToOne(trueObject, MaxPropertyListNodes - 1), true},
        {"utf16StringWithNul", utf16Nul, false},
        {"utf16KeyWithNul",
         binaryList({dictionary(1, 2), utf16(std::u16string_view(u"k\u00e9\0", 3)), ascii("v")}), false},
        {"asciiStringWithNul", binaryList({dictionary(1, 2), ascii("k"), ascii(std::string_view("a\0b", 3))}),
         false},
        {"binaryOneLevelTooDeep", nestedBinary(MaxPropertyListNesting + 2), false},
        {"binary200000Deep", nestedBinary(200000), false},
        {"arrayHoldingItself", binaryList({array({0})}), false},
        {"sharedObjectsExpanding", binaryList(doubling), false},
        // 7 MiB of data referenced 1,000 times; twelve doubling levels over 1 MiB.
        {"sharedDataThousandTimes", sharedData(7 << 20, 1000), false},
        {"twelveDoublingsOverOneMiB", doublingOver(12, 1 << 20), false},
        // 400 KB that the library once read element by element from the start of the array.
        {"arrayOf100000References", referencesToOne(trueObject, 100000), false},
        {"pasteboardOf100000ReferencesToOneProfile",
         referencesToOne(withCount(0x40, profileRecord.size()) + profileRecord, 100000), false},
        {"referencesOneOverTheNodeBound", referencesToOne(trueObject, MaxPropertyListNodes), false},
        // Every reference in a run of text moves the rest of the run once decoded: 2,000 before 1 MiB
        // move 2 GiB; 200 spread over it move a tenth of that.
        {"xmlTextWithReferencesBeforeOneMiB",
         plistOpen + "<string>" + repeated("&amp;", 2000) + std::string(1 << 20, 'a') + "</string></plist>",
         false},
        {"xmlTextWithReferencesSpreadOverOneMiB",
         plistOpen + "<string>" + repeated("&lt;" + std::string(5000, 'a'), 200) + "</string></plist>", true},
        {"xmlAtTheNodeBound", xmlArrayOfTrue(MaxPropertyListNodes - 1), true},
        {"xmlOneOverTheNodeBound", xmlArrayOfTrue(MaxPropertyListNodes), false},
        {"referenceOutOfRange", binaryList({array({7})}), false},
        {"offsetTableOutOfRange",
         std::string("bplist00\x08", 9) + std::string(6, '\0') + "\x08\x04" + bigEndian(1, 8) +
             bigEndian(0, 8) + bigEndian(1000, 8),
         false},
        {"truncatedBinary", std::string("bplist00\xd1\x01"), false},
        {"xmlOneLevelTooDeep", nestedXml(MaxPropertyListNesting + 2), false},
        {"xml200000Deep", nestedXml(200000), false},
        {"xml200000DeepWithQuotedEmptyTagEnd", nestedXml(200000, R"(<array a="/>">)"), false},
        {"xml200000DeepWithSingleQuotedEmptyTagEnd", nestedXml(200000, "<array a='/>'>"), false},
        {"xml200000DeepAfterBracketInDocumentType",
         nestedXml(200000, "<array>", R"(<?xml version="1.0"?><!DOCTYPE plist "[" >)"), false},
        {"xml200000DeepAfterInternalSubset",
         nestedXml(200000, "<array>", R"(<!DOCTYPE plist [ <!ENTITY e "x"> ]>)"), false},
        {"xml200000DeepInsideOpenComment", nestedXml(200000, "<array>", "<!-->"), false},
        {"xml200000DeepAfterDeclarationWithoutEnd", nestedXml(200000, "<array>", R"(<?xml a="1">)"), false},
        {"xmlClosingTagOfAnotherElement", plistOpen + "<array><dict></array></dict></plist>", false},
        {"xmlNulInText",
         std::string(R"(<?xml version="1.0"?><plist version="1.0"><string>a)") + '\0' + "b</string></plist>",
         false},
        {"tooLarge",
         R"(<?xml version="1.0"?><plist version="1.0"><string>)" + std::string(MaxPropertyListSize, 'x') +
             "</string></plist>",
         false},
    };
}

} // namespace foundation::test
