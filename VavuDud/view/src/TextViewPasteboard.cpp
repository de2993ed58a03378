// The text view's exchange with the desktop: Copy (RTF and plain text), Paste, Paste Escaped, drops of
// files and text.

#include <VavuDud/Cathode.hpp>
#include <VavuDud/TermPasteboard.hpp>
#include <VavuDud/TextView.hpp>

#include <VavuDudEngine/Storage.hpp>

#include <MiscUI/AppKit.hpp>

#include <Misc/ShellString.hpp>
#include <Misc/Utf8.hpp>

#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <map>
#include <sstream>

namespace vavudud::view
{

namespace
{

bool hasControlCharacter(std::string_view path)
{
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

void appendRtfText(std::string& out, std::u16string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char16_t c = text[i];
        if (c == u'\\' || c == u'{' || c == u'}')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c == u'\n')
            out += "\\par\n";
        else if (c == u'\t')
            out += "\\tab ";
        else if (c >= 0x20 && c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x20)
            continue;
        else
            // RTF's \u takes a signed 16-bit number, each UTF-16 unit on its own; "?" stands in for
            // readers without Unicode.
            out += "\\u" + std::to_string(static_cast<std::int16_t>(c)) + "?";
    }
}

// What Copy puts on the clipboard: RTF and plain text, listed; the debug archive, made only when a
// reader asks for it by name.
class SelectionMimeData final : public QMimeData
{
  public:
    // The text is held by value in text_, so the archive can still be built from it when a reader
    // asks, long after copy() has returned.
    explicit SelectionMimeData(const AttributedString& text) : text_(text) {}

  protected:
    // The toolkit calls this for each format a reader requests. Only the debug type is produced
    // here. Every other type, including the RTF and plain text that copy() stores, comes from the
    // base class's stored data.
    QVariant retrieveData(const QString& type, QMetaType metaType) const override
    {
        if (type == QLatin1String(TermPasteboard::DebugType))
        {
            // The archive is built on the first request and then reused. A failed keyedArchive
            // leaves an empty string, so the failure is cached as well and never retried.
            if (!archive_)
                archive_ = keyedArchive(text_).value_or(std::string());
            // An archive that could not be written answers as the toolkit would for a missing type.
            if (archive_->empty())
                return QMimeData::retrieveData(type, metaType);
            return QByteArray::fromStdString(*archive_);
        }
        return QMimeData::retrieveData(type, metaType);
    }

  private:
    AttributedString text_;
    // This is mutable because retrieveData is const but still fills the cache. It stays unset
    // until the debug type is first requested.
    mutable std::optional<std::string> archive_;
};

} // namespace

// Joins the ranges with a newline between each pair, and clips each range to the storage length.
// With ranges {0,5} and {10,20} on a 25-character storage, the result is characters 0–4, then
// "\n", then characters 10–24.
AttributedString selectionCopy(const AttributedString& storage, const std::vector<TextRange>& ranges,
                               const std::optional<Color>& sceneColor)
{
    AttributedString result;
    bool first = true;
    for (const TextRange& r : ranges)
    {
        if (!first)
            result.append(AttributedString(u"\n", Attributes{}));
        first = false;
        const std::int64_t end = std::min(r.end(), storage.length());
        // A range starting at or past the end adds no text, but its separating newline has already
        // been added.
        if (r.location < end)
            result.append(storage.attributedSubstring({r.location, end - r.location}));
    }
    // Runs without a background of their own get the scene colour, so the copy keeps the
    // background seen on screen. The callback returns no replacement for runs that already carry a
    // background.
    if (sceneColor)
    {
        result.rederive([&](const Attributes& attributes) -> std::optional<Attributes> {
            if (attributes.count(NSBackgroundColorAttributeName))
                return std::nullopt;
            Attributes withScene = attributes;
            withScene.emplace(std::string(NSBackgroundColorAttributeName), *sceneColor);
            return withScene;
        });
    }
    return result;
}

