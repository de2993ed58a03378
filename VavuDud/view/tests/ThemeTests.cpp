/*
 * Tests the decoding of archived colours, the theme catalogue and the colour helpers. Small
 * libplist helpers build keyed archives and XML theme files. In an archive, "$null" is object 0,
 * the given objects follow from 1, and the colour class is always appended last, so a colour's
 * class UID is the object count plus one. The ThemeManagerTest fixture creates a built-in folder
 * and a user folder in a temporary directory. Each test builds a ThemeManager from the built-in
 * path and a callable that returns the user path. The tests then check the names it publishes, the
 * light and dark pairs it forms and the colours it fills in.
 */
#include <VavuDud/ThemeManager.hpp>

#include <VavuDudEngine/ColorMath.hpp>

#include <CraftedPropertyLists.hpp>
#include <VelkTestSupport/HostileFiles.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace vavudud::view
{
namespace
{

namespace fs = std::filesystem;
using colors::hex;
using foundation::PropertyData;
using foundation::PropertyDictionary;
using foundation::PropertyValue;

// --- Fixtures made with libplist ---------------------------------------------------------------------------

PropertyData bytesOf(plist_t root)
{
    // plist_to_bin allocates the buffer, which is released with std::free only after its bytes are
    // copied into the result.
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    PropertyData out(bin, bin + length);
    std::free(bin);
    // plist_free releases the whole tree, so this helper takes ownership of root and callers must
    // not touch it afterwards.
    plist_free(root);
    return out;
}

// Builds the class dictionary appended after every archive's objects; its "$classes" chain runs
// from NSColor to NSObject.
plist_t colorClass()
{
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string("NSColor"));
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string("NSColor"));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    plist_dict_set_item(cls, "$classes", classes);
    return cls;
}

// A keyed archive: root UID `root`, objects after "$null" as given, then the NSColor class.
PropertyData archive(std::vector<plist_t> objects, uint64_t root = 1)
{
    // Object indexes are fixed by this layout: "$null" is 0, the given objects are 1 to n and the
    // class is n + 1. With one object, the default root 1 is that object and its class UID is 2.
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(dict, "$version", plist_new_uint(100000));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root));
    plist_dict_set_item(dict, "$top", top);
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("$null"));
    // Each appended item is owned by the array from here on, so the plist_t values in the vector
    // must not be freed or reused by the caller.
    for (plist_t o : objects)
        plist_array_append_item(array, o);
    plist_array_append_item(array, colorClass());
    plist_dict_set_item(dict, "$objects", array);
    return bytesOf(dict);
}

// A colour object whose class is the last object of an archive of `count` objects.
plist_t colorObject(uint64_t space, const char* key, const std::string& components, uint64_t classIndex)
{
    // With a null key no component data is written, which is how the catalogue colours below are
    // built.
    plist_t o = plist_new_dict();
    plist_dict_set_item(o, "NSColorSpace", plist_new_uint(space));
    // The data includes the terminating NUL, since size() + 1 bytes are copied from c_str().
    if (key)
        plist_dict_set_item(o, key, plist_new_data(components.c_str(), components.size() + 1));
    plist_dict_set_item(o, "$class", plist_new_uid(classIndex));
    return o;
}

// std::to_string writes six decimals, so 0.2 becomes "0.200000". A single colour object sits at
// index 1, which puts its class at UID 2.
PropertyData rgbArchive(double r, double g, double b, double a = 1)
{
    const std::string text =
        std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b) + " " + std::to_string(a);
    return archive({colorObject(1, "NSRGB", text, 2)});
}

// ASSERT_TRUE only returns from this helper, so the calling test goes on after a missing colour.
// The 1e-5 tolerance absorbs the six-decimal text made by rgbArchive.
void expectColor(const std::optional<Color>& actual, const Color& expected)
{
    ASSERT_TRUE(actual);
    EXPECT_NEAR(actual->red(), expected.red(), 1e-5);
    EXPECT_NEAR(actual->green(), expected.green(), 1e-5);
    EXPECT_NEAR(actual->blue(), expected.blue(), 1e-5);
    EXPECT_NEAR(actual->alpha(), expected.alpha(), 1e-5);
}

