/*
 * Shows profiles in a table whose profile rows are drawn on two lines, with a bar of action
 * buttons over the hovered row and a guard for renames that the model ends early. The delegate
 * draws rows that have `HostNotationRole` data and leaves other rows to the default painting.
 * `showRowButtons` builds the bar from the `rowActions` and `rowConnectable` callbacks, and
 * `placeRowButtons` puts it at the right edge of that row; pointer, scroll, resize and model
 * changes rebuild it or hide it. When rows or a reset remove the row being renamed,
 * `cutRenameShort` takes the focus back and sets a flag that `dropsRestOfCutShortName` reads to
 * swallow the rest of the typed name. A drag started in this view is not accepted back by it.
 */
#include <VelkWindow/ProfilesTableView.hpp>

#include <VelkWindow/ProfileTableModel.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/Images.hpp>

#include <Misc/Color.hpp>
#include <MiscUI/AppKit.hpp>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolButton>

namespace velk::window
{

namespace
{

// Converts a `std::string`, read as UTF-8, to a `QString`.
QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace

namespace
{

// A profile row: its icon, the name on the first line, and the host or local-shell notation with the
// tags on a second, in the secondary text colour. Header rows (no notation) are drawn as plain text.
class HostRowDelegate final : public QStyledItemDelegate
{
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // A row with no notation is a header and gets the default painting. For a profile row, the
    // base style draws the background, the selection and the icon, and this method then draws the
    // two text lines by hand.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QString notation = index.data(HostNotationRole).toString();
        // An empty notation marks a header row, which takes the stock painting with its own text.
        if (notation.isEmpty())
        {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The option is filled from the model and its text is then cleared, so `drawControl`
        // paints everything except the text, which is drawn below on two lines.
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        const QString name = item.text;
        item.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
        // This is the text area the style leaves beside the icon, inset 2 px on each side.
        const QRect text =
            style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget).adjusted(2, 0, -2, 0);
        const bool selected = (option.state & QStyle::State_Selected) != 0;
        // Rows in a window without the keyboard take the Inactive colour group, so the text fades
        // with the rest of the window.
        const QPalette::ColorGroup group =
            (option.state & QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
        QString details = notation;
        // The tags come after the notation, separated by a spaced middle dot; a profile without
        // tags shows only the notation.
        if (const QString tags = index.data(HostTagsRole).toString(); !tags.isEmpty())
            details += QStringLiteral("  \u00B7  ") + tags;
        const QFontMetrics metrics(option.font);
        // The two lines meet at the text area's vertical centre. With a font height of 16 and a
        // centre at y 30, the name occupies y 14 to 29 and the details occupy y 30 to 45.
        const QRect nameLine(text.left(), text.center().y() - metrics.height(), text.width(),
                             metrics.height());
        const QRect detailLine(text.left(), text.center().y(), text.width(), metrics.height());
        painter->save();
        painter->setFont(option.font);
        // A selected row takes the highlighted-text colour for both lines.
        painter->setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(nameLine, Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(name, Qt::ElideRight, nameLine.width()));
        QColor secondary = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
        // The details line uses the same colour at 60 % opacity, which is what makes it read as
        // secondary text.
        secondary.setAlphaF(0.6);
        painter->setPen(secondary);
        // Middle elision keeps both the start of the host and the end of the tags visible when the
        // line is too narrow.
        painter->drawText(detailLine, Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(details, Qt::ElideMiddle, detailLine.width()));
        // Restores the font and pen saved above, so the next item does not inherit them.
        painter->restore();
    }