// Builds the document in one pass over the runs. Each run becomes a group of colour, bold, italic
// and underline control words followed by its escaped text. The colour table grows as colours are
// first met, and the header, font table and colour table are placed in front at the end.
std::string rtfData(const AttributedString& text)
{
    // Colour table first: every distinct foreground and background colour, 1-based (0 is "auto").
    std::map<QRgb, int> colors;
    std::string table = "{\\colortbl;";
    // Colours are keyed by RGB without alpha, so colours differing only in alpha share one entry.
    // A new colour gets the table size plus one: the first colour seen is 1, the next is 2, in the
    // same order as the entries appended to table.
    auto colorIndex = [&](const Color& color) {
        const QColor q = misc::ui::toQColor(color).toRgb();
        auto [it, added] = colors.emplace(q.rgb() & 0xFFFFFF, static_cast<int>(colors.size()) + 1);
        if (added)
            table += "\\red" + std::to_string(q.red()) + "\\green" + std::to_string(q.green()) + "\\blue" +
                     std::to_string(q.blue()) + ";";
        return it->second;
    };
    std::string body;
    // Only one font is written. The family of the last run that has a font wins, and Courier is
    // used when no run has one.
    std::string family = "Courier";
    const std::u16string_view string = text.string();
    text.enumerateRuns({0, text.length()}, false, [&](const Attributes& attributes, TextRange range) {
        if (auto font = attribute<Font>(attributes, NSFontAttributeName))
            family = font->family;
        body += "{";
        if (auto fg = attribute<Color>(attributes, NSForegroundColorAttributeName))
            body += "\\cf" + std::to_string(colorIndex(*fg));
        if (auto bg = attribute<Color>(attributes, NSBackgroundColorAttributeName))
        {
            const std::string index = std::to_string(colorIndex(*bg));
            body += "\\cb" + index + "\\highlight" + index;
        }
        auto font = attribute<Font>(attributes, NSFontAttributeName);
        if (attributeIsTrue(attributes, VavuDudBoldAttribute) || (font && font->bold))
            body += "\\b";
        if (attributeIsTrue(attributes, VavuDudItalicAttribute))
            body += "\\i";
        if (attribute<std::int64_t>(attributes, NSUnderlineStyleAttributeName).value_or(0) != 0)
            body += "\\ul";
        // The space ends the last control word, so text that starts with a letter or digit is not
        // read as part of it. It is written even when no control word came before.
        body += " ";
        appendRtfText(body, string.substr(static_cast<std::size_t>(range.location),
                                          static_cast<std::size_t>(range.length)));
        body += "}";
    });
    table += "}";
    std::string fonts = "{\\fonttbl{\\f0\\fmodern ";
    // Characters that would break the font table's syntax are dropped from the family name.
    for (char c : family)
        if (c != '\\' && c != '{' && c != '}' && c != ';')
            fonts += c;
    fonts += ";}}";
    // \deff0 and \f0 both select font 0, the only entry in the font table.
    return "{\\rtf1\\ansi\\ansicpg1252\\deff0" + fonts + table + "\\f0 " + body + "}";
}

// Turns clipboard or drop data into text to type. A list of local files becomes shell-escaped
// paths, each followed by a space, or an empty string when the cathode's delegate takes the files
// itself. Otherwise the plain text is used. No value means nothing usable, such as a non-local
// URL, paths that all contain control characters, or empty text.
std::optional<std::string> FusionTextView::pasteboardText(const QMimeData* mime)
{
    if (!mime)
        return std::nullopt;
    if (mime->hasUrls())
    {
        std::vector<std::string> paths;
        for (const QUrl& url : mime->urls())
        {
            // One non-local URL rejects the whole list, even when mixed with local files, and the
            // plain text is then not tried.
            if (!url.isLocalFile())
                return std::nullopt;
            paths.push_back(url.toLocalFile().toStdString());
        }
        if (!paths.empty())
        {
            // An empty string rather than no value makes readSelectionFromPasteboard report
            // success for files the delegate consumed.
            if (auto d = cathode_.delegate(); d && d->cathodeHandleDroppedFiles(cathode_, paths))
                return std::string();
            std::string text;
            for (const std::string& path : paths)
            {
                // A control character in a path would act as a key of the shell's line editor (a
                // backslash-newline even continues the line): such paths are not typed.
                if (hasControlCharacter(path))
                    continue;
                text += misc::shellEscaped(path) + " ";
            }
            // When every path was skipped, the data's plain text is not tried as a fallback.
            if (text.empty())
                return std::nullopt;
            return text;
        }
    }
    if (mime->hasText())
    {
        std::string text = mime->text().toStdString();
        if (!text.empty())
            return text;
    }
    return std::nullopt;
}

// Shared by paste and drop. It is true only when pasteboardText yields a value, and dropEvent uses
// that to accept or ignore the drop.
bool FusionTextView::readSelectionFromPasteboard(const QMimeData* mime)
{
    auto text = pasteboardText(mime);
    if (!text)
        return false;
    pasteText(*text);
    return true;
}

// A terminal Storage's scene colour goes into the copy, so unset backgrounds become explicit. Any
// other storage is copied without it. The clipboard takes ownership of the mime object.
void FusionTextView::copy()
{
    if (selection().isEmpty())
        return;
    const auto& storage = layoutManager().storage();
    std::optional<Color> scene;
    if (auto* terminalStorage = dynamic_cast<const Storage*>(storage.get()))
        scene = terminalStorage->sceneColor;
    const AttributedString copied = selectionCopy(*storage, selection().ranges(), scene);
    auto* mime = new SelectionMimeData(copied);
    mime->setData(QStringLiteral("text/rtf"), QByteArray::fromStdString(rtfData(copied)));
    mime->setText(QString::fromStdU16String(std::u16string(copied.string())));
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
}

void FusionTextView::paste() { readSelectionFromPasteboard(QGuiApplication::clipboard()->mimeData()); }

// The whole text from pasteboardText is escaped again before typing, including paths that were
// already escaped one by one there.
void FusionTextView::pasteAsEscaped()
{
    if (auto text = pasteboardText(QGuiApplication::clipboard()->mimeData()))
        pasteText(misc::shellEscaped(*text));
}

// Only the kinds of data are checked. This can be true where pasteboardText still yields nothing,
// for example with non-local URLs or empty text.
bool FusionTextView::canPasteAsEscaped() const
{
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    return mime && (mime->hasUrls() || mime->hasText());
}

// Accepts the same kinds of data as canPasteAsEscaped. Whether the drop is usable is decided only
// in dropEvent.
void FusionTextView::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls() || event->mimeData()->hasText())
        event->acceptProposedAction();
}

void FusionTextView::dropEvent(QDropEvent* event)
{
    if (readSelectionFromPasteboard(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

} // namespace vavudud::view