// Only data and string values are written; a value of any other kind is dropped without notice.
void writeTheme(const fs::path& file, const std::map<std::string, PropertyValue>& entries)
{
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : entries)
    {
        if (const auto* data = value.get<PropertyData>())
            plist_dict_set_item(dict, key.c_str(),
                                plist_new_data(reinterpret_cast<const char*>(data->data()), data->size()));
        else if (const auto* text = value.string())
            plist_dict_set_item(dict, key.c_str(), plist_new_string(text->c_str()));
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    // The temporary stream is flushed and closed at the end of this statement, before the buffer
    // is freed.
    std::ofstream(file) << std::string(xml, length);
    std::free(xml);
    plist_free(dict);
}

// Wraps raw archive bytes as a data-typed PropertyValue for writeTheme.
PropertyValue data(PropertyData bytes) { return PropertyValue{std::move(bytes)}; }

// --- Archived colours --------------------------------------------------------------------------------------

TEST(ArchivedColorTests, ColourSpaces)
{
    // Components written without an alpha, as in "1 0 0" under space 2, read with alpha 1. The
    // two-component white form "0.5 0.25" gives white 0.5 with alpha 0.25.
    expectColor(decodeArchivedColor(rgbArchive(0.2, 0.4, 0.6, 0.5)), Color::fromRGBA(0.2, 0.4, 0.6, 0.5));
    expectColor(decodeArchivedColor(archive({colorObject(2, "NSRGB", "1 0 0", 2)})),
                Color::fromRGBA(1, 0, 0, 1));
    expectColor(decodeArchivedColor(archive({colorObject(3, "NSWhite", "0.5 0.25", 2)})),
                Color::fromWhite(0.5, 0.25));
    // A catalogue colour reads as its archived fallback.
    plist_t catalog = colorObject(6, nullptr, "", 3);
    // This catalogue colour has no components of its own and points through "NSColor" at object 2,
    // the green RGB colour. With two objects, the class sits at UID 3.
    plist_dict_set_item(catalog, "NSColor", plist_new_uid(2));
    expectColor(decodeArchivedColor(archive({catalog, colorObject(1, "NSRGB", "0 1 0", 3)})),
                Color::fromRGBA(0, 1, 0, 1));
}

TEST(ArchivedColorTests, CraftedArchivesReadAsAbsent)
{
    // A catalogue colour whose fallback is itself.
    plist_t cyclic = colorObject(6, nullptr, "", 2);
    // UID 1 is the catalogue object itself, so following its fallback would never end; decoding
    // must return no colour.
    plist_dict_set_item(cyclic, "NSColor", plist_new_uid(1));
    EXPECT_FALSE(decodeArchivedColor(archive({cyclic})));
    // A long chain of catalogue colours.
    std::vector<plist_t> chain;
    // Links 1 to 20 each point at the next one, the RGB colour sits at 21 and the class at 22.
    // This twenty-link chain is refused, while the single-link fallback in the test above is read.
    for (uint64_t i = 1; i <= 20; ++i)
    {
        plist_t link = colorObject(6, nullptr, "", 22);
        plist_dict_set_item(link, "NSColor", plist_new_uid(i + 1));
        chain.push_back(link);
    }
    chain.push_back(colorObject(1, "NSRGB", "1 1 1", 22));
    EXPECT_FALSE(decodeArchivedColor(archive(chain)));
    // References out of range, to "$null", to a class that is not a colour.
    EXPECT_FALSE(decodeArchivedColor(archive({colorObject(1, "NSRGB", "1 0 0", 2)}, 99)));
    EXPECT_FALSE(decodeArchivedColor(archive({colorObject(1, "NSRGB", "1 0 0", 2)}, 0)));
    EXPECT_FALSE(decodeArchivedColor(archive({colorObject(1, "NSRGB", "1 0 0", 1)})));
    // Components missing, malformed or not finite; an unknown space.
    EXPECT_FALSE(decodeArchivedColor(archive({colorObject(1, "NSRGB", "1 0", 2)})));
    EXPECT_FALSE(decodeArchivedColor(archive({colorObject(1, "NSRGB", "red green blue", 2)})));
    EXPECT_FALSE(decodeArchivedColor(archive({colorObject(1, "NSRGB", "nan 0 0", 2)})));
    EXPECT_FALSE(decodeArchivedColor(archive({colorObject(9, "NSRGB", "1 0 0", 2)})));
    // Not an archive at all.
    const std::string garbage = "bplist00garbage";
    // The binary header followed by junk, and empty data, both fail; themeColor likewise gives
    // nothing for a string value or a null pointer.
    EXPECT_FALSE(decodeArchivedColor(PropertyData(garbage.begin(), garbage.end())));
    EXPECT_FALSE(decodeArchivedColor({}));
    PropertyValue text{std::string("not data")};
    EXPECT_FALSE(themeColor(&text));
    EXPECT_FALSE(themeColor(nullptr));
}

