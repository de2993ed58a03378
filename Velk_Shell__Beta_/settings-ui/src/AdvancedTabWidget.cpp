#include <VelkSettingsUI/AdvancedTabWidget.hpp>

#include "EditorFields.hpp"
#include "OptionsItemModel.hpp"

#include <VelkSettingsCore/IdentitiesPane.hpp>

#include <MiscUI/AppKit.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/QuickHelp.hpp>

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QSplitter>
#include <QStyle>
#include <QTextBrowser>
#include <QTreeView>

#include <utility>

namespace velk::settings::ui
{

using app::LocalizedStrings;

AdvancedTabWidget::AdvancedTabWidget(AdvancedEditing& editing, QWidget* parent)
    : QWidget(parent), editing_(editing)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter(this);
    layout->addWidget(splitter);
    outlineView = new QTreeView(splitter);
    outlineView->setObjectName("OptionsOutlineView");
    model_ = new OptionsItemModel(editing_, this);
    outlineView->setModel(model_);
    outlineView->setItemDelegate(new OptionsDelegate(*model_, outlineView));
    outlineView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    outlineView->setSelectionBehavior(QAbstractItemView::SelectRows);
    outlineView->setEditTriggers(QAbstractItemView::EditKeyPressed);
    outlineView->setExpandsOnDoubleClick(false);
    outlineView->setUniformRowHeights(false);
    outlineView->setContextMenuPolicy(Qt::CustomContextMenu);
    outlineView->installEventFilter(this);
    helpTextView = new QTextBrowser(splitter);
    helpTextView->setObjectName("HelpTextView");
    splitter->addWidget(outlineView);
    splitter->addWidget(helpTextView);

    connect(outlineView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AdvancedTabWidget::selectionChanged);
    connect(outlineView, &QTreeView::doubleClicked, this, &AdvancedTabWidget::doubleClicked);
    // An edited option's name turns bold and wider: the names are fitted again after every change.
    connect(model_, &QAbstractItemModel::dataChanged, this, [this] {
        if (!std::exchange(fitPending_, true))
            QMetaObject::invokeMethod(
                this,
                [this] {
                    fitPending_ = false;
                    fitOptionNames();
                },
                Qt::QueuedConnection);
    });
    connect(outlineView, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
        const auto index = outlineView->indexAt(point);
        if (!index.isValid())
            return;
        QMenu menu(this);
        auto* remove = menu.addAction(qs(LocalizedStrings::commonActionDelete()));
        if (menu.exec(outlineView->viewport()->mapToGlobal(point)) != remove)
            return;
        const auto rows = model_->allRows();
        const auto found = std::find(rows.begin(), rows.end(), index.siblingAtColumn(0));
        deleteOptions(static_cast<int>(found - rows.begin()));
    });
    resetQuickHelp(!misc::ui::isLightAppearance());
}

AdvancedTabWidget::~AdvancedTabWidget() { helpTextView->setDocument(nullptr); }

void AdvancedTabWidget::openChoiceEditors()
{
    for (const auto& row : model_->allRows())
    {
        const auto* item = model_->item(row);
        if (item &&
            AdvancedEditing::cell(*item, AdvancedEditing::ValueColumn) == AdvancedEditing::Cell::choiceValue)
            outlineView->openPersistentEditor(row.siblingAtColumn(AdvancedEditing::ValueColumn));
    }
}

void AdvancedTabWidget::reload()
{
    editing_.reapply();
    model_->refreshAll();
    outlineView->expandAll();
    openChoiceEditors();
    fitOptionNames();
}

void AdvancedTabWidget::showHelp(const std::string& markdown)
{
    auto rendered = app::ui::renderQuickHelp(!misc::ui::isLightAppearance(), markdown);
    if (!rendered)
        return; // the pane keeps what it showed
    helpMarkdown_ = markdown;
    auto document = std::move(*rendered);
    helpTextView->setDocument(document.get());
    helpDocument_ = std::move(document);
}

