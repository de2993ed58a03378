// The rest of the toolkit helpers: colours, images, placeholders, pasteboard file names, bundle URLs
// and the desktop's applications.

#include <MiscUI/AppKit.hpp>
#include <MiscUI/Bundle.hpp>
#include <MiscUI/Images.hpp>
#include <MiscUI/Pasteboard.hpp>
#include <MiscUI/Workspace.hpp>

#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>

#include <fstream>

namespace
{

using namespace misc::ui;
using velk::test::ScopedEnv;
using velk::test::TempDir;

TEST(ColorHelperTests, HexAndDistance)
{
    const QColor orange = colorFromHex(0xFF8000, 1);
    EXPECT_FLOAT_EQ(orange.redF(), 1);
    EXPECT_NEAR(orange.greenF(), 128.0 / 255, 1e-6);
    EXPECT_FLOAT_EQ(orange.blueF(), 0);
    EXPECT_EQ(colorFromHex(0x7AFF8000, 1), orange) << "bits above the low 24 are ignored";
    EXPECT_NEAR(colorFromHex(0x000000, 0.25).alphaF(), 0.25, 1e-4);

    EXPECT_EQ(rgbDistance(orange, orange), 0);
    EXPECT_FLOAT_EQ(rgbDistance(QColor(0, 0, 0, 255), QColor(0, 0, 0, 0)), 1)
        << "alphas when the colours match";
    EXPECT_NEAR(rgbDistance(QColor(0, 0, 0), QColor(255, 255, 255)), std::sqrt(3.0F), 1e-5);
    EXPECT_EQ(alertRed(), QColor(221, 76, 79));
}

TEST(ImageTests, TintKeepsTransparencyAndCentredTextIsCentred)
{
    QImage image(20, 10, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            image.setPixelColor(x, y, QColor(0, 0, 0, 255));
    const QImage copy = tinted(image, QColor(221, 76, 79));
    EXPECT_EQ(copy.pixelColor(2, 2), QColor(221, 76, 79)) << "opaque pixels take the colour";
    EXPECT_EQ(copy.pixelColor(15, 2).alpha(), 0) << "transparent ones stay transparent";
    EXPECT_EQ(image.pixelColor(2, 2), QColor(0, 0, 0)) << "the original is unchanged";
    tint(image, QColor(0, 0, 255));
    EXPECT_EQ(image.pixelColor(2, 2), QColor(0, 0, 255));

    QImage canvas(60, 60, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QFont font("DejaVu Sans", 20);
    drawCenteredText(canvas, "H", font, Qt::white);
    int left = 60, right = -1, top = 60, bottom = -1;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            if (canvas.pixelColor(x, y).alpha() > 128)
            {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    ASSERT_GE(right, 0) << "the text was drawn";
    EXPECT_NEAR((left + right) / 2.0, 29.5, 2.5);
    // The line box is centred, the capital's ink sits a little above its middle.
    EXPECT_NEAR((top + bottom) / 2.0, 29.5, 5);
}

TEST(PlaceholderTests, SetOnTextFieldsOnly)
{
    QLineEdit line;
    QPlainTextEdit plain;
    QComboBox editable;
    editable.setEditable(true);
    QComboBox fixed;
    QLabel label;
    EXPECT_TRUE(setPlaceholder(&line, "/bin/zsh"));
    EXPECT_EQ(line.placeholderText(), "/bin/zsh");
    EXPECT_TRUE(setPlaceholder(&line, "/home/me"));
    EXPECT_EQ(line.placeholderText(), "/home/me") << "replaces the earlier one";
    EXPECT_TRUE(setPlaceholder(&plain, "x"));
    EXPECT_EQ(plain.placeholderText(), "x");
    EXPECT_TRUE(setPlaceholder(&editable, "y"));
    EXPECT_EQ(editable.lineEdit()->placeholderText(), "y");
    EXPECT_FALSE(setPlaceholder(&fixed, "z"));
    EXPECT_FALSE(setPlaceholder(&label, "z"));
    EXPECT_FALSE(setPlaceholder(nullptr, "z"));
}

TEST(PasteboardTests, FileNamesAreFileUrls)
{
    QMimeData data;
    setFilenames(data, {"/tmp/a b#c", "/tmp/d"});
    EXPECT_TRUE(data.hasFormat(FilenamesPasteboardType));
    EXPECT_EQ(filenames(data), (QStringList{"/tmp/a b#c", "/tmp/d"}));
    data.setUrls({QUrl("https://example.org/"), QUrl::fromLocalFile("/tmp/e")});
    EXPECT_EQ(filenames(data), QStringList{"/tmp/e"}) << "only local files";
    EXPECT_EQ(ProfilesPasteboardType, "io.velkssh.profiles");
}

TEST(PasteboardTests, ProfilesBytesAreKeptWhole)
{
    QMimeData data;
    EXPECT_EQ(profilesBytes(data), "") << "no profiles on the data";
    data.setData(ProfilesPasteboardType, QByteArray("[1,\0\xff]", 6));
    EXPECT_EQ(profilesBytes(data), std::string("[1,\0\xff]", 6)) << "a NUL or a stray byte ends nothing";
    data.setData(QStringLiteral("text/plain"), QByteArray("other"));
    EXPECT_EQ(profilesBytes(data), std::string("[1,\0\xff]", 6)) << "other types are not read";
}

TEST(BundleTests, UrlsFromTheInformationFile)
{
    TempDir dir;
    std::ofstream(dir / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Help</key><string>https://example.org/help</string>"
           "<key>Broken</key><string>http://exa mple.org</string>"
           "<key>Number</key><integer>3</integer>"
           "<key>CFBundleShortVersionString</key><string>6.2</string>"
           "<key>CFBundleVersion</key><integer>7</integer>"
           "</dict></plist>\n";
    const auto bundle = foundation::MainBundle::forExecutableDirectory(dir.path(), "prog");
    EXPECT_EQ(bundle.shortVersionString(), "6.2");
    EXPECT_FALSE(bundle.bundleVersion()) << "a number is not a version string";
    EXPECT_EQ(urlForInfoDictionaryKey(bundle, "Help"), QUrl("https://example.org/help"));
    EXPECT_FALSE(urlForInfoDictionaryKey(bundle, "Broken"));
    EXPECT_FALSE(urlForInfoDictionaryKey(bundle, "Number"));
    EXPECT_FALSE(urlForInfoDictionaryKey(bundle, "Missing"));

    std::vector<QUrl> opened;
    Workspace::shared().setOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    openURLForInfoDictionaryKey(bundle, "Help");
    openURLForInfoDictionaryKey(bundle, "Broken");
    Workspace::shared().reset();
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://example.org/help")});
}

TEST(BundleTests, ApplicationsFromDesktopFiles)
{
    TempDir home;
    TempDir system;
    auto write = [](const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    const auto apps = home.path() / "applications";
    write(apps / "org.example.Editor.desktop", "# comment\n[Desktop Entry]\nType=Application\n"
                                               "Name=Example Editor\nName[de]=Beispiel\n"
                                               "Exec=\"/opt/ed/bin/exed\" %F\n[Desktop Action new]\n"
                                               "Name=New Window\n");
    write(apps / "sub" / "tool.desktop", "[Desktop Entry]\nType=Application\nExec=tool --x\n");
    write(apps / "gone.desktop", "[Desktop Entry]\nName=Gone\nHidden=true\n");
    // Shadowed by the user's own file of the same id; the deleted one hides the system's too.
    write(system.path() / "applications" / "org.example.Editor.desktop", "[Desktop Entry]\nName=Other\n");
    write(system.path() / "applications" / "gone.desktop", "[Desktop Entry]\nName=Gone\n");
    write(system.path() / "applications" / "viewer.desktop", "[Desktop Entry]\nName=Viewer\nExec=view\n");
    ScopedEnv env{{"XDG_DATA_HOME", home.path().c_str()},
                  {"XDG_DATA_DIRS", (system.path().string() + ":relative/ignored").c_str()}};
    ASSERT_EQ(applicationDirectories().size(), 2U);

    struct Case
    {
        const char* name;
        std::optional<std::string> identifier;
    };
    const Case cases[] = {
        {"org.example.Editor", "org.example.Editor"},
        {"example EDITOR", "org.example.Editor"},
        {"exed", "org.example.Editor"},
        {"sub-tool", "sub-tool"},
        {"tool", "sub-tool"},
        {"Viewer", "viewer"},
        {"Other", std::nullopt},
        {"Gone", std::nullopt},
        {"New Window", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bundleIdentifierForApplicationName(c.name), c.identifier) << c.name;

    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(applicationDisplayName("org.example.Editor"), "Example Editor");
    EXPECT_EQ(applicationDisplayName("sub-tool"), "sub-tool") << "no Name: the identifier";
    EXPECT_FALSE(applicationDisplayName("gone"));
    EXPECT_FALSE(applicationDisplayName("nothing"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(applicationDisplayName("org.example.Editor"), "Beispiel");
    QLocale::setDefault(QLocale::c());
}

} // namespace