    // The in-place rename edits the name's line.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override
    {
        // The base class first sizes the editor to the whole row. A profile row then shrinks the
        // editor to its hint height and puts its bottom at the row's vertical centre, which is
        // where the name line ends. A header row keeps the base geometry.
        QStyledItemDelegate::updateEditorGeometry(editor, option, index);
        if (index.data(HostNotationRole).toString().isEmpty())
            return;
        QRect line = editor->geometry();
        const int height = std::min(line.height(), editor->sizeHint().height());
        line.setTop(option.rect.center().y() - height);
        line.setHeight(height);
        editor->setGeometry(line);
    }
};

} // namespace

// A single-column table of whole-row selections. The row height is two font heights plus 8 px, so
// a font height of 14 gives 36 px rows.
ProfilesTableView::ProfilesTableView(QWidget* parent) : QTableView(parent)
{
    // The delegate is parented to the view, so the view deletes it.
    setItemDelegate(new HostRowDelegate(this));
    // Two lines a row: the name, then the notation and the tags.
    verticalHeader()->setDefaultSectionSize(2 * fontMetrics().height() + 8);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Only the platform's edit key starts a rename, so clicking or double-clicking a row never
    // opens an editor.
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    // The header is hidden, but its last section still stretches, so the single column fills the
    // width of the view.
    horizontalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    setShowGrid(false);
    // The view accepts drops and starts drags; a drop defaults to the copy action.
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    setMouseTracking(true); // row buttons follow the pointer
}

namespace
{

// Gives the localized title shown as an action's tool tip and button text; it is empty for a value
// outside the enum.
QString rowActionTitle(RowAction action)
{
    using app::LocalizedStrings;
    switch (action)
    {
        case RowAction::settings: return qs(LocalizedStrings::commonTitleSettings());
        case RowAction::pin: return qs(LocalizedStrings::commonActionPin());
        case RowAction::unpin: return qs(LocalizedStrings::commonActionUnpin());
        case RowAction::duplicate: return qs(LocalizedStrings::commonTitleDuplicate());
        case RowAction::remove: return qs(LocalizedStrings::commonActionDelete());
    }
    return {};
}

// Gives the button image for an action; a value outside the enum gets the gear image.
const QImage& rowActionImage(RowAction action)
{
    using app::ui::Images;
    switch (action)
    {
        case RowAction::settings: return Images::actionGear();
        case RowAction::pin: return Images::actionPin();
        case RowAction::unpin: return Images::actionUnpin();
        case RowAction::duplicate: return Images::actionDuplicate();
        case RowAction::remove: return Images::actionTrash();
    }
    return Images::actionGear();
}

// Gives the suffix of the button's object name. `remove` maps to "delete".
const char* rowActionName(RowAction action)
{
    switch (action)
    {
        case RowAction::settings: return "settings";
        case RowAction::pin: return "pin";
        case RowAction::unpin: return "unpin";
        case RowAction::duplicate: return "duplicate";
        case RowAction::remove: return "delete";
    }
    return "";
}

} // namespace

// Replaces the bar for `row`, or hides it when `row` is negative. The order inside the bar is the
// Connect button, then the leading actions, then the trailing actions, with 8 px gaps only between
// groups that both exist.
void ProfilesTableView::showRowButtons(int row)
{
    // Skips the rebuild when the same row already has a bar, or when the bar is already hidden. A
    // hovered row with no bar is asked again, so its actions can appear once the callbacks offer
    // some.
    if (row == hoveredRow_ && (rowButtons_ || row == -1))
        return;
    hoveredRow_ = row;
    // The old bar is deleted later rather than at once.
    if (rowButtons_)
        rowButtons_->deleteLater(); // a button's own click may be what hides them
    rowButtons_ = nullptr;
    // No bar is shown outside any row, without a `rowActions` callback, or while a rename editor
    // is open, which would otherwise sit under the buttons.
    if (row < 0 || !rowActions || state() == EditingState)
        return;
    const auto leading = rowActions(row, RowEdge::leading);
    const auto trailing = rowActions(row, RowEdge::trailing);
    // `rowConnectable` is optional; without it, no Connect button appears.
    const bool connectable = rowConnectable && rowConnectable(row);
    // A row with nothing to offer gets no bar at all, and `rowButtons_` stays null.
    if (leading.empty() && trailing.empty() && !connectable)
        return;
    // The bar is a child of the viewport, so its geometry is in viewport coordinates, the same
    // ones that `visualRect` returns.
    auto* bar = new QWidget(viewport());
    bar->setObjectName(QStringLiteral("rowButtons"));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 4, 0);
    layout->setSpacing(2);
    // Each action gets an icon-only tool button named `rowButton-<name>`.
    const auto add = [&](RowAction action) {
        auto* button = new QToolButton(bar);
        button->setObjectName(QStringLiteral("rowButton-") + QLatin1String(rowActionName(action)));
        // The action's image, its title as the tool tip and for accessibility.
        button->setIcon(QIcon(QPixmap::fromImage(rowActionImage(action))));
        button->setText(rowActionTitle(action));
        button->setToolTip(rowActionTitle(action));
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setAutoRaise(true);
        // Pin and unpin buttons get an orange accent background, and the delete button gets red
        // text.
        if (action == RowAction::pin || action == RowAction::unpin)
            button->setStyleSheet(QStringLiteral("QToolButton { background: %1; }")
                                      .arg(misc::ui::toQColor(misc::Color::accentOrange()).name()));
        else if (action == RowAction::remove)
            button->setStyleSheet(QStringLiteral("QToolButton { color: red; }"));
        // A click hides the bar first, then reports the row captured when the bar was built, with
        // the action as an int.
        connect(button, &QToolButton::clicked, this, [this, row, action] {
            showRowButtons(-1);
            Q_EMIT rowActionTriggered(row, static_cast<int>(action));
        });
        layout->addWidget(button);
    };
    // The Connect button is text-only and reports through its own signal, `rowConnectRequested`.
    if (connectable)
    {
        auto* button = new QToolButton(bar);
        button->setObjectName(QStringLiteral("rowButton-connect"));
        button->setText(QStringLiteral("Connect"));
        button->setAutoRaise(true);
        connect(button, &QToolButton::clicked, this, [this, row] {
            showRowButtons(-1);
            Q_EMIT rowConnectRequested(row);
        });
        layout->addWidget(button);
        if (!leading.empty() || !trailing.empty())
            layout->addSpacing(8);
    }
    for (auto action : leading)
        add(action);
    if (!leading.empty() && !trailing.empty())
        layout->addSpacing(8);
    for (auto action : trailing)
        add(action);
    // The bar is stored before it is placed, because `placeRowButtons` reads `rowButtons_`.
    rowButtons_ = bar;
    placeRowButtons();
    bar->show();
}

// Right-aligns the bar in the viewport and centres it on the hovered row. With a viewport 400 px
// wide, a 120 by 24 hint and a row centre at y 50, the bar lands at (280, 38).
void ProfilesTableView::placeRowButtons()
{
    // Does nothing when the hovered row is past the model's end, which can happen after rows were
    // removed.
    if (!rowButtons_ || hoveredRow_ < 0 || !model() || hoveredRow_ >= model()->rowCount())
        return;
    const QRect rect = visualRect(model()->index(hoveredRow_, 0));
    const QSize size = rowButtons_->sizeHint();
    rowButtons_->setGeometry(viewport()->width() - size.width(), rect.center().y() - size.height() / 2,
                             size.width(), size.height());
}

void ProfilesTableView::mouseMoveEvent(QMouseEvent* event)
{
    QTableView::mouseMoveEvent(event);
    // The bar follows the pointer only while no button is held, so drags and selections do not
    // rebuild it. `rowAt` returns -1 below the last row, which hides the bar.
    if (event->buttons() == Qt::NoButton)
        showRowButtons(rowAt(event->position().toPoint().y()));
}

void ProfilesTableView::leaveEvent(QEvent* event)
{
    QTableView::leaveEvent(event);
    // The bar stays while the pointer is over it, so its buttons can still be clicked.
    if (rowButtons_ && rowButtons_->underMouse())
        return;
    showRowButtons(-1);
}

void ProfilesTableView::scrollContentsBy(int dx, int dy)
{
    QTableView::scrollContentsBy(dx, dy);
    // Scrolling moves rows under a fixed pointer.
    showRowButtons(-1); // the row under the pointer changed
}

void ProfilesTableView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    // The bar is anchored to the viewport's right edge, so a width change must move it.
    placeRowButtons();
}

