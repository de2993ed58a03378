#include <VelkWindow/ConnectionLogView.hpp>

#include <MiscUI/AppKit.hpp>
#include <MiscUI/FontMetrics.hpp>

#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>

namespace velk::window
{

namespace
{

constexpr char16_t ZeroWidthSpace = 0x200B;

// Every line of the log, the first one of an empty document included: new lines take the block format of
// the line they are typed after. A plain-text view would ignore the line height; this one honours it.
QTextBlockFormat logBlockFormat()
{
    QTextBlockFormat format;
    format.setLineHeight(sessions::LogLineHeightMultiple * 100, QTextBlockFormat::ProportionalHeight);
    return format;
}

// The user's fixed-pitch font at its default size; the system font when there is none.
QFont logFont()
{
    const auto fixed =
        misc::ui::userFixedPitchFont(QFontDatabase::systemFont(QFontDatabase::FixedFont).pointSizeF());
    if (fixed.family.empty())
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    return misc::ui::qFont(fixed);
}

// The document's text for a piece of the log: one unit for each unit of the storage, so that the storage's
// positions are the document's. The document would take "\r\n" as one line break, a unit short of the
// storage; its "\n" becomes a zero-width space at the start of the next line instead, which keeps the look
// of one break. `before`: the storage's unit in front of the piece, 0 at its start.
QString documentText(std::u16string_view piece, char16_t before)
{
    QString text = QString::fromUtf16(piece.data(), static_cast<qsizetype>(piece.size()));
    for (qsizetype i = 0; i < text.size(); ++i)
    {
        const char16_t previous = i > 0 ? piece[static_cast<std::size_t>(i - 1)] : before;
        if (text[i] == u'\n' && previous == u'\r')
            text[i] = QChar(ZeroWidthSpace);
    }
    return text;
}

} // namespace

ConnectionLogView::ConnectionLogView(QWidget* parent) : QTextEdit(parent)
{
    setReadOnly(true);
    setAcceptRichText(false);
    // A log only grows: an undo history would keep every line twice.
    document()->setUndoRedoEnabled(false);
    setFont(logFont());
    setViewportMargins(8, 8, 8, 8);
    setLineWrapMode(QTextEdit::WidgetWidth);
    QTextCursor(document()).setBlockFormat(logBlockFormat());
    // An opaque background, whatever the popover's frame draws.
    setAutoFillBackground(true);
    viewport()->setAutoFillBackground(true);
}

ConnectionLogView::~ConnectionLogView()
{
    if (handler_)
        handler_->storage().setEditObserver({});
}

void ConnectionLogView::setSession(const std::shared_ptr<sessions::TextStorageLogging>& session)
{
    if (!session)
        return;
    if (auto handler = session->textStorageLogHandler())
        setLogHandler(std::move(handler));
}

void ConnectionLogView::setLogHandler(std::shared_ptr<sessions::TextStorageLogHandler> handler)
{
    if (handler_)
        handler_->storage().setEditObserver({});
    handler_ = std::move(handler);
    fill();
    handler_->storage().setEditObserver([this](const sessions::LogTextStorage::Edit& edit) { apply(edit); });
}

QColor ConnectionLogView::color(std::optional<sessions::LogColor> role) const
{
    const bool light = misc::ui::isLightAppearance(palette());
    using sessions::LogColor;
    switch (role.value_or(LogColor::label))
    {
        case LogColor::secondaryLabel: return palette().color(QPalette::PlaceholderText);
        case LogColor::label: return palette().color(QPalette::Text);
        case LogColor::systemGreen: return light ? QColor(52, 199, 89) : QColor(48, 209, 88);
        case LogColor::systemOrange: return light ? QColor(255, 149, 0) : QColor(255, 159, 10);
        case LogColor::red: return light ? QColor(255, 59, 48) : QColor(255, 69, 58);
        case LogColor::alertRed: return misc::ui::alertRed();
    }
    return palette().color(QPalette::Text);
}

void ConnectionLogView::fill()
{
    clear();
    const auto& storage = handler_->storage();
    QTextCursor cursor(document());
    cursor.setBlockFormat(logBlockFormat());
    // One layout pass for the whole log, not one per run.
    cursor.beginEditBlock();
    std::int64_t at = 0;
    for (const auto& run : storage.runs())
    {
        QTextCharFormat format;
        format.setForeground(color(run.color));
        const auto piece =
            storage.string().substr(static_cast<std::size_t>(at), static_cast<std::size_t>(run.length));
        cursor.insertText(documentText(piece, unitBefore(at)), format);
        at += run.length;
    }
    cursor.endEditBlock();
    misc::ui::scrollToBottom(*this);
}

void ConnectionLogView::apply(const sessions::LogTextStorage::Edit& edit)
{
    // Follow only when the reader was at the bottom before this change.
    const bool wasAtBottom = misc::ui::isScrolledToBottom(*this);
    const int value = verticalScrollBar()->value();
    QTextCursor cursor(document());
    cursor.setPosition(static_cast<int>(edit.location));
    if (edit.deleted > 0)
    {
        cursor.setPosition(static_cast<int>(edit.location + edit.deleted), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    if (!edit.inserted.empty())
    {
        QTextCharFormat format;
        format.setForeground(color(edit.color));
        cursor.insertText(documentText(edit.inserted, unitBefore(edit.location)), format);
    }
    if (wasAtBottom)
        misc::ui::scrollToBottom(*this);
    else if (edit.deleted == 0)
        verticalScrollBar()->setValue(value);
}

char16_t ConnectionLogView::unitBefore(std::int64_t location) const
{
    const auto text = handler_->storage().string();
    return location > 0 && static_cast<std::size_t>(location) <= text.size()
               ? text[static_cast<std::size_t>(location - 1)]
               : u'\0';
}

QMimeData* ConnectionLogView::createMimeDataFromSelection() const
{
    // The storage's own text: a copied line break is the one the log holds.
    const auto selected = textCursor();
    if (!handler_ || !selected.hasSelection())
        return QTextEdit::createMimeDataFromSelection();
    const auto text = handler_->storage().string();
    const auto start = std::min(static_cast<std::size_t>(selected.selectionStart()), text.size());
    const auto end = std::min(static_cast<std::size_t>(selected.selectionEnd()), text.size());
    const auto piece = text.substr(start, end - start);
    auto* copied = new QMimeData;
    copied->setText(QString::fromUtf16(piece.data(), static_cast<qsizetype>(piece.size())));
    return copied;
}

void ConnectionLogView::showEvent(QShowEvent* event)
{
    QTextEdit::showEvent(event);
    misc::ui::scrollToBottom(*this);
}

SSHInspectorView::SSHInspectorView(QWidget* parent) : ConnectionLogView(parent), details_(new QWidget(this))
{
    auto* form = new QFormLayout(details_);
    form->setContentsMargins(0, 0, 0, 0);
    const std::pair<const char*, const char*> fields[] = {
        {"User:", "user"}, {"Working Directory:", "workingDirectory"}, {"Size:", "gridSize"}};
    for (const auto& [title, name] : fields)
    {
        auto* value = new QLabel(details_);
        value->setObjectName(QString::fromLatin1(name));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(QString::fromLatin1(title), value);
    }
    details_->setAutoFillBackground(true);
    showDetails();
    // The details take the top of the view; the log scrolls below them.
    setViewportMargins(8, 8 + details_->sizeHint().height() + 8, 8, 8);
}

QString SSHInspectorView::shownValue(const char* name) const
{
    auto* label = details_->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

void SSHInspectorView::showDetails()
{
    const auto set = [this](const char* name, const QString& text) {
        if (auto* label = details_->findChild<QLabel*>(QString::fromLatin1(name)))
            label->setText(text);
    };
    set("user", QString::fromStdString(user.value_or("")));
    set("workingDirectory", QString::fromStdString(workingDirectory.value_or("N/A")));
    set("gridSize", QStringLiteral("%1 \u00D7 %2").arg(columns).arg(rows));
}

void SSHInspectorView::resizeEvent(QResizeEvent* event)
{
    ConnectionLogView::resizeEvent(event);
    const int frame = frameWidth();
    details_->setGeometry(frame + 8, frame + 8, width() - 2 * frame - 16, details_->sizeHint().height());
}

void SSHInspectorView::configure(const std::shared_ptr<sessions::TextStorageLogging>& session,
                                 std::optional<std::string> userName, std::uint16_t gridColumns,
                                 std::uint16_t gridRows, std::optional<std::string> directory)
{
    setSession(session);
    user = std::move(userName);
    columns = gridColumns;
    rows = gridRows;
    workingDirectory = directory ? std::move(directory) : std::optional<std::string>("N/A");
    showDetails();
}

} // namespace velk::window
