#include "OptionsItemModel.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>

#include <algorithm>

namespace velk::settings::ui
{

using Cell = AdvancedEditing::Cell;

OptionsItemModel::OptionsItemModel(AdvancedEditing& editing, QObject* parent)
    : QAbstractItemModel(parent), editing_(editing)
{
    for (const auto& top : editing_.topLevelItems())
        for (const auto& child : top->children())
            parents_[child.get()] = top.get();
}

OptionsItemModel::Item* OptionsItemModel::item(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<Item*>(index.internalPointer()) : nullptr;
}

QModelIndex OptionsItemModel::indexOf(const Item* target, int column) const
{
    const auto found = parents_.find(target);
    const auto& siblings = found == parents_.end() ? editing_.topLevelItems() : found->second->children();
    for (std::size_t row = 0; row < siblings.size(); ++row)
        if (siblings[row].get() == target)
            return createIndex(static_cast<int>(row), column, const_cast<Item*>(target));
    return {};
}

std::vector<QModelIndex> OptionsItemModel::allRows() const
{
    std::vector<QModelIndex> rows;
    for (int top = 0; top < rowCount(); ++top)
    {
        const auto topIndex = index(top, 0);
        rows.push_back(topIndex);
        for (int child = 0; child < rowCount(topIndex); ++child)
            rows.push_back(index(child, 0, topIndex));
    }
    return rows;
}

void OptionsItemModel::refreshAll()
{
    for (int top = 0; top < rowCount(); ++top)
    {
        const auto topIndex = index(top, 0);
        if (const int children = rowCount(topIndex); children > 0)
            emit dataChanged(index(0, 0, topIndex), index(children - 1, 1, topIndex));
    }
}

QModelIndex OptionsItemModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column > 1)
        return {};
    const auto& items = parent.isValid() ? item(parent)->children() : editing_.topLevelItems();
    if (static_cast<std::size_t>(row) >= items.size())
        return {};
    return createIndex(row, column, items[static_cast<std::size_t>(row)].get());
}

QModelIndex OptionsItemModel::parent(const QModelIndex& child) const
{
    const auto found = parents_.find(item(child));
    return found == parents_.end() ? QModelIndex() : indexOf(found->second, 0);
}

int OptionsItemModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return static_cast<int>(editing_.topLevelItems().size());
    return parent.column() == 0 ? static_cast<int>(item(parent)->children().size()) : 0;
}

int OptionsItemModel::columnCount(const QModelIndex&) const { return 2; }

QVariant OptionsItemModel::data(const QModelIndex& index, int role) const
{
    const Item* row = item(index);
    if (!row)
        return {};
    switch (role)
    {
        case Qt::DisplayRole:
        case Qt::EditRole:
            if (index.column() == AdvancedEditing::KeyColumn)
                return QString::fromStdString(row->title());
            if (row->optionValue && row->rowType() == SSHOptionOutlineRowType::dataRow)
                return QString::fromStdString(*row->optionValue);
            return {};
        case Qt::FontRole:
            if (index.column() == AdvancedEditing::KeyColumn &&
                (row->isHighlighted() || row->rowType() == SSHOptionOutlineRowType::group))
            {
                QFont font;
                font.setBold(true);
                return font;
            }
            return {};
        case Qt::SizeHintRole: return QSize(-1, static_cast<int>(AdvancedEditing::heightOfRow(*row)));
        default: return {};
    }
}

QVariant OptionsItemModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == AdvancedEditing::KeyColumn ? tr("Option") : tr("Value");
}

Qt::ItemFlags OptionsItemModel::flags(const QModelIndex& index) const
{
    const Item* row = item(index);
    if (!row)
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled;
    if (AdvancedEditing::shouldSelect(*row))
        flags |= Qt::ItemIsSelectable;
    const auto cell = AdvancedEditing::cell(*row, index.column());
    if (cell == Cell::stringValue || cell == Cell::integerValue || cell == Cell::choiceValue)
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool OptionsItemModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    Item* row = item(index);
    if (!row || role != Qt::EditRole || index.column() != AdvancedEditing::ValueColumn || !editing_.profile())
        return false;
    const auto cell = AdvancedEditing::cell(*row, index.column());
    if (cell == Cell::choiceValue)
    {
        if (!value.isValid())
            return false;
        editing_.enumValueDidChange(*row, value.toString().toStdString());
    }
    else if (cell == Cell::stringValue)
    {
        if (value.isValid())
            row->optionValue = value.toString().toStdString();
        else
            row->optionValue.reset();
        editing_.stringValueDidChange(*row);
    }
    else if (cell == Cell::integerValue)
    {
        const auto text = value.toString().trimmed();
        if (!value.isValid() || text.isEmpty())
            row->setOptionNumberValue(std::nullopt);
        else
        {
            bool ok = false;
            const auto number = text.toLongLong(&ok);
            if (!ok)
                return false;
            row->setOptionNumberValue(number);
        }
        editing_.stringValueDidChange(*row);
    }
    else
        return false;
    refreshAll();
    return true;
}

