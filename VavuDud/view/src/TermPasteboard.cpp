/*
 * Holds one shared string for the whole process. When the system clipboard supports a primary
 * selection, reads and writes go to that selection; otherwise the text stays in store_. Each call
 * checks again which of the two is used.
 */
#include <VavuDud/TermPasteboard.hpp>

#include <QClipboard>
#include <QGuiApplication>

namespace vavudud::view
{

TermPasteboard& TermPasteboard::shared()
{
    static TermPasteboard pasteboard;
    return pasteboard;
}

bool TermPasteboard::usesPrimarySelection()
{
    return QGuiApplication::clipboard() && QGuiApplication::clipboard()->supportsSelection();
}

bool TermPasteboard::hasString() const { return string().has_value(); }

std::optional<QString> TermPasteboard::string() const
{
    if (usesPrimarySelection())
    {
        QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
        // An empty selection counts as no string, so hasString() is then false.
        if (text.isEmpty())
            return std::nullopt;
        return text;
    }
    return store_;
}

void TermPasteboard::setString(const QString& text)
{
    if (usesPrimarySelection())
        QGuiApplication::clipboard()->setText(text, QClipboard::Selection);
    else
        store_ = text;
}

void TermPasteboard::clear()
{
    if (usesPrimarySelection())
    {
        // Only a selection this application owns is cleared; another program's selection is left
        // alone.
        if (QGuiApplication::clipboard()->ownsSelection())
            QGuiApplication::clipboard()->clear(QClipboard::Selection);
    }
    else
        store_.reset();
}

} // namespace vavudud::view