void ProfilesTableView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    QTableView::rowsInserted(parent, start, end);
    // Inserted rows shift the row numbers, so a bar built for the old row number would act on the
    // wrong profile.
    showRowButtons(-1);
}

void ProfilesTableView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    // The bar is hidden before the removal, so no button is left holding a row number that is
    // about to go away.
    showRowButtons(-1);
    const int editing = editingRow();
    // The check is done before the base class runs, since the base closes the editor and
    // `editingRow` would then return -1. Only top-level rows count; for example, removing rows 2
    // to 4 while row 3 is being renamed sets `cut`.
    const bool cut = !parent.isValid() && editing >= start && editing <= end;
    QTableView::rowsAboutToBeRemoved(parent, start, end);
    if (cut)
        cutRenameShort();
}

// A reset discards every row, so any open rename counts as cut short.
void ProfilesTableView::reset()
{
    showRowButtons(-1);
    // As with removals, the editing row is read before the base class closes the editor.
    const bool cut = editingRow() >= 0;
    QTableView::reset();
    if (cut)
        cutRenameShort();
}

// Clears the record of the edit and sets `renameCutShort_`, which `dropsRestOfCutShortName` reads.
void ProfilesTableView::cutRenameShort()
{
    // The closing editor handed the focus on along the window's chain (to the search field): take it
    // back, so the keys of the name being typed reach nothing else.
    const bool hadKeyboard = window()->isActiveWindow();
    // Clearing the index makes `editingRow` return -1 from now on.
    editing_ = QPersistentModelIndex();
    // The base class may already have left the editing state; the state is reset only if it has
    // not.
    if (state() == EditingState)
        setState(NoState);
    renameCutShort_ = true;
    setFocus(Qt::OtherFocusReason);
    // The beep only sounds if this window held the keyboard. That was read before the focus call
    // above.
    if (hadKeyboard)
        QApplication::beep();
}

