#pragma once
// Markdown help turned into styled text for a help pane: cmark makes an HTML fragment, the fragment goes
// into a page of our own with a fixed style sheet, and Qt's HTML import makes the document. Main thread.

#include <VelkCore/Expected.hpp>

#include <QTextDocument>

#include <memory>
#include <string>
#include <string_view>

namespace velk::app::ui
{

// The styled help; body text white when `isDark`, near-black otherwise. Fails when cmark gives no HTML.
// Callers keep their pane as it was on failure.
[[nodiscard]] velk::Expected<std::unique_ptr<QTextDocument>> renderQuickHelp(bool isDark,
                                                                             std::string_view markdown);
// The page handed to the HTML import: the tokens filled in, then the style sheet's CSS variables dropped
// and its rem, em and % sizes turned into pixels of a 16-pixel base (Qt's HTML import knows neither).
[[nodiscard]] velk::Expected<std::string> quickHelpPage(bool isDark, std::string_view markdown);

} // namespace velk::app::ui