// A colour is a dozen nodes: an archive padded past a thousand is refused before it is read, as every
// colour of a theme is read twice and a theme file may hold dozens of them.
TEST(ArchivedColorTests, ArchivesLargerThanAColourAreRefused)
{
    // Pairs a padding count with whether the colour is expected to be read at that size.
    struct Case
    {
        std::uint64_t padding;
        bool read;
    };
    for (const auto& c : {Case{0, true}, Case{900, true}, Case{1100, false}, Case{100000, false}})
    {
        // The colour object last, after the padding, so that it is found far into the objects.
        std::vector<plist_t> objects;
        for (std::uint64_t i = 0; i < c.padding; ++i)
            objects.push_back(plist_new_string("padding"));
        // The padding takes indexes 1 to padding, so the colour is at padding + 1, which is the
        // root, and the class at padding + 2. For padding 900, the colour is at 901 and the class
        // at 902.
        objects.push_back(colorObject(1, "NSRGB", "1 0 0", c.padding + 2));
        const auto colour = decodeArchivedColor(archive(objects, c.padding + 1));
        // Streaming the padding labels a failure with the case that caused it.
        EXPECT_EQ(colour.has_value(), c.read) << c.padding;
        if (c.read)
            expectColor(colour, Color::fromRGBA(1, 0, 0, 1));
    }
}

// {"$archiver": "NSKeyedArchiver\u00e9\0"}: a binary list whose UTF-16 string holds a NUL.
const std::string archiverWithNul(
    "bplist00\xd1\x01\x02\x59$archiver\x6f\x10\x11\x00N\x00S\x00K\x00"
    "e\x00y\x00"
    "e\x00"
    "d\x00"
    "A\x00r\x00"
    "c\x00h\x00i\x00v\x00"
    "e\x00r\x00\xe9\x00\x00\x08\x0b\x15\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00"
    "\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3a",
    93);

TEST(ArchivedColorTests, AStringWithANulIsRefusedBeforeReading)
{
    EXPECT_FALSE(decodeArchivedColor(PropertyData(archiverWithNul.begin(), archiverWithNul.end())));
}

// --- The catalogue -----------------------------------------------------------------------------------------

class ThemeManagerTest : public ::testing::Test
{
  protected:
    // Both folders exist before each test; TheUserFolderIsCreatedOnFirstRead removes the user one
    // again to test its creation.
    void SetUp() override
    {
        fs::create_directories(builtIn());
        fs::create_directories(user());
    }
    fs::path builtIn() const { return dir.path() / "bundle" / "themes"; }
    fs::path user() const { return dir.path() / "data" / "io.velkssh.shell-beta" / "themes"; }
    ThemeManager make() const
    {
        // The user path is captured by value, so the callable does not refer back to the fixture.
        return ThemeManager(builtIn(), [path = user()] { return path; });
    }
    // Reads the current value of the manager's published list of names.
    std::vector<std::string> names(ThemeManager& manager) { return manager.themeNames().value(); }

    velk::test::TempDir dir;
};

TEST_F(ThemeManagerTest, OnlyBasicWithoutFiles)
{
    auto manager = make();
    // With no files, the catalogue holds only the built-in "Basic" pair, and it equals what
    // makeBasicThemes builds.
    EXPECT_EQ(names(manager), std::vector<std::string>{"Basic"});
    EXPECT_EQ(manager.themes().at("Basic"), ThemeManager::makeBasicThemes());
    const auto basic = ThemeManager::makeBasicThemes();
    expectColor(basic.light.selectionColor, hex(0xA4CDFF, 0.65));
    expectColor(basic.dark.boldColor(), hex(0xC5C8C6));
    expectColor(basic.light.boldColor(), hex(0x000000));
}

