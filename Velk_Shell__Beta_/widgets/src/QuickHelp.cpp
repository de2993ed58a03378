#include <VelkAppUI/QuickHelp.hpp>

#include <cmark.h>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>

#include <charconv>
#include <cmath>
#include <regex>

namespace velk::app::ui
{
namespace
{

constexpr std::string_view BodyPlaceholder = "%%VELK_QUICK_HELP_BODY%%";

constexpr std::string_view PageTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, shrink-to-fit=no, user-scalable=no">
<meta name="description" content="">
<meta name="author" content="">
<link rel="icon" href="favicon.ico">
<title>Quick Help</title>
<style type="text/css">
html {
  --font-family-sans-serif: "Lato", -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif, "Apple Color Emoji", "Segoe UI Emoji", "Segoe UI Symbol";
  --font-family-monospace: SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", "Courier New", monospace;
  font-family: sans-serif;
  line-height: 1.1;
  display: block;
}
body {
  font-family: "Lato", -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif, "Apple Color Emoji", "Segoe UI Emoji", "Segoe UI Symbol";
  font-size: BODY_FONTSIZE;
  font-weight: 400;
  line-height: 1.1;
  color: TEXT_COLOR;
  text-align: left;
}
h1, h2, h3, h4, h5, h6 {
  font-weight: 500;
  line-height: 1.2;
}
h1 {
  font-size: H1_FONTSIZE;
}
h2 {
  font-size: H2_FONTSIZE;
}
dt {
  font-weight: 700;
}
pre, code {
  font-family: SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", "Courier New", monospace;
  font-size: MONOSPACE_FONTSIZE;
}
pre {
  overflow: auto;
  display: block;
  font-size: 87.5%;
  color: inherit;
}
code {
  font-size: 87.5%;
  color: #e83e8c;
  word-wrap: break-word;
}
pre code {
  font-size: inherit;
  color: inherit;
  word-break: normal;
}
</style>
</head>
<body>%%VELK_QUICK_HELP_BODY%%</body>
</html>
)";

constexpr double BaseFontPixels = 16.0;
constexpr double ParagraphSpacing = 8.0;
// "1.875rem" and "1.2rem" of the sheet.
constexpr int H1Pixels = 30;
constexpr int H2Pixels = 19;

void replaceAll(std::string& text, std::string_view token, std::string_view value)
{
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

// Qt's HTML import knows neither CSS variables (a declaration of one makes it drop the whole sheet) nor
// relative sizes: the variables go, and rem, em and % become pixels of a 16-pixel base. Only the page's
// own style element changes: a "1em" or "50%" written in the help text stays as written.
void adaptStyleSheet(std::string& page)
{
    const auto start = page.find("<style");
    const auto end = start == std::string::npos ? start : page.find("</style>", start);
    if (end == std::string::npos)
        return;
    static const std::regex CustomProperty(R"(\s*--[A-Za-z0-9_-]+\s*:[^;}]*;)");
    static const std::regex RelativeSize(R"((\d*\.?\d+)(rem|em|%))");
    const std::string css = std::regex_replace(page.substr(start, end - start), CustomProperty, "");
    std::string converted;
    auto last = css.cbegin();
    for (std::sregex_iterator it(css.begin(), css.end(), RelativeSize), done; it != done; ++it)
    {
        const auto& match = *it;
        // Read with a dot whatever the user's locale (strtod would stop at it under a German one).
        double value = 0;
        const char* digits = css.data() + (match[1].first - css.cbegin());
        std::from_chars(digits, digits + match[1].length(), value);
        const double pixels = match[2] == "%" ? value / 100.0 * BaseFontPixels : value * BaseFontPixels;
        converted.append(last, match[0].first);
        converted += std::to_string(static_cast<long>(std::lround(pixels))) + "px";
        last = match[0].second;
    }
    converted.append(last, css.cend());
    page.replace(start, end - start, converted);
}

// Qt's HTML import sizes h1 to h6 by its own scale and ignores the sheet's font-size for them; the sheet's
// sizes of h1 and h2 are put back here.
void sizeHeadings(QTextDocument& document)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
    {
        const int level = block.blockFormat().headingLevel();
        if (level != 1 && level != 2)
            continue;
        const int pixels = level == 1 ? H1Pixels : H2Pixels;
        for (auto it = block.begin(); !it.atEnd(); ++it)
        {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            format.clearProperty(QTextFormat::FontSizeAdjustment);
            format.clearProperty(QTextFormat::FontPointSize);
            format.setProperty(QTextFormat::FontPixelSize, pixels);
            QTextCursor cursor(&document);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(format);
        }
    }
}

// A paragraph that follows one without spacing after it gets 8 points above it; the first keeps its own.
void spaceParagraphs(QTextDocument& document)
{
    bool previousHasSpacingAfter = true;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
    {
        const QTextBlockFormat original = block.blockFormat();
        if (!previousHasSpacingAfter)
        {
            QTextBlockFormat spaced = original;
            spaced.setTopMargin(ParagraphSpacing);
            QTextCursor(block).setBlockFormat(spaced);
        }
        previousHasSpacingAfter = original.bottomMargin() > 0;
    }
}

} // namespace

velk::Expected<std::string> quickHelpPage(bool isDark, std::string_view markdown)
{
    // Options 0: raw HTML in the help stays omitted.
    char* html = cmark_markdown_to_html(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT);
    if (html == nullptr)
        return velk::fail(velk::Error::decode("render the quick help", "cmark gave no HTML"));
    const std::string fragment(html);
    std::free(html);

    std::string page(PageTemplate);
    replaceAll(page, BodyPlaceholder, fragment);
    // The fragment goes in first, so the style tokens are filled in the help text too.
    replaceAll(page, "TEXT_COLOR", isDark ? "#fff" : "#212529");
    replaceAll(page, "BODY_FONTSIZE", "0.9375rem");
    replaceAll(page, "H1_FONTSIZE", "1.875rem");
    replaceAll(page, "H2_FONTSIZE", "1.2rem");
    replaceAll(page, "MONOSPACE_FONTSIZE", "1em");
    adaptStyleSheet(page);
    return page;
}

velk::Expected<std::unique_ptr<QTextDocument>> renderQuickHelp(bool isDark, std::string_view markdown)
{
    auto page = quickHelpPage(isDark, markdown);
    if (!page)
        return velk::fail(page.error());
    auto document = std::make_unique<QTextDocument>();
    document->setHtml(QString::fromStdString(*page));
    sizeHeadings(*document);
    spaceParagraphs(*document);
    return document;
}

} // namespace velk::app::ui
