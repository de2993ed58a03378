#pragma once
// The options tree of the Advanced tab as a Qt item model: column 0 the option's name, column 1 its
// value, edited through AdvancedEditing. Main thread.

#include <VelkSettingsCore/AdvancedEditing.hpp>

#include <QAbstractItemModel>
#include <QStyledItemDelegate>

#include <map>

namespace velk::settings::ui
{

class OptionsItemModel : public QAbstractItemModel
{
  public:
    using Item = SSHOptionOutlineViewItem;

    explicit OptionsItemModel(AdvancedEditing& editing, QObject* parent = nullptr);

    [[nodiscard]] Item* item(const QModelIndex& index) const;
    [[nodiscard]] QModelIndex indexOf(const Item* item, int column) const;
    // Every row in display order (groups, their rows, spacing rows).
    [[nodiscard]] std::vector<QModelIndex> allRows() const;
    // The values changed behind the model's back (a new profile, a removal).
    void refreshAll();

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Value column: a text for text and number options (an empty number removes the option, an empty
    // text is kept), a candidate's title for choices; an invalid value removes the option.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  private:
    AdvancedEditing& editing_;
    std::map<const Item*, const Item*> parents_;
};

// Editors by the option's type: a line edit for texts and numbers, a pop-up of the candidates for choices.
class OptionsDelegate : public QStyledItemDelegate
{
  public:
    explicit OptionsDelegate(OptionsItemModel& model, QObject* parent = nullptr);
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  private:
    // The height of a pop-up cell editor, measured once.
    [[nodiscard]] int popUpHeight() const;

    OptionsItemModel& model_;
    mutable int popUpHeight_ = 0;
};

} // namespace velk::settings::ui
