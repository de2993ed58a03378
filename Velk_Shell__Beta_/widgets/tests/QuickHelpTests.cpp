#include "GuiTest.hpp"

#include <VelkAppUI/QuickHelp.hpp>

#include <VelkTestSupport/GermanLocale.hpp>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

using namespace velk::app::ui;
using velk::app::ui::test::GuiTest;

namespace
{

using QuickHelpTest = GuiTest;

std::unique_ptr<QTextDocument> render(bool isDark, std::string_view markdown)
{
    auto document = renderQuickHelp(isDark, markdown);
    EXPECT_TRUE(document) << document.error().description();
    return document ? std::move(*document) : std::make_unique<QTextDocument>();
}

// The character format at the first occurrence of `text`.
QTextCharFormat formatOf(const QTextDocument& document, const QString& text)
{
    QTextCursor found = document.find(text);
    EXPECT_FALSE(found.isNull()) << text.toStdString();
    QTextCursor at(found);
    at.setPosition(found.selectionStart() + 1);
    return at.charFormat();
}

QTextBlock blockOf(const QTextDocument& document, const QString& text) { return document.find(text).block(); }

// The sheet's sizes in pixels, read from its "0.9375rem" and the like.
constexpr const char* PixelSizes[] = {"font-size: 15px;", "font-size: 30px;", "font-size: 19px;",
                                      "font-size: 16px;", "font-size: 14px;"};

TEST_F(QuickHelpTest, ThePageHasPixelSizesOnlyAndTheAppearancesTextColour)
{
    auto dark = quickHelpPage(true, "Hello");
    auto light = quickHelpPage(false, "Hello");
    ASSERT_TRUE(dark && light);
    EXPECT_NE(dark->find("color: #fff;"), std::string::npos);
    EXPECT_NE(light->find("color: #212529;"), std::string::npos);
    for (const char* size : PixelSizes)
        EXPECT_NE(dark->find(size), std::string::npos) << size;
    EXPECT_EQ(dark->find("rem"), std::string::npos);
    EXPECT_EQ(dark->find("%"), std::string::npos);
    EXPECT_EQ(dark->find("--font-family"), std::string::npos) << "Qt drops a sheet holding CSS variables";
    EXPECT_NE(dark->find("<body><p>Hello</p>"), std::string::npos);
}

TEST_F(QuickHelpTest, TheSheetsSizesAreReadAlikeUnderAGermanLocale)
{
    velk::test::GermanLocale german;
    if (!german.active())
        GTEST_SKIP() << velk::test::GermanLocale::Missing;
    auto page = quickHelpPage(true, "Hello");
    ASSERT_TRUE(page);
    for (const char* size : PixelSizes)
        EXPECT_NE(page->find(size), std::string::npos) << size;
    EXPECT_EQ(page->find(" 0px"), std::string::npos);
}

TEST_F(QuickHelpTest, TokensAreFilledInTheHelpTextButItsOwnSizesStay)
{
    auto page = quickHelpPage(true, "Use TEXT_COLOR at 50% or 2em.");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<p>Use #fff at 50% or 2em.</p>"), std::string::npos);
    auto document = render(false, "Use TEXT_COLOR here.");
    EXPECT_TRUE(document->toPlainText().contains("Use #212529 here."));
}

TEST_F(QuickHelpTest, RawHtmlStaysOmitted)
{
    auto page = quickHelpPage(false, "<script>alert(1)</script>\n\n<b>bold</b> text");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->find("<script>"), std::string::npos);
    EXPECT_EQ(page->find("<b>"), std::string::npos);
    EXPECT_NE(page->find("raw HTML omitted"), std::string::npos);
}

TEST_F(QuickHelpTest, OnlyTheBodyTextColourFollowsTheAppearance)
{
    const std::string markdown =
        "# Options\n\n## ServerAliveInterval\n\nSends `keepalive` messages.\n\n- one\n- two\n";
    for (bool isDark : {true, false})
    {
        SCOPED_TRACE(isDark);
        auto document = render(isDark, markdown);
        const QColor body = isDark ? QColor("#fff") : QColor("#212529");
        EXPECT_EQ(formatOf(*document, "Sends").foreground().color(), body);
        EXPECT_EQ(formatOf(*document, "one").foreground().color(), body);
        EXPECT_EQ(formatOf(*document, "keepalive").foreground().color(), QColor("#e83e8c"));

        const auto heading = formatOf(*document, "ServerAliveInterval").font();
        const auto text = formatOf(*document, "Sends").font();
        EXPECT_EQ(heading.pixelSize(), 19);
        EXPECT_EQ(formatOf(*document, "Options").font().pixelSize(), 30);
        EXPECT_EQ(heading.weight(), QFont::Medium);
        EXPECT_EQ(text.pixelSize(), 15);
        EXPECT_EQ(formatOf(*document, "keepalive").font().pixelSize(), 14);
    }
}

TEST_F(QuickHelpTest, AParagraphAfterOneWithoutSpacingGetsEightPointsAbove)
{
    // Items inside a list have no spacing after them; ordinary paragraphs and a list's last item do.
    auto document = render(false, "First paragraph.\n\n- item one\n- item two\n\nLast one.");
    const QTextBlock first = blockOf(*document, "First paragraph.");
    const QTextBlock item = blockOf(*document, "item one");
    const QTextBlock after = blockOf(*document, "item two");
    const QTextBlock last = blockOf(*document, "Last one.");
    ASSERT_GT(first.blockFormat().bottomMargin(), 0);
    ASSERT_EQ(item.blockFormat().bottomMargin(), 0);
    ASSERT_GT(after.blockFormat().bottomMargin(), 0);

    QTextDocument plain;
    plain.setHtml("<p>First paragraph.</p>");
    EXPECT_EQ(first.blockFormat().topMargin(), plain.begin().blockFormat().topMargin())
        << "the first keeps its own";
    EXPECT_EQ(after.blockFormat().topMargin(), 8);
    EXPECT_NE(last.blockFormat().topMargin(), 8) << "its predecessor has spacing after";
}

} // namespace