OptionsDelegate::OptionsDelegate(OptionsItemModel& model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model)
{
}

QWidget* OptionsDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const
{
    const auto* row = model_.item(index);
    if (!row)
        return nullptr;
    switch (AdvancedEditing::cell(*row, index.column()))
    {
        case Cell::choiceValue: {
            auto* popUp = new QComboBox(parent);
            popUp->setObjectName("EnumValueCellView");
            for (const auto& candidate : *row->optionObject()->candidateValues)
                popUp->addItem(QString::fromStdString(candidate));
            connect(popUp, &QComboBox::activated, this,
                    [this, popUp] { emit const_cast<OptionsDelegate*>(this)->commitData(popUp); });
            return popUp;
        }
        case Cell::integerValue: {
            auto* field = new QLineEdit(parent);
            field->setObjectName("UIntValueCellView");
            field->setValidator(new QRegularExpressionValidator(QRegularExpression("[+-]?[0-9]*"), field));
            return field;
        }
        case Cell::stringValue: {
            auto* field = new QLineEdit(parent);
            field->setObjectName("StringValueCellView");
            return field;
        }
        default: return QStyledItemDelegate::createEditor(parent, option, index);
    }
}

void OptionsDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    const auto* row = model_.item(index);
    if (auto* popUp = qobject_cast<QComboBox*>(editor); popUp && row)
    {
        const auto selection = AdvancedEditing::choiceSelection(*row);
        popUp->setCurrentIndex(selection ? static_cast<int>(*selection) : -1);
        return;
    }
    if (auto* field = qobject_cast<QLineEdit*>(editor); field && row)
    {
        field->setText(row->optionValue ? QString::fromStdString(*row->optionValue) : QString());
        return;
    }
    QStyledItemDelegate::setEditorData(editor, index);
}

void OptionsDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    if (auto* popUp = qobject_cast<QComboBox*>(editor))
    {
        if (popUp->currentIndex() >= 0)
            model->setData(index, popUp->currentText(), Qt::EditRole);
        return;
    }
    if (auto* field = qobject_cast<QLineEdit*>(editor))
    {
        // A cleared cell, or one of blanks only, unsets the option: such a value would reach ssh as
        // "Option=" and fail.
        model->setData(index, field->text().trimmed().isEmpty() ? QVariant() : QVariant(field->text()),
                       Qt::EditRole);
        return;
    }
    QStyledItemDelegate::setModelData(editor, model, index);
}

QSize OptionsDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    auto size = QStyledItemDelegate::sizeHint(option, index);
    if (size.width() < 0)
    {
        // The model gives only the row's height: the width is the text's, as the style lays it out.
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        size.setWidth(
            style->sizeFromContents(QStyle::CT_ItemViewItem, &item, QSize(), option.widget).width());
    }
    if (const auto* row = model_.item(index))
    {
        size.setHeight(static_cast<int>(AdvancedEditing::heightOfRow(*row)));
        // A row with a pop-up is as tall as the pop-up from the start: the outline would otherwise grow it
        // at the next change, and the pop-ups opened before would no longer sit on their rows.
        if (AdvancedEditing::cell(*row, index.column()) == Cell::choiceValue)
            size.setHeight(std::max(size.height(), popUpHeight()));
    }
    return size;
}

int OptionsDelegate::popUpHeight() const
{
    if (popUpHeight_ == 0)
        popUpHeight_ = QComboBox().sizeHint().height();
    return popUpHeight_;
}

void OptionsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const
{
    // The selection of a row is drawn inset: 52 points free on the left of the row, 20 on the right,
    // one point less tall. An option's name may begin left of that inset (its indentation is the
    // style's): the fill then begins where the name's cell does, so no letter of the name is drawn in
    // the selection's text colour outside the selection.
    QStyleOptionViewItem plain = option;
    if (option.state & QStyle::State_Selected)
    {
        plain.state &= ~QStyle::State_Selected;
        const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
        const int rowWidth = view ? view->viewport()->width() : option.rect.width();
        const int left = index.column() == AdvancedEditing::KeyColumn ? std::min(52, option.rect.left()) : 52;
        const QRect rowRect(left, option.rect.top(), rowWidth - 20 - left, option.rect.height() - 1);
        const QRect fill = rowRect.intersected(option.rect);
        const bool emphasized = view && view->hasFocus();
        painter->fillRect(fill, option.palette.color(emphasized ? QPalette::Active : QPalette::Inactive,
                                                     QPalette::Highlight));
        plain.palette.setColor(QPalette::Text, option.palette.color(QPalette::HighlightedText));
    }
    QStyledItemDelegate::paint(painter, plain, index);
}

} // namespace velk::settings::ui