TEST_F(ThemeManagerTest, FileNamesPairsAndOrder)
{
    const auto red = data(rgbArchive(1, 0, 0));
    const auto blue = data(rgbArchive(0, 0, 1));
    // The Ocean dark and light files form one pair. In the user folder, "Basic.terminal" and
    // "Ocean.terminal" clash with existing names, and "Lake.dark.terminal" does not join the
    // built-in Lake.
    writeTheme(builtIn() / "Ocean.dark.terminal", {{"TextColor", red}});
    writeTheme(builtIn() / "Ocean.light.terminal", {{"TextColor", blue}});
    writeTheme(builtIn() / "Lake.light.terminal", {{"TextColor", blue}});
    writeTheme(builtIn() / "Sea.Dark.terminal", {{"TextColor", red}});
    writeTheme(builtIn() / "My.Theme.dark.terminal", {});
    // Per the expected names, the wrong extension, the extra dotted segment of "My.Theme.dark", a
    // folder named like a theme and a file that is not a property list all give no theme.
    writeTheme(builtIn() / "Bay.terminal.bak", {});
    writeTheme(builtIn() / "Cove..terminal", {});
    writeTheme(builtIn() / "Zebra.terminal", {});
    writeTheme(builtIn() / "apple.terminal", {});
    writeTheme(builtIn() / "basic.terminal", {});
    fs::create_directories(builtIn() / "Folder.terminal");
    std::ofstream(builtIn() / "Broken.terminal") << "not a property list";
    writeTheme(user() / "Basic.terminal", {{"TextColor", red}});
    writeTheme(user() / "Ocean.terminal", {{"TextColor", red}});
    writeTheme(user() / "Lake.dark.terminal", {{"TextColor", red}});

    auto manager = make();
    // Names come out in byte order, so every capitalised name precedes "apple" and "basic", and
    // "basic" is kept apart from "Basic".
    EXPECT_EQ(names(manager),
              (std::vector<std::string>{"Basic", "Cove", "Lake", "Ocean", "Sea", "Zebra", "apple", "basic"}));
    const auto& ocean = manager.themes().at("Ocean");
    // The light colour is blue from the built-in file, not the red of the user's Ocean.terminal,
    // so a name that is already loaded keeps its first source.
    expectColor(ocean.light.textColor, Color::fromRGBA(0, 0, 1, 1));
    expectColor(ocean.dark.textColor, Color::fromRGBA(1, 0, 0, 1));
    // A light member alone serves both kinds; a built-in light file does not pair with a user dark one.
    expectColor(manager.themes().at("Lake").dark.textColor, Color::fromRGBA(0, 0, 1, 1));
    // "Dark" is not "dark": Sea.Dark is a light member, alone, so it serves both kinds.
    expectColor(manager.themes().at("Sea").light.textColor, Color::fromRGBA(1, 0, 0, 1));
    expectColor(manager.themes().at("Sea").dark.textColor, Color::fromRGBA(1, 0, 0, 1));
    // No file replaces "Basic".
    EXPECT_EQ(manager.themes().at("Basic"), ThemeManager::makeBasicThemes());
}

// Any file in the user's folder is outside input: crafted ones are skipped and the others still load.
TEST_F(ThemeManagerTest, CraftedFilesInTheFolderAreSkipped)
{
    // A document nested two hundred thousand arrays deep, written under both extensions.
    std::string deep = R"(<?xml version="1.0"?><plist version="1.0">)";
    for (int i = 0; i < 200000; ++i)
        deep += "<array>";
    std::ofstream(user() / "Deep.terminal") << deep;
    std::ofstream(user() / "Deep.plist") << deep;
    // Only ".terminal" files become themes, so the ".plist" files never appear. Nul.terminal is
    // refused as a whole.
    std::ofstream(user() / "Info.plist", std::ios::binary) << archiverWithNul;
    std::ofstream(user() / "Nul.terminal", std::ios::binary) << archiverWithNul;
    // Archive.terminal is a well-formed theme whose TextColor holds the refused archive, so the
    // theme loads and its colour falls back.
    writeTheme(user() / "Archive.terminal",
               {{"TextColor", data(PropertyData(archiverWithNul.begin(), archiverWithNul.end()))}});
    writeTheme(user() / "Red.terminal", {{"TextColor", data(rgbArchive(1, 0, 0))}});

    auto manager = make();
    EXPECT_EQ(names(manager), (std::vector<std::string>{"Archive", "Basic", "Red"}));
    // Basic's dark text colour stands in for the colour that could not be decoded.
    expectColor(manager.themes().at("Archive").dark.textColor, hex(0xC5C8C6));
    expectColor(manager.themes().at("Red").dark.textColor, Color::fromRGBA(1, 0, 0, 1));
}