// Tells the caller whether to swallow a key after a rename was cut short. Printable text without
// Ctrl or Meta is swallowed and the flag stays on. The first other key turns the flag off, and it
// is swallowed only if it is Return, Enter or Escape. For example, if the user is typing "web-2"
// when the row vanishes, "-2" is swallowed, Return is swallowed and ends the state, and a later
// Down arrow gets through.
bool ProfilesTableView::dropsRestOfCutShortName(const QKeyEvent& event)
{
    if (!renameCutShort_)
        return false;
    // Shift is not excluded, so capital letters count as typed text too.
    const bool typesText = !event.text().isEmpty() && event.text().at(0).isPrint() &&
                           !(event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
    if (typesText)
        return true;
    renameCutShort_ = false;
    // Return and Escape would have ended the rename: they end it here too, and open nothing.
    switch (event.key())
    {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            // The keypad modifier is allowed because Enter on the numeric keypad carries it.
            return event.modifiers() == Qt::NoModifier || event.modifiers() == Qt::KeypadModifier;
        default: return false;
    }
}

void ProfilesTableView::mousePressEvent(QMouseEvent* event)
{
    // A click means the user has moved on, so the cut-short state ends before the base class
    // handles the press.
    renameCutShort_ = false;
    QTableView::mousePressEvent(event);
}

void ProfilesTableView::focusOutEvent(QFocusEvent* event)
{
    // The closing editor's own hand-over of the focus is not the user leaving the table.
    if (QApplication::focusWidget() && QApplication::focusWidget() != this &&
        !isAncestorOf(QApplication::focusWidget()))
        renameCutShort_ = false;
    QTableView::focusOutEvent(event);
}

void ProfilesTableView::updateSpans() {}

// Records the index only if the base class really opened an editor. A persistent index keeps
// tracking the row while other rows move.
bool ProfilesTableView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event)
{
    const bool editing = QTableView::edit(index, trigger, event);
    if (editing && state() == EditingState)
        editing_ = index;
    return editing;
}

int ProfilesTableView::editingRow() const
{
    // Returns -1 when no editor is open or the recorded index became invalid.
    return state() == EditingState && editing_.isValid() ? editing_.row() : -1;
}

void ProfilesTableView::keyPressEvent(QKeyEvent* event)
{
    // Outside a rename, Return and Enter, with any modifiers, become `returnPressed` and skip the
    // base class handling. During a rename, the editor gets them.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && state() != EditingState)
    {
        Q_EMIT returnPressed();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void ProfilesTableView::startDrag(Qt::DropActions supportedActions)
{
    // The base `startDrag` blocks until the drag ends, so the drag and move events this view
    // receives meanwhile come from its own drag.
    isDragging = true;
    QTableView::startDrag(supportedActions);
    isDragging = false;
}

void ProfilesTableView::dragEnterEvent(QDragEnterEvent* event)
{
    if (isDragging)
    {
        event->ignore(); // our own drag is not dropped back
        return;
    }
    QTableView::dragEnterEvent(event);
}

void ProfilesTableView::dragMoveEvent(QDragMoveEvent* event)
{
    if (isDragging)
    {
        // Ignoring the move as well means no drop indicator appears over this view for its own
        // drag.
        event->ignore();
        return;
    }
    QTableView::dragMoveEvent(event);
}

} // namespace velk::window