void AdvancedTabWidget::resetQuickHelp(bool darkAppearance)
{
    auto rendered = app::ui::renderQuickHelp(darkAppearance, AdvancedEditing::helpMarkdown(nullptr));
    if (rendered)
    {
        helpMarkdown_ = AdvancedEditing::helpMarkdown(nullptr);
        auto document = std::move(*rendered);
        helpTextView->setDocument(document.get());
        helpDocument_ = std::move(document);
    }
    if (editing_.profile())
    {
        editing_.reapply();
        model_->refreshAll();
    }
}

void AdvancedTabWidget::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        resetQuickHelp(!misc::ui::isLightAppearance());
}

void AdvancedTabWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    fitOptionNames();
}

void AdvancedTabWidget::fitOptionNames()
{
    // Measured row by row: the outline's own fit counts only the rows it has laid out on screen.
    int width = 0;
    for (const auto& row : model_->allRows())
    {
        int depth = outlineView->rootIsDecorated() ? 1 : 0;
        for (auto up = row.parent(); up.isValid(); up = up.parent())
            ++depth;
        width = std::max(width, outlineView->sizeHintForIndex(row.siblingAtColumn(0)).width() +
                                    depth * outlineView->indentation());
    }
    outlineView->setColumnWidth(0,
                                width + outlineView->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) * 2);
}

void AdvancedTabWidget::selectionChanged()
{
    const auto selected = outlineView->selectionModel()->selectedRows(0);
    if (selected.isEmpty())
    {
        showHelp(AdvancedEditing::helpMarkdown(nullptr));
        return;
    }
    const auto current = outlineView->selectionModel()->currentIndex();
    const auto index =
        current.isValid() && outlineView->selectionModel()->isSelected(current.siblingAtColumn(0))
            ? current.siblingAtColumn(0)
            : selected.front();
    if (const auto* item = model_->item(index))
        showHelp(AdvancedEditing::helpMarkdown(item));
}

void AdvancedTabWidget::doubleClicked(const QModelIndex& index)
{
    const auto* item = model_->item(index);
    if (!item)
        return;
    switch (AdvancedEditing::doubleClick(*item, index.column()))
    {
        case AdvancedEditing::DoubleClick::toggleGroup: {
            const auto groupIndex = index.siblingAtColumn(0);
            outlineView->setExpanded(groupIndex, !outlineView->isExpanded(groupIndex));
            break;
        }
        case AdvancedEditing::DoubleClick::editValue: outlineView->edit(index); break;
        case AdvancedEditing::DoubleClick::nothing: break;
    }
}

void AdvancedTabWidget::deleteOptions(std::optional<int> clickedRow)
{
    const auto rows = model_->allRows();
    RowSet selected;
    for (const auto& index : outlineView->selectionModel()->selectedRows(0))
        if (auto found = std::find(rows.begin(), rows.end(), index); found != rows.end())
            selected.insert(static_cast<std::size_t>(found - rows.begin()));
    std::optional<std::size_t> clicked;
    if (clickedRow && *clickedRow >= 0 && static_cast<std::size_t>(*clickedRow) < rows.size())
        clicked = static_cast<std::size_t>(*clickedRow);
    std::vector<SSHOptionOutlineViewItem*> items;
    for (auto row : clickedOrSelectedRows(clicked, selected))
        items.push_back(model_->item(rows[row]));
    editing_.deleteRows(items);
    model_->refreshAll();
}

bool AdvancedTabWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == outlineView && event->type() == QEvent::KeyPress)
    {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Keys reach the outline itself only while no cell editor has the focus.
        if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace)
        {
            deleteOptions(std::nullopt);
            return true;
        }
        // F2 edits the selected row's value, as a double click on the value does: a row is selected
        // whole, and its name is not editable.
        if (key->key() == Qt::Key_F2 && key->modifiers() == Qt::NoModifier)
        {
            const auto current = outlineView->currentIndex();
            const auto* item = current.isValid() ? model_->item(current) : nullptr;
            if (item && AdvancedEditing::doubleClick(*item, AdvancedEditing::ValueColumn) ==
                            AdvancedEditing::DoubleClick::editValue)
                outlineView->edit(current.siblingAtColumn(AdvancedEditing::ValueColumn));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace velk::settings::ui