// Every crafted list and every kind of file that must not hold a reader, side by side in the user's folder:
// the refused ones are skipped, nothing crashes or waits, and the good theme beside them still loads.
TEST_F(ThemeManagerTest, HostileFilesInTheFolderAreSkippedAndTheRestLoad)
{
    std::vector<std::string> refused;
    // Each crafted list carries a name, its bytes and whether the reader accepts it; only the
    // refused names are collected for the checks below.
    for (const auto& list : foundation::test::craftedPropertyLists())
    {
        std::ofstream(user() / (std::string(list.name) + ".terminal"), std::ios::binary) << list.bytes;
        if (!list.accepted)
            refused.emplace_back(list.name);
    }
    for (const auto& kind : velk::test::hostileFiles())
    {
        // A kind of file that readableAnyway reports as readable may still load, so only the other
        // kinds are expected to be absent.
        ASSERT_TRUE(velk::test::makeHostileFile(kind.kind, user() / (std::string(kind.name) + ".terminal")));
        if (!velk::test::readableAnyway(kind.kind))
            refused.emplace_back(kind.name);
    }
    writeTheme(user() / "Red.terminal", {{"TextColor", data(rgbArchive(1, 0, 0))}});

    auto manager = make();
    for (const auto& name : refused)
        EXPECT_FALSE(manager.themes().contains(name)) << name;
    expectColor(manager.themes().at("Red").dark.textColor, Color::fromRGBA(1, 0, 0, 1));
    // The crafted set includes one well-formed binary dictionary, whose theme must load beside the
    // refused ones.
    EXPECT_TRUE(manager.themes().contains("wellFormedBinary")) << "an accepted dictionary still loads";
}

// Every new local shell profile names "Solarized": the application ships the pair in its themes folder.
TEST_F(ThemeManagerTest, TheShippedSolarizedPairIsInTheCatalogue)
{
    // Reads the theme folder given by the build instead of a temporary one, with an empty user
    // folder.
    ThemeManager manager(VELK_SHIPPED_THEMES_DIR, [path = user()] { return path; });
    EXPECT_EQ(names(manager), (std::vector<std::string>{"Basic", "Solarized"}));
    const ThemePair& solarized = manager.themes().at("Solarized");
    expectColor(solarized.dark.backgroundColor, hex(0x002B36));
    expectColor(solarized.dark.textColor, hex(0x839496));
    expectColor(solarized.dark.boldColor(), hex(0x93A1A1));
    expectColor(solarized.light.backgroundColor, hex(0xFDF6E3));
    expectColor(solarized.light.textColor, hex(0x657B83));
    expectColor(solarized.light.cursorColor, hex(0x586E75));
    // The sixteen colours are Solarized's, not the defaults a missing key would give.
    for (const Theme* theme : {&solarized.light, &solarized.dark})
    {
        // The light and dark members carry the same sixteen colours, so one set of expectations
        // serves both.
        expectColor(theme->palette[0], hex(0x073642));
        expectColor(theme->palette[1], hex(0xDC322F));
        expectColor(theme->palette[9], hex(0xCB4B16));
        expectColor(theme->palette[13], hex(0x6C71C4));
        expectColor(theme->palette[15], hex(0xFDF6E3));
    }
}

TEST_F(ThemeManagerTest, MissingColoursComeFromBasic)
{
    writeTheme(builtIn() / "Red.terminal", {{"TextColor", data(rgbArchive(1, 0, 0))}});
    writeTheme(builtIn() / "Text.terminal", {{"TextColor", PropertyValue{std::string("red")}},
                                             {"ANSIRedColor", data(rgbArchive(0, 1, 0))},
                                             {"SelectionColor", data(rgbArchive(0, 0, 1, 1))}});
    auto manager = make();
    const Theme& dark = manager.themes().at("Red").dark;
    // With only a text colour, the bold colour follows the text colour. Background, cursor and
    // selection come from Basic's dark theme.
    expectColor(dark.boldColor(), Color::fromRGBA(1, 0, 0, 1));
    expectColor(dark.backgroundColor, hex(0x161719));
    expectColor(dark.cursorColor, hex(0x8B8B8B));
    expectColor(dark.selectionColor, hex(0x515B70, 0.65));
    const Theme& text = manager.themes().at("Text").light;
    // TextColor holds a string rather than archive data, so it is ignored and Basic's light text
    // colour is used.
    expectColor(text.textColor, hex(0x2A2C33));
    // An empty or partial file's bold colour is its text colour, not the black of "Basic".
    expectColor(text.boldColor(), hex(0x2A2C33));
    expectColor(text.palette[1], Color::fromRGBA(0, 1, 0, 1));
    // Palette entries with no key take ANSI16Colors defaults, while ANSIRedColor fills entry 1.
    expectColor(text.palette[2], ANSI16Colors::defaultColor(2));
    // The file's selection alpha of 1 is read as 0.65.
    expectColor(text.selectionColor, Color::fromRGBA(0, 0, 1, 0.65));
    EXPECT_EQ(text.palette.size(), PaletteSize);
}

TEST_F(ThemeManagerTest, LoadingAgainAddsButNeverReplaces)
{
    auto manager = make();
    std::vector<std::vector<std::string>> published;
    auto token =
        manager.themeNames().observe([&](const std::vector<std::string>&,
                                         const std::vector<std::string>& now) { published.push_back(now); });
    writeTheme(user() / "Ocean.terminal", {{"TextColor", data(rgbArchive(1, 0, 0))}});
    manager.loadThemes();
    EXPECT_EQ(names(manager), (std::vector<std::string>{"Basic", "Ocean"}));
    // Adding "Ocean" changes the names once, so exactly one list is published.
    ASSERT_EQ(published.size(), 1u);
    writeTheme(user() / "Ocean.terminal", {{"TextColor", data(rgbArchive(0, 1, 0))}});
    manager.loadThemes();
    // A second load keeps the first colour, red, even though the file now says green.
    expectColor(manager.themes().at("Ocean").light.textColor, Color::fromRGBA(1, 0, 0, 1));
    fs::remove(user() / "Ocean.terminal");
    manager.loadThemes();
    // Removing the file does not remove the theme that was already loaded.
    EXPECT_EQ(names(manager), (std::vector<std::string>{"Basic", "Ocean"}));
}

TEST_F(ThemeManagerTest, TheUserFolderIsCreatedOnFirstRead)
{
    // With the user folder gone, it exists again once the manager is built and userThemesURL has
    // been read.
    fs::remove_all(user());
    auto manager = make();
    EXPECT_EQ(manager.userThemesURL(), user());
    EXPECT_TRUE(fs::is_directory(user()));
}

// --- Colour extensions -------------------------------------------------------------------------------------

TEST(ColorExtensionTests, ShadesAndContrast)
{
    const Color white = Color::white();
    // Shading white by 0.25 gives 0.75 grey. Shading half-transparent black by 0.5 gives 0.5 grey
    // and keeps its alpha.
    expectColor(colors::shadedTowardContrast(white, 0.25), Color::fromRGBA(0.75, 0.75, 0.75, 1));
    expectColor(colors::shadedTowardContrast(Color::fromRGBA(0, 0, 0, 0.5), 0.5),
                Color::fromRGBA(0.5, 0.5, 0.5, 0.5));
    expectColor(colors::darkened(white, 0.5), Color::fromRGBA(0.5, 0.5, 0.5, 1));
    expectColor(colors::lightened(Color::black(), 0.5), Color::fromRGBA(0.5, 0.5, 0.5, 1));
    expectColor(colors::halfTransparent(white), Color::fromRGBA(1, 1, 1, 0.5));
    EXPECT_TRUE(colors::darknessInfo(white).isLight);
    EXPECT_NEAR(colors::darknessInfo(Color::black()).darkness, 1, 1e-9);
    // Hue 0 degrees, with saturation and brightness at 100, is pure red.
    expectColor(colors::hsbDegrees(0, 100, 100), Color::fromRGBA(1, 0, 0, 1));
    // White on white becomes white blended with black by 0.3.
    expectColor(colors::adjustedForContrast(white, white), Color::fromRGBA(0.7, 0.7, 0.7, 1));
}

} // namespace
} // namespace vavudud::view
